"""Decoded recordings: `vantorel.open(path)` reads a bag of any form into a `Recording`.

A bag is a file (`.db3`, `.mcap`, either one compressed whole as `.zstd`) or a bag folder
(`metadata.yaml` and its files, in their order). Decoded, every sensor message becomes an event
with what the sensor said; `decode=False` gives the timing-only events of
`Mission.from_ros_bag`.
"""

from __future__ import annotations

import logging
import math
import os
import shlex
import time
import warnings
import re
from datetime import datetime, timezone
from decimal import Decimal
from array import array
from bisect import bisect_left
from dataclasses import dataclass
from functools import cached_property
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, ClassVar

from vantorel import messages as _messages
from vantorel._core import Mission
from vantorel._private import DiagnosticRow, FixRow, LogRow, TopicRow, TrackRow, native
from vantorel.errors import KINDS, BagError, Kind
from vantorel.layout import Bag, offered_qos, one_recording
from vantorel.qos import QosProfile, qos_profiles

if TYPE_CHECKING:
    from collections.abc import Mapping

    import numpy

    from vantorel.incidents import Incident, Repeat
    from vantorel.rules import Rules
    from vantorel.state import State, StateBuilder
    from vantorel.summary import Attachment, BagSummary, MetadataRecord
    from vantorel._private import NativeRecording

__all__ = ["BagError", "DiagnosticStatus", "GnssFix", "LogEntry", "Position", "Recording", "Slice",
           "Topic", "Track", "open"]

_log = logging.getLogger("vantorel")

_NANOS = 1_000_000_000


@dataclass(frozen=True, slots=True)
class Topic:
    name: str
    type: str
    count: int
    first: float | None
    last: float | None
    rate_hz: float | None
    bytes: int
    became: str
    robot: str
    undecodable: int
    decoded: bool
    # "periodic" (must keep its rhythm) or "event-driven" (speaks when something happens), and
    # the convention or behaviour that decided it.
    rhythm: str = "event-driven"
    rhythm_reason: str = ""
    # Whether messages() decodes the topic, and with which definition: "bag" (the file's own)
    # or "standard" (the built-in table); `definition_error` says why not, or why the bag's
    # own definition did not serve.
    decodable: bool = False
    definition: str | None = None
    definition_error: str = ""
    # The median interval the incident rules measure a periodic topic's silences against, and
    # the share of its life it spent in such silences (None without a rhythm).
    period_s: float | None = None
    silent_share: float | None = None
    serialization_format: str = ""
    offered_qos_profiles: str = ""  # YAML, as the recorder wrote it

    @property
    def usual_rate_hz(self) -> float | None:
        """Messages per second at the median interval, for a periodic topic; None otherwise."""
        if self.rhythm != "periodic" or not self.period_s:
            return None
        return 1.0 / self.period_s

    @property
    def qos(self) -> list[QosProfile]:
        """The QoS profiles the topic's publishers offered, where the bag records them."""
        return qos_profiles(self.offered_qos_profiles)


@dataclass(frozen=True, slots=True)
class Slice:
    """What of the bag a Recording holds: its topics (None: all) and the receive times from
    `start_ns` up to but excluding `end_ns` (Unix nanoseconds; None: from the first, to the
    last). Its incidents are judged inside it only."""
    topics: tuple[str, ...] | None
    start_ns: int | None
    end_ns: int | None


@dataclass(frozen=True, slots=True)
class GnssFix:
    time: float
    time_ns: int
    topic: str
    latitude: float
    longitude: float
    altitude: float
    status: int


@dataclass(frozen=True, slots=True)
class LogEntry:
    time: float
    time_ns: int
    level: int
    node: str
    message: str


@dataclass(frozen=True, slots=True)
class DiagnosticStatus:
    time: float
    time_ns: int
    level: int
    name: str
    message: str
    hardware_id: str


class Position(tuple[float, float]):
    """(x, y) in metres, with the frame they are in: "map" where the recording places the
    robot in a map (a localizer's poses, or map -> odom in /tf), else its odometry's frame."""

    frame: str | None

    def __new__(cls, x: float, y: float, frame: str | None) -> Position:
        made = super().__new__(cls, (x, y))
        made.frame = frame
        return made

    @property
    def x(self) -> float:
        return self[0]

    @property
    def y(self) -> float:
        return self[1]

    def __repr__(self) -> str:
        return f"Position(x={self[0]!r}, y={self[1]!r}, frame={self.frame!r})"


