"""Slices: a load of some topics within a window of times gives what the full load gives there."""

from __future__ import annotations

import json
import sqlite3
from pathlib import Path

import pytest
from scripted import NS, START_NS, Scenario, write_split

import vantorel
from vantorel._private import native
from vantorel.errors import BagError


def scenario() -> Scenario:
    bag = Scenario()
    bag.laser("/scan", 10, 0, 40, rays=90, gaps=[(10, 14)])
    bag.odometry("/odom", 50, 0, 40)
    bag.imu("/imu", 100, 0, 40)
    return bag


@pytest.fixture(scope="module", params=["sqlite3", "mcap", "mcap-zstd", "split"])
def bag(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("slices") / "run"
    if request.param == "split":
        return write_split(scenario(), path, 3, storage="mcap")
    storage, _, zstd = request.param.partition("-")
    return scenario().write(path, storage=storage, compression="storage" if zstd else None)


def events(recording: vantorel.Recording) -> list[tuple[int, str]]:
    return sorted((native.parse_time_ns(e.get_timestamp()), e.get_event_type())
                  for e in recording.mission.get_all_events())


@pytest.mark.parametrize("topics, start, end", [
    (None, START_NS + 5 * NS, START_NS + 20 * NS),
    (["/scan", "/imu"], "+12.5", "25s"),
    ("/odom", None, "0:07"),
    (["/imu"], START_NS + 33 * NS, None),
])
def test_slice_is_the_full_read_filtered(bag: Path, topics, start, end) -> None:
    full = vantorel.open(bag)
    part = vantorel.open(bag, topics=topics, start=start, end=end)
    first, last = part.slice.start_ns, part.slice.end_ns
    kept = None if topics is None else ([topics] if isinstance(topics, str) else topics)
    names = [t.name for t in full.topics if kept is None or t.name in kept]
    assert [t.name for t in part.topics] == names
    for name in names:
        times = [t for t in full.topic_times(name)
                 if (first is None or t >= first) and (last is None or t < last)]
        assert part.topic_times(name) == times, name
    wanted = {t.became for t in full.topics if t.name in names}
    assert events(part) == [(t, k) for t, k in events(full) if k in wanted and
                            (first is None or t >= first) and (last is None or t < last)]
    assert part.slice.topics == (None if kept is None else tuple(kept))
    assert not part.warnings


def test_incidents_are_judged_inside_the_slice(bag: Path) -> None:
    assert [(i.kind, i.topic) for i in vantorel.open(bag).incidents()] == [("topic_gap", "/scan")]
    # The gap lies outside; /scan left out is not a topic that stopped.
    assert vantorel.open(bag, start="+16", end="+30").incidents() == []
    assert vantorel.open(bag, topics=["/odom", "/imu"]).incidents() == []
    inside = vantorel.open(bag, start="+5", end="+20").incidents()
    assert [(i.kind, i.topic) for i in inside] == [("topic_gap", "/scan")]


def test_a_window_outside_the_recording_is_empty(bag: Path) -> None:
    later = vantorel.open(bag, start=START_NS + 3600 * NS)
    assert later.mission.event_count() == 0
    assert all(t.count == 0 for t in later.topics)
    assert later.incidents() == []
    assert later.start_ns is None


def test_topics_that_are_not_in_the_bag_are_named(bag: Path) -> None:
    with pytest.raises(BagError, match="no topics /nope, /zzz in the bag"):
        vantorel.open(bag, topics=["/scan", "/zzz", "/nope"])


@pytest.mark.parametrize("kwargs, message", [
    ({"start": "+10", "end": "+10"}, "end must be after start"),
    ({"topics": []}, "topics must name one topic or more"),
    ({"start": "soon"}, "start: "),
])
def test_bad_slices_are_one_clear_error(tmp_path: Path, kwargs, message) -> None:
    bag = Scenario().odometry("/odom", 10, 0, 2).write(tmp_path / "run")
    with pytest.raises(ValueError, match=message):
        vantorel.open(bag, **kwargs)


def test_messages_of_a_slice_stay_inside_it(tmp_path: Path) -> None:
    bag = Scenario().odometry("/odom", 10, 0, 10).write(tmp_path / "run", storage="mcap")
    part = vantorel.open(bag, start="+2", end="+4")
    times = [t for _, t, _ in part.messages()]
    assert times == [t for _, t, _ in vantorel.open(bag).messages(start=START_NS + 2 * NS,
                                                                  end=START_NS + 4 * NS)]
    assert [t for _, t, _ in part.messages(start=START_NS + 3 * NS)] == times[len(times) // 2:]


def test_sqlite_without_a_timestamp_index_reads_in_one_pass_and_says_so(tmp_path: Path) -> None:
    folder = scenario().write(tmp_path / "run")
    (db,) = folder.glob("*.db3")
    expected = vantorel.open(folder, start="+5", end="+8")
    with sqlite3.connect(db) as connection:
        indexes = connection.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                     "tbl_name = 'messages' AND sql LIKE '%timestamp%'").fetchall()
        assert indexes, "rosbag2 indexes its messages' timestamps"
        for (name,) in indexes:
            connection.execute(f"DROP INDEX {name}")
    assert not expected.warnings
    linear = vantorel.open(folder, start="+5", end="+8")
    assert events(linear) == events(expected)
    assert any("no index on its messages' timestamps" in w for w in linear.warnings)


def test_the_command_reads_a_slice(bag: Path) -> None:
    from test_cli import run

    assert json.loads(run("failures", bag, "--start", "+16", "--end", "+30", "--json").stdout
                      )["incidents"] == []
    found = json.loads(run("failures", bag, "--topics", "/scan,/odom", "--end", "+20",
                           "--json").stdout)["incidents"]
    assert [(i["kind"], i["topic"]) for i in found] == [("topic_gap", "/scan")]
    refused = run("failures", bag, "--topics", "/nope", check=False)
    assert refused.returncode != 0 and "no topic /nope in the bag" in refused.stderr
