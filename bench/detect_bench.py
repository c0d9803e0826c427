"""Failure detection on a 1M-event bag mission.

    python bench/detect_bench.py [--events N]

The bag holds five sensor topics in turn, 1 ms apart; LiDAR stops at 90% of the run and the
middle holds a 5 s silence, so detection finds a sensor dropout and a communication loss.

Figures are ratios to baselines measured in the same run:
- a straightforward pure-Python implementation of the seven detection steps over the same
  events (read from the bag rows as the reader classifies them), which must find the same
  failures (target: detect_failures() at least 100x faster);
- detect_failures() itself, for explain_failure() and recommend_actions() (target: about 1x,
  each runs the pass once).
The floor of one C++ pass that only reads every timestamp is measured by the
detect_floor_bench program (built from bench/detect_floor_bench.cpp).
"""

from __future__ import annotations

import argparse
import math
import sqlite3
import struct
import tempfile
from pathlib import Path

import vantorel._core as core
from queries_bench import best_of

NS = 1_000_000_000
TOPICS = [(1, "/scan", "sensor_msgs/msg/LaserScan"), (2, "/camera/image_raw", "sensor_msgs/msg/Image"),
          (3, "/imu/data", "sensor_msgs/msg/Imu"), (4, "/odom", "nav_msgs/msg/Odometry"),
          (5, "/robot_pose", "geometry_msgs/msg/PoseStamped")]


def message_rows(events: int):
    stamp = 1_700_000_000 * NS
    for i in range(events):
        stamp += 5 * NS if i == events // 2 else 1_000_000
        topic = 1 + i % 5
        if topic == 1 and i > events // 10 * 9:
            continue  # LiDAR has stopped
        yield topic, stamp, b"\0" * 16


def make_bag(path: Path, events: int) -> None:
    con = sqlite3.connect(path)
    con.executescript(
        "CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,"
        " timestamp INTEGER NOT NULL, data BLOB NOT NULL);")
    con.executemany("INSERT INTO topics VALUES (?, ?, ?)", TOPICS)
    con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)",
                    message_rows(events))
    con.commit()
    con.close()


# ---- Reference implementation --------------------------------------------------------------

def f32(value: float) -> float:
    return struct.unpack("f", struct.pack("f", value))[0]


def bag_events(path: Path) -> list[tuple]:
    """(kind, timestamp ns, payload) in loaded order: per topic by timestamp, then a stable sort."""
    con = sqlite3.connect(path)
    events = []
    for topic_id, name, _ in con.execute("SELECT id, name, type FROM topics").fetchall():
        if "scan" in name or "lidar" in name:
            kind, payload = "lidar", []
        elif "camera" in name or "image" in name:
            kind, payload = "camera", None
        elif "imu" in name:
            kind, payload = "imu", None
        elif "odom" in name:
            kind, payload = "odometry", (0.0, 0.0)
        elif "pose" in name:
            kind, payload = "pose", f32(0.95)
        else:
            continue
        for (stamp,) in con.execute(
                "SELECT timestamp FROM messages WHERE topic_id = ? ORDER BY timestamp", (topic_id,)):
            events.append((kind, stamp, payload))
    con.close()
    events.sort(key=lambda event: event[1])
    return events


def trunc_div(a: int, b: int) -> int:
    q = abs(a) // b
    return q if a >= 0 else -q


def failure(kind, stamp, severity, description, confidence, systems, evidence):
    return (kind, stamp, severity, description, f32(confidence), systems, evidence)


