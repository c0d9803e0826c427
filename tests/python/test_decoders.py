"""The message decoders against CDR written by rosbags: every decoded field equals rosbags' own
deserialisation of the same bytes, in both byte orders; point clouds match a projection computed
here with numpy; cut, mistyped and malformed payloads are one-line errors.

Runs the decode_probe program of a CMake build (VANTOREL_BUILD_DIR)."""

from __future__ import annotations

import io
import json
import math
import sqlite3
import subprocess
from pathlib import Path

import numpy as np
import pytest
from rosbags.typesys import Stores, get_types_from_msg, get_typestore
from probes import built_probe

NAV2_TYPES = {
    "nav2_msgs/msg/CostmapMetaData": """
builtin_interfaces/Time map_load_time
builtin_interfaces/Time update_time
string layer
float32 resolution
uint32 size_x
uint32 size_y
geometry_msgs/Pose origin
""",
    "nav2_msgs/msg/Costmap": """
std_msgs/Header header
nav2_msgs/CostmapMetaData metadata
uint8[] data
""",
}


def make_typestore():
    store = get_typestore(Stores.ROS2_HUMBLE)
    types = {}
    for name, text in NAV2_TYPES.items():
        types.update(get_types_from_msg(text, name))
    store.register(types)
    return store


TS = make_typestore()
T = TS.types


@pytest.fixture(scope="module")
def probe() -> Path:
    return built_probe("decode_probe")


def run(probe, tmp_path, msgtype, payloads, *options):
    files = []
    for i, payload in enumerate(payloads):
        files.append(tmp_path / f"payload{i}.cdr")
        files[-1].write_bytes(bytes(payload))
    result = subprocess.run(
        [str(probe), msgtype, *options, *map(str, files)],
        capture_output=True, text=True, check=False, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def decode(probe, tmp_path, msgtype, msg, *options):
    """Decodes the message serialised in both byte orders; both give the same result."""
    payloads = [TS.serialize_cdr(msg, msgtype, little_endian=le) for le in (True, False)]
    little, big = run(probe, tmp_path, msgtype, payloads, *options)
    assert little == big
    return little


def number(value):
    return {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}.get(value, value)


def floats32(values):
    return np.array([number(v) for v in values], dtype=np.float32)


def f32(value):
    return float(np.float32(value))


def as_f32(fields, names):
    """The named members of a decoded record rounded to float32, as the decoder holds them."""
    return {k: f32(v) if k in names and v is not None else v for k, v in fields.items()}


# ---- Messages ----------------------------------------------------------------------------

def header(frame="base_link", sec=1_700_000_000, nanosec=250):
    stamp = T["builtin_interfaces/msg/Time"](sec=sec, nanosec=nanosec)
    return T["std_msgs/msg/Header"](stamp=stamp, frame_id=frame)


def pose(x=1.5, y=-2.25, z=0.125, q=(0.0, 0.0, 0.38268343, 0.92387953)):
    return T["geometry_msgs/msg/Pose"](
        position=T["geometry_msgs/msg/Point"](x=x, y=y, z=z),
        orientation=T["geometry_msgs/msg/Quaternion"](x=q[0], y=q[1], z=q[2], w=q[3]))


def vector3(x, y, z):
    return T["geometry_msgs/msg/Vector3"](x=x, y=y, z=z)


def laser_scan(ranges, intensities=()):
    return T["sensor_msgs/msg/LaserScan"](
        header=header("laser"), angle_min=-2.356, angle_max=2.356, angle_increment=0.00654,
        time_increment=1e-5, scan_time=0.1, range_min=0.05, range_max=30.0,
        ranges=np.array(ranges, dtype=np.float32),
        intensities=np.array(intensities, dtype=np.float32))


def imu(orientation_covariance0=0.01):
    cov = np.full(9, 0.5)
    return T["sensor_msgs/msg/Imu"](
        header=header("imu_link"),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.1, y=0.2, z=0.3, w=0.9),
        orientation_covariance=np.array([orientation_covariance0, *cov[1:]]),
        angular_velocity=vector3(0.01, -0.02, 0.3), angular_velocity_covariance=cov,
        linear_acceleration=vector3(0.1, 0.2, 9.81), linear_acceleration_covariance=cov)


