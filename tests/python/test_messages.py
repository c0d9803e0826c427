"""Recording.messages() and frames.messages(): any type decoded from the bag's own definitions
(MCAP schemas, rosbag2's message_definitions table) or the built-in table, compared value by
value with rosbags' deserialisation of the same bytes; cut payloads; slices."""

from __future__ import annotations

import dataclasses
import sqlite3
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from bagfactory import NS, write_bag
from rosbags.rosbag2 import Reader, StoragePlugin, Writer
from rosbags.typesys import Stores, get_types_from_msg, get_typestore
from test_decoders import ALL_MESSAGES, TS

import vantorel
from vantorel.messages import MessageError

MOTOR = """
uint8 MAX_MOTORS=4
string NAME_HINT=left # or right
string<=16 name
float64 current
int32[3] ticks
bool enabled
"""
DRIVE = """
custom_msgs/Motor[<=4] motors
std_msgs/Header header
string<=8[<=2] tags
uint8[] raw
float32[] gains
int64 odometer -1
"""
CUSTOM = "custom_msgs/msg/Drive"
BASE_NS = 1_700_000_000 * NS


def custom_store() -> Any:
    store = get_typestore(Stores.ROS2_HUMBLE)
    types = get_types_from_msg(MOTOR, "custom_msgs/msg/Motor")
    types.update(get_types_from_msg(DRIVE, CUSTOM))
    store.register(types)
    return store


STORE = custom_store()


def drive(i: int) -> Any:
    t = STORE.types
    motors = [t["custom_msgs/msg/Motor"](name=f"m{j}", current=j + i / 4, enabled=j % 2 == 0,
                                         ticks=np.array([i, -j, 7], dtype=np.int32))
              for j in range(i % 3)]
    header = t["std_msgs/msg/Header"](stamp=t["builtin_interfaces/msg/Time"](sec=i, nanosec=9),
                                      frame_id="base_link")
    return t[CUSTOM](motors=motors, header=header, tags=["a", "é"][: i % 3],
                     raw=np.arange(i, dtype=np.uint8), gains=np.array([0.5] * i, np.float32),
                     odometer=-i)


def plain(value: Any) -> Any:
    """rosbags' message objects as the values Message.to_dict() gives."""
    if hasattr(value, "__dataclass_fields__"):
        # Constants are upper case; fields never are.
        return {f.name: plain(getattr(value, f.name)) for f in dataclasses.fields(value)
                if not f.name.startswith("__") and not f.name.isupper()
                and f.name != "structure_needs_at_least_one_member"}
    if isinstance(value, np.ndarray):
        return bytes(value) if value.dtype == np.uint8 else value.tolist()
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def rosbags_messages(path: Path, store: Any) -> list[tuple[str, int, Any]]:
    with Reader(path) as reader:
        return [(c.topic, t, plain(store.deserialize_cdr(raw, c.msgtype)))
                for c, t, raw in reader.messages()]


@pytest.fixture(params=[StoragePlugin.MCAP, StoragePlugin.SQLITE3], ids=["mcap", "sqlite"])
def custom_bag(request: Any, tmp_path: Path) -> Path:
    path = tmp_path / "bag"
    with Writer(path, version=9, storage_plugin=request.param) as writer:
        drives = writer.add_connection("/drive", CUSTOM, typestore=STORE)
        clock = writer.add_connection("/clock", "rosgraph_msgs/msg/Clock", typestore=STORE)
        for i in range(12):
            writer.write(drives, BASE_NS + i * NS // 10, STORE.serialize_cdr(drive(i), CUSTOM))
            stamp = STORE.types["builtin_interfaces/msg/Time"](sec=i, nanosec=1)
            writer.write(clock, BASE_NS + i * NS // 10 + 1, STORE.serialize_cdr(
                STORE.types["rosgraph_msgs/msg/Clock"](clock=stamp), "rosgraph_msgs/msg/Clock"))
    return path


def test_custom_types_from_the_bags_definitions_match_rosbags(custom_bag):
    recording = vantorel.open(custom_bag)
    rows = {t.name: t for t in recording.topics}
    assert (rows["/drive"].decodable, rows["/drive"].definition) == (True, "bag")
    ours = [(topic, t, msg.to_dict()) for topic, t, msg in recording.messages()]
    assert ours == rosbags_messages(custom_bag, STORE)

    _, _, msg = list(recording.messages("/drive"))[5]
    assert msg.__msgtype__ == CUSTOM and msg.motors[0].__msgtype__ == "custom_msgs/msg/Motor"
    assert msg.motors[1].current == 2.25 and msg.motors[1].ticks == (5, -1, 7)
    assert msg.motors[0].MAX_MOTORS == 4 and msg.motors[0].NAME_HINT == "left # or right"
    assert msg.tags == ("a", "é") and msg.raw == bytes(range(5))
    with pytest.raises(AttributeError, match="read-only"):
        msg.odometer = 3
    with pytest.raises(AttributeError, match="no field 'speed'"):
        _ = msg.speed


