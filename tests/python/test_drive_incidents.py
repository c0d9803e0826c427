"""Incidents from what the robot was told and what it reported: a drive that does not follow
its commands, a low battery, a diagnostic at ERROR. Scripted bags with real decoded content;
healthy versions of each give no incident of the kind."""

from __future__ import annotations

import pytest
from scripted import Scenario, seconds

import vantorel

DRIVER = "motor_driver: left wheel"


def drive(stuck=(4.0, 9.0), *, end=12.0, asked=0.26, odom="/odom"):
    """Commands of `asked` m/s at 20 Hz; the wheels turn except while `stuck`."""
    def moving(t):
        return stuck is None or not stuck[0] <= t < stuck[1]

    def position(t):
        if stuck is None or t < stuck[0]:
            return (asked * t, 0.0)
        return (asked * (stuck[0] + max(0.0, t - stuck[1])), 0.0)

    return (Scenario()
            .cmd_vel("/cmd_vel", 20, 0, end, twist=lambda t: (asked, 0.0, 0.0))
            .odometry(odom, 20, 0, end, position=position,
                      velocity=lambda t: (asked if moving(t) else 0.0, 0.0))
            .imu("/imu", 50, 0, end))


def test_steps_quote_names_for_the_shell(tmp_path):
    import shlex

    odom = "/it's a b;rm"
    bag = drive(odom=odom).write(tmp_path / "my bags" / "stalled")
    (stall,) = kinds(vantorel.open(bag), "motion_stall")
    replay = shlex.split(stall.actions[0].removeprefix("replay: "))
    assert replay[:4] == ["ros2", "bag", "play", str(bag)]
    assert replay[-3:] == ["--topics", "/cmd_vel", odom]
    assert shlex.quote(odom) in stall.actions[0]  # quoted as Python quotes it
    assert ["ros2", "topic", "echo", odom] in [
        shlex.split(a.removeprefix("on the robot: ")) for a in stall.actions]


def kinds(recording, kind):
    return [i for i in recording.incidents() if i.kind == kind]


def test_a_drive_that_does_not_follow_its_commands(tmp_path):
    bag = (drive()
           .diagnostics("/diagnostics", 1, 0, 12, statuses=lambda t: [
               (2 if 4 <= t < 9 else 0, DRIVER, "over-current" if 4 <= t < 9 else "OK", "md-1")])
           .rosout([(4.5, 40, "motor_driver", "over-current on the left motor")])
           .write(tmp_path / "stalled"))
    recording = vantorel.open(bag)
    (stall,) = kinds(recording, "motion_stall")
    assert stall.start == pytest.approx(seconds(4.0), abs=0.1)
    assert stall.end == pytest.approx(seconds(8.95), abs=0.1)
    assert stall.evidence["commanded_m_s"] == pytest.approx(0.26)
    assert stall.evidence["measured_m_s"] == pytest.approx(0.0)
    assert "0.26 m/s" in stall.summary
    # The explanation names what the bag says about the drive, and only that.
    assert "over-current" in stall.explanation and "/motor_driver" in stall.explanation
    assert stall.actions[0].startswith(f"replay: ros2 bag play {bag} --start-offset 2.0 ")
    assert "--topics /cmd_vel /odom" in stall.actions[0]
    assert stall.actions[1] == f"evidence: vantorel why {bag} {seconds(4.0):.3f}"
    assert all(a.startswith(("replay:", "evidence:", "on the robot:")) for a in stall.actions)
    assert not kinds(recording, "navigation_deadlock")

    (error,) = kinds(recording, "diagnostic_error")
    assert (error.start, error.end) == pytest.approx((seconds(4.0), seconds(9.0)), abs=1e-6)
    assert error.severity == "high" and error.evidence["status"] == DRIVER
    assert "over-current" in error.summary and error.topic == "/diagnostics"


@pytest.mark.parametrize("scenario", [
    lambda: drive(stuck=None),                              # driving as asked
    lambda: drive(stuck=(4.0, 5.5)),                        # a 1.5 s hold-up is no stall
    lambda: drive(stuck=(0.0, 12.0), asked=0.02),           # asked for less than the floor
    lambda: (Scenario().odometry("/odom", 20, 0, 8)        # standing, told to stand
             .cmd_vel("/cmd_vel", 20, 0, 8, twist=lambda t: (0.0, 0.0, 0.0))),
])
def test_healthy_drives_give_no_stall(tmp_path, scenario):
    recording = vantorel.open(scenario().write(tmp_path / "ok"))
    assert not kinds(recording, "motion_stall")


def test_a_turn_in_place_that_does_not_turn(tmp_path):
    bag = (Scenario()
           .cmd_vel("/cmd_vel_nav", 10, 0, 6, twist=lambda t: (0.0, 0.0, 0.5 if t >= 2 else 0.0))
           .odometry("/odom", 20, 0, 6)
           .imu("/imu", 50, 0, 6, yaw_rate=lambda t: 0.5 if t < 3 else 0.0)
           .write(tmp_path / "turn"))
    (stall,) = kinds(vantorel.open(bag), "motion_stall")
    assert stall.start == pytest.approx(seconds(3.0), abs=0.1)
    assert "0.50 rad/s" in stall.summary


