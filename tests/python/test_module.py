"""The module's surface: classes, docstrings, argument parsing and conversion errors."""

import collections.abc
import gc
import inspect
import pathlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import vantorel._core as core
from bagfactory import NS, sensor_bag

CLASSES = [
    ("Mission", "Python wrapper for a Mission"),
    ("Event", "Python wrapper for an Event"),
    ("Failure", "Python wrapper for a detected failure/anomaly"),
    ("Hypothesis", "Python wrapper for a root cause hypothesis"),
    ("RootCauseAnalysis", "Python wrapper for root cause analysis result"),
    ("Action", "Python wrapper for a recommended action to mitigate a failure"),
    ("FleetStatistics", "Python wrapper for fleet-wide statistics"),
    ("GeoHotspot", "Python wrapper for geospatial hotspot"),
]

MISSION_METHODS = [
    ("from_ros_bag", "(path)"),
    ("mission_id", "($self)"),
    ("name", "($self)"),
    ("event_count", "($self)"),
    ("duration_seconds", "($self)"),
    ("get_available_sensors", "($self)"),
    ("get_sensor_frames", "($self, sensor_type)"),
    ("get_multi_sensor_frames", "($self, sensor_types)"),
    ("get_events_at_timestamp", "($self, timestamp_iso8601)"),
    ("get_event_counts", "($self)"),
    ("get_all_events", "($self)"),
    ("to_json", "($self)"),
    ("detect_failures", "($self)"),
    ("analyze_failure", "($self, timestamp)"),
    ("explain_failure", "($self, timestamp)"),
    ("recommend_actions", "($self, timestamp)"),
    ("export_geojson", "($self)"),
    ("export_kml", "($self)"),
    ("export_geotiff_metadata", "($self)"),
    ("export_geopackage_metadata", "($self)"),
]


@pytest.fixture
def mission(tmp_path):
    return core.Mission.from_ros_bag(str(sensor_bag(tmp_path / "run.db3", {"lidar": [NS]})))


def test_module_exposes_exactly_the_eight_classes_in_order():
    names = [name for name, _ in CLASSES]
    assert core.__all__ == names
    public = sorted(n for n in vars(core) if not n.startswith("__"))
    assert public == sorted(names)
    assert core.__doc__ == (
        "Vantorel: Time-travel debugger for robot fleets\n\n"
        "Load and replay missions from ROS 2 bag files with sensor filtering."
    )


@pytest.mark.parametrize("name, doc", CLASSES)
def test_classes_are_sealed_heap_types(name, doc):
    cls = getattr(core, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "vantorel._core"
    assert cls.__doc__ == doc
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError, match=f"cannot create '{name}' instances"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_and_no_weakrefs(mission):
    for obj in (mission, mission.get_all_events()[0]):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


def test_mission_methods_in_order_with_signatures():
    listed = [name for name in core.Mission.__dict__ if not name.startswith("__")]
    assert listed == [name for name, _ in MISSION_METHODS]
    for name, signature in MISSION_METHODS:
        doc = getattr(core.Mission, name).__doc__
        assert doc and not doc.startswith(name)  # the signature line went to __text_signature__
        assert getattr(core.Mission, name).__text_signature__ == signature
    assert isinstance(inspect.getattr_static(core.Mission, "from_ros_bag"), staticmethod)
    assert str(inspect.signature(core.Mission.get_sensor_frames)) == "(self, /, sensor_type)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.get_sensor_frames(),
         "Mission.get_sensor_frames() missing 1 required positional argument: 'sensor_type'"),
        (lambda m: m.get_sensor_frames("a", "b"),
         "Mission.get_sensor_frames() takes 1 positional arguments but 2 were given"),
        (lambda m: m.get_sensor_frames("a", "b", "c"),
         "Mission.get_sensor_frames() takes 1 positional arguments but 3 were given"),
        (lambda m: m.get_sensor_frames(sensor="a"),
         "Mission.get_sensor_frames() got an unexpected keyword argument 'sensor'"),
        (lambda m: m.get_sensor_frames("a", sensor_type="b"),
         "Mission.get_sensor_frames() got multiple values for argument 'sensor_type'"),
        # A keyword that UTF-8 cannot encode is still just an unexpected keyword.
        (lambda m: m.get_sensor_frames(**{"s\udc80": "a"}),
         "Mission.get_sensor_frames() got an unexpected keyword argument 's\udc80'"),
        (lambda m: m.analyze_failure(),
         "Mission.analyze_failure() missing 1 required positional argument: 'timestamp'"),
        (lambda m: core.Mission.from_ros_bag(),
         "Mission.from_ros_bag() missing 1 required positional argument: 'path'"),
        (lambda m: core.Mission.from_ros_bag("a", "b"),
         "Mission.from_ros_bag() takes 1 positional arguments but 2 were given"),
    ],
)
def test_parameter_misuse_raises_exact_type_errors(mission, call, message):
    with pytest.raises(TypeError) as info:
        call(mission)
    assert str(info.value) == message


def test_methods_without_parameters_refuse_arguments(mission):
    with pytest.raises(TypeError, match="takes no arguments"):
        mission.mission_id(1)
    with pytest.raises(TypeError):
        mission.event_count(x=1)


class TextSequence(collections.abc.Sequence):
    def __init__(self, *items):
        self._items = items

    def __getitem__(self, i):
        return self._items[i]

    def __len__(self):
        return len(self._items)


