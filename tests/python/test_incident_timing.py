"""Which topics must keep a rhythm, one robot at a time, one incident per fault: scripted
recordings of simulated robots (simrobot.py) written by rosbags. Healthy runs first."""

import numpy as np
import pytest

import vantorel
from scripted import START_NS as START, Scenario, seconds
from simrobot import SimRobot, camera, wifi


def opened(tmp_path, scenario):
    return vantorel.open(scenario.write(tmp_path / "bag"))


def summaries(incidents):
    return [i.summary for i in incidents]


def test_a_navigating_robot_idle_between_goals_has_no_incident(tmp_path):
    bag = Scenario()
    # Parked from 30 s to 70 s: no command, plan or localizer pose then, while the odometry's
    # noise adds up to metres of path.
    robot = SimRobot(bag, goals=[(10, 30), (70, 95)], seed=3,
                     odometry_noise_m=0.0005).nav2(duration=120)
    camera(robot, 120)
    recording = opened(tmp_path, bag)
    assert recording.incidents() == [], summaries(recording.incidents())
    rhythm = {t.name: t.rhythm for t in recording.topics}
    assert rhythm == {
        "/scan": "periodic", "/odom": "periodic", "/imu": "periodic", "/tf": "periodic",
        "/camera/image_raw/compressed": "periodic", "/camera/camera_info": "periodic",
        "/cmd_vel": "event-driven", "/plan": "event-driven", "/amcl_pose": "event-driven",
        "/goal_pose": "event-driven", "/parameter_events": "event-driven"}


@pytest.mark.parametrize("seed", [20, 21, 22])
def test_drivers_shutting_down_before_the_recorder_did_not_stop(tmp_path, seed):
    bag = Scenario()
    # A launch stopped as a whole: each driver ends up to 1.5 s before the recorder.
    SimRobot(bag, goals=[(10, 40)], seed=seed, shutdown_s=1.5).nav2(duration=30)
    found = opened(tmp_path, bag).incidents()
    assert found == [], summaries(found)


def test_two_robots_one_losing_its_link_is_one_loss_of_that_robot(tmp_path):
    bag = Scenario()
    SimRobot(bag, namespace="/robot1", seed=1).nav2(duration=60)
    # Driving: its commands, plans and localizer are lost with the rest.
    lost = SimRobot(bag, namespace="/robot2", goals=[(10, 40)], seed=2).lose_link(20.0, 26.0)
    lost.nav2(duration=60)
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


def test_a_shared_tf_slowed_by_one_robots_loss_is_that_loss(tmp_path):
    bag = Scenario()
    shared = frozenset({"/tf"})
    SimRobot(bag, namespace="/robot1", seed=1, shared=shared).nav2(duration=60)
    lost = SimRobot(bag, namespace="/robot2", seed=2, shared=shared).lose_link(20.0, 26.0)
    lost.nav2(duration=60)  # half of /tf goes on while robot2 is lost
    found = opened(tmp_path, bag).incidents()
    assert [(i.kind, i.robot) for i in found] == [("communication_loss", "robot2")], \
        summaries(found)


def test_the_recorders_link_lost_is_one_loss_of_the_recording(tmp_path):
    """Two robots recorded off-board over Wi-Fi (stalls of up to 0.4 s whose messages arrive
    late): the recorder's own link down for 3 s is one loss, no rate drop of the windows around
    it, and its evidence says kept publishing only of topics that did."""
    bag = Scenario()
    for k in (1, 2):
        robot = SimRobot(bag, namespace=f"/robot{k}", goals=[(10, 40), (70, 110)], seed=10 + k,
                         latency=wifi(k), shared=frozenset({"/rosout", "/parameter_events"}))
        robot.lose_link(90.0, 93.0).nav2(120).nav2_stack(120)
    recording = opened(tmp_path, bag)
    found = recording.incidents()
    assert [(i.kind, i.robot) for i in found] == [("communication_loss", "")], summaries(found)
    assert abs(found[0].start - seconds(90.0)) <= 0.2
    assert abs(found[0].end - seconds(93.0)) <= 0.2
    why = found[0].why()
    # Its 1 Hz topics too, whose last message came before the loss began.
    assert set(why["paused"]) >= set(found[0].evidence["silent_topics"])
    spoke = [name for name in why["kept_publishing"]
             if any(found[0].start_ns < t < found[0].end_ns for t in recording.topic_times(name))]
    assert why["kept_publishing"] == spoke


