"""The report page's cursor states are what `Recording.at` gives at the same instants."""

from __future__ import annotations

import pytest

import vantorel
from scripted import Scenario
from vantorel import cursor

NS = 1_000_000_000


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    # The scan starts late and falls silent for a second: instants before its first message,
    # exactly at one, and while it is stale.
    scenario = (Scenario()
                .odometry("/odom", 50, 0, 4, position=lambda t: (0.5 * t, 1.0),
                          velocity=lambda t: (0.5, 0.1), yaw=lambda t: 0.2 * t)
                .laser("/scan", 10, 1.0, 4, ranges=lambda t: 2.0 + t, gaps=[(2.0, 3.0)])
                .grid("/local_costmap/costmap", 1, 0, 4, occupied=lambda t: 10 * int(t)))
    return vantorel.open(scenario.write(tmp_path_factory.mktemp("states") / "drive"))


@pytest.mark.parametrize("offset", [0.0, 0.5, 1.0, 1.7, 2.6, 3.3])
def test_each_sampled_state_is_the_state_at_that_instant(recording, offset):
    data = cursor.page_data(recording, [], [])
    row = next(r for r in data["states"] if r["t"] == pytest.approx(offset))
    moment = recording.start_ns + round(offset * NS)
    robot = recording.at(moment).robots[data["robot"]]
    assert row.get("missing", {}) == dict(robot.missing)
    speed = None if robot.velocity is None else [round(robot.velocity.linear[0], 3),
                                                  round(robot.velocity.angular[2], 3)]
    assert row.get("speed") == speed
    assert row["pose"][2] == round(robot.pose.yaw, 4)
    if robot.scan is None:
        assert "scan" not in row
    else:
        assert {k: row["scan"][k] for k in ("topic", "closest", "bearing", "age")} == {
            "topic": robot.scan.topic, "closest": robot.scan.closest,
            "bearing": robot.scan.bearing, "age": round(robot.scan.age, 3)}
    costmap = robot.costmaps["/local_costmap/costmap"]
    assert row["costmap"]["occupied"] == costmap.occupied
    assert row["costmap"]["age"] == round(costmap.age, 3)


def test_the_instants_cover_before_at_and_after_the_scan_went_stale(recording):
    # The table above means what it says: no scan yet, a scan of age 0, a stale scan.
    first_scan = recording.start_ns + NS
    assert "no /scan message yet" in recording.at(recording.start_ns).robot.missing["scan"]
    assert recording.at(first_scan).robot.scan.age == 0.0
    assert recording.at(recording.start_ns + round(2.6 * NS)).robot.missing[
        "scan"].startswith("stale: /scan")


def test_a_map_is_named_a_map_and_the_costmap_drawn_before_it(tmp_path):
    from vantorel.timeline import topic_rows

    # /map is the latest grid at every instant after 0.5 s, yet the panel draws the costmap.
    scenario = (Scenario()
                .odometry("/odom", 50, 0, 4)
                .grid("/global_costmap/costmap", 1, 0, 4)
                .grid("/map", 1, 0.5, 4, occupied=lambda t: 7))
    recording = vantorel.open(scenario.write(tmp_path / "mapped"))
    labels = {row.name: row.label for row in topic_rows(recording)}
    assert labels["/map"] == "/map (map)"
    assert labels["/global_costmap/costmap"] == "/global_costmap/costmap (costmap)"
    data = cursor.page_data(recording, [], [])
    assert {row["costmap"]["topic"] for row in data["states"] if "costmap" in row} == {
        "/global_costmap/costmap"}
    assert {snapshot["caption"] for snapshot in data["costmaps"]} == {"Costmap"}

    only_map = vantorel.open(Scenario().odometry("/odom", 50, 0, 4).grid("/map", 1, 0, 4)
                             .write(tmp_path / "map-only"))
    assert {snapshot["caption"] for snapshot in cursor.page_data(only_map, [], [])["costmaps"]} \
        == {"Map"}
    # `vantorel at` and a notebook's state name the reading as the page does.
    from vantorel.state import reading_rows

    assert "map" in [slot for slot, *_ in reading_rows(only_map.at("+2").robot)]


@pytest.mark.parametrize("topics, kind", [
    (["/map"], "map"), (["/local_costmap/costmap"], "costmap"), (["/Robot/CostMap"], "costmap"),
    (["/a/map", "/a/costmap"], "occupancy grid")])
def test_grid_kind(topics, kind):
    from vantorel.texts import grid_kind

    assert grid_kind(topics) == kind
