"""Slices: a load of some topics within a window of times gives what the full load gives there."""

from __future__ import annotations

import json
import re
import sqlite3
import subprocess
from datetime import datetime, timezone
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


# A zstd SQLite bag is compressed as a file, an MCAP one by chunks.
@pytest.fixture(scope="module", params=["sqlite3", "sqlite3-zstd", "mcap", "mcap-zstd", "split",
                                        "split-sqlite3"])
def bag(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("slices") / "run"
    if request.param.startswith("split"):
        return write_split(scenario(), path, 3, storage=request.param.partition("-")[2] or "mcap")
    storage, _, zstd = request.param.partition("-")
    compression = ("file" if storage == "sqlite3" else "storage") if zstd else None
    return scenario().write(path, storage=storage, compression=compression)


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
    whole = vantorel.open(bag).incidents()
    assert [(i.kind, i.topic) for i in whole] == [("topic_gap", "/scan")]
    # The gap lies outside; /scan left out is not a topic that stopped.
    assert vantorel.open(bag, start="+16", end="+30").incidents() == []
    assert vantorel.open(bag, topics=["/odom", "/imu"]).incidents() == []
    inside = vantorel.open(bag, start="+5", end="+20").incidents()
    assert [(i.kind, i.topic) for i in inside] == [("topic_gap", "/scan")]
    # The player counts its offset from the bag's first message, whatever was sliced.
    assert inside[0].actions == whole[0].actions
    (cut,) = vantorel.open(bag, topics=["/scan", "/odom"], start="+5", end="+13").incidents()
    assert cut.summary.startswith("/scan stopped 3.0") and "before the end of the slice" in cut.summary
    assert cut.actions[0].startswith(f"replay: ros2 bag play {bag} --start-offset 7.9 ")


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
    ({"start": "+10", "end": "+10"}, "end '+10' must be after start '+10'"),
    ({"topics": []}, "topics must name one topic or more"),
    ({"start": "soon"}, "start: 'soon' is neither Unix seconds, an RFC 3339 date and time"),
    ({"end": "5 min"}, "nor an offset from the start (+300, 300s, 5:00)"),
    # Texts Decimal reads as no finite number, or as one of a billion digits.
    ({"start": "inf"}, "start: time must be finite, not inf"),
    ({"end": "-Infinity"}, "end: time must be finite, not -Infinity"),
    ({"start": "nan"}, "start: time must be finite, not nan"),
    ({"start": "1e99999999"}, "start: time 1e99999999 is outside the times"),
    ({"start": "+" + "9" * 1_000_001}, "start: time +99999999999999999999"),
])
def test_bad_slices_are_one_clear_error(tmp_path: Path, kwargs, message) -> None:
    bag = Scenario().odometry("/odom", 10, 0, 2).write(tmp_path / "run")
    with pytest.raises(ValueError, match=re.escape(message)) as raised:
        vantorel.open(bag, **kwargs)
    assert len(str(raised.value)) < 300


@pytest.mark.parametrize("start, message", [
    (float("inf"), "start must be a finite time, not inf"),
    (float("nan"), "start must be a finite time, not nan"),
    (1e300, "start: time 1e+300 is outside the times"),
    (10**30, "start: time 1000000000000000000000000000000 is outside the times"),
    (datetime(9999, 12, 31, tzinfo=timezone.utc), "start: time 253402214400.0 is outside"),
])
def test_times_of_messages_outside_int64_are_one_clear_error(tmp_path: Path, start,
                                                             message) -> None:
    recording = vantorel.open(Scenario().odometry("/odom", 10, 0, 2).write(tmp_path / "run"))
    with pytest.raises(ValueError, match=re.escape(message)):
        next(recording.messages(start=start))
    assert len(list(recording.messages(start=recording.start))) == 20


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


