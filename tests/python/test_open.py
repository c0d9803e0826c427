"""vantorel.open: every form of bag a ROS 2 user has, decoded into what the sensors said."""

import contextlib
import json
import logging
import math
import shutil
import sqlite3

import numpy as np
import pytest

pytest.importorskip("rosbags", reason="rosbags (a test extra) is not installed")

import vantorel
from vantorel import Mission
from scripted import NS, START_NS, STORE, Scenario, T, seconds, write_split


def events_of(mission):
    return json.loads(mission.to_json())["events"]


def the_file(folder):
    (path,) = [p for p in folder.iterdir() if p.name != "metadata.yaml"]
    return path


def rig():
    """A robot driving along x; an obstacle at 0.30 m in the scan from 2 s to 4 s."""
    return (Scenario()
            .laser("/scan", 10, 0, 6, ranges=lambda t: 0.3 if 2 <= t < 4 else 5.0)
            .odometry("/odom", 50, 0, 6, position=lambda t: (0.1 * t, 0.0))
            .imu("/imu/data", 100, 0, 6)
            .image("/camera/image_raw", 10, 0, 6)
            .navsat("/gps/fix", 5, 0, 6, position=lambda t: (48.0 + 1e-5 * t, 11.0))
            .add("/tf", "tf2_msgs/msg/TFMessage", 10, 0, 6,
                 lambda stamp, t: T["tf2_msgs/msg/TFMessage"](transforms=[])))


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    return rig().write(tmp_path_factory.mktemp("plain") / "run")


FORMS = [
    ("sqlite3", None), ("sqlite3", "file"), ("sqlite3", "message"),
    ("mcap", None), ("mcap", "file"), ("mcap", "message"), ("mcap", "storage"),
]


@pytest.fixture(scope="module")
def forms(tmp_path_factory):
    root = tmp_path_factory.mktemp("forms")
    # Every form is a bag named "run", so that the robot named after the bag is the same.
    bags = {}
    for storage, mode in FORMS:
        (root / f"{storage}-{mode}").mkdir()
        bags[f"{storage}-{mode}"] = rig().write(root / f"{storage}-{mode}" / "run",
                                                storage=storage, compression=mode)
    for name, storage in [("split", "sqlite3"), ("split-mcap", "mcap")]:
        (root / name).mkdir()
        bags[name] = write_split(rig(), root / name / "run", 3, storage=storage)
    return bags


def test_without_decoding_the_events_are_the_specified_readers(plain, forms):
    expected = events_of(Mission.from_ros_bag(str(the_file(plain))))
    assert expected  # the rig yields events at all
    for name, folder in {"plain": plain, **forms}.items():
        assert events_of(vantorel.open(folder, decode=False).mission) == expected, name


@pytest.mark.parametrize("form", [f"{s}-{m}" for s, m in FORMS] + ["split", "split-mcap"])
def test_every_form_decodes_to_the_same_recording(plain, forms, form):
    reference = vantorel.open(plain)
    recording = vantorel.open(forms[form])
    assert events_of(recording.mission) == events_of(reference.mission)
    assert [(t.name, t.type, t.count, t.became) for t in recording.topics] == \
        [(t.name, t.type, t.count, t.became) for t in reference.topics]
    assert recording.storage == ("mcap" if "mcap" in form else "sqlite3")
    assert recording.unread_tail_bytes == 0


def test_a_load_on_fewer_cores_gives_the_same_recording(plain, forms):
    from vantorel.recording import _open

    for folder in (plain, forms["mcap-None"]):
        reference = vantorel.open(folder)
        for cores in (1, 2, 5):
            fewer = _open(folder, decode=True, cores=cores)
            assert events_of(fewer.mission) == events_of(reference.mission), (folder, cores)
            assert [(t.name, t.count, t.undecodable) for t in fewer.topics] == \
                [(t.name, t.count, t.undecodable) for t in reference.topics]
    with pytest.raises(ValueError, match="cores"):
        _open(plain, decode=True, cores=-1)


def test_the_id_is_the_same_on_every_load(plain):
    assert vantorel.open(plain).id == vantorel.open(plain).id
    assert len(vantorel.open(plain).id) == 36


def test_compression_is_named(forms):
    assert vantorel.open(forms["sqlite3-message"]).compression == "zstd (message)"
    assert vantorel.open(forms["sqlite3-file"]).compression == "zstd (file)"
    assert vantorel.open(forms["mcap-storage"]).compression == "zstd chunks"
    assert vantorel.open(forms["mcap-None"]).compression is None


