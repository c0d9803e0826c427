"""Writes the seed corpus of the ROS 1 fuzz target: small bags written by rosbags with chunks
uncompressed, bz2 and lz4, several chunks each, of the analysed types, plus one left unclosed and one cut short.

    python tests/fuzz/make_ros1_corpus.py [out_dir]   (default tests/fuzz/corpus/ros1)
"""

from __future__ import annotations

import struct
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from scripted import Scenario  # noqa: E402


def scenario() -> Scenario:
    bag = Scenario()
    bag.laser("/scan", 5, 0, 1, rays=8)
    bag.odometry("/odom", 5, 0, 1)
    bag.rosout([(0.5, 30, "driver", "lidar timeout")])
    # The other analysed types with arrays of messages, empty ones among them.
    bag.imu("/imu", 5, 0, 1)
    bag.tf("/tf", 5, 0, 1, transforms=lambda t: [("odom", "base_link", t, 0.0, 0.1)])
    bag.path("/plan", 2, 0, 1, poses=lambda t: [(0.0, 0.0), (t, 1.0)][: int(t * 4) % 3])
    bag.diagnostics("/diagnostics", 2, 0, 1, statuses=lambda t: [(2, "lidar", "timeout", "l1")])
    bag.navsat("/fix", 2, 0, 1)
    bag.battery("/battery", 2, 0, 1, percentage=lambda t: 0.5)
    return bag


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent / "corpus" / "ros1"
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        for compression in (None, "bz2", "lz4"):
            path = Path(folder) / f"{compression or 'plain'}.bag"
            data = scenario().write_ros1(path, compression=compression,
                                         chunk_bytes=1024).read_bytes()
            (out / path.name).write_bytes(data)
    # A recorder that never closed the bag: index position 0, no index section, a cut chunk.
    at = data.index(b"index_pos=") + len(b"index_pos=")
    (index,) = struct.unpack_from("<Q", data, at)
    unclosed = bytearray(data[: index * 3 // 4])
    struct.pack_into("<Q", unclosed, at, 0)
    (out / "unclosed.bag").write_bytes(bytes(unclosed))
    (out / "cut_in_the_index.bag").write_bytes(data[: (index + len(data)) // 2])


if __name__ == "__main__":
    main()