def write_mcap_layout(path: Path, items: list, *, summary: str = "whole") -> Path:
    """An MCAP file of /a (channel 1) and /b (channel 2) whose data section holds `items` in
    order: ("chunk", [(channel, second), ...]) an uncompressed chunk and its message indexes,
    ("message", (channel, second)) a message outside chunks, ("channel", id) a declaration
    (inside a chunk's list, (id, None) declares the channel there).
    `summary`: "whole", "none" (the footer points at none), "misplaced" (a chunk index points
    beside its chunk), "twice" (a chunk indexed twice) or "later" (the second chunk's index
    states times 1000 s later than the chunk's own)."""
    from mcap.data_stream import RecordBuilder
    from mcap.records import (Channel, Chunk, ChunkIndex, DataEnd, Footer, Header, Message,
                              MessageIndex, Schema, Statistics)

    schema = Schema(id=1, name="test_msgs/msg/Tick", encoding="ros2msg", data=b"int32 n")
    channels = {i: Channel(id=i, schema_id=1, topic=t, message_encoding="cdr", metadata={})
                for i, t in ((1, "/a"), (2, "/b"))}

    def message(channel: int, second: float, n: int) -> Message:
        return Message(channel_id=channel, log_time=START_NS + int(second * NS), sequence=n,
                       publish_time=START_NS + int(second * NS),
                       data=b"\x00\x01\x00\x00" + n.to_bytes(4, "little"))

    out = RecordBuilder()
    out.write(b"\x89MCAP0\r\n")
    Header(profile="ros2", library="test").write(out)
    schema.write(out)
    channels[1].write(out)
    indexes, counts, n = [], {1: 0, 2: 0}, 0
    for kind, value in items:
        if kind == "channel":
            channels[value].write(out)
        elif kind == "message":
            message(*value, n).write(out)
            counts[value[0]] += 1
            n += 1
        else:
            inner, offsets = RecordBuilder(), {}
            for channel, second in value:
                if second is None:
                    channels[channel].write(inner)
                    continue
                offsets.setdefault(channel, []).append((START_NS + int(second * NS), inner.count))
                message(channel, second, n).write(inner)
                counts[channel] += 1
                n += 1
            data = inner.end()
            times = [START_NS + int(s * NS) for _, s in value if s is not None]
            start = out.count
            Chunk(compression="", data=data, message_start_time=min(times),
                  message_end_time=max(times), uncompressed_crc=0,
                  uncompressed_size=len(data)).write(out)
            chunk_end, index_offsets = out.count, {}
            for channel, entries in offsets.items():
                index_offsets[channel] = out.count
                MessageIndex(channel_id=channel, records=entries).write(out)
            later = 1000 * NS if summary == "later" and len(indexes) == 1 else 0
            indexes.append(ChunkIndex(
                chunk_start_offset=start + (summary == "misplaced"), chunk_length=chunk_end - start,
                compression="", compressed_size=len(data), uncompressed_size=len(data),
                message_start_time=min(times) + later, message_end_time=max(times) + later,
                message_index_offsets=index_offsets, message_index_length=out.count - chunk_end))
    DataEnd(data_section_crc=0).write(out)
    summary_start = out.count
    schema.write(out)
    for channel in channels.values():
        channel.write(out)
    for index in indexes + indexes[:1] * (summary == "twice"):
        index.write(out)
    Statistics(message_count=n, schema_count=1, channel_count=2, attachment_count=0,
               metadata_count=0, chunk_count=len(indexes), message_start_time=START_NS,
               message_end_time=START_NS + 100 * NS, channel_message_counts=counts).write(out)
    Footer(summary_start=0 if summary == "none" else summary_start, summary_offset_start=0,
           summary_crc=0).write(out)
    out.write(b"\x89MCAP0\r\n")
    path.write_bytes(out.end())
    return path


def ticks(channel: int, first: float, last: float, step: float = 1.0) -> list[tuple[int, float]]:
    return [(channel, first + i * step) for i in range(int(round((last - first) / step)) + 1)]


