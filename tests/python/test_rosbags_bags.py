"""Bags written by another rosbag2 implementation, and bags recorded by ROS 2 itself, load
with the events, order, counts and failures that follow from what they hold."""

import collections
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
rosbag2 = pytest.importorskip("rosbags.rosbag2", reason="rosbags (a test extra) is not installed")
typesys = pytest.importorskip("rosbags.typesys")

import vantorel._core as core
from scripted import header, vector  # noqa: E402

REAL_BAGS = Path(__file__).parents[3] / "shared" / "real-bags"
NS = 1_000_000_000
START = 1_700_000_000 * NS
GAP = (1 * NS, 2 * NS)  # every stream is silent here
STORE = typesys.get_typestore(typesys.Stores.ROS2_HUMBLE)
T = STORE.types

# topic, type, event kind (None: the reader skips the topic), rate in Hz, end in seconds
STREAMS = [
    ("/scan", "sensor_msgs/msg/LaserScan", "lidar_scan", 10, 3),
    ("/camera/image_raw", "sensor_msgs/msg/Image", "camera_frame", 10, 6),
    ("/imu/data", "sensor_msgs/msg/Imu", "imu_data", 50, 6),
    ("/odom", "nav_msgs/msg/Odometry", "odometry_update", 10, 6),
    ("/robot_pose", "geometry_msgs/msg/PoseStamped", "robot_pose", 5, 6),
    ("/tf", "tf2_msgs/msg/TFMessage", None, 10, 6),
]


def pose(x):
    return T["geometry_msgs/msg/Pose"](position=T["geometry_msgs/msg/Point"](x=x, y=0.0, z=0.0),
                                       orientation=T["geometry_msgs/msg/Quaternion"](
                                           x=0.0, y=0.0, z=0.0, w=1.0))


def message(msgtype, stamp, index):
    h = header(stamp, "base_link")
    if msgtype == "sensor_msgs/msg/LaserScan":
        # An obstacle at 0.2 m: the reader does not decode it, so no near collision follows.
        return T[msgtype](header=h, angle_min=-1.5, angle_max=1.5, angle_increment=0.5,
                          time_increment=0.0, scan_time=0.1, range_min=0.1, range_max=30.0,
                          ranges=np.full(7, 0.2, dtype=np.float32),
                          intensities=np.zeros(0, dtype=np.float32))
    if msgtype == "sensor_msgs/msg/Image":
        return T[msgtype](header=h, height=2, width=2, encoding="rgb8", is_bigendian=0, step=6,
                          data=np.arange(12, dtype=np.uint8))
    if msgtype == "sensor_msgs/msg/Imu":
        return T[msgtype](header=h, orientation=pose(0).orientation,
                          orientation_covariance=np.zeros(9), angular_velocity=vector(),
                          angular_velocity_covariance=np.zeros(9),
                          linear_acceleration=vector(z=9.81),
                          linear_acceleration_covariance=np.zeros(9))
    if msgtype == "nav_msgs/msg/Odometry":
        return T[msgtype](
            header=h, child_frame_id="base_link",
            pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=pose(index % 2),
                                                           covariance=np.zeros(36)),
            twist=T["geometry_msgs/msg/TwistWithCovariance"](
                twist=T["geometry_msgs/msg/Twist"](linear=vector(), angular=vector()),
                covariance=np.zeros(36)))
    if msgtype == "geometry_msgs/msg/PoseStamped":
        return T[msgtype](header=h, pose=pose(0.1 * index))
    transform = T["geometry_msgs/msg/Transform"](translation=vector(),
                                                 rotation=pose(0).orientation)
    return T[msgtype](transforms=[T["geometry_msgs/msg/TransformStamped"](
        header=h, child_frame_id="laser", transform=transform)])