class Track(list[tuple[float, float, float]]):
    """(time, x, y) points in time order, with the frame they are in and where they come
    from: "odometry+tf", "odometry+poses" (carried into the map frame), "odometry" or
    "poses"."""

    frame: str | None
    source: str | None

    def __init__(self, points: Iterable[tuple[float, float, float]], frame: str | None,
                 source: str | None) -> None:
        super().__init__(points)
        self.frame = frame
        self.source = source


def _seconds(nanos: int) -> float:
    """Unix seconds from exact nanoseconds, whole seconds first so that no digit is lost
    to a large numerator."""
    whole, rest = divmod(nanos, _NANOS)
    return whole + rest / _NANOS


# --- The recording -----------------------------------------------------------------------------


class _FormerMethod:
    """The value of a property that was a method: calling it still gives the value, with a
    DeprecationWarning, for one release."""

    _spelling: ClassVar[str]

    def __call__(self) -> Any:
        warnings.warn(f"Recording.{self._spelling}() is now a property: use"
                      f" Recording.{self._spelling}", DeprecationWarning, stacklevel=2)
        return self


class _Checked(_FormerMethod, dict[str, Any]):
    _spelling = "checked"


class _Spans(_FormerMethod, list[tuple[int | None, int | None]]):
    _spelling = "topic_spans_ns"


# What the topics every robot of a recording shares become.
_SHARED_BECAME = frozenset({"transforms", "log", "diagnostics", "costmap_update"})