def odometry():
    return T["nav_msgs/msg/Odometry"](
        header=header("odom"), child_frame_id="base_footprint",
        pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=pose(), covariance=np.arange(36.0)),
        twist=T["geometry_msgs/msg/TwistWithCovariance"](
            twist=T["geometry_msgs/msg/Twist"](linear=vector3(0.5, 0.0, 0.0),
                                               angular=vector3(0.0, 0.0, -0.25)),
            covariance=np.arange(36.0) * 2))


def pose_with_covariance(var_x, var_y):
    cov = np.zeros(36)
    cov[0], cov[7], cov[35] = var_x, var_y, 0.07
    return T["geometry_msgs/msg/PoseWithCovarianceStamped"](
        header=header("map"),
        pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=pose(), covariance=cov))


def occupancy_grid(cells, width, height):
    info = T["nav_msgs/msg/MapMetaData"](
        map_load_time=T["builtin_interfaces/msg/Time"](sec=5, nanosec=0), resolution=0.05,
        width=width, height=height, origin=pose(-10.0, -10.0, 0.0, (0.0, 0.0, 0.0, 1.0)))
    return T["nav_msgs/msg/OccupancyGrid"](header=header("map"), info=info,
                                           data=np.array(cells, dtype=np.int8))


def nav2_costmap(cells, width, height):
    stamp = T["builtin_interfaces/msg/Time"](sec=5, nanosec=7)
    meta = T["nav2_msgs/msg/CostmapMetaData"](
        map_load_time=stamp, update_time=stamp, layer="master", resolution=0.1,
        size_x=width, size_y=height, origin=pose(-2.0, -3.0, 0.0, (0.0, 0.0, 0.0, 1.0)))
    return T["nav2_msgs/msg/Costmap"](header=header("odom"), metadata=meta,
                                      data=np.array(cells, dtype=np.uint8))


def image(width=640, height=480, encoding="rgb8"):
    return T["sensor_msgs/msg/Image"](header=header("camera"), height=height, width=width,
                                      encoding=encoding, is_bigendian=0, step=width * 3,
                                      data=np.arange(width * height * 3, dtype=np.uint8))


def path(points):
    poses = [T["geometry_msgs/msg/PoseStamped"](header=header("map"), pose=pose(x, y, 0.0))
             for x, y in points]
    return T["nav_msgs/msg/Path"](header=header("map"), poses=poses)


def nav_sat_fix():
    return T["sensor_msgs/msg/NavSatFix"](
        header=header("gps"), status=T["sensor_msgs/msg/NavSatStatus"](status=2, service=1),
        latitude=48.858093, longitude=2.294694, altitude=35.25,
        position_covariance=np.arange(9.0), position_covariance_type=2)


def log(level=30):
    return T["rcl_interfaces/msg/Log"](
        stamp=T["builtin_interfaces/msg/Time"](sec=3, nanosec=4), level=level,
        name="controller_server", msg="Control loop missed its desired rate — 18 Hz",
        file="controller_server.cpp", function="computeControl", line=512)


def twist(vx=0.26, vy=-0.05, wz=0.4):
    return T["geometry_msgs/msg/Twist"](linear=vector3(vx, vy, 0.1),
                                        angular=vector3(0.2, 0.3, wz))


def battery(voltage=11.1, percentage=0.18, status=2, health=1, present=True):
    return T["sensor_msgs/msg/BatteryState"](
        header=header("battery"), voltage=voltage, temperature=30.0, current=-1.5, charge=1.0,
        capacity=2.0, design_capacity=2.2, percentage=percentage, power_supply_status=status,
        power_supply_health=health, power_supply_technology=3, present=present,
        cell_voltage=np.array([3.7, 3.7, 3.7], dtype=np.float32),
        cell_temperature=np.zeros(0, dtype=np.float32), location="slot0", serial_number="B-17")


def transform(parent, child, x, y, yaw):
    return T["geometry_msgs/msg/TransformStamped"](
        header=header(parent), child_frame_id=child,
        transform=T["geometry_msgs/msg/Transform"](
            translation=vector3(x, y, 0.0),
            rotation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=math.sin(yaw / 2),
                                                       w=math.cos(yaw / 2))))


