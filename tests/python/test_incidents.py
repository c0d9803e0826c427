"""Incident objects built from the core's native form, and their printed and tabular forms."""

import csv
import dataclasses
import io
import json
from datetime import datetime

import pytest

from vantorel.incidents import (
    Incident,
    in_time_order,
    incident_dicts,
    incident_rows,
    print_incidents,
    write_incidents_csv,
)
from vantorel.texts import utc_text, utc_text_ns, utc_text_of
from vantorel.timeline import incident_bands

BASE_NS = 1_700_000_000_123_456_789


def native(**changes):
    value = {
        "id": "topic_gap_0123456789abcdef",
        "kind": "topic_gap",
        "topic": "/scan",
        "robot": "robot_1",
        "start_ns": BASE_NS,
        "end_ns": BASE_NS + 10_000_000_001,
        "count": 99,
        "severity": "high",
        "evidence": {"gap_s": 10.000000001, "missed_messages": 99, "silent_topics": ["/a", "/b"]},
        "summary": "/scan silent for 10.00 s (expected every 0.100 s)",
        "explanation": "No message arrived on /scan.",
        "actions": ["ros2 topic hz /scan", "ros2 doctor --report"],
    }
    value.update(changes)
    return value


def test_fields_come_exactly_from_the_native_form():
    incident = Incident.from_native(native())
    assert incident.start_ns == BASE_NS and incident.end_ns == BASE_NS + 10_000_000_001
    assert incident.start == BASE_NS / 1e9 and incident.end == (BASE_NS + 10_000_000_001) / 1e9
    assert incident.duration == 10.000000001
    assert incident.actions == ("ros2 topic hz /scan", "ros2 doctor --report")
    assert incident.evidence["silent_topics"] == ("/a", "/b")
    # Frozen all the way down.
    with pytest.raises(dataclasses.FrozenInstanceError):
        incident.count = 1
    with pytest.raises(TypeError):
        incident.evidence["gap_s"] = 0.0
    assert not hasattr(incident, "__dict__")
    assert Incident.from_native(native()) == incident


@pytest.mark.parametrize(
    ("changes", "error", "message"),
    [
        ({"extra": 1}, ValueError, "unexpected extra"),
        ({"start_ns": 1.5}, TypeError, "start_ns must be an int"),
        ({"count": True}, TypeError, "count must be an int"),
        ({"end_ns": BASE_NS - 1}, ValueError, "ends before it starts"),
        ({"topic": 3}, TypeError, "topic must be a str or None"),
        ({"actions": "ros2 doctor"}, TypeError, "actions must be a list"),
        ({"evidence": []}, TypeError, "evidence must be a dict"),
    ],
)
def test_a_malformed_native_form_is_refused(changes, error, message):
    with pytest.raises(error, match=message):
        Incident.from_native(native(**changes))
    missing = native()
    del missing["severity"]
    with pytest.raises(ValueError, match="missing severity"):
        Incident.from_native(missing)


def test_why_asks_the_recording_for_this_incident():
    asked = []
    incident = Incident.from_native(native(), why=lambda: asked.append(1) or {"findings": []})
    assert incident.why() == {"findings": []}
    assert asked == [1]
    with pytest.raises(RuntimeError, match="without its recording"):
        Incident.from_native(native()).why()


def two_incidents():
    later = Incident.from_native(native())
    loss = Incident.from_native(
        native(id="communication_loss_1", kind="communication_loss", topic=None, robot="",
               start_ns=BASE_NS - 2_500_000_000, end_ns=BASE_NS - 1_000_000,
               summary="3 of 3 topics silent together for 2.50 s (/a, /b, /c)",
               evidence={"duration_s": 2.499}))
    return [later, loss]


def test_the_listing_is_in_time_order_with_milliseconds():
    out = io.StringIO()
    print_incidents(two_incidents(), out)
    lines = out.getvalue().splitlines()
    assert lines[0].split() == ["START", "END", "DURATION", "(ms)", "TOPIC", "SUMMARY"]
    assert lines[1].split()[:4] == ["2023-11-14T22:13:17.623Z", "2023-11-14T22:13:20.122Z",
                                    "2499", "(several)"]
    assert lines[1].endswith("3 of 3 topics silent together for 2.50 s (/a, /b, /c)")
    assert lines[2].split()[:4] == ["2023-11-14T22:13:20.123Z", "2023-11-14T22:13:30.123Z",
                                    "10000", "/scan"]


def test_the_listing_and_the_timeline_bands_share_one_order():
    # One start: ties go by kind, then topic name (several topics first), then end.
    same = [native(id="c", topic="/z"), native(id="b", topic="/a"),
            native(id="d", topic="/a", end_ns=BASE_NS + 1), native(id="a", kind="near_collision"),
            native(id="e", topic=None)]
    incidents = [Incident.from_native(n) for n in same]
    expected = ["a", "e", "d", "b", "c"]
    assert [i.id for i in in_time_order(incidents)] == expected
    assert [i["id"] for i in incident_dicts(incidents)] == expected
    assert [band.incident.id for band in incident_bands(incidents, [])] == expected


@pytest.mark.parametrize(
    ("checked", "text"),
    [
        ({"text": "checked 9 topics, 5 decoded sensors", "nothing_checked": False},
         "checked 9 topics, 5 decoded sensors: no incident"),
        ({"text": "nothing could be checked: the recording has no messages",
          "nothing_checked": True}, "nothing could be checked: the recording has no messages"),
    ],
)
def test_without_incidents_the_listing_says_what_was_checked(checked, text):
    out = io.StringIO()
    print_incidents([], out, checked=checked)
    assert out.getvalue() == text + "\n"


def test_json_and_csv_carry_every_field():
    incidents = two_incidents()
    rows = incident_dicts(incidents)
    assert [row["kind"] for row in rows] == ["communication_loss", "topic_gap"]
    assert json.loads(json.dumps(rows))[1] == {
        **{key: value for key, value in native().items()},
        "start": incidents[0].start, "end": incidents[0].end,
        "duration": incidents[0].duration,
    }

    columns, table = incident_rows(incidents)
    assert columns[-4:] == ["evidence_duration_s", "evidence_gap_s", "evidence_missed_messages",
                            "evidence_silent_topics"]
    out = io.StringIO()
    write_incidents_csv(incidents, out)
    read = list(csv.DictReader(io.StringIO(out.getvalue())))
    assert read[0]["topic"] == "" and read[0]["evidence_gap_s"] == ""
    assert read[1]["start_ns"] == str(BASE_NS)
    assert float(read[1]["start"]) == incidents[0].start
    assert read[1]["actions"] == "ros2 topic hz /scan; ros2 doctor --report"
    assert read[1]["evidence_silent_topics"] == "/a,/b"
    assert len(table) == 2


@pytest.mark.parametrize(("text", "expected"), [
    (utc_text_ns(-1), "1969-12-31T23:59:59.999Z"),  # cut towards the past, never rounded
    (utc_text_ns(BASE_NS, digits=9), "2023-11-14T22:13:20.123456789Z"),
    (utc_text_ns(-62_135_596_800 * 10**9), "0001-01-01T00:00:00.000Z"),
    (utc_text(1709294408.9995), "2024-03-01T12:00:08.999Z"),
    (utc_text(1709294408.25, digits=6), "2024-03-01T12:00:08.250000Z"),
    (utc_text_of(datetime.fromisoformat("2024-03-01T13:00:00.5+01:00"), digits=0),
     "2024-03-01T12:00:00Z"),
])
def test_one_utc_form_everywhere(text, expected):
    assert text == expected