def test_a_message_reads_as_a_mapping_and_compares_by_value(custom_bag):
    first, again = (list(vantorel.open(custom_bag).messages("/drive"))[4][2] for _ in range(2))
    assert first is not again and first == again and not first != again
    assert first != list(vantorel.open(custom_bag).messages("/drive"))[5][2]
    assert list(first) == ["motors", "header", "tags", "raw", "gains", "odometer"]
    assert first["odometer"] == first.odometer == -4 and first["header"] is first.header
    assert isinstance(first.header, vantorel.messages.Message)
    with pytest.raises(KeyError):
        first["MAX_MOTORS"]  # constants are attributes, not items
    with pytest.raises(TypeError):
        hash(first)
    with pytest.raises(AttributeError, match="read-only"):
        del first.odometer
    assert {"motors", "to_dict", "__msgtype__"} <= set(dir(first))
    assert repr(first.header) == ("std_msgs/msg/Header(stamp=builtin_interfaces/msg/Time("
                                  "sec=4, nanosec=9), frame_id='base_link')")


# Types shaped as rosbag2's own test bags hold them: every primitive, fixed arrays, bounded and
# unbounded sequences of numbers, strings and messages, bounded strings, defaults, constants,
# nesting three deep, builtins and an empty message.
TEST_MSGS = {
    "BasicTypes": """
bool bool_value
byte byte_value
char char_value
float32 float32_value
float64 float64_value
int8 int8_value
uint8 uint8_value
int16 int16_value
uint16 uint16_value
int32 int32_value
uint32 uint32_value
int64 int64_value
uint64 uint64_value
""",
    "Constants": """
bool BOOL_CONST=true
byte BYTE_CONST=50
float32 FLOAT32_CONST=1.125
int8 INT8_CONST=-50
uint64 UINT64_CONST=18446744073709551615
string STRING_CONST="Hello world!"
""",
    "Defaults": """
bool bool_value true
int8 int8_value -50
float64 float64_value 1.125
string string_value "Hello world!"
""",
    "Empty": "",
    "Strings": """
string string_value
string<=22 bounded_string_value
string<=22 bounded_string_value_default1 "Hello world!"
""",
    "Arrays": """
bool[3] bool_values
byte[3] byte_values
float32[3] float32_values
int64[3] int64_values
uint16[3] uint16_values
string[3] string_values
test_msgs/BasicTypes[3] basic_types_values
test_msgs/Constants[3] constants_values
test_msgs/Defaults[3] defaults_values
int32[3] int32_values_default [0, 2147483647, -2147483648]
""",
    "BoundedSequences": """
bool[<=3] bool_values
char[<=3] char_values
float64[<=3] float64_values
uint32[<=3] uint32_values
string<=5[<=3] string_values
test_msgs/BasicTypes[<=3] basic_types_values
test_msgs/Empty[<=3] empty_values
""",
    "UnboundedSequences": """
uint8[] uint8_values
int16[] int16_values
float32[] float32_values
string[] string_values
test_msgs/Strings[] strings_values
""",
    "MultiNested": """
test_msgs/Arrays[3] array_of_arrays
test_msgs/BoundedSequences[<=3] bounded_sequence_of_bounded_sequences
test_msgs/UnboundedSequences[] unbounded_sequence_of_unbounded_sequences
""",
    "Builtins": """
builtin_interfaces/Duration duration_value
builtin_interfaces/Time time_value
""",
}


def rosbag2_test_types() -> Any:
    store = get_typestore(Stores.ROS2_HUMBLE)
    for name, text in TEST_MSGS.items():
        store.register(get_types_from_msg(text, f"test_msgs/msg/{name}"))
    return store