def tf_message():
    return T["tf2_msgs/msg/TFMessage"](transforms=[
        transform("odom", "base_link", 0.5, 0.0, 0.0),
        transform("map", "odom", 1.5, 1.25, 0.5),
        transform("/robot_2/map", "robot_2/odom", -3.0, 2.0, 0.0),
        transform("base_link", "laser", 0.1, 0.0, 0.0)])


def diagnostic_array():
    kv = T["diagnostic_msgs/msg/KeyValue"]
    status = T["diagnostic_msgs/msg/DiagnosticStatus"]
    return T["diagnostic_msgs/msg/DiagnosticArray"](header=header(""), status=[
        status(level=b"\x02"[0], name="lidar: driver", message="no packets for 2 s",
               hardware_id="vlp16-1", values=[kv(key="packets", value="0"), kv(key="a", value="")]),
        status(level=0, name="battery", message="OK", hardware_id="", values=[]),
    ])


# ---- Field by field against rosbags ------------------------------------------------------

def pose_dict(p):
    return {"x": p.position.x, "y": p.position.y, "z": p.position.z, "qx": p.orientation.x,
            "qy": p.orientation.y, "qz": p.orientation.z, "qw": p.orientation.w}


def xyz(v):
    return [v.x, v.y, v.z]


def expected_laser_scan(m):
    return {"robot_id": "", "data": {
        "ranges": None, "intensities": None, "frame_id": m.header.frame_id,
        "min_angle": f32(m.angle_min), "max_angle": f32(m.angle_max),
        "angle_increment": f32(m.angle_increment), "range_min": f32(m.range_min),
        "range_max": f32(m.range_max)}}


SCAN_ANGLES = ("min_angle", "max_angle", "angle_increment", "range_min", "range_max")


def test_laser_scans_keep_ranges_and_intensities_as_float32(probe, tmp_path):
    cases = [
        laser_scan([0.3, 1.0, math.nan, math.inf, -math.inf, 2.5e-7, 29.99], [1, 2, 3, 4, 5, 6, 7]),
        laser_scan(np.linspace(0.1, 12.0, 720)),
        laser_scan([]),
    ]
    for msg in cases:
        got = decode(probe, tmp_path, "sensor_msgs/msg/LaserScan", msg)["LidarScan"]
        ref = TS.deserialize_cdr(TS.serialize_cdr(msg, "sensor_msgs/msg/LaserScan"),
                                 "sensor_msgs/msg/LaserScan")
        np.testing.assert_array_equal(floats32(got["data"].pop("ranges")), ref.ranges)
        intensities = got["data"].pop("intensities")
        if len(ref.intensities):
            np.testing.assert_array_equal(floats32(intensities), ref.intensities)
        else:
            assert intensities is None
        expected = expected_laser_scan(ref)
        del expected["data"]["ranges"], expected["data"]["intensities"]
        got["data"] = as_f32(got["data"], SCAN_ANGLES)
        assert got == expected


def test_imu_odometry_and_poses_match_rosbags(probe, tmp_path):
    def imu_expected(m, with_orientation=True):
        q = m.orientation
        return {"IMUData": {"robot_id": "", "data": {
            "frame_id": m.header.frame_id, "linear_acceleration": xyz(m.linear_acceleration),
            "angular_velocity": xyz(m.angular_velocity), "magnetometer": None,
            "orientation": [q.x, q.y, q.z, q.w] if with_orientation else None}}}

    def odometry_expected(m):
        return {"OdometryUpdate": {"robot_id": "", "data": {
            "frame_id": m.header.frame_id, "child_frame_id": m.child_frame_id,
            "pose": pose_dict(m.pose.pose), "twist_linear": xyz(m.twist.twist.linear),
            "twist_angular": xyz(m.twist.twist.angular)}}}

    stamped = T["geometry_msgs/msg/PoseStamped"](header=header("map"), pose=pose(3.0, 4.0))
    cases = [
        ("sensor_msgs/msg/Imu", imu(), imu_expected),
        # -1 in the first orientation covariance: the sensor gives no orientation.
        ("sensor_msgs/msg/Imu", imu(-1.0), lambda m: imu_expected(m, with_orientation=False)),
        ("nav_msgs/msg/Odometry", odometry(), odometry_expected),
        ("geometry_msgs/msg/PoseStamped", stamped,
         lambda m: {"RobotPose": {"robot_id": "", "pose": pose_dict(m.pose), "confidence": None},
                    "frame_id": "map"}),
    ]
    for msgtype, msg, expected in cases:
        ref = TS.deserialize_cdr(TS.serialize_cdr(msg, msgtype), msgtype)
        assert decode(probe, tmp_path, msgtype, msg) == expected(ref), msgtype


