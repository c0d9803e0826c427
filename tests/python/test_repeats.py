"""One fault met again: incidents of one kind, robot and topic (at one place, for the kinds that
happen somewhere) are listed once with their count, place and times."""

from __future__ import annotations

import contextlib
import io
import json
from types import SimpleNamespace

import numpy as np
import pytest
from recording_double import Incident
from scripted import NS, Scenario

import vantorel
from vantorel.cli.app import main
from vantorel.cli.inspect import print_diagnosis
from vantorel.incidents import fold_repeats

LAP_S = 10.0


def lapping(end=40.0):
    """A robot lapping a 4 m line every 10 s, passing a post 0.27 m to its left at x 1.8 to
    2.4 m on each lap, and a second post at x 3.2 m on the second lap only."""
    def position(t):
        return (4 * (t % LAP_S) / LAP_S, 0.0)

    def ranges(t):
        r = np.full(360, 3.0, dtype=np.float32)
        x = position(t)[0]
        if 1.8 <= x < 2.4 or (LAP_S <= t < 2 * LAP_S and 3.2 <= x < 3.8):
            r[270] = 0.27
        return r

    return (Scenario().laser("/scan", 10, 0, end, ranges=ranges)
            .odometry("/odom", 20, 0, end, position=position, velocity=lambda t: (0.4, 0.0)))


def test_a_near_collision_on_every_lap_is_listed_once(tmp_path):
    bag = lapping().write(tmp_path / "laps")
    recording = vantorel.open(bag)
    assert [i.kind for i in recording.incidents()] == ["near_collision"] * 5
    post, other = recording.repeats()
    assert post.count == 4 and other.count == 1
    assert post.place == pytest.approx((1.8, 0.0), abs=0.05) and post.frame == "odom"
    assert post.text() == "×4, within 0.1 m of (1.80, 0.00) in odom"
    assert [i.start_ns for i in post.incidents] == sorted(i.start_ns for i in post.incidents)

    out = io.StringIO()
    print_diagnosis(recording, recording.incidents(), out)
    text = out.getvalue()
    assert text.startswith("5 incidents, 2 faults in laps")
    assert text.count("\n1. near_collision") == 1 and "\n3. " not in text
    assert "×4, within 0.1 m of (1.80, 0.00) in odom, at " in text

    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        assert main(["failures", str(bag), "--json"]) == 0
    (listed,) = json.loads(buffer.getvalue())["repeats"]
    assert listed["count"] == 4 and listed["ids"] == [i.id for i in post.incidents]
    assert listed["place"]["frame"] == "odom"


def made(number, kind="topic_gap", topic="/scan", severity="medium", length=1):
    return Incident(f"i{number}", kind, topic, "", number * 10 * NS,
                    (number * 10 + length) * NS, severity, f"summary {number}", "", ())


@pytest.mark.parametrize(("incidents", "places", "counts"), [
    # One kind on one topic repeats wherever the robot was; another topic or kind is apart.
    ([made(1), made(2), made(3, topic="/imu"), made(4, kind="rate_drop")],
     {1: (0, 0), 2: (50, 0)}, [2, 1, 1]),
    # A kind that happens somewhere repeats only at one place, in one frame.
    ([made(n, kind="oscillation") for n in range(1, 5)],
     {1: (0, 0), 2: (0.5, 0.5), 3: (5, 0), 4: (0.2, 0, "other")}, [2, 1, 1]),
    # Without a place it repeats with the others that have none.
    ([made(n, kind="oscillation") for n in range(1, 4)], {2: (1, 1)}, [2, 1]),
    # A drive that stalls is one fault wherever it stalled.
    ([made(n, kind="motion_stall") for n in range(1, 4)], {1: (0, 0), 2: (9, 9)}, [3]),
])
def test_what_makes_one_fault(incidents, places, counts):
    def place(incident):
        where = places.get(int(incident.id[1:]))
        if where is None:
            return None
        x, y, *frame = where
        return SimpleNamespace(x=x, y=y, frame=frame[0] if frame else "map")

    assert [r.count for r in fold_repeats(incidents, place)] == counts


def test_a_repeat_is_told_by_its_gravest_incident():
    incidents = [made(1), made(2, severity="high"), made(3, severity="high", length=3)]
    (repeat,) = fold_repeats(incidents)
    assert repeat.worst.id == "i3" and repeat.text() == "×3" and repeat.place is None
    out = io.StringIO()
    print_diagnosis(SimpleNamespace(name="run", checked={"text": "checked 1 topic"}),
                    incidents, out)
    text = out.getvalue()
    assert "3 incidents, 1 fault in run" in text and "summary 3" in text
    assert "summary 1" not in text and "5000" in text  # the durations added


@pytest.fixture(scope="module")
def pausing(tmp_path_factory):
    """A LiDAR that pauses three times for 1.5 s while the IMU and odometry go on: one fault."""
    scenario = (Scenario().laser("/scan", 10, 0, 30, gaps=[(5, 6.5), (12, 13.5), (20, 21.5)])
                .imu("/imu", 50, 0, 30)
                .odometry("/odom", 20, 0, 30, position=lambda t: (0.1 * t, 0.0)))
    return vantorel.open(scenario.write(tmp_path_factory.mktemp("pausing") / "pausing"))


def test_the_page_notebook_and_fleet_list_a_fault_met_again_once(pausing, tmp_path):
    incidents = pausing.incidents()
    assert [i.kind for i in incidents] == ["topic_gap"] * 3

    notebook = incidents._repr_html_()
    assert "3 incidents, 1 fault" in notebook and notebook.count("<tr>") == 2  # head + fault
    assert "×3, at " in notebook

    pytest.importorskip("plotly")
    pytest.importorskip("jinja2")
    from vantorel import report

    page = report.write(pausing, tmp_path / "pausing.html").read_text()
    assert "<h2>Incidents (3, 1 fault)</h2>" in page
    assert page.count('<details class="incident"') == 1
    assert '<p class="repeat">×3, at ' in page and "; the gravest below" in page

    from vantorel.fleet.rows import MissionRow
    from vantorel.fleet.task import summarize_bag

    row = MissionRow.from_summary(summarize_bag(str(pausing.path)))
    assert [len(fault) for fault in row.faults] == [3] and len(row.incidents) == 3
