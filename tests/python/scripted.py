"""Scripted bags written by rosbags (an independent writer of real CDR, SQLite and MCAP bags).

A scenario is a list of streams; each stream is a topic with a message type, a rate, a time
span and a function of time that gives the message's content. Times are seconds from START.

    bag = Scenario()
    bag.laser("/scan", 10, 0, 6, ranges=lambda t: 0.3 if 2 <= t < 4 else 5.0)
    bag.odometry("/odom", 50, 0, 6, position=lambda t: (0.1 * t, 0.0))
    bag.write(tmp_path / "run", storage="sqlite3")
"""

from __future__ import annotations

import heapq
import math
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from rosbags.rosbag2 import CompressionFormat, CompressionMode, StoragePlugin, Writer
from rosbags.typesys import Stores, get_types_from_msg, get_typestore

STORE = get_typestore(Stores.ROS2_HUMBLE)
T = STORE.types
NS = 1_000_000_000
START_NS = 1_700_000_000 * NS


def seconds(offset_s: float) -> float:
    """Unix seconds of a scenario time."""
    return (START_NS + round(offset_s * NS)) / NS


def header(stamp_ns: int, frame: str) -> Any:
    sec, nanosec = divmod(stamp_ns, NS)
    return T["std_msgs/msg/Header"](stamp=T["builtin_interfaces/msg/Time"](sec=sec,
                                                                           nanosec=nanosec),
                                    frame_id=frame)


def _pose(x: float, y: float, yaw: float = 0.0) -> Any:
    return T["geometry_msgs/msg/Pose"](
        position=T["geometry_msgs/msg/Point"](x=x, y=y, z=0.0),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=math.sin(yaw / 2),
                                                      w=math.cos(yaw / 2)))


def vector(x: float = 0.0, y: float = 0.0, z: float = 0.0) -> Any:
    return T["geometry_msgs/msg/Vector3"](x=x, y=y, z=z)


@dataclass
class Stream:
    topic: str
    msgtype: str
    rate_hz: float
    start_s: float
    end_s: float
    make: Callable[[int, float], Any]  # (stamp_ns, t seconds) -> message
    gaps: list[tuple[float, float]] = field(default_factory=list)
    qos: list[Any] = field(default_factory=list)  # rosbags Qos profiles its publishers offered

    def times(self) -> Iterable[tuple[int, float]]:
        index = 0
        while True:
            t = self.start_s + index / self.rate_hz
            if t >= self.end_s - 1e-12:
                return
            if not any(a <= t < b for a, b in self.gaps):
                yield START_NS + round(t * NS), t
            index += 1