@pytest.mark.parametrize(("var_x", "var_y", "confidence"), [
    (0.0, 0.0, 1.0),
    (0.5, 0.5, 0.5),         # σ of 1 m: the boundary the localization check uses
    (2.0, 2.0, 1 / 3),
    (math.inf, 0.0, 0.0),    # no idea where the robot is
    (-1.0, 0.5, None),       # not a variance: no confidence rather than an invented one
    (0.5, math.nan, None),
])
def test_pose_confidence_from_the_position_variances(probe, tmp_path, var_x, var_y, confidence):
    msgtype = "geometry_msgs/msg/PoseWithCovarianceStamped"
    got = decode(probe, tmp_path, msgtype, pose_with_covariance(var_x, var_y))["RobotPose"]
    assert got["pose"] == pose_dict(pose())
    assert as_f32(got, ["confidence"])["confidence"] == (
        None if confidence is None else f32(confidence))


def test_velocity_commands_keep_their_planar_motion(probe, tmp_path):
    expected = {"VelocityCommand": {"linear_x": 0.26, "linear_y": -0.05, "angular_z": 0.4}}
    assert decode(probe, tmp_path, "geometry_msgs/msg/Twist", twist()) == expected
    stamped = T["geometry_msgs/msg/TwistStamped"](header=header("base_link"), twist=twist())
    assert decode(probe, tmp_path, "geometry_msgs/msg/TwistStamped", stamped) == expected


@pytest.mark.parametrize(("message", "voltage", "percentage"), [
    (battery(), 11.1, 0.18),
    (battery(percentage=18.0), 11.1, 0.18),          # a driver counting out of 100
    (battery(percentage=math.nan), 11.1, "nan"),      # not measured
    (battery(percentage=-1.0, voltage=0.0), "nan", "nan"),  # neither measured
    (battery(percentage=250.0), 11.1, "nan"),         # no charge at all
])
def test_battery_states_give_a_fraction_or_nothing(probe, tmp_path, message, voltage, percentage):
    got = decode(probe, tmp_path, "sensor_msgs/msg/BatteryState", message)["Battery"]
    for key, value in (("voltage", voltage), ("percentage", percentage)):
        assert got[key] == value if value == "nan" else f32(got[key]) == f32(value)
    assert (got["power_supply_status"], got["power_supply_health"], got["present"]) == (2, 1, True)


def test_transforms_keep_only_those_out_of_a_map(probe, tmp_path):
    got = decode(probe, tmp_path, "tf2_msgs/msg/TFMessage", tf_message())["Transforms"]
    assert [(t["parent"], t["child"]) for t in got] == [
        ("map", "odom"), ("/robot_2/map", "robot_2/odom")]
    assert got[0]["pose"] == pytest.approx([1.5, 1.25, 0.0, 0.0, 0.0, math.sin(0.25),
                                            math.cos(0.25)])
    empty = T["tf2_msgs/msg/TFMessage"](transforms=[])
    assert decode(probe, tmp_path, "tf2_msgs/msg/TFMessage", empty) == {"Transforms": []}


def test_grids_scale_so_that_occupied_means_above_half(probe, tmp_path):
    occupancy = [-1, 0, 1, 49, 50, 51, 99, 100, 101, -128]
    got = decode(probe, tmp_path, "nav_msgs/msg/OccupancyGrid", occupancy_grid(occupancy, 5, 2))
    data = got["CostmapUpdate"]["data"]
    assert data["data"] == [0, 0, 3, 125, 128, 130, 252, 255, 0, 0]
    # Outside 0..100 a value is no probability: unknown, like -1.
    assert [v > 128 for v in data["data"]] == [50 < v <= 100 for v in occupancy]
    assert {k: data[k] for k in ("frame_id", "width", "height")} == {
        "frame_id": "map", "width": 5, "height": 2}
    assert f32(data["resolution"]) == f32(0.05)
    assert data["origin"] == pose_dict(pose(-10.0, -10.0, 0.0, (0.0, 0.0, 0.0, 1.0)))

    costs = [0, 1, 128, 129, 252, 253, 254, 255]
    got = decode(probe, tmp_path, "nav2_msgs/msg/Costmap", nav2_costmap(costs, 4, 2))
    data = got["CostmapUpdate"]["data"]
    assert data["data"] == [0, 1, 128, 129, 252, 253, 254, 0]
    assert (data["frame_id"], data["width"], data["height"], f32(data["resolution"])) == (
        "odom", 4, 2, f32(0.1))
    assert data["origin"] == pose_dict(pose(-2.0, -3.0, 0.0, (0.0, 0.0, 0.0, 1.0)))


