"""Every Python method of the module, on its success path and on each of its error paths, over
one small mission in which every analysis finds something, for the leak, thread and load
tests; and the environment in which their child interpreters import the same build.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import vantorel._core as core
from bagfactory import NS, sensor_bag, write_bag
from test_fleet_classes import fleet_statistics, geo_hotspot

FAILURE_TIME = 8.75  # the sensor dropout: LiDAR stops three seconds before the other sensors
ANALYSIS_TIME = 8.75  # an odometry update with IMU readings before it


def child_environment() -> dict[str, str]:
    """The environment of a child interpreter that imports the same build of the extension."""
    package_root = str(Path(core.__file__).resolve().parents[1])
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")])))


def reference_bag(path: Path) -> Path:
    """Eight seconds of five sensors in which LiDAR stops after five."""
    return sensor_bag(path, {
        "lidar": [NS * i for i in range(1, 6)],
        "camera": [NS * i + NS // 2 for i in range(1, 9)],
        "imu": [NS * i + NS // 4 for i in range(1, 9)],
        "odometry": [NS * i + 3 * NS // 4 for i in range(1, 9)],
        "pose": [NS * i for i in range(1, 9)],
    })


@dataclass
class Subjects:
    """One instance of every class, made from the reference bag, and files that fail to load."""

    directory: Path
    bag: Path
    mission: Any
    empty_mission: Any
    event: Any
    failure: Any
    action: Any
    analysis: Any
    hypothesis: Any
    fleet: Any
    hotspot: Any


def make_subjects(directory: Path) -> Subjects:
    bag = reference_bag(directory / "reference.db3")
    empty_bag = write_bag(directory / "empty.db3", [(1, "/scan", "t")], [])
    (directory / "mission.txt").write_bytes(b"")
    (directory / "old.bag").write_bytes(b"#ROSBAG V2.0\n" + bytes(64))
    mission = core.Mission.from_ros_bag(str(bag))
    analysis = mission.analyze_failure(ANALYSIS_TIME)
    return Subjects(
        directory=directory,
        bag=bag,
        mission=mission,
        empty_mission=core.Mission.from_ros_bag(str(empty_bag)),
        event=mission.get_all_events()[0],
        failure=mission.detect_failures()[0],
        action=mission.recommend_actions(FAILURE_TIME)[0],
        analysis=analysis,
        hypothesis=analysis.get_hypotheses()[0],
        fleet=fleet_statistics("near_collision", 4, 10, 2.5),
        hotspot=geo_hotspot("z1", "near_collision", 1.5, -2.0, 3.0, 7),
    )


Call = tuple[str, Callable[[Subjects], Any]]


def _getter_calls(label: str, field: str, cls: type) -> list[Call]:
    names = [name for name in vars(cls) if name.startswith("get_")]
    return [(f"{label}.{name}", lambda s, n=name: getattr(getattr(s, field), n)())
            for name in names] + [(f"repr({label})", lambda s: repr(getattr(s, field)))]


def _load(path: Callable[[Subjects], Any]) -> Callable[[Subjects], Any]:
    return lambda s: core.Mission.from_ros_bag(path(s))


SUCCESS_CALLS: list[Call] = [
    ("Mission.from_ros_bag", _load(lambda s: str(s.bag))),
    ("Mission.mission_id", lambda s: s.mission.mission_id()),
    ("Mission.name", lambda s: s.mission.name()),
    ("Mission.event_count", lambda s: s.mission.event_count()),
    ("Mission.duration_seconds", lambda s: s.mission.duration_seconds()),
    ("Mission.duration_seconds of no events", lambda s: s.empty_mission.duration_seconds()),
    ("Mission.get_available_sensors", lambda s: s.mission.get_available_sensors()),
    ("Mission.get_sensor_frames", lambda s: s.mission.get_sensor_frames("lidar")),
    ("Mission.get_multi_sensor_frames",
     lambda s: s.mission.get_multi_sensor_frames(["imu", "lidar"])),
    ("Mission.get_multi_sensor_frames of a tuple",
     lambda s: s.mission.get_multi_sensor_frames(("camera", "camera"))),
    ("Mission.get_events_at_timestamp",
     lambda s: s.mission.get_events_at_timestamp("1970-01-01T00:00:02+00:00")),
    ("Mission.get_event_counts", lambda s: s.mission.get_event_counts()),
    ("Mission.get_all_events", lambda s: s.mission.get_all_events()),
    ("Mission.to_json", lambda s: s.mission.to_json()),
    ("Mission.detect_failures", lambda s: s.mission.detect_failures()),
    ("Mission.analyze_failure", lambda s: s.mission.analyze_failure(ANALYSIS_TIME)),
    ("Mission.explain_failure", lambda s: s.mission.explain_failure(FAILURE_TIME)),
    ("Mission.recommend_actions", lambda s: s.mission.recommend_actions(FAILURE_TIME)),
    ("Mission.export_geojson", lambda s: s.mission.export_geojson()),
    ("Mission.export_kml", lambda s: s.mission.export_kml()),
    ("Mission.export_geotiff_metadata", lambda s: s.mission.export_geotiff_metadata()),
    ("Mission.export_geopackage_metadata", lambda s: s.mission.export_geopackage_metadata()),
    *_getter_calls("Event", "event", core.Event),
    *_getter_calls("Failure", "failure", core.Failure),
    *_getter_calls("Action", "action", core.Action),
    *_getter_calls("RootCauseAnalysis", "analysis", core.RootCauseAnalysis),
    *_getter_calls("Hypothesis", "hypothesis", core.Hypothesis),
    *_getter_calls("FleetStatistics", "fleet", core.FleetStatistics),
    *_getter_calls("GeoHotspot", "hotspot", core.GeoHotspot),
]

ErrorCall = tuple[str, Callable[[Subjects], Any], type[BaseException]]

# Each error path once: the failing call and the exception it raises.
ERROR_CALLS: list[ErrorCall] = [
    ("from_ros_bag: missing file", _load(lambda s: str(s.directory / "missing.db3")), OSError),
    ("from_ros_bag: wrong extension", _load(lambda s: str(s.directory / "mission.txt")),
     OSError),
    ("from_ros_bag: not SQLite", _load(lambda s: str(s.directory / "old.bag")), OSError),
    ("from_ros_bag: not a str", _load(lambda s: 5), TypeError),
    ("from_ros_bag: None", _load(lambda s: None), TypeError),
    ("from_ros_bag: lone surrogate", _load(lambda s: "\ud800.db3"), UnicodeEncodeError),
    ("from_ros_bag: no argument", lambda s: core.Mission.from_ros_bag(), TypeError),
    ("from_ros_bag: two arguments", lambda s: core.Mission.from_ros_bag("a", "b"), TypeError),
    ("from_ros_bag: unknown keyword", lambda s: core.Mission.from_ros_bag(file="a"), TypeError),
    ("from_ros_bag: twice", lambda s: core.Mission.from_ros_bag("a", path="a"), TypeError),
    ("Mission(): not instantiable", lambda s: core.Mission(), TypeError),
    ("mission_id: an argument", lambda s: s.mission.mission_id(1), TypeError),
    ("get_sensor_frames: not a str", lambda s: s.mission.get_sensor_frames(b"lidar"), TypeError),
    ("get_multi_sensor_frames: a str", lambda s: s.mission.get_multi_sensor_frames("lidar"),
     TypeError),
    ("get_multi_sensor_frames: an item not a str",
     lambda s: s.mission.get_multi_sensor_frames(["lidar", 3]), TypeError),
    ("get_multi_sensor_frames: not a sequence",
     lambda s: s.mission.get_multi_sensor_frames({"lidar"}), TypeError),
    ("get_events_at_timestamp: unparseable",
     lambda s: s.mission.get_events_at_timestamp("noon"), ValueError),
    ("get_events_at_timestamp: no offset",
     lambda s: s.mission.get_events_at_timestamp("1970-01-01T00:00:02"), ValueError),
    ("analyze_failure: infinite time", lambda s: s.mission.analyze_failure(float("inf")),
     ValueError),
    ("analyze_failure: not a number", lambda s: s.mission.analyze_failure("8.75"), TypeError),
    ("analyze_failure: no events", lambda s: s.empty_mission.analyze_failure(1.0), ValueError),
    ("analyze_failure: no cause", lambda s: s.mission.analyze_failure(1.0), ValueError),
    ("explain_failure: infinite time", lambda s: s.mission.explain_failure(float("-inf")),
     ValueError),
    ("explain_failure: no failure", lambda s: s.empty_mission.explain_failure(1.0), ValueError),
    ("recommend_actions: too late", lambda s: s.mission.recommend_actions(1e300), ValueError),
    ("recommend_actions: no failure", lambda s: s.empty_mission.recommend_actions(1.0),
     ValueError),
    ("Event.get_event_type: an argument", lambda s: s.event.get_event_type(1), TypeError),
]


_UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def plain(value: Any) -> Any:
    """A result as plain data that compares equal across runs: fresh random ids, the load time
    and the orders that are not defined are taken out."""
    if isinstance(value, core.Mission):
        return ("Mission", value.event_count(), plain(value.get_all_events()))
    if isinstance(value, str):
        if value.startswith('{"type":"FeatureCollection"'):
            return json.loads(value)
        return _UUID.sub("<uuid>", value)
    if isinstance(value, list):
        items = [plain(item) for item in value]
        # Counts of equal size come in an undefined order.
        return sorted(items) if items and isinstance(value[0], tuple) else items
    if isinstance(value, tuple):
        return tuple(plain(item) for item in value)
    if isinstance(value, dict):
        return sorted(value.items())
    if isinstance(value, (int, float)) or value is None:
        return value
    getters = sorted(name for name in vars(type(value)) if name.startswith("get_"))
    return (type(value).__name__, repr(value),
            tuple(plain(getattr(value, name)()) for name in getters))