def test_waypoint_pauses_are_healthy_and_a_controller_hang_is_one_gap(tmp_path):
    def run(hang: bool):
        bag = Scenario()
        # Waiting 2 s at each waypoint: plans and commands pause together.
        robot = SimRobot(bag, goals=[(5 + 12 * k, 15 + 12 * k) for k in range(5)], seed=3)
        robot.nav2(65).nav2_stack(65)
        if hang:  # the controller stops while the planner goes on
            for topic in ("/cmd_vel", "/cmd_vel_nav", "/local_plan"):
                robot.silence(topic, 32.0, 35.0)
        return opened(tmp_path / str(hang), bag).incidents()

    assert run(hang=False) == []
    found = run(hang=True)
    assert [i.kind for i in found] == ["topic_gap"], summaries(found)
    assert set(found[0].evidence["silent_topics"]) == {"/cmd_vel", "/cmd_vel_nav"}
    assert "plan was being followed" in found[0].summary
    assert {"/cmd_vel", "/cmd_vel_nav"} <= set(found[0].why()["paused"])
    assert abs(found[0].start - seconds(32.0)) <= 0.1
    assert abs(found[0].end - seconds(35.0)) <= 0.1


def test_an_imu_at_a_fifth_of_its_rate_is_one_rate_drop_that_kept_publishing(tmp_path):
    bag = Scenario()
    robot = SimRobot(bag, goals=[(10, 40)], seed=6).nav2(duration=60, imu_hz=200)
    robot.slow("/imu", 20.0, 40.0, 5)
    found = opened(tmp_path, bag).incidents()
    assert [(i.kind, i.topic) for i in found] == [("rate_drop", "/imu")], summaries(found)
    assert abs(found[0].start - seconds(20.0)) <= 0.5
    assert abs(found[0].end - seconds(40.0)) <= 0.5
    why = found[0].why()
    assert "/imu" in why["kept_publishing"] and "/imu" not in why["paused"]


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
    # Led by the images, a sensor's data lost for good.
    assert (found[0].topic, found[0].severity) == ("/camera/image_raw/compressed", "high")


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


@pytest.fixture(scope="module")
def two_faults(tmp_path_factory):
    """A LiDAR restart (30 s to 34 s) inside a camera's long stop (from 20 s on)."""
    bag = Scenario()
    robot = SimRobot(bag, seed=6).nav2(duration=60)
    camera(robot, 60)
    robot.silence("/scan", 30.0, 34.0)
    robot.silence("/camera/image_raw/compressed", 20.0, 60.0)
    robot.silence("/camera/camera_info", 20.0, 60.0)
    return vantorel.open(bag.write(tmp_path_factory.mktemp("two") / "bag"))


def test_why_names_the_most_specific_incident_holding_the_time(two_faults):
    why = two_faults.why("+32")
    assert why["incident"]["kind"] == "topic_gap"
    assert why["incident"]["topic"] == "/scan"
    assert why["distance_s"] == 0.0
    assert [i["kind"] for i in why["containing"]] == ["topic_gap", "topic_stopped"]
    scan = next(row for row in why["topics"] if row["topic"] == "/scan")
    assert scan["rate_before_hz"] > 8 and scan["rate_during_hz"] == 0
    assert "/scan" in why["paused"] and "/odom" in why["kept_publishing"]
    # Outside every incident: the nearest, with its distance.
    before = two_faults.why("+10")
    assert before["incident"]["kind"] == "topic_stopped"
    assert before["containing"] == []
    assert before["distance_s"] == pytest.approx(10, abs=0.1)


@pytest.mark.parametrize("form", ["+32", "32s", "0:32", "0:00:32", "32.0s"])
def test_why_reads_offsets_from_the_start(two_faults, form):
    assert two_faults.why(form)["asked_ns"] == two_faults.start_ns + 32 * 1_000_000_000


def test_a_time_outside_the_recording_is_one_line_error(two_faults):
    import subprocess
    import sys

    with pytest.raises(ValueError, match="outside the recording, which spans"):
        two_faults.why("+500")
    with pytest.raises(ValueError, match="outside"):
        two_faults.why(two_faults.start - 10)

    def why(time):
        return subprocess.run([sys.executable, "-m", "vantorel", "why", str(two_faults.path), time],
                              capture_output=True, text=True, timeout=120)
    outside = why("+500")
    assert outside.returncode == 1
    assert len(outside.stderr.splitlines()) == 1 and "spans" in outside.stderr
    inside = why("0:32")
    assert inside.returncode == 0 and "/scan silent" in inside.stdout


# Neither is a sensor: a 5 s silence is "medium", as a sensor's would be "high".
@pytest.mark.parametrize(("topic", "context"), [
    ("/cmd_vel", "while /plan was being followed"),
    ("/amcl_pose", "while the robot moved"),
])
def test_event_driven_topics_silent_where_they_must_speak(tmp_path, topic, context):
    bag = Scenario()
    robot = SimRobot(bag, goals=[(10, 30), (70, 95)], seed=7).nav2(duration=120)
    robot.silence(topic, 15.0, 20.0)
    robot.silence(topic, 40.0, 60.0)  # parked: no fault
    found = opened(tmp_path, bag).incidents()
    assert [(i.kind, i.topic) for i in found] == [("topic_gap", topic)], summaries(found)
    assert context in found[0].summary and found[0].severity == "medium"
    assert abs(found[0].start - seconds(15.0)) <= 0.5
    assert abs(found[0].end - seconds(20.0)) <= 0.5