class Scenario:
    def __init__(self) -> None:
        self.streams: list[Stream] = []
        # The recording computer's clock: true nanoseconds to receive nanoseconds (a clock step
        # moves receive times while header stamps go on). Messages are written in true order.
        self.receive_clock: Callable[[int], int] = lambda ns: ns

    def add(self, topic: str, msgtype: str, rate_hz: float, start_s: float, end_s: float,
            make: Callable[[int, float], Any], gaps: list[tuple[float, float]] | None = None
            ) -> Scenario:
        self.streams.append(Stream(topic, msgtype, rate_hz, start_s, end_s, make, gaps or []))
        return self

    def laser(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
              ranges: Callable[[float], Any] = lambda t: 5.0, rays: int = 360,
              gaps: list[tuple[float, float]] | None = None) -> Scenario:
        """ranges(t): one range for every ray, or an array of `rays` ranges."""
        def make(stamp: int, t: float) -> Any:
            given = ranges(t)
            values = (np.asarray(given, dtype=np.float32) if np.ndim(given)
                      else np.full(rays, given, dtype=np.float32))
            return T["sensor_msgs/msg/LaserScan"](
                header=header(stamp, "laser"), angle_min=-math.pi, angle_max=math.pi,
                angle_increment=2 * math.pi / rays, time_increment=0.0, scan_time=0.1,
                range_min=0.05, range_max=30.0,
                ranges=values,
                intensities=np.zeros(0, dtype=np.float32))
        return self.add(topic, "sensor_msgs/msg/LaserScan", rate_hz, start_s, end_s, make, gaps)

    def odometry(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
                 position: Callable[[float], tuple[float, float]] = lambda t: (0.0, 0.0),
                 velocity: Callable[[float], tuple[float, float]] = lambda t: (0.0, 0.0),
                 yaw: Callable[[float], float] = lambda t: 0.0,
                 twist: Callable[[float], tuple[float, float, float]] | None = None,
                 frame: str = "odom",
                 gaps: list[tuple[float, float]] | None = None) -> Scenario:
        """velocity(t): (linear x m/s, angular z rad/s) of the twist; twist(t), when given,
        (vx, vy, wz) in its place."""
        def make(stamp: int, t: float) -> Any:
            x, y = position(t)
            linear, angular = velocity(t)
            vx, vy, wz = twist(t) if twist is not None else (linear, 0.0, angular)
            return T["nav_msgs/msg/Odometry"](
                header=header(stamp, frame), child_frame_id="base_link",
                pose=T["geometry_msgs/msg/PoseWithCovariance"](
                    pose=_pose(x, y, yaw(t)), covariance=np.zeros(36, dtype=np.float64)),
                twist=T["geometry_msgs/msg/TwistWithCovariance"](
                    twist=T["geometry_msgs/msg/Twist"](linear=vector(vx, vy),
                                                       angular=vector(z=wz)),
                    covariance=np.zeros(36, dtype=np.float64)))
        return self.add(topic, "nav_msgs/msg/Odometry", rate_hz, start_s, end_s, make, gaps)

    def imu(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
            yaw_rate: Callable[[float], float] = lambda t: 0.0,
            gaps: list[tuple[float, float]] | None = None) -> Scenario:
        def make(stamp: int, t: float) -> Any:
            zeros = np.zeros(9, dtype=np.float64)
            return T["sensor_msgs/msg/Imu"](
                header=header(stamp, "imu"),
                orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
                orientation_covariance=zeros, angular_velocity=vector(z=yaw_rate(t)),
                angular_velocity_covariance=zeros, linear_acceleration=vector(z=9.81),
                linear_acceleration_covariance=zeros)
        return self.add(topic, "sensor_msgs/msg/Imu", rate_hz, start_s, end_s, make, gaps)

    def amcl_pose(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
                  variance: Callable[[float], float] = lambda t: 0.01,
                  position: Callable[[float], tuple[float, float]] = lambda t: (0.0, 0.0),
                  yaw: Callable[[float], float] = lambda t: 0.0, frame: str = "map"
                  ) -> Scenario:
        def make(stamp: int, t: float) -> Any:
            covariance = np.zeros(36, dtype=np.float64)
            covariance[0] = covariance[7] = variance(t)
            x, y = position(t)
            return T["geometry_msgs/msg/PoseWithCovarianceStamped"](
                header=header(stamp, frame),
                pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=_pose(x, y, yaw(t)),
                                                               covariance=covariance))
        return self.add(topic, "geometry_msgs/msg/PoseWithCovarianceStamped", rate_hz, start_s,
                        end_s, make)

    def grid(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
             occupied: Callable[[float], int] = lambda t: 0, size: int = 40,
             world: Callable[[float], tuple[np.ndarray, tuple[float, float]]] | None = None,
             resolution: float = 0.05) -> Scenario:
        """occupied(t): the first cells occupied; world(t), when given, (cells, origin) in its
        place: an int8 array of rows (y) by columns (x) and the (x, y) of its first cell."""
        def make(stamp: int, t: float) -> Any:
            if world is not None:
                rows, (x, y) = world(t)
                height, width = rows.shape
                cells = np.ascontiguousarray(rows, dtype=np.int8).reshape(-1)
            else:
                x = y = 0.0
                height = width = size
                cells = np.zeros(size * size, dtype=np.int8)
                cells[: occupied(t)] = 100
            info = T["nav_msgs/msg/MapMetaData"](
                map_load_time=T["builtin_interfaces/msg/Time"](sec=0, nanosec=0),
                resolution=resolution, width=width, height=height, origin=_pose(x, y))
            return T["nav_msgs/msg/OccupancyGrid"](header=header(stamp, "map"), info=info,
                                                  data=cells)
        return self.add(topic, "nav_msgs/msg/OccupancyGrid", rate_hz, start_s, end_s, make)

    def image(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
              width: int = 4, height: int = 3,
              gaps: list[tuple[float, float]] | None = None) -> Scenario:
        def make(stamp: int, t: float) -> Any:
            return T["sensor_msgs/msg/Image"](
                header=header(stamp, "camera"), height=height, width=width, encoding="rgb8",
                is_bigendian=0, step=3 * width,
                data=np.zeros(3 * width * height, dtype=np.uint8))
        return self.add(topic, "sensor_msgs/msg/Image", rate_hz, start_s, end_s, make, gaps)

    def navsat(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
               position: Callable[[float], tuple[float, float]] = lambda t: (48.0, 11.0)
               ) -> Scenario:
        def make(stamp: int, t: float) -> Any:
            lat, lon = position(t)
            return T["sensor_msgs/msg/NavSatFix"](
                header=header(stamp, "gps"),
                status=T["sensor_msgs/msg/NavSatStatus"](status=0, service=1),
                latitude=lat, longitude=lon, altitude=500.0,
                position_covariance=np.zeros(9, dtype=np.float64), position_covariance_type=0)
        return self.add(topic, "sensor_msgs/msg/NavSatFix", rate_hz, start_s, end_s, make)

    def tf(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
           transforms: Callable[[float], list[tuple[str, str, float, float, float]]]
           ) -> Scenario:
        """transforms: (parent, child, x, y, yaw) of each transform at time t."""
        def make(stamp: int, t: float) -> Any:
            return T["tf2_msgs/msg/TFMessage"](transforms=[
                T["geometry_msgs/msg/TransformStamped"](
                    header=header(stamp, parent), child_frame_id=child,
                    transform=T["geometry_msgs/msg/Transform"](
                        translation=vector(x, y), rotation=_pose(0.0, 0.0, yaw).orientation))
                for parent, child, x, y, yaw in transforms(t)])
        return self.add(topic, "tf2_msgs/msg/TFMessage", rate_hz, start_s, end_s, make)

    def path(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
             poses: Callable[[float], list[tuple[float, float]]] = lambda t: [(0.0, 0.0),
                                                                              (1.0, 0.0)],
             gaps: list[tuple[float, float]] | None = None) -> Scenario:
        """poses(t): the (x, y) of each pose of the plan published at time t."""
        def make(stamp: int, t: float) -> Any:
            return T["nav_msgs/msg/Path"](header=header(stamp, "map"), poses=[
                T["geometry_msgs/msg/PoseStamped"](header=header(stamp, "map"), pose=_pose(x, y))
                for x, y in poses(t)])
        return self.add(topic, "nav_msgs/msg/Path", rate_hz, start_s, end_s, make, gaps)

    def cmd_vel(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
                twist: Callable[[float], tuple[float, float, float]],
                stamped: bool = False) -> Scenario:
        """twist: (vx, vy, wz) asked at time t."""
        def make(stamp: int, t: float) -> Any:
            vx, vy, wz = twist(t)
            body = T["geometry_msgs/msg/Twist"](linear=vector(vx, vy), angular=vector(z=wz))
            if stamped:
                return T["geometry_msgs/msg/TwistStamped"](header=header(stamp, "base_link"),
                                                           twist=body)
            return body
        msgtype = "geometry_msgs/msg/TwistStamped" if stamped else "geometry_msgs/msg/Twist"
        return self.add(topic, msgtype, rate_hz, start_s, end_s, make)

    def battery(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
                percentage: Callable[[float], float], voltage: Callable[[float], float] =
                lambda t: 12.0, status: Callable[[float], int] = lambda t: 2,
                health: Callable[[float], int] = lambda t: 1) -> Scenario:
        def make(stamp: int, t: float) -> Any:
            nan = float("nan")
            return T["sensor_msgs/msg/BatteryState"](
                header=header(stamp, "battery"), voltage=voltage(t), temperature=nan,
                current=nan, charge=nan, capacity=nan, design_capacity=nan,
                percentage=percentage(t), power_supply_status=status(t),
                power_supply_health=health(t), power_supply_technology=2, present=True,
                cell_voltage=np.zeros(0, dtype=np.float32),
                cell_temperature=np.zeros(0, dtype=np.float32), location="", serial_number="")
        return self.add(topic, "sensor_msgs/msg/BatteryState", rate_hz, start_s, end_s, make)

    def diagnostics(self, topic: str, rate_hz: float, start_s: float, end_s: float, *,
                    statuses: Callable[[float], list[tuple[int, str, str, str]]]) -> Scenario:
        """statuses: (level, name, message, hardware_id) of each status at time t."""
        def make(stamp: int, t: float) -> Any:
            status = T["diagnostic_msgs/msg/DiagnosticStatus"]
            return T["diagnostic_msgs/msg/DiagnosticArray"](
                header=header(stamp, ""),
                status=[status(level=level, name=name, message=message, hardware_id=hardware,
                               values=[])
                        for level, name, message, hardware in statuses(t)])
        return self.add(topic, "diagnostic_msgs/msg/DiagnosticArray", rate_hz, start_s, end_s,
                        make)

    def rosout(self, entries: list[tuple[float, int, str, str]]) -> Scenario:
        """entries: (t, level, node name, text)."""
        by_time = {round(t * NS): (level, name, text) for t, level, name, text in entries}

        def make(stamp: int, t: float) -> Any:
            level, name, text = by_time[stamp - START_NS]
            sec, nanosec = divmod(stamp, NS)
            return T["rcl_interfaces/msg/Log"](
                stamp=T["builtin_interfaces/msg/Time"](sec=sec, nanosec=nanosec), level=level,
                name=name, msg=text, file="driver.cpp", function="spin", line=1)
        stream = Stream("/rosout", "rcl_interfaces/msg/Log", 1.0, 0.0, 0.0, make)
        stream.times = lambda: [(START_NS + k, k / NS) for k in sorted(by_time)]  # type: ignore
        self.streams.append(stream)
        return self

    def write(self, path: Path, *, storage: str = "sqlite3",
              compression: str | None = None) -> Path:
        """Writes the bag folder at `path`; compression: None, "file", "message" or, for MCAP, "storage" (zstd chunks)."""
        plugin = StoragePlugin.MCAP if storage == "mcap" else StoragePlugin.SQLITE3
        writer = Writer(path, version=8, storage_plugin=plugin)
        if compression is not None:
            writer.set_compression(CompressionMode[compression.upper()], CompressionFormat.ZSTD)
        with writer:
            def timed(stream: Stream, connection: Any) -> Iterable[tuple[int, int, Any, Stream]]:
                for stamp, t in stream.times():
                    yield stamp, id(connection), connection, (stream, t)

            streams = [timed(stream, writer.add_connection(
                stream.topic, stream.msgtype, typestore=STORE, offered_qos_profiles=stream.qos))
                       for stream in self.streams]
            # Streams are each in time order; merging them keeps one message in memory.
            for stamp, _, connection, (stream, t) in heapq.merge(
                    *streams, key=lambda item: item[0]):
                writer.write(connection, self.receive_clock(stamp),
                             STORE.serialize_cdr(stream.make(stamp, t), connection.msgtype))
        return path

    def write_ros1(self, path: Path, *, compression: str | None = None,
                   chunk_bytes: int = 1 << 20) -> Path:
        """Writes the scenario as a ROS 1 bag file at `path` (chunks: None, "bz2" or "lz4", of
        about `chunk_bytes` each), each message the ROS 1 form of the same content."""
        from rosbags.rosbag1 import Writer as Ros1Writer

        writer = Ros1Writer(path)
        writer.chunk_threshold = chunk_bytes
        if compression is not None:
            writer.set_compression(Ros1Writer.CompressionFormat[compression.upper()])
        with writer:
            def timed(stream: Stream, connection: Any) -> Iterable[tuple[int, int, Any, Stream]]:
                for stamp, t in stream.times():
                    yield stamp, id(connection), connection, (stream, t)

            streams = [timed(stream, writer.add_connection(
                stream.topic, _ROS1_TYPES.get(stream.msgtype, stream.msgtype), typestore=ROS1))
                for stream in self.streams]
            for stamp, _, connection, (stream, t) in heapq.merge(
                    *streams, key=lambda item: item[0]):
                message = _as_ros1(stream.make(stamp, t), connection.msgtype)
                writer.write(connection, stamp, ROS1.serialize_ros1(message, connection.msgtype))
        return path


