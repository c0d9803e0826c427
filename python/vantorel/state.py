"""The state of a recording at one instant: `Recording.at(t)`.

For each robot: its pose and velocity, its latest scan, costmap, IMU reading, battery state and
satellite fix; for the whole recording: the last log lines, each diagnostic's latest status and
the incidents under way. Every reading carries the time it was measured and its age at `t`. A
reading is None where its topic has not spoken yet or has gone stale (silent for longer than
its own gap limit, max(5 periods, 0.5 s)); `RobotState.missing` says which and why.
"""

from __future__ import annotations

import re
from collections import defaultdict
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import numpy

    from vantorel.incidents import Incident
    from vantorel.recording import DiagnosticStatus, LogEntry, Recording

__all__ = [
    "Battery", "Costmap", "Fix", "Imu", "Pose", "Reading", "RobotState", "Scan", "State",
    "Velocity", "instant_ns",
]

NS_PER_S = 1_000_000_000
# Log lines an instant keeps: the most recent up to it.
LOG_LINES = 20
_LEVELS = {10: "DEBUG", 20: "INFO", 30: "WARN", 40: "ERROR", 50: "FATAL"}
_DIAGNOSTIC_LEVELS = {0: "OK", 1: "WARN", 2: "ERROR", 3: "STALE"}

_OFFSET_SECONDS = re.compile(r"^\+?(\d+(?:\.\d+)?)s$")
_OFFSET_PLUS = re.compile(r"^\+(\d+(?:\.\d+)?)$")
_OFFSET_CLOCK = re.compile(r"^\+?(?:(\d+):)?(\d+):(\d{2}(?:\.\d+)?)$")


def _exact_ns(seconds_text: str) -> int:
    return int(Decimal(seconds_text) * NS_PER_S)


def offset_ns(text: str) -> int | None:
    """Nanoseconds from the start for `+300`, `300s`, `5:00`, `1:02:03.5`; None for other text."""
    text = text.strip()
    for pattern in (_OFFSET_SECONDS, _OFFSET_PLUS):
        match = pattern.match(text)
        if match:
            return _exact_ns(match.group(1))
    match = _OFFSET_CLOCK.match(text)
    if match:
        hours, minutes, seconds = match.groups()
        return _exact_ns(seconds) + (int(hours or 0) * 3600 + int(minutes) * 60) * NS_PER_S
    return None


def instant_ns(time: object, start_ns: int | None,
               parse_rfc3339: Callable[[str], int]) -> int:
    """Unix nanoseconds of `time`: an int is nanoseconds, a float Unix seconds, a text Unix
    seconds, RFC 3339 or an offset from the start (`+300`, `300s`, `5:00`). A ValueError
    outside the times a recording can hold."""
    from vantorel.recording import outside_times

    nanos = _given_ns(time, start_ns, parse_rfc3339)
    if not -(2**63) <= nanos < 2**63:
        raise outside_times(time)
    return nanos


def _given_ns(time: object, start_ns: int | None, parse_rfc3339: Callable[[str], int]) -> int:
    if isinstance(time, bool):
        raise TypeError("a time is a number or a text, not a bool")
    if isinstance(time, Integral):
        return int(time)
    if isinstance(time, Real):
        seconds = float(time)
        if seconds != seconds or seconds in (float("inf"), float("-inf")):
            raise ValueError(f"time must be finite, not {seconds}")
        return int(Decimal(seconds) * NS_PER_S)
    if not isinstance(time, str):
        raise TypeError(f"a time is a number or a text, not {type(time).__name__}")
    offset = offset_ns(time)
    if offset is not None:
        if start_ns is None:
            raise ValueError("the recording holds no message to count an offset from")
        return start_ns + offset
    try:
        return _exact_ns(time.strip())
    except InvalidOperation:
        pass
    return parse_rfc3339(time)


# --- Readings --------------------------------------------------------------------------------


@dataclass(frozen=True, slots=True, kw_only=True)
class Reading:
    """What one topic said last: its measured time (Unix ns) and age at the instant (s)."""

    topic: str
    time_ns: int
    age: float

    @property
    def time(self) -> float:
        whole, rest = divmod(self.time_ns, NS_PER_S)
        return whole + rest / NS_PER_S


