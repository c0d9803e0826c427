"""Fleet analysis: finding bags, clustering incidents into zones, the report and its files, and
whole runs on local workers and on a Dask cluster of separate scheduler and worker processes."""

import contextlib
import io
import json
import math
import os
import random
import re
import socket
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

import pytest

from bagfactory import touch_files
from vantorel import fleet
from vantorel.cli.fleet import print_report

pytest.importorskip("dask.distributed", reason="dask[distributed] (the fleet extra) is missing")


# --- Finding bags --------------------------------------------------------------------------------


def test_find_bags_counts_each_bag_folder_once(tmp_path):
    touch_files(tmp_path / "day",
                "recorded/metadata.yaml", "recorded/recorded_0.db3", "recorded/recorded_1.db3",
                "split/run_0.mcap", "split/run_1.mcap",  # splits of one name, no metadata.yaml
                "loose/a.db3", "loose/b_0.mcap.zstd",  # separate bags side by side
                "loose/notes.txt", "loose/deeper/c.db3.zstd",
                "loose/old.bag")  # ROS 1: a row that says so, not unseen
    touch_files(tmp_path, "single/only_0.db3")  # one split file: a bag file of its own
    (tmp_path / "day/loose/deeper/up").symlink_to(tmp_path / "day")  # searched once
    day = tmp_path / "day"
    assert fleet.find_bags(day) == [
        day / "loose/a.db3", day / "loose/b_0.mcap.zstd", day / "loose/deeper/c.db3.zstd",
        day / "loose/old.bag", day / "recorded", day / "split"]
    # Given again, inside the tree and beside a missing path: each bag once, the missing one kept.
    assert fleet.find_bags([day / "split", day, tmp_path / "gone.db3", tmp_path / "single"]) == [
        day / "split", day / "loose/a.db3", day / "loose/b_0.mcap.zstd",
        day / "loose/deeper/c.db3.zstd", day / "loose/old.bag", day / "recorded", tmp_path / "gone.db3",
        tmp_path / "single/only_0.db3"]


# --- Zones ---------------------------------------------------------------------------------------


def test_zones_gather_nearby_failures_and_rank_by_count():
    dock = [(10.0 + dx, 5.0 + dy, "near_collision") for dx, dy in
            [(0, 0), (1, 0), (0, 1), (-1, 0), (0, -3.5)]] + [(10.5, 5.0, "oscillation")]
    gate = [(-30.0, 20.0, "sensor_dropout"), (-29.0, 20.0, "near_collision")]
    alone = [(100.0, 100.0, "oscillation")]
    points = dock + gate + alone
    zones = fleet.cluster_failures(points)
    assert [(z.zone_id, z.failure_count, z.dominant_failure_type) for z in zones] == [
        ("zone_001", 6, "near_collision"),
        ("zone_002", 2, "near_collision"),   # one each: the alphabetically first type
        ("zone_003", 1, "oscillation")]
    first = zones[0]
    assert (first.center_x, first.center_y) == pytest.approx(
        (sum(p[0] for p in dock) / 6, sum(p[1] for p in dock) / 6))
    assert first.radius == pytest.approx(max(math.hypot(x - first.center_x, y - first.center_y)
                                             for x, y, _ in dock))
    assert zones[2].radius == fleet.JOIN_RADIUS_M / 2  # a single failure still covers an area
    assert first.counts == {"near_collision": 5, "oscillation": 1}
    assert sorted(i for z in zones for i in z.members) == list(range(len(points)))
    # The same points in any order give the same zones.
    shuffled = points[:]
    random.Random(7).shuffle(shuffled)
    again = fleet.cluster_failures(shuffled)
    assert [(z.zone_id, z.center_x, z.center_y, z.radius, z.counts) for z in again] == [
        (z.zone_id, z.center_x, z.center_y, z.radius, z.counts) for z in zones]


@pytest.mark.parametrize("points, counts, radii", [
    # A chain 4 m apart does not grow one endless zone: a point joins a centre within 5 m.
    ([(0, 0), (4, 0), (8, 0), (12, 0)], [2, 2], [2.5, 2.5]),
    # The centre moves to the mean; the radius reaches the farthest member.
    ([(0, 0), (3, 3), (-3, 3)], [3], [math.hypot(3, 1)]),
    # Exactly the join radius away joins; a little more does not.
    ([(0, 0), (5, 0)], [2], [2.5]),
    ([(0, 0), (5.001, 0)], [1, 1], [2.5, 2.5]),
    ([], [], []),
])
def test_zone_join_and_radius_rule(points, counts, radii):
    zones = fleet.cluster_failures([(float(x), float(y), "near_collision") for x, y in points])
    assert [z.failure_count for z in zones] == counts
    assert [z.radius for z in zones] == pytest.approx(radii)


def test_zone_ids_widen_past_999_zones():
    zones = fleet.cluster_failures([(20.0 * i, 0.0, "oscillation") for i in range(1000)])
    assert zones[0].zone_id == "zone_0001" and zones[-1].zone_id == "zone_1000"


# --- The report from summaries ---------------------------------------------------------------------


