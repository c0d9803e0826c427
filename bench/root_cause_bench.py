"""Mission.analyze_failure on bag missions of 100k and 1M events.

    python bench/root_cause_bench.py

IMU at 200 Hz, odometry at 50 Hz, LiDAR at 10 Hz, camera at 30 Hz and pose at 10 Hz, analysed at
an odometry event in the middle (400 IMU causes, ten kept). The figure is the 1M-event call as a
ratio to the 100k-event call measured in the same run (target at most 1.5).
"""

from __future__ import annotations

import sqlite3
import tempfile
import time
from pathlib import Path

import vantorel._core as core

NS = 1_000_000_000
START = 1_700_000_000 * NS
# (topic id, name, type, phase ns, period ns)
STREAMS = [(1, "/imu/data", "sensor_msgs/msg/Imu", 0, 5_000_000),
           (2, "/odom", "nav_msgs/msg/Odometry", 1_000_000, 20_000_000),
           (3, "/scan", "sensor_msgs/msg/LaserScan", 2_000_000, 100_000_000),
           (4, "/camera/image_raw", "sensor_msgs/msg/Image", 3_000_000, 33_333_333),
           (5, "/robot_pose", "geometry_msgs/msg/PoseStamped", 4_000_000, 100_000_000)]


def make_bag(path: Path, events: int) -> float:
    """Writes the bag; returns the Unix time of an odometry message in the middle."""
    rate = sum(NS / period for *_, period in STREAMS)
    duration = int(events / rate * NS)
    con = sqlite3.connect(path)
    con.executescript(
        "CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,"
        " timestamp INTEGER NOT NULL, data BLOB NOT NULL);")
    con.executemany("INSERT INTO topics VALUES (?, ?, ?)", [s[:3] for s in STREAMS])
    for topic, _, _, phase, period in STREAMS:
        con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)",
                        ((topic, START + t, b"\0" * 8) for t in range(phase, duration, period)))
    con.commit()
    con.close()
    odometry_phase, odometry_period = STREAMS[1][3], STREAMS[1][4]
    middle = odometry_phase + (duration // 2) // odometry_period * odometry_period
    return (START + middle) / NS


def best_of(repeats: int, fn) -> float:
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def timed_call(events: int) -> float:
    with tempfile.TemporaryDirectory() as tmp:
        bag = Path(tmp) / "bench.db3"
        when = make_bag(bag, events)
        mission = core.Mission.from_ros_bag(str(bag))
    analysis = mission.analyze_failure(when)
    assert len(analysis.get_hypotheses()) == 10, analysis
    return best_of(200, lambda: mission.analyze_failure(when))


def main() -> None:
    small = timed_call(100_000)
    large = timed_call(1_000_000)
    print(f"analyze_failure: 1M / 100k events = {large / small:.2f} (target <= 1.5; "
          f"100k call {small * 1e6:.1f} us)")


if __name__ == "__main__":
    main()