@dataclass(frozen=True, slots=True, kw_only=True)
class Pose(Reading):
    """Position and heading (yaw, rad). frame: the frame it is given in, None where the message
    does not say; source: "odometry" or "pose" (a localizer's or a pose topic's)."""

    x: float
    y: float
    z: float
    yaw: float
    frame: str | None
    source: str
    confidence: float | None = None


@dataclass(frozen=True, slots=True, kw_only=True)
class Velocity(Reading):
    """Linear (m/s) and angular (rad/s) velocity, in the odometry's child frame."""

    linear: tuple[float, float, float]
    angular: tuple[float, float, float]
    frame: str

    @property
    def speed(self) -> float:
        return float((self.linear[0] ** 2 + self.linear[1] ** 2) ** 0.5)


@dataclass(frozen=True, slots=True, kw_only=True)
class Scan(Reading):
    """A LiDAR scan: ranges (float32 array), angle_min and angle_increment (rad), its range
    limits, and its nearest valid return (finite, within the limits) with bearing (rad)."""

    frame: str
    angle_min: float
    angle_increment: float
    range_min: float
    range_max: float
    closest: float | None
    bearing: float | None
    _ranges: Callable[[], numpy.ndarray] = field(repr=False, compare=False)

    @property
    def ranges(self) -> numpy.ndarray:
        return self._ranges()

    @property
    def angles(self) -> numpy.ndarray:
        import numpy as np

        count = len(self.ranges)
        return self.angle_min + np.arange(count, dtype=np.float64) * self.angle_increment


@dataclass(frozen=True, slots=True, kw_only=True)
class Costmap(Reading):
    """A costmap or occupancy grid: cells as costs 0..255 (occupancy scaled, unknown 0) in a
    (height, width) uint8 array, row 0 at origin_y; occupied: cells above 128."""

    frame: str
    resolution: float
    width: int
    height: int
    origin_x: float
    origin_y: float
    occupied: int
    _cells: Callable[[], numpy.ndarray] = field(repr=False, compare=False)

    @property
    def cells(self) -> numpy.ndarray:
        return self._cells()


@dataclass(frozen=True, slots=True, kw_only=True)
class Imu(Reading):
    linear_acceleration: tuple[float, float, float]
    angular_velocity: tuple[float, float, float]
    orientation: tuple[float, float, float, float] | None
    frame: str


@dataclass(frozen=True, slots=True, kw_only=True)
class Fix(Reading):
    latitude: float
    longitude: float
    altitude: float
    status: int


@dataclass(frozen=True, slots=True, kw_only=True)
class Battery(Reading):
    percentage: float | None
    voltage: float | None


@dataclass(frozen=True, slots=True, kw_only=True)
class Diagnostic:
    """A diagnostic status as it stood at the instant."""

    name: str
    level: int
    message: str
    hardware_id: str
    time_ns: int
    age: float

    @property
    def level_text(self) -> str:
        return _DIAGNOSTIC_LEVELS.get(self.level, str(self.level))


READING_FIELDS = ("pose", "velocity", "scan", "costmap", "imu", "battery", "fix")


@dataclass(frozen=True, slots=True)
class RobotState:
    """One robot at the instant: pose is its localizer's (a pose topic) where it has one,
else its odometry's, which `odometry` holds apart. missing: for each reading that is None, why ("no /scan
    message yet", "stale: /scan silent for 2.40 s, over its 0.50 s gap limit")."""

    name: str
    pose: Pose | None = None
    velocity: Velocity | None = None
    scan: Scan | None = None
    costmap: Costmap | None = None
    imu: Imu | None = None
    battery: Battery | None = None
    fix: Fix | None = None
    odometry: Pose | None = None
    scans: Mapping[str, Scan] = field(default_factory=dict)
    costmaps: Mapping[str, Costmap] = field(default_factory=dict)
    missing: Mapping[str, str] = field(default_factory=dict)


