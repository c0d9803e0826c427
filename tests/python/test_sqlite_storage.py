"""The SQLite storage over bags that an independent writer (rosbags) wrote: every row, its size
and its payload, plain and compressed message by message."""

import contextlib
import os
import sqlite3
import subprocess
from pathlib import Path

import pytest
import zstandard

rosbag2 = pytest.importorskip("rosbags.rosbag2", reason="rosbags (a test extra) is not installed")
typesys = pytest.importorskip("rosbags.typesys")
from rosbags.rosbag2.enums import CompressionFormat, CompressionMode, StoragePlugin  # noqa: E402

NS = 1_000_000_000
TYPES = typesys.get_typestore(typesys.Stores.ROS2_HUMBLE)
STRING = "std_msgs/msg/String"
TIME = "builtin_interfaces/msg/Time"


def probe(path, *flags):
    build_dir = os.environ.get("VANTOREL_BUILD_DIR")
    if not build_dir:
        pytest.skip("VANTOREL_BUILD_DIR is not set: no build with the storage probe to run")
    done = subprocess.run([str(Path(build_dir) / "sqlite_storage_probe"), *flags, str(path)],
                          capture_output=True, text=True, timeout=120)
    lines = [line.split("\t") for line in done.stdout.splitlines()]
    assert done.returncode == 0, done.stdout + done.stderr
    topics = [tuple(fields[1:]) for fields in lines if fields[0] == "topic"]
    messages = [(int(topic), int(time), int(size), bytes.fromhex(payload))
                for kind, topic, time, size, payload in
                (fields for fields in lines if fields[0] == "message")]
    return topics, messages


def recorded(folder: Path, compression) -> tuple[Path, list]:
    """Two topics written interleaved; returns the database and (topic, time, CDR) in order."""
    writer = rosbag2.Writer(folder, version=9, storage_plugin=StoragePlugin.SQLITE3)
    if compression:
        writer.set_compression(CompressionMode.MESSAGE, CompressionFormat.ZSTD)
    written = []
    with writer:
        chatter = writer.add_connection("/chatter", STRING, typestore=TYPES)
        clock = writer.add_connection("/clock", TIME, typestore=TYPES)
        for i in range(300):
            if i % 3:
                cdr = TYPES.serialize_cdr(TYPES.types[STRING](data="hello " * (i % 40)), STRING)
                writer.write(chatter, i * NS // 10, cdr)
                written.append((0, i * NS // 10, bytes(cdr)))
            else:
                cdr = TYPES.serialize_cdr(TYPES.types[TIME](sec=i, nanosec=7), TIME)
                writer.write(clock, i * NS // 10 + 1, cdr)
                written.append((1, i * NS // 10 + 1, bytes(cdr)))
    (database,) = folder.glob("*.db3")
    return database, written


def stored_sizes(database: Path) -> list[int]:
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True)) as con:
        return [size for (size,) in con.execute("SELECT length(data) FROM messages ORDER BY id")]


@pytest.mark.parametrize("compression", [None, "zstd"], ids=["plain", "zstd messages"])
def test_storage_yields_exactly_the_rows_written(tmp_path, compression):
    database, written = recorded(tmp_path / "bag", compression)
    topics, messages = probe(database)
    assert topics == [("/chatter", STRING, "cdr"), ("/clock", TIME, "cdr")]
    sizes = stored_sizes(database)
    # Payloads come as stored; the recording inflates messages compressed one by one.
    inflate = zstandard.ZstdDecompressor().decompress if compression else bytes
    assert [(topic, time, inflate(payload)) for topic, time, _, payload in messages] == written
    assert [size for _, _, size, _ in messages] == sizes
    if compression:
        assert sizes != [len(cdr) for _, _, cdr in written]  # the sizes stored, compressed

    _, without_payloads = probe(database, "--no-payload")
    assert without_payloads == [(topic, time, size, b"") for topic, time, size, _ in messages]