@pytest.mark.parametrize(
    "call, kind, message, parameter",
    [
        (lambda m: core.Mission.from_ros_bag(5), TypeError,
         "'int' object is not an instance of 'str'", "path"),
        (lambda m: core.Mission.from_ros_bag(pathlib.Path("/x.db3")), TypeError,
         "'PosixPath' object is not an instance of 'str'", "path"),
        (lambda m: core.Mission.from_ros_bag(None), TypeError,
         "'None' is not an instance of 'str'", "path"),
        (lambda m: core.Mission.from_ros_bag("\udc80.db3"), UnicodeEncodeError, None, "path"),
        (lambda m: m.get_sensor_frames(b"lidar"), TypeError,
         "'bytes' object is not an instance of 'str'", "sensor_type"),
        (lambda m: m.get_multi_sensor_frames("lidar"), TypeError, None, "sensor_types"),
        (lambda m: m.get_multi_sensor_frames({"lidar"}), TypeError,
         "'set' object is not an instance of 'Sequence'", "sensor_types"),
        (lambda m: m.get_multi_sensor_frames(["lidar", 3]), TypeError,
         "'int' object is not an instance of 'str'", "sensor_types"),
        (lambda m: m.get_multi_sensor_frames([None]), TypeError,
         "'None' is not an instance of 'str'", "sensor_types"),
        (lambda m: m.get_events_at_timestamp(1.5), TypeError,
         "'float' object is not an instance of 'str'", "timestamp_iso8601"),
        (lambda m: m.explain_failure("1.5"), TypeError, None, "timestamp"),
        (lambda m: m.recommend_actions(None), TypeError, None, "timestamp"),
    ],
)
def test_conversion_failures_keep_their_kind_and_gain_a_note(mission, call, kind, message, parameter):
    with pytest.raises(kind) as info:
        call(mission)
    assert type(info.value) is kind
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_text_parameters_accept_keywords_and_str_subclasses(tmp_path, mission):
    class Text(str):
        pass

    path = str(sensor_bag(tmp_path / "kw.db3", {"imu": [NS]}))
    assert core.Mission.from_ros_bag(path=path).event_count() == 1
    assert core.Mission.from_ros_bag(Text(path)).event_count() == 1
    assert len(mission.get_sensor_frames(sensor_type=Text("lidar"))) == 1


def test_sequences_of_text_are_accepted(mission):
    for sensors in (["lidar"], ("lidar",), TextSequence("lidar"), ["imu", "lidar", "imu"]):
        assert len(mission.get_multi_sensor_frames(sensors)) == 1


def test_number_parameters_accept_what_float_accepts(mission):
    class Seconds:
        def __float__(self):
            return 1.0

    class Index:
        def __index__(self):
            return 1

    # The conversion succeeds, so what follows is the analysis' own answer, not a TypeError.
    for value in (1, 1.0, Seconds(), Index(), True):
        with pytest.raises(ValueError):
            mission.explain_failure(value)


def sub_interpreter_api():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return __import__(name)
        except ImportError:
            pass
    return None


@pytest.mark.skipif(sub_interpreter_api() is None,
                    reason="this interpreter has no _interpreters or _xxsubinterpreters module")
def test_both_modules_refuse_to_load_in_a_sub_interpreter(tmp_path):
    # The class objects are made once per process for the main interpreter; another
    # interpreter would share them. Each module's loading ends in ImportError there.
    out = tmp_path / "outcome.txt"
    inner = textwrap.dedent(f"""
        import importlib.machinery, importlib.util
        outcomes = []
        for name in ("vantorel._core", "vantorel._native"):
            loader = importlib.machinery.ExtensionFileLoader(name, {core.__file__!r})
            spec = importlib.util.spec_from_loader(name, loader)
            try:
                loader.exec_module(importlib.util.module_from_spec(spec))
                outcomes.append(name + ": loaded")
            except ImportError as error:
                outcomes.append(name + ": ImportError: " + str(error))
        open({str(out)!r}, "w").write("\\n".join(outcomes))
    """)
    outer = textwrap.dedent(f"""
        import {sub_interpreter_api().__name__} as interpreters
        interpreter = interpreters.create()
        interpreters.run_string(interpreter, {inner!r})
        interpreters.destroy(interpreter)
    """)
    result = subprocess.run([sys.executable, "-c", outer], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    outcomes = out.read_text().splitlines()
    assert [line.split(": ")[:2] for line in outcomes] == [
        ["vantorel._core", "ImportError"], ["vantorel._native", "ImportError"]]
    if sys.version_info < (3, 12):  # no slot to declare it: the execution step refuses
        assert outcomes == [f"{name}: ImportError: {name} can only be imported in the main "
                            "interpreter" for name in ("vantorel._core", "vantorel._native")]


def test_instances_release_their_class(tmp_path):
    # Each instance holds a reference to its heap type; deallocation must give it back.
    mission = core.Mission.from_ros_bag(str(sensor_bag(tmp_path / "run.db3", {
        "lidar": range(0, 2 * NS, NS // 10), "camera": range(0, 10 * NS, NS // 10)})))
    failure = mission.detect_failures()[0]
    makers = {
        core.Mission: lambda: core.Mission.from_ros_bag(str(tmp_path / "run.db3")),
        core.Event: lambda: mission.get_all_events()[0],
        core.Failure: lambda: mission.detect_failures()[0],
        core.Action: lambda: mission.recommend_actions(failure.get_timestamp())[0],
    }
    for cls, make in makers.items():
        make()
        gc.collect()
        before = sys.getrefcount(cls)
        for _ in range(300):
            make()
        gc.collect()
        assert sys.getrefcount(cls) == before, cls.__name__