@dataclass(frozen=True, slots=True)
class State:
    """The recording at one instant: `time_ns` (Unix ns), `offset` (s from the start)."""

    time_ns: int
    offset: float
    robots: Mapping[str, RobotState]
    logs: Sequence[LogEntry]
    diagnostics: Sequence[Diagnostic]
    incidents: Sequence[Incident]

    @property
    def time(self) -> float:
        whole, rest = divmod(self.time_ns, NS_PER_S)
        return whole + rest / NS_PER_S

    @property
    def robot(self) -> RobotState:
        """The first robot (the only one in most recordings)."""
        return next(iter(self.robots.values()))

    def to_dict(self) -> dict[str, Any]:
        """Plain JSON-ready values; arrays left out (their sizes stay)."""
        from vantorel.incidents import utc_text_ns

        def reading(value: Reading | None) -> dict[str, Any] | None:
            if value is None:
                return None
            row = {name: getattr(value, name) for name in value.__dataclass_fields__
                   if not name.startswith("_")}
            row["time"] = utc_text_ns(value.time_ns)
            for name, item in row.items():
                if isinstance(item, tuple):
                    row[name] = list(item)
            if isinstance(value, Scan):
                row["count"] = len(value.ranges)
            return row

        return {
            "time": utc_text_ns(self.time_ns),
            "time_ns": self.time_ns,
            "offset_s": self.offset,
            "robots": {
                name: {**{f: reading(getattr(robot, f)) for f in READING_FIELDS},
                       "missing": dict(robot.missing)}
                for name, robot in self.robots.items()
            },
            "logs": [{"time": utc_text_ns(log.time_ns), "time_ns": log.time_ns,
                      "level": _LEVELS.get(log.level, str(log.level)), "node": log.node,
                      "message": log.message} for log in self.logs],
            "diagnostics": [{"name": d.name, "level": d.level_text, "message": d.message,
                             "hardware_id": d.hardware_id, "time": utc_text_ns(d.time_ns),
                             "age_s": d.age} for d in self.diagnostics],
            "incidents": [{"id": i.id, "kind": i.kind, "topic": i.topic,
                           "start": utc_text_ns(i.start_ns), "end": utc_text_ns(i.end_ns),
                           "summary": i.summary} for i in self.incidents],
        }

    def _repr_html_(self) -> str:
        from vantorel.notebook import state_html

        return state_html(self)


def level_text(level: int) -> str:
    return _LEVELS.get(level, str(level))


# --- Building a state ------------------------------------------------------------------------


def _triple(values: Sequence[float]) -> tuple[float, float, float]:
    return (float(values[0]), float(values[1]), float(values[2]))


