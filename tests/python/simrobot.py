"""A small simulated robot for scripted bags: drivers on their own clocks (offset, drift and
jitter), event-driven topics that speak only when something happens, idle between goals.

    bag = Scenario()
    robot = SimRobot(bag, goals=[(10, 30), (60, 80)], seed=1)
    robot.nav2(duration=120)
    robot.silence("/scan", 40.0, 44.0)       # a driver restart
    bag.write(tmp_path / "run")

Topics are named under the robot's namespace ("" for none). Times are scenario seconds.
"""

from __future__ import annotations

import math
import random
from collections.abc import Callable
from typing import Any

import numpy as np

from scripted import NS, START_NS, T, Scenario, Stream, _pose, header, vector


class SimRobot:
    def __init__(self, scenario: Scenario, *, namespace: str = "",
                 goals: list[tuple[float, float]] | None = None, seed: int = 0,
                 jitter: float = 0.05) -> None:
        self.scenario = scenario
        self.namespace = namespace.rstrip("/")
        self.goals = goals or []
        self.random = random.Random(seed)
        self.jitter = jitter  # a fraction of each driver's period
        self.silences: dict[str, list[tuple[float, float]]] = {}
        self.link_losses: list[tuple[float, float]] = []

    def name(self, topic: str) -> str:
        return f"{self.namespace}{topic}"

    def moving(self, t: float) -> bool:
        return any(a <= t < b for a, b in self.goals)

    def position(self, t: float) -> tuple[float, float]:
        """Drives 0.5 m/s along x during goals, stands still between them."""
        travelled = sum(max(0.0, min(t, b) - a) for a, b in self.goals)
        return (0.5 * travelled, 0.0)

    def silence(self, topic: str, from_s: float, to_s: float) -> SimRobot:
        """The topic's driver says nothing in [from_s, to_s)."""
        self.silences.setdefault(self.name(topic), []).append((from_s, to_s))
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

        def times() -> list[tuple[int, float]]:
            out = []
            k = 0
            while True:
                nominal = start_s + offset + k * drift / rate_hz
                if nominal >= end_s:
                    return sorted(out)
                k += 1
                t = nominal + rng.uniform(-jitter, jitter)
                blocked = self.silences.get(name, []) + self.link_losses
                if t < 0 or not speaks(nominal) or any(a <= t < b for a, b in blocked):
                    continue
                out.append((START_NS + round(t * NS), t))

        stream = Stream(name, msgtype, rate_hz, start_s, end_s, make)
        stream.times = times  # type: ignore[method-assign]
        self.scenario.streams.append(stream)
        return self

    def at(self, topic: str, msgtype: str, instants: list[float],
           make: Callable[[int, float], Any]) -> SimRobot:
        """A topic that speaks at the given instants only."""
        stream = Stream(self.name(topic), msgtype, 1.0, 0.0, 0.0, make)
        stream.times = lambda: [(START_NS + round(t * NS), t)  # type: ignore[method-assign]
                                for t in sorted(instants)]
        self.scenario.streams.append(stream)
        return self

    # ---- A navigating robot ------------------------------------------------------------------

    def nav2(self, duration: float) -> SimRobot:
        """LiDAR, odometry, IMU and /tf all the time; velocity commands and plans during goals;
        a goal pose at each goal's start; the localizer's pose only while moving; parameter
        events at start-up; a few log lines."""
        frame = self.namespace.strip("/") or "robot"
        self.driver("/scan", "sensor_msgs/msg/LaserScan", 10, 0, duration, _scan)
        self.driver("/odom", "nav_msgs/msg/Odometry", 50, 0, duration,
                    lambda stamp, t: _odometry(stamp, self.position(t), self.moving(t)))
        self.driver("/imu", "sensor_msgs/msg/Imu", 100, 0, duration, _imu)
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


def _scan(stamp: int, t: float) -> Any:
    return T["sensor_msgs/msg/LaserScan"](
        header=header(stamp, "laser"), angle_min=-math.pi, angle_max=math.pi,
        angle_increment=2 * math.pi / 90, time_increment=0.0, scan_time=0.1, range_min=0.05,
        range_max=30.0, ranges=np.full(90, 4.0, dtype=np.float32),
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
