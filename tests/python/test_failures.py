"""Failure detection, explanations and actions over generated bags.

Bag events carry placeholder content (scans without ranges, poses at confidence 0.95, odometry
at the origin), so bags reach the sensor-dropout and communication-loss steps through message
timing alone; the other steps are covered by the C++ tests.
"""

import math
import re
import struct

import pytest

import vantorel._core as core
from bagfactory import NS, sensor_mission

NOON = 1709294400 * NS  # 2024-03-01T12:00:00Z
MS = 1_000_000

SENSOR_DROPOUT_TEXT = (
    "The lidar sensor stopped reporting data for 5.00. This gap may indicate a hardware failure, "
    "network issue, or driver crash. During this period, the robot was flying blind and unable "
    "to perceive its environment correctly. This is a significant issue that may cause mission "
    "failure."
)
COMMUNICATION_LOSS_TEXT = (
    "Message communication experienced a gap of 2.000 seconds (compared to typical 0.290 second "
    "intervals). This suggests temporary network congestion, packet loss, or processing delays. "
    "The robot may have missed critical sensor updates or control commands. This is a "
    "significant issue that may cause mission failure."
)


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def gaps_from(start, gaps_ms):
    stamps = [start]
    for gap in gaps_ms:
        stamps.append(stamps[-1] + gap * MS)
    return stamps


# LiDAR stops 5.7 s before odometry; both report too regularly for a communication loss.
def lidar_dropout(tmp_path):
    return sensor_mission(tmp_path, {"lidar": [NOON + i * 100 * MS for i in range(11)],
                           "odometry": [NOON + i * 100 * MS for i in range(68)]})


# Eleven odometry messages with nine gaps of 0.1 s and one of 2 s; one sensor kind only.
def odometry_gap(tmp_path, name="gap.db3"):
    return sensor_mission(tmp_path, {"odometry": gaps_from(NOON, [100] * 4 + [2000] + [100] * 5)}, name)


