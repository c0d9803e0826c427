"""Writes the seed corpus of the MCAP fuzz target: small files from the writers whose output
the storage meets (rosbags, the mcap package and its ROS 2 writer), in each layout they
write, plus one copy cut short and one compressed per message.

    python tests/fuzz/make_mcap_corpus.py [out_dir]   (default tests/fuzz/corpus/mcap)
"""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import test_mcap as files  # noqa: E402
from rosbags.rosbag2.enums import CompressionMode  # noqa: E402

COUNT = 12  # messages of the stream: a few kilobytes a file


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent / "corpus" / "mcap"
    out.mkdir(parents=True, exist_ok=True)
    original = files.stream
    files.stream = lambda count=COUNT: original(count)
    w = files.mcap_writer
    shapes = {
        "lz4_chunks": lambda d: files.write_mcap(
            d / "f.mcap", publishers=2, chunk_size=1024, compression=w.CompressionType.LZ4),
        "zstd_chunks": lambda d: files.write_mcap(
            d / "f.mcap", chunk_size=1024, compression=w.CompressionType.ZSTD),
        "plain_chunks": lambda d: files.write_mcap(
            d / "f.mcap", chunk_size=1024, compression=w.CompressionType.NONE),
        "unchunked": lambda d: files.write_mcap(d / "f.mcap", use_chunking=False),
        "no_summary": lambda d: files.write_mcap(
            d / "f.mcap", chunk_size=1024, compression=w.CompressionType.NONE,
            **files.NO_SUMMARY),
        "ros2_writer": lambda d: files.write_ros2(
            d / "f.mcap", chunk_size=1024, compression=w.CompressionType.LZ4),
        "rosbags_plain": lambda d: files.write_rosbags(d / "bag", CompressionMode.NONE),
        "rosbags_zstd": lambda d: files.write_rosbags(d / "bag", CompressionMode.STORAGE),
        "rosbags_zstd_messages": lambda d: files.write_rosbags(d / "bag", CompressionMode.MESSAGE),
    }
    for name, write in shapes.items():
        with tempfile.TemporaryDirectory() as folder:
            data = write(Path(folder)).read_bytes()
        (out / f"{name}.mcap").write_bytes(data)
        if name == "lz4_chunks":
            (out / "cut_in_a_chunk.mcap").write_bytes(data[: len(data) // 3])


if __name__ == "__main__":
    main()
