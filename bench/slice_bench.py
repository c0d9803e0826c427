"""A ten-second slice of a ten-minute bag against the full load of the same bag, in one run.

    python bench/slice_bench.py [--minutes M] [--keep DIR] [--bag PATH ...] [--rounds N]

The bag: IMU at 200 Hz, odometry at 50 Hz, a 720-ray LaserScan at 10 Hz (156,000 messages in
10 minutes), written by rosbags as SQLite, as MCAP and as MCAP with zstd chunks. For each, the
decoded load of ten seconds in the middle (`vantorel.open(bag, start=..., end=...)`) and of
one topic over those ten seconds, as a share of the full decoded load; every load in one
interpreter, taking turns, best of five. Target: a ten-second slice at most 5% of a full load.
`--bag` measures given recordings instead (big_bag_bench.py's realistic one, say), sliced in
their middle.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
from scripted import Scenario  # noqa: E402

import vantorel  # noqa: E402

NS = 1_000_000_000
TARGET = 0.05


def write_bags(folder: Path, minutes: float) -> dict[str, Path]:
    seconds = minutes * 60
    bag = Scenario()
    bag.imu("/imu", 200, 0, seconds)
    bag.odometry("/odom", 50, 0, seconds, position=lambda t: (0.1 * t, 0.0))
    bag.laser("/scan", 10, 0, seconds, rays=720)
    return {
        "sqlite3": bag.write(folder / "sqlite", storage="sqlite3"),
        "mcap": bag.write(folder / "mcap", storage="mcap"),
        "mcap zstd": bag.write(folder / "mcap_zstd", storage="mcap", compression="storage"),
    }


def best(load, rounds: int) -> float:
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        recording = load()
        recording.mission.event_count()
        times.append(time.perf_counter() - started)
    return min(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--keep", type=Path, help="write the bags here and keep them")
    parser.add_argument("--bag", type=Path, action="append", help="measure this recording")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as temporary:
        folder = args.keep or Path(temporary)
        folder.mkdir(parents=True, exist_ok=True)
        if args.bag:
            bags = {os.fspath(path): path for path in args.bag}
        else:
            print(f"writing a {args.minutes:g}-minute bag three times ...", file=sys.stderr)
            bags = write_bags(folder, args.minutes)
        results = {}
        for storage, path in bags.items():
            whole = vantorel.open(path, decode=False)
            middle = whole.start_ns + (whole.end_ns - whole.start_ns) // 2 - 5 * NS
            window = {"start": middle, "end": middle + 10 * NS}
            topic = next((t.name for t in whole.topics if t.name.endswith("scan")),
                         whole.topics[0].name)
            full = part = one = float("inf")
            for _ in range(args.rounds):  # taking turns, so that neither gets a warmer cache
                full = min(full, best(lambda: vantorel.open(path), args.rounds))
                part = min(part, best(lambda: vantorel.open(path, **window), args.rounds))
                one = min(one, best(lambda: vantorel.open(path, topics=topic, **window),
                                    args.rounds))
            sliced = vantorel.open(path, **window)
            results[storage] = {
                "full_s": round(full, 4), "slice_s": round(part, 4),
                "slice_share": round(part / full, 4), "one_topic_share": round(one / full, 4),
                "slice_events": sliced.mission.event_count(), "warnings": sliced.warnings,
                "within_target": part / full <= TARGET,
            }
            print(f"{storage:10} full {full * 1000:8.1f} ms  10 s slice {part * 1000:7.1f} ms "
                  f"({part / full:.1%})  one topic {one / full:.1%}", file=sys.stderr)
        print(json.dumps(results, indent=2))
        return 0 if all(r["within_target"] for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