def filled(store: Any, msgtype: str, seed: int) -> Any:
    """A message of `msgtype` whose every field holds a value of its own, sequences of one to
    three elements that change with `seed`."""
    numbers = {"bool": np.bool_, "float32": np.float32, "float64": np.float64, "int8": np.int8,
               "uint8": np.uint8, "int16": np.int16, "uint16": np.uint16, "int32": np.int32,
               "uint32": np.uint32, "int64": np.int64, "uint64": np.uint64, "byte": np.uint8,
               "char": np.uint8}

    def scalar(kind: str, k: int) -> Any:
        if kind == "bool":
            return k % 2 == 1
        if kind == "string":
            return ["", "é", "abcde"][k % 3]
        value = k * 7 - 20 if kind.startswith("int") else k * 7 + 1
        return value + 0.25 if kind.startswith("float") else value

    def value(node: Any, k: int) -> Any:
        nodetype, detail = node
        if nodetype.name == "BASE":
            kind, _ = detail
            return scalar(kind, k)
        if nodetype.name == "NAME":
            return filled(store, detail, k)
        (element, size) = detail
        count = size if nodetype.name == "ARRAY" else (k % max(size, 3)) + 1
        count = min(count, size) if size and nodetype.name == "SEQUENCE" else count
        items = [value(element, k + j) for j in range(count)]
        if element[0].name == "BASE" and element[1][0] in numbers:
            return np.array(items, dtype=numbers[element[1][0]])
        return items

    _, fields = store.fielddefs[msgtype]
    return store.types[msgtype](**{name: value(node, seed + i) for i, (name, node)
                                   in enumerate(fields)})


def as_lists(value: Any) -> Any:
    if isinstance(value, bytes):
        return list(value)
    if isinstance(value, dict):
        return {k: as_lists(v) for k, v in value.items()}
    if isinstance(value, list | tuple):
        return [as_lists(v) for v in value]
    return value


@pytest.mark.parametrize("storage", [StoragePlugin.MCAP, StoragePlugin.SQLITE3],
                         ids=["mcap", "sqlite"])
def test_every_field_kind_of_rosbag2s_test_types_matches_rosbags(tmp_path, storage):
    store = rosbag2_test_types()
    path = tmp_path / "bag"
    with Writer(path, version=9, storage_plugin=storage) as writer:
        for n, name in enumerate(TEST_MSGS):
            msgtype = f"test_msgs/msg/{name}"
            connection = writer.add_connection(f"/{name.lower()}", msgtype, typestore=store)
            for i in range(3):
                writer.write(connection, BASE_NS + (3 * n + i) * NS,
                             store.serialize_cdr(filled(store, msgtype, i), msgtype))
    recording = vantorel.open(path)
    assert {(t.decodable, t.definition) for t in recording.topics} == {(True, "bag")}
    ours = [(topic, t, msg.to_dict()) for topic, t, msg in recording.messages()]
    # rosbags gives byte arrays as lists of ints, uint8 arrays as bytes: both are bytes here.
    assert as_lists(ours) == as_lists(rosbags_messages(path, store))
    _, _, constants = next(iter(recording.messages("/arrays")))
    first = constants.constants_values[0]
    assert (first.BOOL_CONST, first.BYTE_CONST, first.FLOAT32_CONST, first.INT8_CONST,
            first.UINT64_CONST, first.STRING_CONST) == (True, 50, 1.125, -50, 2**64 - 1,
                                                        "Hello world!")


