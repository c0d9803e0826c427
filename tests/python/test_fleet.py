"""Fleet analysis: finding bags, clustering failures into zones, the report and its files, and
whole runs on a local cluster and on a cluster of separate scheduler and worker processes."""

import json
import math
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import pytest

from vantorel import fleet

pytest.importorskip("dask.distributed", reason="dask[distributed] (the fleet extra) is missing")


# --- Finding bags --------------------------------------------------------------------------------


def touch(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")
    return path


def test_find_bags_counts_each_bag_folder_once(tmp_path):
    touch(tmp_path / "day/recorded/metadata.yaml")
    touch(tmp_path / "day/recorded/recorded_0.db3")
    touch(tmp_path / "day/recorded/recorded_1.db3")
    touch(tmp_path / "day/split/run_0.mcap")          # splits of one name, no metadata.yaml
    touch(tmp_path / "day/split/run_1.mcap")
    touch(tmp_path / "day/loose/a.db3")               # separate bags side by side
    touch(tmp_path / "day/loose/b_0.mcap.zstd")
    touch(tmp_path / "day/loose/notes.txt")
    touch(tmp_path / "day/loose/old.bag")             # ROS 1: a row that says so, not unseen
    touch(tmp_path / "day/loose/deeper/c.db3.zstd")
    touch(tmp_path / "single/only_0.db3")             # one split file: a bag file of its own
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


def summary(path, robot, failures=(), incidents=(), duration=60.0, start=1_700_000_000.0):
    return {"path": path, "id": f"id-{path}", "name": path, "storage": "sqlite3",
            "robots": [robot], "start": start, "duration": duration, "messages": 1000,
            "failures": [[kind, start + t, "high", robot, x, y, lat, lon]
                         for kind, t, x, y, lat, lon in failures],
            "incidents": [[kind, start + t, start + t + 1, "high", robot, "/scan", None, None,
                           None, None] for kind, t in incidents],
            "warnings": [], "seconds": 0.5}


@pytest.fixture
def report():
    rows = [
        summary("a1", "robot_a", [("near_collision", 1, 10.0, 5.0, 48.1, 11.5),
                                  ("near_collision", 2, 10.5, 5.0, 48.1001, 11.5001),
                                  ("oscillation", 3, 50.0, 50.0, None, None)],
                incidents=[("near_collision", 1)]),
        summary("b1", "robot_b", [("sensor_dropout", 4, 10.2, 5.2, None, None),
                                  ("oscillation", 5, None, None, None, None)], duration=120.0),
        summary("a2", "robot_a"),
        {"path": "broken.db3", "error": "broken.db3 is not a bag", "seconds": 0.01},
    ]
    return fleet.FleetReport([fleet.MissionRow.from_summary(row) for row in rows])


def test_report_figures_and_tables(report):
    assert [row.path for row in report.failed] == ["broken.db3"]
    stats = report.statistics
    assert (stats.get_mission_count(), stats.get_total_failures()) == (3, 5)
    assert stats.get_failure_rate() == pytest.approx(5 / 3)
    # near_collision and oscillation both occur twice: the alphabetically first wins.
    assert stats.get_most_common_failure() == "near_collision"
    assert [(r.robot, r.bags, r.failures, r.incidents, r.most_common_failure)
            for r in report.robots] == [("robot_a", 2, 3, 1, "near_collision"),
                                        ("robot_b", 1, 2, 0, "oscillation")]
    assert report.robots[0].hours == pytest.approx(120 / 3600)
    assert [(t.failure_type, t.count, t.bags, t.robots) for t in report.failure_types] == [
        ("near_collision", 2, 1, ("robot_a",)), ("oscillation", 2, 2, ("robot_a", "robot_b")),
        ("sensor_dropout", 1, 1, ("robot_b",))]
    hotspots = report.hotspots  # the failure without a position is in none
    assert [(h.get_zone_id(), h.get_failure_count(), h.get_dominant_failure_type())
            for h in hotspots] == [("zone_001", 3, "near_collision"),
                                   ("zone_002", 1, "oscillation")]
    assert hotspots[0].get_center_x() == pytest.approx((10.0 + 10.5 + 10.2) / 3)


def test_report_with_no_failures_or_no_bag_analysed():
    clean = fleet.FleetReport([fleet.MissionRow.from_summary(summary("a", "robot_a"))])
    assert repr(clean.statistics) == "FleetStatistics(missions=1, failures=0, rate=0.00)"
    assert clean.statistics.get_most_common_failure() == ""
    assert clean.hotspots == []
    broken = fleet.FleetReport([fleet.MissionRow(path="x.db3", error="unreadable")])
    assert repr(broken.statistics) == "FleetStatistics(missions=0, failures=0, rate=0.00)"
    assert broken.to_frame()["error"].tolist() == ["unreadable"]


def test_frame_json_and_geojson(report, tmp_path):
    frame = report.to_frame()
    assert frame["path"].tolist() == ["a1", "b1", "a2", "broken.db3"]
    assert frame["failures.near_collision"].tolist() == [2, 0, 0, 0]
    assert frame["incidents.near_collision"].tolist() == [1, 0, 0, 0]
    assert str(frame["start"].dt.tz) == "UTC"

    document = json.loads(report.to_json())
    assert document["statistics"]["failure_rate"] == pytest.approx(5 / 3)
    assert document["hotspots"][0]["failures_by_type"] == {"near_collision": 2,
                                                           "sensor_dropout": 1}
    assert document["missions"][3]["error"] == "broken.db3 is not a bag"
    # The same UTC form as every other output of the package.
    assert document["missions"][0]["start_utc"] == "2023-11-14T22:13:20.000Z"

    geojson_pydantic = pytest.importorskip("geojson_pydantic")
    collection = geojson_pydantic.FeatureCollection.model_validate(report.to_geojson())
    hotspots = [f for f in collection.features if f.properties["feature"] == "hotspot"]
    failures = [f for f in collection.features if f.properties["feature"] == "failure"]
    # A hotspot sits at the mean fix of its failures that have one; without any, no geometry.
    assert hotspots[0].geometry.coordinates == pytest.approx([11.50005, 48.10005])
    assert hotspots[1].geometry is None
    assert all(f.properties["time"].endswith("Z") for f in failures)
    assert [f.geometry.coordinates for f in failures] == [pytest.approx([11.5, 48.1]),
                                                          pytest.approx([11.5001, 48.1001])]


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
# name, robot, storage, where the obstacle is met (2 s <= t < 3 s), LiDAR stops at 3.5 s, GNSS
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
        bag.laser(f"/{robot}/scan", 10, 0, 3.5 if dropout else 6,
                  ranges=lambda t, met=spot is not None: 0.3 if met and 2 <= t < 3 else 8.0)
        bag.odometry(f"/{robot}/odom", 50, 0, 6, position=lambda t, spot=spot: position(spot, t))
        if gnss:
            bag.navsat(f"/{robot}/gps/fix", 1, 0, 6, position=lambda t: (48.1 + 1e-5 * t, 11.5))
        bag.write(root / robot / name, storage=storage)
    (root / "broken.db3").write_bytes(b"this is no bag at all" * 10)
    return root


@pytest.fixture(scope="module")
def local_report(fleet_dir):
    return fleet.analyze(fleet_dir, workers=2, progress=False)


def expected_failures(fleet_dir):
    import vantorel

    found = {}
    for name, robot, *_ in BAGS:
        rec = vantorel.open(fleet_dir / robot / name)
        found[name] = [(f.get_failure_type(), f.get_timestamp() - rec.start)
                       for f in rec.mission.detect_failures()]
    return found


def test_local_cluster_statistics_agree_with_each_bag(fleet_dir, local_report):
    from collections import Counter

    expected = expected_failures(fleet_dir)
    rows = {Path(row.path).name: row for row in local_report.missions}
    assert sorted(rows) == sorted([name for name, *_ in BAGS] + ["broken.db3"])
    assert rows["broken.db3"].error and not rows["broken.db3"].robots
    assert rows["a_1000"].storage == "mcap"
    for name, robot, *_ in BAGS:
        assert rows[name].error is None, rows[name].error
        assert rows[name].robots == (robot,)
        assert rows[name].failures_by_type == dict(sorted(Counter(
            kind for kind, _ in expected[name]).items()))

    counts = Counter(kind for found in expected.values() for kind, _ in found)
    total = sum(counts.values())
    assert counts["near_collision"] == 80 and counts["sensor_dropout"] == 2
    stats = local_report.statistics
    assert stats.get_mission_count() == len(BAGS)
    assert stats.get_total_failures() == total
    assert stats.get_failure_rate() == pytest.approx(total / len(BAGS), rel=1e-6)
    assert stats.get_most_common_failure() == counts.most_common(1)[0][0]
    assert {r.robot: r.failures for r in local_report.robots} == {
        robot: sum(len(expected[name]) for name, owner, *_ in BAGS if owner == robot)
        for robot in ("robot_a", "robot_b", "robot_c")}


def test_local_cluster_hotspots_sit_where_the_obstacles_were(fleet_dir, local_report):
    expected = expected_failures(fleet_dir)
    met = {spot: sum(1 for name, _, _, where, *_ in BAGS if where == spot
                     for kind, _ in expected[name] if kind == "near_collision")
           for spot in ("dock", "gate")}
    hotspots = local_report.hotspots
    assert [(h.get_zone_id(), h.get_failure_count(), h.get_dominant_failure_type())
            for h in hotspots[:2]] == [("zone_001", met["dock"], "near_collision"),
                                       ("zone_002", met["gate"], "near_collision")]
    for hotspot, spot in zip(hotspots, ("dock", "gate")):
        assert math.dist((hotspot.get_center_x(), hotspot.get_center_y()),
                         SPOTS[spot]) < 0.5
        assert SPEED * 0.5 <= hotspot.get_radius() <= fleet.JOIN_RADIUS_M
    # The two dropouts happen where the robots were at the end, each in a zone of its own.
    dropouts = [(name, t) for name, found in expected.items() for kind, t in found
                if kind == "sensor_dropout"]
    rest = sorted((h.get_center_x(), h.get_center_y()) for h in hotspots[2:])
    wanted = sorted(position(spot, t) for name, t in dropouts
                    for n, _, _, spot, *_ in BAGS if n == name)
    assert [h.get_failure_count() for h in hotspots[2:]] == [1] * len(dropouts)
    assert rest == [pytest.approx(p, abs=0.05) for p in wanted]

    geojson_pydantic = pytest.importorskip("geojson_pydantic")
    collection = geojson_pydantic.FeatureCollection.model_validate(local_report.to_geojson())
    placed = [f for f in collection.features if f.properties["feature"] == "failure"]
    assert len(placed) == sum(len(expected[name]) for name, *rest, gnss in BAGS if gnss)
    assert all(f.geometry.coordinates[1] == pytest.approx(48.1, abs=1e-3) for f in placed)


def start_process(arguments, log):
    return subprocess.Popen([sys.executable, "-m", *arguments], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)


@pytest.fixture(scope="module")
def dask_cluster(tmp_path_factory):
    """A scheduler and two workers, each a process of its own on 127.0.0.1."""
    from dask.distributed import Client

    where = tmp_path_factory.mktemp("cluster")
    scheduler_file = where / "scheduler.json"
    processes = []
    with open(where / "log.txt", "wb") as log:
        try:
            processes.append(start_process(
                ["distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                 "--no-dashboard", "--scheduler-file", str(scheduler_file)], log))
            deadline = time.monotonic() + 60
            while not scheduler_file.exists():
                assert processes[0].poll() is None, (where / "log.txt").read_text()
                assert time.monotonic() < deadline, "the scheduler did not start"
                time.sleep(0.1)
            for index in range(2):
                processes.append(start_process(
                    ["distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
                     "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny", "--no-dashboard",
                     "--local-directory", str(where / f"worker{index}")], log))
            address = json.loads(scheduler_file.read_text())["address"]
            with Client(address, timeout=60) as client:
                client.wait_for_workers(2, timeout=60)
            yield address
        finally:
            for process in processes:
                process.terminate()
            for process in processes:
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
        with pytest.raises(ValueError, match="local cluster"):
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
    for heading in ("By robot", "By failure type", "Hotspots", "Bags that failed"):
        assert f"\n{heading}" in out
    assert "zone_001" in out and "broken.db3:" in out
    document = json.loads((tmp_path / "fleet.json").read_text())
    for row in document["missions"]:
        row.pop("seconds")
    assert document == comparable(local_report)
    geojson_pydantic = pytest.importorskip("geojson_pydantic")
    geojson_pydantic.FeatureCollection.model_validate_json(
        (tmp_path / "fleet.geojson").read_text())


def test_command_shows_progress_on_a_terminal(fleet_dir, dask_cluster):
    import pty

    terminal, stderr = pty.openpty()
    try:
        result = subprocess.run(
            [sys.executable, "-m", "vantorel.fleet", str(fleet_dir / "robot_c"), str(fleet_dir),
             "--scheduler", dask_cluster], stdout=subprocess.DEVNULL, stderr=stderr, timeout=300)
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
    import dask.distributed

    def no_cluster(*args, **kwargs):
        raise AssertionError("a small fleet started a cluster")

    monkeypatch.setattr(dask.distributed, "LocalCluster", no_cluster)
    assert comparable(fleet.analyze(fleet_dir, progress=False)) == comparable(local_report)
    # Past the size, the local cluster is used.
    monkeypatch.setattr("vantorel.fleet.cluster.IN_PROCESS_BYTES", 0)
    with pytest.raises(AssertionError, match="started a cluster"):
        fleet.analyze(fleet_dir, progress=False)


def test_odometry_of_nan_and_inf_places_nothing_and_the_fleet_goes_on(tmp_path):
    from scripted import Scenario

    for name, position in [("nan", lambda t: (math.nan, math.inf)), ("good", lambda t: (t, 0.0))]:
        Scenario().laser("/scan", 10, 0, 5).odometry(
            "/odom", 10, 0, 10, position=position).write(tmp_path / name)
    report = fleet.analyze([tmp_path], progress=False)
    placed = {Path(row.path).name: [(f.x, f.y) for f in row.failures] for row in report.missions}
    assert placed == {"good": [(9.9, 0.0)], "nan": [(None, None)]}
    assert len(report.hotspots) == 1
    assert json.loads(report.to_json())["statistics"]["bags"] == 2


@pytest.mark.parametrize("field, value", [("start", math.nan), ("duration", math.inf),
                                          ("failures", None)])
def test_a_summary_that_cannot_make_a_row_is_an_error_row(field, value):
    summary = {"path": "/bags/a", "id": "x", "name": "a", "storage": "sqlite3", "robots": [],
               "start": 0.0, "duration": 1.0, "messages": 1, "failures": [], "incidents": [],
               "warnings": [], "seconds": 0.1, field: value}
    row = fleet.MissionRow.from_summary(summary)
    assert not row.ok and row.error.startswith("its summary: ")