def summary(path, robot, incidents=(), duration=60.0, start=1_700_000_000.0, failures=(),
            faults=None):
    """incidents: (kind, t, x, y, frame, latitude, longitude); faults: each one's fault number
    in its bag (by default, each a fault of its own)."""
    return {"path": path, "id": f"id-{path}", "name": path, "storage": "sqlite3",
            "robots": [robot], "start": start, "duration": duration, "messages": 1000,
            "failures": dict(Counter(kind for kind, _ in failures)),
            "incidents": [[kind, start + t, start + t + 1, "high", robot, "/scan", x, y, lat, lon,
                           frame, f"{kind}_{path}_{t}", round((start + t) * 1e9),
                           round((start + t + 1) * 1e9), number if faults is None else faults[number]]
                          for number, (kind, t, x, y, frame, lat, lon) in enumerate(incidents)],
            "warnings": [], "seconds": 0.5}


@pytest.fixture
def report():
    rows = [
        summary("a1", "robot_a", [("near_collision", 1, 10.0, 5.0, "map", 48.1, 11.5),
                                  ("near_collision", 2, 10.5, 5.0, "map", None, None),
                                  ("oscillation", 3, 50.0, 50.0, "map", None, None)],
                failures=[("sensor_dropout", 1)] * 7),
        summary("b1", "robot_b", [("topic_gap", 4, 10.2, 5.2, "/robot_b/map", None, None),
                                  ("oscillation", 5, 3.0, 3.0, "odom", None, None),
                                  ("topic_gap", 86_400, None, None, None, None, None)],
                duration=120.0),
        summary("a2", "robot_a"),
        {"path": "broken.db3", "error": "broken.db3 is not a bag", "seconds": 0.01},
    ]
    return fleet.FleetReport([fleet.MissionRow.from_summary(row) for row in rows])


def test_the_fleet_counts_incidents_by_robot_and_kind(report):
    assert [row.path for row in report.failed] == ["broken.db3"]
    stats = report.statistics
    assert (stats.get_mission_count(), stats.get_total_failures()) == (3, 6)
    assert stats.get_failure_rate() == pytest.approx(6 / 3)
    # Every kind occurs twice: the alphabetically first wins. The module's 7 failures count not.
    assert stats.get_most_common_failure() == "near_collision"
    assert [(r.robot, r.bags, r.incidents, r.most_common_kind) for r in report.robots] == [
        ("robot_a", 2, 3, "near_collision"), ("robot_b", 1, 3, "topic_gap")]
    assert report.robots[0].hours == pytest.approx(120 / 3600)
    assert [(k.kind, k.count, k.bags, k.robots) for k in report.kinds] == [
        ("near_collision", 2, 1, ("robot_a",)), ("oscillation", 2, 2, ("robot_a", "robot_b")),
        ("topic_gap", 2, 1, ("robot_b",))]


def test_a_fault_met_again_in_a_bag_counts_once_as_vantorel_failures_counts_it():
    # Bag "laps" passes one post four times (one fault) and stalls once; bag "once" meets a
    # gap twice at one place and once elsewhere, each its own fault.
    post = ("near_collision", 0, 2.0, 1.0, "map", None, None)
    laps = summary("laps", "robot_a", [post[:1] + (t,) + post[2:] for t in (10, 20, 30, 40)]
                   + [("motion_stall", 45, 30.0, 0.0, "map", None, None)],
                   faults=[0, 0, 0, 0, 1])
    once = summary("once", "robot_b", [("topic_gap", 5, 2.5, 1.0, "map", None, None),
                                       ("topic_gap", 50, 2.5, 1.0, "map", None, None)])
    report = fleet.FleetReport([fleet.MissionRow.from_summary(row) for row in (laps, once)])
    assert len(report.incidents) == 7 and len(report.faults) == 4
    # Four laps past one post are not the fleet's most common fault.
    assert report.statistics.get_most_common_failure() == "topic_gap"
    assert [(k.kind, k.faults, k.count, k.share) for k in report.kinds] == [
        ("topic_gap", 2, 2, 0.5), ("near_collision", 1, 4, 0.25), ("motion_stall", 1, 1, 0.25)]
    assert [(r.robot, r.faults, r.incidents, r.most_common_kind) for r in report.robots] == [
        ("robot_a", 2, 5, "motion_stall"), ("robot_b", 2, 2, "topic_gap")]
    (zone, far) = report.zones
    assert (zone.failure_count, zone.counts, far.failure_count) == (
        3, {"near_collision": 1, "topic_gap": 2}, 1)
    assert report.zone_incidents(zone) == {"near_collision": 4, "topic_gap": 2}
    document = report.to_dict()
    assert (document["statistics"]["total_incidents"], document["statistics"]["total_faults"]) \
        == (7, 4)
    assert document["hotspots"][0]["incident_count"] == 6
    assert document["hotspots"][0]["fault_count"] == 3
    assert report.to_frame()["faults"].tolist() == [2, 2]
    assert report.incident_table()["fault"].to_pylist() == [0, 0, 0, 0, 1, 0, 1]
    out = io.StringIO()
    print_report(report, out)
    text = out.getvalue()
    assert "Incidents: 7 (3.50 per mission), 4 faults, most common: topic_gap" in text
    assert re.search(r"near_collision +1 +4 +1 +25%", text), text
    assert re.search(r"zone_001 +3 +6 +topic_gap", text), text


