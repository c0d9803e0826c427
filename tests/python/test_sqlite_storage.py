"""The SQLite storage over bags that an independent writer (rosbags) wrote: every row, its size
and its payload, plain and compressed message by message."""

import contextlib
import sqlite3
import subprocess
from pathlib import Path

import pytest
import zstandard

rosbag2 = pytest.importorskip("rosbags.rosbag2", reason="rosbags (a test extra) is not installed")
typesys = pytest.importorskip("rosbags.typesys")
from rosbags.rosbag2.enums import CompressionFormat, CompressionMode, StoragePlugin  # noqa: E402
from probes import built_probe

NS = 1_000_000_000
TYPES = typesys.get_typestore(typesys.Stores.ROS2_HUMBLE)
STRING = "std_msgs/msg/String"
TIME = "builtin_interfaces/msg/Time"


def probe(path, *flags):
    done = subprocess.run([str(built_probe("sqlite_storage_probe")), *flags, str(path)],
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


def parted_probe(path, *flags) -> tuple[int, list[str]]:
    """The count of parts a read in three readers' parts had, and the probe's other lines."""
    lines = probe_lines(path, "--parts", "3", *flags)
    (parts,) = [int(line.split("\t")[1]) for line in lines if line.startswith("parts\t")]
    return parts, [line for line in lines if not line.startswith("parts\t")]


def probe_lines(path, *flags) -> list[str]:
    done = subprocess.run([str(built_probe("sqlite_storage_probe")), *flags, str(path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    return done.stdout.splitlines()


def many_rows(folder: Path) -> Path:
    """9,000 messages on three topics, then rows no recorder writes: ids below zero and above
    the rest, a gap, rows naming no topic, a text and a real time, a text payload."""
    writer = rosbag2.Writer(folder, version=9, storage_plugin=StoragePlugin.SQLITE3)
    with writer:
        connections = [writer.add_connection(f"/topic_{k}", STRING, typestore=TYPES)
                       for k in range(3)]
        for i in range(9000):
            cdr = TYPES.serialize_cdr(TYPES.types[STRING](data="x" * (i % 97)), STRING)
            writer.write(connections[i % 3], i * NS // 100, cdr)
    (database,) = folder.glob("*.db3")
    with contextlib.closing(sqlite3.connect(database)) as con, con:
        con.execute("DELETE FROM messages WHERE id BETWEEN 3000 AND 3600")
        con.executemany("INSERT INTO messages (id, topic_id, timestamp, data) VALUES (?, ?, ?, ?)",
                        [(-7, 1, 5, b"\x00\x01\x00\x00first"), (0, 2, 6, b"zero"),
                         (4000 + 9000, 99, 7, b"no topic"), (12_000, 1, "soon", b"text time"),
                         (12_001, 2, 8.5, b"real time"), (12_002, 3, 9, "text payload"),
                         (40_000, 1, 10, b"\x00\x01\x00\x00last")])
    return database


READS = [(), ("--no-payload",), ("--want", "0"), ("--start", "1:3"),
         ("--want", "0", "--start", "2:5")]


@pytest.mark.parametrize("far_row", [None, 2**62], ids=["dense ids", "one id far beyond"])
def test_a_read_in_parts_gives_the_rows_and_notes_of_one_pass(tmp_path, far_row):
    database = many_rows(tmp_path / "bag")
    if far_row:
        with contextlib.closing(sqlite3.connect(database)) as con, con:
            con.execute("INSERT INTO messages VALUES (?, 1, 11, x'00010000')", (far_row,))
    for flags in READS:
        whole = probe_lines(database, *flags)
        parts, parted = parted_probe(database, *flags)
        assert parts >= 2, flags
        assert parted == whole, flags
        assert sum(line.startswith("message") for line in whole) > 8000
        assert any(line.startswith("warning") for line in whole)


def test_a_read_in_parts_is_refused_where_it_could_differ(tmp_path):
    """Read through a write-ahead log, another connection may see a later commit; a column
    named rowid hides the row ids; a table without row ids has none to split."""
    cases = {}
    log = many_rows(tmp_path / "log")
    cases["write-ahead log"] = log
    shadowed = many_rows(tmp_path / "shadowed")
    without = many_rows(tmp_path / "without")
    with contextlib.closing(sqlite3.connect(shadowed)) as con, con:
        con.execute("ALTER TABLE messages ADD COLUMN rowid INTEGER")
        con.execute("UPDATE messages SET rowid = 10000 - id")
    cases["a column named rowid"] = shadowed
    with contextlib.closing(sqlite3.connect(without)) as con, con:
        con.executescript(
            "CREATE TABLE m2 (id INTEGER PRIMARY KEY, topic_id INTEGER, timestamp INTEGER, "
            "data BLOB) WITHOUT ROWID; INSERT INTO m2 SELECT * FROM messages; "
            "DROP TABLE messages; ALTER TABLE m2 RENAME TO messages;")
    cases["no row ids"] = without
    writer = sqlite3.connect(log)
    try:
        writer.execute("PRAGMA journal_mode=WAL")
        writer.execute("INSERT INTO messages VALUES (50000, 1, 12, x'00010000')")
        writer.commit()
        assert Path(f"{log}-wal").exists()
        for name, database in cases.items():
            for flags in READS:
                parts, parted = parted_probe(database, *flags)
                assert parts == 0, name
                assert parted == probe_lines(database, *flags), name
    finally:
        writer.close()


@pytest.mark.parametrize(("declared", "stored", "matches"), [
    ("", 1.0, True),       # no affinity: a REAL equal to the id
    ("", 1.5, False),
    ("", "1", False),      # no affinity: a TEXT never equals an integer
    ("REAL", 1, True),     # stored as 1.0
    ("TEXT", 1, True),     # stored as '1', compared as text
    ("TEXT", 1.0, False),  # stored as '1.0'
    ("NUMERIC", "1x", False),  # stays TEXT: not the number it starts with
])
def test_both_readers_match_topic_ids_by_sqlite_rules(tmp_path, declared, stored, matches):
    import vantorel
    from vantorel import _core

    path = tmp_path / "odd_ids.db3"
    con = sqlite3.connect(path)
    con.executescript(
        "CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT, type TEXT,"
        " serialization_format TEXT, offered_qos_profiles TEXT);"
        f"CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id {declared}, timestamp INTEGER,"
        " data BLOB);")
    con.execute("INSERT INTO topics VALUES (1, '/scan', 'sensor_msgs/msg/LaserScan', 'cdr', '')")
    con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, x'00')",
                    [(stored, t * 1_000_000_000) for t in range(1, 6)])
    con.commit()
    con.close()
    published = _core.Mission.from_ros_bag(str(path)).event_count()
    ours = vantorel.open(path, decode=False).mission
    assert published == (5 if matches else 0)
    assert ours.event_count() == published
