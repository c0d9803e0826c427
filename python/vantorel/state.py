"""The state of a recording at one instant: `Recording.at(t)`.

For each robot: its pose and velocity, the velocity it was last commanded, its latest scan,
costmap, IMU reading, battery state and satellite fix; for the whole recording: the last log lines, each diagnostic's latest status and
the incidents under way. Every reading carries the time it was measured and its age at `t`. A
reading is None where its topic has not spoken yet or has gone stale (silent for longer than
its own gap limit, max(2.5 periods, 0.5 s)); `RobotState.missing` says which and why. A
diagnostic status whose name has gone silent as long says so in `Diagnostic.stale`.
"""

from __future__ import annotations

import math
import re
import struct
from collections import defaultdict
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation
from numbers import Integral, Real
from typing import TYPE_CHECKING, Any

from vantorel.texts import grid_kind, reading_text

if TYPE_CHECKING:
    import numpy

    from vantorel.incidents import Incident
    from vantorel.recording import DiagnosticStatus, LogEntry, Recording

__all__ = [
    "Battery", "Costmap", "Diagnostic", "Fix", "Imu", "Pose", "Reading", "RobotState", "Scan", "State",
    "Velocity", "instant_ns",
]

NS_PER_S = 1_000_000_000
# Log lines an instant keeps: the most recent up to it.
LOG_LINES = 20
_LEVELS = {10: "DEBUG", 20: "INFO", 30: "WARN", 40: "ERROR", 50: "FATAL"}
_DIAGNOSTIC_LEVELS = {0: "OK", 1: "WARN", 2: "ERROR", 3: "STALE"}
# sensor_msgs/msg/BatteryState's power_supply_status and power_supply_health.
_SUPPLY_STATUS = {0: "unknown", 1: "charging", 2: "discharging", 3: "not charging", 4: "full"}
_SUPPLY_HEALTH = {0: "unknown", 1: "good", 2: "overheat", 3: "dead", 4: "overvoltage",
                  5: "unspecified failure", 6: "cold", 7: "watchdog timer expire",
                  8: "safety timer expire"}

_OFFSET_SECONDS = re.compile(r"^\+?(\d+(?:\.\d+)?)s$")
_OFFSET_PLUS = re.compile(r"^\+(\d+(?:\.\d+)?)$")
_OFFSET_CLOCK = re.compile(r"^\+?(?:(\d+):)?(\d+):(\d{2}(?:\.\d+)?)$")


def _exact_ns(seconds_text: str) -> int:
    seconds = Decimal(seconds_text)
    if not seconds.is_finite():
        raise ValueError(f"time must be finite, not {seconds_text}")
    if seconds.adjusted() > 30:  # far outside int64's nanoseconds; no product of 10**9 digits
        return 2**63 if seconds > 0 else -(2**63) - 1
    return int(seconds * NS_PER_S)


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


# What a time given as text may be, for the error that refuses one.
TIME_FORMS = ("neither Unix seconds, an RFC 3339 date and time (such as 2024-03-01T12:00:08.5Z)"
              " nor an offset from the start (+300, 300s, 5:00)")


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
    try:
        return parse_rfc3339(time)
    except ValueError as error:
        raise ValueError(f"{time!r} is {TIME_FORMS}: {error}") from None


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
    """Position and heading (yaw, rad). frame: the frame it is given in, None where the messages
    do not say; source: "odometry", "pose" (a localizer's or a pose topic's), or the odometry
    carried into the map frame: "odometry+tf" (by map -> odom transforms) or "odometry+poses"
    (by the localizer's last correction)."""

    x: float
    y: float
    z: float
    yaw: float
    frame: str | None
    source: str
    confidence: float | None = None


@dataclass(frozen=True, slots=True, kw_only=True)
class Velocity(Reading):
    """Linear (m/s) and angular (rad/s) velocity: measured, in the odometry's child frame; or
    commanded (`RobotState.command`, a Twist's planar part), in the robot's own, frame None."""

    linear: tuple[float, float, float]
    angular: tuple[float, float, float]
    frame: str | None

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
    """A battery state: charge as a fraction 0..1 and voltage (V), None where the driver does not
    measure them; its supply status ("charging", "discharging", "full", ...), held since
    `status_since_ns` (the first reading of its unbroken run); its health ("good", "dead", ...)."""

    percentage: float | None
    voltage: float | None
    status: str
    status_since_ns: int
    health: str
    present: bool

    @property
    def status_for(self) -> float:
        """Seconds the supply status had held at the instant."""
        return self.age + (self.time_ns - self.status_since_ns) / NS_PER_S


