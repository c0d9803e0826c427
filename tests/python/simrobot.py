"""A small simulated robot for scripted bags: drivers on their own clocks (offset, drift and
jitter), event-driven topics that speak only when something happens, idle between goals.

    bag = Scenario()
    robot = SimRobot(bag, goals=[(10, 30), (60, 80)], seed=1)
    robot.nav2(duration=120)
    robot.silence("/scan", 40.0, 44.0)       # a driver restart
    bag.write(tmp_path / "run")

Topics are named under the robot's namespace ("" for none) unless listed in `shared` (one /tf
or /rosout for every robot). Times are scenario seconds. Header stamps come from the robot's
own clock (`stamp_clock`: an offset, or a simulator's time); receive times from the recorder
(`latency`: a delivery delay per message, for robots recorded off-board).
"""

from __future__ import annotations

import math
import random
from collections.abc import Callable
from typing import Any

import numpy as np

from rosbags.typesys import get_types_from_msg

from scripted import NS, START_NS, STORE, T, Scenario, Stream, _pose, header, vector


class SimRobot:
    def __init__(self, scenario: Scenario, *, namespace: str = "",
                 goals: list[tuple[float, float]] | None = None, seed: int = 0,
                 jitter: float = 0.05, shared: frozenset[str] = frozenset(),
                 stamp_clock: Callable[[float], int] | None = None,
                 latency: Callable[[random.Random, float], float] | None = None,
                 odometry_noise_m: float = 0.0,
                 ranges: Callable[[float], Any] = lambda t: 4.0, drops: float = 0.0,
                 shutdown_s: float = 0.0) -> None:
        self.scenario = scenario
        self.namespace = namespace.rstrip("/")
        self.shared = shared
        # True scenario seconds to the header stamp the robot writes (its own clock).
        self.stamp_clock = stamp_clock or (lambda t: START_NS + round(t * NS))
        # (random, t) -> seconds from publishing to the recorder's receive time.
        self.latency = latency
        self.odometry_noise_m = odometry_noise_m  # a standing robot's wheel and filter noise
        self.ranges = ranges  # the LiDAR's ranges at t: one for every ray, or 90 of them
        # The share of the fast streams' (10 Hz and more) messages lost at random.
        self.drops = drops
        # Stopped together (Ctrl-C of the launch): each driver ends up to this long early.
        self.shutdown_s = shutdown_s
        self.goals = goals or []
        self.random = random.Random(seed)
        self.jitter = jitter  # a fraction of each driver's period
        self.silences: dict[str, list[tuple[float, float]]] = {}
        self.link_losses: list[tuple[float, float]] = []
        self.slowdowns: dict[str, list[tuple[float, float, int]]] = {}

    def name(self, topic: str) -> str:
        return topic if topic in self.shared else f"{self.namespace}{topic}"

    def moving(self, t: float) -> bool:
        return any(a <= t < b for a, b in self.goals)

    def position(self, t: float) -> tuple[float, float]:
        """Drives 0.5 m/s along x during goals, stands still between them."""
        travelled = sum(max(0.0, min(t, b) - a) for a, b in self.goals)
        return (0.5 * travelled, 0.0)

    def noisy(self, position: tuple[float, float], t: float) -> tuple[float, float]:
        if not self.odometry_noise_m:
            return position
        rng = random.Random(t)
        return (position[0] + rng.gauss(0, self.odometry_noise_m),
                position[1] + rng.gauss(0, self.odometry_noise_m))

    def silence(self, topic: str, from_s: float, to_s: float) -> SimRobot:
        """The topic's driver says nothing in [from_s, to_s)."""
        self.silences.setdefault(self.name(topic), []).append((from_s, to_s))
        return self

    def slow(self, topic: str, from_s: float, to_s: float, keep_every: int) -> SimRobot:
        """The topic's driver publishes only every `keep_every`-th message in [from_s, to_s)."""
        self.slowdowns.setdefault(self.name(topic), []).append((from_s, to_s, keep_every))
        return self

    def lose_link(self, from_s: float, to_s: float) -> SimRobot:
        """Nothing of this robot reaches the recorder in [from_s, to_s)."""
        self.link_losses.append((from_s, to_s))
        return self

    def driver(self, topic: str, msgtype: str, rate_hz: float, start_s: float, end_s: float,
               make: Callable[[int, float], Any],
               speaks: Callable[[float], bool] = lambda t: True) -> SimRobot:
        """A driver on its own clock: an offset within one period, a drift of up to 100 ppm
        and jitter, speaking only where `speaks(t)`."""
        name = self.name(topic)
        offset = self.random.uniform(0, 1 / rate_hz)
        drift = 1 + self.random.uniform(-1e-4, 1e-4)
        rng = random.Random(self.random.random())
        jitter = self.jitter / rate_hz

        delays = random.Random(self.random.random()) if self.latency else None
        losses = random.Random(self.random.random()) if self.drops else None
        if self.shutdown_s:
            end_s -= random.Random(self.random.random()).uniform(0, self.shutdown_s)

        def times() -> list[tuple[int, float]]:
            out = []
            k = 0
            while True:
                nominal = start_s + offset + k * drift / rate_hz
                if nominal >= end_s:
                    return out
                k += 1
                t = nominal + rng.uniform(-jitter, jitter)
                blocked = self.silences.get(name, []) + self.link_losses
                if not 0 <= t < end_s or not speaks(nominal) or any(a <= t < b
                                                                     for a, b in blocked):
                    continue
                if any(a <= t < b and k % every for a, b, every in self.slowdowns.get(name, [])):
                    continue
                if losses and rate_hz >= 10 and losses.random() < self.drops:
                    continue
                late = self.latency(delays, t) if self.latency and delays else 0.0
                # One topic's messages reach the recorder in the order they were sent.
                received = START_NS + round((t + late) * NS)
                out.append((max(received, out[-1][0] + 1) if out else received, t))

        stamped = self.stamp_clock

        def made(received: int, t: float) -> Any:
            return make(stamped(t), t)

        stream = Stream(name, msgtype, rate_hz, start_s, end_s, made)
        stream.times = times  # type: ignore[method-assign]
        _add(self.scenario, stream)
        return self

    def at(self, topic: str, msgtype: str, instants: list[float],
           make: Callable[[int, float], Any]) -> SimRobot:
        """A topic that speaks at the given instants only."""
        stamped = self.stamp_clock
        stream = Stream(self.name(topic), msgtype, 1.0, 0.0, 0.0,
                        lambda received, t: make(stamped(t), t))
        stream.times = lambda: [(START_NS + round(t * NS), t)  # type: ignore[method-assign]
                                for t in sorted(instants)
                                if not any(a <= t < b for a, b in self.link_losses)]
        _add(self.scenario, stream)
        return self

    # ---- A navigating robot ------------------------------------------------------------------

    def nav2(self, duration: float, *, imu_hz: float = 100) -> SimRobot:
        """LiDAR, odometry, IMU and /tf all the time; velocity commands and plans during goals;
        a goal pose at each goal's start; the localizer's pose only while moving; parameter
        events at start-up; a few log lines."""
        frame = self.namespace.strip("/") or "robot"
        self.driver("/scan", "sensor_msgs/msg/LaserScan", 10, 0, duration,
                    lambda stamp, t: _scan(stamp, self.ranges(t)))
        self.driver("/odom", "nav_msgs/msg/Odometry", 50, 0, duration,
                    lambda stamp, t: _odometry(stamp, self.noisy(self.position(t), t),
                                               self.moving(t)))
        self.driver("/imu", "sensor_msgs/msg/Imu", imu_hz, 0, duration, _imu)
        self.driver("/tf", "tf2_msgs/msg/TFMessage", 20, 0, duration,
                    lambda stamp, t: _tf(stamp, frame, self.position(t)))
        self.driver("/cmd_vel", "geometry_msgs/msg/Twist", 20, 0, duration,
                    lambda stamp, t: _twist(0.5), self.moving)
        self.driver("/plan", "nav_msgs/msg/Path", 1, 0, duration,
                    lambda stamp, t: _path(stamp, self.position(t)), self.moving)
        self.driver("/amcl_pose", "geometry_msgs/msg/PoseWithCovarianceStamped", 2, 0, duration,
                    lambda stamp, t: _amcl(stamp, self.position(t)), self.moving)
        self.at("/goal_pose", "geometry_msgs/msg/PoseStamped", [a for a, _ in self.goals],
                lambda stamp, t: T["geometry_msgs/msg/PoseStamped"](
                    header=header(stamp, "map"), pose=_pose(10.0, 0.0)))
        self.at("/parameter_events", "rcl_interfaces/msg/ParameterEvent",
                [0.1 * k for k in range(1, 8)], _parameter_event)
        return self


    def nav2_stack(self, duration: float, *, local_costmap_hz: float = 2.0) -> SimRobot:
        """The rest of a Nav2 robot: the controller's local plan and smoothed commands (which go
        on a second after a goal, as a velocity smoother's do), the plan it received, action
        status at each goal's start and end and feedback during it, a costmap clear service
        call at each goal's end, log lines, latched transforms and map, costmaps published
        always (the local one rolling with the robot), joint states, battery and
        diagnostics."""
        ends = [b for _, b in self.goals]

        def commanding(t: float) -> bool:
            return self.moving(t) or any(b <= t < b + 1.0 for b in ends)

        self.driver("/local_plan", "nav_msgs/msg/Path", 20, 0, duration,
                    lambda stamp, t: _path(stamp, self.position(t)), self.moving)
        self.driver("/cmd_vel_nav", "geometry_msgs/msg/Twist", 20, 0, duration,
                    lambda stamp, t: _twist(0.5 if self.moving(t) else 0.0), commanding)
        self.driver("/received_global_plan", "nav_msgs/msg/Path", 1, 0, duration,
                    lambda stamp, t: _path(stamp, self.position(t)), self.moving)
        goal_times = sorted([a for a, _ in self.goals] + [b for _, b in self.goals])
        self.at("/navigate_to_pose/_action/status", "action_msgs/msg/GoalStatusArray",
                goal_times, _goal_status)
        self.driver("/navigate_to_pose/_action/feedback", FEEDBACK, 10, 0, duration,
                    _feedback, self.moving)
        self.at("/local_costmap/clear_entirely_local_costmap/_service_event", SERVICE_EVENT,
                [b + 0.2 for b in ends] + [b + 0.21 for b in ends], _service_event)
        self.at("/rosout", "rcl_interfaces/msg/Log",
                [0.05 * k for k in range(1, 20)] + [a + 0.01 for a, _ in self.goals]
                + [b + 0.01 for b in ends], _log)
        self.at("/tf_static", "tf2_msgs/msg/TFMessage", [0.02],
                lambda stamp, t: _tf(stamp, "base_link", (0.1, 0.0)))
        self.at("/map", "nav_msgs/msg/OccupancyGrid", [0.03],
                lambda stamp, t: _grid(stamp, (0.0, 0.0), 40))
        self.driver("/global_costmap/costmap", "nav_msgs/msg/OccupancyGrid", 1, 0, duration,
                    lambda stamp, t: _grid(stamp, (0.0, 0.0), 40))
        self.driver("/local_costmap/costmap", "nav_msgs/msg/OccupancyGrid", local_costmap_hz, 0,
                    duration, lambda stamp, t: _grid(stamp, self.position(t), 20))
        self.driver("/joint_states", "sensor_msgs/msg/JointState", 50, 0, duration, _joints)
        self.driver("/battery_state", "sensor_msgs/msg/BatteryState", 1, 0, duration,
                    lambda stamp, t: _battery(stamp, 0.9 - t / 20000))
        self.driver("/diagnostics", "diagnostic_msgs/msg/DiagnosticArray", 1, 0, duration,
                    _diagnostics)
        return self


