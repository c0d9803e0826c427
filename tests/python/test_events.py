"""Mission accessors, Event objects and the timeline queries over generated bags."""

import gc
import re
import sys

import pytest

import vantorel._core as core
from bagfactory import NS, sensor_bag, sensor_mission, write_bag

NOON = 1709294400 * NS  # 2024-03-01T12:00:00Z


def test_accessors(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": [NOON + 900_000_000, NOON + 2_100_000_000]}, "run_42.db3")
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        mission.mission_id())
    assert mission.mission_id() == mission.mission_id()
    assert re.fullmatch(r"run_42 \(\d+\)", mission.name())
    assert mission.name() is not mission.name()
    assert mission.event_count() == 2
    assert mission.duration_seconds() == 1  # 1.2 s truncated


def test_empty_mission(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": []})
    assert mission.event_count() == 0
    assert mission.duration_seconds() is None
    assert mission.get_all_events() == []
    assert mission.get_event_counts() == []
    assert mission.get_available_sensors() == []
    assert mission.get_sensor_frames("lidar") == []


def test_loading_twice_gives_independent_missions(tmp_path):
    path = str(sensor_bag(tmp_path / "run.db3", {"imu": [NS]}))
    first, second = core.Mission.from_ros_bag(path), core.Mission.from_ros_bag(path)
    assert first.mission_id() != second.mission_id()


def test_events_show_kind_time_robot_and_sensor(tmp_path):
    mission = sensor_mission(tmp_path, {"imu": [NOON], "pose": [NOON + 250_000_000],
                              "camera": [NOON + 1_000], "odometry": [NOON + 1]})
    events = mission.get_all_events()
    rows = [(e.get_event_type(), e.get_timestamp(), e.get_robot_id(), e.get_sensor_type())
            for e in events]
    assert rows == [
        ("imu_data", "2024-03-01T12:00:00+00:00", "robot_1", "imu"),
        ("odometry_update", "2024-03-01T12:00:00.000000001+00:00", "robot_1", "odometry"),
        ("camera_frame", "2024-03-01T12:00:00.000001+00:00", "robot_1", "camera"),
        ("robot_pose", "2024-03-01T12:00:00.250+00:00", "robot_1", None),
    ]
    assert repr(events[0]) == (
        "Event(type='imu_data', timestamp='2024-03-01T12:00:00+00:00', robot=Some(\"robot_1\"), "
        "sensor=Some(\"imu\"))"
    )
    assert repr(events[3]).endswith("robot=Some(\"robot_1\"), sensor=None)")


def test_events_are_independent_of_the_mission_and_of_each_call(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": [NS, 2 * NS]})
    first = mission.get_all_events()
    first.clear()
    assert len(mission.get_all_events()) == 2
    assert mission.get_all_events()[0] is not mission.get_all_events()[0]
    kept = mission.get_sensor_frames("lidar")[1]
    del mission
    gc.collect()
    assert kept.get_timestamp() == "1970-01-01T00:00:02+00:00"


def test_event_objects_are_small(tmp_path):
    event = sensor_mission(tmp_path, {"lidar": [NS]}).get_all_events()[0]
    assert sys.getsizeof(event) <= 64


def test_sensor_frames_select_by_exact_sensor_name(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": [NS * i for i in range(100)],
                              "imu": [NS * i + 1 for i in range(50)], "pose": [5]})
    frames = mission.get_sensor_frames("lidar")
    assert len(frames) == 100
    assert all(f.get_event_type() == "lidar_scan" for f in frames)
    assert [f.get_timestamp() for f in frames] == sorted(f.get_timestamp() for f in frames)
    for name in ("imu_data", "LIDAR", "lidar ", "pose", "laser"):
        assert mission.get_sensor_frames(name) == []


def test_multi_sensor_frames_interleave_in_stored_order(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": [1, 4], "imu": [2, 5], "camera": [3]})

    def kinds(sensors):
        return [e.get_sensor_type() for e in mission.get_multi_sensor_frames(sensors)]

    assert kinds(["lidar", "imu"]) == ["lidar", "imu", "lidar", "imu"]
    assert kinds(("imu", "lidar", "imu")) == kinds(["lidar", "imu"])
    assert kinds([]) == []
    assert kinds(["odometry"]) == []


def test_available_sensors_and_counts(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": [1, 2, 3], "camera": [4, 5, 6], "odometry": [7], "pose": [8]})
    assert mission.get_available_sensors() == ["camera", "lidar", "odometry"]
    counts = mission.get_event_counts()
    assert sorted(counts[:2]) == [("camera_frame", 3), ("lidar_scan", 3)]
    assert counts[2:] == [("odometry_update", 1), ("robot_pose", 1)] or counts[2:] == [
        ("robot_pose", 1), ("odometry_update", 1)]
    assert all(type(n) is str and type(c) is int for n, c in counts)


def test_events_at_timestamp_in_every_offset_form(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": [NOON, NOON + 1], "imu": [NOON]})
    text = mission.get_all_events()[0].get_timestamp()
    assert len(mission.get_events_at_timestamp(text)) == 2
    for form in ("2024-03-01T12:00:00Z", "2024-03-01T12:00:00+00:00",
                 "2024-03-01T14:00:00+02:00", "2024-03-01T11:30:00-00:30",
                 "2024-03-01T12:00:00.000000000Z"):
        assert [e.get_event_type() for e in mission.get_events_at_timestamp(form)] == [
            "lidar_scan", "imu_data"], form
    assert len(mission.get_events_at_timestamp("2024-03-01T12:00:00.000000001Z")) == 1
    assert mission.get_events_at_timestamp("2024-03-01T12:00:00.000000002Z") == []


@pytest.mark.parametrize(
    "text, message",
    [
        ("2024-03-01T12:00:00", "premature end of input"),
        ("2024-03-01", "premature end of input"),
        ("", "premature end of input"),
        ("x2024-03-01T12:00:00Z", "input contains invalid characters"),
        ("2024-03-01T12:00:00Zjunk", "trailing input"),
        ("2024-13-01T12:00:00Z", "input is out of range"),
        ("2024-03-01T24:00:00Z", "input is out of range"),
    ],
)
def test_events_at_timestamp_rejects_malformed_texts(tmp_path, text, message):
    mission = sensor_mission(tmp_path, {"lidar": [NOON]})
    with pytest.raises(ValueError) as info:
        mission.get_events_at_timestamp(text)
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_topics_without_sensor_words_give_no_events(tmp_path):
    path = write_bag(tmp_path / "run.db3", [(1, "/tf", "tf2_msgs/msg/TFMessage"),
                                            (2, "/cmd_vel", "geometry_msgs/msg/Twist")],
                     [(1, 5, b"x"), (2, 6, b"y")])
    mission = core.Mission.from_ros_bag(str(path))
    assert mission.event_count() == 0
    assert mission.get_event_counts() == []