class Recording:
    """One bag read into a Mission and what each topic became. Made by `vantorel.open`.

    What the load already knows, or finds in one pass over the topics' times, is a property,
    computed once (`topics`, `robots`, `start`, `duration`, `gnss`, `logs`, `diagnostics`,
    `checked`, ...). An analysis, or anything that takes an argument, is a method
    (`incidents()`, `why(time)`, `at(time)`, `track(robot)`, `topic_times(name)`,
    `series(topic, field)`, `messages()`)."""

    def __init__(self, path: Path, layout: Bag, handle: NativeRecording, decode: bool,
                 name: str, rules: Rules | None = None) -> None:
        self.path = path
        self.rules = rules
        self.files = list(layout.files)
        self._bag = layout
        self.name = name
        self.decoded = decode
        self._handle = handle
        storages = list(dict.fromkeys(handle.storage_ids()))
        if len(storages) > 1:
            raise BagError(f"{os.fsdecode(path)} mixes storage formats ({', '.join(storages)})",
                           "unsupported")
        self.storage: str = storages[0] if storages else "sqlite3"
        compression = layout.compression
        if compression is None and self.storage in ("mcap", "ros1"):
            # The first compressed chunk's kind: "lz4 chunks"; None when no chunk is.
            compression = handle.chunk_compression() or None
        self.compression: str | None = compression
        self.id: str = handle.id()
        self.unread_tail_bytes: int = handle.unread_tail_bytes()
        if rules is not None:
            rows = rules.incident_settings((t.name for t in self._topic_rows),
                                           (t.robot for t in self._topic_rows))
            handle.set_incident_settings(*([list(column) for column in zip(*rows)] or
                                           [[], [], []]))
        self.warnings: list[str] = list(layout.warnings) + list(handle.warnings())
        self._state_builder: StateBuilder | None = None
        self.slice: Slice | None = None  # the whole bag
        self._slice_told = False
        self._bag_start: list[int | None] = []  # the bag's first message, once looked up
        for warning in self.warnings:
            _log.warning("%s", warning)

    def __repr__(self) -> str:
        return (f"<Recording {self.name!r}: {self.storage}, {len(self.topics)} topics, "
                f"{self.mission.event_count()} events, {self.duration:.1f} s>")

    @cached_property
    def mission(self) -> Mission:
        mission: Mission = self._handle.mission()
        return mission

    @cached_property
    def _topic_rows(self) -> list[TopicRow]:
        return [TopicRow(*row) for row in self._handle.topics()]

    @cached_property
    def _definitions(self) -> list[tuple[str, str, list[Any] | None]]:
        rows: list[tuple[str, str, list[Any] | None]] = self._handle.definitions()
        return rows

    @cached_property
    def topics(self) -> list[Topic]:
        rows = []
        rhythms = self._handle.rhythms()
        profiles = offered_qos(self._bag, self.storage, ((row.name, row.offered_qos_profiles)
                                                         for row in self._topic_rows))
        # One pass of plain arithmetic: a recording may hold hundreds of thousands of topics.
        for row, (rhythm, reason, period_s, silent_share), (source, error, _), qos in zip(
                self._topic_rows, rhythms, self._definitions, profiles, strict=True):
            first_ns, last_ns, count = row.first_ns, row.last_ns, row.messages
            if first_ns is None or last_ns is None:
                first = last = rate = None
            else:
                whole, rest = divmod(first_ns, _NANOS)
                first = whole + rest / _NANOS
                whole, rest = divmod(last_ns, _NANOS)
                last = whole + rest / _NANOS
                span = (last_ns - first_ns) / _NANOS
                rate = (count - 1) / span if count > 1 and span > 0 else None
            rows.append(Topic(row.name, row.type, count, first, last, rate, row.bytes,
                              row.became, row.robot, row.undecodable, row.decoded,
                              rhythm, reason, bool(source), source or None, error, period_s,
                              silent_share, row.serialization_format, qos))
        return rows

    @cached_property
    def topic_spans_ns(self) -> list[tuple[int | None, int | None]]:
        """(first, last) receive time of each topic in Unix nanoseconds, as `topics` lists them."""
        return _Spans((row.first_ns, row.last_ns) for row in self._topic_rows)

    @cached_property
    def _decodable(self) -> set[int]:
        return {index for index, (_, _, types) in enumerate(self._definitions)
                if types is not None}

    def _time_ns(self, value: Any, what: str) -> int | None:
        if value is None:
            return None
        if isinstance(value, bool):
            raise TypeError(f"{what} must be a time, not a bool")
        if isinstance(value, str):
            return int(native.parse_time_ns(value))
        nanos = value
        if hasattr(value, "timestamp"):  # datetime, pandas Timestamp
            value = value.timestamp()
        if isinstance(value, float):  # Unix seconds, as Recording.start gives them
            if not math.isfinite(value):
                raise ValueError(f"{what} must be a finite time, not {value}")
            nanos = round(value * _NANOS) if abs(value) < 1e10 else 2**63  # 1e300 s: outside
        if not isinstance(nanos, int):
            raise TypeError(f"{what} must be Unix nanoseconds, seconds, an RFC 3339 text or a "
                            "datetime")
        if not -(2**63) <= nanos < 2**63:
            raise ValueError(f"{what}: {outside_times(value)}")
        return nanos

    def messages(self, topics: str | list[str] | None = None, start: Any = None,
                 end: Any = None, *, errors: str = "raise",
                 ) -> Iterator[tuple[str, int, _messages.Message]]:
        """(topic, time_ns, message) of every stored message of `topics` (names; None: every
        decodable topic) received from `start` up to but excluding `end`, in time order.

        Times are Unix nanoseconds (int), seconds (float), RFC 3339 texts or datetimes. Each
        message is decoded when the iteration reaches it; one that does not decode raises
        MessageError, or is left out with errors="skip"."""
        if errors not in ("raise", "skip"):
            raise ValueError('errors must be "raise" or "skip"')
        names = [t.name for t in self.topics]
        decodable = self._decodable
        if topics is None:
            positions = sorted(decodable)
        else:
            wanted = [topics] if isinstance(topics, str) else list(topics)
            positions = []
            for topic in wanted:
                found = [i for i, n in enumerate(names) if n == topic]
                if not found:
                    raise KeyError(f"no topic {topic!r} in {self.name}")
                for i in found:
                    if i not in decodable:
                        reason = self.topics[i].definition_error or "no definition"
                        raise ValueError(f"{topic} ({self.topics[i].type}) is not decodable: "
                                         f"{reason}")
                    positions.append(i)
        stream: Iterator[tuple[str, int, _messages.Message]] = self._handle.read_messages(
            positions, self._time_ns(start, "start"), self._time_ns(end, "end"), errors,
            _messages.MessageError)
        return stream

    @cached_property
    def robots(self) -> list[str]:
        held: dict[str, set[str]] = {}
        for topic in self.topics:
            if topic.became != "skipped":
                held.setdefault(topic.robot, set()).add(topic.became)
        # Beside robots of their own namespaces, the bag's robot holding only what they share
        # (/tf, /rosout, /diagnostics, a map) is none.
        bag_robot = os.fsencode(self.name).decode("utf-8", "replace")
        if len(held) > 1 and held.get(bag_robot, {""}) <= _SHARED_BECAME:
            del held[bag_robot]
        return list(held)

    @cached_property
    def start_ns(self) -> int | None:
        firsts = [row.first_ns for row in self._topic_rows if row.first_ns is not None]
        return min(firsts) if firsts else None

    @cached_property
    def end_ns(self) -> int | None:
        lasts = [row.last_ns for row in self._topic_rows if row.last_ns is not None]
        return max(lasts) if lasts else None

    @property
    def start(self) -> float | None:
        return _seconds(self.start_ns) if self.start_ns is not None else None

    @property
    def end(self) -> float | None:
        return _seconds(self.end_ns) if self.end_ns is not None else None

    @property
    def duration(self) -> float:
        if self.start_ns is None or self.end_ns is None:
            return 0.0
        return (self.end_ns - self.start_ns) / _NANOS

    @cached_property
    def gnss(self) -> list[GnssFix]:
        names = [t.name for t in self.topics]
        fixes = [FixRow(*row) for row in self._handle.gnss()]
        return [GnssFix(_seconds(f.time_ns), f.time_ns, names[f.topic], f.latitude,
                        f.longitude, f.altitude, f.status) for f in fixes]

    @cached_property
    def logs(self) -> list[LogEntry]:
        logs = [LogRow(*row) for row in self._handle.logs()]
        return [LogEntry(_seconds(e.time_ns), e.time_ns, e.level, e.node, e.message)
                for e in logs]

    @cached_property
    def diagnostics(self) -> list[DiagnosticStatus]:
        statuses = [DiagnosticRow(*row) for row in self._handle.diagnostics()]
        return [DiagnosticStatus(_seconds(d.time_ns), d.time_ns, d.level, d.name, d.message,
                                 d.hardware_id) for d in statuses]

    @cached_property
    def _index_summary(self) -> BagSummary | None:
        if self.storage != "mcap":
            return None  # only MCAP files record attachments and metadata
        from vantorel.summary import summarize

        found = summarize(self._bag)
        if found is None:
            _log.warning("%s keeps no summary section: its attachments and metadata are not"
                         " listed", self.name)
        return found

    @cached_property
    def attachments(self) -> list[Attachment]:
        """The files recorded beside the messages (an MCAP file's attachments): name, media
        type, time (Unix nanoseconds) and size in bytes; empty in other storages."""
        found = self._index_summary
        return list(found.attachments) if found is not None else []

    @cached_property
    def metadata(self) -> list[MetadataRecord]:
        """The named key-value records of an MCAP file, in file order; empty in other storages."""
        found = self._index_summary
        return list(found.metadata) if found is not None else []

    def topic_times(self, name: str) -> list[int]:
        """The receive time (Unix nanoseconds) of every message of topic `name`, ascending."""
        times = array("q")
        times.frombytes(self._handle.topic_times(self._topic_index(name)))
        return times.tolist()

    def incidents(self) -> list[Incident]:
        """What went wrong, on which topic, from when to when; sorted by start."""
        from vantorel.incidents import IncidentList

        return IncidentList(self._incidents, self.incident_place)

    @cached_property
    def _incidents(self) -> tuple[Incident, ...]:
        from vantorel.incidents import Incident

        handle = self._handle
        started = time.monotonic()
        self._tell_slice()

        def evidence_of(index: int) -> Callable[[], dict[str, Any]]:
            return lambda: dict(handle.why(index))

        # Steps on the recording name it as "{BAG}": the bag as the shell takes it.
        bag = shlex.quote(os.fsdecode(self.path))

        def with_bag(native_form: dict[str, Any]) -> dict[str, Any]:
            actions = [action.replace("{BAG}", bag) for action in native_form["actions"]]
            return {**native_form, "actions": actions}

        found = [Incident.from_native(with_bag(native_form), why=evidence_of(index))
                 for index, native_form in enumerate(handle.incidents())]
        if self.rules is not None:
            found = self.rules.judge(found)
        # What the rules noticed that is no incident (a scanner seeing the robot's own body)
        # joins the read's warnings once the incidents are found.
        for warning in handle.incident_warnings():
            self.warnings.append(warning)
            _log.warning("%s", warning)
        _log.info("found %d incident(s) in %s in %.2f s", len(found), self.name,
                  time.monotonic() - started)
        return tuple(found)

    def _tell_slice(self) -> None:
        """Tells the rules that the events are a slice, so that a replay counts its offset
        from the bag's first message (its index says it), where `ros2 bag play` counts."""
        if self.slice is None or self._slice_told:
            return
        from vantorel.summary import summarize

        self._slice_told = True
        if not self._bag_start:
            found = summarize(self._bag)
            self._bag_start.append(found.start_ns if found is not None else None)
        self._handle.set_slice(self._bag_start[0])

    def at(self, time: float | int | str) -> State:
        """The state of every robot at `time`: an int is Unix nanoseconds, a float Unix seconds,
        a text Unix seconds, RFC 3339 or an offset from the start (`+300`, `300s`, `5:00`).
        A time outside the recording is a ValueError that gives the recording's span."""
        moment = self.instant_ns(time)
        self._within(moment, time)
        return self._states().build(moment)

    def _states(self) -> StateBuilder:
        from vantorel.state import StateBuilder

        if self._state_builder is None:
            self._state_builder = StateBuilder(self)
        return self._state_builder

    def instant_ns(self, time: float | int | str) -> int:
        """Unix nanoseconds of a time as `at` takes it."""
        from vantorel.state import instant_ns

        return instant_ns(time, self.start_ns, native.parse_time_ns)

    def _within(self, moment: int, given: object) -> None:
        if self.start_ns is None or self.end_ns is None:
            raise ValueError(f"{self.name} holds no message")
        if not self.start_ns <= moment <= self.end_ns:
            from vantorel.incidents import utc_text_ns

            raise ValueError(
                f"{given!r} ({utc_text_ns(moment)}) is outside the recording, which spans"
                f" {utc_text_ns(self.start_ns)} to {utc_text_ns(self.end_ns)}"
                f" ({self.duration:.3f} s)")

    def series(self, topic: str, field: str) -> tuple[numpy.ndarray, numpy.ndarray]:
        """(times_ns, values) of one numeric field of a topic's messages, as NumPy arrays
        (int64 Unix nanoseconds, float64); see `series_fields(topic)` for the paths."""
        index = self._topic_index(topic)
        for source in SERIES_SOURCES:
            found = source(self, index, field)
            if found is not None:
                return found
        known = ", ".join(self.series_fields(topic)) or "none"
        raise KeyError(f"{topic} has no field {field!r}; its fields: {known}")

    def series_fields(self, topic: str) -> list[str]:
        """The field paths `series` takes for the topic."""
        index = self._topic_index(topic)
        paths: list[str] = []
        for fields in SERIES_FIELDS:
            paths += [path for path in fields(self, index) if path not in paths]
        return paths

    def _topic_index(self, name: str) -> int:
        index = self._topic_positions.get(name)
        if index is None:
            raise KeyError(f"no topic {name!r} in {self.name}")
        return index

    @cached_property
    def _topic_positions(self) -> dict[str, int]:
        """Each topic name's first position: a lookup costs the same among 200,000 topics."""
        positions: dict[str, int] = {}
        for index, row in enumerate(self._topic_rows):
            positions.setdefault(row.name, index)
        return positions

    def _repr_html_(self) -> str:
        from vantorel.notebook import recording_html

        return recording_html(self)

    def why(self, time: float | str) -> dict[str, Any]:
        """The evidence for the most specific incident holding `time` (the shortest, then the
        most severe), else the nearest one: "containing" lists every incident holding it and
        "distance_s" how far the chosen one is. `time`: Unix seconds, RFC 3339, or an offset
        from the recording's start ("+300", "5:00", "1:02:03.5", "300s"). ValueError, with the
        recording's span, for a time outside it."""
        nanos = self.time_ns_of(time)
        if self.start_ns is None or self.end_ns is None:
            raise ValueError(f"{self.name} holds no message, so no time is inside it")
        if not self.start_ns <= nanos <= self.end_ns:
            raise ValueError(
                f"{time} is outside the recording, which spans {_utc(self.start_ns)} to "
                f"{_utc(self.end_ns)} ({self.duration:.3f} s, offsets +0 to "
                f"+{self.duration:.3f})")
        self._tell_slice()
        why: dict[str, Any] = self._handle.why_at(nanos)
        return why

    def time_ns_of(self, time: float | str) -> int:
        """Unix nanoseconds of Unix seconds, RFC 3339, or an offset from the start."""
        if isinstance(time, str):
            offset = offset_ns(time)
            if offset is not None:
                if self.start_ns is None:
                    raise ValueError(f"{self.name} holds no message to offset {time!r} from")
                return self.start_ns + offset
        return _nanos_of(time)

    @cached_property
    def checked(self) -> dict[str, Any]:
        """What the diagnosis could look at: topics, decoded sensors, and why not the rest."""
        return _Checked(self._handle.checked())

    @cached_property
    def _tracks(self) -> dict[str, list[tuple[int, float, float]]]:
        tracks: dict[str, list[tuple[int, float, float]]] = {}
        for point in (TrackRow(*row) for row in self._handle.track()):
            tracks.setdefault(point.robot, []).append((point.time_ns, point.x, point.y))
        return tracks

    @cached_property
    def _track_frames(self) -> dict[str, tuple[str | None, str]]:
        return {robot: (frame or None, source)
                for robot, frame, source in self._handle.track_frames()}

    def track(self, robot: str | None = None) -> Track:
        """(time, x, y) of the robot, in time order: its odometry carried into the map frame
        where the recording has one, else its odometry, else its poses. `.frame` names the
        frame of the points."""
        name = robot if robot is not None else self._main_robot()
        frame, source = self._track_frames.get(name, (None, None))
        return Track(((_seconds(t), x, y) for t, x, y in self._tracks.get(name, [])), frame,
                     source)

    def position_at(self, time: float, robot: str | None = None) -> Position | None:
        """The robot's position nearest in time to `time` (see `track`), with its frame; None
        without odometry or poses."""
        return self._position_ns(robot if robot is not None else self._main_robot(),
                                 _nanos_of(time))

    def _position_ns(self, name: str, target: int) -> Position | None:
        points = self._tracks.get(name, [])
        if not points:
            return None
        index = bisect_left(points, target, key=lambda p: p[0])
        _, x, y = min(points[max(0, index - 1): index + 1], key=lambda p: abs(p[0] - target))
        return Position(x, y, self._track_frames.get(name, (None, ""))[0])

    def incident_place(self, incident: Incident) -> Position | None:
        """Where the incident happened: the robot's position (see `track`) at its worst moment
        where the incident names one (a near collision's closest range), else at its start;
        None without a track."""
        from vantorel.incidents import moment_ns

        name = incident.robot if incident.robot in self._tracks else self._main_robot()
        position = self._position_ns(name, moment_ns(incident))
        if position is None or not (math.isfinite(position.x) and math.isfinite(position.y)):
            return None
        return position

    def repeats(self) -> list[Repeat]:
        """The incidents as faults: the same kind on the same robot and topic (at the same
        place, for the kinds that have one) is one `Repeat` with its count, its place and
        its times; in time order of each one's first incident."""
        from vantorel.incidents import fold_repeats

        return fold_repeats(self._incidents, self.incident_place)

    def _main_robot(self) -> str:
        if self._tracks:
            return next(iter(self._tracks))
        return self.robots[0] if self.robots else self.name


