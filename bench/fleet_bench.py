"""Fleet analysis on a local Dask cluster: 32 tasks of one 156,000-message bag.

    python bench/fleet_bench.py [--tasks 32] [--workers W] [--bag DIR]

The bag (written by rosbags, 10 minutes): IMU at 200 Hz, odometry at 50 Hz, a 720-ray
LaserScan at 10 Hz, 156,000 messages. Each task opens, decodes and diagnoses it, as the fleet
command does for every bag. Cluster start-up is left out: each cluster is started and every
worker has imported vantorel before the clock starts.

Figures, each a ratio to a baseline of the same run:
- speed-up: the 32 tasks on one worker process over the same tasks on W = min(8, cores)
  worker processes (target: at least 0.6 W);
- scheduling overhead per bag: on the one-worker cluster, the wall time less the analysis time
  the tasks measured inside the worker, per bag, over one bag's analysis (target: at most 5 %);
- for reference, the speed-up of the same tasks on bare processes (a process pool, no
  scheduler) at the same time: what the machine itself allows while others share it.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

from dask.distributed import Client, LocalCluster

from vantorel import fleet

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

MINUTES = 10


def write_bag(path: Path) -> Path:
    from scripted import Scenario

    end = MINUTES * 60
    bag = Scenario()
    bag.imu("/imu/data", 200, 0, end)
    bag.odometry("/odom", 50, 0, end, position=lambda t: (0.5 * t, 0.0))
    bag.laser("/scan", 10, 0, end, rays=720,
              ranges=lambda t: 0.4 if int(t) % 60 == 30 else 6.0)  # a close pass each minute
    return bag.write(path)


def peak_memory_of_one_analysis(bag: Path) -> int:
    """Bytes: the largest resident set of a process that imports vantorel and analyses `bag`."""
    code = ("import resource, sys; from vantorel import fleet; fleet.summarize_bag(sys.argv[1]);"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
    done = subprocess.run([sys.executable, "-c", code, os.fspath(bag)], check=True,
                          capture_output=True, text=True)
    return int(done.stdout) * 1024


def timed_run(workers: int, bags: list[Path]) -> tuple[float, list[fleet.MissionRow]]:
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(workers)
        client.run(lambda: __import__("vantorel.fleet"))
        started = time.perf_counter()
        rows = fleet.run_tasks(client, bags)
        return time.perf_counter() - started, rows


def _warm(_: int) -> None:
    import vantorel.fleet  # noqa: F401


def bare_processes(workers: int, bags: list[Path]) -> float:
    """The same tasks on `workers` plain processes: what the machine gives without a
    scheduler, with the load of its other users at the time."""
    with ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        list(pool.map(_warm, range(workers)))
        started = time.perf_counter()
        list(pool.map(fleet.summarize_bag, [os.fspath(bag) for bag in bags]))
        return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, default=32)
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count() or 1))
    parser.add_argument("--bag", type=Path, help="the bag folder to use or write (kept)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        bag = args.bag or Path(scratch) / "ten_minutes"
        if not bag.exists():
            started = time.perf_counter()
            write_bag(bag)
            print(f"wrote {bag} in {time.perf_counter() - started:.1f} s")
        check = fleet.summarize_bag(os.fspath(bag))
        if "error" in check:
            raise SystemExit(f"the bag does not load: {check['error']}")
        print(f"bag: {check['messages']} messages, {sum(check['failures'].values())} failures, "
              f"{len(check['incidents'])} incidents; one analysis in the caller "
              f"{check['seconds']:.2f} s")
        memory = peak_memory_of_one_analysis(bag)
        print(f"one analysis in a fresh process: peak resident memory {memory / 2**20:.0f} MiB "
              f"(bag files {sum(f.stat().st_size for f in bag.iterdir()) / 2**20:.0f} MiB)")
        bags = [bag] * args.tasks
        load = os.getloadavg()[0]
        one, one_rows = timed_run(1, bags)
        many, many_rows = timed_run(args.workers, bags)
        bare_one = bare_processes(1, bags)
        bare_many = bare_processes(args.workers, bags)
        for rows in (one_rows, many_rows):
            failed = [row.error for row in rows if not row.ok]
            if failed:
                raise SystemExit(f"a task failed: {failed[0]}")

    analysis = [row.seconds for row in one_rows]
    per_bag = statistics.mean(analysis)
    overhead = (one - sum(analysis)) / args.tasks
    speedup = one / many
    print(f"load average before the runs: {load:.1f} on {os.cpu_count()} cores")
    print(f"{args.tasks} tasks on 1 worker: {one:.2f} s (analysis {per_bag:.3f} s a bag)")
    print(f"{args.tasks} tasks on {args.workers} workers: {many:.2f} s "
          f"(analysis {statistics.mean(r.seconds for r in many_rows):.3f} s a bag)")
    print(f"speed-up: {speedup:.2f}x = {speedup / args.workers:.2f} W "
          f"(target >= 0.6 W = {0.6 * args.workers:.1f}x)")
    print(f"the same tasks on bare processes: 1 in {bare_one:.2f} s, {args.workers} in "
          f"{bare_many:.2f} s, speed-up {bare_one / bare_many:.2f}x; Dask reaches "
          f"{speedup / (bare_one / bare_many):.2f} of it")
    print(f"scheduling overhead per bag: {1000 * overhead:.1f} ms = "
          f"{100 * overhead / per_bag:.2f} % of its analysis (target <= 5 %)")


if __name__ == "__main__":
    main()
