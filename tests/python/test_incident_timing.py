"""Which topics must keep a rhythm, one robot at a time, one incident per fault: scripted
recordings of simulated robots (simrobot.py) written by rosbags. Healthy runs first."""

import numpy as np
import pytest

import vantorel
from scripted import Scenario, seconds
from simrobot import SimRobot, camera


def opened(tmp_path, scenario):
    return vantorel.open(scenario.write(tmp_path / "bag"))


def summaries(incidents):
    return [i.summary for i in incidents]


def test_a_navigating_robot_idle_between_goals_has_no_incident(tmp_path):
    bag = Scenario()
    # Parked from 30 s to 70 s: no command, plan or localizer pose then.
    robot = SimRobot(bag, goals=[(10, 30), (70, 95)], seed=3).nav2(duration=120)
    camera(robot, 120)
    recording = opened(tmp_path, bag)
    assert recording.incidents() == [], summaries(recording.incidents())
    rhythm = {t.name: t.rhythm for t in recording.topics}
    assert rhythm == {
        "/scan": "periodic", "/odom": "periodic", "/imu": "periodic", "/tf": "periodic",
        "/camera/image_raw/compressed": "periodic", "/camera/camera_info": "periodic",
        "/cmd_vel": "event-driven", "/plan": "event-driven", "/amcl_pose": "event-driven",
        "/goal_pose": "event-driven", "/parameter_events": "event-driven"}


def test_two_robots_one_losing_its_link_is_one_loss_of_that_robot(tmp_path):
    bag = Scenario()
    SimRobot(bag, namespace="/robot1", seed=1).nav2(duration=60)
    lost = SimRobot(bag, namespace="/robot2", seed=2).lose_link(20.0, 26.0).nav2(duration=60)
    recording = opened(tmp_path, bag)
    found = recording.incidents()
    assert [(i.kind, i.robot) for i in found] == [("communication_loss", "robot2")], \
        summaries(found)
    loss = found[0]
    # Within two periods of the slowest periodic topic (the 10 Hz LiDAR).
    assert abs(loss.start - seconds(20.0)) <= 0.2
    assert abs(loss.end - seconds(26.0)) <= 0.2
    assert set(loss.evidence["silent_topics"]) == {
        lost.name(t) for t in ("/scan", "/odom", "/imu", "/tf")}
    why = recording.why(seconds(23.0))
    assert why["incident"]["kind"] == "communication_loss"
    assert set(why["paused"]) >= set(loss.evidence["silent_topics"])
    assert not any(name.startswith("/robot2/") for name in why["kept_publishing"])


def test_a_camera_unplugged_is_one_incident_naming_both_topics(tmp_path):
    bag = Scenario()
    robot = SimRobot(bag, seed=4).nav2(duration=60)
    camera(robot, 60)
    robot.silence("/camera/image_raw/compressed", 30.0, 60.0)
    robot.silence("/camera/camera_info", 30.0, 60.0)
    found = opened(tmp_path, bag).incidents()
    assert [i.kind for i in found] == ["topic_stopped"], summaries(found)
    assert set(found[0].evidence["silent_topics"]) == {"/camera/image_raw/compressed",
                                                      "/camera/camera_info"}
    assert abs(found[0].start - seconds(30.0)) <= 2 / 15


@pytest.mark.parametrize(("rate_hz", "silent", "reported"), [
    (0.2, (50.0, 60.0), True),    # two beats of a 0.2 Hz topic
    (0.2, (50.0, 55.0), False),   # one beat
    (10, (30.0, 30.3), False),    # a 10 Hz LiDAR's 300 ms hiccup
    (10, (30.0, 31.0), True),
])
def test_a_gap_misses_two_beats_and_half_a_second(tmp_path, rate_hz, silent, reported):
    bag = Scenario()
    robot = SimRobot(bag, seed=5, jitter=0.01).nav2(duration=120)
    robot.driver("/battery", "sensor_msgs/msg/BatteryState", rate_hz, 0, 120, _battery)
    robot.silence("/battery", *silent)
    found = opened(tmp_path, bag).incidents()
    gaps = [i for i in found if i.kind == "topic_gap" and i.topic == "/battery"]
    assert [i for i in found if i not in gaps] == [], summaries(found)
    assert bool(gaps) == reported, summaries(found)
    if reported:
        period = 1 / rate_hz
        assert abs(gaps[0].start - seconds(silent[0])) <= 2 * period
        assert abs(gaps[0].end - seconds(silent[1])) <= 2 * period


def _battery(stamp, t):
    from scripted import T, header
    return T["sensor_msgs/msg/BatteryState"](
        header=header(stamp, "battery"), voltage=24.0, temperature=30.0, current=-1.0,
        charge=10.0, capacity=20.0, design_capacity=20.0, percentage=0.5,
        power_supply_status=2, power_supply_health=1, power_supply_technology=2, present=True,
        cell_voltage=np.zeros(0, dtype=np.float32), cell_temperature=np.zeros(0, dtype=np.float32),
        location="base", serial_number="1")