def test_a_file_compressed_whole_leaves_no_temporary_file(forms, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    vantorel.open(forms["sqlite3-file"])
    vantorel.open(the_file(forms["mcap-file"]))
    assert list(tmp_path.iterdir()) == []


def test_an_error_in_a_read_in_parts_of_a_compressed_copy_names_the_bag(tmp_path):
    import zstandard

    bag = Scenario().imu("/imu", 200, 0, 120).write(tmp_path / "run", storage="mcap",
                                                    compression="storage")
    data = bytearray(the_file(bag).read_bytes())
    # The fourth chunk (of eight, read in parts) names a compression no reader knows.
    at = [i for i in range(len(data)) if data[i:i + 4] == b"zstd"][3]
    data[at:at + 4] = b"zsta"
    whole = tmp_path / "whole.mcap.zstd"
    whole.write_bytes(zstandard.ZstdCompressor().compress(bytes(data)))
    with pytest.raises(vantorel.BagError, match="unknown compression 'zsta'") as raised:
        vantorel.open(whole)
    assert f"of {whole} uses" in str(raised.value)


def test_a_copy_left_by_a_killed_load_is_removed_by_the_next_one(tmp_path):
    import os
    import signal
    import subprocess
    import sys
    import time

    import zstandard

    from bagfactory import sensor_bag

    # Big enough that its copy is being read for a while: the load is killed then.
    bag = sensor_bag(tmp_path / "big.db3", {"imu": range(0, 400_000 * 10**6, 10**6)})
    compressed = tmp_path / "big.db3.zstd"
    compressed.write_bytes(zstandard.ZstdCompressor().compress(bag.read_bytes()))
    bag.unlink()
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    environment = {**os.environ, "TMPDIR": str(temporary)}
    load = [sys.executable, "-c", "import sys, vantorel; vantorel.open(sys.argv[1])", str(compressed)]
    child = subprocess.Popen(load, env=environment)
    try:
        deadline = time.monotonic() + 60
        while not list(temporary.iterdir()) and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    (left,) = list(temporary.iterdir())
    assert left.name.startswith("vantorel-copy-")
    # A copy as old as a minute that no process holds is its dead maker's.
    os.utime(left, (time.time() - 120, time.time() - 120))
    subprocess.run(load, env=environment, check=True, timeout=120)
    assert list(temporary.iterdir()) == []


def test_topics_say_what_each_became(plain):
    recording = vantorel.open(plain)
    topics = {t.name: t for t in recording.topics}
    assert {name: t.became for name, t in topics.items()} == {
        "/scan": "lidar_scan", "/odom": "odometry_update", "/imu/data": "imu_data",
        "/camera/image_raw": "camera_frame", "/gps/fix": "gnss", "/tf": "transforms"}
    scan = topics["/scan"]
    assert scan.type == "sensor_msgs/msg/LaserScan"
    assert scan.count == 60 and scan.undecodable == 0 and scan.decoded
    assert scan.first == seconds(0) and scan.last == seconds(5.9)
    assert scan.rate_hz == pytest.approx(10.0)
    assert scan.bytes > 60 * 360 * 4
    assert recording.robots == ["run"]
    assert recording.start == seconds(0) and recording.duration == pytest.approx(5.99)


@pytest.mark.parametrize("name", ["checked", "topic_spans_ns"])
def test_facts_that_were_methods_are_properties_and_still_answer_a_call(plain, name):
    recording = vantorel.open(plain)
    fact = getattr(recording, name)
    assert fact and getattr(recording, name) is fact  # computed once
    with pytest.warns(DeprecationWarning, match=rf"Recording\.{name}\(\) is now a property"):
        assert fact() == fact


def test_decoded_events_carry_what_the_sensors_said(plain):
    recording = vantorel.open(plain)
    events = events_of(recording.mission)
    scans = [e["LidarScan"] for e in events if "LidarScan" in e]
    assert len(scans[0]["data"]["ranges"]) == 360
    assert scans[25]["data"]["ranges"][0] == pytest.approx(0.3)
    odometry = [e["OdometryUpdate"]["data"]["pose"]["x"] for e in events if "OdometryUpdate" in e]
    assert odometry[100] == pytest.approx(0.2)
    frames = [e["CameraFrame"]["data"] for e in events if "CameraFrame" in e]
    assert (frames[0]["width"], frames[0]["height"], frames[0]["encoding"]) == (4, 3, "rgb8")
    assert frames[0]["image_data"] == []  # never the pixels
    failures = recording.mission.detect_failures()
    near = [f for f in failures if f.get_failure_type() == "near_collision"]
    assert len(near) == 20 and near[0].get_evidence()["min_range_m"] == "0.30"
    assert recording.gnss[0].latitude == pytest.approx(48.0)
    assert recording.position_at(seconds(3.0)) == pytest.approx((0.3, 0.0))


def test_a_robot_without_odometry_is_tracked_by_every_pose(tmp_path):
    bag = Scenario().amcl_pose("/amcl_pose", 10, 0, 2, position=lambda t: (t, 0.0))
    recording = vantorel.open(bag.write(tmp_path / "posed"))
    assert len(recording.track()) == 20
    assert recording.position_at(seconds(1.5)) == pytest.approx((1.5, 0.0))


def test_namespaces_name_robots(tmp_path):
    bag = (Scenario()
           .laser("/robot_1/scan", 10, 0, 2).odometry("/robot_1/odom", 10, 0, 2)
           .laser("/robot_2/scan", 10, 0, 2).odometry("/robot_2/odom", 10, 0, 2)
           .laser("/ouster/points_scan", 10, 0, 2)
           .write(tmp_path / "fleet_day"))
    recording = vantorel.open(bag)
    assert {t.name: t.robot for t in recording.topics} == {
        "/robot_1/scan": "robot_1", "/robot_1/odom": "robot_1", "/robot_2/scan": "robot_2",
        "/robot_2/odom": "robot_2", "/ouster/points_scan": "fleet_day"}
    robots = {e.get_robot_id() for e in recording.mission.get_all_events()}
    assert robots == {"robot_1", "robot_2", "fleet_day"}


def test_what_namespaced_robots_share_is_no_robot(tmp_path):
    def tf(t):
        return [("map", "robot1/odom", 0.0, 0.0, 0.0)]

    pair = (Scenario().odometry("/robot1/odom", 10, 0, 2).odometry("/robot2/odom", 10, 0, 2)
            .tf("/tf", 10, 0, 2, transforms=tf))
    recording = vantorel.open(pair.write(tmp_path / "pair"))
    assert recording.robots == ["robot1", "robot2"]
    assert list(recording.at("+1").robots) == ["robot1", "robot2"]
    # The bag's robot keeps its own sensors, and a lone robot its /tf.
    seen = vantorel.open(pair.laser("/scan", 10, 0, 2).write(tmp_path / "seen"))
    assert seen.robots == ["robot1", "robot2", "seen"]
    alone = Scenario().laser("/scan", 10, 0, 2).tf("/tf", 10, 0, 2, transforms=tf)
    assert vantorel.open(alone.write(tmp_path / "alone")).robots == ["alone"]


def charge(b, topic):
    return b.battery(topic, 1, 0, 2, percentage=lambda t: 0.8)


def driven(b, topic):
    return b.cmd_vel(topic, 10, 0, 2, twist=lambda t: (0.2, 0.0, 0.0))


@pytest.mark.parametrize(("extra", "robots"), [
    # A second robot that only reports its battery and is driven: robot2, not the bag's robot.
    (lambda b: driven(charge(b, "/robot2/battery_state"), "/robot2/cmd_vel"),
     {"/robot2/battery_state": "robot2", "/robot2/cmd_vel": "robot2"}),
    # Numbered like a robot that drives, though it says only its battery.
    (lambda b: charge(b.odometry("/robot_1/odom", 10, 0, 2), "/robot_3/battery_state"),
     {"/robot_1/odom": "robot_1", "/robot_3/battery_state": "robot_3"}),
    # Without a number, velocity commands and a battery are a node's, not a robot's.
    (lambda b: driven(charge(b, "/base/battery_state"), "/base/cmd_vel"),
     {"/base/battery_state": "two", "/base/cmd_vel": "two"}),
])
def test_namespaces_of_commands_and_batteries(tmp_path, extra, robots):
    bag = extra(Scenario().laser("/scan", 10, 0, 2).odometry("/odom", 10, 0, 2))
    recording = vantorel.open(bag.write(tmp_path / "two"))
    assert {t.name: t.robot for t in recording.topics} == {
        "/scan": "two", "/odom": "two", **robots}


def test_types_decide_before_names(tmp_path):
    bag = (Scenario()
           .imu("/camera/imu", 10, 0, 1)
           .add("/camera/camera_info", "sensor_msgs/msg/CameraInfo", 10, 0, 1,
                lambda stamp, t: T["sensor_msgs/msg/CameraInfo"](
                    header=T["std_msgs/msg/Header"](
                        stamp=T["builtin_interfaces/msg/Time"](sec=0, nanosec=0), frame_id=""),
                    height=1, width=1, distortion_model="", d=np.zeros(0), k=np.zeros(9),
                    r=np.zeros(9), p=np.zeros(12), binning_x=0, binning_y=0,
                    roi=T["sensor_msgs/msg/RegionOfInterest"](
                        x_offset=0, y_offset=0, height=0, width=0, do_rectify=False)))
           .write(tmp_path / "cam"))
    topics = {t.name: t.became for t in vantorel.open(bag).topics}
    assert topics == {"/camera/imu": "imu_data", "/camera/camera_info": "skipped"}


def test_undecodable_messages_are_counted_and_warned_once(tmp_path, caplog):
    folder = rig().write(tmp_path / "bad")
    import sqlite3

    with sqlite3.connect(the_file(folder)) as connection:
        connection.execute("UPDATE messages SET data = X'00010000' WHERE id % 7 = 0 AND "
                           "topic_id = (SELECT id FROM topics WHERE name = '/scan')")
    with caplog.at_level(logging.WARNING, logger="vantorel"):
        recording = vantorel.open(folder)
    scan = next(t for t in recording.topics if t.name == "/scan")
    assert scan.count == 60 and 0 < scan.undecodable < 60
    scans = recording.mission.get_sensor_frames("lidar")
    assert len(scans) == scan.count - scan.undecodable  # nothing invented for the others
    lines = [r.getMessage() for r in caplog.records if "/scan" in r.getMessage()]
    assert len(lines) == 1 and "could not be decoded" in lines[0]


def test_paths_of_every_kind(plain, tmp_path):
    import os

    odd = tmp_path / os.fsdecode(b"bag-\xff")
    shutil.copytree(plain, odd)
    for given in (odd, os.fsencode(odd), str(odd)):
        assert vantorel.open(given).mission.event_count() > 0


@pytest.mark.parametrize("setup, fragment", [
    (lambda d: (d / "x.db3").write_bytes(b""), "empty"),
    (lambda d: (d / "x.bag").write_bytes(b"#ROSBAG V2.0\n" + bytes(100)), "ROS 1 bag"),
    (lambda d: (d / "x.mcap").write_bytes(b"\x89MCAQ0\r\n" + bytes(100)), "bad magic"),
    (lambda d: (d / "x.db3").write_bytes(b"hello world, not a bag"), "not SQLite"),
])
def test_errors_name_the_real_problem(tmp_path, setup, fragment):
    setup(tmp_path)
    (path,) = list(tmp_path.iterdir())
    with pytest.raises(vantorel.BagError, match=fragment):
        vantorel.open(path)


def test_bag_folder_problems(plain, tmp_path):
    listed = tmp_path / "listed"
    shutil.copytree(plain, listed)
    the_file(listed).unlink()
    with pytest.raises(vantorel.BagError, match="which the folder does not hold"):
        vantorel.open(listed)

    garbage = tmp_path / "garbage"
    shutil.copytree(plain, garbage)
    (garbage / "metadata.yaml").write_text("rosbag2_bagfile_information: [unclosed\n")
    with pytest.raises(vantorel.BagError, match="does not parse"):
        vantorel.open(garbage)

    bare = tmp_path / "bare"
    shutil.copytree(plain, bare)
    (bare / "metadata.yaml").unlink()
    assert vantorel.open(bare).mission.event_count() == vantorel.open(plain).mission.event_count()

    with pytest.raises(vantorel.BagError, match="empty"):
        vantorel.open("")


def test_mixed_storage_is_refused(tmp_path):
    mixed = write_split(rig(), tmp_path / "mixed", 2)
    mcap = rig().write(tmp_path / "other", storage="mcap")
    second = sorted(p for p in mixed.iterdir() if p.suffix == ".db3")[1]
    second.unlink()
    shutil.move(the_file(mcap), second.with_suffix(".db3"))
    with pytest.raises(vantorel.BagError, match="mixes storage formats"):
        vantorel.open(mixed)


def test_the_sample_bag_decodes_whole():
    import tempfile

    from vantorel.sample import write_sample_bag

    recording = vantorel.open(write_sample_bag(tempfile.mkdtemp()))
    assert all(t.undecodable == 0 for t in recording.topics)
    assert {t.became for t in recording.topics} >= {"lidar_scan", "camera_frame", "imu_data",
                                                    "odometry_update", "robot_pose"}
    assert recording.mission.event_count() > 0
    assert not math.isnan(recording.duration)


def test_the_sample_bag_replaces_an_earlier_one_whole_and_nothing_else(tmp_path, monkeypatch):
    from vantorel import sample

    folder = sample.write_sample_bag(tmp_path)
    events = vantorel.open(folder).mission.event_count()
    # A journal an interrupted write left beside the database never mixes into the new one.
    (folder / f"{sample.BAG_NAME}_0.db3-journal").write_bytes(b"\xd9\xd5\x05\xf9" + b"\0" * 508)
    assert sample.write_sample_bag(tmp_path) == folder
    assert sorted(p.name for p in tmp_path.iterdir()) == [sample.BAG_NAME]
    assert sorted(p.name for p in folder.iterdir()) == ["metadata.yaml", f"{sample.BAG_NAME}_0.db3"]
    assert vantorel.open(folder).mission.event_count() == events
    # Interrupted, the write leaves the earlier bag as it was and nothing beside it.
    monkeypatch.setattr(sample, "_bag_information", lambda *_: (_ for _ in ()).throw(
        KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        sample.write_sample_bag(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == [sample.BAG_NAME]
    assert vantorel.open(folder).mission.event_count() == events
    monkeypatch.undo()
    # A folder of that name holding anything else is not the sample's to replace.
    (folder / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match="holds notes.txt"):
        sample.write_sample_bag(tmp_path)
    assert (folder / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize("storage", ["sqlite3", "mcap"])
def test_large_images_are_read_without_their_pixels(tmp_path, storage):
    bag = Scenario().image("/camera/image_raw", 10, 0, 1, width=320, height=240).write(
        tmp_path / "frames", storage=storage)
    recording = vantorel.open(bag)
    (topic,) = recording.topics
    assert topic.count == 10 and topic.undecodable == 0
    assert topic.bytes > 10 * 320 * 240 * 3
    frames = [e["CameraFrame"]["data"] for e in events_of(recording.mission)]
    assert [(f["width"], f["height"], f["encoding"], f["image_data"]) for f in frames] == \
        [(320, 240, "rgb8", [])] * 10


def without_row_ids(bag):
    """The bag's messages table rebuilt WITHOUT ROWID, so that no row can be read by itself."""
    with contextlib.closing(sqlite3.connect(the_file(bag))) as connection, connection:
        connection.executescript(
            "CREATE TABLE m2(id INTEGER PRIMARY KEY, topic_id INTEGER, timestamp INTEGER, "
            "data BLOB) WITHOUT ROWID; INSERT INTO m2 SELECT id, topic_id, timestamp, data "
            "FROM messages; DROP TABLE messages; ALTER TABLE m2 RENAME TO messages;")


@pytest.mark.parametrize("storage", ["sqlite3", "mcap", "sqlite3 without row ids"])
def test_image_headers_longer_than_a_first_look_decode_whole(tmp_path, storage):
    # Long frame ids and encodings put the header past the row's first bytes; the pixels still
    # run onto further pages.
    frames = [("camera", "rgb8"), ("c" * 250, "rgb8"), ("d" * 300, "e" * 200),
              ("f" * 3500, "mono8")]

    def make(stamp, t):
        frame_id, encoding = frames[round(t * 10) % len(frames)]
        header = T["std_msgs/msg/Header"](
            stamp=T["builtin_interfaces/msg/Time"](sec=stamp // NS, nanosec=stamp % NS),
            frame_id=frame_id)
        return T["sensor_msgs/msg/Image"](header=header, height=100, width=100,
                                          encoding=encoding, is_bigendian=0, step=300,
                                          data=np.zeros(30000, dtype=np.uint8))

    chatter = T["std_msgs/msg/String"](data="not decoded")
    bag = (Scenario()
           .add("/camera/image_raw", "sensor_msgs/msg/Image", 10, 0, 0.8, make)
           .add("/chatter", "std_msgs/msg/String", 10, 0, 0.8, lambda stamp, t: chatter)
           .write(tmp_path / "frames", storage=storage.split()[0]))
    if storage.endswith("without row ids"):
        without_row_ids(bag)
    recording = vantorel.open(bag)
    topic, chatter_topic = recording.topics
    assert (topic.count, topic.undecodable, chatter_topic.count) == (8, 0, 8)
    got = [(f["frame_id"], f["encoding"], f["width"])
           for f in (e["CameraFrame"]["data"] for e in events_of(recording.mission))]
    assert got == [(frame_id, encoding, 100) for frame_id, encoding in frames] * 2
