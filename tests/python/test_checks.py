"""A robot's own checks on scripted recordings, their verdicts, and the JUnit file of them."""

from __future__ import annotations

import io
import json
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

import vantorel
from scripted import T, Scenario
from vantorel.checks import CheckResult, Verdict, check_mission, check_recording, write_junit
from vantorel.rules import Rules

DROPS = [(k + 0.5, k + 0.64) for k in range(20)]  # two camera frames lost every second


@pytest.fixture(scope="module")
def faulty(tmp_path_factory: pytest.TempPathFactory) -> vantorel.Recording:
    bag = Scenario()
    bag.laser("/scan", 8, 0, 20)  # 8 Hz
    bag.imu("/imu/data", 100, 0, 12)  # stops 8 s early
    bag.odometry("/odom", 50, 0, 20, gaps=[(9, 11)])  # silent 2 s
    bag.image("/camera/front/image", 15, 0, 20, gaps=DROPS)
    bag.image("/camera/rear/image", 15, 0, 20)
    return vantorel.open(bag.write(tmp_path_factory.mktemp("faulty") / "faulty"))


def verdicts_of(recording: vantorel.Recording, rules: str) -> list[Verdict]:
    result = check_recording(recording, Rules.from_text(rules))
    return [v for v in result.verdicts if v.check != "incidents"]


# (rules, passed, measured text)
CASES = [
    ("topics: {/scan: {rate_hz: 10, tolerance: 0.1}}", False,
     "/scan: 8.0 Hz, expected 10 Hz ± 10%"),
    ("topics: {/scan: {rate_hz: 10, tolerance: 0.25}}", True,
     "/scan: 8.0 Hz, expected 10 Hz ± 25%"),
    ("topics: {/scan: {rate_hz: 8}}", True, "/scan: 8.0 Hz, expected 8 Hz ± 10%"),
    # The gap is not part of the rate: 50 Hz on the active span.
    ("topics: {/odom: {rate_hz: 50, tolerance: 0.01}}", True, "/odom: 50.0 Hz"),
    ("topics: {/imu/data: {required: true}}", False,
     "/imu/data: stopped 7.99 s before the recording's end (allowed 0.50 s)"),
    ("topics: {/scan: {required: true}}", True, "/scan: present from start to end"),
    ("topics: {/lidar/front: {required: true}}", False,
     "/lidar/front: required, but the recording holds no message of it"),
    ("topics: {/odom: {max_gap_s: 0.5}}", False,
     "/odom: longest silence 2.02 s from 2023-11-14T22:13:28.980Z, allowed 0.5 s"),
    ("topics: {/odom: {max_gap_s: 3}}", True, "/odom: longest silence 2.02 s"),
    ("topics: {/imu/data: {max_gap_s: 5}}", False, "/imu/data: longest silence 7.99 s"),
    ("topics: {/camera/*/image: {rate_hz: 15, max_dropped: 0.05}}", False,
     "/camera/front/image: 13.3% dropped (40 of 300 expected), allowed 5.0%"),
    ("topics: {/camera/*/image: {rate_hz: 15, max_dropped: 0.05}}", True,
     "/camera/rear/image: 0.0% dropped (0 of 300 expected)"),
    ("topics: {/camera/front/image: {max_dropped: 0.2}}", True,
     "/camera/front/image: 13.3% dropped"),
]


@pytest.mark.parametrize(("rules", "passed", "text"), CASES)
def test_a_rule_judges_the_topic_with_what_it_measured(faulty: vantorel.Recording, rules: str,
                                                       passed: bool, text: str) -> None:
    (verdict,) = [v for v in verdicts_of(faulty, rules) if v.text.startswith(text)]
    assert verdict.passed is passed, verdict.text


def test_a_healthy_recording_holds_every_rule_and_every_incident_kind(tmp_path: Path) -> None:
    bag = Scenario()
    bag.laser("/scan", 10, 0, 10)
    bag.imu("/imu/data", 200, 0, 10)
    bag.odometry("/odom", 50, 0, 10)
    recording = vantorel.open(bag.write(tmp_path / "healthy"))
    rules = Rules.from_text("topics:\n  '*': {required: true, max_gap_s: 0.5, max_dropped: 0.01}"
                            "\n  /scan: {rate_hz: 10}\n  /imu/data: {rate_hz: 200}\n")
    result = check_recording(recording, rules, fail_on="low")
    assert result.passed, [v.text for v in result.verdicts if not v.passed]
    assert {v.check for v in result.verdicts} == {"required", "max_gap_s", "max_dropped",
                                                  "rate_hz", "incidents"}


