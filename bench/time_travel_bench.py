"""Recording.at(t) and Recording.series on a 10M-message decoded bag.

    python bench/time_travel_bench.py [--messages 10000000]

Four decoded topics take turns, one message per 0.1 ms: IMU, odometry, a 90-ray LaserScan and a
pose, each one real CDR payload (written by rosbags) repeated. Figures:
- the first at(t) (it builds the time index), then the mean of 2,000 at(t) at random instants,
  against SQLite finding the one message at or before an instant through its timestamp index;
- series of a topic's field per million values, against copying a million float64 in NumPy.
Targets: at(t) <= 1 ms after the first call; a series of 1M values <= 20 ms.
"""

from __future__ import annotations

import argparse
import random
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests" / "python")]

import vantorel  # noqa: E402
from queries_bench import best_of  # noqa: E402
from scripted import STORE, T, _pose, header, vector  # noqa: E402

NS = 1_000_000_000
START = 1_700_000_000 * NS
STEP = 100_000  # ns between messages


def payloads() -> list[tuple[str, str, bytes]]:
    zeros9, zeros36 = np.zeros(9), np.zeros(36)
    imu_header = header(START, "base_link")
    messages = [
        ("/imu", "sensor_msgs/msg/Imu", T["sensor_msgs/msg/Imu"](
            header=imu_header, orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0,
                                                                        w=1.0),
            orientation_covariance=zeros9, angular_velocity=vector(z=0.1),
            angular_velocity_covariance=zeros9, linear_acceleration=vector(z=9.81),
            linear_acceleration_covariance=zeros9)),
        ("/odom", "nav_msgs/msg/Odometry", T["nav_msgs/msg/Odometry"](
            header=header(START, "odom"), child_frame_id="base_link",
            pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=_pose(1.0, 2.0), covariance=zeros36),
            twist=T["geometry_msgs/msg/TwistWithCovariance"](
                twist=T["geometry_msgs/msg/Twist"](linear=vector(0.5), angular=vector()),
                covariance=zeros36))),
        ("/scan", "sensor_msgs/msg/LaserScan", T["sensor_msgs/msg/LaserScan"](
            header=header(START, "laser"), angle_min=-3.14, angle_max=3.14,
            angle_increment=6.28 / 90, time_increment=0.0, scan_time=0.1, range_min=0.05,
            range_max=30.0, ranges=np.linspace(1, 5, 90, dtype=np.float32),
            intensities=np.zeros(0, dtype=np.float32))),
        ("/robot_pose", "geometry_msgs/msg/PoseStamped", T["geometry_msgs/msg/PoseStamped"](
            header=header(START, "map"), pose=_pose(3.0, 4.0))),
    ]
    return [(name, kind, bytes(STORE.serialize_cdr(message, kind)))
            for name, kind, message in messages]


def make_bag(path: Path, messages: int) -> None:
    topics = payloads()
    con = sqlite3.connect(path)
    con.executescript(
        "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
        "CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,"
        " serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,"
        " timestamp INTEGER NOT NULL, data BLOB NOT NULL);")
    con.executemany("INSERT INTO topics VALUES (?, ?, ?, 'cdr', '')",
                    [(i + 1, name, kind) for i, (name, kind, _) in enumerate(topics)])
    data = [payload for _, _, payload in topics]
    con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)",
                    ((1 + i % 4, START + i * STEP, data[i % 4]) for i in range(messages)))
    con.execute("CREATE INDEX timestamp_idx ON messages (timestamp ASC)")
    con.commit()
    con.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=10_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        bag = Path(folder) / "ten_million.db3"
        started = time.perf_counter()
        make_bag(bag, args.messages)
        print(f"bag: {args.messages:,} messages written in {time.perf_counter() - started:.1f} s")
        started = time.perf_counter()
        recording = vantorel.open(bag)
        print(f"load: {time.perf_counter() - started:.2f} s,"
              f" {recording.mission.event_count():,} events")

        end = START + (args.messages - 1) * STEP
        started = time.perf_counter()
        state = recording.at((START + end) // 2)
        first = time.perf_counter() - started
        assert state.robot.scan is not None and state.robot.pose is not None
        rng = random.Random(1)
        instants = [rng.randrange(START, end) for _ in range(2000)]
        started = time.perf_counter()
        for instant in instants:
            recording.at(instant)
        per_call = (time.perf_counter() - started) / len(instants)

        con = sqlite3.connect(f"file:{bag}?mode=ro", uri=True)
        query = "SELECT data FROM messages WHERE timestamp <= ? ORDER BY timestamp DESC LIMIT 1"
        started = time.perf_counter()
        for instant in instants:
            con.execute(query, (instant,)).fetchone()
        sqlite_call = (time.perf_counter() - started) / len(instants)
        con.close()
        print(f"at(t): first call {first * 1e3:.1f} ms (builds the index), then"
              f" {per_call * 1e6:.1f} us a call = {per_call / sqlite_call:.2f}x SQLite finding"
              f" one message ({sqlite_call * 1e6:.1f} us); target <= 1 ms")

        for topic, field in (("/odom", "twist.linear.x"), ("/scan", "ranges.min"),
                             ("/imu", "linear_acceleration.z")):
            times, values = recording.series(topic, field)
            seconds = best_of(3, lambda topic=topic, field=field: recording.series(topic, field))
            million = seconds / len(values) * 1e6
            baseline = best_of(3, lambda values=values: np.array(values[:1_000_000], copy=True))
            print(f"series({topic}, {field}): {len(values):,} values in {seconds * 1e3:.1f} ms,"
                  f" {million * 1e3:.1f} ms per million = {million / baseline:.1f}x a NumPy copy"
                  f" of a million ({baseline * 1e3:.2f} ms); target <= 20 ms")


if __name__ == "__main__":
    main()
