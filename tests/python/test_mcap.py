"""MCAP files from independent writers (rosbags, the mcap package and its ROS 2 writer) read by
our storage give the topics and, in file order, the messages that the mcap package's own
stream reader finds in them; files cut short give the messages of their intact chunks and
count the bytes they could not read."""

import dataclasses
import io
import json
import struct
import subprocess
import zlib

import pytest

np = pytest.importorskip("numpy")
rosbag2 = pytest.importorskip("rosbags.rosbag2", reason="rosbags (a test extra) is not installed")
typesys = pytest.importorskip("rosbags.typesys")
mcap_writer = pytest.importorskip("mcap.writer", reason="mcap (a test extra) is not installed")
mcap_stream = pytest.importorskip("mcap.stream_reader")
mcap_records = pytest.importorskip("mcap.records")
mcap_exceptions = pytest.importorskip("mcap.exceptions")
ros2_writer = pytest.importorskip("mcap_ros2.writer", reason="mcap-ros2-support is not installed")
zstandard = pytest.importorskip("zstandard")

from rosbags.rosbag2.enums import CompressionFormat, CompressionMode, StoragePlugin  # noqa: E402
from probes import built_probe
from scripted import header  # noqa: E402

NS = 1_000_000_000
START = 1_700_000_000 * NS
STORE = typesys.get_typestore(typesys.Stores.ROS2_HUMBLE)
T = STORE.types
MAGIC = b"\x89MCAP0\r\n"


def probe_path():
    return built_probe("storage_probe")


def probe(path, *flags, ok=True):
    """What the storage reads in one pass; read in parts, it must give the same."""
    def run(*more):
        done = subprocess.run(
            [str(probe_path()), *flags, *more, str(path)], capture_output=True, text=True,
            timeout=120,
        )
        assert (done.returncode == 0) == ok, done.stdout + done.stderr
        return json.loads(done.stdout)

    whole = run()
    parted = run("--parts")
    parted.pop("parts", None)
    assert parted == whole
    return whole


def parts_of(path, *flags):
    done = subprocess.run([str(probe_path()), "--parts", *flags, str(path)], capture_output=True,
                          text=True, timeout=120)
    return json.loads(done.stdout)["parts"]


def imu(stamp):
    vector = T["geometry_msgs/msg/Vector3"]
    return T["sensor_msgs/msg/Imu"](
        header=header(stamp, "imu"),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0),
        orientation_covariance=np.zeros(9),
        angular_velocity=vector(x=stamp % 7 * 0.1, y=0.0, z=0.0),
        angular_velocity_covariance=np.zeros(9),
        linear_acceleration=vector(x=0.0, y=0.0, z=9.8),
        linear_acceleration_covariance=np.zeros(9),
    )


def scan(stamp, rays):
    ranges = np.linspace(0.5, 5.0, rays, dtype=np.float32) + np.float32(stamp % 11) * 0.01
    return T["sensor_msgs/msg/LaserScan"](
        header=header(stamp, "laser"), angle_min=-1.5, angle_max=1.5, angle_increment=0.01,
        time_increment=0.0, scan_time=0.1, range_min=0.1, range_max=30.0,
        ranges=ranges, intensities=np.zeros(rays, dtype=np.float32),
    )


