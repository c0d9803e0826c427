"""Recording.at(t), Recording.series and their forms, on scripted recordings whose every value is
known: a robot driving at 0.5 m/s past an obstacle that closes in, its LiDAR silent from 3 s to
4 s, a second robot that starts late."""

from __future__ import annotations

import json
import math
import re
from pathlib import Path

import numpy as np
import pytest

import vantorel
from scripted import NS, START_NS, Scenario
from vantorel import frames
from vantorel.cli import main
from vantorel.texts import reading_text

RAYS = 360
SCAN_HZ = 10


def closest_ray(t: float) -> int:
    return int(t * 10) % RAYS


def closest_range(t: float) -> float:
    return 3.0 - 0.25 * t


def scan_ranges(t: float) -> np.ndarray:
    ranges = np.full(RAYS, 8.0, dtype=np.float32)
    ranges[closest_ray(t)] = closest_range(t)
    ranges[(closest_ray(t) + 90) % RAYS] = np.inf   # no return: never the closest
    ranges[(closest_ray(t) + 180) % RAYS] = 0.01    # below range_min: never the closest
    return ranges


def drive(scenario: Scenario) -> Scenario:
    scenario.laser("/scan", SCAN_HZ, 0, 6, ranges=scan_ranges, gaps=[(3.0, 4.0)])
    scenario.odometry("/odom", 50, 0, 6, position=lambda t: (0.5 * t, 1.0),
                      velocity=lambda t: (0.5, 0.1))
    scenario.imu("/imu", 100, 0, 6)
    scenario.grid("/local_costmap/costmap", 1, 0, 6, occupied=lambda t: 100 + 10 * int(t))
    scenario.odometry("/robot_2/odom", 20, 2, 6, position=lambda t: (-t, 0.0))
    scenario.rosout([(0.5, 20, "planner", "goal accepted"), (2.05, 40, "driver", "lidar <stall>")])
    return scenario


@pytest.fixture(scope="module")
def recording(tmp_path_factory: pytest.TempPathFactory) -> vantorel.Recording:
    return vantorel.open(drive(Scenario()).write(tmp_path_factory.mktemp("tt") / "drive"))


def ns(t: float) -> int:
    return START_NS + round(t * NS)


def test_at_a_message_between_messages_and_in_a_gap(recording: vantorel.Recording) -> None:
    at_message = recording.at(ns(2.0)).robots["drive"]
    assert at_message.scan is not None and at_message.scan.time_ns == ns(2.0)
    assert at_message.scan.age == 0.0
    assert at_message.scan.closest == pytest.approx(closest_range(2.0))
    ray = closest_ray(2.0)
    assert at_message.scan.bearing == pytest.approx(-math.pi + ray * 2 * math.pi / RAYS, abs=1e-6)
    assert at_message.scan.ranges[ray] == pytest.approx(closest_range(2.0))
    assert len(at_message.scan.angles) == RAYS

    # 2.07 s: the scan of 2.0 s, the odometry of 2.06 s, each with its age.
    between = recording.at(ns(2.07)).robots["drive"]
    assert between.scan is not None and between.scan.time_ns == ns(2.0)
    assert between.scan.age == pytest.approx(0.07)
    assert between.pose is not None and between.pose.time_ns == ns(2.06)
    assert (between.pose.x, between.pose.y) == pytest.approx((1.03, 1.0))
    assert between.pose.frame == "odom" and between.pose.source == "odometry"
    assert between.velocity is not None
    assert (between.velocity.linear[0], between.velocity.angular[2]) == pytest.approx((0.5, 0.1))
    assert between.costmap is not None and between.costmap.occupied == 120
    assert between.costmap.cells.shape == (40, 40)

    # Inside the LiDAR's silence, past its gap limit: no scan, and it says why.
    silent = recording.at(ns(3.8)).robots["drive"]
    assert silent.scan is None
    assert silent.missing["scan"].startswith("stale: /scan silent for 0.90 s")
    assert silent.pose is not None and silent.imu is not None
    # Just inside the limit the last scan still holds.
    assert recording.at(ns(3.2)).robots["drive"].scan is not None