def schedule():
    """(time, stream index) of every message, in recording order."""
    written = []
    for index, (_, _, _, rate, end) in enumerate(STREAMS):
        offsets = (k * NS // rate for k in range(end * rate))
        written += [(START + t, index) for t in offsets if not GAP[0] <= t < GAP[1]]
    return sorted(written)


def write(folder, version, compression):
    writer = rosbag2.Writer(folder, version=version)
    if compression is not rosbag2.CompressionMode.NONE:
        writer.set_compression(compression, rosbag2.CompressionFormat.ZSTD)
    with writer:
        connections = [writer.add_connection(topic, msgtype, typestore=STORE)
                       for topic, msgtype, *_ in STREAMS]
        for count, (stamp, index) in enumerate(schedule()):
            data = STORE.serialize_cdr(message(STREAMS[index][1], stamp, count), STREAMS[index][1])
            writer.write(connections[index], stamp, data)
    return folder


def expected_events():
    # Stable order by time; at equal times, topic by topic as the bag lists them.
    return [(STREAMS[index][2], stamp) for stamp, index in sorted(schedule())
            if STREAMS[index][2] is not None]


def nanoseconds(event):
    return int(np.datetime64(event.get_timestamp().removesuffix("+00:00"), "ns").astype("int64"))


VARIANTS = [(version, mode) for version in (8, 9)
            for mode in (rosbag2.CompressionMode.NONE, rosbag2.CompressionMode.MESSAGE)]


@pytest.fixture(scope="module", params=VARIANTS, ids=lambda v: f"v{v[0]}-{v[1].name.lower()}")
def written(request, tmp_path_factory):
    version, mode = request.param
    folder = write(tmp_path_factory.mktemp("rosbags") / "run", version, mode)
    (database,) = folder.glob("*.db3")
    return folder, core.Mission.from_ros_bag(str(database))


def test_events_come_in_time_order_with_the_kinds_of_their_topics(written):
    _, mission = written
    expected = expected_events()
    assert [(e.get_event_type(), nanoseconds(e)) for e in mission.get_all_events()] == expected
    assert dict(mission.get_event_counts()) == collections.Counter(kind for kind, _ in expected)
    assert mission.get_available_sensors() == ["camera", "imu", "lidar", "odometry"]
    assert mission.duration_seconds() == 5  # 0 s to 5.98 s


def test_failures_are_the_lidar_dropout_and_the_gap(written):
    _, mission = written
    dropout, gap = mission.detect_failures()
    assert dropout.get_failure_type() == "sensor_dropout"
    assert dropout.get_evidence() == {"sensor": "lidar", "gap_seconds": "3.00"}
    assert dropout.get_timestamp() == (START + 5_980_000_000) / NS  # the last IMU reading
    assert gap.get_failure_type() == "communication_loss"
    assert gap.get_evidence()["max_gap_s"] == "1.100"
    assert gap.get_timestamp() == (START + 5_900_000_000) / NS


def test_the_command_line_tool_reads_the_bag_folder(written):
    folder, mission = written
    out = subprocess.run([sys.executable, "-m", "vantorel", "info", str(folder), "--specified"],
                         capture_output=True, text=True, check=True).stdout
    assert f"events:    {mission.event_count()}" in out
    out = subprocess.run([sys.executable, "-m", "vantorel", "info", str(folder), "--full"],
                         capture_output=True, text=True, check=True).stdout
    assert f"events:     {mission.event_count()}" in out


def test_a_file_compressed_bag_loads_as_the_plain_one(tmp_path):
    import vantorel

    plain = vantorel.open(write(tmp_path / "plain", 9, rosbag2.CompressionMode.NONE), decode=False)
    packed = vantorel.open(write(tmp_path / "packed", 9, rosbag2.CompressionMode.FILE),
                           decode=False)
    assert packed.compression == "zstd (file)"
    assert [(e.get_event_type(), e.get_timestamp()) for e in packed.mission.get_all_events()] == \
        [(e.get_event_type(), e.get_timestamp()) for e in plain.mission.get_all_events()]


RECORDED = sorted(REAL_BAGS.glob("*.db3")) if REAL_BAGS.is_dir() else []


@pytest.mark.skipif(not RECORDED, reason=f"no recorded bags in {REAL_BAGS}")
@pytest.mark.parametrize("path", RECORDED, ids=lambda p: p.name)
def test_bags_recorded_by_ros2_load_without_events(path):
    def tool(*args):
        return subprocess.run([sys.executable, "-m", "vantorel", *args, str(path)],
                              capture_output=True, text=True, check=True).stdout

    info = tool("info", "--specified")
    assert "events:    0" in info and "sensors:   none" in info
    assert tool("failures", "--specified").startswith("No failures detected")
    assert tool("failures", "--csv", "--specified").splitlines()[0].startswith(
        "time,failure_type,")
    # Decoded, the tool never reassures where it could not look.
    assert "No failures detected" not in tool("failures")
