"""Positions in the map frame where the recording has one: odometry carried by map -> odom
transforms, or by a localizer's map-frame poses; odometry otherwise. The frame is named."""

from __future__ import annotations

import math

import pytest
from scripted import Scenario, seconds

import vantorel

# The odometry frame sits in the map at (1.5, 1.0), turned a quarter to the left: a point
# (x, 0) of the odometry is (1.5, 1.0 + x) in the map.
OFFSET = (1.5, 1.0, math.pi / 2)


def in_map(x, y):
    ox, oy, yaw = OFFSET
    return (ox + math.cos(yaw) * x - math.sin(yaw) * y, oy + math.sin(yaw) * x + math.cos(yaw) * y)


def driving():
    return Scenario().odometry("/odom", 20, 0, 6, position=lambda t: (0.2 * t, 0.0))


def test_odometry_carried_into_the_map(tmp_path):
    by_tf = driving().tf("/tf", 20, 0, 6, transforms=lambda t: [
        ("map", "odom", *OFFSET), ("odom", "base_link", 0.2 * t, 0.0, 0.0)])
    by_poses = driving().amcl_pose("/amcl_pose", 1, 0.5, 6,
                                   position=lambda t: in_map(0.2 * t, 0.0),
                                   yaw=lambda t: OFFSET[2])
    for name, scenario, source in (("tf", by_tf, "odometry+tf"),
                                   ("poses", by_poses, "odometry+poses")):
        recording = vantorel.open(scenario.write(tmp_path / name))
        for t in (0.0, 0.25, 3.0, 5.9):   # before the first pose too
            position = recording.position_at(seconds(t))
            assert position == pytest.approx(in_map(0.2 * t, 0.0), abs=1e-9), (name, t)
            assert position.frame == "map"
        track = recording.track()
        assert (track.frame, track.source) == ("map", source)
        assert len(track) == 120   # at the odometry's rate, not the localizer's


def test_odometry_alone_stays_in_its_frame(tmp_path):
    recording = vantorel.open(driving().write(tmp_path / "odom"))
    position = recording.position_at(seconds(3.0))
    assert position == pytest.approx((0.6, 0.0)) and position.frame == "odom"
    assert recording.track().frame == "odom"
    assert "frame='odom'" in repr(position)


def test_poses_alone_and_a_relocalisation(tmp_path):
    # A localizer that jumps by 1 m at 3 s: the track follows from that pose on.
    jump = (driving()
            .amcl_pose("/amcl_pose", 1, 0, 6,
                       position=lambda t: (0.2 * t + (1.0 if t >= 3 else 0.0), 0.0)))
    recording = vantorel.open(jump.write(tmp_path / "jump"))
    assert recording.position_at(seconds(2.5)) == pytest.approx((0.5, 0.0))
    assert recording.position_at(seconds(3.5)) == pytest.approx((1.7, 0.0))
    only_poses = Scenario().amcl_pose("/amcl_pose", 2, 0, 4, position=lambda t: (t, 2.0))
    recording = vantorel.open(only_poses.write(tmp_path / "poses"))
    assert recording.position_at(seconds(1.0)) == pytest.approx((1.0, 2.0))
    assert (recording.track().frame, recording.track().source) == ("map", "poses")


def test_transforms_of_another_odometry_frame_are_not_used(tmp_path):
    other = driving().tf("/tf", 20, 0, 6, transforms=lambda t: [("map", "robot_2/odom", *OFFSET)])
    recording = vantorel.open(other.write(tmp_path / "other"))
    assert recording.position_at(seconds(3.0)) == pytest.approx((0.6, 0.0))
    assert recording.track().frame == "odom"


def test_why_places_the_robot_where_the_track_does(tmp_path):
    by_tf = driving().tf("/tf", 20, 0, 6, transforms=lambda t: [
        ("map", "odom", *OFFSET), ("odom", "base_link", 0.2 * t, 0.0, 0.0)])
    for name, scenario, frame in (("tf", by_tf, "map"), ("odom", driving(), "odom")):
        recording = vantorel.open(scenario.write(tmp_path / name))
        why = recording.why(seconds(3.0))
        robot = why["robot"]
        x, y = in_map(0.6, 0.0) if frame == "map" else (0.6, 0.0)
        assert (robot["position"]["x"], robot["position"]["y"]) == pytest.approx((x, y), abs=0.02)
        assert robot["frame"] == frame
        assert any(f"at ({x:.2f}, {y:.2f}) in {frame} (/odom)" in finding["text"]
                   for finding in why["findings"]), name