def log(stamp, text):
    return T["rcl_interfaces/msg/Log"](
        stamp=T["builtin_interfaces/msg/Time"](sec=stamp // NS, nanosec=stamp % NS), level=20,
        name="planner", msg=text, file="planner.cpp", function="plan", line=7,
    )


def stream(count=600):
    """(topic, type, log time, message) in writing order: three topics interleaved, scans of
    varying length, and a log whose times run backwards, so file order is not time order."""
    out = []
    for i in range(count):
        stamp = START + i * 10_000_000
        out.append(("/imu/data", "sensor_msgs/msg/Imu", stamp, imu(stamp)))
        if i % 5 == 0:
            out.append(("/scan", "sensor_msgs/msg/LaserScan", stamp, scan(stamp, 90 + i % 37)))
        if i % 50 == 0:
            back = START + (count - i) * 10_000_000
            out.append(("/rosout", "rcl_interfaces/msg/Log", back, log(back, f"step {i}")))
    return out


def cdr(msgtype, message):
    return bytes(STORE.serialize_cdr(message, msgtype))


def msgdef(msgtype):
    return STORE.generate_msgdef(msgtype, ros_version=2)[0]


def write_rosbags(folder, mode):
    writer = rosbag2.Writer(folder, version=9, storage_plugin=StoragePlugin.MCAP)
    if mode is not CompressionMode.NONE:
        writer.set_compression(mode, CompressionFormat.ZSTD)
    with writer:
        connections = {}
        for topic, msgtype, stamp, message in stream():
            if topic not in connections:
                connections[topic] = writer.add_connection(topic, msgtype, typestore=STORE)
            writer.write(connections[topic], stamp, cdr(msgtype, message))
    return next(folder.glob("*.mcap*"))


def write_mcap(path, publishers=1, late=False, **options):
    """The mcap package's generic writer; `publishers` channels per topic. `late`: a topic
    first heard a few chunks in, and one declared after it that never speaks, so that
    declarations stand inside chunks between messages."""
    with open(path, "wb") as out:
        writer = mcap_writer.Writer(out, **options)
        writer.start(profile="ros2", library="test")
        channels = {}
        messages = stream()
        if late:
            at = len(messages) // 20
            messages[at:at] = [("/late", "rcl_interfaces/msg/Log", START, log(START, "late"))]
            silent = writer.register_schema("std_msgs/msg/Empty", "ros2msg", b"")
            messages[at + 20:at + 20] = [(None, silent, 0, None)]
        for number, (topic, msgtype, stamp, message) in enumerate(messages):
            if topic is None:
                writer.register_channel("/silent", "cdr", msgtype)
                continue
            if topic not in channels:
                schema = writer.register_schema(msgtype, "ros2msg", msgdef(msgtype).encode())
                channels[topic] = [
                    writer.register_channel(topic, "cdr", schema) for _ in range(publishers)
                ]
            channel = channels[topic][number % publishers]
            writer.add_message(channel, stamp, cdr(msgtype, message), stamp)
        writer.finish()
    return path


def plain(message):
    """A rosbags message as the dicts and lists that the ROS 2 writer takes."""
    if isinstance(message, np.ndarray):
        return message.tolist()
    if dataclasses.is_dataclass(message):
        return {f.name: plain(getattr(message, f.name)) for f in dataclasses.fields(message)}
    return message


def write_ros2(path, finish=True, **options):
    """The mcap package's ROS 2 writer, which serialises from the message definition itself."""
    out = open(path, "wb")
    writer = ros2_writer.Writer(out, **options)
    schemas = {}
    for topic, msgtype, stamp, message in stream():
        if msgtype not in schemas:
            schemas[msgtype] = writer.register_msgdef(msgtype, msgdef(msgtype))
        writer.write_message(
            topic, schemas[msgtype], plain(message), log_time=stamp, publish_time=stamp
        )
    if finish:
        writer.finish()
    out.close()
    return path


NO_SUMMARY = dict(
    index_types=mcap_writer.IndexType.NONE, repeat_channels=False, repeat_schemas=False,
    use_statistics=False, use_summary_offsets=False,
)


def reference(data):
    """Topics and messages [topic, log time, size, CRC-32] in file order, as the mcap package's
    stream reader finds them, up to where the data stops making sense."""
    schemas, channels, messages = {}, {}, []
    try:
        for record in mcap_stream.StreamReader(io.BytesIO(data), validate_crcs=True).records:
            if isinstance(record, mcap_records.Schema):
                schemas[record.id] = record.name
            elif isinstance(record, mcap_records.Channel):
                channels.setdefault(record.id, record)
            elif isinstance(record, mcap_records.Message):
                payload = record.data
                topic = channels[record.channel_id].topic
                messages.append([topic, record.log_time, len(payload), zlib.crc32(payload)])
            elif isinstance(record, mcap_records.DataEnd):
                break
    except (mcap_exceptions.EndOfFile, mcap_exceptions.McapError, struct.error):
        pass
    topics = {
        (c.topic, schemas.get(c.schema_id, ""), c.message_encoding) for c in channels.values()
    }
    return topics, messages


def ours(result):
    topics = [(t["name"], t["type"], t["serialization_format"]) for t in result["topics"]]
    names = [t[0] for t in topics]
    messages = [[names[m[0]], m[1], m[2], m[4]] for m in result["messages"]]
    return topics, messages


def flip_summary_crc(path):
    data = bytearray(path.read_bytes())
    crc_at = len(data) - len(MAGIC) - 4
    data[crc_at] ^= 0xFF
    path.write_bytes(data)
    return path


# name -> (writes the file into a folder, probe flags, a warning that must be given or None)
FILES = {
    "rosbags, uncompressed": (lambda d: write_rosbags(d / "bag", CompressionMode.NONE), [], None),
    "rosbags, zstd chunks": (lambda d: write_rosbags(d / "bag", CompressionMode.STORAGE), [], None),
    "rosbags, zstd messages": (
        lambda d: write_rosbags(d / "bag", CompressionMode.MESSAGE), [], None),
    "rosbags, zstd file": (
        lambda d: write_rosbags(d / "bag", CompressionMode.FILE), ["--decompress-file"], None),
    "mcap, lz4 chunks, two publishers a topic": (
        lambda d: write_mcap(d / "f.mcap", publishers=2, chunk_size=4096,
                             compression=mcap_writer.CompressionType.LZ4), [], None),
    "mcap, zstd chunks": (
        lambda d: write_mcap(d / "f.mcap", chunk_size=8192,
                             compression=mcap_writer.CompressionType.ZSTD), [], None),
    "mcap, zstd chunks, late declarations between messages": (
        lambda d: write_mcap(d / "f.mcap", late=True, chunk_size=4096,
                             compression=mcap_writer.CompressionType.ZSTD), [], None),
    "mcap, uncompressed chunks without CRCs": (
        lambda d: write_mcap(d / "f.mcap", chunk_size=2048, enable_crcs=False,
                             compression=mcap_writer.CompressionType.NONE), [], None),
    "mcap, no chunks": (lambda d: write_mcap(d / "f.mcap", use_chunking=False), [], None),
    "mcap, no summary": (
        lambda d: write_mcap(d / "f.mcap", chunk_size=4096,
                             compression=mcap_writer.CompressionType.LZ4, **NO_SUMMARY), [], None),
    "mcap, no chunks and no summary": (
        lambda d: write_mcap(d / "f.mcap", use_chunking=False, **NO_SUMMARY), [], None),
    "mcap, summary without channels": (
        lambda d: write_mcap(d / "f.mcap", chunk_size=4096, repeat_channels=False,
                             repeat_schemas=False), [], None),
    # The schemas stand only in the data section: in chunks, or at its top level.
    "mcap, summary repeating channels only": (
        lambda d: write_mcap(d / "f.mcap", chunk_size=4096, repeat_schemas=False,
                             compression=mcap_writer.CompressionType.ZSTD), [], None),
    "mcap, summary repeating channels only, no chunks": (
        lambda d: write_mcap(d / "f.mcap", use_chunking=False, repeat_schemas=False), [], None),
    "mcap, summary failing its CRC": (
        lambda d: flip_summary_crc(write_mcap(d / "f.mcap", chunk_size=4096)), [],
        "read from the start instead"),
    "ros2 writer, lz4 chunks": (
        lambda d: write_ros2(d / "f.mcap", chunk_size=4096,
                             compression=mcap_writer.CompressionType.LZ4), [], None),
    "ros2 writer, never finished": (
        lambda d: write_ros2(d / "f.mcap", finish=False, chunk_size=4096), [],
        "ends without its footer"),
}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    made = {}

    def get(name):
        if name not in made:
            folder = tmp_path_factory.mktemp("mcap")
            made[name] = FILES[name][0](folder)
        return made[name]

    return get


@pytest.mark.parametrize("name", list(FILES))
def test_messages_and_topics_are_the_writers(written, name):
    path = written(name)
    _, flags, warning = FILES[name]
    data = path.read_bytes()
    if "--decompress-file" in flags:
        data = zstandard.ZstdDecompressor().stream_reader(io.BytesIO(data)).read()
    expected_topics, expected_messages = reference(data)
    result = probe(path, *flags)
    topics, messages = ours(result)
    assert result["storage_id"] == "mcap"
    assert len(set(topics)) == len(topics)
    assert set(topics) == expected_topics
    # A writer that never finished leaves its last chunk unwritten.
    assert len(messages) == len(stream()) + ("late" in name) or "never finished" in name
    assert len(messages) > len(stream()) // 2
    assert messages == expected_messages
    assert all(m[2] == m[3] for m in result["messages"])  # every payload was given
    assert result["unread_tail_bytes"] == 0
    if warning is None:
        assert result["warnings"] == []
    else:
        assert len(result["warnings"]) == 1 and warning in result["warnings"][0]


@pytest.mark.parametrize("name", list(FILES))
def test_every_file_is_read_in_parts_too(written, name):
    """So that probe(), which compares a read in parts with one pass, compares something."""
    _, flags, _ = FILES[name]
    assert parts_of(written(name), *flags) >= 2


@pytest.mark.parametrize("name", [
    "rosbags, zstd messages", "mcap, lz4 chunks, two publishers a topic", "rosbags, zstd chunks",
    "mcap, zstd chunks, late declarations between messages", "mcap, summary repeating channels only",
])
def test_unwanted_payloads_are_counted_with_their_sizes(written, name):
    path = written(name)
    flags = FILES[name][1]
    full = probe(path, *flags)
    bare = probe(path, *flags, "--no-payload")
    assert [m[:3] for m in bare["messages"]] == [m[:3] for m in full["messages"]]
    assert {m[3] for m in bare["messages"]} == {0}
    assert bare["warnings"] == full["warnings"]


def compressed_chunks(data):
    """(start, end) of the compressed records of each chunk, in file order."""
    out = []
    for start, end, opcode in segments(data):
        if opcode == 0x06:
            at = start + 9 + 8 + 8 + 8 + 4
            (name_length,) = struct.unpack_from("<I", data, at)
            at += 4 + name_length + 8
            out.append((at, end))
    return out


@pytest.mark.parametrize("name", [
    "mcap, zstd chunks", "mcap, zstd chunks, late declarations between messages",
])
def test_a_chunk_whose_payloads_nobody_wants_is_timed_from_its_indexes(written, tmp_path, name):
    """Its compressed bytes spoiled, a read without payloads still gives every message with its
    size, while a read of its payloads fails on it."""
    data = bytearray(written(name).read_bytes())
    whole = probe(written(name))
    start, end = compressed_chunks(bytes(data))[-2]
    data[start:end] = bytes(end - start)
    spoiled = tmp_path / "spoiled.mcap"
    spoiled.write_bytes(data)
    bare = probe(spoiled, "--no-payload")
    assert [m[:3] for m in bare["messages"]] == [m[:3] for m in whole["messages"]]
    assert "does not decompress" in probe(spoiled, ok=False)["error"]


def segments(data):
    """(start, end, what) of the top-level parts of a whole MCAP file, walked by hand."""
    parts = [(0, len(MAGIC), "magic")]
    at = len(MAGIC)
    while True:
        opcode, length = struct.unpack_from("<BQ", data, at)
        parts.append((at, at + 9 + length, opcode))
        at += 9 + length
        if opcode == 0x02:
            break
    parts.append((at, at + len(MAGIC), "magic"))
    assert at + len(MAGIC) == len(data)
    return parts


def cut_points(data):
    """Where a crashed recorder may have stopped, and how many bytes of the file that leaves
    unread: the bytes of the part the cut falls in."""
    parts = segments(data)
    chunks = [p for p in parts if p[2] == 0x06]
    data_end = next(p for p in parts if p[2] == 0x0F)
    summary = [p for p in parts if p[0] >= data_end[1] and p[2] != 0x02 and p[2] != "magic"]
    footer = next(p for p in parts if p[2] == 0x02)
    middle = chunks[len(chunks) // 2]
    # where -> (cut, what the warning calls the place)
    points = {
        "inside the header": (parts[1][0] + 5, "inside the header"),
        "inside the first chunk": ((chunks[0][0] + chunks[0][1]) // 2, "inside a chunk"),
        "inside a middle chunk": ((middle[0] + middle[1]) // 2, "inside a chunk"),
        "in a chunk's prefix": (chunks[-1][0] + 4, "inside a chunk"),
        "right after the data end": (data_end[1], "ends without its footer"),
        "inside the summary": ((summary[0][0] + summary[-1][1]) // 2, "inside the summary"),
        "inside the footer": (footer[0] + 11, "inside the footer"),
        "inside the closing magic": (len(data) - 3, "inside the closing magic"),
    }
    unread = {}
    for name, (cut, _) in points.items():
        start = next(p[0] for p in parts if p[0] <= cut < p[1])
        unread[name] = cut - start if cut > start else 0
    return points, unread


@pytest.mark.parametrize("name", ["rosbags, zstd chunks", "mcap, lz4 chunks, two publishers a topic"])
def test_a_file_cut_short_gives_its_intact_chunks_and_counts_the_rest(written, tmp_path, name):
    data = written(name).read_bytes()
    if name.startswith("rosbags"):
        # rosbags writes 1 MiB chunks; its small bag is one chunk: cut a bigger one.
        data = write_rosbags_chunks(tmp_path)
    points, unread = cut_points(data)
    assert len([p for p in segments(data) if p[2] == 0x06]) >= 3
    for where, (cut, place) in points.items():
        path = tmp_path / "cut.mcap"
        path.write_bytes(data[:cut])
        expected_topics, expected_messages = reference(data[:cut])
        result = probe(path)
        topics, messages = ours(result)
        assert messages == expected_messages, where
        assert set(topics) >= expected_topics, where
        assert result["unread_tail_bytes"] == unread[where], where
        assert len(result["warnings"]) == 1, (where, result["warnings"])
        assert place in result["warnings"][0], where
        if unread[where]:
            assert f"{unread[where]} bytes" in result["warnings"][0], where


def write_rosbags_chunks(folder):
    writer = rosbag2.Writer(folder / "big", version=9, storage_plugin=StoragePlugin.MCAP)
    writer.set_compression(CompressionMode.STORAGE, CompressionFormat.ZSTD)
    with writer:
        connection = writer.add_connection("/scan", "sensor_msgs/msg/LaserScan", typestore=STORE)
        for i in range(1500):
            stamp = START + i * 100_000_000
            writer.write(connection, stamp, cdr("sensor_msgs/msg/LaserScan", scan(stamp, 720)))
    return (folder / "big" / "big.mcap").read_bytes()


def corrupt(data, where):
    data = bytearray(data)
    data[where] ^= 0x5A
    return bytes(data)


def first_chunk(data):
    return next(p for p in segments(data) if p[2] == 0x06)


@pytest.mark.parametrize(
    "name, make, error",
    [
        ("empty", lambda files: b"", "empty"),
        ("another format", lambda files: b"SQLite format 3\x00" + bytes(100), "bad magic"),
        ("another major version", lambda files: b"\x89MCAP1\r\n" + bytes(40), "bad magic"),
        (
            "a chunk failing its CRC",
            lambda files: corrupt(
                files("mcap, uncompressed chunks without CRCs", crcs=True),
                first_chunk(files("mcap, uncompressed chunks without CRCs", crcs=True))[1] - 30),
            "CRC",
        ),
        (
            "a damaged lz4 chunk",
            lambda files: corrupt(
                files("ros2 writer, lz4 chunks"), first_chunk(files("ros2 writer, lz4 chunks"))[0] + 80),
            "chunk at byte",
        ),
    ],
)
def test_a_damaged_file_is_one_clear_error(written, tmp_path, name, make, error):
    def files(file_name, crcs=False):
        if crcs:
            return write_mcap(tmp_path / "crc.mcap", chunk_size=2048,
                              compression=mcap_writer.CompressionType.NONE).read_bytes()
        return written(file_name).read_bytes()

    path = tmp_path / "bad.mcap"
    path.write_bytes(make(files))
    result = probe(path, ok=False)
    assert error in result["error"]
    assert "\n" not in result["error"]


def write_with_records(path, **options):
    """A few IMU messages, two attachments (one of them empty) and two metadata records."""
    with open(path, "wb") as out:
        writer = mcap_writer.Writer(out, **options)
        writer.start(profile="ros2", library="test")
        schema = writer.register_schema("sensor_msgs/msg/Imu", "ros2msg",
                                        msgdef("sensor_msgs/msg/Imu").encode())
        channel = writer.register_channel("/imu/data", "cdr", schema)
        for i in range(5):
            stamp = START + i * 10_000_000
            writer.add_message(channel, stamp, cdr("sensor_msgs/msg/Imu", imu(stamp)), stamp)
        writer.add_attachment(START - 7, START + 5, "calibration.yaml", "application/yaml",
                              b"camera: {fx: 1}\n")
        writer.add_attachment(START, START + 9, "empty.bin", "", b"")
        writer.add_metadata("robot", {"name": "rover 1", "firmware": "2.4"})
        writer.add_metadata("empty", {})
        writer.finish()
    return path


def test_attachments_and_metadata_of_an_mcap_file(tmp_path):
    import vantorel
    from vantorel.summary import Attachment, MetadataRecord

    recording = vantorel.open(write_with_records(tmp_path / "records.mcap"))
    assert recording.attachments == [
        Attachment("calibration.yaml", "application/yaml", START + 5, 16),
        Attachment("empty.bin", "", START + 9, 0),
    ]
    assert recording.metadata == [MetadataRecord("robot", {"name": "rover 1", "firmware": "2.4"}),
                                  MetadataRecord("empty", {})]


def test_without_a_summary_the_records_are_not_listed_and_that_is_said(tmp_path, caplog):
    import vantorel

    recording = vantorel.open(write_with_records(tmp_path / "bare.mcap", **NO_SUMMARY))
    assert recording.attachments == [] and recording.metadata == []
    assert any("keeps no summary section" in r.getMessage() for r in caplog.records)


def test_a_sqlite_bag_has_no_attachments_nor_metadata(tmp_path):
    import vantorel
    from bagfactory import sensor_bag

    recording = vantorel.open(sensor_bag(tmp_path / "run.db3", {"lidar": [NS, 2 * NS]}))
    assert recording.attachments == [] and recording.metadata == []


@pytest.mark.parametrize("compression", ["ZSTD", "LZ4", "NONE"])
def test_a_load_on_many_cores_equals_one_on_one_core(tmp_path, compression):
    """Hundreds of small chunks, each read in parts of their own, around two scans whose chunk
    inflates beyond a part and whose payload is larger than a batch: every message in order."""
    from vantorel.recording import _open

    path = tmp_path / "f.mcap"
    messages = stream(1200)
    huge = (START + 3 * NS + 1, START + 7 * NS + 1)  # off the grid of the other scans
    for at, stamp in zip((len(messages) // 3, 2 * len(messages) // 3), huge):
        messages.insert(at, ("/scan", "sensor_msgs/msg/LaserScan", stamp, scan(stamp, 700_000)))
    with open(path, "wb") as out:
        writer = mcap_writer.Writer(out, chunk_size=8192,
                                    compression=mcap_writer.CompressionType[compression])
        writer.start(profile="ros2", library="test")
        channels = {}
        for topic, msgtype, stamp, message in messages:
            if topic not in channels:
                schema = writer.register_schema(msgtype, "ros2msg", msgdef(msgtype).encode())
                channels[topic] = writer.register_channel(topic, "cdr", schema)
            writer.add_message(channels[topic], stamp, cdr(msgtype, message), stamp)
        writer.finish()
    one = _open(path, decode=True, cores=1)
    many = _open(path, decode=True, cores=15)
    assert one.mission.to_json() == many.mission.to_json()
    assert [(t.name, t.count, t.undecodable) for t in one.topics] == \
        [(t.name, t.count, t.undecodable) for t in many.topics]
    assert {t.name: t.count for t in many.topics}["/scan"] == 1200 // 5 + 2
    for stamp in huge:
        assert np.array_equal(many.at(stamp).robot.scan.ranges, scan(stamp, 700_000).ranges)