def test_a_second_robot_before_and_after_it_speaks(recording: vantorel.Recording) -> None:
    early = recording.at(ns(1.0)).robots["robot_2"]
    assert early.pose is None and early.missing["pose"] == "no /robot_2/odom message yet"
    later = recording.at(ns(3.0)).robots["robot_2"]
    assert later.pose is not None and later.pose.x == pytest.approx(-3.0)
    assert recording.at(ns(3.0)).robots["drive"].pose.x == pytest.approx(1.5)  # type: ignore


def test_logs_diagnostics_and_incidents_up_to_the_instant(recording: vantorel.Recording) -> None:
    assert [log.message for log in recording.at(ns(2.0)).logs] == ["goal accepted"]
    assert [log.message for log in recording.at(ns(2.05)).logs] == ["goal accepted",
                                                                     "lidar <stall>"]
    assert [(i.kind, i.topic) for i in recording.incidents()] == [("topic_gap", "/scan")]
    gap = recording.at(ns(3.5)).incidents
    assert [(i.kind, i.topic) for i in gap] == [("topic_gap", "/scan")]
    assert recording.at(ns(5.0)).incidents == []


@pytest.mark.parametrize("given", [
    ns(2.5), (START_NS + 2_500_000_000) / NS, str((START_NS + 2_500_000_000) / NS),
    "2023-11-14T22:13:22.5Z", "+2.5", "2.5s", "0:02.5", "0:00:02.500",
])
def test_every_form_of_a_time_names_the_same_instant(recording: vantorel.Recording,
                                                     given: object) -> None:
    assert recording.at(given).time_ns == ns(2.5)  # type: ignore[arg-type]


@pytest.mark.parametrize("given", [ns(-1), ns(7.0), "+10", "1:00", 1.0])
def test_a_time_outside_the_recording_gives_its_span(recording: vantorel.Recording,
                                                     given: object) -> None:
    with pytest.raises(ValueError, match="outside the recording, which spans"):
        recording.at(given)  # type: ignore[arg-type]


def test_series_are_the_values_written(recording: vantorel.Recording) -> None:
    times, x = recording.series("/odom", "pose.position.x")
    assert times.dtype == np.int64 and x.dtype == np.float64
    expected = np.arange(300) / 50
    assert times.tolist() == [ns(t) for t in expected]
    np.testing.assert_allclose(x, 0.5 * expected)
    # Odometry's own nested path and its short form are one field.
    for path in ("twist.linear.x", "twist.twist.linear.x"):
        np.testing.assert_allclose(recording.series("/odom", path)[1], 0.5)
    scan_times, nearest = recording.series("/scan", "ranges.min")
    written = [t / 10 for t in range(60) if not 3.0 <= t / 10 < 4.0]
    assert scan_times.tolist() == [ns(t) for t in written]
    np.testing.assert_allclose(nearest, [closest_range(t) for t in written], rtol=1e-6)
    np.testing.assert_allclose(recording.series("/imu", "linear_acceleration.z")[1], 9.81)
    assert recording.series("/local_costmap/costmap", "occupied")[1].tolist() == [
        100.0 + 10 * k for k in range(6)]


def test_series_of_an_unknown_field_or_topic_says_what_there_is(
        recording: vantorel.Recording) -> None:
    with pytest.raises(KeyError, match="its fields: .*twist.twist.linear.x"):
        recording.series("/odom", "twist.linear.w")
    with pytest.raises(KeyError, match="no topic"):
        recording.series("/nothing", "x")
    with pytest.raises(KeyError, match="its fields: none"):
        recording.series("/rosout", "level")


def test_frames_use_exact_nanosecond_datetimes(recording: vantorel.Recording) -> None:
    table = frames.series(recording, "/odom", "twist.angular.z")
    assert str(table.index.dtype) == "datetime64[ns, UTC]"
    assert table.index[1].value == ns(0.02)
    assert table["twist.angular.z"].iloc[0] == pytest.approx(0.1)
    topics = frames.topics(recording)
    assert str(topics["first"].dtype) == "datetime64[ns, UTC]"
    assert topics.set_index("name").loc["/robot_2/odom", "first"].value == ns(2.0)