ROS1 = get_typestore(Stores.ROS1_NOETIC)
# The noetic store lacks tf2's message; its ROS 1 definition is one line.
ROS1.register(get_types_from_msg("geometry_msgs/TransformStamped[] transforms",
                                 "tf2_msgs/msg/TFMessage"))
_ROS1_TYPES = {"rcl_interfaces/msg/Log": "rosgraph_msgs/msg/Log"}
_ROS1_LEVELS = {10: 1, 20: 2, 30: 4, 40: 8, 50: 16}


def _as_ros1(message: Any, msgtype: str) -> Any:
    """The ROS 1 message of `msgtype` holding a ROS 2 message's fields, by name; the header's
    sequence number is 0 and a log's stamp and level move to ROS 1's places."""
    import dataclasses

    kind = ROS1.types[msgtype]
    values = {}
    for f in dataclasses.fields(kind):
        if f.name.startswith("__") or f.name.isupper():
            continue
        nested = ROS1.fielddefs[msgtype][1]
        definition = dict(nested)[f.name]
        if msgtype == "rosgraph_msgs/msg/Log" and f.name == "header":
            values[f.name] = ROS1.types["std_msgs/msg/Header"](seq=0, stamp=message.stamp,
                                                               frame_id="")
        elif msgtype == "rosgraph_msgs/msg/Log" and f.name == "level":
            values[f.name] = _ROS1_LEVELS[message.level]
        elif not hasattr(message, f.name):
            values[f.name] = 0 if f.name == "seq" else []
        elif definition[0].name == "NAME" and definition[1] != "builtin_interfaces/msg/Time":
            values[f.name] = _as_ros1(getattr(message, f.name), definition[1])
        elif definition[0].name == "SEQUENCE" and definition[1][0][0].name == "NAME":
            values[f.name] = [_as_ros1(m, definition[1][0][1]) for m in getattr(message, f.name)]
        else:
            values[f.name] = getattr(message, f.name)
    return kind(**values)