class Drive:
    """A drive of commanded segments (from_s, to_s, vx m/s, wz rad/s) the robot follows with
    limited acceleration; `at(t)` is its (x, y, yaw, vx, wz), `command(t)` what it was asked
    (None between segments: no command sent)."""

    def __init__(self, segments: list[tuple[float, float, float, float]], *,
                 accel: float = 1.0, turn_accel: float = 2.0, step_s: float = 0.01) -> None:
        self.segments = segments
        self.step_s = step_s
        end = max((b for _, b, _, _ in segments), default=0.0)
        self.track: list[tuple[float, float, float, float, float]] = []
        x = y = yaw = v = w = 0.0
        for k in range(int(end / step_s) + 2):
            vx, wz = self.command(k * step_s) or (0.0, 0.0)
            v += max(-accel * step_s, min(accel * step_s, vx - v))
            w += max(-turn_accel * step_s, min(turn_accel * step_s, wz - w))
            x += v * math.cos(yaw) * step_s
            y += v * math.sin(yaw) * step_s
            yaw += w * step_s
            self.track.append((x, y, yaw, v, w))

    def command(self, t: float) -> tuple[float, float] | None:
        return next(((vx, wz) for a, b, vx, wz in self.segments if a <= t < b), None)

    def at(self, t: float) -> tuple[float, float, float, float, float]:
        return self.track[min(len(self.track) - 1, max(0, int(t / self.step_s)))]