def test_incidents_fail_from_the_chosen_severity(faulty: vantorel.Recording) -> None:
    kinds = {i.kind: i.severity for i in faulty.incidents()}
    assert kinds == {"topic_gap": "high", "topic_stopped": "high"}
    high = {v.subject: v for v in check_recording(faulty, fail_on="high").verdicts}
    assert not high["topic_gap"].passed and not high["topic_stopped"].passed
    assert "/odom silent for 2.02 s" in high["topic_gap"].text
    assert high["near_collision"].passed and high["near_collision"].text == "near_collision: none"
    critical = check_recording(faulty, fail_on="critical")
    assert critical.passed
    assert {v.text for v in critical.verdicts if v.subject == "topic_gap"} == \
        {"topic_gap: 1 below critical"}


@pytest.fixture(scope="module")
def mission(tmp_path_factory: pytest.TempPathFactory) -> list[vantorel.Recording]:
    folder = tmp_path_factory.mktemp("mission")
    front = Scenario().laser("/scan", 10, 0, 100).imu("/imu/data", 100, 0, 100)
    late = Scenario().laser("/points", 10, 70, 101).imu("/imu/data", 100, 70, 101)
    return [vantorel.open(front.write(folder / "npc")), vantorel.open(late.write(folder / "lpc"))]


def test_two_bags_of_a_mission_started_70_s_apart(mission: list[vantorel.Recording]) -> None:
    result = check_mission(mission, Rules.from_text("mission: {max_start_skew_s: 5, "
                                                    "max_end_skew_s: 2}"))
    start, end = result.verdicts
    assert not start.passed
    assert start.text == ("mission start skew 70.00 s (lpc started 70.00 s after npc), "
                          "allowed 5 s")
    assert end.passed and end.measured == pytest.approx(1.0, abs=0.02)
    assert check_mission(mission, Rules.from_text("mission: {max_start_skew_s: 80}")).passed
    assert not check_mission(mission[:1]).passed  # one bag is no mission to compare


def test_the_junit_file_reads_back_with_a_suite_per_recording(faulty: vantorel.Recording,
                                                               mission: list[vantorel.Recording]
                                                               ) -> None:
    rules = Rules.from_text("topics:\n  /scan: {rate_hz: 10, tolerance: 0.1}\n"
                            "  /odom: {max_gap_s: 3}\n")
    results = [check_recording(faulty, rules), check_mission(mission),
               CheckResult("bad\x01bag", "/data/bad\x01bag", error="not a bag: bad magic")]
    stream = io.BytesIO()
    write_junit(results, stream)
    assert stream.getvalue().startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
    root = ET.fromstring(stream.getvalue())
    suites = root.findall("testsuite")
    assert [s.get("name") for s in suites] == ["faulty", "mission", "bad\ufffdbag"]
    faulty_suite = suites[0]
    cases = {c.get("name"): c for c in faulty_suite.findall("testcase")}
    assert set(cases) >= {"/scan rate_hz", "/odom max_gap_s", "incidents topic_gap",
                          "incidents navigation_deadlock"}
    failure = cases["/scan rate_hz"].find("failure")
    assert failure is not None and failure.get("message") == "/scan: 8.0 Hz, expected 10 Hz ± 10%"
    assert cases["/odom max_gap_s"].find("failure") is None
    gap = cases["incidents topic_gap"].find("failure")
    assert gap is not None and "topic_gap_" in (gap.text or "")
    for suite in suites:
        assert int(suite.get("failures") or 0) == len(suite.findall("testcase/failure"))
        assert int(suite.get("tests") or 0) == len(suite.findall("testcase"))
    assert suites[2].find("testcase/error") is not None and suites[2].get("errors") == "1"
    assert root.get("failures") == str(sum(len(s.findall("testcase/failure")) for s in suites))


# --- The command ---------------------------------------------------------------------------