def test_the_command_prints_the_state(recording: vantorel.Recording,
                                      capsys: pytest.CaptureFixture[str]) -> None:
    bag = str(recording.path)
    assert main(["at", bag, "+3.8"]) == 0
    text = capsys.readouterr().out
    assert "3.800 s from the start" in text
    assert "scan      none: stale: /scan silent for 0.90 s" in text
    assert "lidar <stall>" in text
    assert main(["at", bag, "+2", "--json"]) == 0
    state = json.loads(capsys.readouterr().out)
    scan = state["robots"]["drive"]["scan"]
    assert scan["closest"] == pytest.approx(closest_range(2.0)) and scan["count"] == RAYS
    assert main(["at", bag, "+60"]) == 1
    assert "outside the recording" in capsys.readouterr().err


def test_notebook_forms_escape_what_the_bag_says(recording: vantorel.Recording) -> None:
    state_html = recording.at(ns(2.5))._repr_html_()
    assert "lidar &lt;stall&gt;" in state_html and "<stall>" not in state_html
    assert "<script" not in state_html
    assert "/local_costmap/costmap" in recording._repr_html_()
    listed = recording.incidents()
    assert isinstance(listed, list) and "<table>" in listed._repr_html_()
    assert listed[0].summary in listed[0]._repr_html_()


def test_timing_only_recordings_have_no_decoded_series(tmp_path: Path) -> None:
    bag = drive(Scenario()).write(tmp_path / "drive")
    with pytest.raises(KeyError, match="its fields: none"):
        vantorel.open(bag, decode=False).series("/odom", "pose.position.x")


# A robot asked to drive on after it stopped: commands beside the measured twist, a battery that
# starts charging and loses its voltage reading, and a lidar diagnostic that stops reporting.
def commanded(scenario: Scenario) -> Scenario:
    scenario.odometry("/odom", 50, 0, 8, position=lambda t: (0.5 * min(t, 4.0), 0.0),
                      velocity=lambda t: (0.5 if t < 4 else 0.0, 0.0))
    scenario.cmd_vel("/cmd_vel", 20, 0, 6, twist=lambda t: (0.5, 0.0, 0.2 if t >= 4 else 0.0))
    scenario.battery("/battery_state", 2, 1, 8, percentage=lambda t: 0.5 - 0.01 * t,
                     voltage=lambda t: math.nan if t >= 6 else 24.0,
                     status=lambda t: 1 if t >= 3 else 2)
    scenario.diagnostics("/diagnostics", 2, 0, 8, statuses=lambda t: [
        (2 if t >= 5 else 0, "motor", "overcurrent" if t >= 5 else "ok", "m1"),
        *([(1, "lidar", "degraded", "l1")] if t < 3 else [])])
    return scenario


@pytest.fixture(scope="module")
def stalled(tmp_path_factory: pytest.TempPathFactory) -> vantorel.Recording:
    return vantorel.open(commanded(Scenario()).write(tmp_path_factory.mktemp("tt") / "stall"))


def test_battery_and_command_beside_the_measured_velocity(stalled: vantorel.Recording) -> None:
    early = stalled.at(ns(0.5)).robot
    assert early.battery is None
    assert early.missing["battery"] == "no /battery_state message yet"

    charging = stalled.at(ns(3.72)).robot
    battery = charging.battery
    assert battery is not None and battery.time_ns == ns(3.5)
    # Exactly as written, though float32 holds 0.465 as 0.4650000035762787.
    assert battery.percentage == 0.465 and battery.voltage == 24.0
    assert (battery.status, battery.health, battery.present) == ("charging", "good", True)
    assert battery.status_since_ns == ns(3.0) and battery.status_for == pytest.approx(0.72)
    assert charging.command is not None and charging.command.time_ns == ns(3.7)
    assert charging.command.linear[0] == 0.5 and charging.velocity is not None
    assert charging.velocity.linear[0] == 0.5

    # Stopped while still asked to move: the command and the measured twist disagree.
    stopped = stalled.at(ns(4.5)).robot
    assert stopped.command is not None and stopped.velocity is not None
    assert (stopped.command.linear[0], stopped.command.angular[2]) == (0.5, 0.2)
    assert stopped.velocity.linear[0] == 0.0

    # Commands ended at 5.95 s; the driver stopped measuring voltage at 6 s.
    late = stalled.at(ns(6.8)).robot
    assert late.command is None
    assert late.missing["command"].startswith("stale: /cmd_vel silent for 0.85 s")
    assert late.battery is not None and late.battery.voltage is None
    assert late.battery.percentage == 0.435


