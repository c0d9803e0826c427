"""Private functions of the vantorel package; not a stable interface."""

from collections.abc import Callable, Sequence
from os import PathLike
from typing import Any, SupportsFloat, SupportsIndex

from vantorel._core import Failure, FleetStatistics, GeoHotspot, Mission

_Seconds = SupportsFloat | SupportsIndex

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
def codecs() -> dict[str, str | None]:
    """The version of each codec's library, or None where it cannot be loaded."""
def unix_seconds_at(text: str) -> float:
    """Unix seconds of an RFC 3339 date and time, never rounded past the instant."""
def incident_kinds() -> dict[str, str]:
    """Each incident kind and how its severity is chosen, in the rules' order."""
def sensor_kinds() -> dict[str, str]:
    """The event type of each sensor name."""
def communication_kinds() -> list[str]:
    """The event types whose spacing the communication check measures."""
def largest_link_gap(mission: Mission) -> tuple[int, int] | None:
    """(first, last) nanosecond times around the largest gap as the communication check measures it, or None."""
def write_mission_json(mission: Mission, write: Callable[[str], object]) -> None:
    """Passes mission.to_json() to write() in pieces of whole characters."""
def open_recording(
    paths: Sequence[str | bytes | PathLike[str] | PathLike[bytes]],
    message_compression: str,
    decode: int,
    name: str,
    default_robot: str,
    cores: int,
) -> Any:
    """A Recording of the bag files, in order, read on at most `cores` cores (0: all)."""
def parse_time_ns(text: str) -> int:
    """Unix nanoseconds of an RFC 3339 date and time, as the module parses them."""