def driven(robot: SimRobot, drive: Drive, duration: float, *,
           planning: Callable[[float], bool] = lambda t: False,
           localized: Callable[[float], bool] | None = None,
           amcl: Callable[[int, float], Any] | None = None,
           battery: Callable[[int, float], Any] | None = None,
           diagnostics: Callable[[int, float], Any] | None = None,
           commanded: Callable[[float], bool] = lambda t: True) -> SimRobot:
    """A robot following `drive`: LiDAR, odometry (its twist), IMU (its yaw rate), /tf, the
    commands as asked (where `commanded`: else it is moved by hand), global plans and the localizer's pose while `planning` (the localizer
    while `localized`, when given), battery, diagnostics, joint states and latched transforms."""
    robot.position = lambda t: drive.at(t)[:2]  # type: ignore[method-assign]

    def odometry(stamp: int, t: float) -> Any:
        x, y, yaw, vx, wz = drive.at(t)
        x, y = robot.noisy((x, y), t)
        return T["nav_msgs/msg/Odometry"](
            header=header(stamp, "odom"), child_frame_id="base_link",
            pose=T["geometry_msgs/msg/PoseWithCovariance"](
                pose=_pose(x, y, yaw), covariance=np.zeros(36, dtype=np.float64)),
            twist=T["geometry_msgs/msg/TwistWithCovariance"](
                twist=T["geometry_msgs/msg/Twist"](linear=vector(vx), angular=vector(z=wz)),
                covariance=np.zeros(36, dtype=np.float64)))

    def imu(stamp: int, t: float) -> Any:
        message = _imu(stamp, t)
        message.angular_velocity = vector(z=drive.at(t)[4])
        return message

    def command(stamp: int, t: float) -> Any:
        vx, wz = drive.command(t) or (0.0, 0.0)  # a jittered send just after the release
        return T["geometry_msgs/msg/Twist"](linear=vector(vx), angular=vector(z=wz))

    robot.driver("/scan", "sensor_msgs/msg/LaserScan", 10, 0, duration,
                 lambda stamp, t: _scan(stamp, robot.ranges(t)))
    robot.driver("/odom", "nav_msgs/msg/Odometry", 50, 0, duration, odometry)
    robot.driver("/imu", "sensor_msgs/msg/Imu", 100, 0, duration, imu)
    robot.driver("/tf", "tf2_msgs/msg/TFMessage", 20, 0, duration,
                 lambda stamp, t: _tf(stamp, "robot", robot.position(t)))
    robot.driver("/cmd_vel", "geometry_msgs/msg/Twist", 20, 0, duration, command,
                 lambda t: drive.command(t) is not None and commanded(t))
    robot.driver("/plan", "nav_msgs/msg/Path", 1, 0, duration,
                 lambda stamp, t: _path(stamp, robot.position(t)), planning)
    robot.driver("/amcl_pose", "geometry_msgs/msg/PoseWithCovarianceStamped", 2, 0, duration,
                 amcl or (lambda stamp, t: _amcl(stamp, robot.position(t))),
                 localized or planning)
    robot.driver("/battery_state", "sensor_msgs/msg/BatteryState", 1, 0, duration,
                 battery or (lambda stamp, t: _battery(stamp, 0.9 - t / 20000)))
    robot.driver("/diagnostics", "diagnostic_msgs/msg/DiagnosticArray", 1, 0, duration,
                 diagnostics or _diagnostics)
    robot.driver("/joint_states", "sensor_msgs/msg/JointState", 50, 0, duration, _joints)
    robot.at("/tf_static", "tf2_msgs/msg/TFMessage", [0.02],
             lambda stamp, t: _tf(stamp, "base_link", (0.1, 0.0)))
    return robot


