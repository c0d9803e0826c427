"""Reading MCAP bags: our storage's raw pass against the same bag as SQLite, zstd chunks against
uncompressed ones, and other readers of the same file; and the memory the pass allocates.

    python bench/mcap_bench.py [--build-dir DIR] [--dir FOLDER] [--minutes 10]

--build-dir: where mcap_bench was built (default: $VANTOREL_BUILD_DIR, else build/mcap).

The bag: IMU at 200 Hz, odometry at 50 Hz and a 720-ray LaserScan at 10 Hz for ten minutes
(156,000 messages), written by rosbags three times: MCAP uncompressed, MCAP with zstd chunks
and SQLite. A raw pass visits every message with its payload (bench/mcap_bench.cpp, built with
the C++ tests; best of five runs in one process); its SQLite baseline is one query over the
messages table, the floor of any SQLite storage. The rosbags and mcap package readers run in
this interpreter, best of three. Every figure is a ratio to a baseline measured in this run.
Targets: the MCAP pass no slower than the SQLite one (the decoded load may take 1.2x), zstd
chunks at most 1.5x uncompressed, memory allocated at most two chunks.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import time
from pathlib import Path

import numpy as np
from mcap.reader import make_reader
from rosbags.rosbag2 import Reader, StoragePlugin, Writer
from rosbags.rosbag2.enums import CompressionFormat, CompressionMode
from rosbags.typesys import Stores, get_typestore

NS = 1_000_000_000
START = 1_700_000_000 * NS
STORE = get_typestore(Stores.ROS2_HUMBLE)
T = STORE.types
RNG = np.random.default_rng(7)


def header(stamp, frame):
    sec, nanosec = divmod(stamp, NS)
    return T["std_msgs/msg/Header"](
        stamp=T["builtin_interfaces/msg/Time"](sec=sec, nanosec=nanosec), frame_id=frame
    )


def imu(stamp):
    vector = T["geometry_msgs/msg/Vector3"]
    noise = RNG.normal(0, 0.01, 6)
    return T["sensor_msgs/msg/Imu"](
        header=header(stamp, "imu_link"),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
        orientation_covariance=np.full(9, 0.01),
        angular_velocity=vector(x=noise[0], y=noise[1], z=noise[2]),
        angular_velocity_covariance=np.full(9, 0.001),
        linear_acceleration=vector(x=noise[3], y=noise[4], z=9.81 + noise[5]),
        linear_acceleration_covariance=np.full(9, 0.01),
    )


def odometry(stamp, i):
    geometry = "geometry_msgs/msg/"
    pose = T[geometry + "Pose"](
        position=T[geometry + "Point"](x=i * 0.01, y=np.sin(i * 0.001), z=0.0),
        orientation=T[geometry + "Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
    )
    twist = T[geometry + "Twist"](
        linear=T[geometry + "Vector3"](x=0.5, y=0.0, z=0.0),
        angular=T[geometry + "Vector3"](x=0.0, y=0.0, z=0.01),
    )
    return T["nav_msgs/msg/Odometry"](
        header=header(stamp, "odom"), child_frame_id="base_link",
        pose=T[geometry + "PoseWithCovariance"](pose=pose, covariance=np.full(36, 0.001)),
        twist=T[geometry + "TwistWithCovariance"](twist=twist, covariance=np.full(36, 0.001)),
    )


def scan(stamp):
    ranges = (4.0 + RNG.normal(0, 0.05, 720)).astype(np.float32)
    return T["sensor_msgs/msg/LaserScan"](
        header=header(stamp, "laser"), angle_min=-np.pi, angle_max=np.pi,
        angle_increment=2 * np.pi / 720, time_increment=0.0, scan_time=0.1, range_min=0.1,
        range_max=30.0, ranges=ranges,
        intensities=RNG.integers(0, 255, 720).astype(np.float32),
    )


def messages(minutes):
    """(topic, type, time, CDR bytes) in time order: every 5 ms an IMU sample, every 20 ms an
    odometry update, every 100 ms a scan."""
    for tick in range(minutes * 60 * 200):
        stamp = START + tick * 5_000_000
        yield "/imu/data", "sensor_msgs/msg/Imu", stamp, imu(stamp)
        if tick % 4 == 0:
            yield "/odom", "nav_msgs/msg/Odometry", stamp, odometry(stamp, tick)
        if tick % 20 == 0:
            yield "/scan", "sensor_msgs/msg/LaserScan", stamp, scan(stamp)


def write_bags(folder, minutes):
    """The three bags, written once into `folder` and reused."""
    forms = {
        "mcap": (StoragePlugin.MCAP, CompressionMode.NONE),
        "mcap_zstd": (StoragePlugin.MCAP, CompressionMode.STORAGE),
        "sqlite": (StoragePlugin.SQLITE3, CompressionMode.NONE),
    }
    paths = {name: folder / f"{name}_{minutes}min" for name in forms}
    if all(path.exists() for path in paths.values()):
        return {name: next(path.glob("*.mcap"), None) or next(path.glob("*.db3"))
                for name, path in paths.items()}
    folder.mkdir(parents=True, exist_ok=True)
    writers = {}
    for name, (plugin, mode) in forms.items():
        writer = Writer(paths[name], version=9, storage_plugin=plugin)
        if mode is not CompressionMode.NONE:
            writer.set_compression(mode, CompressionFormat.ZSTD)
        writer.open()
        writers[name] = (writer, {})
    for topic, msgtype, stamp, message in messages(minutes):
        data = STORE.serialize_cdr(message, msgtype)
        for writer, connections in writers.values():
            if topic not in connections:
                connections[topic] = writer.add_connection(topic, msgtype, typestore=STORE)
            writer.write(connections[topic], stamp, data)
    for writer, _ in writers.values():
        writer.close()
    return write_bags(folder, minutes)


def ours(build_dir, path, *flags):
    kind = "--sqlite" if path.suffix == ".db3" else "--mcap"
    done = subprocess.run(
        [str(build_dir / "mcap_bench"), kind, str(path), *flags],
        capture_output=True, text=True, check=True,
    )
    return json.loads(done.stdout)


def best_of(runs, action):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        count = action()
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best, count


def rosbags_pass(path, deserialize):
    def run():
        count = 0
        with Reader(path.parent) as reader:
            for connection, _, raw in reader.messages():
                if deserialize:
                    STORE.deserialize_cdr(raw, connection.msgtype)
                count += 1
        return count

    return run


def mcap_package_pass(path):
    def run():
        with open(path, "rb") as stream:
            return sum(1 for _ in make_reader(stream).iter_messages(log_time_order=False))

    return run


def largest_chunk(path):
    with open(path, "rb") as stream:
        summary = make_reader(stream).get_summary()
    return max(index.uncompressed_size for index in summary.chunk_indexes)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path,
                        default=Path(os.environ.get("VANTOREL_BUILD_DIR", "build/mcap")))
    parser.add_argument("--dir", type=Path, default=Path("/tmp/vantorel-mcap-bench"))
    parser.add_argument("--minutes", type=int, default=10)
    args = parser.parse_args()

    bags = write_bags(args.dir, args.minutes)
    sizes = {name: path.stat().st_size for name, path in bags.items()}
    for path in bags.values():  # every reader starts with the file in the page cache
        ours(args.build_dir, path, "--repeat", "1")
    passes = {name: ours(args.build_dir, path) for name, path in bags.items()}
    counts = {result["messages"] for result in passes.values()}
    assert len(counts) == 1, passes
    sqlite = passes["sqlite"]["seconds"]
    plain = passes["mcap"]["seconds"]
    zstd = passes["mcap_zstd"]["seconds"]

    rosbags_raw, n1 = best_of(3, rosbags_pass(bags["mcap"], deserialize=False))
    rosbags_decoded, n2 = best_of(1, rosbags_pass(bags["mcap"], deserialize=True))
    mcap_raw, n3 = best_of(3, mcap_package_pass(bags["mcap"]))
    assert {n1, n2, n3} == counts, (n1, n2, n3, counts)

    print(f"bag: {counts.pop():,} messages; MCAP {sizes['mcap'] / 1e6:.1f} MB, with zstd chunks "
          f"{sizes['mcap_zstd'] / 1e6:.1f} MB, SQLite {sizes['sqlite'] / 1e6:.1f} MB")
    print(f"raw pass, SQLite query (baseline)      {sqlite * 1e3:8.1f} ms   1.00")
    print(f"raw pass, MCAP uncompressed            {plain * 1e3:8.1f} ms   {plain / sqlite:.2f}"
          "  (target <= 1.00)")
    print(f"raw pass, MCAP zstd chunks             {zstd * 1e3:8.1f} ms   {zstd / sqlite:.2f};"
          f" {zstd / plain:.2f}x uncompressed (target <= 1.5)")
    print(f"rosbags, raw messages of the MCAP      {rosbags_raw * 1e3:8.1f} ms   "
          f"ours {rosbags_raw / plain:.0f}x faster (zstd: {rosbags_raw / zstd:.0f}x)")
    print(f"rosbags, deserialising every message   {rosbags_decoded * 1e3:8.1f} ms   "
          f"ours (raw) {rosbags_decoded / plain:.0f}x faster")
    print(f"mcap package, raw messages             {mcap_raw * 1e3:8.1f} ms   "
          f"ours {mcap_raw / plain:.0f}x faster")
    for name in ("mcap", "mcap_zstd"):
        memory = ours(args.build_dir, bags[name], "--memory")["peak_anonymous_growth"]
        chunk = largest_chunk(bags[name])
        print(f"memory allocated by the pass, {name:9s} {memory / 1e6:6.2f} MB = "
              f"{memory / chunk:.2f} chunks of {chunk / 1e6:.2f} MB (target <= 2)")


if __name__ == "__main__":
    main()
