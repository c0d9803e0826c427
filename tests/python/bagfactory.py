"""Writes small ROS 2 bag databases (SQLite) for tests."""

from __future__ import annotations

import sqlite3
import struct
from collections.abc import Iterable, Sequence
from pathlib import Path

# The schema that ROS 2's recorder writes, reduced to what matters for reading.
STANDARD_SCHEMA = """
CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
                    serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL);
CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,
                      timestamp INTEGER NOT NULL, data BLOB NOT NULL);
CREATE INDEX timestamp_idx ON messages (timestamp ASC);
"""

SENSOR_TOPICS = {
    "lidar": ("/scan", "sensor_msgs/msg/LaserScan"),
    "camera": ("/camera/image_raw", "sensor_msgs/msg/Image"),
    "imu": ("/imu/data", "sensor_msgs/msg/Imu"),
    "odometry": ("/odom", "nav_msgs/msg/Odometry"),
    "pose": ("/robot_pose", "geometry_msgs/msg/PoseStamped"),
}

NS = 1_000_000_000


def write_bag(
    path: Path | str,
    topics: Sequence[tuple[int, str, str]],
    messages: Iterable[tuple[int, int, bytes]],
    schema: str = STANDARD_SCHEMA,
) -> Path:
    """topics: (id, name, type); messages: (topic_id, timestamp_ns, data)."""
    path = Path(path)
    con = sqlite3.connect(path)
    try:
        con.executescript(schema)
        con.executemany(
            "INSERT INTO topics(id, name, type, serialization_format, offered_qos_profiles)"
            " VALUES (?, ?, ?, 'cdr', '')",
            topics,
        )
        con.executemany(
            "INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)", messages
        )
        con.commit()
    finally:
        con.close()
    return path


def sensor_bag(path: Path | str, streams: dict[str, Iterable[int]]) -> Path:
    """A bag with one topic per named sensor ("lidar", "camera", "imu", "odometry", "pose"),
    each with messages at the given nanosecond timestamps."""
    topics = []
    messages = []
    for topic_id, (sensor, stamps) in enumerate(streams.items(), start=1):
        name, type_name = SENSOR_TOPICS[sensor]
        topics.append((topic_id, name, type_name))
        messages.extend((topic_id, stamp, b"\x00\x01\x00\x00") for stamp in stamps)
    return write_bag(path, topics, messages)


def mcap_record(opcode: int, content: bytes) -> bytes:
    return struct.pack("<BQ", opcode, len(content)) + content


def mcap_string(text: bytes) -> bytes:
    return struct.pack("<I", len(text)) + text


def zstd_zeros(size: int) -> bytes:
    """A zstd frame of `size` zeros (a multiple of 128 KiB) in RLE blocks, built by hand: four
    bytes for every 128 KiB, without a content size."""
    blocks = size // (128 << 10)
    frame = bytearray(b"\x28\xb5\x2f\xfd\x00\x38")  # no content size, 128 KiB window
    for index in range(blocks):
        header = (1 if index == blocks - 1 else 0) | (1 << 1) | ((128 << 10) << 3)
        frame += header.to_bytes(3, "little") + b"\0"
    return bytes(frame)


def mcap_chunk(stated_size: int, compressed: bytes, compression: bytes = b"zstd") -> bytes:
    """A chunk record stating `stated_size` bytes of records, without a CRC."""
    return mcap_record(0x06, struct.pack("<QQQI", 0, 0, stated_size, 0) + mcap_string(compression)
                       + struct.pack("<Q", len(compressed)) + compressed)


def write_mcap_records(path: Path | str, records: Sequence[bytes], *, indexed: bool) -> Path:
    """An MCAP file of channel 1 (/data) and `records`; `indexed`: with a summary that
    declares the channel."""
    magic = b"\x89MCAP0\r\n"
    channel = mcap_record(0x04, struct.pack("<HH", 1, 0) + mcap_string(b"/data")
                          + mcap_string(b"cdr") + struct.pack("<I", 0))
    data = magic + mcap_record(0x01, mcap_string(b"ros2") + mcap_string(b"test")) + channel
    data += b"".join(records) + mcap_record(0x0F, struct.pack("<I", 0))
    summary_start = len(data) if indexed else 0
    if indexed:
        data += channel
    data += mcap_record(0x02, struct.pack("<QQI", summary_start, 0, 0)) + magic
    Path(path).write_bytes(data)
    return Path(path)


def sensor_mission(folder: Path, streams: dict[str, Iterable[int]], name: str = "run.db3"):
    """Mission.from_ros_bag of a sensor_bag written as `name` in `folder`."""
    import vantorel._core as core

    return core.Mission.from_ros_bag(str(sensor_bag(Path(folder) / name, streams)))


def touch_files(folder: Path | str, *names: str) -> Path:
    """Empty files under `folder` (made with its subfolders), for tests of what is found."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name in names:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(b"")
    return folder


def write_metadata(folder: Path | str, *files: str, extra: str = "") -> Path:
    """A metadata.yaml listing `files` in order (`extra`: further lines of its mapping)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    listed = "".join(f"\n    - {name}" for name in files)
    (folder / "metadata.yaml").write_text(
        f"rosbag2_bagfile_information:\n  version: 9\n  relative_file_paths:{listed}\n{extra}")
    return folder
