"""Mission.analyze_failure and the Hypothesis and RootCauseAnalysis classes over generated bags.

Bag IMU events carry zero acceleration, so an IMU event within 2000 ms before an odometry event
links into it with strength 0.5."""

import math

import pytest

import vantorel._core as core
from bagfactory import NS, sensor_mission

NOON = 1709294400 * NS  # 2024-03-01T12:00:00Z
MS = 1_000_000


def imu_text(stamp):
    return ('IMUData { robot_id: "robot_1", timestamp: ' + stamp + ', data: IMUData { '
            'frame_id: "imu_frame", linear_acceleration: [0.0, 0.0, 0.0], '
            'angular_velocity: [0.0, 0.0, 0.0], magnetometer: None, orientation: None } }')


def test_imu_before_odometry_is_the_primary_cause(tmp_path):
    mission = sensor_mission(tmp_path, {"imu": [NOON + 500 * MS], "odometry": [NOON + 1000 * MS],
                              "lidar": [NOON + 5000 * MS]})
    analysis = mission.analyze_failure((NOON + 1000 * MS) / NS)
    primary = imu_text("2024-03-01T12:00:00.500Z") + " \u2192 Odometry Update \u2192 Failure"
    assert analysis.get_primary_hypothesis() == primary
    assert analysis.get_diagnostic_confidence() == 0.5
    assert repr(analysis) == "RootCauseAnalysis(confidence=0.50, hypotheses=1)"

    [hypothesis] = analysis.get_hypotheses()
    assert hypothesis.get_description() == primary
    assert hypothesis.get_confidence() == 0.5
    assert hypothesis.get_causal_chain() == ["event_0", "event_1"]
    assert repr(hypothesis) == "Hypothesis(confidence=0.50, chain_length=2)"
    # Every call makes new objects.
    assert analysis.get_hypotheses()[0] is not hypothesis
    assert hypothesis.get_causal_chain() is not hypothesis.get_causal_chain()


def test_window_bounds_and_the_cut_to_ten(tmp_path):
    odometry = NOON + 3000 * MS
    # 200 Hz IMU from 1 ns beyond the window up to 5 ms before the odometry event.
    imu = [odometry - 2000 * MS - 1] + [odometry - 2000 * MS + k * 5 * MS for k in range(400)]
    mission = sensor_mission(tmp_path, {"imu": imu, "odometry": [odometry]})
    analysis = mission.analyze_failure(odometry / NS)
    hypotheses = analysis.get_hypotheses()
    assert repr(analysis) == "RootCauseAnalysis(confidence=0.50, hypotheses=10)"
    # The IMU event exactly 2000 ms before is the first cause; the one before it is outside.
    assert [h.get_causal_chain() for h in hypotheses] == [
        [f"event_{k}", "event_401"] for k in range(1, 11)]
    assert hypotheses[0].get_description().startswith(
        imu_text("2024-03-01T12:00:01Z") + " \u2192 Odometry Update")


@pytest.mark.parametrize("streams, when", [
    ({"imu": [NOON - 2500 * MS], "odometry": [NOON]}, NOON),  # cause too early
    ({"odometry": [NOON]}, NOON),
    ({"imu": [NOON - 500 * MS], "odometry": [NOON], "lidar": [NOON + 10 * MS]}, NOON + 10 * MS),
    ({"imu": [NOON - 500 * MS], "odometry": [NOON], "camera": [NOON + 10 * MS]}, NOON + 10 * MS),
    ({"imu": [NOON - 500 * MS], "odometry": [NOON], "pose": [NOON + 10 * MS]}, NOON + 10 * MS),
    ({"imu": [NOON - 500 * MS, NOON + 10 * MS], "odometry": [NOON]}, NOON + 10 * MS),
], ids=["imu-2.5s-before", "odometry-alone", "lidar", "camera", "imu", "pose"])
def test_events_without_causes_cannot_be_analysed(tmp_path, streams, when):
    mission = sensor_mission(tmp_path, streams)
    with pytest.raises(ValueError) as raised:
        mission.analyze_failure(when / NS)
    assert raised.value.args == ("Could not analyze failure at this timestamp",)


