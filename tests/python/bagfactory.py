"""Writes small ROS 2 bag databases (SQLite) for tests."""

from __future__ import annotations

import sqlite3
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