def test_a_battery_running_low(tmp_path):
    bag = (Scenario()
           .battery("/battery_state", 1, 0, 20, percentage=lambda t: 30.0 - 1.25 * t)  # of 100
           .odometry("/odom", 10, 0, 20)
           .write(tmp_path / "low"))
    (low,) = kinds(vantorel.open(bag), "battery_low")
    assert (low.start, low.end) == pytest.approx((seconds(13.0), seconds(19.0)), abs=1e-6)
    assert low.severity == "high" and low.evidence["recovered"] is False
    assert low.evidence["lowest_charge"] == pytest.approx(0.0625, abs=1e-6)
    assert "charge fell to 6 %" in low.summary
    # Put on a charger at 16 s: the episode ends at the first good reading.
    charged = (Scenario()
               .battery("/battery_state", 1, 0, 20,
                        percentage=lambda t: 0.1 if 5 <= t < 16 else 0.6,
                        health=lambda t: 3 if t == 10 else 1)
               .write(tmp_path / "charged"))
    (low,) = kinds(vantorel.open(charged), "battery_low")
    assert (low.start, low.end) == pytest.approx((seconds(5.0), seconds(16.0)), abs=1e-6)
    assert low.severity == "critical" and low.evidence["health"] == "dead"
    healthy = Scenario().battery("/battery", 1, 0, 20, percentage=lambda t: 0.8)
    assert not kinds(vantorel.open(healthy.write(tmp_path / "ok")), "battery_low")


@pytest.mark.parametrize(("charge", "health", "severity"), [
    (lambda t: 0.0, 1, None),                      # a driver filling the voltage only
    (lambda t: 0.0, 3, "critical"),                # ... whose health still says dead
    (lambda t: 0.2 if t < 10 else 0.0, 1, "critical"),  # a measured charge falling to 0
    # A charge told from the voltage, 17 % at rest, dipping to 12 % for 3 s as the robot
    # accelerates (the pack sagging under load), and the same dip lasting 12 s.
    (lambda t: 0.12 if 5 <= t < 8 else 0.17, 1, None),
    (lambda t: 0.12 if 5 <= t < 17 else 0.17, 1, "high"),
])
def test_a_charge_unset_or_sagging_under_load_is_no_low_battery(tmp_path, charge, health,
                                                                   severity):
    bag = (Scenario()
           .battery("/battery_state", 1, 0, 20, percentage=charge, health=lambda t: health,
                    voltage=lambda t: 25.2 - 0.05 * t)
           .write(tmp_path / "unset"))
    found = kinds(vantorel.open(bag), "battery_low")
    assert [i.severity for i in found] == ([severity] if severity else [])


def test_diagnostics_by_level_and_duration(tmp_path):
    def status(t):
        return [(1 if 2 <= t < 4 else 0, "camera: rate", "", ""),     # WARN 2 s: nothing
                (1 if 5 <= t < 13 else 0, "lidar: temperature", "hot", ""),  # WARN 8 s
                (3 if 14 <= t < 16 else 0, "imu: driver", "stale", "")]
    bag = Scenario().diagnostics("/diagnostics", 1, 0, 20, statuses=status)
    found = kinds(vantorel.open(bag.write(tmp_path / "levels")), "diagnostic_error")
    assert [(i.evidence["status"], i.evidence["level"], i.severity) for i in found] == [
        ("lidar: temperature", "WARN", "low"), ("imu: driver", "STALE", "medium")]
    assert (found[0].start, found[0].end) == pytest.approx((seconds(5.0), seconds(13.0)))


def test_a_status_standing_at_warn_is_a_warning_and_only_worse_is_an_incident(tmp_path):
    def status(t):
        wifi = (2, "disconnected") if 10 <= t < 13 else (1, "weak signal")
        return [(wifi[0], "wifi", wifi[1], "wlan0"),               # WARN from the start
                (1 if t >= 8 else 0, "lidar: temperature", "hot", ""),  # OK, then WARN
                *([(1, "camera: rate", "slow", "")] if t >= 8 else [])]  # first heard at WARN
    bag = Scenario().diagnostics("/diagnostics", 1, 0, 20, statuses=status)
    recording = vantorel.open(bag.write(tmp_path / "standing"))
    found = kinds(recording, "diagnostic_error")
    assert sorted((i.evidence["status"], i.evidence["level"], i.start, i.end) for i in found) == [
        ("camera: rate", "WARN", seconds(8.0), seconds(19.0)),
        ("lidar: temperature", "WARN", seconds(8.0), seconds(19.0)),
        ("wifi", "ERROR", seconds(10.0), seconds(13.0))]
    assert len({i.id for i in found}) == 3  # two going bad at once are told apart
    (warning,) = [w for w in recording.warnings if "standing" in w]
    assert warning.startswith('diagnostic "wifi" was at WARN through the recording (weak signal)')