def test_sensor_dropout_from_message_timing(tmp_path):
    failures = lidar_dropout(tmp_path).detect_failures()
    assert len(failures) == 1
    failure = failures[0]
    assert failure.get_failure_type() == "sensor_dropout"
    assert re.fullmatch(r"sensor_dropout_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                        r"[0-9a-f]{12}", failure.get_id())
    assert failure.get_timestamp() == 1709294406.7  # the last odometry message
    assert failure.get_confidence() == f32(0.8) == 0.800000011920929
    assert failure.get_severity() == "high"
    assert failure.get_description() == "lidar sensor stopped reporting 5.00s ago"
    assert failure.get_affected_systems() == ["lidar"]
    assert list(failure.get_evidence().items()) == [("sensor", "lidar"), ("gap_seconds", "5.00")]
    assert repr(failure) == ("Failure(type='sensor_dropout', timestamp=1709294406.70, "
                             "confidence=0.80, severity='high')")


def test_communication_loss_from_message_timing(tmp_path):
    failures = odometry_gap(tmp_path).detect_failures()
    assert [f.get_failure_type() for f in failures] == ["communication_loss"]
    failure = failures[0]
    assert failure.get_timestamp() == 1709294402.9  # the eleventh message
    assert failure.get_confidence() == f32(0.75)
    assert failure.get_description() == (
        "Communication dropout detected: max gap 2.000s (avg: 0.290s)")
    assert failure.get_affected_systems() == ["communication", "network"]
    assert failure.get_evidence() == {"max_gap_s": "2.000", "avg_gap_s": "0.290"}


@pytest.mark.parametrize("streams", [
    {"lidar": []},
    {"pose": [NOON + i * NS for i in range(30)]},  # confidence 0.95 is no localization loss
    {"lidar": [NOON], "camera": [NOON + 1900 * MS]},  # a lag of 1.9 s
    {"odometry": gaps_from(NOON, [100] * 4 + [2000] + [100] * 4)},  # ten messages
    {"imu": gaps_from(NOON, [1, 1, 9000, 1, 1, 1, 1, 1, 1, 1, 1, 1])},  # IMU is not collected
], ids=["empty", "poses", "short-lag", "ten-messages", "imu-only"])
def test_missions_without_failures(tmp_path, streams):
    mission = sensor_mission(tmp_path, streams)
    assert mission.detect_failures() == []
    for method in (mission.explain_failure, mission.recommend_actions):
        for t in (1709294400.0, float("nan"), -1e9):
            with pytest.raises(ValueError, match=r"^No failure found near the specified timestamp$"):
                method(t)


def test_failures_are_fresh_snapshots(tmp_path):
    mission = lidar_dropout(tmp_path)
    first, second = mission.detect_failures(), mission.detect_failures()
    assert first[0].get_id() != second[0].get_id()
    assert repr(first[0]) == repr(second[0])
    assert first[0].get_evidence() == second[0].get_evidence()
    systems = first[0].get_affected_systems()
    systems.append("changed")
    first[0].get_evidence().clear()
    assert first[0].get_affected_systems() == ["lidar"]
    assert len(first[0].get_evidence()) == 2
    del mission
    assert first[0].get_failure_type() == "sensor_dropout"


def test_failure_and_action_classes():
    for cls in (core.Failure, core.Action):
        with pytest.raises(TypeError):
            cls()
    docs = {
        core.Failure.get_id: "Get failure ID",
        core.Failure.get_failure_type:
            'Get failure type (e.g., "near_collision", "localization_loss")',
        core.Failure.get_timestamp: "Get timestamp when failure was detected",
        core.Failure.get_confidence: "Get confidence score (0.0-1.0)",
        core.Failure.get_severity: "Get severity level (critical, high, medium, low)",
        core.Failure.get_description: "Get human-readable description",
        core.Failure.get_affected_systems: "Get list of affected systems",
        core.Failure.get_evidence: "Get evidence that triggered this failure detection",
        core.Action.get_priority: "Get priority level (P0, P1, or P2)",
        core.Action.get_description: "Get action description",
        core.Action.get_impact: "Get expected impact (high, medium, or low)",
        core.Action.get_complexity: "Get implementation complexity (easy, medium, or hard)",
        core.Action.get_implementation: "Get detailed implementation steps",
    }
    for method, doc in docs.items():
        assert (method.__doc__, method.__text_signature__) == (doc, "($self)"), method
    assert core.Failure.__doc__ == "Python wrapper for a detected failure/anomaly"
    assert core.Action.__doc__ == "Python wrapper for a recommended action to mitigate a failure"


def test_explanations_of_bag_failures(tmp_path):
    mission = lidar_dropout(tmp_path)
    assert mission.explain_failure(mission.detect_failures()[0].get_timestamp()) == (
        SENSOR_DROPOUT_TEXT)
    gap = odometry_gap(tmp_path)
    assert gap.explain_failure(timestamp=0) == COMMUNICATION_LOSS_TEXT


def test_actions_of_bag_failures(tmp_path):
    actions = lidar_dropout(tmp_path).recommend_actions(1709294406.7)
    assert [(a.get_priority(), a.get_impact(), a.get_complexity()) for a in actions] == [
        ("P0", "high", "easy"), ("P1", "high", "medium"), ("P2", "high", "hard")]
    assert actions[0].get_description() == "Investigate sensor driver health and restart if needed"
    assert repr(actions[1]) == (
        "Action(Check network connectivity and bandwidth, priority=P1, impact=high)")
    assert actions[2].get_implementation() == (
        "If dropout is intermittent, may indicate failing hardware. Test sensor in isolation with "
        "direct USB connection. If persistent, order replacement and schedule swap. Budget: 1-2 "
        "weeks lead time + 2 hours installation.")

    gap_actions = odometry_gap(tmp_path).recommend_actions(1e9)
    assert [a.get_description() for a in gap_actions] == [
        "Increase topic publish rate to reduce message gaps",
        "Optimize ROS middleware and network settings",
        "Upgrade network infrastructure",
    ]
    assert gap_actions[0].get_implementation() == (
        "Check sensor publish rates: 'rostopic hz /lidar /camera /odom'. Increase rates by 20-50% "
        "in launch files. May increase CPU load - monitor with 'top'.")
    assert repr(gap_actions[0]) == (
        "Action(Increase topic publish rate to reduce message gaps, priority=P0, impact=low)")


# Odometry with a communication gap ends at T1 = NOON + 2.9 s; an IMU reading 5.0013 s later
# makes odometry lag, so detection returns the sensor dropout (at T2) before the loss (at T1).
T1 = 1709294402.9
T2 = T1 + 5.0013


def two_failures(tmp_path):
    return sensor_mission(tmp_path, {"odometry": gaps_from(NOON, [100] * 4 + [2000] + [100] * 5),
                           "imu": [NOON + 2900 * MS + 5_001_300_000]})


def test_two_failures_come_in_step_order(tmp_path):
    failures = two_failures(tmp_path).detect_failures()
    assert [(f.get_failure_type(), f.get_timestamp()) for f in failures] == [
        ("sensor_dropout", 1709294407.9013), ("communication_loss", T1)]
    assert failures[0].get_evidence() == {"sensor": "odometry", "gap_seconds": "5.00"}


@pytest.mark.parametrize("t, chosen", [
    (T1, "communication_loss"),
    (T2, "sensor_dropout"),
    (T1 + 2.4990, "communication_loss"),  # 2499 ms against 2502 ms
    (T1 + 2.5020, "sensor_dropout"),  # 2502 ms against 2499 ms
    # 2500.4 ms and 2500.9 ms both truncate to 2500: the first in detection order wins.
    (T1 + 2.5004, "sensor_dropout"),
    (0.0, "communication_loss"),  # however far away
    (float("nan"), "communication_loss"),  # 1970-01-01T00:00:00Z
    (-6e10, "communication_loss"),
    (2.5e11, "sensor_dropout"),
], ids=["t1", "t2", "nearer-t1", "nearer-t2", "truncated-tie", "epoch", "nan", "year-68",
        "year-9900"])
def test_nearest_failure_by_whole_milliseconds(tmp_path, t, chosen):
    mission = two_failures(tmp_path)
    expected = {"communication_loss": "Message communication experienced",
                "sensor_dropout": "The odometry sensor stopped reporting data for 5.00."}
    assert mission.explain_failure(t).startswith(expected[chosen])
    first_action = {"communication_loss": "Increase topic publish rate to reduce message gaps",
                    "sensor_dropout": "Investigate sensor driver health and restart if needed"}
    assert mission.recommend_actions(t)[0].get_description() == first_action[chosen]


@pytest.mark.parametrize("t", [math.inf, -math.inf, 1e20, -1e20, 2.6e11, -6.3e10])
def test_invalid_timestamps_are_refused_before_detection(tmp_path, t):
    for mission in (odometry_gap(tmp_path), sensor_mission(tmp_path, {"lidar": []}, "empty.db3")):
        for method in (mission.explain_failure, mission.recommend_actions):
            with pytest.raises(ValueError, match=r"^Invalid timestamp$"):
                method(t)


def test_timestamp_argument_conventions(tmp_path):
    mission = odometry_gap(tmp_path)

    class Seconds:
        def __float__(self):
            return T1

    assert mission.explain_failure(Seconds()) == COMMUNICATION_LOSS_TEXT
    assert len(mission.recommend_actions(timestamp=1709294402)) == 3
    with pytest.raises(TypeError) as raised:
        mission.explain_failure("1709294402")
    assert raised.value.__notes__ == ["while processing 'timestamp'"]
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'timestamp'"):
        mission.recommend_actions()
    with pytest.raises(TypeError):
        mission.detect_failures(1)