def test_hotspots_come_only_from_a_frame_the_bags_share(report):
    # "map" holds three placed incidents, /robot_b/map one, GNSS one: the map frame wins, and
    # the odometry position is never pooled with them.
    assert report.hotspot_frame == "map"
    assert [(h.get_zone_id(), h.get_failure_count(), h.get_dominant_failure_type())
            for h in report.hotspots] == [("zone_001", 2, "near_collision"),
                                          ("zone_002", 1, "oscillation")]
    assert report.hotspots[0].get_center_x() == pytest.approx(10.25)
    assert report.hotspot_note == "3 faults have no position in that frame"
    odometry_only = fleet.FleetReport([fleet.MissionRow.from_summary(summary(
        "c", "robot_c", [("topic_gap", 1, 1.0, 2.0, "odom", None, None),
                         ("topic_gap", 9, 1.0, 2.0, "c/odom", None, None)]))])
    assert odometry_only.hotspots == [] and odometry_only.hotspot_frame is None
    assert odometry_only.hotspot_note == ("no hotspots: the bags share no frame (their positions"
                                          " are in c/odom, odom); hotspots need GNSS fixes or a "
                                          "map frame")
    fixes = fleet.FleetReport([fleet.MissionRow.from_summary(summary("g", "robot_g", [
        ("topic_gap", 1, 1.0, 2.0, "odom", 48.0, 11.0),
        ("topic_gap", 2, 900.0, 2.0, "odom", 48.0, 11.00002)]))])
    assert fixes.hotspot_frame == "gnss"
    (zone,) = fixes.zones  # 1.5 m apart on the ground, whatever their odometry said
    assert zone.failure_count == 2 and abs(zone.center_x) < 1e-6
    assert [fleet.is_map_frame(f) for f in ("map", "/robot_1/map", "odom", "mapping", None)] == \
        [True, True, False, False, False]


def test_report_with_no_incidents_or_no_bag_analysed():
    clean = fleet.FleetReport([fleet.MissionRow.from_summary(summary("a", "robot_a"))])
    assert repr(clean.statistics) == "FleetStatistics(missions=1, failures=0, rate=0.00)"
    assert clean.statistics.get_most_common_failure() == ""
    assert clean.hotspots == [] and clean.hotspot_note == ""
    broken = fleet.FleetReport([fleet.MissionRow(path="x.db3", error="unreadable")])
    assert repr(broken.statistics) == "FleetStatistics(missions=0, failures=0, rate=0.00)"
    assert broken.to_frame()["error"].tolist() == ["unreadable"]


def test_frame_json_geojson_and_parquet(report, tmp_path):
    frame = report.to_frame()
    assert frame["path"].tolist() == ["a1", "b1", "a2", "broken.db3"]
    assert frame["incidents.near_collision"].tolist() == [2, 0, 0, 0]
    assert frame["incidents"].tolist() == [3, 3, 0, 0]
    assert str(frame["start"].dt.tz) == "UTC"

    document = json.loads(report.to_json())
    assert document["statistics"]["incidents_per_mission"] == pytest.approx(2.0)
    assert document["hotspot_frame"] == "map"
    assert document["hotspots"][0]["incidents_by_kind"] == {"near_collision": 2}
    assert document["missions"][3]["error"] == "broken.db3 is not a bag"
    # The same UTC form as every other output of the package.
    assert document["missions"][0]["start_utc"] == "2023-11-14T22:13:20.000Z"

    geojson_pydantic = pytest.importorskip("geojson_pydantic")
    collection = geojson_pydantic.FeatureCollection.model_validate(report.to_geojson())
    hotspots = [f for f in collection.features if f.properties["feature"] == "hotspot"]
    placed = [f for f in collection.features if f.properties["feature"] == "incident"]
    assert hotspots[0].geometry.coordinates == pytest.approx([11.5, 48.1])
    assert hotspots[1].geometry is None
    assert all(f.properties["time"].endswith("Z") for f in placed)
    assert [f.geometry.coordinates for f in placed] == [pytest.approx([11.5, 48.1])]

    pq = pytest.importorskip("pyarrow.parquet")
    written = report.to_parquet(tmp_path / "incidents")
    assert sorted(p.parent.name for p in written) == ["day=2023-11-14", "day=2023-11-15"]
    table = pq.read_table(tmp_path / "incidents").to_pandas()
    assert len(table) == 6
    late = table[table["day"] == "2023-11-15"].iloc[0]
    assert (late["bag"], late["kind"], late["robot"]) == ("b1", "topic_gap", "robot_b")
    assert late["start"].value == (1_700_000_000 + 86_400) * 10**9
    assert str(late["start"].tz) == "UTC"
    # Written again, a day is replaced, not doubled.
    report.to_parquet(tmp_path / "incidents")
    assert len(pq.read_table(tmp_path / "incidents")) == 6