def test_nearest_event_is_chosen_by_whole_milliseconds(tmp_path):
    # Odometry 0.3 ms and 0.7 ms after the time: both at distance 0; the first in order wins.
    mission = sensor_mission(tmp_path, {"imu": [NOON - 1500 * MS],
                              "odometry": [NOON + 300_000, NOON + 700_000]})
    assert mission.analyze_failure(NOON / NS).get_hypotheses()[0].get_causal_chain() == [
        "event_0", "event_1"]
    # A day later both are 86399999 ms away: still the first, however far.
    assert mission.analyze_failure(NOON / NS + 86400.0).get_hypotheses()[0].get_causal_chain() == [
        "event_0", "event_1"]


def test_nan_time_stands_for_the_epoch(tmp_path):
    mission = sensor_mission(tmp_path, {"imu": [-500 * MS, NOON - 100 * MS],
                              "odometry": [100 * MS, NOON]})
    chain = mission.analyze_failure(math.nan).get_hypotheses()[0].get_causal_chain()
    assert chain == ["event_0", "event_1"]
    assert mission.analyze_failure(NOON / NS).get_hypotheses()[0].get_causal_chain() == [
        "event_2", "event_3"]


@pytest.mark.parametrize("when", [math.inf, -math.inf, 1e300, -1e300])
def test_unrepresentable_times_are_refused_first(tmp_path, when):
    for mission in (sensor_mission(tmp_path, {"imu": [NOON - 500 * MS], "odometry": [NOON]}),
                    sensor_mission(tmp_path, {"imu": []}, "empty.db3")):
        with pytest.raises(ValueError) as raised:
            mission.analyze_failure(when)
        assert raised.value.args == ("Invalid timestamp",)


def test_mission_without_events(tmp_path):
    mission = sensor_mission(tmp_path, {"odometry": []})
    for when in (NOON / NS, 0.0, math.nan):
        with pytest.raises(ValueError) as raised:
            mission.analyze_failure(when)
        assert raised.value.args == ("No events found near timestamp",)


def test_timestamp_argument(tmp_path):
    mission = sensor_mission(tmp_path, {"imu": [NS // 2], "odometry": [NS]})
    assert mission.analyze_failure(1).get_diagnostic_confidence() == 0.5
    assert mission.analyze_failure(timestamp=1.0).get_diagnostic_confidence() == 0.5
    with pytest.raises(TypeError) as raised:
        mission.analyze_failure("1.0")
    assert raised.value.__notes__ == ["while processing 'timestamp'"]
    with pytest.raises(TypeError):
        mission.analyze_failure()


def test_documentation():
    assert core.Hypothesis.__doc__ == "Python wrapper for a root cause hypothesis"
    assert core.RootCauseAnalysis.__doc__ == "Python wrapper for root cause analysis result"
    methods = {
        core.Hypothesis.get_description: "Get hypothesis description",
        core.Hypothesis.get_confidence: "Get confidence score (0.0-1.0)",
        core.Hypothesis.get_causal_chain: "Get causal chain (event sequence)",
        core.RootCauseAnalysis.get_primary_hypothesis: "Get primary (most likely) hypothesis",
        core.RootCauseAnalysis.get_hypotheses: "Get all ranked hypotheses",
        core.RootCauseAnalysis.get_diagnostic_confidence: "Get diagnostic confidence (0.0-1.0)",
    }
    for method, doc in methods.items():
        assert method.__doc__ == doc
        assert method.__text_signature__ == "($self)"
    assert core.Mission.analyze_failure.__text_signature__ == "($self, timestamp)"
    assert core.Mission.analyze_failure.__doc__.startswith(
        "Analyze root causes for a specific failure timestamp\n\nArgs:\n")
    for cls in (core.Hypothesis, core.RootCauseAnalysis):
        with pytest.raises(TypeError):
            cls()
