"""Writes the seed corpus of the bag reader fuzz target: one small SQLite file per shape of
bag that the reader meets, from well-formed recordings to the database failures it reports.

    python tests/fuzz/make_bag_corpus.py [out_dir]   (default tests/fuzz/corpus/bag_reader)

Pages of 512 bytes keep each seed to a few kilobytes.
"""

from __future__ import annotations

import sqlite3
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from bagfactory import STANDARD_SCHEMA  # noqa: E402

LOOSE = """
CREATE TABLE topics(id, name, type);
CREATE TABLE messages(topic_id, timestamp, data);
"""
SENSORS = [
    (1, "/scan", "sensor_msgs/msg/LaserScan"),
    (2, "/camera/image_raw", "sensor_msgs/msg/Image"),
    (3, "/imu/data", "sensor_msgs/msg/Imu"),
    (4, "/odom", "nav_msgs/msg/Odometry"),
    (5, "/robot_pose", "geometry_msgs/msg/PoseStamped"),
    (6, "/tf", "tf2_msgs/msg/TFMessage"),
]
NS = 1_000_000_000
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def standard(con, topics, messages):
    con.executescript(STANDARD_SCHEMA)
    con.executemany(
        "INSERT INTO topics(id, name, type, serialization_format, offered_qos_profiles)"
        " VALUES (?, ?, ?, 'cdr', '')",
        topics,
    )
    con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)", messages)


def loose(con, topics, messages, name_as_text=False):
    con.executescript(LOOSE)
    name = "CAST(? AS TEXT)" if name_as_text else "?"
    con.executemany(f"INSERT INTO topics VALUES (?, {name}, ?)", topics)
    con.executemany("INSERT INTO messages VALUES (?, ?, ?)", messages)


def every_sensor(con):
    messages = [(t, s * NS // 10 + t, b"\x00\x01\x00\x00") for t, _, _ in SENSORS for s in range(4)]
    standard(con, SENSORS, messages)


SHAPES = {
    "every_sensor": every_sensor,
    "topics_without_messages": lambda con: standard(con, SENSORS[:2], []),
    "no_topics_no_messages_table": lambda con: con.execute(
        "CREATE TABLE topics(id INTEGER, name TEXT, type TEXT)"),
    "topic_without_messages_table": lambda con: (
        con.execute("CREATE TABLE topics(id INTEGER, name TEXT, type TEXT)"),
        con.execute("INSERT INTO topics VALUES (1, '/scan', 't')")),
    "no_tables": lambda con: con.execute("CREATE TABLE other(x)"),
    "out_of_order_and_equal_times": lambda con: standard(
        con, SENSORS[:2], [(1, 3 * NS, b""), (2, 2 * NS, b""), (1, NS, b""), (2, NS, b"")]),
    "int64_limits": lambda con: standard(
        con, SENSORS[:1], [(1, INT64_MAX, b"x"), (1, INT64_MIN, b"x"), (1, -1, b"x")]),
    "null_data": lambda con: loose(con, SENSORS[:1], [(1, NS, None)]),
    "real_timestamp": lambda con: loose(con, SENSORS[:1], [(1, 1.5, b"")]),
    "text_data": lambda con: loose(con, SENSORS[:1], [(1, NS, "text")]),
    "blob_topic_name": lambda con: loose(con, [(1, b"/scan", "t")], [(1, NS, b"")]),
    "null_topic_id": lambda con: loose(con, [(None, "/scan", "t")], [(None, NS, b"")]),
    "text_topic_id_in_messages": lambda con: loose(con, SENSORS[:1], [("1", NS, b"")]),
    "duplicate_topic_ids": lambda con: loose(
        con, [(1, "/scan", "t"), (1, "/odom", "t")], [(1, NS, b"")]),
    "messages_is_a_view": lambda con: (
        con.executescript(LOOSE.replace("messages(", "raw(")),
        con.execute("INSERT INTO topics VALUES (1, '/scan', 't')"),
        con.execute("INSERT INTO raw VALUES (1, 5, x'00')"),
        con.execute("CREATE VIEW messages AS SELECT * FROM raw")),
    "without_rowid": lambda con: (
        con.execute("CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT, type TEXT)"
                    " WITHOUT ROWID"),
        con.execute("CREATE TABLE messages(topic_id, timestamp, data, PRIMARY KEY(topic_id,"
                    " timestamp)) WITHOUT ROWID"),
        con.execute("INSERT INTO topics VALUES (4, '/odom', 't')"),
        con.execute("INSERT INTO messages VALUES (4, 7, x'01')")),
    "invalid_utf8_topic_name": lambda con: loose(
        con, [(1, b"/scan\xff", "t")], [(1, NS, b"")], name_as_text=True),
}


def write(path: Path, make, *, wal: bool = False) -> None:
    path.unlink(missing_ok=True)
    con = sqlite3.connect(path)
    con.execute("PRAGMA page_size = 512")
    con.execute("PRAGMA journal_mode = " + ("WAL" if wal else "DELETE"))
    make(con)
    con.commit()
    if not wal:
        con.execute("VACUUM")
    con.close()
    for suffix in ("-wal", "-shm", "-journal"):
        Path(str(path) + suffix).unlink(missing_ok=True)


def main() -> None:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "corpus/bag_reader")
    out.mkdir(parents=True, exist_ok=True)
    for name, make in SHAPES.items():
        write(out / f"{name}.db3", make)
    write(out / "wal_mode.db3", every_sensor, wal=True)
    (out / "empty.db3").write_bytes(b"")
    (out / "ros1_bag.db3").write_bytes(b"#ROSBAG V2.0\n" + bytes(64))


if __name__ == "__main__":
    main()
