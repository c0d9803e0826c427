"""vantorel._native: the package's private functions, a second module of _core's shared object."""

from __future__ import annotations

import json
import os
import pickle
import sys

import pytest

import vantorel
import vantorel._core as core
from bagfactory import NS, sensor_bag
from vantorel import _native
from vantorel.sample import BAG_NAME, write_sample_bag


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    folder = write_sample_bag(tmp_path_factory.mktemp("sample"))
    return folder / f"{BAG_NAME}_0.db3"


@pytest.fixture(scope="module")
def mission(sample):
    return core.Mission.from_ros_bag(str(sample))


def test_native_shares_the_shared_object_and_the_classes_of_core():
    assert _native.__file__ == core.__file__
    assert sys.modules["vantorel._native"] is _native is vantorel._native
    assert type(_native.fleet_statistics("x", 1, 1, 1.0)) is core.FleetStatistics


@pytest.mark.parametrize("call, message", [
    (lambda: _native.fleet_statistics("a", 1),
     "fleet_statistics() missing 2 required positional arguments: 'failures' and 'rate'"),
    (lambda: _native.fleet_statistics(),
     "fleet_statistics() missing 4 required positional arguments: "
     "'most_common', 'missions', 'failures', and 'rate'"),
    (lambda: _native.fleet_statistics("a", 1, 2, 3.0, 4),
     "fleet_statistics() takes 4 positional arguments but 5 were given"),
    (lambda: _native.fleet_statistics("a", 1, 2, 3.0, missions=4),
     "fleet_statistics() got multiple values for argument 'missions'"),
    (lambda: _native.fleet_statistics("a", 1, 2, 3.0, ratio=4),
     "fleet_statistics() got an unexpected keyword argument 'ratio'"),
    (lambda: _native.fleet_statistics("a", 1, rate=2.0),
     "fleet_statistics() missing 1 required positional argument: 'failures'"),
    (lambda: _native.codecs(1),
     "codecs() takes 0 positional arguments but 1 were given"),
])
def test_several_parameters_parse_as_the_interpreter_does(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_in_any_order_and_conversion_notes():
    stats = _native.fleet_statistics(rate=0.5, failures=3, missions=2, most_common="oscillation")
    assert repr(stats) == "FleetStatistics(missions=2, failures=3, rate=0.50)"
    assert _native.fleet_statistics.__text_signature__ == "(most_common, missions, failures, rate)"
    with pytest.raises(TypeError) as info:
        _native.fleet_statistics("a", 1.5, 2, 3.0)
    assert str(info.value) == "'float' object is not an instance of 'int'"
    assert info.value.__notes__ == ["while processing 'missions'"]
    with pytest.raises(OverflowError) as info:
        _native.geo_hotspot("z", "t", 0.0, 0.0, 1.0, -1)
    assert info.value.__notes__ == ["while processing 'failure_count'"]
    with pytest.raises(TypeError, match="not an instance of 'Mission'"):
        _native.write_mission_json(stats, print)


def test_paths_as_str_bytes_and_path_like_even_when_not_utf8(tmp_path, sample):
    odd = tmp_path / os.fsdecode(b"run_\xff.db3")
    odd.write_bytes(sample.read_bytes())
    expected = core.Mission.from_ros_bag(str(sample)).event_count()
    for path in (odd, str(odd), os.fsencode(odd)):
        assert _native.open_mission(path).event_count() == expected
    with pytest.raises(UnicodeEncodeError):
        core.Mission.from_ros_bag(str(odd))  # the specified str rule: UTF-8 only
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike"):
        _native.open_mission(3)
    with pytest.raises(ValueError, match="embedded null"):
        _native.open_mission(b"a\0b.db3")


def test_every_class_refuses_pickling_for_every_protocol(mission):
    failure = mission.detect_failures()[0]
    objects = [mission, mission.get_all_events()[0], failure,
               mission.analyze_failure(failure.get_timestamp() - 0.05),
               mission.recommend_actions(failure.get_timestamp())[0],
               _native.fleet_statistics("x", 1, 1, 1.0),
               _native.geo_hotspot("z", "t", 0.0, 0.0, 1.0, 1)]
    objects.append(objects[3].get_hypotheses()[0])
    assert {type(o).__name__ for o in objects} == set(core.__all__)
    for obj in objects:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with pytest.raises(TypeError, match=f"cannot pickle '{type(obj).__name__}' object"):
                pickle.dumps(obj, protocol=protocol)


def test_answering_failures_is_what_explain_failure_answers(tmp_path, mission):
    # The sample's two failures are 50 ms apart: each answers for itself.
    failures = mission.detect_failures()
    answers = _native.answering_failures(failures)
    for failure, answer in zip(failures, answers, strict=True):
        explained = mission.explain_failure(failure.get_timestamp())
        assert explained == mission.explain_failure(failures[answer].get_timestamp())
    assert answers == list(range(len(failures)))
    # Both failures at the camera's last message: the second is answered by the first.
    same = core.Mission.from_ros_bag(str(sensor_bag(tmp_path / "same.db3", {
        "lidar": range(0, 2 * NS, NS // 10),
        "camera": [*range(0, 2 * NS, NS // 10), 9 * NS + 900_000_000]})))
    found = same.detect_failures()
    assert [f.get_failure_type() for f in found] == ["sensor_dropout", "communication_loss"]
    assert _native.answering_failures(found) == [0, 0]
    with pytest.raises(TypeError, match="not an instance of 'Failure'"):
        _native.answering_failures([found[0], "x"])


def test_mission_json_written_in_pieces_is_the_document(mission):
    pieces: list[str] = []
    assert _native.write_mission_json(mission, pieces.append) is None
    assert "".join(pieces) == mission.to_json()
    json.loads("".join(pieces))

    def refuse(piece):
        raise BrokenPipeError("reader went away")

    with pytest.raises(BrokenPipeError):
        _native.write_mission_json(mission, refuse)
