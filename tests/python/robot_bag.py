"""A robot's bag written by rosbags (real CDR): IMU, odometry driving a circle, a LaserScan
that can stop early, and a stretch where every topic is silent."""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from rosbags import rosbag2, typesys

NS = 1_000_000_000
START_NS = 1_709_294_400 * NS
STORE = typesys.get_typestore(typesys.Stores.ROS2_HUMBLE)
T = STORE.types


@dataclass(frozen=True)
class Drive:
    seconds: float = 8.0
    imu_hz: int = 50
    odometry_hz: int = 20
    scan_hz: int = 10
    scan_rays: int = 36
    scan_stops_s: float | None = None  # the LaserScan's last message is before this
    silence_s: tuple[float, float] | None = None  # every topic silent in [start, end)
    radius_m: float = 5.0
    lap_s: float = 60.0


def _header(stamp: int, frame: str):
    sec, nanosec = divmod(stamp, NS)
    return T["std_msgs/msg/Header"](stamp=T["builtin_interfaces/msg/Time"](sec=sec, nanosec=nanosec),
                                    frame_id=frame)


def _vector(x=0.0, y=0.0, z=0.0):
    return T["geometry_msgs/msg/Vector3"](x=x, y=y, z=z)


def _pose(x: float, y: float, heading: float):
    return T["geometry_msgs/msg/Pose"](
        position=T["geometry_msgs/msg/Point"](x=x, y=y, z=0.0),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=math.sin(heading / 2),
                                                      w=math.cos(heading / 2)))


def position(drive: Drive, seconds: float) -> tuple[float, float, float]:
    angle = 2 * math.pi * seconds / drive.lap_s
    return drive.radius_m * math.cos(angle), drive.radius_m * math.sin(angle), angle + math.pi / 2


def _messages(drive: Drive, topic: str, stamp: int):
    seconds = (stamp - START_NS) / NS
    if topic == "/imu/data":
        covariance = np.zeros(9)
        return T["sensor_msgs/msg/Imu"](
            header=_header(stamp, "imu"), orientation=_pose(0, 0, 0).orientation,
            orientation_covariance=covariance, angular_velocity=_vector(z=0.1),
            angular_velocity_covariance=covariance, linear_acceleration=_vector(z=9.81),
            linear_acceleration_covariance=covariance)
    if topic == "/odom":
        x, y, heading = position(drive, seconds)
        return T["nav_msgs/msg/Odometry"](
            header=_header(stamp, "odom"), child_frame_id="base_link",
            pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=_pose(x, y, heading),
                                                           covariance=np.zeros(36)),
            twist=T["geometry_msgs/msg/TwistWithCovariance"](
                twist=T["geometry_msgs/msg/Twist"](linear=_vector(x=0.5), angular=_vector(z=0.1)),
                covariance=np.zeros(36)))
    increment = 2 * math.pi / drive.scan_rays
    return T["sensor_msgs/msg/LaserScan"](
        header=_header(stamp, "laser"), angle_min=-math.pi, angle_max=math.pi - increment,
        angle_increment=increment, time_increment=0.0, scan_time=1 / drive.scan_hz,
        range_min=0.1, range_max=30.0, ranges=np.full(drive.scan_rays, 4.0, dtype=np.float32),
        intensities=np.zeros(0, dtype=np.float32))


STREAMS = (("/imu/data", "sensor_msgs/msg/Imu", "imu_hz"),
           ("/odom", "nav_msgs/msg/Odometry", "odometry_hz"),
           ("/scan", "sensor_msgs/msg/LaserScan", "scan_hz"))


def schedule(drive: Drive) -> list[tuple[int, int]]:
    """(time, stream index) of every message, in time order."""
    written = []
    for index, (topic, _, rate_field) in enumerate(STREAMS):
        rate = getattr(drive, rate_field)
        end = drive.seconds if topic != "/scan" or drive.scan_stops_s is None else drive.scan_stops_s
        for k in range(math.ceil(end * rate)):
            offset = k * NS // rate
            if drive.silence_s and drive.silence_s[0] * NS <= offset < drive.silence_s[1] * NS:
                continue
            written.append((START_NS + offset, index))
    return sorted(written)


def write_robot_bag(folder: Path | str, drive: Drive = Drive(), storage: str = "sqlite3") -> Path:
    """Writes the bag folder and returns it."""
    folder = Path(folder)
    plugin = rosbag2.StoragePlugin.MCAP if storage == "mcap" else rosbag2.StoragePlugin.SQLITE3
    with rosbag2.Writer(folder, version=8, storage_plugin=plugin) as writer:
        connections = [writer.add_connection(topic, msgtype, typestore=STORE)
                       for topic, msgtype, _ in STREAMS]
        for stamp, index in schedule(drive):
            topic, msgtype, _ = STREAMS[index]
            data = STORE.serialize_cdr(_messages(drive, topic, stamp), msgtype)
            writer.write(connections[index], stamp, data)
    return folder
