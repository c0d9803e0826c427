"""The bundled sample bag: a few seconds of a robot's sensors with two faults in them.

The bag is written with Python's sqlite3 in the layout that ROS 2's recorder uses
(schema version 4 with `metadata.yaml` beside the database), so rosbag2 tools
read it. The message definitions table is left empty: readers then fall back to
the definitions they know for the standard types. Payloads are whole messages in
little-endian CDR: a robot driving slowly along x, a LiDAR that sees a wall 4 m
ahead, a small camera image, an IMU at rest.

What it holds (time 0 is 2024-03-01T12:00:00Z):
- every sensor stream stops between 2.0 s and 3.2 s: a communication gap;
- the LiDAR stops for good after 4.9 s while the other sensors go on to 8 s:
  a sensor dropout.
"""

from __future__ import annotations

import os
import shutil
import sqlite3
import struct
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

from vantorel._output_files import umask

NS_PER_S = 1_000_000_000
START_NS = 1_709_294_400 * NS_PER_S
BAG_NAME = "vantorel_demo"
GAP_START_NS = 2 * NS_PER_S
GAP_END_NS = 3_200_000_000


@dataclass(frozen=True)
class Stream:
    topic: str
    msgtype: str
    frame_id: str
    rate_hz: int
    end_ns: int  # exclusive, relative to START_NS

    def offsets(self) -> Iterator[int]:
        """Message times relative to the start, skipping the communication gap."""
        index = 0
        while (offset := index * NS_PER_S // self.rate_hz) < self.end_ns:
            if not GAP_START_NS <= offset < GAP_END_NS:
                yield offset
            index += 1


# Odometry comes before IMU so that at instants where both report, the odometry
# message is the first event: a root-cause query there finds the IMU readings
# that led to it.
STREAMS = (
    Stream("/scan", "sensor_msgs/msg/LaserScan", "laser", 10, 4_950_000_000),
    Stream("/camera/image_raw", "sensor_msgs/msg/Image", "camera", 15, 8 * NS_PER_S),
    Stream("/odom", "nav_msgs/msg/Odometry", "odom", 20, 8 * NS_PER_S),
    Stream("/imu/data", "sensor_msgs/msg/Imu", "imu", 100, 8 * NS_PER_S + 1),
    Stream("/robot_pose", "geometry_msgs/msg/PoseStamped", "map", 10, 8 * NS_PER_S),
    Stream("/tf", "tf2_msgs/msg/TFMessage", "", 10, 8 * NS_PER_S),
)

def offered_qos(stream: Stream) -> list[dict[str, object]]:
    """The profile its publisher offers, as drivers do: sensor data best effort, the rest
    reliable (the newer recorders' words)."""
    sensor = stream.topic in ("/scan", "/camera/image_raw", "/imu/data")
    infinite = {"sec": 9223372036, "nsec": 854775807}
    depth = 5 if sensor else 100 if stream.topic == "/tf" else 10
    return [{"history": "keep_last", "depth": depth,
             "reliability": "best_effort" if sensor else "reliable", "durability": "volatile",
             "deadline": infinite, "lifespan": infinite, "liveliness": "automatic",
             "liveliness_lease_duration": infinite, "avoid_ros_namespace_conventions": False}]


_SCHEMA = """
CREATE TABLE schema(schema_version INTEGER PRIMARY KEY, ros_distro TEXT NOT NULL);
CREATE TABLE metadata(id INTEGER PRIMARY KEY, metadata_version INTEGER NOT NULL,
                      metadata TEXT NOT NULL);
CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
                    serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL,
                    type_description_hash TEXT NOT NULL);
CREATE TABLE message_definitions(id INTEGER PRIMARY KEY, topic_type TEXT NOT NULL,
                                 encoding TEXT NOT NULL,
                                 encoded_message_definition TEXT NOT NULL,
                                 type_description_hash TEXT NOT NULL);
CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,
                      timestamp INTEGER NOT NULL, data BLOB NOT NULL);
CREATE INDEX timestamp_idx ON messages (timestamp ASC);
INSERT INTO schema(schema_version, ros_distro) VALUES (4, 'vantorel');
"""

class _Cdr:
    """Little-endian CDR: each primitive aligned to its size, counted after the header."""

    def __init__(self) -> None:
        self.body = bytearray()

    def _put(self, fmt: str, *values: float | int) -> None:
        size = struct.calcsize("<" + fmt[0])
        self.body += b"\x00" * (-len(self.body) % size)
        self.body += struct.pack("<" + fmt, *values)

    def u32(self, value: int) -> None:
        self._put("I", value)

    def f32s(self, *values: float) -> None:
        self._put("f" * len(values), *values)

    def f64s(self, *values: float) -> None:
        self._put("d" * len(values), *values)

    def text(self, value: str) -> None:
        encoded = value.encode() + b"\x00"
        self.u32(len(encoded))
        self.body += encoded

    def header(self, stamp_ns: int, frame_id: str) -> None:
        sec, nanosec = divmod(stamp_ns, NS_PER_S)
        self._put("iI", sec, nanosec)
        self.text(frame_id)

    def payload(self) -> bytes:
        return b"\x00\x01\x00\x00" + bytes(self.body)


SCAN_RAYS = 181
WALL_M = 4.0
SPEED_M_S = 0.2
IMAGE_WIDTH, IMAGE_HEIGHT = 8, 6


def _payload(stream: Stream, stamp_ns: int) -> bytes:
    cdr = _Cdr()
    if stream.msgtype == "tf2_msgs/msg/TFMessage":
        cdr.u32(0)  # no transforms
        return cdr.payload()
    cdr.header(stamp_ns, stream.frame_id)
    x = SPEED_M_S * (stamp_ns - START_NS) / NS_PER_S
    if stream.msgtype == "sensor_msgs/msg/LaserScan":
        cdr.f32s(-1.5707964, 1.5707964, 3.1415927 / (SCAN_RAYS - 1), 0.0, 0.1, 0.1, 30.0)
        cdr.u32(SCAN_RAYS)
        cdr.f32s(*[WALL_M - x] * SCAN_RAYS)
        cdr.u32(0)
    elif stream.msgtype == "sensor_msgs/msg/Image":
        cdr.u32(IMAGE_HEIGHT)
        cdr.u32(IMAGE_WIDTH)
        cdr.text("mono8")
        cdr.body += b"\x00"  # is_bigendian
        cdr.u32(IMAGE_WIDTH)
        cdr.u32(IMAGE_WIDTH * IMAGE_HEIGHT)
        cdr.body += bytes(range(IMAGE_WIDTH * IMAGE_HEIGHT))
    elif stream.msgtype == "nav_msgs/msg/Odometry":
        cdr.text("base_link")
        cdr.f64s(x, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0, *[0.0] * 36)
        cdr.f64s(SPEED_M_S, 0.0, 0.0, 0.0, 0.0, 0.0, *[0.0] * 36)
    elif stream.msgtype == "sensor_msgs/msg/Imu":
        cdr.f64s(0.0, 0.0, 0.0, 1.0, *[0.0] * 9)
        cdr.f64s(0.0, 0.0, 0.0, *[0.0] * 9)
        cdr.f64s(0.0, 0.0, 9.81, *[0.0] * 9)
    elif stream.msgtype == "geometry_msgs/msg/PoseStamped":
        cdr.f64s(x, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0)
    return cdr.payload()


def _yaml(value: object, indent: int = 0) -> str:
    """Block-style YAML for the nested dicts, lists and scalars of the metadata."""
    pad = " " * indent
    if isinstance(value, dict):
        if not value:
            return "{}"
        lines = []
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                lines.append(f"{pad}{key}:\n{_yaml(item, indent + 2)}")
            else:
                lines.append(f"{pad}{key}: {_yaml(item)}")
        return "\n".join(lines)
    if isinstance(value, list):
        if not value:
            return "[]"
        lines = []
        for item in value:
            body = _yaml(item, indent + 2)
            lines.append(f"{pad}- {body.lstrip()}" if isinstance(item, dict) else f"{pad}- {body}")
        return "\n".join(lines)
    if isinstance(value, str):
        return '""' if not value else value
    return str(value)


def _bag_information(
    file_name: str, counts: dict[str, int], first_ns: int, last_ns: int
) -> dict[str, object]:
    span = {"nanoseconds": last_ns - first_ns}
    start = {"nanoseconds_since_epoch": first_ns}
    total = sum(counts.values())
    info = {
        "version": 9,
        "storage_identifier": "sqlite3",
        "duration": span,
        "starting_time": start,
        "message_count": total,
        "topics_with_message_count": [
            {
                "topic_metadata": {
                    "name": stream.topic,
                    "type": stream.msgtype,
                    "serialization_format": "cdr",
                    "offered_qos_profiles": offered_qos(stream),
                    "type_description_hash": "",
                },
                "message_count": counts[stream.topic],
            }
            for stream in STREAMS
        ],
        "compression_format": "",
        "compression_mode": "",
        "relative_file_paths": [file_name],
        "files": [
            {"path": file_name, "starting_time": start, "duration": span, "message_count": total}
        ],
        "custom_data": {},
        "ros_distro": "vantorel",
    }
    return info


def write_sample_bag(directory: Path | str) -> Path:
    """Writes the sample bag folder into `directory` and returns the folder's path.

    The bag is written whole into a new folder beside it and renamed into place, so an
    interrupted write leaves no half bag, and nothing of an earlier one (a journal SQLite left
    beside an interrupted write) mixes into it. An earlier sample bag in the same place is
    replaced; a folder of that name holding anything else is an error, never replaced."""
    directory = Path(directory)
    folder = directory / BAG_NAME
    directory.mkdir(parents=True, exist_ok=True)
    if folder.is_symlink() or folder.exists():
        _check_replaceable(folder)
    staging = Path(tempfile.mkdtemp(prefix=f".{BAG_NAME}.", suffix=".partial", dir=directory))
    try:
        os.chmod(staging, 0o777 & ~umask())
        _write_bag(staging)
        if folder.exists():
            old = Path(tempfile.mkdtemp(prefix=f".{BAG_NAME}.", suffix=".old", dir=directory))
            os.replace(folder, old / BAG_NAME)
            os.replace(staging, folder)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.replace(staging, folder)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return folder


# What a sample bag folder holds: its files and what SQLite may leave beside the database.
_SAMPLE_FILES = {"metadata.yaml", *(f"{BAG_NAME}_0.db3{end}" for end in
                                    ("", "-journal", "-wal", "-shm"))}


def _check_replaceable(folder: Path) -> None:
    if folder.is_symlink() or not folder.is_dir():
        raise FileExistsError(f"{folder} exists and is not a sample bag folder; remove it or"
                              " write the sample elsewhere")
    others = sorted(entry.name for entry in folder.iterdir() if entry.name not in _SAMPLE_FILES)
    if others:
        shown = ", ".join(others[:3]) + (f" and {len(others) - 3} more" if len(others) > 3 else "")
        raise FileExistsError(f"{folder} holds {shown}, so it is not only an earlier sample bag;"
                              " remove it or write the sample elsewhere")


def _write_bag(folder: Path) -> None:
    database = folder / f"{BAG_NAME}_0.db3"
    counts: dict[str, int] = {}
    stamps: list[int] = []
    connection = sqlite3.connect(database)
    try:
        connection.executescript(_SCHEMA)
        for topic_id, stream in enumerate(STREAMS, start=1):
            connection.execute(
                "INSERT INTO topics VALUES (?, ?, ?, 'cdr', ?, '')",
                (topic_id, stream.topic, stream.msgtype,
                 _yaml(offered_qos(stream))),
            )
            rows = [
                (topic_id, START_NS + offset, _payload(stream, START_NS + offset))
                for offset in stream.offsets()
            ]
            connection.executemany(
                "INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)", rows
            )
            counts[stream.topic] = len(rows)
            stamps.extend(row[1] for row in rows)
        info = _bag_information(database.name, counts, min(stamps), max(stamps))
        connection.execute(
            "INSERT INTO metadata(metadata_version, metadata) VALUES (9, ?)", (_yaml(info),)
        )
        connection.commit()
    finally:
        connection.close()
    (folder / "metadata.yaml").write_text(
        f"rosbag2_bagfile_information:\n{_yaml(info, 2)}\n", encoding="utf-8"
    )
