"""Private functions of the vantorel package; not a stable interface."""

from collections.abc import Callable, Iterator, Sequence
from os import PathLike
from typing import Any, SupportsFloat, SupportsIndex, TypeAlias

from vantorel._core import Failure, FleetStatistics, GeoHotspot, Mission

_Seconds = SupportsFloat | SupportsIndex

# The rows a Recording gives, field by field in the order vantorel._private names them.
_TopicTuple: TypeAlias = tuple[str, str, str, str, bool, int, int, int, int | None, int | None, str,
                             str]
_FixTuple: TypeAlias = tuple[int, int, float, float, float, int]
_LogTuple: TypeAlias = tuple[int, int, str, str]
_StatusTuple: TypeAlias = tuple[int, int, str, str, str]
_TrackTuple: TypeAlias = tuple[str, int, float, float]
_Json: TypeAlias = Any  # decoded JSON: dicts, lists, texts, numbers, booleans, None
_Reading: TypeAlias = tuple[int, int, int, int | None, dict[str, _Json]]
_FixAt: TypeAlias = tuple[int, int, int | None]
# (status, stale_after_ns)
_StatusAt: TypeAlias = tuple[int, int | None]
# (topic, time_ns, stale_after_ns, voltage, percentage, supply status, health, present,
# status_since_ns)
_BatteryAt: TypeAlias = tuple[int, int, int | None, float, float, int, int, bool, int]
# (topic, time_ns, stale_after_ns, linear_x, linear_y, angular_z)
_CommandAt: TypeAlias = tuple[int, int, int | None, float, float, float]

class _Recording:
    """A loaded recording (the type behind open_recording; not published by name)."""
    def mission(self) -> Mission: ...
    def id(self) -> str: ...
    def topics(self) -> list[_TopicTuple]: ...
    def storage_ids(self) -> list[str]: ...
    def unread_tail_bytes(self) -> int: ...
    def chunk_compression(self) -> str: ...
    def warnings(self) -> list[str]: ...
    def topic_times(self, index: int) -> bytes: ...
    def gnss(self) -> list[_FixTuple]: ...
    def logs(self) -> list[_LogTuple]: ...
    def diagnostics(self) -> list[_StatusTuple]: ...
    def track(self) -> list[_TrackTuple]: ...
    def track_frames(self) -> list[tuple[str, str, str]]: ...
    def incidents(self) -> list[dict[str, _Json]]: ...
    def incident_warnings(self) -> list[str]: ...
    def why(self, index: int) -> dict[str, _Json]: ...
    def why_at(self, time_ns: int) -> dict[str, _Json]: ...
    def checked(self) -> dict[str, _Json]: ...
    # (rhythm, reason, period_s, silent_share) per topic.
    def rhythms(self) -> list[tuple[str, str, float | None, float | None]]: ...
    def set_incident_settings(
        self, settings: list[str], names: list[str], values: list[str]
    ) -> None: ...
    def set_slice(self, bag_start_ns: int | None) -> None: ...
    def state_at(
        self, time_ns: int
    ) -> tuple[list[_Reading], list[_FixAt], int, list[_StatusAt], list[_BatteryAt],
               list[_CommandAt]]: ...
    def track_at(self, time_ns: int) -> list[tuple[str, int, float, float, float]]: ...
    def event_values(self, position: int) -> bytes: ...
    def series(self, topic: int, field: str) -> tuple[bytes, bytes] | None: ...
    def series_fields(self, topic: int) -> list[str]: ...
    def definitions(self) -> list[tuple[str, str, list[Any] | None]]: ...
    def read_messages(self, topics: Sequence[int], start: int | None, end: int | None,
                      errors: str, error_class: type[Exception]) -> Iterator[tuple[str, int, Any]]: ...

def open_mission(path: str | bytes | PathLike[str] | PathLike[bytes]) -> Mission:
    """Mission.from_ros_bag() for a path given as str, bytes or os.PathLike."""
def fleet_statistics(
    most_common: str, missions: int, failures: int, rate: _Seconds
) -> FleetStatistics:
    """A FleetStatistics holding these values."""
def geo_hotspot(
    zone_id: str,
    dominant_type: str,
    x: _Seconds,
    y: _Seconds,
    radius: _Seconds,
    failure_count: int,
) -> GeoHotspot:
    """A GeoHotspot holding these values."""
def answering_failures(failures: Sequence[Failure]) -> list[int]:
    """For each failure, the position of the one that explain_failure(its get_timestamp()) answers with."""
def bag_summary(
    paths: Sequence[str | bytes | PathLike[str] | PathLike[bytes]],
    message_compression: str,
) -> dict[str, Any] | None:
    """What the bag files' own indexes say, without reading a message (a dict), or None."""
def codecs() -> dict[str, str | None]:
    """The version of each codec's library, or None where it cannot be loaded."""
def bag_suffixes() -> list[str]:
    """The suffix of each storage's files, then each compressed whole."""
def unix_seconds_at(text: str) -> float:
    """Unix seconds of an RFC 3339 date and time, never rounded past the instant."""
def incident_kinds() -> dict[str, str]:
    """Each incident kind and how its severity is chosen, in the rules' order."""
def write_mission_json(mission: Mission, write: Callable[[str], object]) -> None:
    """Passes mission.to_json() to write() in pieces of whole characters."""
def open_recording(
    paths: Sequence[str | bytes | PathLike[str] | PathLike[bytes]],
    message_compression: str,
    decode: int,
    name: str,
    default_robot: str,
    cores: int,
    max_memory: int,
    topics: list[str] | None,
    start: int | None,
    end: int | None,
) -> _Recording:
    """A Recording of the bag files, in order, read on at most `cores` cores (0: all)."""

def message_class() -> type:
    """The class of decoded messages, for isinstance()."""

def parse_time_ns(text: str) -> int:
    """Unix nanoseconds of an RFC 3339 date and time, as the module parses them."""
