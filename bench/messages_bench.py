"""Any-message decoding and ROS 1 loads, against baselines of the same run.

    python bench/messages_bench.py [--minutes M] [--turns N]

The bag: IMU at 200 Hz, odometry at 50 Hz, a 720-ray LaserScan at 10 Hz, written by rosbags as
MCAP and as a ROS 1 bag, chunks uncompressed in both (ros1_load_bench.py also compares lz4
chunks with lz4 chunks, and the realistic recording). Best of three (the two loads: of N interleaved), in this
process, each figure a ratio:
- rosbags deserialising every message / messages() decoding every message   (target >= 10)
- messages() over the whole bag, one field read of each / decoded load      (target <= 2)
- decoded ROS 1 load / decoded MCAP load of the same recording              (target <= 1.2)
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from rosbags.rosbag2 import Reader  # noqa: E402
from scripted import STORE, Scenario  # noqa: E402

import vantorel  # noqa: E402


def best(work, turns: int = 3) -> float:
    times = []
    for _ in range(turns):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=2.0)
    parser.add_argument("--turns", type=int, default=9, help="interleaved loads of each bag")
    args = parser.parse_args()
    seconds = args.minutes * 60
    bag = Scenario()
    bag.imu("/imu/data", 200, 0, seconds)
    bag.odometry("/odom", 50, 0, seconds, position=lambda t: (0.1 * t, math.sin(t)))
    bag.laser("/scan", 10, 0, seconds, rays=720)
    with tempfile.TemporaryDirectory() as folder:
        mcap = bag.write(Path(folder) / "run", storage="mcap")
        ros1 = bag.write_ros1(Path(folder) / "run.bag")

        with Reader(mcap) as reader:
            raw = [(c.msgtype, bytes(data)) for c, _, data in reader.messages()]
        recording = vantorel.open(mcap)

        def rosbags_decode() -> None:
            for msgtype, data in raw:
                STORE.deserialize_cdr(data, msgtype)

        def ours_decode() -> None:
            for _ in recording.messages():
                pass

        def ours_with_field() -> None:
            for _, _, msg in recording.messages():
                _ = msg.header

        theirs = best(rosbags_decode)
        ours = best(ours_decode)
        iterate = best(ours_with_field)
        # The two loads interleaved, best of several: wall time, and CPU time of every thread,
        # which a busy machine disturbs less.
        walls, cpus = {mcap: [], ros1: []}, {mcap: [], ros1: []}
        for _ in range(args.turns):
            for path in (mcap, ros1):
                cpu, wall = time.process_time(), time.perf_counter()
                vantorel.open(path)
                walls[path].append(time.perf_counter() - wall)
                cpus[path].append(time.process_time() - cpu)
        load, ros1_load = min(walls[mcap]), min(walls[ros1])
        cpu_ratio = min(cpus[ros1]) / min(cpus[mcap])

    print(f"{len(raw)} messages")
    print(f"rosbags deserialisation / messages(): {theirs:.3f} s / {ours:.3f} s = "
          f"{theirs / ours:.1f}x (target >= 10)")
    print(f"messages() reading a field / decoded load: {iterate:.3f} s / {load:.3f} s = "
          f"{iterate / load:.2f} (target <= 2)")
    print(f"ROS 1 load / MCAP load: {ros1_load:.3f} s / {load:.3f} s = {ros1_load / load:.2f} "
          f"(target <= 1.2; CPU time {cpu_ratio:.2f}; load average "
          f"{os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