def walls(left: float, right: float, *, rays: int = 90, far: float = 3.5) -> Any:
    """A scan's ranges between two walls parallel to the robot's path, `left` and `right` m
    away (rays from -pi, left positive), `far` where neither is."""
    sines = np.sin(-math.pi + np.arange(rays) * 2 * math.pi / rays)
    with np.errstate(divide="ignore"):
        ranges = np.where(sines > 1e-9, left / sines,
                          np.where(sines < -1e-9, right / -sines, np.inf))
    return np.minimum(ranges, far).astype(np.float32)


def _add(scenario: Scenario, stream: Stream) -> None:
    """A topic several robots publish (a shared /tf or /rosout) is one stream of them all."""
    same = next((s for s in scenario.streams if s.topic == stream.topic), None)
    if same is None:
        scenario.streams.append(stream)
        return
    first, second = same.times, stream.times
    make_first, make_second = same.make, stream.make

    def times() -> list[tuple[int, Any]]:
        return sorted([(ns, (make_first, t)) for ns, t in first()]
                      + [(ns, (make_second, t)) for ns, t in second()], key=lambda x: x[0])

    same.times = times  # type: ignore[method-assign]
    same.make = lambda ns, tagged: tagged[0](ns, tagged[1])


FEEDBACK = "nav2_msgs/action/NavigateToPose_FeedbackMessage"
SERVICE_EVENT = "nav2_msgs/srv/ClearEntireCostmap_Event"
for _name, _text in ((FEEDBACK, "unique_identifier_msgs/UUID goal_id\nfloat32 distance_remaining"),
                     (SERVICE_EVENT, "uint8 event_type\nbuiltin_interfaces/Time stamp\n"
                                     "int64 sequence_number")):
    # Named as given: the parser would file a service's type under .../srv/msg/.
    STORE.register({_name: next(iter(get_types_from_msg(_text, _name).values()))})