def reference_detect(events: list[tuple]) -> list[tuple]:
    found = []
    threshold = f32(0.5)
    for kind, stamp, ranges in events:
        if kind != "lidar" or not ranges:
            continue
        minimum = ranges[0]
        for r in ranges[1:]:
            if not minimum <= r:
                minimum = r
        if 0.0 < minimum < threshold:
            severity = "critical" if minimum < 0.25 else "high" if minimum < 0.5 else "medium"
            conf = min(f32(1.0 - f32(minimum / threshold)), 1.0)
            found.append(failure("near_collision", stamp, severity,
                                 f"LiDAR detected obstacle at {minimum:.2f}m (threshold: "
                                 f"{threshold:.2f}m)", conf, ["lidar", "planner"],
                                 {"min_range_m": f"{minimum:.2f}", "threshold_m": f"{threshold:.2f}"}))

    last_seen = {}
    for kind, stamp, _ in events:
        if kind in ("lidar", "camera", "imu", "odometry"):
            last_seen[kind] = stamp
    if last_seen:
        latest = max(last_seen.values())
        for sensor, stamp in last_seen.items():
            gap = trunc_div(latest - stamp, NS)
            if gap > 1:
                found.append(failure("sensor_dropout", latest, "high",
                                     f"{sensor} sensor stopped reporting {float(gap):.2f}s ago", 0.8,
                                     [sensor], {"sensor": sensor, "gap_seconds": f"{float(gap):.2f}"}))

    times = [stamp for kind, stamp, _ in events if kind in ("lidar", "camera", "odometry")]
    if len(times) > 10:
        times.sort(key=lambda stamp: stamp // NS)
        gaps = []
        for earlier, later in zip(times, times[1:]):
            millis = trunc_div(later - earlier, 1_000_000)
            if millis >= 0:
                gaps.append(millis / 1000.0)
        if gaps:
            mean = sum(gaps) / len(gaps)
            largest = max(gaps)
            if largest > 3.0 * mean:
                found.append(failure("communication_loss", times[-1], "high",
                                     f"Communication dropout detected: max gap {largest:.3f}s "
                                     f"(avg: {mean:.3f}s)", 0.75, ["communication", "network"],
                                     {"max_gap_s": f"{largest:.3f}", "avg_gap_s": f"{mean:.3f}"}))

    decisions = 0
    for kind, stamp, _ in events:
        if kind == "decision":
            decisions += 1
            if decisions > 20:
                found.append(failure("navigation_deadlock", stamp, "high",
                                     f"Navigation deadlock: {decisions} replans detected", 0.75,
                                     ["planner", "navigation"], {"replan_count": str(decisions)}))
                break

    for kind, stamp, confidence in events:
        if kind == "pose" and confidence is not None and confidence < 0.5:
            found.append(failure("localization_loss", stamp, "high",
                                 f"Localization confidence low: {f32(confidence * 100.0):.1f}%", 0.8,
                                 ["localization", "odometry"], {"confidence": f"{confidence:.2f}"}))

    track = [(stamp, xy) for kind, stamp, xy in events if kind == "odometry"]
    if len(track) > 20:
        n = len(track)
        duration = trunc_div(track[-1][0] - track[0][0], NS)
        (x0, y0), (x1, y1) = track[0][1], track[-1][1]
        displacement = math.sqrt((x1 - x0) ** 2 + (y1 - y0) ** 2)
        changes = 0
        for (_, (ax, ay)), (_, (bx, by)), (_, (cx, cy)) in zip(track, track[1:], track[2:]):
            if (bx - ax) * (cx - bx) + (by - ay) * (cy - by) < 0:
                changes += 1
        if duration >= 6 and changes > n // 3:
            velocity = displacement / max(float(duration), 0.1)
            found.append(failure("oscillation", track[-1][0], "medium",
                                 f"Oscillating movement: {changes} direction changes, velocity "
                                 f"{velocity:.2f} m/s", 0.7, ["navigation", "odometry"],
                                 {"direction_changes": str(changes),
                                  "velocity_m_s": f"{velocity:.2f}"}))

    previous = 0
    for kind, stamp, cells in events:
        if kind != "costmap":
            continue
        current = sum(1 for cell in cells if cell > 128)
        if previous != 0:
            change = f32(f32(abs(current - previous)) / f32(previous))
            if change > f32(0.8):
                found.append(failure("costmap_anomaly", stamp, "low",
                                     f"Costmap sudden change: {current} obstacles (was {previous}), "
                                     f"{f32(change * 100.0):.0f}% change", 0.65,
                                     ["costmap", "perception"],
                                     {"current_obstacles": str(current),
                                      "previous_obstacles": str(previous)}))
        previous = current
    return found


def as_rows(failures) -> list[tuple]:
    return [(f.get_failure_type(), f.get_timestamp(), f.get_severity(), f.get_description(),
             f.get_confidence(), f.get_affected_systems(), f.get_evidence()) for f in failures]


def reference_rows(found: list[tuple]) -> list[tuple]:
    rows = []
    for kind, stamp, severity, description, confidence, systems, evidence in found:
        seconds, nanos = divmod(stamp, NS)
        rows.append((kind, float(seconds) + nanos / 1e9, severity, description, confidence,
                     systems, evidence))
    return rows


# ---- Measurement -----------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bag = Path(tmp) / "bench.db3"
        make_bag(bag, args.events)
        mission = core.Mission.from_ros_bag(str(bag))
        events = bag_events(bag)
    assert mission.event_count() == len(events)

    ours = as_rows(mission.detect_failures())
    reference = reference_rows(reference_detect(events))
    assert ours == reference, (ours, reference)
    assert [row[0] for row in ours] == ["sensor_dropout", "communication_loss"], ours

    t_detect = best_of(10, mission.detect_failures)
    t_reference = best_of(3, lambda: reference_detect(events))
    moment = ours[-1][1]
    t_explain = best_of(10, lambda: mission.explain_failure(moment))
    t_actions = best_of(10, lambda: mission.recommend_actions(moment))

    print(f"events: {len(events)}, failures: {[row[0] for row in ours]} (same as the reference)")
    print(f"detect_failures: {t_detect * 1e3:.2f} ms")
    print(f"pure-Python reference / detect_failures: {t_reference / t_detect:.0f}x "
          f"(target >= 100)")
    print(f"explain_failure / detect_failures: {t_explain / t_detect:.2f} (target ~1)")
    print(f"recommend_actions / detect_failures: {t_actions / t_detect:.2f} (target ~1)")


if __name__ == "__main__":
    main()