@dataclass(frozen=True, slots=True, kw_only=True)
class Diagnostic:
    """A diagnostic status as it stood at the instant. stale: why it may no longer hold (its
    name silent past its own gap limit), None while its name still reports."""

    name: str
    level: int
    message: str
    hardware_id: str
    time_ns: int
    age: float
    stale: str | None = None

    @property
    def level_text(self) -> str:
        return _DIAGNOSTIC_LEVELS.get(self.level, str(self.level))


READING_FIELDS = ("pose", "velocity", "command", "scan", "costmap", "imu", "battery", "fix")


@dataclass(frozen=True, slots=True)
class RobotState:
    """One robot at the instant: pose is its localizer's (a pose topic) where it has one,
    else its odometry's, which `odometry` holds apart, carried into the map frame where the
    recording places the odometry in one and the pose is not in it; velocity is measured (the odometry's
    twist), command the last velocity asked of the robot (a `cmd_vel` topic). missing: for
    each reading that is None, why ("no /scan message yet", "stale: /scan silent for 2.40 s,
    over its 0.50 s gap limit")."""

    name: str
    pose: Pose | None = None
    velocity: Velocity | None = None
    command: Velocity | None = None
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
                             "age_s": d.age, "stale": d.stale} for d in self.diagnostics],
            "incidents": [{"id": i.id, "kind": i.kind, "topic": i.topic,
                           "start": utc_text_ns(i.start_ns), "end": utc_text_ns(i.end_ns),
                           "summary": i.summary} for i in self.incidents],
        }

    def _repr_html_(self) -> str:
        from vantorel.notebook import state_html

        return state_html(self)