def test_slices_are_the_full_read_filtered(custom_bag):
    recording = vantorel.open(custom_bag)
    full = [(topic, t) for topic, t, _ in recording.messages()]
    start, end = BASE_NS + 3 * NS // 10, BASE_NS + 7 * NS // 10 + 1
    cases = [
        ({"topics": "/drive"}, lambda topic, t: topic == "/drive"),
        ({"start": start}, lambda topic, t: t >= start),
        ({"end": end}, lambda topic, t: t < end),
        ({"topics": ["/clock"], "start": start, "end": end},
         lambda topic, t: topic == "/clock" and start <= t < end),
        # Seconds and RFC 3339 texts name the same instants.
        ({"start": start / NS, "end": "2023-11-14T22:13:20.7Z"},
         lambda topic, t: start <= t < BASE_NS + 7 * NS // 10),
    ]
    for options, keep in cases:
        got = [(topic, t) for topic, t, _ in recording.messages(**options)]
        assert got == [m for m in full if keep(*m)], options
    with pytest.raises(KeyError, match="/nowhere"):
        recording.messages("/nowhere")


def raw_bag(path: Path, entries: list[tuple[str, str, list[bytes]]],
            definitions: list[tuple[str, str, str]] = ()) -> Path:
    """A SQLite bag of raw payloads; definitions: (type, encoding, text) rows of the
    message_definitions table, which is left out when there are none."""
    topics = [(i, name, type_name) for i, (name, type_name, _) in enumerate(entries, start=1)]
    messages = [(i, BASE_NS + k * NS, payload)
                for i, (_, _, payloads) in enumerate(entries, start=1)
                for k, payload in enumerate(payloads)]
    write_bag(path, topics, messages)
    if definitions:
        with sqlite3.connect(path) as con:
            con.execute("CREATE TABLE message_definitions(id INTEGER PRIMARY KEY, topic_type TEXT,"
                        " encoding TEXT, encoded_message_definition TEXT,"
                        " type_description_hash TEXT)")
            con.executemany("INSERT INTO message_definitions(topic_type, encoding,"
                            " encoded_message_definition, type_description_hash)"
                            " VALUES (?, ?, ?, '')", definitions)
    return path


@pytest.mark.parametrize("little_endian", [True, False], ids=["le", "be"])
def test_standard_types_from_the_built_in_table_match_rosbags(tmp_path, little_endian):
    entries = [(f"/t{i}", msgtype, [bytes(TS.serialize_cdr(msg, msgtype,
                                                           little_endian=little_endian))])
               for i, (msgtype, msg) in enumerate(ALL_MESSAGES)]
    recording = vantorel.open(raw_bag(tmp_path / "std.db3", entries))
    assert {t.definition for t in recording.topics} == {"standard"}
    decoded = {topic: msg.to_dict() for topic, _, msg in recording.messages()}
    for name, msgtype, _ in entries:
        expected = plain(TS.deserialize_cdr(
            TS.serialize_cdr(dict(ALL_MESSAGES)[msgtype], msgtype), msgtype))
        assert decoded[name] == expected, msgtype


@pytest.mark.parametrize("little_endian", [True, False], ids=["le", "be"])
def test_definitions_table_of_sqlite_bags(tmp_path, little_endian):
    payloads = [bytes(STORE.serialize_cdr(drive(i), CUSTOM, little_endian=little_endian))
                for i in range(4)]
    bundle = DRIVE + "\n" + "=" * 80 + "\nMSG: custom_msgs/Motor\n" + MOTOR
    path = raw_bag(tmp_path / "defs.db3", [("/drive", CUSTOM, payloads),
                                           ("/other", "custom_msgs/msg/Unknown", [b"\0\1\0\0"])],
                   [(CUSTOM, "ros2msg", bundle)])
    recording = vantorel.open(path)
    rows = {t.name: t for t in recording.topics}
    assert rows["/drive"].definition == "bag"
    assert not rows["/other"].decodable
    assert "no definition of custom_msgs/msg/Unknown" in rows["/other"].definition_error
    assert [m.to_dict() for _, _, m in recording.messages()] == [plain(drive(i)) for i in range(4)]
    with pytest.raises(ValueError, match="/other .* is not decodable"):
        recording.messages("/other")


def test_every_cut_of_a_message_is_a_one_line_error(tmp_path):
    whole = bytes(STORE.serialize_cdr(drive(4), CUSTOM))
    bundle = DRIVE + "\n" + "=" * 80 + "\nMSG: custom_msgs/Motor\n" + MOTOR
    cuts = [whole[:size] for size in range(len(whole))]
    path = raw_bag(tmp_path / "cut.db3", [("/drive", CUSTOM, [*cuts, whole])],
                   [(CUSTOM, "ros2msg", bundle)])
    recording = vantorel.open(path)
    # Only the whole message survives skipping; each cut raises on its own.
    assert [t for _, t, _ in recording.messages(errors="skip")] == [BASE_NS + len(cuts) * NS]
    for size in range(len(cuts)):
        start = BASE_NS + size * NS
        with pytest.raises(MessageError) as caught:
            list(recording.messages(start=start, end=start + 1))
        assert "\n" not in str(caught.value) and str(caught.value).startswith("/drive at ")


def test_frames_messages_flattens_scalar_fields(custom_bag):
    pytest.importorskip("pandas")
    from vantorel import frames

    frame = frames.messages(vantorel.open(custom_bag), "/drive")
    assert list(frame.columns) == ["time", "time_ns", "header.stamp.sec", "header.stamp.nanosec",
                                   "header.frame_id", "odometer"]
    assert str(frame["time"].dtype) == "datetime64[ns, UTC]"
    assert frame["odometer"].tolist() == [-i for i in range(12)]
    assert frame["time"].iloc[1].value == BASE_NS + NS // 10
