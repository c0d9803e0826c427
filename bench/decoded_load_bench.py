"""Decoded loads of a 10-minute robot bag in every storage, against baselines of the same run.

    python bench/decoded_load_bench.py [--minutes M] [--frames-gb G] [--keep DIR]

The bag: IMU at 200 Hz, odometry at 50 Hz, a 720-ray LaserScan at 10 Hz (156,000 messages in
10 minutes), written by rosbags as SQLite and as MCAP (uncompressed and with zstd chunks).
Each figure is a ratio to a baseline measured in the same run, every load in a fresh
interpreter, the loads compared taking turns, best of five:
- decoded SQLite load / Python's sqlite3 merely fetching every payload   (target <= 1.0)
- rosbags deserialising every message / decoded SQLite load               (target >= 15)
- decoded MCAP load / decoded SQLite load                                 (target <= 1.2)
- decoded MCAP load with zstd chunks / uncompressed MCAP                  (target <= 1.5)
- rosbags reading the MCAP and deserialising / decoded MCAP load          (target >= 15)
- incidents / decoded SQLite load                                         (target <= 0.5)
- on a bag of 100 kB camera frames: decoded load / payload-free load      (target <= 2)
- on a bag of 30,000-point clouds (one a tenth of a second, for M * 6 seconds): decoded load
  / Python's sqlite3 fetching every payload, where decoding is work rather than memory
- peak memory beyond what the loaded recording holds                      (target < 32 MB)
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from scripted import Scenario  # noqa: E402

CHILD = textwrap.dedent(
    """
    import gc, json, resource, sys, time

    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    kind, path = sys.argv[1], sys.argv[2]
    import vantorel
    from vantorel import Mission
    gc.collect()
    before = rss()
    start = time.perf_counter()
    figures = {}
    if kind == "decoded":
        recording = vantorel.open(path)
        figures["load"] = time.perf_counter() - start
        figures["events"] = recording.mission.event_count()
        gc.collect()
        figures["held"] = rss() - before
        figures["peak_beyond"] = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
                                  - before - figures["held"])
        start = time.perf_counter()
        figures["incidents_found"] = len(recording.incidents())
        figures["incidents"] = time.perf_counter() - start
    elif kind == "timing":
        mission = Mission.from_ros_bag(path)
        figures["load"] = time.perf_counter() - start
    elif kind == "timing-only":
        recording = vantorel.open(path, decode=False)
        figures["load"] = time.perf_counter() - start
    elif kind == "fetch":
        import sqlite3
        connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        for (data,) in connection.execute("SELECT data FROM messages"):
            pass
        figures["load"] = time.perf_counter() - start
    elif kind == "rosbags":
        from pathlib import Path
        from rosbags.highlevel import AnyReader
        from rosbags.typesys import Stores, get_typestore
        count = 0
        with AnyReader([Path(path)],
                       default_typestore=get_typestore(Stores.ROS2_HUMBLE)) as reader:
            for connection, _, raw in reader.messages():
                reader.deserialize(raw, connection.msgtype)
                count += 1
        figures["load"] = time.perf_counter() - start
        figures["events"] = count
    print(json.dumps(figures))
    """
)


def run_child(kind: str, path: Path) -> dict[str, float]:
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(path)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def measure(*loads: tuple[str, Path], runs: int = 5) -> list[dict[str, float]]:
    """The best of `runs` for each load, the loads taking turns so that a slow spell of a
    shared machine falls on all of them alike."""
    best: list[dict[str, float] | None] = [None] * len(loads)
    for _ in range(runs):
        for i, (kind, path) in enumerate(loads):
            figures = run_child(kind, path)
            current = best[i]
            if current is None or figures["load"] < current["load"]:
                best[i] = figures
    return [figures for figures in best if figures is not None]


def robot(minutes: float) -> Scenario:
    seconds = minutes * 60
    return (Scenario()
            .imu("/imu/data", 200, 0, seconds)
            .odometry("/odom", 50, 0, seconds, position=lambda t: (0.1 * t, 0.0))
            .laser("/scan", 10, 0, seconds, ranges=lambda t: 5.0, rays=720))


def frames(gigabytes: float) -> Scenario:
    size = 100_000
    count = int(gigabytes * 1e9 / size)
    width = 200
    return Scenario().image("/camera/image_raw", 10, 0, count / 10, width=width,
                            height=size // (3 * width))


def clouds(seconds: float, points: int = 30_000) -> Scenario:
    """A 10 Hz cloud of `points` x, y, z, intensity points: decoding is work, not memory."""
    import numpy as np
    from scripted import T, header

    rng = np.random.default_rng(7)
    xyz = np.zeros((points, 4), dtype="<f4")
    xyz[:, :2] = rng.uniform(-20, 20, (points, 2))
    xyz[:, 2] = rng.uniform(-1, 3, points)
    data = xyz.view(np.uint8).reshape(-1)
    field = T["sensor_msgs/msg/PointField"]
    fields = [field(name=name, offset=4 * k, datatype=7, count=1)
              for k, name in enumerate(("x", "y", "z", "intensity"))]

    def make(stamp: int, t: float):
        return T["sensor_msgs/msg/PointCloud2"](
            header=header(stamp, "velodyne"), height=1, width=points, fields=fields,
            is_bigendian=False, point_step=16, row_step=16 * points, data=data, is_dense=True)

    return Scenario().add("/velodyne_points", "sensor_msgs/msg/PointCloud2", 10, 0, seconds,
                          make)


def only_file(folder: Path, suffix: str) -> Path:
    (path,) = folder.glob(f"*{suffix}")
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--frames-gb", type=float, default=1.0)
    parser.add_argument("--keep", type=Path, help="write the bags here and keep them")
    args = parser.parse_args()
    root = args.keep or Path(tempfile.mkdtemp(prefix="vantorel-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    try:
        started = time.perf_counter()
        bags = {}
        for name, storage, compression in [("sqlite", "sqlite3", None), ("mcap", "mcap", None),
                                           ("mcap-zstd", "mcap", "storage")]:
            folder = root / name
            if not folder.exists():
                robot(args.minutes).write(folder, storage=storage, compression=compression)
            bags[name] = folder
        frames_folder = root / "frames"
        if not frames_folder.exists():
            frames(args.frames_gb).write(frames_folder)
        clouds_folder = root / "clouds"
        if not clouds_folder.exists():
            clouds(args.minutes * 6).write(clouds_folder)
        print(f"bags written in {time.perf_counter() - started:.0f} s", file=sys.stderr)

        sqlite_file = only_file(bags["sqlite"], ".db3")
        decoded, fetch, mcap, mcap_zstd = measure(
            ("decoded", bags["sqlite"]), ("fetch", sqlite_file), ("decoded", bags["mcap"]),
            ("decoded", bags["mcap-zstd"]))
        rosbags_sqlite, rosbags_mcap = measure(("rosbags", bags["sqlite"]),
                                               ("rosbags", bags["mcap"]), runs=2)
        frames_decoded, frames_timing = measure(("decoded", frames_folder),
                                                ("timing", only_file(frames_folder, ".db3")))
        clouds_decoded, clouds_fetch = measure(("decoded", clouds_folder),
                                               ("fetch", only_file(clouds_folder, ".db3")))

        mb = 1e6
        rows = [
            ("messages", f"{decoded['events']:.0f}", ""),
            ("decoded SQLite load / sqlite3 payload fetch",
             f"{decoded['load'] / fetch['load']:.2f}", "<= 1.0"),
            ("rosbags deserialising / decoded SQLite load",
             f"{rosbags_sqlite['load'] / decoded['load']:.1f}", ">= 15"),
            ("decoded MCAP / decoded SQLite", f"{mcap['load'] / decoded['load']:.2f}", "<= 1.2"),
            ("MCAP zstd chunks / uncompressed MCAP", f"{mcap_zstd['load'] / mcap['load']:.2f}",
             "<= 1.5"),
            ("rosbags on the MCAP / decoded MCAP", f"{rosbags_mcap['load'] / mcap['load']:.1f}",
             ">= 15"),
            ("incidents / decoded SQLite load", f"{decoded['incidents'] / decoded['load']:.2f}",
             "<= 0.5"),
            ("frames bag: decoded load / payload-free load",
             f"{frames_decoded['load'] / frames_timing['load']:.2f}", "<= 2"),
            ("clouds bag: decoded load / sqlite3 payload fetch",
             f"{clouds_decoded['load'] / clouds_fetch['load']:.2f}", ""),
            ("peak beyond the recording, SQLite (MB)", f"{decoded['peak_beyond'] / mb:.1f}",
             "< 32"),
            ("peak beyond the recording, MCAP zstd (MB)",
             f"{mcap_zstd['peak_beyond'] / mb:.1f}", "< 32"),
            ("peak beyond the recording, frames (MB)",
             f"{frames_decoded['peak_beyond'] / mb:.1f}", "< 32"),
        ]
        width = max(len(name) for name, _, _ in rows)
        for name, value, target in rows:
            print(f"{name.ljust(width)}  {value:>8}  {target}")
        print(f"(seconds: decoded {decoded['load']:.3f}, fetch {fetch['load']:.3f}, rosbags "
              f"{rosbags_sqlite['load']:.3f}, mcap {mcap['load']:.3f}, mcap zstd "
              f"{mcap_zstd['load']:.3f}, frames {frames_decoded['load']:.3f} / "
              f"{frames_timing['load']:.3f}, clouds {clouds_decoded['load']:.3f} / "
              f"{clouds_fetch['load']:.3f})")
    finally:
        if args.keep is None:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
