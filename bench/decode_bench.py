"""Decoding the payloads of a 10-minute recording (IMU 200 Hz, odometry 50 Hz, 720-ray LaserScan
10 Hz: 156,000 messages serialised by rosbags) against rosbags deserialising the same payloads.

    VANTOREL_BUILD_DIR=build/NAME python bench/decode_bench.py

The figure is rosbags' time over ours, both the best of a few passes in the same run, decoding
only (no file reading on either side).
"""

from __future__ import annotations

import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from rosbags.typesys import Stores, get_typestore

TS = get_typestore(Stores.ROS2_HUMBLE)
T = TS.types
SECONDS = 600
PASSES = 3


def header(frame, t):
    stamp = T["builtin_interfaces/msg/Time"](sec=int(t), nanosec=int(t % 1 * 1e9))
    return T["std_msgs/msg/Header"](stamp=stamp, frame_id=frame)


def vector3(x, y, z):
    return T["geometry_msgs/msg/Vector3"](x=x, y=y, z=z)


def imu(t):
    cov = np.full(9, 0.01)
    return T["sensor_msgs/msg/Imu"](
        header=header("imu_link", t),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=math.sin(t), w=math.cos(t)),
        orientation_covariance=cov, angular_velocity=vector3(0.0, 0.0, 0.1 * math.sin(t)),
        angular_velocity_covariance=cov, linear_acceleration=vector3(0.01 * t % 1, 0.0, 9.81),
        linear_acceleration_covariance=cov)


def odometry(t):
    pose = T["geometry_msgs/msg/Pose"](
        position=T["geometry_msgs/msg/Point"](x=0.5 * t, y=math.sin(t), z=0.0),
        orientation=T["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0))
    twist = T["geometry_msgs/msg/Twist"](linear=vector3(0.5, 0.0, 0.0), angular=vector3(0, 0, 0.1))
    return T["nav_msgs/msg/Odometry"](
        header=header("odom", t), child_frame_id="base_link",
        pose=T["geometry_msgs/msg/PoseWithCovariance"](pose=pose, covariance=np.zeros(36)),
        twist=T["geometry_msgs/msg/TwistWithCovariance"](twist=twist, covariance=np.zeros(36)))


def laser_scan(t, rng):
    ranges = rng.uniform(0.2, 30.0, 720).astype(np.float32)
    return T["sensor_msgs/msg/LaserScan"](
        header=header("laser", t), angle_min=-math.pi, angle_max=math.pi,
        angle_increment=2 * math.pi / 720, time_increment=0.0, scan_time=0.1, range_min=0.1,
        range_max=30.0, ranges=ranges, intensities=np.full(720, 100.0, dtype=np.float32))


def payloads():
    rng = np.random.default_rng(7)
    streams = {
        "sensor_msgs/msg/Imu": [imu(i / 200) for i in range(200 * SECONDS)],
        "nav_msgs/msg/Odometry": [odometry(i / 50) for i in range(50 * SECONDS)],
        "sensor_msgs/msg/LaserScan": [laser_scan(i / 10, rng) for i in range(10 * SECONDS)],
    }
    return {msgtype: [bytes(TS.serialize_cdr(m, msgtype)) for m in msgs]
            for msgtype, msgs in streams.items()}


def write_payload_file(path: Path, streams) -> None:
    with path.open("wb") as out:
        for msgtype, items in streams.items():
            name = msgtype.encode()
            out.write(struct.pack("<I", len(name)) + name + struct.pack("<I", len(items)))
            for payload in items:
                out.write(struct.pack("<I", len(payload)) + payload)


def rosbags_seconds(streams) -> float:
    best = math.inf
    for _ in range(PASSES):
        start = time.perf_counter()
        for msgtype, items in streams.items():
            for payload in items:
                TS.deserialize_cdr(payload, msgtype)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    build_dir = Path(os.environ.get("VANTOREL_BUILD_DIR", "build"))
    program = build_dir / "decode_bench"
    if not program.is_file():
        sys.exit(f"decode_bench is not built in {build_dir}; set VANTOREL_BUILD_DIR")
    streams = payloads()
    count = sum(map(len, streams.values()))
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "payloads.bin"
        write_payload_file(path, streams)
        result = subprocess.run([str(program), str(path), str(PASSES)], capture_output=True,
                                text=True, check=True)
    match = re.search(r"decoded (\d+) messages \(0 failed\) in ([0-9.]+) s", result.stdout)
    assert match and int(match[1]) == count, result.stdout
    ours = float(match[2])
    theirs = rosbags_seconds(streams)
    print(f"decode: rosbags / ours = {theirs / ours:.1f}x on {count} messages "
          f"(ours {ours * 1e3:.1f} ms, {ours / count * 1e9:.0f} ns a message; "
          f"rosbags {theirs:.2f} s)")


if __name__ == "__main__":
    main()
