"""Opening a bag of very many topics: each topic's cost must stay small and constant.

    python bench/many_topics_bench.py [--topics 242000] [--types 4]

The bag (SQLite, written with sqlite3) holds N topics of a few standard types, one message
each, as a recorder adding a topic per transaction leaves it. Figures are ratios to a baseline
measured in the same run: sqlite3 itself reading the topics table and every message's topic,
time and payload (what a load cannot do without).
- `vantorel.open(bag)` / baseline
- `vantorel.open(bag).topics` (the Python Topic rows) / baseline
- the same at a quarter of the topics, so that a cost growing faster than the topics shows as
  a ratio rising with N.
"""

from __future__ import annotations

import argparse
import sqlite3
import struct
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests" / "python")]

import vantorel  # noqa: E402
from bagfactory import write_bag  # noqa: E402
from queries_bench import best_of  # noqa: E402

CDR = b"\x00\x01\x00\x00"
# A few standard types and a payload of each.
TYPES = {
    "std_msgs/msg/String": CDR + struct.pack("<I", 6) + b"hello\0",
    "std_msgs/msg/Header": CDR + struct.pack("<iII", 1_700_000_000, 0, 5) + b"base\0",
    "std_msgs/msg/Int32": CDR + struct.pack("<i", 7),
    "geometry_msgs/msg/Point": CDR + struct.pack("<3d", 1.0, 2.0, 3.0),
}
REPEATS = 3


def make_bag(path: Path, topics: int, types: int) -> None:
    names = list(TYPES)[:types]
    write_bag(path,
              [(i, f"/robot_{i % 50}/topic_{i}", names[i % types]) for i in range(1, topics + 1)],
              ((i, 1_700_000_000_000_000_000 + i * 1000, TYPES[names[i % types]])
               for i in range(1, topics + 1)))


def baseline(path: Path) -> None:
    con = sqlite3.connect(path)
    try:
        con.execute("SELECT id, name, type, serialization_format FROM topics").fetchall()
        for _ in con.execute("SELECT topic_id, timestamp, data FROM messages"):
            pass
    finally:
        con.close()


def measure(folder: Path, topics: int, types: int) -> None:
    bag = folder / f"topics_{topics}.db3"
    make_bag(bag, topics, types)
    base = best_of(REPEATS, lambda: baseline(bag))
    opened = best_of(REPEATS, lambda: vantorel.open(bag))
    listed = best_of(REPEATS, lambda: vantorel.open(bag).topics)
    print(f"{topics:>8,} topics  sqlite3 {base:7.3f} s   open {opened:7.3f} s"
          f" ({opened / base:5.2f}x)   open + topics {listed:7.3f} s ({listed / base:5.2f}x)")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--topics", type=int, default=242_000)
    parser.add_argument("--types", type=int, default=len(TYPES), choices=range(1, len(TYPES) + 1))
    args = parser.parse_args()
    started = time.perf_counter()
    with tempfile.TemporaryDirectory() as temporary:
        for topics in (args.topics // 4, args.topics):
            measure(Path(temporary), topics, args.types)
    print(f"({time.perf_counter() - started:.0f} s in all)")


if __name__ == "__main__":
    main()
