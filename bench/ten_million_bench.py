"""A 10M-message bag: it loads within the memory target and every method answers on it.

    python bench/ten_million_bench.py [--messages N] [--bag PATH]

Five sensor topics take turns, one message per millisecond; LiDAR falls silent for the last
five seconds, so that detection finds a dropout to explain. A fresh interpreter loads the bag
and calls every method once. Figures are ratios to baselines measured in the same run: times
to one pass of SQLite itself over the messages (reading topic and timestamp, in C), memory to
the 32-byte event record. Target: at most 64 bytes per event held by a Mission.
"""

from __future__ import annotations

import argparse
import json
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

NS = 1_000_000_000
TOPICS = [(1, "/scan"), (2, "/camera/image_raw"), (3, "/imu/data"), (4, "/odom"), (5, "/robot_pose")]
START = 1_700_000_000 * NS

CHILD = textwrap.dedent(
    """
    import gc, json, resource, sys, time
    import vantorel._core as core

    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    figures = {}
    def timed(name, call):
        gc.collect()
        start = time.perf_counter()
        try:
            result = call()
        except ValueError as error:  # an answer too: the method's own error
            result = error
        figures[name] = time.perf_counter() - start
        return result

    path, last = sys.argv[1], float(sys.argv[2])
    gc.collect()
    before = rss()
    mission = timed("from_ros_bag", lambda: core.Mission.from_ros_bag(path))
    gc.collect()
    held = rss() - before
    count = mission.event_count()
    peak_load = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before

    answers = {}
    for name, call in [
        ("mission_id", mission.mission_id), ("name", mission.name),
        ("event_count", mission.event_count), ("duration_seconds", mission.duration_seconds),
        ("get_available_sensors", mission.get_available_sensors),
        ("get_sensor_frames", lambda: len(mission.get_sensor_frames("lidar"))),
        ("get_multi_sensor_frames", lambda: len(mission.get_multi_sensor_frames(["imu", "odometry"]))),
        ("get_events_at_timestamp", lambda: len(mission.get_events_at_timestamp(
            "2023-11-14T22:13:20.004+00:00"))),
        ("get_event_counts", mission.get_event_counts),
        ("get_all_events", lambda: repr(mission.get_all_events()[-1])),
        ("to_json", lambda: len(mission.to_json())),
        ("detect_failures", lambda: [repr(f) for f in mission.detect_failures()]),
        ("analyze_failure", lambda: repr(mission.analyze_failure(last))),
        ("explain_failure", lambda: mission.explain_failure(last)[:60]),
        ("recommend_actions", lambda: [repr(a) for a in mission.recommend_actions(last)]),
        ("export_geojson", lambda: len(mission.export_geojson())),
        ("export_kml", lambda: len(mission.export_kml())),
        ("export_geotiff_metadata", lambda: len(mission.export_geotiff_metadata())),
        ("export_geopackage_metadata", lambda: mission.export_geopackage_metadata().split("\\n")[1]),
    ]:
        answers[name] = repr(timed(name, call))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    print(json.dumps({"events": count, "held": held, "peak_load": peak_load, "peak": peak,
                      "seconds": figures, "answers": answers}))
    """
)


def last_odometry(messages: int) -> float:
    """A time whose nearest event is the last odometry message (a failure with causes): a tenth
    of a millisecond after it, where the message before it is more than a millisecond away."""
    index = max(i for i in range(messages - len(TOPICS), messages) if i % len(TOPICS) == 3)
    return (START + index * 1_000_000 + 100_000) / NS


def make_bag(path: Path, messages: int) -> None:
    silent_from = messages - 5_000  # the last five seconds without LiDAR

    def rows():
        for i in range(messages):
            topic = 1 + i % len(TOPICS)
            if topic == 1 and i >= silent_from:
                topic = 3
            yield topic, START + i * 1_000_000, b"\0" * 16

    con = sqlite3.connect(path)
    con.executescript(
        "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
        "CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,"
        " timestamp INTEGER NOT NULL, data BLOB NOT NULL);")
    con.executemany("INSERT INTO topics VALUES (?, ?, 't')", TOPICS)
    con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)", rows())
    con.execute("CREATE INDEX timestamp_idx ON messages (timestamp ASC)")
    con.commit()
    con.close()


def sqlite_pass(path: Path) -> float:
    """SQLite alone, one pass over every message reading its topic and timestamp."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    start = time.perf_counter()
    con.execute("SELECT count(*), sum(topic_id), sum(timestamp % 1000) FROM messages").fetchone()
    seconds = time.perf_counter() - start
    con.close()
    return seconds


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=10_000_000)
    parser.add_argument("--bag", type=Path, help="keep the generated bag here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bag = args.bag or Path(tmp) / "ten_million.db3"
        if args.bag is None or not bag.exists():
            make_bag(bag, args.messages)
        last = last_odometry(args.messages)
        baseline = min(sqlite_pass(bag) for _ in range(3))
        out = subprocess.run([sys.executable, "-c", CHILD, str(bag), repr(last)], check=True,
                             capture_output=True, text=True).stdout
    result = json.loads(out)
    events = result["events"]
    per_event = result["held"] / events
    print(f"{events} events; SQLite pass over the messages: {baseline:.2f} s (baseline)")
    print(f"held by the Mission: {per_event:.1f} bytes per event = {per_event / 32:.2f} x the "
          f"32-byte record (target <= 64 bytes: {'met' if per_event <= 64 else 'MISSED'})")
    print(f"peak during the load: {result['peak_load'] / events:.1f} bytes per event; "
          f"over all calls: {result['peak'] / 2**30:.2f} GiB")
    for name, seconds in result["seconds"].items():
        print(f"  {name:28} {seconds:8.3f} s = {seconds / baseline:7.2f} x baseline   "
              f"-> {result['answers'].get(name, '(the Mission)')[:70]}")


if __name__ == "__main__":
    main()