class StateBuilder:
    """Turns the native readings at an instant into a State, for one recording."""

    def __init__(self, recording: Recording) -> None:
        self._recording = recording
        self._handle = recording._handle
        topics = recording.topics
        self._names = [t.name for t in topics]
        self._robots = [t.robot for t in topics]
        self._became = [t.became for t in topics]
        self._firsts = [t.first for t in topics]

    def _array(self, position: int, dtype: str) -> Callable[[], numpy.ndarray]:
        cache: list[numpy.ndarray] = []

        def load() -> numpy.ndarray:
            if not cache:
                import numpy as np

                values = np.frombuffer(self._handle.event_values(position), dtype=dtype)
                values.flags.writeable = False
                cache.append(values)
            return cache[0]
        return load

    def build(self, time_ns: int) -> State:
        recording = self._recording
        readings, fixes, log_count, statuses = self._handle.state_at(time_ns)
        found: defaultdict[str, dict[str, Any]] = defaultdict(dict)
        missing: defaultdict[str, dict[str, str]] = defaultdict(dict)
        scans: defaultdict[str, dict[str, Scan]] = defaultdict(dict)
        costmaps: defaultdict[str, dict[str, Costmap]] = defaultdict(dict)
        spoken: set[int] = set()

        def fresh(topic: int, measured: int, stale_after: int | None) -> bool:
            spoken.add(topic)
            silent = time_ns - measured
            if stale_after is not None and silent > stale_after:
                for slot in _SLOTS_OF_KIND[self._became[topic]]:
                    missing[self._robots[topic]].setdefault(slot, (
                        f"stale: {self._names[topic]} silent for {silent / NS_PER_S:.2f} s,"
                        f" over its {stale_after / NS_PER_S:.2f} s gap limit"))
                return False
            return True

        def keep(robot: str, slot: str, value: Reading) -> None:
            held = found[robot].get(slot)
            if held is None or value.time_ns > held.time_ns:
                found[robot][slot] = value

        for topic, event, measured, stale_after, reading in readings:
            kind = self._became[topic]
            if kind not in _SLOTS_OF_KIND or not fresh(topic, measured, stale_after):
                continue
            robot, name = self._robots[topic], self._names[topic]
            age = (time_ns - measured) / NS_PER_S
            common: dict[str, Any] = {"topic": name, "time_ns": measured, "age": age}
            if kind == "lidar_scan":
                scan = Scan(**common, frame=reading["frame_id"], angle_min=reading["angle_min"],
                            angle_increment=reading["angle_increment"],
                            range_min=reading["range_min"], range_max=reading["range_max"],
                            closest=reading["closest"], bearing=reading["bearing"],
                            _ranges=self._array(event, "float32"))
                scans[robot][name] = scan
                keep(robot, "scan", scan)
            elif kind == "costmap_update":
                origin = reading["origin"]
                grid = self._array(event, "uint8")
                width, height = reading["width"], reading["height"]
                costmap = Costmap(**common, frame=reading["frame_id"],
                                  resolution=reading["resolution"], width=width, height=height,
                                  origin_x=origin["x"], origin_y=origin["y"],
                                  occupied=reading["occupied"],
                                  _cells=_shaped(grid, height, width))
                costmaps[robot][name] = costmap
                keep(robot, "costmap", costmap)
            elif kind == "imu_data":
                orientation = reading["orientation"]
                keep(robot, "imu", Imu(
                    **common, linear_acceleration=_triple(reading["linear_acceleration"]),
                    angular_velocity=_triple(reading["angular_velocity"]),
                    orientation=tuple(orientation) if orientation else None,
                    frame=reading["frame_id"]))
            elif kind == "odometry_update":
                pose = reading["pose"]
                keep(robot, "odometry", Pose(**common, x=pose["x"], y=pose["y"], z=pose["z"],
                                             yaw=pose["yaw"], frame=reading["frame_id"] or None,
                                             source="odometry"))
                keep(robot, "velocity", Velocity(
                    **common, linear=_triple(reading["linear"]),
                    angular=_triple(reading["angular"]),
                    frame=reading["child_frame_id"]))
            elif kind == "robot_pose":
                pose = reading["pose"]
                keep(robot, "pose", Pose(**common, x=pose["x"], y=pose["y"], z=pose["z"],
                                         yaw=pose["yaw"], frame=None, source="pose",
                                         confidence=reading["confidence"]))

        gnss = recording.gnss
        for topic, position, stale_after in fixes:
            fix = gnss[position]
            if not fresh(topic, fix.time_ns, stale_after):
                continue
            keep(self._robots[topic], "fix", Fix(
                topic=fix.topic, time_ns=fix.time_ns, age=(time_ns - fix.time_ns) / NS_PER_S,
                latitude=fix.latitude, longitude=fix.longitude, altitude=fix.altitude,
                status=fix.status))

        for topic, name in enumerate(self._names):
            if topic in spoken:
                continue
            for slot in _SLOTS_OF_KIND.get(self._became[topic], ()):
                missing[self._robots[topic]].setdefault(slot, f"no {name} message yet")

        robots = {}
        for robot in recording.robots:
            held = found[robot]
            # A pose topic (a localizer's, as a rule) before odometry.
            odometry = held.get("odometry")
            if "pose" not in held and odometry is not None:
                held["pose"] = odometry
            for slot in held:
                missing[robot].pop(slot, None)
            robots[robot] = RobotState(robot, **held, scans=scans[robot],
                                       costmaps=costmaps[robot], missing=missing[robot])
        logs = recording.logs[max(0, log_count - LOG_LINES):log_count]
        every_status = recording.diagnostics
        diagnostics = [
            Diagnostic(name=s.name, level=s.level, message=s.message, hardware_id=s.hardware_id,
                       time_ns=s.time_ns, age=(time_ns - s.time_ns) / NS_PER_S)
            for s in (every_status[i] for i in statuses)
        ]
        active = [i for i in recording._incidents if i.start_ns <= time_ns <= i.end_ns]
        start = recording.start_ns if recording.start_ns is not None else time_ns
        return State(time_ns, (time_ns - start) / NS_PER_S, robots, logs, diagnostics, active)


def _shaped(load: Callable[[], numpy.ndarray], height: int,
            width: int) -> Callable[[], numpy.ndarray]:
    def cells() -> numpy.ndarray:
        flat = load()
        return flat.reshape(height, width) if flat.size == height * width else flat
    return cells


# The readings each kind of topic gives.
_SLOTS_OF_KIND: dict[str, tuple[str, ...]] = {
    "lidar_scan": ("scan",),
    "costmap_update": ("costmap",),
    "imu_data": ("imu",),
    "odometry_update": ("pose", "velocity"),
    "robot_pose": ("pose",),
    "gnss": ("fix",),
}