def test_images_give_size_and_encoding_without_pixels(probe, tmp_path):
    got = decode(probe, tmp_path, "sensor_msgs/msg/Image", image(64, 48, "bgr8"))
    assert got["CameraFrame"] == {"robot_id": "", "data": {
        "sensor_id": "", "frame_id": "camera", "width": 64, "height": 48, "encoding": "bgr8",
        "image_data": [], "camera_info": None}}
    compressed = T["sensor_msgs/msg/CompressedImage"](
        header=header("camera"), format="jpeg", data=np.frombuffer(b"\xff\xd8" * 500, np.uint8))
    got = decode(probe, tmp_path, "sensor_msgs/msg/CompressedImage", compressed)
    assert got["CameraFrame"]["data"] == {
        "sensor_id": "", "frame_id": "camera", "width": 0, "height": 0, "encoding": "jpeg",
        "image_data": [], "camera_info": None}


def encoded_images():
    image_module = pytest.importorskip("PIL.Image")
    picture = image_module.new("RGB", (37, 21), (200, 30, 30))
    exif = image_module.Exif()
    exif[0x010E] = "x" * 3000  # a long segment before the frame header
    forms = [("png", {}), ("jpeg", {}), ("jpeg", {"progressive": True}),
             ("jpeg", {"exif": exif.tobytes()})]
    for form, options in forms:
        out = io.BytesIO()
        picture.save(out, format=form.upper(), **options)
        yield form, out.getvalue()


def test_compressed_images_give_the_size_their_header_states(probe, tmp_path):
    for form, data in encoded_images():
        msg = T["sensor_msgs/msg/CompressedImage"](
            header=header("camera"), format=form, data=np.frombuffer(data, np.uint8))
        got = decode(probe, tmp_path, "sensor_msgs/msg/CompressedImage", msg)["CameraFrame"]
        assert (got["data"]["width"], got["data"]["height"]) == (37, 21), form
        # A header cut before the size gives no size rather than a wrong one.
        msg.data = np.frombuffer(data[:20], np.uint8)
        got = decode(probe, tmp_path, "sensor_msgs/msg/CompressedImage", msg)["CameraFrame"]
        assert (got["data"]["width"], got["data"]["height"]) == (0, 0), form


def test_paths_become_navigation_decisions(probe, tmp_path):
    cases = [
        ([(0, 0), (3, 4), (3, 5.5)], "3 poses over 6.50 m"),
        ([(1, 1)], "1 pose over 0.00 m"),
        ([], "0 poses over 0.00 m"),
    ]
    for points, rationale in cases:
        got = decode(probe, tmp_path, "nav_msgs/msg/Path", path(points))
        assert got == {"NavigationDecision": {"robot_id": "", "decision_type": "path",
                                              "rationale": rationale}}


def test_observations_match_rosbags(probe, tmp_path):
    fix = TS.deserialize_cdr(TS.serialize_cdr(nav_sat_fix(), "sensor_msgs/msg/NavSatFix"),
                             "sensor_msgs/msg/NavSatFix")
    assert decode(probe, tmp_path, "sensor_msgs/msg/NavSatFix", nav_sat_fix()) == {"GnssFix": {
        "status": fix.status.status, "latitude": fix.latitude, "longitude": fix.longitude,
        "altitude": fix.altitude}}

    entry = log()
    assert decode(probe, tmp_path, "rcl_interfaces/msg/Log", entry) == {"LogEntry": {
        "level": 30, "node": entry.name, "message": entry.msg}}

    array = diagnostic_array()
    assert decode(probe, tmp_path, "diagnostic_msgs/msg/DiagnosticArray", array) == {
        "Diagnostics": [{"level": s.level, "name": s.name, "message": s.message,
                         "hardware_id": s.hardware_id} for s in array.status]}