def test_a_localizer_updating_every_metre_is_judged_by_its_own_step(tmp_path):
    from simrobot import _amcl

    bag = Scenario()
    robot = SimRobot(bag, goals=[(10, 110)], seed=5).nav2(duration=120)
    # A second localizer updating every 1.1 m (0.45 Hz at 0.5 m/s), silent for 15 s.
    robot.driver("/localization_pose", "geometry_msgs/msg/PoseWithCovarianceStamped", 0.45, 0,
                 120, lambda stamp, t: _amcl(stamp, robot.position(t)), robot.moving)
    robot.silence("/localization_pose", 60.0, 75.0)
    found = opened(tmp_path, bag).incidents()
    assert [(i.kind, i.topic) for i in found] == [("topic_gap", "/localization_pose")], \
        summaries(found)
    assert abs(found[0].start - seconds(60.0)) <= 2.3 and abs(found[0].end - seconds(75.0)) <= 2.3


def test_a_localizer_starved_by_a_lidar_restart_is_part_of_its_gap(tmp_path):
    bag = Scenario()
    robot = SimRobot(bag, goals=[(10, 60)], seed=4).nav2(duration=60)
    robot.silence("/scan", 30.0, 34.0).silence("/amcl_pose", 30.0, 34.1)
    found = opened(tmp_path, bag).incidents()
    assert [(i.kind, i.topic) for i in found] == [("topic_gap", "/scan")], summaries(found)
    assert set(found[0].evidence["silent_topics"]) == {"/scan", "/amcl_pose"}
    # The LiDAR's own span and rhythm.
    assert abs(found[0].start - seconds(30.0)) <= 0.2 and abs(found[0].end - seconds(34.0)) <= 0.2
    assert found[0].evidence["expected_period_s"] == pytest.approx(0.1, abs=0.01)


@pytest.mark.parametrize("step_s", [-2.0, 2.0])
def test_a_clock_step_is_one_clock_jump_and_invents_nothing(tmp_path, step_s):
    bag = Scenario()
    SimRobot(bag, goals=[(5, 55)], seed=8).nav2(duration=60)
    at_ns = START + 30 * 1_000_000_000
    bag.receive_clock = lambda ns: ns + (round(step_s * 1e9) if ns >= at_ns else 0)
    recording = opened(tmp_path, bag)
    found = recording.incidents()
    assert [i.kind for i in found] == ["clock_jump"], summaries(found)
    jump = found[0]
    assert jump.evidence["size_s"] == pytest.approx(step_s, abs=0.05)
    assert jump.robot == ""
    low, high = sorted((seconds(30.0), seconds(30.0 + step_s)))
    assert abs(jump.start - low) <= 0.1 and abs(jump.end - high) <= 0.1
    assert any("clock stepped" in warning for warning in recording.warnings)


def test_a_sensor_whose_own_stamps_step_is_no_clock_jump(tmp_path):
    bag = Scenario()
    robot = SimRobot(bag, seed=9).nav2(duration=60)
    robot.driver("/gps/fix", "sensor_msgs/msg/NavSatFix", 5, 0, 60, _fix_with_stepped_stamp)
    found = opened(tmp_path, bag).incidents()
    assert found == [], summaries(found)


def test_a_simulators_time_reset_is_no_clock_jump(tmp_path):
    bag = Scenario()
    # The world reset at 30 s: simulated time, and every stamp, start again from 0.
    sim = lambda t: round((5 + t if t < 30 else t - 30) * 1_000_000_000)  # noqa: E731
    SimRobot(bag, goals=[(5, 25), (35, 55)], seed=13, stamp_clock=sim).nav2(duration=60)
    recording = opened(tmp_path, bag)
    assert recording.incidents() == [], summaries(recording.incidents())
    assert not any("clock stepped" in warning for warning in recording.warnings)


def _fix_with_stepped_stamp(stamp, t):
    from scripted import T, header
    stepped = stamp + (3_000_000_000 if t >= 30 else 0)
    return T["sensor_msgs/msg/NavSatFix"](
        header=header(stepped, "gps"), status=T["sensor_msgs/msg/NavSatStatus"](status=0,
                                                                                service=1),
        latitude=48.0, longitude=11.0, altitude=500.0,
        position_covariance=np.zeros(9, dtype=np.float64), position_covariance_type=0)
