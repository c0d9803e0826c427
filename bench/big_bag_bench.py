"""A realistic robot bag, decoded, against reading its file: the figures of big bags.

    python bench/big_bag_bench.py [--minutes M] [--keep DIR]

The bag (written by rosbags, as SQLite, MCAP and MCAP with zstd chunks): a 720-ray LaserScan
at 10 Hz, a 20,000-point cloud at 10 Hz, a raw 320x240 camera at 10 Hz, IMU at 200 Hz,
odometry at 50 Hz, a localizer's pose at 1 Hz. Each figure is a ratio to a baseline of the
same run, every load in a fresh interpreter, the loads taking turns, best of five:
- decoded MCAP load / `cat` of the file from the page cache              (target <= 3)
- decoded SQLite load / Python's sqlite3 fetching every payload          (target <= 1.0)
- decoded zstd MCAP load / uncompressed MCAP load                         (target <= 2)
- peak resident memory of the decoded MCAP load, per GB of file          (target: flat, <= 512 MB
  for a 2.9 GB file)
- `vantorel info` as a whole process                                      (target <= 0.3 s)
- timing-only zstd MCAP load / timing-only uncompressed MCAP load: the chunks are timed from
  their message indexes, never inflated                                   (target <= 2)
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from decoded_load_bench import clouds, measure, only_file  # noqa: E402


def realistic(minutes: float):
    seconds = minutes * 60
    return (clouds(seconds, points=20_000)
            .laser("/scan", 10, 0, seconds, ranges=lambda t: 5.0, rays=720)
            .image("/camera/image_raw", 10, 0, seconds, width=320, height=240)
            .imu("/imu/data", 200, 0, seconds)
            .odometry("/odom", 50, 0, seconds, position=lambda t: (0.1 * t, 0.0))
            .amcl_pose("/amcl_pose", 1, 0, seconds))


def best_process(command: list[str], runs: int = 5) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=2.0)
    parser.add_argument("--keep", type=Path, help="write the bags here and keep them")
    args = parser.parse_args()
    root = args.keep or Path(tempfile.mkdtemp(prefix="vantorel-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    try:
        bags = {}
        for name, storage, compression in [("sqlite", "sqlite3", None), ("mcap", "mcap", None),
                                           ("mcap-zstd", "mcap", "storage")]:
            folder = root / name
            if not folder.exists():
                realistic(args.minutes).write(folder, storage=storage, compression=compression)
            bags[name] = folder
        mcap_file = only_file(bags["mcap"], ".mcap")
        sqlite_file = only_file(bags["sqlite"], ".db3")
        cat = best_process(["cat", str(mcap_file)])
        decoded_sqlite, fetch, mcap, mcap_zstd = measure(
            ("decoded", bags["sqlite"]), ("fetch", sqlite_file), ("decoded", bags["mcap"]),
            ("decoded", bags["mcap-zstd"]))
        timing, timing_zstd = measure(("timing-only", bags["mcap"]),
                                      ("timing-only", bags["mcap-zstd"]))
        info = best_process([sys.executable, "-m", "vantorel", "info", str(bags["mcap"])])
        gb = mcap_file.stat().st_size / 1e9
        peak_mb = (mcap["held"] + mcap["peak_beyond"]) / 1e6
        rows = [
            ("MCAP file (GB)", f"{gb:.2f}", ""),
            ("decoded MCAP load / cat of the file", f"{mcap['load'] / cat:.2f}", "<= 3"),
            ("decoded SQLite load / sqlite3 payload fetch",
             f"{decoded_sqlite['load'] / fetch['load']:.2f}", "<= 1.0"),
            ("decoded zstd MCAP / uncompressed MCAP", f"{mcap_zstd['load'] / mcap['load']:.2f}",
             "<= 2"),
            ("peak memory of the decoded MCAP load (MB)", f"{peak_mb:.0f}", "flat"),
            ("vantorel info, whole process (s)", f"{info:.3f}", "<= 0.3"),
            ("timing-only zstd MCAP / uncompressed MCAP",
             f"{timing_zstd['load'] / timing['load']:.2f}", "<= 2"),
        ]
        width = max(len(name) for name, _, _ in rows)
        for name, value, target in rows:
            print(f"{name.ljust(width)}  {value:>8}  {target}")
        print(f"(seconds: cat {cat:.3f}, mcap {mcap['load']:.3f}, zstd {mcap_zstd['load']:.3f}, "
              f"sqlite {decoded_sqlite['load']:.3f}, fetch {fetch['load']:.3f}, timing-only mcap "
              f"{timing['load']:.3f}, zstd {timing_zstd['load']:.3f})")
    finally:
        if args.keep is None:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
