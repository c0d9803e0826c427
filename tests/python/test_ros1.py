"""ROS 1 bags (format 2.0) written by rosbags: chunks uncompressed, bz2 and lz4, closed and
unclosed; each reads as the same recording written as ROS 2 does."""

from __future__ import annotations

import json
import struct
from pathlib import Path

import pytest
from scripted import Scenario

import vantorel


def scenario() -> Scenario:
    bag = Scenario()
    bag.laser("/scan", 10, 0, 8, gaps=[(3.0, 4.5)], ranges=lambda t: 0.3 if 5 <= t < 6 else 5.0)
    bag.odometry("/odom", 20, 0, 8, position=lambda t: (0.2 * t, 0.0),
                 velocity=lambda t: (0.2, 0.0))
    bag.imu("/imu/data", 50, 0, 8, gaps=[(6.0, 7.0)])
    bag.navsat("/gps/fix", 1, 0, 8)
    bag.image("/camera/image_raw", 5, 0, 8)
    bag.rosout([(1.0, 30, "driver", "lidar timeout"), (2.0, 40, "planner", "no path")])
    return bag


def summary(recording: vantorel.Recording) -> list[tuple[object, ...]]:
    return [(i.kind, i.topic, i.start, i.end, i.summary) for i in recording.incidents()]


@pytest.fixture(scope="module")
def ros2(tmp_path_factory) -> vantorel.Recording:
    return vantorel.open(scenario().write(tmp_path_factory.mktemp("ros2") / "run",
                                          storage="mcap"))


@pytest.mark.parametrize("compression", [None, "bz2", "lz4"])
def test_ros1_bags_read_as_the_same_recording(tmp_path, ros2, compression):
    recording = vantorel.open(scenario().write_ros1(tmp_path / "run.bag",
                                                    compression=compression))
    assert recording.storage == "ros1"
    assert recording.compression == (f"{compression} chunks" if compression else None)
    assert summary(recording) and summary(recording) == summary(ros2)
    ours = {t.name: (t.count, t.became, t.decoded, t.first, t.last) for t in recording.topics}
    theirs = {t.name: (t.count, t.became, t.decoded, t.first, t.last) for t in ros2.topics}
    assert ours == theirs
    assert [(g.latitude, g.time_ns) for g in recording.gnss] == \
        [(g.latitude, g.time_ns) for g in ros2.gnss]
    assert [(e.level, e.node, e.message) for e in recording.logs] == \
        [(e.level, e.node, e.message) for e in ros2.logs]
    assert recording.mission.event_count() == ros2.mission.event_count()
    # Any message decodes from the connection's own definition, seq and all.
    _, time_ns, scan = next(iter(recording.messages("/scan")))
    assert scan.__msgtype__ == "sensor_msgs/LaserScan" and scan.header.seq == 0
    assert (scan.header.stamp.sec, scan.header.stamp.nanosec) == divmod(time_ns, 10**9)
    assert {t.definition for t in recording.topics} == {"bag"}


