"""Memory held by a loaded Mission, per event, on a 1M-event bag.

    python bench/mission_memory_bench.py [--events N]

Measures the process's resident memory before loading and after (with the load's transient
buffers released), in a fresh interpreter, and compares it with the 32-byte event record.
Target: at most 64 bytes per event.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from queries_bench import make_bag  # noqa: E402

PROBE = textwrap.dedent(
    """
    import gc, sys
    import vantorel._core as core

    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    path = sys.argv[1]
    core.Mission.from_ros_bag(path)  # map SQLite and warm the allocator once
    gc.collect()
    before = rss()
    mission = core.Mission.from_ros_bag(path)
    gc.collect()
    print(rss() - before, mission.event_count())
    """
)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        bag = Path(tmp) / "bench.db3"
        make_bag(bag, args.events)
        out = subprocess.run([sys.executable, "-c", PROBE, str(bag)], check=True,
                             capture_output=True, text=True).stdout.split()
    growth, events = int(out[0]), int(out[1])
    print(f"{events} events: mission holds {growth / events:.1f} bytes per event "
          f"({growth / 2**20:.1f} MiB); target <= 64")


if __name__ == "__main__":
    main()