def test_diagnostics_at_an_instant_and_a_name_gone_silent(stalled: vantorel.Recording) -> None:
    def levels(t: float) -> dict[str, tuple[str, str, str | None]]:
        return {d.name: (d.level_text, d.message, d.stale) for d in stalled.at(ns(t)).diagnostics}

    assert levels(2.2) == {"motor": ("OK", "ok", None), "lidar": ("WARN", "degraded", None)}
    # lidar last reported at 2.5 s, twice a second: its status holds for 2.5 periods, then
    # may no longer be true.
    assert levels(3.7)["lidar"] == ("WARN", "degraded", None)
    assert levels(5.0) == {"motor": ("ERROR", "overcurrent", None), "lidar": (
        "WARN", "degraded", "lidar silent for 2.50 s, over its 1.25 s gap limit")}
    assert [d.age for d in stalled.at(ns(5.2)).diagnostics] == pytest.approx([0.2, 2.7])


def test_series_of_battery_states_and_commands(stalled: vantorel.Recording) -> None:
    written = [1 + k / 2 for k in range(14)]
    times, charge = stalled.series("/battery_state", "percentage")
    assert times.tolist() == [ns(t) for t in written]
    np.testing.assert_allclose(charge, [0.5 - 0.01 * t for t in written], rtol=1e-6)
    voltage = stalled.series("/battery_state", "voltage")[1]
    assert np.isnan(voltage).tolist() == [t >= 6 for t in written]
    for path in ("angular.z", "twist.angular.z"):
        times, turn = stalled.series("/cmd_vel", path)
        assert len(times) == 120
        assert turn.tolist() == [0.2 if k >= 80 else 0.0 for k in range(120)]
    with pytest.raises(KeyError, match="its fields: percentage, voltage, power_supply_status"):
        stalled.series("/battery_state", "charge")


def test_the_command_prints_battery_command_and_stale_diagnostics(
        stalled: vantorel.Recording, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["at", str(stalled.path), "+6.8"]) == 0
    text = capsys.readouterr().out
    assert "battery   43.5 %  voltage unknown  charging for 3.8 s  health good" in text
    assert "command   none: stale: /cmd_vel silent for 0.85 s" in text
    assert "WARN  lidar: degraded (4.300 s old) stale: lidar silent for 4.30 s" in text


def test_the_pose_is_in_the_map_frame_where_the_recording_has_one(tmp_path: Path) -> None:
    # map -> odom: 2 m along x, 1 m along y, turned a quarter: odometry (1, 0) is (2, 2) there.
    carried = Scenario().odometry("/odom", 50, 0, 4, position=lambda t: (0.5 * t, 0.0))
    carried.tf("/tf", 10, 0, 4, transforms=lambda t: [("map", "odom", 2.0, 1.0, math.pi / 2)])
    robot = vantorel.open(carried.write(tmp_path / "tf")).at(ns(2.01)).robot
    assert robot.pose is not None and robot.odometry is not None
    assert (robot.pose.frame, robot.pose.source, robot.pose.time_ns) == (
        "map", "odometry+tf", ns(2.0))
    assert (robot.pose.x, robot.pose.y, robot.pose.yaw) == pytest.approx((2.0, 2.0, math.pi / 2))
    assert (robot.odometry.frame, robot.odometry.x) == ("odom", 1.0)

    # A localizer's pose names its frame and stays the pose.
    localized = Scenario().odometry("/odom", 50, 0, 4, position=lambda t: (0.5 * t, 0.0))
    localized.amcl_pose("/amcl_pose", 2, 0, 4, position=lambda t: (0.5 * t + 3, 0.0))
    pose = vantorel.open(localized.write(tmp_path / "amcl")).at(ns(2.3)).robot.pose
    assert pose is not None
    assert (pose.frame, pose.source, pose.x, pose.time_ns) == ("map", "pose", 4.0, ns(2.0))


