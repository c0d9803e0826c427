"""Event objects and timeline queries on a 1M-event bag mission.

    python bench/queries_bench.py [--events N]

Figures are ratios to baselines measured in the same run: building a list of N two-element
tuples of ints (for get_all_events), and the memory of such a list.
"""

from __future__ import annotations

import argparse
import gc
import sqlite3
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import vantorel._core as core

NS = 1_000_000_000
TOPICS = [(1, "/scan", "sensor_msgs/msg/LaserScan"), (2, "/camera/image_raw", "sensor_msgs/msg/Image"),
          (3, "/imu/data", "sensor_msgs/msg/Imu"), (4, "/odom", "nav_msgs/msg/Odometry"),
          (5, "/robot_pose", "geometry_msgs/msg/PoseStamped")]


def make_bag(path: Path, events: int) -> None:
    con = sqlite3.connect(path)
    con.executescript(
        "CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,"
        " timestamp INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE INDEX timestamp_idx ON messages (timestamp ASC);")
    con.executemany("INSERT INTO topics VALUES (?, ?, ?)", TOPICS)
    start = 1_700_000_000 * NS
    con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)",
                    ((1 + i % 5, start + i * 1_000_000, b"\0" * 16) for i in range(events)))
    con.commit()
    con.close()


def best_of(repeats: int, fn) -> float:
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=1_000_000)
    args = parser.parse_args()
    n = args.events
    with tempfile.TemporaryDirectory() as tmp:
        bag = Path(tmp) / "bench.db3"
        make_bag(bag, n)
        mission = core.Mission.from_ros_bag(str(bag))
    assert mission.event_count() == n

    t_events = best_of(3, mission.get_all_events)
    t_tuples = best_of(3, lambda: [(i, i + 1) for i in range(n)])

    gc.collect()
    tracemalloc.start()
    events = mission.get_all_events()
    event_bytes = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    del events

    middle = mission.get_all_events()[n // 2].get_timestamp()
    t_at = best_of(20, lambda: mission.get_events_at_timestamp(middle))
    t_sensors = best_of(5, mission.get_available_sensors)
    t_counts = best_of(5, mission.get_event_counts)
    t_frames_none = best_of(5, lambda: mission.get_sensor_frames("costmap"))
    t_multi_none = best_of(5, lambda: mission.get_multi_sensor_frames(["costmap", "nothing"]))

    print(f"{n} events")
    print(f"get_all_events            {t_events * 1e3:8.1f} ms  "
          f"{t_events / t_tuples:5.2f}x the list of {n} int 2-tuples ({t_tuples * 1e3:.1f} ms); target <= 2x")
    print(f"memory per Event          {event_bytes / n:8.1f} B   (list slot included); target <= 64 + 8")
    print(f"get_events_at_timestamp   {t_at * 1e3:8.3f} ms  (one instant); target well under 10 ms")
    print(f"get_sensor_frames (none)  {t_frames_none * 1e3:8.3f} ms")
    print(f"get_multi_sensor_frames   {t_multi_none * 1e3:8.3f} ms  (no match)")
    print(f"get_available_sensors     {t_sensors * 1e3:8.3f} ms")
    print(f"get_event_counts          {t_counts * 1e3:8.3f} ms")


if __name__ == "__main__":
    sys.exit(main())