# --- Series ------------------------------------------------------------------------------------

# Where `Recording.series` looks for a field, in order: each takes (recording, topic position,
# field path) and gives (times_ns, values) or None. Decoders of further types append theirs.
SeriesSource = Callable[["Recording", int, str], "tuple[numpy.ndarray, numpy.ndarray] | None"]
SERIES_SOURCES: list[SeriesSource] = []
# The field paths each source knows for a topic, in the same order.
SERIES_FIELDS: list[Callable[["Recording", int], list[str]]] = []


def _arrays(times: bytes | list[int], values: bytes | list[float]) -> tuple[Any, Any]:
    np = _numpy()
    if isinstance(times, bytes | bytearray):
        return np.frombuffer(times, dtype=np.int64), np.frombuffer(values, dtype=np.float64)
    return np.array(times, dtype=np.int64), np.array(values, dtype=np.float64)


def _numpy() -> Any:
    from vantorel._extras import require

    return require("numpy", "frames", "Recording.series")


def _decoded_series(recording: Recording, topic: int, field: str) -> Any:
    if not recording.topics[topic].decoded:
        return None
    found = recording._handle.series(topic, field)
    return None if found is None else _arrays(*found)


# GNSS fixes are observations of the recording, not events: their fields are read here.
_FIX_FIELDS = ("latitude", "longitude", "altitude", "status.status")


