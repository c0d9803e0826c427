"""Mission.from_ros_bag over generated bag files: failures as OSError, diagnostics, names."""

import contextlib
import logging
import os
import sqlite3

import pytest

import vantorel._core as core
from bagfactory import NS, sensor_bag, write_bag

LOOSE_SCHEMA = """
CREATE TABLE topics(id, name, type, serialization_format, offered_qos_profiles);
CREATE TABLE messages(topic_id, timestamp, data);
"""
CATEGORY = "vantorel::adapters::ros2"


def fails_with(path, message):
    with pytest.raises(OSError) as raised:
        core.Mission.from_ros_bag(str(path))
    assert type(raised.value) is OSError
    assert raised.value.args == (message,)


def make_empty(path):
    path.write_bytes(b"")


def make_ros1_bag(path):
    path.write_bytes(b"#ROSBAG V2.0\n" + bytes(4096))


def make_topics_only(path):
    with contextlib.closing(sqlite3.connect(path)) as con, con:
        con.execute("CREATE TABLE topics(id, name, type)")
        con.execute("INSERT INTO topics VALUES (1, '/scan', 't')")


def make_null_payload(path):
    write_bag(path, [(1, "/scan", "t"), (2, "/tf", "t")], [(1, 1, b"x"), (2, 2, None)],
              schema=LOOSE_SCHEMA)


def make_real_timestamp(path):
    write_bag(path, [(1, "/imu", "t")], [(1, 2.5, b"x")], schema=LOOSE_SCHEMA)


def make_collation_of_undecodable_name(path):
    # SQLite's message names the unknown collation, whose name is not UTF-8.
    with contextlib.closing(sqlite3.connect(path)) as con, con:
        con.execute("CREATE TABLE topics(id, name, type)")
        con.execute("INSERT INTO topics VALUES (1, '/scan', 't')")
        con.execute("CREATE TABLE messages(topic_id COLLATE nocase, timestamp, data)")
        con.execute("PRAGMA writable_schema=ON")
        sql = b'CREATE TABLE messages(topic_id COLLATE "\xff", timestamp, data)'
        con.execute("UPDATE sqlite_master SET sql = CAST(? AS TEXT) WHERE name = 'messages'",
                    (sql,))


@pytest.mark.parametrize("name, make, message", [
    ("missing.db3", None, "Failed to read file: Bag file not found: {path}"),
    ("missing.txt", None, "Failed to read file: Bag file not found: {path}"),
    ("mission.txt", make_empty, "Invalid format: Expected .bag or .db3 file"),
    ("mission.DB3", make_empty, "Invalid format: Expected .bag or .db3 file"),
    ("empty.db3", make_empty, "Failed to parse data: no such table: topics"),
    ("old.bag", make_ros1_bag, "Failed to parse data: file is not a database"),
    ("topics.db3", make_topics_only, "Failed to parse data: no such table: messages"),
    ("null.db3", make_null_payload,
     "Failed to parse data: expected BLOB in messages.data, found NULL"),
    ("real.db3", make_real_timestamp,
     "Failed to parse data: expected INTEGER in messages.timestamp, found REAL"),
    ("undecodable.db3", make_collation_of_undecodable_name,
     "Failed to parse data: no such collation sequence: \\xff"),
])
def test_failures_raise_os_error_with_the_display_text(tmp_path, name, make, message):
    path = tmp_path / name
    if make:
        make(path)
    fails_with(path, message.format(path=path))


def test_fifo_is_refused_without_blocking(tmp_path):
    path = tmp_path / "run.db3"
    os.mkfifo(path)
    fails_with(path, f"Failed to parse data: not a regular file: {path}")


def test_path_by_keyword_and_uri_like_names(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # A relative name that SQLite would otherwise read as a URI naming x.db3.
    sensor_bag(tmp_path / "file:x.db3", {"lidar": [NS], "imu": [2 * NS]})
    mission = core.Mission.from_ros_bag(path="file:x.db3")
    assert mission.event_count() == 2
    assert mission.name().startswith("file:x (")
    assert sorted(os.listdir(tmp_path)) == ["file:x.db3"]


def test_kinds_and_order_across_topics(tmp_path):
    path = write_bag(tmp_path / "mixed.db3",
                     [(1, "/scan", "t"), (2, "/camera/imu", "t"), (3, "/tf", "t"),
                      (4, "/odom", "t")],
                     [(1, 3 * NS, b"a"), (1, NS, b"a"), (2, NS, b""), (3, NS, b"a"),
                      (4, 2 * NS, b"a")])
    events = core.Mission.from_ros_bag(str(path)).get_all_events()
    assert [(e.get_event_type(), e.get_timestamp()) for e in events] == [
        ("lidar_scan", "1970-01-01T00:00:01+00:00"),
        ("camera_frame", "1970-01-01T00:00:01+00:00"),
        ("odometry_update", "1970-01-01T00:00:02+00:00"),
        ("lidar_scan", "1970-01-01T00:00:03+00:00"),
    ]


def test_diagnostic_records_go_to_the_category_logger(tmp_path, caplog):
    path = sensor_bag(tmp_path / "run.db3", {"lidar": [NS, 2 * NS], "imu": [NS]})
    caplog.set_level(logging.DEBUG, logger=CATEGORY)
    core.Mission.from_ros_bag(str(path))
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (CATEGORY, logging.INFO, "Found 2 topics in bag"),
        (CATEGORY, logging.DEBUG, "Topic /scan: found 2 messages"),
        (CATEGORY, logging.DEBUG, "Topic /imu/data: found 1 messages"),
        (CATEGORY, logging.INFO, "Parsed 3 events from bag file"),
    ]
