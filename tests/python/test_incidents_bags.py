"""Incidents of bags written by rosbags, through vantorel.open: each kind, and the healthy
recordings that must stay silent. Times are exact: seconds() is the scenario's clock."""

import math

import numpy as np
import pytest

import vantorel
from scripted import Scenario, seconds


def incidents_of(tmp_path, scenario, storage="sqlite3"):
    recording = vantorel.open(scenario.write(tmp_path / "bag", storage=storage))
    return recording, recording.incidents()


def still_jitter(t):
    # Millimetre jitter of a robot standing still, the same on every run.
    return (0.002 * math.sin(1234.5 * t), 0.002 * math.cos(987.6 * t))


HEALTHY = {
    "synchronised rig": lambda: Scenario()
    .laser("/scan", 10, 0, 30).image("/left/image_raw", 10, 0, 30)
    .image("/right/image_raw", 10, 0, 30).odometry("/odom", 10, 0, 30),
    "1 Hz beside 1 kHz": lambda: Scenario().navsat("/gps/fix", 1, 0, 20).imu("/imu", 1000, 0, 20),
    "slow topic inside the first and last period": lambda: Scenario()
    .navsat("/gps/fix", 1, 0.7, 59.4).imu("/imu", 100, 0, 60),
    "still robot with jittery odometry": lambda: Scenario()
    .odometry("/odom", 50, 0, 60, position=still_jitter).imu("/imu", 100, 0, 60),
}


@pytest.mark.parametrize("name", HEALTHY)
def test_healthy_recordings_have_no_incident(tmp_path, name):
    recording, found = incidents_of(tmp_path, HEALTHY[name]())
    assert found == [], [i.summary for i in found]
    assert recording.checked["text"].startswith("checked ")


def test_a_lidar_silent_in_the_middle(tmp_path):
    scenario = (Scenario().laser("/scan", 10, 0, 30, gaps=[(10.05, 20.0)])
                .odometry("/odom", 50, 0, 30).imu("/imu", 100, 0, 30)
                .rosout([(9.5, 40, "lidar_driver", "device timeout")]))
    recording, found = incidents_of(tmp_path, scenario)
    assert [i.kind for i in found] == ["topic_gap"]
    gap = found[0]
    assert (gap.topic, gap.start, gap.end) == ("/scan", seconds(10.0), seconds(20.0))
    assert gap.start_ns == round(seconds(10.0) * 1e9) and gap.duration == 10.0
    assert gap.summary == "/scan silent for 10.00 s (expected every 0.100 s)"
    assert gap.evidence["gap_s"] == 10.0 and gap.evidence["expected_period_s"] == 0.1
    assert gap.actions[0].startswith("replay: ros2 bag play ")
    assert gap.actions[0].endswith("--start-offset 8.0 --playback-duration 14.0 --topics /scan"
                                   " /rosout")
    assert {"on the robot: ros2 topic hz /scan",
            "on the robot: ros2 node info /lidar_driver"} <= set(gap.actions)
    assert recording.incidents()[0].id == gap.id  # stable

    why = gap.why()
    assert why["paused"] == ["/scan"] and set(why["kept_publishing"]) == {"/odom", "/imu"}
    assert [log["message"] for log in why["logs"]] == ["device timeout"]
    # Any time answers with the nearest incident, never "could not analyze".
    for time in (seconds(0.0), seconds(15.0), seconds(29.0)):
        assert recording.why(time)["incident"]["id"] == gap.id


def test_twenty_close_scans_are_one_near_collision(tmp_path):
    scenario = (Scenario().laser("/scan", 10, 0, 6, ranges=lambda t: 0.3 if 2 <= t < 4 else 5.0)
                .odometry("/odom", 50, 0, 6, position=lambda t: (0.1 * t, 0.0)))
    _, found = incidents_of(tmp_path, scenario)
    assert [i.kind for i in found] == ["near_collision"]
    near = found[0]
    assert (near.start, near.end, near.count) == (seconds(2.0), seconds(3.9), 20)
    assert near.evidence["min_range_m"] == float(np.float32(0.3))


def test_a_jumping_grid_is_one_costmap_anomaly(tmp_path):
    scenario = (Scenario().grid("/map", 2, 0, 10, occupied=lambda t: 500 if t < 5 else 50)
                .odometry("/odom", 50, 0, 10))
    _, found = incidents_of(tmp_path, scenario)
    assert [i.kind for i in found] == ["costmap_anomaly"]
    assert found[0].start == seconds(5.0)
    assert (found[0].evidence["previous_occupied"], found[0].evidence["current_occupied"]) == \
        (500, 50)


def test_back_and_forth_is_an_oscillation(tmp_path):
    swing = lambda t: (0.2 if int(t) % 2 else 0.0, 0.0)  # noqa: E731
    scenario = Scenario().odometry("/odom", 20, 0, 20, position=swing).imu("/imu", 100, 0, 20)
    _, found = incidents_of(tmp_path, scenario)
    assert [i.kind for i in found] == ["oscillation"]
    assert found[0].count == 18  # jumps at 1 s, 2 s, ... 19 s: 18 turns


def test_an_uncertain_pose_is_one_localization_loss(tmp_path):
    scenario = (Scenario().amcl_pose("/amcl_pose", 10, 0, 10,
                                     variance=lambda t: 2.0 if 4 <= t < 6 else 0.01)
                .odometry("/odom", 50, 0, 10))
    _, found = incidents_of(tmp_path, scenario)
    assert [i.kind for i in found] == ["localization_loss"]
    assert found[0].start == seconds(4.0) and found[0].end == seconds(6.0)  # recovered