# A slice jumps from chunk to chunk through the summary's chunk indexes, and still reads what
# lies between chunks; where the indexes do not hold, it walks the file as a full read does.
SEEK_LAYOUTS = {
    "chunks only": ([("chunk", ticks(1, 0, 9)), ("chunk", ticks(1, 10, 19)),
                     ("chunk", ticks(1, 20, 29))], "whole"),
    "messages outside chunks": ([("chunk", ticks(1, 0, 9)), ("message", (1, 10.5)),
                                 ("message", (1, 11.5)), ("chunk", ticks(1, 12, 19)),
                                 ("message", (1, 25.5))], "whole"),
    "a channel declared between chunks": ([("chunk", ticks(1, 0, 9)), ("channel", 2),
                                           ("chunk", ticks(1, 10, 19) + ticks(2, 10.5, 18.5)),
                                           ("chunk", ticks(2, 20, 29))], "whole"),
    "chunks overlapping in time": ([("chunk", ticks(1, 0, 20, 2)), ("chunk", ticks(2, 1, 21, 2)),
                                    ("chunk", ticks(1, 4, 30, 2.0 / 3))], "whole"),
    "no summary": ([("chunk", ticks(1, 0, 9)), ("channel", 2), ("message", (2, 10.5)),
                    ("chunk", ticks(1, 10, 19))], "none"),
    "a chunk index beside its chunk": ([("chunk", ticks(1, 0, 9)), ("chunk", ticks(1, 10, 19))],
                                       "misplaced"),
    "a chunk indexed twice": ([("chunk", ticks(1, 0, 9)), ("channel", 2), ("message", (2, 9.5)),
                               ("chunk", ticks(1, 10, 19)), ("chunk", ticks(2, 20, 29))],
                              "twice"),
    "a chunk index stating other times": ([("chunk", ticks(1, 0, 9)), ("chunk", ticks(1, 10, 19)),
                                           ("chunk", ticks(1, 20, 29))], "later"),
}


def dense(items: list) -> list:
    """The same layout with a message every 5 ms over each channel's span in each chunk: chunks
    of 80 kB and more, which a read on several cores takes as parts of their own."""
    out = []
    for kind, value in items:
        if kind == "chunk":
            spans: dict[int, list[float]] = {}
            for channel, second in value:
                spans.setdefault(channel, []).append(second)
            value = [tick for channel, seconds in spans.items()
                     for tick in ticks(channel, min(seconds), max(seconds), 0.005)]
        out.append((kind, value))
    return out


SLICES = [(None, 5.5, 12), (None, 10.2, 11.9), ("/b", 9, None), ("/a", None, 0.5),
          (None, 20, 100)]


@pytest.mark.parametrize("density", ["sparse", "dense"])
@pytest.mark.parametrize("layout", SEEK_LAYOUTS)
def test_a_slice_through_the_chunk_indexes_is_the_full_read_filtered(tmp_path: Path, layout: str,
                                                                     density: str) -> None:
    items, summary = SEEK_LAYOUTS[layout]
    items = dense(items) if density == "dense" else items
    path = write_mcap_layout(tmp_path / "layout.mcap", items, summary=summary)
    full = vantorel.open(path)
    assert sum(t.count for t in full.topics) == sum(
        len(v) if k == "chunk" else k == "message" for k, v in items)
    for topics, start, end in SLICES:
        if topics not in (None, *(t.name for t in full.topics)):
            continue
        part = vantorel.open(path, topics=topics,
                             start=None if start is None else START_NS + int(start * NS),
                             end=None if end is None else START_NS + int(end * NS))
        first, last = part.slice.start_ns, part.slice.end_ns
        for topic in full.topics:
            if topics not in (None, topic.name):
                continue
            assert part.topic_times(topic.name) == [
                t for t in full.topic_times(topic.name)
                if (first is None or t >= first) and (last is None or t < last)
            ], (topic.name, start, end)
        assert part.warnings == full.warnings


@pytest.mark.parametrize("layout", SEEK_LAYOUTS)
def test_a_slice_read_in_parts_is_the_slice_read_in_one_pass(tmp_path: Path, layout: str) -> None:
    """Parts of a slice hold the chunks it reads and what lies between them, and nothing
    else: every message the one pass gives, in its order, with the same notes."""
    from probes import built_probe

    items, summary = SEEK_LAYOUTS[layout]
    path = write_mcap_layout(tmp_path / "layout.mcap", dense(items), summary=summary)
    parted = 0
    for _, start, end in SLICES:
        bounds = ["-" if t is None else str(START_NS + int(t * NS)) for t in (start, end)]

        def probe(*flags: str) -> dict:
            done = subprocess.run([str(built_probe("storage_probe")), *flags, "--slice", *bounds,
                                   str(path)], capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stdout + done.stderr
            return json.loads(done.stdout)

        whole, parts = probe(), probe("--parts")
        parted += parts.pop("parts") >= 2
        assert parts == whole, (start, end)
        first, last = (None if b == "-" else int(b) for b in bounds)
        assert all((first is None or m[1] >= first) and (last is None or m[1] < last)
                   for m in whole["messages"])
    assert parted >= 3  # so that the comparison compares something