def _goal_status(stamp: int, t: float) -> Any:
    sec, nanosec = divmod(stamp, NS)
    info = T["action_msgs/msg/GoalInfo"](
        goal_id=T["unique_identifier_msgs/msg/UUID"](uuid=np.zeros(16, dtype=np.uint8)),
        stamp=T["builtin_interfaces/msg/Time"](sec=sec, nanosec=nanosec))
    return T["action_msgs/msg/GoalStatusArray"](
        status_list=[T["action_msgs/msg/GoalStatus"](goal_info=info, status=2)])


def _feedback(stamp: int, t: float) -> Any:
    return T[FEEDBACK](goal_id=T["unique_identifier_msgs/msg/UUID"](
        uuid=np.zeros(16, dtype=np.uint8)), distance_remaining=1.0)


def _service_event(stamp: int, t: float) -> Any:
    sec, nanosec = divmod(stamp, NS)
    return T[SERVICE_EVENT](event_type=0, stamp=T["builtin_interfaces/msg/Time"](
        sec=sec, nanosec=nanosec), sequence_number=1)


def _log(stamp: int, t: float) -> Any:
    sec, nanosec = divmod(stamp, NS)
    return T["rcl_interfaces/msg/Log"](
        stamp=T["builtin_interfaces/msg/Time"](sec=sec, nanosec=nanosec), level=20,
        name="bt_navigator", msg="Begin navigating", file="bt_navigator.cpp",
        function="navigate", line=1)


