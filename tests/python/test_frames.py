"""Events and failures as tables."""

import csv
import io
import sys

import pytest

pd = pytest.importorskip("pandas", reason="pandas (the frames extra) is not installed")

import vantorel._core as core
from bagfactory import NS, sensor_bag
from vantorel import frames, sample
from vantorel._extras import MissingExtra


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    bag = sample.write_sample_bag(tmp_path_factory.mktemp("frames"))
    return core.Mission.from_ros_bag(str(bag / f"{sample.BAG_NAME}_0.db3"))


def test_events_table_has_one_row_per_event_in_mission_order(demo):
    table = frames.events(demo)
    events = demo.get_all_events()
    assert list(table.columns) == ["time", "kind", "sensor", "robot"]
    assert str(table["time"].dtype) == "datetime64[ns, UTC]"
    assert len(table) == len(events)
    assert list(table["kind"]) == [e.get_event_type() for e in events]
    assert table["time"].is_monotonic_increasing
    poses = table[table["kind"] == "robot_pose"]
    assert len(poses) > 0 and poses["sensor"].isna().all()
    assert (poses["robot"] == "robot_1").all()
    assert set(table["sensor"].dropna()) == set(demo.get_available_sensors())


def test_event_times_keep_their_nanoseconds(tmp_path):
    stamps = [1_700_000_000_123_456_789, 1_700_000_001 * NS, 1_700_000_001_250_000_000]
    mission = core.Mission.from_ros_bag(str(sensor_bag(tmp_path / "ns.db3", {"imu": stamps})))
    assert list(frames.events(mission)["time"].astype("int64")) == stamps


def test_failures_table_spreads_evidence_into_typed_columns(demo):
    table = frames.failures(demo)
    assert list(table.columns) == [*frames.FAILURE_COLUMNS, "evidence_avg_gap_s",
                                   "evidence_gap_seconds", "evidence_max_gap_s",
                                   "evidence_sensor"]
    assert list(table["failure_type"]) == ["sensor_dropout", "communication_loss"]
    dropout, gap = table.iloc[0], table.iloc[1]
    assert dropout["time"] == pd.Timestamp("2024-03-01T12:00:08Z")
    assert gap["time"] == pd.Timestamp("2024-03-01T12:00:07.950Z")
    assert dropout["evidence_sensor"] == "lidar" and dropout["evidence_gap_seconds"] == 3.0
    assert pd.isna(dropout["evidence_max_gap_s"]) and pd.isna(gap["evidence_sensor"])
    assert gap["evidence_max_gap_s"] == 1.25
    assert table["evidence_sensor"].dtype == "string"
    assert gap["affected_systems"] == "communication,network"
    assert gap["confidence"] == pytest.approx(0.75)


def test_tables_of_a_mission_without_events(tmp_path):
    mission = core.Mission.from_ros_bag(str(sensor_bag(tmp_path / "none.db3", {"lidar": []})))
    events, failures = frames.events(mission), frames.failures(mission)
    assert events.empty and str(events["time"].dtype) == "datetime64[ns, UTC]"
    assert failures.empty and list(failures.columns) == list(frames.FAILURE_COLUMNS)


def test_failures_csv_writes_rfc3339_times_and_empty_cells_for_missing_evidence(demo):
    out = io.StringIO()
    frames.write_failures_csv(demo.detect_failures(), out)
    rows = list(csv.DictReader(io.StringIO(out.getvalue())))
    assert [row["time"] for row in rows] == ["2024-03-01T12:00:08.000000Z",
                                             "2024-03-01T12:00:07.950000Z"]
    assert rows[0]["evidence_gap_seconds"] == "3.00" and rows[0]["evidence_avg_gap_s"] == ""
    assert float(rows[1]["timestamp"]) == 1709294407.95


def test_without_pandas_the_tables_say_how_to_install_it(demo, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(MissingExtra, match=r"pip install 'vantorel\[frames\]'"):
        frames.events(demo)
    # The CSV writer needs no pandas.
    frames.write_failures_csv(demo.detect_failures(), io.StringIO())


def test_topic_and_incident_tables_of_a_recording(tmp_path):
    import vantorel
    from vantorel.sample import write_sample_bag

    recording = vantorel.open(write_sample_bag(tmp_path))
    topics = frames.topics(recording)
    assert list(topics["name"]) == [t.name for t in recording.topics]
    assert topics.loc[topics["name"] == "/scan", "became"].item() == "lidar_scan"
    assert pd.api.types.is_datetime64_any_dtype(topics["first"])
    incidents = frames.incidents(recording)
    assert list(incidents["kind"]) == [i.kind for i in recording.incidents()]
    assert list(incidents["start_ns"]) == [i.start_ns for i in recording.incidents()]
    assert incidents["start"].iloc[-1].value == recording.incidents()[-1].start_ns