def vantorel_command(*args: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "vantorel", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture()
def site(tmp_path: Path, faulty: vantorel.Recording) -> Path:
    """The faulty bag in a site folder whose vantorel.yaml asks for a 10 Hz /scan."""
    shutil.copytree(faulty.path, tmp_path / "day1" / "faulty")
    (tmp_path / "vantorel.yaml").write_text("topics:\n  /scan: {rate_hz: 10}\n")
    return tmp_path


def test_check_exits_1_when_a_rule_fails_and_0_when_all_hold(site: Path) -> None:
    bag = site / "day1" / "faulty"
    failing = vantorel_command("check", bag, "--fail-on", "critical", "--junit",
                               site / "out.xml")
    assert failing.returncode == 1, failing.stderr
    assert f"faulty (rules {site / 'vantorel.yaml'}): 1 failing" in failing.stdout
    assert "  FAIL  /scan: 8.0 Hz, expected 10 Hz ± 10%" in failing.stdout
    assert ET.parse(site / "out.xml").getroot().get("failures") == "1"
    # Rules beside the bag are nearer than the site's; the incidents then gate at high.
    (bag / "vantorel.yaml").write_text("topics:\n  /scan: {rate_hz: 8}\n")
    assert vantorel_command("check", bag, "--fail-on", "critical").returncode == 0
    gated = vantorel_command("check", bag, "--json")
    assert gated.returncode == 1
    document = json.loads(gated.stdout)
    failed = [v["subject"] for r in document["results"] for v in r["verdicts"] if not v["passed"]]
    assert failed == ["topic_gap", "topic_stopped"]
    explicit = site / "strict.yaml"
    explicit.write_text("topics:\n  /odom: {max_gap_s: 0.1}\n")
    strict = vantorel_command("check", bag, "--rules", explicit, "--fail-on", "critical")
    assert strict.returncode == 1 and "/odom: longest silence 2.02 s" in strict.stdout


def test_check_exits_2_when_the_rules_or_a_bag_cannot_be_read(site: Path) -> None:
    bag = site / "day1" / "faulty"
    (site / "vantorel.yaml").write_text("topics:\n  /scan:\n    rate: 10\n")
    for command in (("check", bag), ("failures", bag), ("failures", bag, "--fail-on", "low"),
                    ("why", bag, "1700000015")):
        result = vantorel_command(*command)
        assert result.returncode == 2, command
        assert result.stderr.strip() == (f"vantorel: error: {site / 'vantorel.yaml'}:3: "
                                         "topics./scan.rate: unknown key; expected one of "
                                         "rate_hz, tolerance, required, max_gap_s, "
                                         "max_dropped, rhythm")
    (site / "vantorel.yaml").unlink()
    (site / "broken.db3").write_bytes(b"not a bag at all" * 10)
    result = vantorel_command("check", bag, site / "broken.db3", "--fail-on", "critical",
                              "--junit", site / "out.xml")
    assert result.returncode == 2
    assert result.stderr.startswith("vantorel: error: ") and len(result.stderr.splitlines()) == 1
    suites = ET.parse(site / "out.xml").getroot().findall("testsuite")
    assert [s.get("errors") for s in suites] == ["0", "1"]
    assert vantorel_command("failures", site / "broken.db3").returncode == 1
    assert vantorel_command("failures", site / "broken.db3", "--fail-on", "high").returncode == 2


def test_failures_fail_on_gates_by_severity_and_the_rules_judge_the_incidents(site: Path
                                                                              ) -> None:
    bag = site / "day1" / "faulty"
    assert vantorel_command("failures", bag).returncode == 0
    assert vantorel_command("failures", bag, "--fail-on", "high").returncode == 1
    assert vantorel_command("failures", bag, "--fail-on", "critical").returncode == 0
    (bag / "vantorel.yaml").write_text(
        "incidents:\n  topic_stopped: {ignore_topics: [/imu/*]}\n"
        "  topic_gap: {severity: {high_after_s: 3}}\n")
    listed = vantorel_command("failures", bag, "--json", "--fail-on", "high")
    assert listed.returncode == 0, listed.stdout
    incidents = json.loads(listed.stdout)["incidents"]
    assert [(i["kind"], i["topic"], i["severity"]) for i in incidents] == \
        [("topic_gap", "/odom", "medium")]
    # Every command judges by the bag's rules: at 15 s, after /imu/data stopped, why names the
    # gap of /odom, not the ignored stop.
    why = json.loads(vantorel_command("why", bag, "1700000015", "--json").stdout)
    assert (why["incident"]["kind"], why["incident"]["topic"]) == ("topic_gap", "/odom")


def test_check_mission_exits_1_for_bags_started_70_s_apart(mission: list[vantorel.Recording]
                                                           ) -> None:
    result = vantorel_command("check", "--mission", *(r.path for r in mission))
    assert result.returncode == 1
    assert "FAIL  mission start skew 70.00 s (lpc started 70.00 s after npc), allowed 5 s" \
        in result.stdout
    assert vantorel_command("check", *(r.path for r in mission)).returncode == 0


# --- Rules change what the incidents report -------------------------------------------------


@pytest.fixture(scope="module")
def paced(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A 10 Hz /scan silent for 0.3 s (under the usual gap floor), a steady /cmd_wheels that
    pauses for 3 s, and a /status that speaks for half a second at each end: too bursty to
    have a rhythm of its own."""
    bag = Scenario()
    bag.laser("/scan", 10, 0, 20, gaps=[(5.05, 5.3)])
    bag.imu("/cmd_wheels", 20, 0, 20, gaps=[(8, 11)])
    bag.odometry("/odom", 50, 0, 20)
    bag.add("/status", "std_msgs/msg/String", 10, 0, 20, lambda stamp, t: T["std_msgs/msg/String"](
        data="ok"), gaps=[(0.5, 19.5)])
    return bag.write(tmp_path_factory.mktemp("paced") / "paced")


@pytest.mark.parametrize(("rules", "expected"), [
    (None, [("topic_gap", "/cmd_wheels")]),
    ({"topics": {"/cmd_wheels": {"rhythm": "event"}}}, []),
    # Declared periodic, or given a rate: judged on its median period however bursty it ran.
    ({"topics": {"/status": {"rhythm": "periodic"}}},
     [("topic_gap", "/cmd_wheels"), ("topic_gap", "/status")]),
    ({"topics": {"/status": {"rate_hz": 10}}},
     [("topic_gap", "/cmd_wheels"), ("topic_gap", "/status")]),
    ({"topics": {"/scan": {"max_gap_s": 0.2}}},
     [("topic_gap", "/cmd_wheels"), ("topic_gap", "/scan")]),
    # Past int64's nanoseconds (292 years), up to a float's largest: no gap, as for 5 s.
    ({"topics": {"/cmd_wheels": {"max_gap_s": 5}}}, [("rate_drop", "/cmd_wheels")]),
    ({"topics": {"/cmd_wheels": {"max_gap_s": 1e10}}}, [("rate_drop", "/cmd_wheels")]),
    ({"topics": {"/cmd_wheels": {"max_gap_s": 1.7e308}}}, [("rate_drop", "/cmd_wheels")]),
    ({"incidents": {"topic_gap": {"ignore_topics": ["/cmd_*"]}}}, []),
    ({"incidents": {"rate_drop": {"ignore_topics": ["/cmd_wheels"]}}},
     [("topic_gap", "/cmd_wheels")]),
])
def test_rules_set_rhythms_gap_thresholds_and_ignored_topics(paced: Path, rules: dict | None,
                                                            expected: list) -> None:
    recording = vantorel.open(paced, rules=rules)
    assert sorted((i.kind, i.topic) for i in recording.incidents()) == expected
    if not expected:
        assert vantorel.open(paced, rules=Rules.from_dict(rules or {})).incidents() == []


@pytest.fixture(scope="module")
def doorway(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Two robots driving at 0.3 m/s through one 1.2 m doorway 0.15 m off its middle: its jambs
    0.45 m left and 0.75 m right of each for 1.5 s (through the middle, no margin is broken)."""
    def ranges(t: float) -> np.ndarray:
        scan = np.full(360, 3.0, dtype=np.float32)
        if 3 <= t < 4.5:
            scan[[90, 270]] = 0.75, 0.45  # right and left
        return scan

    bag = Scenario()
    for robot in ("/robot1", "/robot2"):
        bag.laser(f"{robot}/scan", 10, 0, 8, ranges=ranges)
        bag.odometry(f"{robot}/odom", 20, 0, 8, velocity=lambda t: (0.3, 0.0))
    return bag.write(tmp_path_factory.mktemp("doorway") / "doorway")


@pytest.mark.parametrize(("robots", "near", "severity"), [
    ({"*": {"footprint_radius_m": 0.22}}, {}, None),
    # 0.05 m beyond a 0.40 m footprint for 1.5 s, 0.23 m beyond a 0.22 m one.
    ({"*": {"footprint_radius_m": 0.22}, "/robot2": {"footprint_radius_m": 0.40}},
     {"/robot2/scan": 0.40}, "medium"),
    ({"robot1": {"footprint_radius_m": 0.40}}, {"/robot1/scan": 0.40}, "medium"),
    ({"/robot*": {"footprint_radius_m": 0.40}}, {"/robot1/scan": 0.40, "/robot2/scan": 0.40},
     "medium"),
    # A robot that must keep 0.25 m free: 0.23 m is too little for it alone.
    ({"*": {"footprint_radius_m": 0.22}, "robot1": {"near_collision_clearance_m": 0.25}},
     {"/robot1/scan": 0.22}, "low"),
])
def test_a_doorway_is_a_near_collision_only_for_the_wider_robot(doorway: Path, robots: dict,
                                                                 near: dict,
                                                                 severity: str | None) -> None:
    found = [i for i in vantorel.open(doorway, rules={"robots": robots}).incidents()
             if i.kind == "near_collision"]
    assert {i.topic: i.evidence["footprint_radius_m"] for i in found} == pytest.approx(near)
    assert {i.severity for i in found} == ({severity} if severity else set())


def test_incident_settings_are_fixed_once_incidents_are_found(paced: Path) -> None:
    recording = vantorel.open(paced)
    recording.incidents()
    with pytest.raises(RuntimeError, match="before the incidents are found"):
        recording._handle.set_incident_settings([], [], [])
    with pytest.raises(ValueError, match="gap_threshold_ns of /scan cannot be -5"):
        vantorel.open(paced, decode=False)._handle.set_incident_settings(
            ["gap_threshold_ns"], ["/scan"], ["-5"])