def _grid(stamp: int, origin: tuple[float, float], size: int) -> Any:
    cells = np.zeros(size * size, dtype=np.int8)
    cells[:: 7] = 100
    info = T["nav_msgs/msg/MapMetaData"](
        map_load_time=T["builtin_interfaces/msg/Time"](sec=0, nanosec=0), resolution=0.05,
        width=size, height=size, origin=_pose(*origin))
    return T["nav_msgs/msg/OccupancyGrid"](header=header(stamp, "map"), info=info, data=cells)


def _joints(stamp: int, t: float) -> Any:
    return T["sensor_msgs/msg/JointState"](
        header=header(stamp, ""), name=["left_wheel", "right_wheel"],
        position=np.zeros(2, dtype=np.float64), velocity=np.zeros(2, dtype=np.float64),
        effort=np.zeros(0, dtype=np.float64))


def _battery(stamp: int, fraction: float) -> Any:
    nan = float("nan")
    return T["sensor_msgs/msg/BatteryState"](
        header=header(stamp, "battery"), voltage=24.0, temperature=nan, current=nan, charge=nan,
        capacity=nan, design_capacity=nan, percentage=fraction, power_supply_status=2,
        power_supply_health=1, power_supply_technology=2, present=True,
        cell_voltage=np.zeros(0, dtype=np.float32), cell_temperature=np.zeros(0, dtype=np.float32),
        location="", serial_number="")


def _diagnostics(stamp: int, t: float) -> Any:
    status = T["diagnostic_msgs/msg/DiagnosticStatus"]
    return T["diagnostic_msgs/msg/DiagnosticArray"](
        header=header(stamp, ""), status=[status(level=0, name="motors", message="ok",
                                                 hardware_id="base", values=[])])


def _scan(stamp: int, ranges: Any) -> Any:
    values = (np.asarray(ranges, dtype=np.float32) if np.ndim(ranges)
              else np.full(90, ranges, dtype=np.float32))
    return T["sensor_msgs/msg/LaserScan"](
        header=header(stamp, "laser"), angle_min=-math.pi, angle_max=math.pi,
        angle_increment=2 * math.pi / 90, time_increment=0.0, scan_time=0.1, range_min=0.05,
        range_max=30.0, ranges=values,
        intensities=np.zeros(0, dtype=np.float32))


def _odometry(stamp: int, position: tuple[float, float], moving: bool) -> Any:
    return T["nav_msgs/msg/Odometry"](
        header=header(stamp, "odom"), child_frame_id="base_link",
        pose=T["geometry_msgs/msg/PoseWithCovariance"](
            pose=_pose(*position), covariance=np.zeros(36, dtype=np.float64)),
        twist=T["geometry_msgs/msg/TwistWithCovariance"](
            twist=T["geometry_msgs/msg/Twist"](linear=vector(0.5 if moving else 0.0),
                                               angular=vector()),
            covariance=np.zeros(36, dtype=np.float64)))


