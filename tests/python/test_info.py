"""`info` beside what ROS users read: a bag's facts as its own files state them, the QoS
profiles its publishers offered, and what only Vantorel knows (rhythm class, usual rate)."""

from __future__ import annotations

import contextlib
import json
import re
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest
from rosbags.interfaces import (
    Qos,
    QosDurability,
    QosHistory,
    QosLiveliness,
    QosReliability,
    QosTime,
)
from rosbags.rosbag2.metadata import parse_qos

from scripted import Scenario
from vantorel.qos import qos_profiles

REAL_BAGS = Path(__file__).parents[3] / "shared" / "real-bags"
RECORDED = sorted(REAL_BAGS.glob("*.db3")) if REAL_BAGS.is_dir() else []
INFINITE = QosTime(9223372036, 854775807)


def info(*args: object) -> str:
    result = subprocess.run([sys.executable, "-m", "vantorel", "info", *map(str, args)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return result.stdout


def tables(text: str) -> dict[str, list[dict[str, str]]]:
    """Each table of the output by its title line, else its first heading: rows as
    {heading: cell}."""
    found: dict[str, list[dict[str, str]]] = {}
    for block in text.split("\n\n"):
        lines = [line.strip() for line in block.splitlines() if line.strip()]
        title = lines[0] if lines and lines[0].endswith(":") else None
        lines = lines[1:] if title else lines
        if len(lines) < 2 or ":" in lines[0]:
            continue
        heading = re.split(r"\s{2,}", lines[0])
        found[title or heading[0]] = [dict(zip(heading, re.split(r"\s{2,}", line)))
                                      for line in lines[1:]]
    return found


def seconds(time: QosTime) -> float | None:
    total = time.sec * 1_000_000_000 + time.nsec
    return None if total <= 0 or time.sec >= 2**31 - 1 else total / 1e9


def as_read_by_rosbags(text: str) -> list[dict[str, object]]:
    return [{"history": q.history.name.lower(), "depth": q.depth,
             "reliability": q.reliability.name.lower(), "durability": q.durability.name.lower(),
             "liveliness": q.liveliness.name.lower(), "deadline_s": seconds(q.deadline),
             "lifespan_s": seconds(q.lifespan),
             "liveliness_lease_duration_s": seconds(q.liveliness_lease_duration)}
            for q in parse_qos(text)]


@pytest.mark.skipif(not RECORDED, reason=f"no recorded bags in {REAL_BAGS}")
@pytest.mark.parametrize("path", RECORDED, ids=lambda p: p.name)
def test_a_recorded_bag_reads_as_its_topics_table_states_it(path: Path) -> None:
    uri = f"{path.resolve().as_uri()}?immutable=1"
    with contextlib.closing(sqlite3.connect(uri, uri=True)) as con:
        rows = con.execute("SELECT id, name, type, serialization_format, offered_qos_profiles "
                           "FROM topics").fetchall()
        counts = dict(con.execute("SELECT topic_id, count(*) FROM messages GROUP BY topic_id"))
        first, last = con.execute("SELECT min(timestamp), max(timestamp) FROM messages"
                                  ).fetchone()
    expected = {name: {"type": kind, "serialization_format": form,
                       "count": counts.get(topic_id, 0), "qos": as_read_by_rosbags(profiles)}
                for topic_id, name, kind, form, profiles in rows}
    for args in (("--json",), ("--full", "--json")):
        document = json.loads(info(path, *args))
        assert (document["messages"], document["start_ns"], document["end_ns"]) == \
            (sum(counts.values()), first, last)
        assert {t["name"]: {k: t[k] for k in ("type", "serialization_format", "count", "qos")}
                for t in document["topics"]} == expected
        assert {t["name"] for t in document["topics"] if t["service"]} == \
            {n for n in expected if n.endswith("/_service_event")}
    # Services in a section of their own, with the QoS of every topic under -v.
    for text in (info(path, "-v"), info(path, "--full", "-v")):
        found = tables(text)
        services = {n for n in expected if n.endswith("/_service_event")}
        assert {row["topic"] for row in found.get("topic", [])} == set(expected) - services
        assert {row["service"] for row in found.get("service", [])} == services
        assert {row["topic"] for row in found["QoS profiles offered:"]} == set(expected)


def test_the_sample_bag_offers_profiles_as_a_recorder_writes_them(tmp_path: Path) -> None:
    from vantorel.sample import write_sample_bag

    bag = write_sample_bag(tmp_path)
    (database,) = bag.glob("*.db3")
    with contextlib.closing(sqlite3.connect(database)) as con:
        expected = {name: as_read_by_rosbags(text)
                    for name, text in con.execute("SELECT name, offered_qos_profiles FROM topics")}
    assert [p["reliability"] for p in expected["/scan"] + expected["/odom"]] == [
        "best_effort", "reliable"]
    topics = json.loads(info(bag, "--json"))["topics"]
    assert {t["name"]: t["qos"] for t in topics} == expected


BEST_EFFORT = Qos(QosHistory.KEEP_LAST, 5, QosReliability.BEST_EFFORT, QosDurability.VOLATILE,
                  QosTime(0, 100_000_000), INFINITE, QosLiveliness.AUTOMATIC, INFINITE, False)
LATCHED = Qos(QosHistory.KEEP_LAST, 1, QosReliability.RELIABLE, QosDurability.TRANSIENT_LOCAL,
              INFINITE, QosTime(10, 0), QosLiveliness.AUTOMATIC, INFINITE, False)


@pytest.mark.parametrize("storage", ["mcap", "sqlite3"])
def test_offered_qos_profiles_read_from_mcap_channels_and_sqlite_topics(tmp_path: Path,
                                                                        storage: str) -> None:
    bag = Scenario().laser("/scan", 10, 0, 2).odometry("/odom", 20, 0, 2)
    bag.streams[0].qos = [BEST_EFFORT]
    bag.streams[1].qos = [LATCHED, BEST_EFFORT]  # two publishers
    path = bag.write(tmp_path / "bag", storage=storage)
    for args in (("--json",), ("--full", "--json")):
        qos = {t["name"]: [(p["reliability"], p["durability"], p["history"], p["depth"],
                            p["deadline_s"], p["lifespan_s"]) for p in t["qos"]]
               for t in json.loads(info(path, *args))["topics"]}
        assert qos == {
            "/scan": [("best_effort", "volatile", "keep_last", 5, 0.1, None)],
            "/odom": [("reliable", "transient_local", "keep_last", 1, None, 10.0),
                      ("best_effort", "volatile", "keep_last", 5, 0.1, None)]}
    full = info(path, "--full", "-v")
    shown = {row["topic"]: row["profiles"]
             for row in tables(full)["QoS profiles offered:"]}
    # The full read still gives what the MCAP summary says of the file.
    assert ("written by: rosbags" in full) is (storage == "mcap")
    assert shown == {"/scan": "best_effort, volatile, keep_last 5, deadline 0.1 s",
                     "/odom": "reliable, transient_local, keep_last 1, lifespan 10 s; "
                              "best_effort, volatile, keep_last 5, deadline 0.1 s"}


@pytest.mark.parametrize("listed_as", ["text", "list"])
def test_a_sqlite_bag_without_the_qos_column_takes_the_profiles_from_its_metadata(
        tmp_path: Path, listed_as: str) -> None:
    import yaml

    bag = Scenario().laser("/scan", 10, 0, 2).odometry("/odom", 20, 0, 2)
    bag.streams[0].qos = [BEST_EFFORT]
    path = bag.write(tmp_path / "bag")
    (database,) = path.glob("*.db3")
    with contextlib.closing(sqlite3.connect(database)) as con:  # as recorders before the column
        con.execute("ALTER TABLE topics DROP COLUMN offered_qos_profiles")
        con.commit()
    metadata = path / "metadata.yaml"
    document = yaml.safe_load(metadata.read_text())
    for entry in document["rosbag2_bagfile_information"]["topics_with_message_count"]:
        topic = entry["topic_metadata"]
        if listed_as == "list":  # newer recorders write a list, not one YAML text
            topic["offered_qos_profiles"] = yaml.safe_load(topic["offered_qos_profiles"])
        elif topic["name"] == "/odom":
            topic["offered_qos_profiles"] = ""
    metadata.write_text(yaml.safe_dump(document))
    for args in ((), ("--full",)):
        shown = {row["topic"]: row["profiles"]
                 for row in tables(info(path, *args, "-v"))["QoS profiles offered:"]}
        assert shown["/scan"] == "best_effort, volatile, keep_last 5, deadline 0.1 s", args
        assert shown["/odom"] == "-", args
        topics = {t["name"]: t for t in json.loads(info(path, *args, "--json"))["topics"]}
        assert [q["reliability"] for q in topics["/scan"]["qos"]] == ["best_effort"]


@pytest.mark.parametrize(("text", "expected"), [
    # Newer recorders write words; a policy nobody names is unknown, not a crash.
    ("- {history: keep_all, depth: 0, reliability: best_effort, durability: volatile,"
     " liveliness: manual_by_topic, deadline: {sec: 0, nsec: 0}}",
     "best_effort, volatile, keep_all, liveliness manual_by_topic"),
    ("- {history: 1, depth: 10, reliability: 7, durability: 0}",
     "reliability unknown, durability system_default, keep_last 10"),
    ("- {history: 1, depth: 10, reliability: 1, durability: 2, lifespan: {sec: 2147483647,"
     " nsec: 4294967295}}", "reliable, volatile, keep_last 10"),
    ("", None), ("not: [a, list", None), ("{history: 1}", None), ("- 3\n- [x]", None),
    ("[" * 3000 + "]" * 3000, None), ("- depth: " + "9" * 5000, None),  # deep, a huge number
])
def test_qos_profiles_in_either_form_and_broken_texts(text: str, expected: str | None) -> None:
    profiles = qos_profiles(text)
    assert [p.text() for p in profiles] == ([expected] if expected else [])


@pytest.fixture(scope="module")
def site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A 10 Hz LiDAR silent 2 s of its 20, velocity commands at 20 Hz, in a bag (and so a robot)
    whose name is longer than the robot column."""
    bag = (Scenario().laser("/scan", 10, 0, 20, gaps=[(8, 10)])
           .cmd_vel("/cmd_vel", 20, 0, 20, twist=lambda t: (0.2, 0.0, 0.0)))
    return bag.write(tmp_path_factory.mktemp("site") / "warehouse_robot_alpha_2024_03_01")


def test_full_info_gives_the_usual_rate_of_periodic_topics_and_counts_the_rest(site: Path
                                                                               ) -> None:
    text = info(site, "--full")
    rows = {row["topic"]: row for row in tables(text)["topic"]}
    assert (rows["/scan"]["rate"], rows["/scan"]["rhythm"]) == ("10.0 Hz", "sensor driver")
    assert float(rows["/scan"]["silent"].rstrip("%")) == pytest.approx(10.0, abs=0.6)
    assert (rows["/cmd_vel"]["rate"], rows["/cmd_vel"]["silent"], rows["/cmd_vel"]["rhythm"]) \
        == ("event-driven, 400 messages", "-", "velocity commands")
    # The robot's name is cut in the table and given whole below it.
    assert {row["robot"] for row in rows.values()} == {"warehouse_robo~1"}
    assert tables(text)["robot"] == [{"robot": "warehouse_robo~1",
                                      "full name": "warehouse_robot_alpha_2024_03_01"}]
    topics = {t["name"]: t for t in json.loads(info(site, "--full", "--json"))["topics"]}
    assert topics["/scan"]["usual_rate_hz"] == pytest.approx(10.0)
    assert topics["/cmd_vel"]["rhythm"] == "event-driven"


def test_full_info_shows_the_rhythm_the_rules_set(site: Path, tmp_path: Path) -> None:
    rules = tmp_path / "rules.yaml"
    rules.write_text("topics:\n  /cmd_vel: {rhythm: periodic}\n  /scan: {rhythm: event}\n")
    text = info(site, "--full", "--rules", rules)
    rows = {row["topic"]: row for row in tables(text)["topic"]}
    assert (rows["/cmd_vel"]["rate"], rows["/cmd_vel"]["rhythm"]) == ("20.0 Hz",
                                                                      "set by the rules")
    assert rows["/scan"]["rate"] == "event-driven, 180 messages"
    assert f"rules:      {rules}" in text


# MCAP sizes come from the message indexes; where those cannot give them, "-" and why.
SIZED_LAYOUTS = {
    "chunks only": ([("channel", 2), ("chunk", "a0-9"), ("chunk", "a10-19 b10.5-18.5")], True),
    "a channel declared between chunks": ([("chunk", "a0-9"), ("channel", 2),
                                           ("chunk", "a10-19 b10.5-18.5")], True),
    # The declaration lies between two messages: the chunk is walked, not measured. (A
    # channel declared in no chunk at all, only in the summary, gives "-" too.)
    "a channel declared inside a chunk": ([("chunk", "a0-4 B a5-9 b5.5-8.5"),
                                           ("chunk", "b10-19")], True),
    "messages outside chunks": ([("chunk", "a0-9"), ("message", (1, 10.5))], False),
    "a channel declared past the first chunks": (
        [*(("chunk", f"a{10 * i}-{10 * i + 9}") for i in range(9)), ("channel", 2),
         ("chunk", "b90-99")], False),
}


def chunk_entries(text: str) -> list[tuple[int, float | None]]:
    """"a0-4 B b5.5-8.5": /a each second from 0 to 4, /b declared, /b each second from 5.5."""
    from test_slices import ticks

    entries: list[tuple[int, float | None]] = []
    for word in text.split():
        channel = 1 if word[0].lower() == "a" else 2
        if word[0].isupper():
            entries.append((channel, None))
        else:
            first, last = map(float, word[1:].split("-"))
            entries += ticks(channel, first, last)
    return entries


@pytest.mark.parametrize("layout", SIZED_LAYOUTS)
def test_mcap_sizes_from_the_message_indexes_or_a_dash_and_why(tmp_path: Path,
                                                               layout: str) -> None:
    from test_slices import write_mcap_layout

    items, sized = SIZED_LAYOUTS[layout]
    path = write_mcap_layout(tmp_path / "layout.mcap", [
        (kind, chunk_entries(value)) if kind == "chunk" else (kind, value)
        for kind, value in items])
    full = {t["name"]: t["bytes"] for t in json.loads(info(path, "--full", "--json"))["topics"]}
    fast = {t["name"]: t["bytes"] for t in json.loads(info(path, "--json"))["topics"]}
    assert fast == (full if sized else dict.fromkeys(full))
    text = info(path)
    assert [row["size"] for row in tables(text)["topic"]] == (
        [f"{full[name]} B" for name in ("/a", "/b")] if sized else ["-", "-"])
    assert ("size -: the files' indexes do not give it" in text) is not sized