def test_command_without_dask_says_how_to_get_it(tmp_path):
    blocked = ("import sys; sys.modules['dask'] = sys.modules['distributed'] = None;"
               "from vantorel import fleet; sys.exit(fleet.main(sys.argv[1:]))")
    result = subprocess.run([sys.executable, "-c", blocked, str(tmp_path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr.count("\n") == 1
    assert "pip install 'vantorel[fleet]'" in result.stderr


# --- Whole runs over scripted bags ---------------------------------------------------------------

SPOTS = {"dock": (10.0, 5.0), "gate": (-30.0, 20.0), None: (200.0, -200.0)}
SPEED = 2.0  # m/s along x; the robot passes its spot at t = 2.5 s
# name, robot, storage, where the obstacle is met (2 s <= t < 3 s), LiDAR stops at 3.5 s, GNSS.
# robot_a and robot_b localise in the shared map frame; robot_c has only its odometry.
BAGS = [
    ("a_0900", "robot_a", "sqlite3", "dock", False, True),
    ("a_1000", "robot_a", "mcap", "dock", False, False),
    ("a_1100", "robot_a", "sqlite3", "gate", True, False),
    ("a_1200", "robot_a", "sqlite3", None, False, False),
    ("a_1300", "robot_a", "sqlite3", "dock", False, False),
    ("b_0900", "robot_b", "sqlite3", "dock", False, True),
    ("b_1000", "robot_b", "sqlite3", "gate", False, False),
    ("b_1100", "robot_b", "sqlite3", None, True, False),
    ("b_1200", "robot_b", "sqlite3", "dock", False, False),
    ("c_0900", "robot_c", "sqlite3", "gate", False, False),
    ("c_1000", "robot_c", "sqlite3", None, False, False),
]


def position(spot, t):
    x, y = SPOTS[spot]
    return (x + SPEED * (t - 2.5), y)


@pytest.fixture(scope="module")
def fleet_dir(tmp_path_factory):
    pytest.importorskip("rosbags")
    from scripted import Scenario

    root = tmp_path_factory.mktemp("fleet")
    for name, robot, storage, spot, dropout, gnss in BAGS:
        bag = Scenario()
        # An obstacle 0.08 m beyond the footprint for 1.5 s: a near collision however the
        # robot moves.
        bag.laser(f"/{robot}/scan", 10, 0, 3.5 if dropout else 6,
                  ranges=lambda t, met=spot is not None: 0.3 if met and 2 <= t < 3.5 else 8.0)
        bag.imu(f"/{robot}/imu", 100, 0, 6)  # a steady sensor: the LiDAR's stop shows
        where = lambda t, spot=spot: position(spot, t)  # noqa: E731
        if robot == "robot_c":
            bag.odometry(f"/{robot}/odom", 50, 0, 6, position=where)
        else:
            bag.amcl_pose(f"/{robot}/amcl_pose", 50, 0, 6, position=where)
        if gnss:
            bag.navsat(f"/{robot}/gps/fix", 1, 0, 6, position=lambda t: (48.1 + 1e-5 * t, 11.5))
        bag.write(root / robot / name, storage=storage)
    (root / "broken.db3").write_bytes(b"this is no bag at all" * 10)
    return root


@pytest.fixture(scope="module")
def local_report(fleet_dir):
    return fleet.analyze(fleet_dir, workers=2, progress=False)


def expected_incidents(fleet_dir):
    import vantorel

    found = {}
    for name, robot, *_ in BAGS:
        rec = vantorel.open(fleet_dir / robot / name)
        found[name] = [(i.kind, i.start - rec.start, i.id) for i in rec.incidents()]
    return found


def test_local_run_totals_are_the_sum_of_each_bags_incidents(fleet_dir, local_report,
                                                                 tmp_path):
    from collections import Counter

    expected = expected_incidents(fleet_dir)
    rows = {Path(row.path).name: row for row in local_report.missions}
    assert sorted(rows) == sorted([name for name, *_ in BAGS] + ["broken.db3"])
    assert rows["broken.db3"].error and not rows["broken.db3"].robots
    assert rows["a_1000"].storage == "mcap"
    for name, robot, *_ in BAGS:
        assert rows[name].error is None, rows[name].error
        assert rows[name].robots == (robot,)
        assert [i.id for i in rows[name].incidents] == [i for *_, i in expected[name]]

    counts = Counter(kind for found in expected.values() for kind, *_ in found)
    total = sum(counts.values())
    met = sum(1 for *_, spot, _, _ in BAGS if spot is not None)
    assert counts == {"near_collision": met, "topic_stopped": 2}
    stats = local_report.statistics
    assert stats.get_mission_count() == len(BAGS)
    assert stats.get_total_failures() == total
    assert stats.get_failure_rate() == pytest.approx(total / len(BAGS), rel=1e-6)
    assert stats.get_most_common_failure() == "near_collision"
    assert {r.robot: r.incidents for r in local_report.robots} == {
        robot: sum(len(expected[name]) for name, owner, *_ in BAGS if owner == robot)
        for robot in ("robot_a", "robot_b", "robot_c")}

    pq = pytest.importorskip("pyarrow.parquet")
    local_report.to_parquet(tmp_path / "incidents")
    table = pq.read_table(tmp_path / "incidents").to_pandas()
    assert len(table) == total
    assert Counter(table["kind"]) == counts
    assert set(table["day"]) == {"2023-11-14"}
    by_bag = Counter(Path(bag).name for bag in table["bag"])
    assert by_bag == {name: len(found) for name, found in expected.items() if found}
    assert set(table.loc[table["robot"] == "robot_c", "frame"].dropna()) == {"odom"}


def test_local_run_hotspots_sit_where_the_obstacles_were(fleet_dir, local_report):
    # Only the map frame's positions: robot_c's odometry is left out, and the report says so.
    assert local_report.hotspot_frame == "map"
    met = {spot: sum(1 for _, robot, _, where, *_ in BAGS if where == spot and robot != "robot_c")
           for spot in ("dock", "gate")}
    hotspots = local_report.hotspots
    # a_1100's LiDAR stops 2.8 m past its near collision at the gate: one zone holds both.
    assert [(h.get_zone_id(), h.get_failure_count(), h.get_dominant_failure_type())
            for h in hotspots] == [("zone_001", met["dock"], "near_collision"),
                                   ("zone_002", met["gate"] + 1, "near_collision"),
                                   ("zone_003", 1, "topic_stopped")]
    # An episode's position is the robot's at its first scan, 2.0 s in.
    assert math.dist((hotspots[0].get_center_x(), hotspots[0].get_center_y()),
                     position("dock", 2.0)) < 0.1
    assert (hotspots[2].get_center_x(), hotspots[2].get_center_y()) == \
        pytest.approx(position(None, 3.4), abs=0.05)
    in_c = sum(1 for _, robot, _, spot, *_ in BAGS if robot == "robot_c" and spot is not None)
    assert in_c == 1
    assert local_report.hotspot_note == "1 fault has no position in that frame"

    geojson_pydantic = pytest.importorskip("geojson_pydantic")
    collection = geojson_pydantic.FeatureCollection.model_validate(local_report.to_geojson())
    placed = [f for f in collection.features if f.properties["feature"] == "incident"]
    assert len(placed) == sum(1 for *_, spot, _, gnss in BAGS if gnss and spot is not None)
    assert all(f.geometry.coordinates[1] == pytest.approx(48.1, abs=1e-3) for f in placed)


def test_the_bags_rules_judge_the_fleets_incidents_and_its_page_links_each_bag(
        fleet_dir, tmp_path):
    import shutil

    site = tmp_path / "site"
    shutil.copytree(fleet_dir / "robot_b", site / "robot_b")
    (site / "vantorel.yaml").write_text(
        "incidents:\n  near_collision: {ignore_topics: [/robot_b/scan]}\n")
    pytest.importorskip("plotly")
    page = tmp_path / "fleet.html"
    busy = socket.socket()  # Dask's default dashboard port, taken: no warning may show
    with contextlib.suppress(OSError):
        busy.bind(("127.0.0.1", 8787))
        busy.listen()
    with busy:
        result = subprocess.run(
            [sys.executable, "-m", "vantorel", "fleet", str(site), "--workers", "1",
             "--report", str(page), "--parquet", str(tmp_path / "pq")],
            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "Incidents: 1 (0.25 per mission), most common: topic_stopped" in result.stdout
    html = page.read_text()
    for name in ("b_0900", "b_1000", "b_1100", "b_1200"):
        (written,) = (tmp_path / "fleet_bags").glob(f"{name}-*.html")
        assert f'href="fleet_bags/{written.name}"' in html
    bad = tmp_path / "bad.yaml"
    bad.write_text("incidents: {near_colision: {}}\n")
    refused = subprocess.run([sys.executable, "-m", "vantorel", "fleet", str(site), "--rules",
                              str(bad), "--workers", "1"], capture_output=True, text=True,
                             timeout=300)
    assert refused.returncode == 2
    assert refused.stderr.startswith(f"vantorel: error: {bad}:1: incidents.near_colision:")


def start_process(arguments, log):
    return subprocess.Popen([sys.executable, "-m", *arguments], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)


def start_scheduler(scheduler_file, log):
    """A scheduler on 127.0.0.1, running once its file is written."""
    process = start_process(
        ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
         "--no-dashboard", "--scheduler-file", str(scheduler_file)], log)
    deadline = time.monotonic() + 60
    while not scheduler_file.exists():
        assert process.poll() is None, "the scheduler stopped"
        assert time.monotonic() < deadline, "the scheduler did not start"
        time.sleep(0.1)
    return process


def scheduler_address(scheduler_file):
    return json.loads(scheduler_file.read_text())["address"]


@pytest.fixture(scope="module")
def dask_cluster(tmp_path_factory):
    """A scheduler and two workers, each a process of its own on 127.0.0.1."""
    from dask.distributed import Client

    where = tmp_path_factory.mktemp("cluster")
    scheduler_file = where / "scheduler.json"
    processes = []
    with open(where / "log.txt", "wb") as log:
        try:
            processes.append(start_scheduler(scheduler_file, log))
            for index in range(2):
                processes.append(start_process(
                    ["distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
                     "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard",
                     "--local-directory", str(where / f"worker{index}")], log))
            address = scheduler_address(scheduler_file)
            with Client(address, timeout=60) as client:
                client.wait_for_workers(2, timeout=60)
            yield address
        finally:
            # Workers first: a worker told to stop while its scheduler closes can hang there.
            for process in reversed(processes):
                process.terminate()
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    assert all(process.returncode is not None for process in processes)


def test_a_task_shares_its_machine_with_the_tasks_beside_it(dask_cluster):
    from dask.distributed import Client

    from vantorel.fleet import cores_per_task

    with Client(dask_cluster, timeout=60) as client:
        # Two workers of one thread each on 127.0.0.1: two tasks at once share the cores.
        shared = client.submit(cores_per_task, {"127.0.0.1": 2}, pure=False).result()
        unknown = client.submit(cores_per_task, {"10.0.0.9": 2}, pure=False).result()
    assert shared == max(1, math.ceil((os.cpu_count() or 1) / 2))
    assert unknown == 0  # another machine's count says nothing of this one
    assert cores_per_task({"127.0.0.1": 2}) == 0  # not in a worker: all cores


def comparable(report):
    document = json.loads(report.to_json())
    for row in document["missions"]:
        row.pop("seconds")
    return document


def test_cluster_at_an_address_gives_the_same_report(fleet_dir, local_report, dask_cluster):
    from dask.distributed import Client

    by_address = fleet.analyze(fleet_dir, scheduler=dask_cluster, progress=False)
    assert comparable(by_address) == comparable(local_report)
    with Client(dask_cluster) as client:
        by_client = fleet.analyze([fleet_dir / "robot_c"], scheduler=client, progress=False)
        # The caller's client and its cluster are left as they were.
        assert client.status == "running"
        assert len(client.scheduler_info()["workers"]) == 2
        with pytest.raises(ValueError, match="local run"):
            fleet.analyze(fleet_dir, scheduler=client, workers=2)
    assert [Path(row.path).name for row in by_client.missions] == ["c_0900", "c_1000"]


def test_command_against_a_cluster(fleet_dir, local_report, dask_cluster, tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "vantorel.fleet", str(fleet_dir), "--scheduler", dask_cluster,
         "--json", str(tmp_path / "fleet.json"), "--geojson", str(tmp_path / "fleet.geojson")],
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # no bar when stderr is not a terminal
    out = result.stdout
    assert f"Fleet: {len(BAGS) + 1} bags, {len(BAGS)} analysed, 1 failed" in out
    for heading in ("By robot", "By kind", "Hotspots", "Bags that failed"):
        assert f"\n{heading}" in out
    assert "zone_001" in out and "broken.db3:" in out
    document = json.loads((tmp_path / "fleet.json").read_text())
    for row in document["missions"]:
        row.pop("seconds")
    assert document == comparable(local_report)
    geojson_pydantic = pytest.importorskip("geojson_pydantic")
    geojson_pydantic.FeatureCollection.model_validate_json(
        (tmp_path / "fleet.geojson").read_text())


def test_a_task_past_its_time_is_a_row_and_the_rest_go_on(fleet_dir, dask_cluster):
    from dask.distributed import Client

    bag = fleet_dir / "robot_c" / "c_0900"
    started = time.monotonic()
    with Client(dask_cluster, timeout=60) as client:
        # The slow task holds its worker's thread a while after its cancel: kept short.
        slow = client.submit(time.sleep, 8, pure=False)
        good = client.submit(fleet.summarize_bag, str(bag), pure=False)
        rows = fleet.collect_rows(client, [slow, good], ["/bags/slow", str(bag)], timeout=1)
    assert time.monotonic() - started < 6
    assert [(row.path, row.error) for row in rows] == [
        ("/bags/slow", "took longer than 1 s"), (str(bag), None)]


def test_a_cluster_without_workers_stops_the_run_and_keeps_the_json(fleet_dir, tmp_path,
                                                                    monkeypatch, capsys):
    monkeypatch.setattr("vantorel.fleet.cluster.NO_WORKER_S", 1.0)
    with open(tmp_path / "log.txt", "wb") as log:
        scheduler = start_scheduler(tmp_path / "scheduler.json", log)
        try:
            started = time.monotonic()
            status = fleet.main([str(fleet_dir / "robot_c"), "--json", str(tmp_path / "f.json"),
                                 "--scheduler", scheduler_address(tmp_path / "scheduler.json")])
            took = time.monotonic() - started
        finally:
            scheduler.terminate()
            scheduler.wait(timeout=30)
    assert status == 1 and took < 15
    assert capsys.readouterr().err == ("vantorel fleet: error: the cluster has had no worker for "
                                       "1 s; 2 of 2 bags not analysed\n")
    assert json.loads((tmp_path / "f.json").read_text())["missions"] == []


def test_a_refused_scheduler_is_reported_soon(fleet_dir, capsys):
    started = time.monotonic()
    status = fleet.main([str(fleet_dir / "robot_c"), "--scheduler", "tcp://127.0.0.1:1"])
    assert status == 1 and time.monotonic() - started < fleet.CONNECT_TIMEOUT_S + 5
    error = capsys.readouterr().err
    assert error.startswith("vantorel fleet: error: ") and "tcp://127.0.0.1:1" in error
    assert error.count("\n") == 1


@pytest.mark.parametrize("where", ["dask", "local"])
def test_command_shows_progress_on_a_terminal(fleet_dir, where, request):
    import pty

    runs_on = (["--scheduler", request.getfixturevalue("dask_cluster")] if where == "dask"
               else ["--workers", "2"])
    terminal, stderr = pty.openpty()
    try:
        result = subprocess.run(
            [sys.executable, "-m", "vantorel.fleet", str(fleet_dir / "robot_c"), str(fleet_dir),
             *runs_on], stdout=subprocess.DEVNULL, stderr=stderr, timeout=300)
        os.close(stderr)
        shown = b""
        while chunk := _read(terminal):
            shown += chunk
    finally:
        os.close(terminal)
    assert result.returncode == 0
    lines = shown.decode().replace("\r\n", "\n").rstrip("\n").split("\r")
    assert lines[-1].startswith(f"[{'#' * 30}] {len(BAGS) + 1}/{len(BAGS) + 1} bags, 1 failed")
    assert any(line.startswith("[") and " 1/12 bags" in line for line in lines)


def _read(descriptor):
    try:
        return os.read(descriptor, 4096)
    except OSError:  # the terminal's other end has closed
        return b""


def test_a_small_local_fleet_runs_in_this_process_with_the_same_report(
        fleet_dir, local_report, monkeypatch):
    def no_workers(*args, **kwargs):
        raise AssertionError("a small fleet started workers")

    monkeypatch.setattr("vantorel.fleet.cluster.LocalPool", no_workers)
    assert comparable(fleet.analyze(fleet_dir, progress=False)) == comparable(local_report)
    # A time limit can hold only in a worker.
    with pytest.raises(AssertionError, match="started workers"):
        fleet.analyze(fleet_dir, progress=False, timeout=600)
    # Past the size, workers are used.
    monkeypatch.setattr("vantorel.fleet.cluster.IN_PROCESS_BYTES", 0)
    with pytest.raises(AssertionError, match="started workers"):
        fleet.analyze(fleet_dir, progress=False)


def test_odometry_of_nan_and_inf_places_nothing_and_the_fleet_goes_on(tmp_path):
    from scripted import Scenario

    for name, position in [("nan", lambda t: (math.nan, math.inf)), ("good", lambda t: (t, 0.0))]:
        Scenario().laser("/scan", 10, 0, 5).odometry(
            "/odom", 10, 0, 10, position=position).write(tmp_path / name)
    report = fleet.analyze([tmp_path], progress=False)
    # The module's failure is counted in both; only incidents are placed.
    assert {Path(row.path).name: row.failure_count for row in report.missions} == {
        "good": 1, "nan": 1}
    incidents = {Path(row.path).name: [(i.x, i.y, i.frame) for i in row.incidents]
                 for row in report.missions}
    assert incidents == {"good": [(pytest.approx(4.9), 0.0, "odom")], "nan": [(None, None, None)]}
    assert report.hotspots == []  # odometry alone: no frame the bags share
    assert json.loads(report.to_json())["statistics"]["bags"] == 2


def test_a_bag_without_messages_is_analysed_not_failed(tmp_path):
    from mcap.writer import Writer
    from scripted import Scenario

    with open(tmp_path / "empty.mcap", "wb") as stream:  # a channel declared, never spoken
        writer = Writer(stream)
        writer.start("ros2", "test")
        writer.register_channel("/chatter", "cdr", writer.register_schema(
            "std_msgs/msg/String", "ros2msg", b"string data"))
        writer.finish()
    Scenario().laser("/scan", 10, 0, 5).write(tmp_path / "good")
    report = fleet.analyze([tmp_path], progress=False)
    empty = next(row for row in report.missions if row.path.endswith("empty.mcap"))
    assert (empty.ok, empty.error, empty.messages, empty.start) == (True, None, 0, None)
    assert json.loads(report.to_json())["statistics"]["bags"] == 2


@pytest.mark.parametrize("field, value", [("start", math.nan), ("duration", math.inf),
                                          ("failures", None)])
def test_a_summary_that_cannot_make_a_row_is_an_error_row(field, value):
    summary = {"path": "/bags/a", "id": "x", "name": "a", "storage": "sqlite3", "robots": [],
               "start": 0.0, "duration": 1.0, "messages": 1, "failures": [], "incidents": [],
               "warnings": [], "seconds": 0.1, field: value}
    row = fleet.MissionRow.from_summary(summary)
    assert not row.ok and row.error.startswith("its summary: ")


def _peak_resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


@pytest.fixture(scope="module")
def big_mcap(tmp_path_factory):
    """An MCAP bag of 290 MB, whose every byte the load reads."""
    pytest.importorskip("rosbags")
    import numpy as np
    from scripted import Scenario, T, header

    points = 40_000  # 640 kB a cloud: 450 of them
    data = np.random.default_rng(1).uniform(-20, 20, points * 4).astype("<f4").view(np.uint8)
    fields = [T["sensor_msgs/msg/PointField"](name=name, offset=4 * k, datatype=7, count=1)
              for k, name in enumerate(("x", "y", "z", "intensity"))]

    def cloud(stamp, t):
        return T["sensor_msgs/msg/PointCloud2"](
            header=header(stamp, "lidar"), height=1, width=points, fields=fields,
            is_bigendian=False, point_step=16, row_step=16 * points, data=data, is_dense=True)

    return (Scenario().add("/points", "sensor_msgs/msg/PointCloud2", 10, 0, 45, cloud)
            .imu("/imu/data", 100, 0, 45)
            .write(tmp_path_factory.mktemp("big") / "big", storage="mcap"))


@pytest.mark.skipif(bool(os.environ.get("VANTOREL_SANITIZED")),
                    reason="the sanitizer's shadow memory and quarantine count against the "
                           "worker's memory limit")
@pytest.mark.parametrize("where", ["dask", "local"])
def test_an_mcap_bag_larger_than_a_workers_memory_limit_is_analysed_within_it(big_mcap, where):
    """The bag's mapped pages are released as it is read: were they counted as the worker's
    memory, Dask would pause or restart the worker, our own workers would stop the task, and
    the peak would pass the bag's size."""
    size = sum(f.stat().st_size for f in big_mcap.rglob("*.mcap"))
    limit = 250 << 20
    assert size > limit * 1.1
    if where == "local":
        pool = fleet.LocalPool(1, limit=limit)
        rows = pool.run([big_mcap])
        peaks = [pool.peak_resident]
    else:
        distributed = pytest.importorskip("dask.distributed")
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                      memory_limit=limit, dashboard_address="127.0.0.1:0",
                                      scheduler_kwargs={"dashboard": False}) as cluster, \
                distributed.Client(cluster) as client:
            rows = fleet.analyze(big_mcap, scheduler=client, progress=False).missions
            peaks = list(client.run(_peak_resident_bytes).values())
    assert [row.error for row in rows] == [None]
    assert 0 < max(peaks) < limit, max(peaks)


def test_a_bags_warnings_are_listed_once_in_the_report_and_not_logged_by_the_task(
        tmp_path, capsys, caplog, monkeypatch):
    import logging

    from scripted import Scenario
    from test_content_incidents import rays

    # An in-process command run before leaves its own handler and no propagation.
    logger = logging.getLogger("vantorel")
    monkeypatch.setattr(logger, "handlers", [])
    monkeypatch.setattr(logger, "propagate", True)

    for name in ("a", "b"):  # a mast 0.19 m from the scanner all along a 2.4 m drive
        (Scenario()
         .laser("/scan", 10, 0, 8, ranges=lambda t: rays(b150=0.19))
         .odometry("/odom", 20, 0, 8, position=lambda t: (0.3 * t, 0.0),
                   velocity=lambda t: (0.3, 0.0))).write(tmp_path / "day" / name)
    with caplog.at_level("WARNING", logger="vantorel"):
        assert fleet.main([str(tmp_path / "day")]) == 0
    assert not [r for r in caplog.records if r.name.startswith("vantorel")]
    out = capsys.readouterr()
    assert "part of the robot" not in out.err
    listed = out.out.split("Bags with warnings (2)\n", 1)[1].splitlines()
    assert [line.split(": ", 1)[0].strip() for line in listed] == [
        str(tmp_path / "day" / "a"), str(tmp_path / "day" / "b")]
    assert all("/scan: a return 0.19 m" in line for line in listed)
    # Outside a fleet's task the same open still logs the warning.
    with caplog.at_level("WARNING", logger="vantorel"):
        import vantorel
        vantorel.open(tmp_path / "day" / "a").incidents()
    assert any("part of the robot" in r.getMessage() for r in caplog.records)


def posed_bag(path):
    from scripted import Scenario

    # A localizer's poses that name no frame, and a scan gap: placed in the map.
    return Scenario().laser("/scan", 10, 0, 8, gaps=[(3, 5)]).amcl_pose(
        "/amcl_pose", 10, 0, 8, position=lambda t: (t, 1.0), frame="").write(path)


@pytest.mark.parametrize("write", ["sample", "poses"])
def test_incidents_are_placed_in_the_frame_of_the_track_a_map_where_the_bag_has_one(tmp_path,
                                                                                     write):
    from vantorel.sample import write_sample_bag

    # The sample's odometry is in odom, carried into the map by /tf: its positions are the map's.
    for day in ("monday", "tuesday"):
        (write_sample_bag if write == "sample" else posed_bag)(tmp_path / day)
    report = fleet.analyze([tmp_path], progress=False)
    assert {i.frame for row in report.missions for i in row.incidents} == {"map"}
    assert report.hotspot_frame == "map" and report.hotspots