def test_a_series_read_in_parts_keeps_every_value_in_its_place(tmp_path: Path) -> None:
    """Long series are read in parts side by side: 300,000 poses, each x its own position."""
    import sqlite3
    import struct

    from scripted import STORE, T, _pose, header

    sentinel = 1234.5678
    template = bytes(STORE.serialize_cdr(T["geometry_msgs/msg/PoseStamped"](
        header=header(START_NS, "map"), pose=_pose(sentinel, 0.0)),
        "geometry_msgs/msg/PoseStamped"))
    at = template.index(struct.pack("<d", sentinel))
    count = 300_000
    bag = tmp_path / "poses.db3"
    con = sqlite3.connect(bag)
    con.executescript(
        "CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,"
        " serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,"
        " timestamp INTEGER NOT NULL, data BLOB NOT NULL);"
        "INSERT INTO topics VALUES (1, '/pose', 'geometry_msgs/msg/PoseStamped', 'cdr', '');")
    con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (1, ?, ?)", (
        (START_NS + k * 1_000_000, template[:at] + struct.pack("<d", k) + template[at + 8:])
        for k in range(count)))
    con.commit()
    con.close()
    times, x = vantorel.open(bag).series("/pose", "pose.position.x")
    np.testing.assert_array_equal(times, START_NS + np.arange(count, dtype=np.int64) * 1_000_000)
    np.testing.assert_array_equal(x, np.arange(count, dtype=np.float64))


def test_wild_readings_print_short_in_the_state_and_the_evidence(
        tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    # A driver that writes 1e300 into its pose must not bury the state and the evidence under
    # hundreds of digits; ordinary readings keep their fixed form.
    bag = (Scenario()
           .laser("/scan", SCAN_HZ, 0, 6, ranges=lambda t: 0.1 if 2 <= t < 4 else 5.0)
           .odometry("/odom", 50, 0, 6, position=lambda t: (1e300, -3e200))
           .battery("/battery_state", 1, 0, 6, percentage=lambda t: 0.8,
                    voltage=lambda t: 3e38)
           .write(tmp_path / "wild"))
    recording = vantorel.open(bag)
    long_number = re.compile(r"\d{20}")
    assert main(["at", str(bag), "+2.5"]) == 0
    state = capsys.readouterr().out
    assert "x 1.000e+300  y -3.000e+200  yaw 0.000 rad" in state
    assert "80.0 %  3.00e+38 V" in state and "closest 0.100 m" in state
    evidence = [f["text"] for i in recording.incidents() for f in i.why()["findings"]]
    assert any("at (1.00e+300, -3.00e+200)" in text for text in evidence), evidence
    for text in [state, recording.at(ns(2.5))._repr_html_(), *evidence,
                 *(i.summary + i.explanation for i in recording.incidents())]:
        assert not long_number.search(text), text


@pytest.mark.parametrize(("value", "decimals", "trim", "text"), [
    (2.5, 2, False, "2.50"), (2.5, 3, True, "2.5"), (-0.0004, 3, True, "-0"),
    (999999999999999.0, 0, False, "999999999999999"), (1e15, 1, False, "1.0e+15"),
    (-1e300, 3, True, "-1.000e+300"), (math.inf, 2, False, "inf"), (math.nan, 1, True, "nan"),
])
def test_reading_text(value: float, decimals: int, trim: bool, text: str) -> None:
    assert reading_text(value, decimals, trim=trim) == text