def test_an_unclosed_ros1_bag_reads_its_intact_chunks(tmp_path, ros2):
    whole = scenario().write_ros1(tmp_path / "whole.bag", compression="lz4",
                                  chunk_bytes=4096).read_bytes()
    # The bag header's index position is 0 until the recorder closes the bag; the index
    # section and the end of the last chunk are missing.
    index_pos = whole.index(b"index_pos=") + len(b"index_pos=")
    (index,) = struct.unpack_from("<Q", whole, index_pos)
    unclosed = bytearray(whole[: index * 3 // 4])
    struct.pack_into("<Q", unclosed, index_pos, 0)
    path = tmp_path / "unclosed.bag"
    path.write_bytes(bytes(unclosed))
    recording = vantorel.open(path)
    assert recording.unread_tail_bytes > 0
    counts = {t.name: t.count for t in recording.topics}
    full = {t.name: t.count for t in ros2.topics}
    assert set(counts) == set(full)
    assert 0 < sum(counts.values()) < sum(full.values())


@pytest.mark.parametrize("compression", [None, "lz4"])
def test_a_ros1_bag_cut_inside_its_connections_keeps_every_topic(tmp_path, ros2, compression):
    whole = scenario().write_ros1(tmp_path / "whole.bag", compression=compression).read_bytes()
    index_pos = whole.index(b"index_pos=") + len(b"index_pos=")
    (index,) = struct.unpack_from("<Q", whole, index_pos)
    # A recorder that died while closing: the index section ends inside its second connection.
    data_at = index + 4 + struct.unpack_from("<I", whole, index)[0]  # header length, header
    second = data_at + 4 + struct.unpack_from("<I", whole, data_at)[0]
    path = tmp_path / "cut.bag"
    path.write_bytes(whole[:second + 10])
    recording = vantorel.open(path)
    assert {t.name: t.count for t in recording.topics} == {t.name: t.count for t in ros2.topics}
    assert summary(recording) == summary(ros2)


def test_a_ros1_chunk_inflating_past_its_stated_size_is_an_error(tmp_path):
    import bz2

    def record(fields: dict[str, bytes], data: bytes) -> bytes:
        header = b"".join(struct.pack("<I", len(k) + 1 + len(v)) + k.encode() + b"=" + v
                          for k, v in fields.items())
        return struct.pack("<I", len(header)) + header + struct.pack("<I", len(data)) + data

    # 200 bytes of bz2 stating 100 inflate to 32 MB of zeros (a kilobyte inflates to 4 GB).
    bomb = bz2.compress(bytes(32 << 20), 9)
    path = tmp_path / "bomb.bag"
    path.write_bytes(b"#ROSBAG V2.0\n" + record(
        {"op": b"\x03", "index_pos": struct.pack("<Q", 0), "conn_count": struct.pack("<I", 0),
         "chunk_count": struct.pack("<I", 1)}, b" " * 4000) + record(
        {"op": b"\x05", "compression": b"bz2", "size": struct.pack("<I", 100)}, bomb))
    with pytest.raises(vantorel.BagError, match="a bz2 chunk: bz2: decompressed data exceeds"):
        vantorel.open(path)


def test_a_ros1_bag_read_in_parts_is_the_bag_read_in_one_pass(tmp_path):
    from vantorel.recording import _open

    # Parts are 64 KiB of the file at least: these bags make several.
    paths = []
    for compression in (None, "lz4"):
        whole = scenario().write_ros1(tmp_path / f"{compression}.bag", compression=compression,
                                      chunk_bytes=2048)
        cut = tmp_path / f"{compression}-cut.bag"
        cut.write_bytes(whole.read_bytes()[: whole.stat().st_size * 2 // 3])
        paths += [whole, cut]
    for path in paths:
        one, parts = (_open(path, decode=True, cores=cores) for cores in (1, 8))
        assert json.loads(parts.mission.to_json())["events"] == \
            json.loads(one.mission.to_json())["events"]
        assert [(t.name, t.count, t.bytes) for t in parts.topics] == \
            [(t.name, t.count, t.bytes) for t in one.topics]
        assert (parts.unread_tail_bytes, parts._handle.chunk_compression()) == \
            (one.unread_tail_bytes, one._handle.chunk_compression())
    assert one.unread_tail_bytes > 0


def test_a_bag_file_holding_sqlite_reads_as_ros2(tmp_path):
    folder = scenario().write(tmp_path / "run", storage="sqlite3")
    (db3,) = folder.glob("*.db3")
    renamed = db3.rename(tmp_path / "renamed.bag")
    assert vantorel.open(renamed).storage == "sqlite3"


def test_a_ros1_bag_of_an_older_format_is_a_ros1_bag_error(tmp_path):
    old = tmp_path / "old.bag"
    old.write_bytes(b"#ROSBAG V1.2\n" + bytes(64))
    with pytest.raises(vantorel.BagError, match="a ROS 1 bag of a format other than 2.0") as error:
        vantorel.open(old)
    assert error.value.kind == "ros1_bag"


def every_analysed_type() -> Scenario:
    bag = scenario()
    bag.amcl_pose("/amcl_pose", 2, 0, 8)
    bag.image("/camera/large", 2, 0, 8, width=64, height=48)  # pixels past a message's start
    bag.grid("/map", 0.5, 0, 8)
    bag.tf("/tf", 10, 0, 8, transforms=lambda t: [("map", "odom", 0.1 * t, 0.0, 0.2),
                                                   ("odom", "base_link", t, 1.0, -0.1)])
    bag.path("/plan", 1, 0, 8, poses=lambda t: [(0.0, 0.0), (t, 1.0), (2 * t, 2.0)][: int(t) % 4])
    bag.cmd_vel("/cmd_vel", 10, 0, 8, twist=lambda t: (0.3, 0.0, 0.1))
    bag.cmd_vel("/cmd_vel_stamped", 10, 0, 8, twist=lambda t: (0.2, 0.1, 0.0), stamped=True)
    bag.battery("/battery", 1, 0, 8, percentage=lambda t: 0.9 - 0.01 * t)
    bag.diagnostics("/diagnostics", 1, 0, 8, statuses=lambda t: [
        (0, "motor", "ok", "m1"), (2, "lidar", "timeout", "l1")][: int(t) % 3])
    return bag


def test_every_analysed_type_decodes_from_ros1_as_from_ros2(tmp_path):
    # Empty arrays (no plan poses, no statuses) and arrays of messages included.
    ros2 = vantorel.open(every_analysed_type().write(tmp_path / "run", storage="mcap"))
    ros1 = vantorel.open(every_analysed_type().write_ros1(tmp_path / "run.bag"))
    assert all(t.decoded for t in ros1.topics), [t.name for t in ros1.topics if not t.decoded]
    assert json.loads(ros1.mission.to_json())["events"] == \
        json.loads(ros2.mission.to_json())["events"]
    for observations in ("gnss", "logs", "diagnostics"):
        assert getattr(ros1, observations) == getattr(ros2, observations), observations
    assert ros1.warnings == ros2.warnings
    assert summary(ros1) == summary(ros2)


def clouds() -> Scenario:
    """Clouds of no points, of a few (data shorter than 4 KiB), of many, with padded rows, and
    one claiming more points than its data holds."""
    import numpy as np
    from scripted import T, header

    field = T["sensor_msgs/msg/PointField"]
    fields = [field(name=name, offset=4 * k, datatype=7, count=1) for k, name in enumerate("xyz")]
    rng = np.random.default_rng(3)
    shapes = [(1, 0, 0), (1, 100, 0), (1, 3000, 0), (20, 150, 8), (1, 900, 0)]  # padding

    def make(stamp: int, t: float):
        height, width, padding = shapes[int(t * 2) % len(shapes)]
        row_step = 12 * width + padding
        points = rng.uniform(-3, 3, (height, row_step // 4)).astype("<f4")
        data = points.view(np.uint8).reshape(-1)
        if width == 900:
            data = data[: 12 * 800]
        return T["sensor_msgs/msg/PointCloud2"](
            header=header(stamp, "lidar"), height=height, width=width, fields=fields,
            is_bigendian=False, point_step=12, row_step=row_step, data=data, is_dense=True)

    return Scenario().add("/points", "sensor_msgs/msg/PointCloud2", 2, 0, 10, make)


def test_clouds_decode_from_ros1_as_from_ros2(tmp_path):
    # A long cloud's points are read where the bag holds them; inflated or not, read in one pass
    # or in parts, its bins are the MCAP cloud's.
    from vantorel.recording import _open

    ros2 = vantorel.open(clouds().write(tmp_path / "run", storage="mcap"))
    events = json.loads(ros2.mission.to_json())["events"]
    assert len(events) == 16 and len(ros2.warnings) == 1
    for compression in (None, "lz4"):
        (tmp_path / str(compression)).mkdir()
        path = clouds().write_ros1(tmp_path / str(compression) / "run.bag",
                                   compression=compression, chunk_bytes=8192)
        for cores in (1, 8):
            ros1 = _open(path, decode=True, cores=cores)
            assert json.loads(ros1.mission.to_json())["events"] == events, (compression, cores)
            assert ros1.warnings == ros2.warnings