def _fix_series(recording: Recording, topic: int, field: str) -> Any:
    if field not in _FIX_FIELDS or recording.topics[topic].became != "gnss":
        return None
    name = recording.topics[topic].name
    fixes = [fix for fix in recording.gnss if fix.topic == name]
    attribute = field.removesuffix(".status")
    return _arrays([fix.time_ns for fix in fixes],
                   [float(getattr(fix, attribute)) for fix in fixes])


def _decoded_fields(recording: Recording, topic: int) -> list[str]:
    if recording.topics[topic].became == "gnss":
        return list(_FIX_FIELDS)
    if not recording.topics[topic].decoded:
        return []
    fields: list[str] = recording._handle.series_fields(topic)
    return fields


SERIES_SOURCES += [_decoded_series, _fix_series]
SERIES_FIELDS.append(_decoded_fields)


# The times a recording can hold: nanoseconds since 1970 in 64 bits.
TIME_RANGE = "1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z"
_FIRST_NS, _LAST_NS = -(2**63), 2**63 - 1


_OFFSET = re.compile(r"^\+(\d+(?:\.\d*)?)$|^(\d+(?:\.\d*)?)s$|^(?:(\d+):)?(\d+):(\d{1,2}(?:\.\d*)?)$")


def offset_ns(text: str) -> int | None:
    """Nanoseconds of an offset from a recording's start ("+300", "300s", "5:00",
    "1:02:03.5"), or None when the text is no offset."""
    match = _OFFSET.match(text.strip())
    if match is None:
        return None
    plus, suffixed, hours, minutes, secs = match.groups()
    if plus is not None or suffixed is not None:
        total = Decimal(plus if plus is not None else suffixed)
    else:
        if Decimal(secs) >= 60 or (hours is not None and int(minutes) >= 60):
            return None
        total = Decimal(int(hours or 0) * 3600 + int(minutes) * 60) + Decimal(secs)
    if total.adjusted() > 30:  # far past any recording; no product of a million digits
        return 2**63
    return int(total * _NANOS)


