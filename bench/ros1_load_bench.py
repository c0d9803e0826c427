"""A ROS 1 bag's decoded load against the same recording as MCAP, chunks compressed alike.

    python bench/ros1_load_bench.py [--bag robot|realistic|both] [--minutes M] [--turns N]
                                    [--keep DIR]

Each recording is written by rosbags as MCAP (uncompressed chunks) and as a ROS 1 bag
(uncompressed and lz4 chunks, 1 MB each); the lz4 MCAP is the uncompressed one rewritten by
the `mcap` library with lz4 chunks of the same size (rosbags writes MCAP chunks uncompressed or
zstd only). Pairs compared: none with none, lz4 with lz4. The loads take turns in this process,
best of N: wall time and CPU time of every thread (which a busy machine disturbs less), as
ratios ROS 1 / MCAP (target <= 1.2 for each pair).
- robot: IMU at 200 Hz, odometry at 50 Hz, a 720-ray LaserScan at 10 Hz (2 minutes)
- realistic: big_bag_bench.py's recording with clouds and images (1 minute, 340 MB)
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
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from scripted import Scenario  # noqa: E402

import vantorel  # noqa: E402

CHUNK_BYTES = 1 << 20


def robot(minutes: float) -> Scenario:
    seconds = minutes * 60
    bag = Scenario()
    bag.imu("/imu/data", 200, 0, seconds)
    bag.odometry("/odom", 50, 0, seconds, position=lambda t: (0.1 * t, math.sin(t)))
    bag.laser("/scan", 10, 0, seconds, rays=720)
    return bag


def mcap_as_lz4(source: Path, target: Path) -> Path:
    """The MCAP file `source`, its records rewritten with lz4 chunks."""
    from mcap.reader import make_reader
    from mcap.writer import CompressionType, Writer

    with open(source, "rb") as inp, open(target, "wb") as out:
        reader = make_reader(inp)
        writer = Writer(out, chunk_size=CHUNK_BYTES, compression=CompressionType.LZ4)
        header = reader.get_header()
        writer.start(profile=header.profile, library=header.library)
        schemas: dict[int, int] = {}
        channels: dict[int, int] = {}
        for schema, channel, message in reader.iter_messages(log_time_order=False):
            if schema is not None and schema.id not in schemas:
                schemas[schema.id] = writer.register_schema(schema.name, schema.encoding,
                                                            schema.data)
            if channel.id not in channels:
                channels[channel.id] = writer.register_channel(
                    channel.topic, channel.message_encoding,
                    schemas.get(channel.schema_id, 0), channel.metadata)
            writer.add_message(channels[channel.id], message.log_time, message.data,
                               message.publish_time, message.sequence)
        writer.finish()
    return target


def bags(name: str, scenario: Scenario, root: Path) -> dict[str, Path]:
    """The recording's four files under root/name, written once (kept files are reused)."""
    folder = root / name
    folder.mkdir(parents=True, exist_ok=True)
    mcap_folder = folder / "mcap"
    if not mcap_folder.exists():
        scenario.write(mcap_folder, storage="mcap")
    (mcap_none,) = mcap_folder.glob("*.mcap")
    out = {"mcap none": mcap_none}
    out["mcap lz4"] = folder / "lz4.mcap"
    if not out["mcap lz4"].exists():
        mcap_as_lz4(mcap_none, folder / "lz4.mcap.tmp").rename(out["mcap lz4"])
    for compression in ("none", "lz4"):
        path = folder / f"{compression}.bag"
        if not path.exists():
            scenario.write_ros1(folder / f"{compression}.bag.tmp",
                                compression=None if compression == "none" else compression,
                                chunk_bytes=CHUNK_BYTES).rename(path)
        out[f"ros1 {compression}"] = path
    return out


def measure(files: dict[str, Path], turns: int) -> dict[str, tuple[float, float]]:
    walls: dict[str, list[float]] = {kind: [] for kind in files}
    cpus: dict[str, list[float]] = {kind: [] for kind in files}
    for _ in range(turns):
        for kind, path in files.items():
            cpu, wall = time.process_time(), time.perf_counter()
            recording = vantorel.open(path)
            walls[kind].append(time.perf_counter() - wall)
            cpus[kind].append(time.process_time() - cpu)
            del recording
    return {kind: (min(walls[kind]), min(cpus[kind])) for kind in files}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bag", choices=("robot", "realistic", "both"), default="both")
    parser.add_argument("--minutes", type=float, help="2 for robot, 1 for realistic")
    parser.add_argument("--turns", type=int, default=7, help="interleaved loads of each file")
    parser.add_argument("--keep", type=Path, help="write the bags here and keep them")
    args = parser.parse_args()
    chosen = ("robot", "realistic") if args.bag == "both" else (args.bag,)
    with tempfile.TemporaryDirectory() as scratch:
        root = args.keep or Path(scratch)
        for name in chosen:
            if name == "robot":
                scenario = robot(args.minutes or 2.0)
            else:
                from big_bag_bench import realistic

                scenario = realistic(args.minutes or 1.0)
            print(f"{name}: writing (or reusing) its bags under {root / name} ...", flush=True)
            files = bags(name, scenario, root)
            figures = measure(files, args.turns)
            for compression in ("none", "lz4"):
                (mw, mc), (rw, rc) = figures[f"mcap {compression}"], figures[f"ros1 {compression}"]
                print(f"{name}, {compression} chunks: ROS 1 {rw:.3f} s / MCAP {mw:.3f} s = "
                      f"{rw / mw:.2f} wall, CPU {rc:.2f} s / {mc:.2f} s = {rc / mc:.2f} "
                      f"(target <= 1.2; load average {os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