def reading_rows(robot: RobotState) -> list[tuple[str, str | None, str, float | None]]:
    """(reading, topic, value as text, age in s) of each reading the robot has, then (reading,
    None, why it has none, None) of each it misses: what the command and notebooks show."""
    rows: list[tuple[str, str | None, str, float | None]] = []

    def add(slot: str, reading: Reading | None, text: Callable[[Any], str]) -> None:
        if reading is not None:
            rows.append((slot, reading.topic, text(reading), reading.age))

    r = reading_text
    add("pose", robot.pose, lambda p: f"x {r(p.x, 3)}  y {r(p.y, 3)}  yaw {r(p.yaw, 3)} rad"
        f"  {p.frame or 'frame not recorded'}")
    add("velocity", robot.velocity,
        lambda v: f"{r(v.linear[0], 3)} m/s  {r(v.angular[2], 3)} rad/s")
    add("command", robot.command,
        lambda v: f"{r(v.linear[0], 3)} m/s  {r(v.angular[2], 3)} rad/s")
    add("scan", robot.scan, lambda s: f"{len(s.ranges)} ranges, " + (
        "no valid return" if s.closest is None or s.bearing is None else
        f"closest {r(s.closest, 3)} m at {r(math.degrees(s.bearing), 1)}°"))
    add(grid_kind([robot.costmap.topic]) if robot.costmap else "costmap", robot.costmap,
        lambda c: f"{c.width}x{c.height} cells of {c.resolution:g} m, {c.occupied} occupied")
    add("imu", robot.imu, lambda i: "acceleration {} {} {} m/s², rate {} rad/s".format(
        *(r(a, 2) for a in i.linear_acceleration), r(i.angular_velocity[2], 3)))
    add("battery", robot.battery, lambda b: "  ".join((
        "charge unknown" if b.percentage is None else f"{r(100 * b.percentage, 1)} %",
        "voltage unknown" if b.voltage is None else f"{r(b.voltage, 2)} V",
        f"{b.status} for {b.status_for:.1f} s", f"health {b.health}")))
    add("fix", robot.fix, lambda f: f"{r(f.latitude, 7)} {r(f.longitude, 7)}")
    rows += [(slot, None, reason, None) for slot, reason in robot.missing.items()]
    return rows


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
        readings, fixes, log_count, statuses, batteries, commands = self._handle.state_at(
            time_ns)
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
                    missing[self._robots[topic]].setdefault(
                        slot, "stale: " + _silence(self._names[topic], silent, stale_after))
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
                                         yaw=pose["yaw"], frame=reading["frame_id"] or None,
                                         source="pose",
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

        for topic, measured, stale_after, voltage, percentage, status, health, present, since in (
                batteries):
            if not fresh(topic, measured, stale_after):
                continue
            keep(self._robots[topic], "battery", Battery(
                topic=self._names[topic], time_ns=measured, age=(time_ns - measured) / NS_PER_S,
                percentage=_measured(percentage), voltage=_measured(voltage),
                status=_SUPPLY_STATUS.get(status, str(status)), status_since_ns=since,
                health=_SUPPLY_HEALTH.get(health, str(health)), present=present))

        for topic, measured, stale_after, linear_x, linear_y, angular_z in commands:
            if not fresh(topic, measured, stale_after):
                continue
            keep(self._robots[topic], "command", Velocity(
                topic=self._names[topic], time_ns=measured, age=(time_ns - measured) / NS_PER_S,
                linear=(linear_x, linear_y, 0.0), angular=(0.0, 0.0, angular_z), frame=None))

        for topic, name in enumerate(self._names):
            if topic in spoken:
                continue
            for slot in _SLOTS_OF_KIND.get(self._became[topic], ()):
                missing[self._robots[topic]].setdefault(slot, f"no {name} message yet")

        tracked = {robot: (measured, x, y, yaw)
                   for robot, measured, x, y, yaw in self._handle.track_at(time_ns)}
        robots = {}
        for robot in recording.robots:
            held = found[robot]
            # A pose topic (a localizer's, as a rule) before odometry; in the map frame where
            # the recording carries the odometry into one and the pose in hand is not in it.
            odometry = held.get("odometry")
            if "pose" not in held and odometry is not None:
                held["pose"] = odometry
            frame, source = recording._track_frames.get(robot, (None, ""))
            point = tracked.get(robot)
            pose = held.get("pose")
            if (odometry is not None and point is not None and frame is not None
                    and source.startswith("odometry+") and pose is not None
                    and (pose.frame or "").lstrip("/") != frame):
                measured, x, y, yaw = point
                held["pose"] = Pose(topic=odometry.topic, time_ns=measured,
                                    age=(time_ns - measured) / NS_PER_S, x=x, y=y, z=odometry.z,
                                    yaw=yaw, frame=frame, source=source)
            for slot in held:
                missing[robot].pop(slot, None)
            robots[robot] = RobotState(robot, **held, scans=scans[robot],
                                       costmaps=costmaps[robot], missing=missing[robot])
        logs = recording.logs[max(0, log_count - LOG_LINES):log_count]
        every_status = recording.diagnostics
        diagnostics = []
        for position, stale_after in statuses:
            reported = every_status[position]
            silent = time_ns - reported.time_ns
            stale = (_silence(reported.name, silent, stale_after)
                     if stale_after is not None and silent > stale_after else None)
            diagnostics.append(Diagnostic(
                name=reported.name, level=reported.level, message=reported.message,
                hardware_id=reported.hardware_id, time_ns=reported.time_ns,
                age=silent / NS_PER_S, stale=stale))
        active = [i for i in recording._incidents if i.start_ns <= time_ns <= i.end_ns]
        start = recording.start_ns if recording.start_ns is not None else time_ns
        return State(time_ns, (time_ns - start) / NS_PER_S, robots, logs, diagnostics, active)


def _silence(name: str, silent_ns: int, limit_ns: int) -> str:
    return (f"{name} silent for {silent_ns / NS_PER_S:.2f} s, over its"
            f" {limit_ns / NS_PER_S:.2f} s gap limit")


def _measured(value: float) -> float | None:
    """A float32 field as the driver wrote it: 0.86, not the 0.8600000143051147 it widens to."""
    if math.isnan(value):
        return None
    stored = struct.pack("<f", value)
    for digits in range(1, 10):
        shortest = float(f"{value:.{digits}g}")
        if struct.pack("<f", shortest) == stored:
            return shortest
    return value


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
    "battery": ("battery",),
    "velocity_command": ("command",),
}