def write_split(scenario: Scenario, path: Path, parts: int, *, storage: str = "sqlite3") -> Path:
    """Writes the scenario as one bag split by duration into `parts` files of equal spans, with
    one metadata.yaml listing them in order, as the recorder does."""
    import shutil

    import yaml

    ends = [max(s.end_s for s in scenario.streams) * (k + 1) / parts for k in range(parts)]
    path.mkdir(parents=True)
    files = []
    for index in range(parts):
        low = ends[index - 1] if index else float("-inf")
        part = Scenario()
        for stream in scenario.streams:
            piece = Stream(stream.topic, stream.msgtype, stream.rate_hz, stream.start_s,
                           stream.end_s, stream.make, stream.gaps)
            inner = stream.times
            piece.times = (lambda inner=inner, low=low, high=ends[index]:  # type: ignore
                           [(ns, t) for ns, t in inner() if low <= t < high])
            part.streams.append(piece)
        folder = part.write(path.parent / f".{path.name}_part{index}", storage=storage)
        (bag_file,) = [p for p in folder.iterdir() if p.name != "metadata.yaml"]
        name = f"{path.name}_{index}{''.join(bag_file.suffixes)}"
        shutil.move(bag_file, path / name)
        info = yaml.safe_load((folder / "metadata.yaml").read_text())["rosbag2_bagfile_information"]
        shutil.rmtree(folder)
        files.append((name, info))
    first = files[0][1]
    first["relative_file_paths"] = [name for name, _ in files]
    first["files"] = [{**info["files"][0], "path": name} for name, info in files]
    (path / "metadata.yaml").write_text(yaml.safe_dump({"rosbag2_bagfile_information": first}))
    return path