def test_older_type_names_are_understood(probe, tmp_path):
    payload = TS.serialize_cdr(nav_sat_fix(), "sensor_msgs/msg/NavSatFix")
    (got,) = run(probe, tmp_path, "sensor_msgs/NavSatFix", [payload])
    assert got["GnssFix"]["status"] == 2


# ---- Point clouds ------------------------------------------------------------------------

FLOAT32, FLOAT64, INT16 = 7, 8, 3


def cloud(points, *, datatype=FLOAT32, big_endian=False, point_step=None, height=1,
          row_padding=0, fields=("x", "y", "z"), extra=("intensity",)):
    """A cloud of `points` (n×3) with the named fields in order, then `extra` fields."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    size = 8 if datatype == FLOAT64 else 4
    names = [*fields, *extra]
    step = point_step or size * len(names)
    width = len(points) // height
    row_step = width * step + row_padding
    raw = np.zeros(height * row_step, dtype=np.uint8)
    scalar = np.dtype(">f8" if big_endian else "<f8") if size == 8 else np.dtype(
        ">f4" if big_endian else "<f4")
    for i, p in enumerate(points):
        row, column = divmod(i, width)
        base = row * row_step + column * step
        values = dict(zip(("x", "y", "z"), p))
        for k, name in enumerate(names):
            value = values.get(name, 7.0)
            raw[base + k * size: base + (k + 1) * size] = np.frombuffer(
                np.array([value], dtype=scalar).tobytes(), np.uint8)
    field = T["sensor_msgs/msg/PointField"]
    return T["sensor_msgs/msg/PointCloud2"](
        header=header("velodyne"), height=height, width=width,
        fields=[field(name=name, offset=k * size, datatype=datatype, count=1)
                for k, name in enumerate(names)],
        is_bigendian=big_endian, point_step=step, row_step=row_step, data=raw, is_dense=False)


def projected(points, min_z=-0.3, max_z=1.5):
    """The nearest planar range of the points of each one-degree bearing, +inf where none."""
    bins = np.full(360, np.inf, dtype=np.float32)
    for x, y, z in np.asarray(points, dtype=np.float64).reshape(-1, 3):
        r = math.sqrt(x * x + y * y)
        if not (min_z <= z <= max_z) or not (0 < r <= float(np.finfo(np.float32).max)):
            continue
        k = min(359, max(0, math.floor((math.atan2(y, x) + math.pi) * (360 / (2 * math.pi)))))
        bins[k] = min(bins[k], np.float32(r))
    return bins


def random_points(n, seed):
    rng = np.random.default_rng(seed)
    points = rng.uniform([-20, -20, -1], [20, 20, 3], size=(n, 3))
    points[::17] = [math.nan, 1.0, 0.0]   # no return
    points[::23] = [0.0, 0.0, 0.5]        # no bearing
    points[::29] = [math.inf, 1.0, 0.5]
    points[::31] = [3e38, -3e38, 0.5]     # a range beyond a float's
    return points


@pytest.mark.parametrize("shape", [
    {},
    {"big_endian": True},
    {"datatype": FLOAT64},
    {"datatype": FLOAT64, "big_endian": True, "point_step": 48},
    {"height": 4, "row_padding": 12},
    {"fields": ("z", "y", "x"), "extra": ()},
])
def test_point_clouds_project_onto_one_degree_bins(probe, tmp_path, shape):
    points = random_points(400, seed=len(str(shape)))
    got = decode(probe, tmp_path, "sensor_msgs/msg/PointCloud2", cloud(points, **shape))
    data = got["LidarScan"]["data"]
    ranges = floats32(data.pop("ranges"))
    stored = points.astype(np.float32) if shape.get("datatype", FLOAT32) == FLOAT32 else points
    np.testing.assert_array_equal(ranges, projected(stored))
    assert as_f32(data, SCAN_ANGLES) == {
        "intensities": None, "frame_id": "velodyne", "min_angle": f32(-math.pi),
        "max_angle": f32(-math.pi + 359 * math.pi / 180), "angle_increment": f32(math.pi / 180),
        "range_min": 0.0, "range_max": float(ranges[np.isfinite(ranges)].max())}


def test_point_cloud_height_band_and_empty_bins(probe, tmp_path):
    # One obstacle straight ahead within the band, one above it, one below; a custom band.
    points = [[0.4, 0.0, 0.2], [0.2, 0.0, 2.0], [0.1, 0.0, -1.0]]
    msgtype = "sensor_msgs/msg/PointCloud2"
    data = decode(probe, tmp_path, msgtype, cloud(points))["LidarScan"]["data"]
    ranges = floats32(data["ranges"])
    assert ranges[180] == np.float32(0.4)
    assert np.isinf(np.delete(ranges, 180)).all()
    data = decode(probe, tmp_path, msgtype, cloud(points), "--z", "-2", "0")["LidarScan"]["data"]
    assert floats32(data["ranges"])[180] == np.float32(0.1)
    empty = decode(probe, tmp_path, msgtype, cloud([]))["LidarScan"]["data"]
    assert np.isposinf(floats32(empty["ranges"])).all() and empty["range_max"] == 0.0


def changed(msg, **fields):
    for name, value in fields.items():
        setattr(msg, name, value)
    return msg


@pytest.mark.parametrize(("msg", "reason"), [
    (cloud([[1, 2, 3]], fields=("x", "y"), extra=()), "point cloud has no z field"),
    (cloud([[1, 2, 3]], datatype=INT16), "point field x has datatype 3, not FLOAT32 or FLOAT64"),
    (changed(cloud([[1, 2, 3]]), point_step=8),
     "point_step 8 is smaller than the x, y, z fields (12 bytes)"),
    # More points than the data holds: no read past it, and no loop over a billion rows.
    (changed(cloud(random_points(8, 1)), height=1000),
     "point cloud of 1000×8 points needs more than its 128 data bytes"),
    (changed(cloud(random_points(8, 1)), height=2**32 - 1, row_step=0),
     "row_step 0 is smaller than width 8 × point_step 16"),
    (changed(cloud(random_points(8, 1)), width=2**32 - 1),
     "point cloud of 1×4294967295 points needs more than its 128 data bytes"),
])
def test_point_clouds_that_cannot_be_read(probe, tmp_path, msg, reason):
    got = decode(probe, tmp_path, "sensor_msgs/msg/PointCloud2", msg)
    assert got == {"error": reason}


# ---- Payloads that do not decode ---------------------------------------------------------

ALL_MESSAGES = [
    ("sensor_msgs/msg/LaserScan", laser_scan([0.5, 1.0, 2.0], [1.0, 1.0, 1.0])),
    ("sensor_msgs/msg/PointCloud2", cloud(random_points(3, 5))),
    ("sensor_msgs/msg/Imu", imu()),
    ("nav_msgs/msg/Odometry", odometry()),
    ("geometry_msgs/msg/PoseStamped",
     T["geometry_msgs/msg/PoseStamped"](header=header("map"), pose=pose())),
    ("geometry_msgs/msg/PoseWithCovarianceStamped", pose_with_covariance(0.1, 0.1)),
    ("nav_msgs/msg/OccupancyGrid", occupancy_grid([0, 100, -1, 50], 2, 2)),
    ("nav2_msgs/msg/Costmap", nav2_costmap([0, 254, 255], 3, 1)),
    ("sensor_msgs/msg/Image", image(4, 2)),
    ("sensor_msgs/msg/CompressedImage", T["sensor_msgs/msg/CompressedImage"](
        header=header("cam"), format="png", data=np.arange(10, dtype=np.uint8))),
    ("nav_msgs/msg/Path", path([(0, 0), (1, 1)])),
    ("sensor_msgs/msg/NavSatFix", nav_sat_fix()),
    ("rcl_interfaces/msg/Log", log()),
    ("diagnostic_msgs/msg/DiagnosticArray", diagnostic_array()),
    ("geometry_msgs/msg/Twist", twist()),
    ("geometry_msgs/msg/TwistStamped",
     T["geometry_msgs/msg/TwistStamped"](header=header("base_link"), twist=twist())),
    ("sensor_msgs/msg/BatteryState", battery()),
    ("tf2_msgs/msg/TFMessage", tf_message()),
]


@pytest.mark.parametrize("little_endian", [True, False])
def test_every_cut_of_every_message_is_an_error(probe, tmp_path, little_endian):
    for msgtype, msg in ALL_MESSAGES:
        payload = bytes(TS.serialize_cdr(msg, msgtype, little_endian=little_endian))
        (tmp_path / "whole.cdr").write_bytes(payload)
        result = subprocess.run([str(probe), msgtype, "--prefixes", str(tmp_path / "whole.cdr")],
                                capture_output=True, text=True, check=False, timeout=120)
        assert result.returncode == 0, (msgtype, result.stderr)
        outcomes = [json.loads(line) for line in result.stdout.splitlines()]
        assert len(outcomes) == len(payload) + 1
        *cut, whole = outcomes
        assert "error" not in whole, (msgtype, whole)
        for size, outcome in enumerate(cut):
            assert list(outcome) == ["error"], (msgtype, size, outcome)
            assert outcome["error"] and "\n" not in outcome["error"]


def test_payloads_of_another_type_are_errors(probe, tmp_path):
    wrong = {
        # A type whose fields run past the payload, and one that leaves bytes over.
        ("sensor_msgs/msg/Imu", "geometry_msgs/msg/PoseStamped"): "payload ends at byte",
        ("geometry_msgs/msg/PoseStamped", "nav_msgs/msg/Odometry"): "bytes left after the message",
        ("sensor_msgs/msg/LaserScan", "sensor_msgs/msg/Image"): "",
        ("nav_msgs/msg/OccupancyGrid", "nav2_msgs/msg/Costmap"): "",
        ("diagnostic_msgs/msg/DiagnosticArray", "rcl_interfaces/msg/Log"): "",
    }
    messages = dict(ALL_MESSAGES)
    for (as_type, real_type), reason in wrong.items():
        payload = TS.serialize_cdr(messages[real_type], real_type)
        (got,) = run(probe, tmp_path, as_type, [payload])
        assert list(got) == ["error"], (as_type, real_type, got)
        assert reason in got["error"]


@pytest.mark.parametrize(("payload", "reason"), [
    (b"", "payload of 0 bytes has no 4-byte encapsulation header"),
    (b"\x00\x07\x00\x00" + bytes(64),
     "encapsulation 0x0007 (XCDR2) is not supported, only plain CDR"),
    (b"\x00\x01\x00\x00" + b"\xff" * 64,
     "payload ends at byte 68, reading 4294967295 string bytes at byte 16"),
])
def test_garbage_payloads(probe, tmp_path, payload, reason):
    assert run(probe, tmp_path, "sensor_msgs/msg/Imu", [payload]) == [{"error": reason}]


def test_grid_whose_cells_do_not_fill_it(probe, tmp_path):
    msg = occupancy_grid([0, 0, 0, 0, 0], 3, 2)
    assert decode(probe, tmp_path, "nav_msgs/msg/OccupancyGrid", msg) == {
        "error": "grid of 3×2 has 5 cells"}


def test_text_that_is_not_utf8_is_replaced(probe, tmp_path):
    payload = bytearray(TS.serialize_cdr(log(), "rcl_interfaces/msg/Log"))
    name = payload.index(b"controller_server")
    payload[name] = 0xFF
    (got,) = run(probe, tmp_path, "rcl_interfaces/msg/Log", [payload])
    assert got["LogEntry"]["node"] == "\ufffdontroller_server"


REAL_BAGS = Path(__file__).parents[3] / "shared" / "real-bags"


@pytest.mark.skipif(not (REAL_BAGS / "talker.db3").is_file(), reason=f"no bag in {REAL_BAGS}")
def test_log_lines_recorded_by_ros2(probe, tmp_path):
    con = sqlite3.connect(f"file:{REAL_BAGS / 'talker.db3'}?mode=ro", uri=True)
    payloads = [row[0] for row in con.execute(
        "SELECT data FROM messages JOIN topics ON topics.id = topic_id"
        " WHERE type = 'rcl_interfaces/msg/Log' ORDER BY timestamp")]
    con.close()
    assert payloads
    got = run(probe, tmp_path, "rcl_interfaces/msg/Log", payloads)
    refs = [TS.deserialize_cdr(p, "rcl_interfaces/msg/Log") for p in payloads]
    assert got == [{"LogEntry": {"level": r.level, "node": r.name, "message": r.msg}} for r in refs]