def _imu(stamp: int, t: float) -> Any:
    zeros = np.zeros(9, dtype=np.float64)
    return T["sensor_msgs/msg/Imu"](
        header=header(stamp, "imu"),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
        orientation_covariance=zeros, angular_velocity=vector(),
        angular_velocity_covariance=zeros, linear_acceleration=vector(z=9.81),
        linear_acceleration_covariance=zeros)


def _tf(stamp: int, frame: str, position: tuple[float, float]) -> Any:
    x, y = position
    transform = T["geometry_msgs/msg/TransformStamped"](
        header=header(stamp, "odom"), child_frame_id=f"{frame}/base_link",
        transform=T["geometry_msgs/msg/Transform"](
            translation=vector(x, y),
            rotation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0)))
    return T["tf2_msgs/msg/TFMessage"](transforms=[transform])


def _twist(speed: float) -> Any:
    return T["geometry_msgs/msg/Twist"](linear=vector(speed), angular=vector())


def _path(stamp: int, position: tuple[float, float]) -> Any:
    poses = [T["geometry_msgs/msg/PoseStamped"](header=header(stamp, "map"),
                                               pose=_pose(position[0] + d, position[1]))
             for d in (0.0, 1.0, 2.0)]
    return T["nav_msgs/msg/Path"](header=header(stamp, "map"), poses=poses)


def _amcl(stamp: int, position: tuple[float, float]) -> Any:
    covariance = np.zeros(36, dtype=np.float64)
    covariance[0] = covariance[7] = 0.01
    return T["geometry_msgs/msg/PoseWithCovarianceStamped"](
        header=header(stamp, "map"),
        pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=_pose(*position),
                                                       covariance=covariance))


def _parameter_event(stamp: int, t: float) -> Any:
    sec, nanosec = divmod(stamp, NS)
    return T["rcl_interfaces/msg/ParameterEvent"](
        stamp=T["builtin_interfaces/msg/Time"](sec=sec, nanosec=nanosec), node="/controller",
        new_parameters=[], changed_parameters=[], deleted_parameters=[])


def wifi(seed: int) -> Callable[[random.Random, float], float]:
    """Delivery over Wi-Fi, as a SimRobot's `latency`: a few ms, and stalls of up to 0.4 s every
    15 s or so, after which the held messages arrive at once."""
    rng = random.Random(seed)
    stalls = []
    t = rng.uniform(3, 15)
    while t < 3600:
        stalls.append((t, t + rng.uniform(0.1, 0.4)))
        t += rng.uniform(8, 20)

    def late(draw: random.Random, at: float) -> float:
        held = next((b - at for a, b in stalls if a <= at < b), 0.0)
        return held + 0.003 + draw.expovariate(1 / 0.004)
    return late


def camera(robot: SimRobot, duration: float, *, rate_hz: float = 15) -> SimRobot:
    """A camera driver: compressed images and their camera info at one rate."""
    def image(stamp: int, t: float) -> Any:
        return T["sensor_msgs/msg/CompressedImage"](header=header(stamp, "camera"),
                                                    format="jpeg",
                                                    data=np.zeros(16, dtype=np.uint8))

    def info(stamp: int, t: float) -> Any:
        return T["sensor_msgs/msg/CameraInfo"](
            header=header(stamp, "camera"), height=480, width=640, distortion_model="plumb_bob",
            d=np.zeros(5, dtype=np.float64), k=np.zeros(9, dtype=np.float64),
            r=np.zeros(9, dtype=np.float64), p=np.zeros(12, dtype=np.float64), binning_x=0,
            binning_y=0, roi=T["sensor_msgs/msg/RegionOfInterest"](
                x_offset=0, y_offset=0, height=0, width=0, do_rectify=False))
    robot.driver("/camera/image_raw/compressed", "sensor_msgs/msg/CompressedImage", rate_hz, 0,
                 duration, image)
    robot.driver("/camera/camera_info", "sensor_msgs/msg/CameraInfo", rate_hz, 0, duration, info)
    return robot
