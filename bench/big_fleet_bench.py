"""A fleet of big bags: eight copies of a realistic bag, and one bag larger than a worker's memory.

    python bench/big_fleet_bench.py [--minutes M] [--copies N] [--workers W] [--keep DIR]

The bag is big_bag_bench's (written by rosbags as MCAP: 20,000-point clouds, a raw camera,
LaserScan, IMU, odometry, a localizer); 1 minute is 0.34 GB, 10 minutes 3.39 GB
(the copies are hard links: the page cache holds the bag once, as it would a
fleet read from memory, and 8 x 3.39 GB need no 27 GB of disk). Every run is a fresh interpreter,
workers' start included; the fleet and the pools interleaved, best of five (--runs). Figures:
- `fleet.analyze(folder, workers=W)` / a plain process pool of W (fork) running the same task
  per bag, each load on the same share of the cores as a fleet's task    (target <= 1.3);
  and against the pool whose loads each take every core (each of the 8 processes starting a
  thread per core, as a load outside a fleet does)
- `fleet.analyze(folder, workers=1)` / `fleet.analyze(folder, workers=W)`: what many workers gain
- the process pool of W / a plain loop over the bags in one process (each load on every core)
- the fleet of W / `cat` of every file from the page cache: the memory-speed floor
- the local run `vantorel fleet` makes by default (a worker per core, each its share of the
  machine's memory): bags analysed, and the largest peak memory of a worker against its limit
- one bag on one worker whose memory limit is below the bag's size: analysed, and its peak.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from big_bag_bench import realistic  # noqa: E402

CHILD = textwrap.dedent(
    """
    import json, os, sys
    from concurrent.futures import ProcessPoolExecutor
    from multiprocessing import get_context
    from pathlib import Path
    from vantorel import fleet
    from vantorel.fleet import task

    def peak():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def memory_run(root, workers, memory_limit):
        # The local run `vantorel fleet` makes by default: a worker per core, each its share
        # of the machine's memory, unless a limit is given.
        pool = fleet.LocalPool(workers, limit=memory_limit)
        rows = pool.run(fleet.find_bags(root))
        return {"bags": len(rows), "ok": sum(row.ok for row in rows),
                "errors": sorted({row.error for row in rows if not row.ok}),
                "peak": pool.peak_resident, "anonymous": pool.peak_anonymous,
                "limit": pool.limit}

    if __name__ == "__main__":
        kind, root, workers = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3])
        bags = sorted(str(bag) for bag in root.iterdir())
        out = {}
        if kind == "fleet":
            rows = fleet.analyze(root, workers=workers, progress=False).missions
            out["ok"] = sum(row.ok for row in rows)
        elif kind == "loop":
            out["ok"] = sum("error" not in fleet.summarize_bag(bag) for bag in bags)
        elif kind in ("pool", "pool-all"):  # fork: the fastest start there is
            if kind == "pool":  # each load on the share of the cores a fleet's task takes
                share = -(-(os.cpu_count() or 1) // workers)
                task.cores_per_task = lambda _: share
            with ProcessPoolExecutor(workers, mp_context=get_context("fork")) as pool:
                out["ok"] = sum("error" not in row for row in pool.map(fleet.summarize_bag, bags))
        elif kind == "defaults":
            out = memory_run(root, os.cpu_count() or 1, None)
        elif kind == "small-worker":
            out = memory_run(root, 1, int(sys.argv[4]))
        print(json.dumps(out))
    """
)


def link_copy(source: Path, target: Path) -> None:
    shutil.copytree(source, target, copy_function=os.link)


def run(script: Path, kind: str, root: Path, workers: int, *more: str) -> tuple[float, dict]:
    start = time.perf_counter()
    done = subprocess.run([sys.executable, str(script), kind, str(root), str(workers), *more],
                          check=True, capture_output=True, text=True)
    return time.perf_counter() - start, json.loads(done.stdout.strip().splitlines()[-1])


def best(script: Path, kinds: list[tuple[str, int]], root: Path, bags: int,
         runs: int) -> dict[tuple[str, int], float]:
    """The fastest of `runs` runs of each (kind, workers), interleaved: a load on the machine
    from elsewhere weighs on each kind alike."""
    fastest = dict.fromkeys(kinds, float("inf"))
    for _ in range(runs):
        for kind, workers in kinds:
            seconds, out = run(script, kind, root, workers)
            if out["ok"] != bags:
                raise SystemExit(f"{kind} with {workers} workers analysed {out['ok']} of {bags}"
                                 " bags")
            fastest[kind, workers] = min(fastest[kind, workers], seconds)
    return fastest


def cat(files: list[Path], runs: int = 3) -> float:
    fastest = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(["cat", *map(str, files)], check=True, stdout=subprocess.DEVNULL)
        fastest = min(fastest, time.perf_counter() - start)
    return fastest


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=1.0, help="of each bag (10: 3.39 GB)")
    parser.add_argument("--copies", type=int, default=8)
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--keep", type=Path, help="write the bags here and keep them")
    parser.add_argument("--runs", type=int, default=5, help="of the fleet and the pools")
    args = parser.parse_args()
    root = args.keep or Path(tempfile.mkdtemp(prefix="vantorel-bench-"))
    root.mkdir(parents=True, exist_ok=True)
    try:
        original = root / "original"
        if not original.exists():
            print(f"writing a {args.minutes:g}-minute bag...", file=sys.stderr)
            realistic(args.minutes).write(original, storage="mcap")
        fleet_root = root / "fleet"
        fleet_root.mkdir(exist_ok=True)
        for index in range(args.copies):
            copy = fleet_root / f"bag_{index:02d}"
            if not copy.exists():
                link_copy(original, copy)
        files = sorted(p for p in fleet_root.rglob("*.mcap"))
        bag_bytes = files[0].stat().st_size
        total = sum(f.stat().st_size for f in files)
        script = root / "child.py"
        script.write_text(CHILD)
        w = args.workers
        print("timing...", file=sys.stderr)
        cat_s = cat(files)
        load_before = os.getloadavg()[0]
        times = best(script, [("fleet", w), ("pool", w), ("pool-all", w)],
                     fleet_root, len(files), args.runs)
        times |= best(script, [("fleet", 1), ("loop", 1)], fleet_root, len(files), 3)
        load_after = os.getloadavg()[0]
        fleet_w, pool_w, pool_all = times["fleet", w], times["pool", w], times["pool-all", w]
        fleet_1, loop = times["fleet", 1], times["loop", 1]
        _, defaults = run(script, "defaults", fleet_root, 0)
        single = root / "single"
        single.mkdir(exist_ok=True)
        if not (single / "original").exists():
            link_copy(original, single / "original")
        # Below the bag's size, yet above what an idle worker holds (Python, vantorel).
        limit = max(int(bag_bytes * 0.75), 300 << 20)
        _, small = run(script, "small-worker", single, 1, str(limit))
        rows = [
            ("bags x size (GB)", f"{len(files)} x {bag_bytes / 1e9:.2f}", ""),
            (f"fleet of {w} workers / process pool of {w}", f"{fleet_w / pool_w:.2f}", "<= 1.3"),
            (f"fleet of {w} / the pool, each load on every core", f"{fleet_w / pool_all:.2f}",
             ""),
            (f"fleet of 1 worker / fleet of {w}", f"{fleet_1 / fleet_w:.2f}", "> 1"),
            (f"process pool of {w} / plain loop in one process", f"{pool_w / loop:.2f}", ""),
            (f"fleet of {w} / cat of every file", f"{fleet_w / cat_s:.2f}", ""),
            ("defaults: bags analysed", f"{defaults['ok']}/{defaults['bags']}", "all"),
            ("defaults: largest worker peak, resident (anonymous) / its memory limit (MB)",
             f"{defaults['peak'] / 1e6:.0f} ({defaults['anonymous'] / 1e6:.0f})/"
             f"{defaults['limit'] / 1e6:.0f}", "< limit"),
            ("one bag, worker limit below its size: analysed, peak/limit (MB)",
             f"{small['ok']}/{small['bags']}, {small['peak'] / 1e6:.0f}/{small['limit'] / 1e6:.0f}",
             "all, < limit"),
        ]
        width = max(len(name) for name, _, _ in rows)
        for name, value, target in rows:
            print(f"{name.ljust(width)}  {value:>14}  {target}")
        print(f"(seconds: cat {cat_s:.2f} for {total / 1e9:.2f} GB, fleet of {w} {fleet_w:.2f}, "
              f"fleet of 1 {fleet_1:.2f}, pool of {w} {pool_w:.2f}, the pool on every core "
              f"{pool_all:.2f}, loop {loop:.2f}; load average {load_before:.1f} to "
              f"{load_after:.1f})")
        for errors in (defaults["errors"], small["errors"]):
            for error in errors:
                print(f"failed: {error}")
    finally:
        if args.keep is None:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