def _utc(nanos: int) -> str:
    seconds, rest = divmod(nanos, _NANOS)
    stamp = datetime.fromtimestamp(seconds, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return f"{stamp}.{rest // 1_000_000:03d}Z"


def _nanos_of(time: float | str) -> int:
    """Unix nanoseconds of Unix seconds or RFC 3339; ValueError outside TIME_RANGE."""
    if isinstance(time, str):
        nanos: int = native.parse_time_ns(time)
        return nanos
    if not math.isfinite(time):
        raise ValueError(f"time {time} is not a finite number of seconds")
    whole = math.floor(time)
    nanos = whole * _NANOS + round((time - whole) * _NANOS)
    if not _FIRST_NS <= nanos <= _LAST_NS:
        raise outside_times(time)
    return nanos


def outside_times(given: object) -> ValueError:
    """The error for a time outside TIME_RANGE. An integer text of sixteen digits and more is
    likely nanoseconds typed as seconds: the error gives the seconds it stands for."""
    shown = given if isinstance(given, str) else repr(given)
    shown = shown if len(shown) <= 60 else shown[:57] + "..."
    hint = ""
    try:
        nanos = int(given) if isinstance(given, str) else None
    except ValueError:
        nanos = None
    if nanos is not None and abs(nanos) >= 10**15 and _FIRST_NS <= nanos <= _LAST_NS:
        whole, part = divmod(abs(nanos), _NANOS)
        hint = f"; if it is nanoseconds, give {'-' if nanos < 0 else ''}{whole}.{part:09d}"
    return ValueError(f"time {shown} is outside the times a recording can hold ({TIME_RANGE})"
                      f"{hint}")


def open(path: str | os.PathLike[str] | os.PathLike[bytes] | bytes | Bag, *,  # noqa: A001
         decode: bool = True,
         rules: Rules | str | os.PathLike[str] | Mapping[str, Any] | None = None,
         max_memory: int | None = None,
         topics: str | Iterable[str] | None = None,
         start: Any = None, end: Any = None) -> Recording:
    """Reads the bag at `path` (a bag file, a bag folder, a split, or one of the recordings
    that `vantorel.layout.recordings` found) into a Recording. A folder of several recordings
    is a BagError of kind `several_recordings`. `rules` (a `vantorel.Rules`, the path of a
    rules file, or a dict shaped as one) set how its incidents are judged. `max_memory`: the
    bytes that decompression may hold at once (half for chunks, half for messages); by default
    a quarter of the machine's memory (or of the process's memory limit).

    `topics`, `start` and `end` read a slice only: those topics (names), received from `start`
    up to but excluding `end`. Times are Unix nanoseconds (int), seconds (float or text),
    RFC 3339 texts, datetimes, or offsets from the bag's first message (`+300`, `300s`,
    `5:00`). Chunks and rows outside the slice are not read; `Recording.slice` says what was."""
    return _open(path, decode=decode, cores=0, rules=rules, max_memory=max_memory,
                 topics=topics, start=start, end=end)


def _open(path: str | os.PathLike[str] | os.PathLike[bytes] | bytes | Bag, *, decode: bool,
          cores: int,
          rules: Rules | str | os.PathLike[str] | Mapping[str, Any] | None = None,
          max_memory: int | None = None, topics: str | Iterable[str] | None = None,
          start: Any = None, end: Any = None) -> Recording:
    """open(), keeping at most `cores` cores busy (0: all of them), for loads side by side;
    also of a Bag that the layout found (a fleet's task)."""
    if max_memory is not None and (isinstance(max_memory, bool) or not isinstance(max_memory, int)
                                   or max_memory <= 0):
        raise ValueError(f"max_memory must be a positive number of bytes, not {max_memory!r}")
    if rules is not None:
        from vantorel.rules import Rules

        rules = Rules.coerce(rules)
    if isinstance(path, Bag):
        given, layout, name = path.path, path, path.name
    else:
        if not os.fspath(path):
            raise BagError("the bag path is empty", "empty")
        given = Path(os.fsdecode(path))
        layout = one_recording(given)
        # A folder names its recording, whichever of its files hold it; a recording found
        # at another path than the one given was found inside it (no second look at it).
        name = layout.name if layout.path == given else (given.name or "bag")
    # Names become texts of the mission; bytes that are not UTF-8 show as U+FFFD there.
    text = os.fsencode(name).decode("utf-8", "replace")
    bag_start: list[int | None] = []
    chosen = _slice_of(layout, topics, start, end, bag_start)
    started = time.monotonic()
    try:
        handle = native.open_recording([os.fsencode(f) for f in layout.files],
                                       layout.message_compression, int(decode), text, text,
                                       cores, max_memory or 0,
                                       None if chosen is None or chosen.topics is None
                                       else list(chosen.topics),
                                       None if chosen is None else chosen.start_ns,
                                       None if chosen is None else chosen.end_ns)
    except BagError:
        raise
    except OSError as error:
        raise BagError(str(error), _native_kind(error)) from None
    recording = Recording(given, layout, handle, decode, name, rules)
    recording.slice = chosen
    recording._bag_start = bag_start
    _log.info("read %s: %d %s file(s), %d topics, %d events in %.2f s", text, len(layout.files),
              recording.storage, len(recording._topic_rows), recording.mission.event_count(),
              time.monotonic() - started)
    return recording


def _slice_of(layout: Bag, topics: str | Iterable[str] | None, start: Any, end: Any,
              bag_start: list[int | None]) -> Slice | None:
    """The slice that open() was asked for, its times in Unix nanoseconds; None for all.
    `bag_start` receives the bag's first message where an offset needed it."""
    if topics is None and start is None and end is None:
        return None
    names: tuple[str, ...] | None = None
    if topics is not None:
        names = (topics,) if isinstance(topics, str) else tuple(dict.fromkeys(topics))
        if not names or not all(isinstance(n, str) and n for n in names):
            raise ValueError("topics must name one topic or more")

    def first_ns() -> int | None:
        # An offset counts from the bag's first message, which its index says without a read.
        if not bag_start:
            from vantorel.summary import summarize

            found = summarize(layout)
            if found is None:
                raise ValueError("an offset needs the bag's start, which its files' indexes do "
                                 "not hold; give a Unix time or an RFC 3339 date and time")
            bag_start.append(found.start_ns)
        return bag_start[0]

    def nanos(value: Any, what: str) -> int | None:
        from vantorel.state import instant_ns, offset_ns

        if value is None:
            return None
        if hasattr(value, "timestamp") and not isinstance(value, (int, float, str)):
            return int(round(value.timestamp() * _NANOS))  # datetime, pandas Timestamp
        try:
            is_offset = isinstance(value, str) and offset_ns(value) is not None
            return instant_ns(value, first_ns() if is_offset else None, native.parse_time_ns)
        except (TypeError, ValueError) as error:
            raise type(error)(f"{what}: {error}") from None

    first, last = nanos(start, "start"), nanos(end, "end")
    if first is not None and last is not None and last <= first:
        raise ValueError(f"end {end!r} must be after start {start!r}")
    return Slice(names, first, last)


def _native_kind(error: OSError) -> Kind:
    """The kind the reader gave its error, else what the system's error number says."""
    kind = getattr(error, "kind", None)
    if kind in KINDS:
        return kind  # type: ignore[no-any-return]
    if isinstance(error, FileNotFoundError):
        return "not_found"
    if isinstance(error, PermissionError):
        return "permission"
    return "corrupt"
