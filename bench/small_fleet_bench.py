"""A fleet of many small bags: the default local run against a plain loop, in one run.

    python bench/small_fleet_bench.py [--bags 64]

Each bag (written by rosbags): 30 s of IMU at 200 Hz, odometry at 50 Hz and a LaserScan at
10 Hz. Figures (each in a fresh interpreter, workers' start included, interleaved, best of
five):
- `fleet.analyze(folder)` with its defaults / a plain loop making the same analysis of each
  bag (open, incidents, failures, positions) in one process              (target <= 1.0)
- for reference: `fleet.analyze(folder, workers=<cores>)` (local workers, not this process),
  and a process pool of 8 doing the same loop.
"""

from __future__ import annotations

import argparse
import os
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
    import os
    import sys
    from pathlib import Path
    from concurrent.futures import ProcessPoolExecutor
    import vantorel
    from vantorel import fleet

    def one(path):
        # The analysis the fleet makes of each bag, without the fleet around it.
        return fleet.summarize_bag(str(path))

    if __name__ == "__main__":
        kind, root = sys.argv[1], Path(sys.argv[2])
        bags = sorted(root.iterdir())
        if kind == "fleet":
            fleet.analyze(root, progress=False)
        elif kind == "workers":
            fleet.analyze(root, progress=False, workers=os.cpu_count())
        elif kind == "loop":
            [one(bag) for bag in bags]
        else:
            with ProcessPoolExecutor(8) as pool:
                list(pool.map(one, bags))
    """
)


def timed(kinds: list[str], root: Path, script: Path, runs: int = 5) -> dict[str, float]:
    """The fastest of `runs` runs of each kind, interleaved: a load on the machine from
    elsewhere weighs on each alike."""
    best = dict.fromkeys(kinds, float("inf"))
    for _ in range(runs):
        for kind in kinds:
            start = time.perf_counter()
            subprocess.run([sys.executable, str(script), kind, str(root)], check=True)
            best[kind] = min(best[kind], time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bags", type=int, default=64)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vantorel-bench-") as folder:
        root = Path(folder) / "fleet"
        scenario = (Scenario().imu("/imu/data", 200, 0, 30)
                    .odometry("/odom", 50, 0, 30, position=lambda t: (0.1 * t, 0.0))
                    .laser("/scan", 10, 0, 30, ranges=lambda t: 5.0))
        for index in range(args.bags):
            scenario.write(root / f"bag_{index:03d}")
        script = Path(folder) / "child.py"
        script.write_text(CHILD)
        load_before = os.getloadavg()[0]
        best = timed(["fleet", "loop", "workers", "pool"], root, script)
        print(f"default fleet run / plain loop  {best['fleet'] / best['loop']:6.2f}  <= 1.0")
        print(f"fleet on {os.cpu_count()} workers / plain loop  "
              f"{best['workers'] / best['loop']:6.2f}")
        print(f"(seconds: fleet {best['fleet']:.2f}, loop {best['loop']:.2f}, fleet on workers "
              f"{best['workers']:.2f}, pool of 8 {best['pool']:.2f}; load average "
              f"{load_before:.1f} to {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
