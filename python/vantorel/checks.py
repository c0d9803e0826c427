"""Verdicts: whether a recording does what its rules ask, with what was measured.

A topic's own checks are computed from its receive times:
- rate_hz: messages per second over the topic's active span (its first message to its last,
  less its silences longer than five periods of rate_hz and half a second, which are gaps),
  held when within rate_hz x (1 ± tolerance, 0.1 unless set);
- required: the topic has messages from the recording's start to its end, silent at either end
  no longer than max_gap_s (else five periods of rate_hz, else half a second);
- max_gap_s: the longest silence between two messages, or after the last until the end;
- max_dropped: the share of expected messages missing, round(span / period) + 1 expected over
  the topic's first to last message (the period of rate_hz, else its median interval).
The recording's start and end are those of its topics other than log topics, whose lines come
during a shutdown too. Incidents hold for a kind while none reaches the severity to fail on.
"""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from statistics import median
from typing import IO, TYPE_CHECKING, Any

from vantorel.incidents import KINDS, Incident, utc_text_ns
from vantorel.rules import SEVERITIES, Rules, TopicRule

if TYPE_CHECKING:
    from vantorel.recording import Recording

__all__ = ["CheckResult", "Verdict", "check_mission", "check_recording", "fails_at",
           "write_junit"]

_NS = 1_000_000_000
_EDGE_FLOOR_S = 0.5
_EDGE_PERIODS = 5
DEFAULT_SKEW_S = 5.0
MISSION = "mission"


@dataclass(frozen=True, slots=True)
class Verdict:
    """One rule or one incident kind judged on one recording (or across a mission's bags)."""

    recording: str  # the bag's name; "mission" for the checks across bags
    check: str  # rate_hz, required, max_gap_s, max_dropped, max_*_skew_s, incidents
    subject: str  # the topic, the incident kind, or "mission"
    passed: bool
    text: str  # what was measured against what was expected
    measured: float | None = None
    expected: float | None = None
    incidents: tuple[Incident, ...] = field(default=(), repr=False)

    @property
    def name(self) -> str:
        return f"{self.subject} {self.check}" if self.check != "incidents" else \
            f"incidents {self.subject}"

    def to_dict(self) -> dict[str, Any]:
        return {"recording": self.recording, "check": self.check, "subject": self.subject,
                "passed": self.passed, "text": self.text, "measured": self.measured,
                "expected": self.expected, "incidents": [i.id for i in self.incidents]}


@dataclass(frozen=True, slots=True)
class CheckResult:
    """The verdicts of one recording, or the one line saying why it could not be read."""

    name: str
    path: str
    verdicts: tuple[Verdict, ...] = ()
    error: str | None = None
    recording_id: str | None = None

    @property
    def passed(self) -> bool:
        return self.error is None and all(v.passed for v in self.verdicts)

    def to_dict(self) -> dict[str, Any]:
        return {"name": self.name, "path": self.path, "recording_id": self.recording_id,
                "passed": self.passed, "error": self.error,
                "verdicts": [v.to_dict() for v in self.verdicts]}


def fails_at(severity: str, fail_on: str) -> bool:
    """Whether an incident of `severity` is at or above `fail_on`."""
    rank = SEVERITIES.index(severity) if severity in SEVERITIES else len(SEVERITIES)
    return rank >= SEVERITIES.index(fail_on)


# --- Measures ----------------------------------------------------------------------------------


def _hz(value: float) -> str:
    return f"{value:.0f}" if value >= 1000 else f"{value:.1f}" if value >= 1 else f"{value:.3g}"


def _g(value: float) -> str:
    return f"{value:g}"


def _s(value: float) -> str:
    return f"{value:.2f} s"


def _span(recording: Recording) -> tuple[int, int] | None:
    """First and last receive time (ns) of the recording's topics other than log topics,
    else of all of them."""
    rows = [(row.became, row.first_ns, row.last_ns) for row in recording._topic_rows
            if row.first_ns is not None and row.last_ns is not None]
    timed = [row for row in rows if row[0] != "log"] or rows
    if not timed:
        return None
    return min(first for _, first, _ in timed), max(last for _, _, last in timed)


def _active(times: Sequence[int], silence_ns: float) -> tuple[int, int]:
    """(intervals, nanoseconds) of the topic's active span: between consecutive messages,
    leaving out the silences longer than `silence_ns` (those are gaps, not its rate)."""
    intervals = active = 0
    for a, b in zip(times, times[1:]):
        if b - a <= silence_ns:
            intervals += 1
            active += b - a
    return intervals, active


def _period_ns(rule: TopicRule, times: Sequence[int]) -> float | None:
    if rule.rate_hz is not None:
        return _NS / rule.rate_hz
    steps = [b - a for a, b in zip(times, times[1:]) if b > a]
    return float(median(steps)) if steps else None


def _edge_ns(rule: TopicRule) -> float:
    if rule.max_gap_s is not None:
        return rule.max_gap_s * _NS
    if rule.rate_hz is not None:
        return max(_EDGE_FLOOR_S * _NS, _EDGE_PERIODS * _NS / rule.rate_hz)
    return _EDGE_FLOOR_S * _NS


def _topic_verdicts(bag: str, topic: str, rule: TopicRule, times: Sequence[int] | None,
                    span: tuple[int, int] | None) -> list[Verdict]:
    verdicts: list[Verdict] = []
    present = bool(times)

    def verdict(check: str, passed: bool, text: str, measured: float | None = None,
                expected: float | None = None) -> None:
        verdicts.append(Verdict(bag, check, topic, passed, f"{topic}: {text}", measured,
                                expected))

    if rule.required:
        if not times or span is None:
            verdict("required", False, "required, but the recording holds no message of it")
        else:
            edge = _edge_ns(rule)
            late, early = times[0] - span[0], span[1] - times[-1]
            if early > edge:
                verdict("required", False, f"stopped {_s(early / _NS)} before the recording's "
                        f"end (allowed {_s(edge / _NS)})", early / _NS, edge / _NS)
            elif late > edge:
                verdict("required", False, f"first message {_s(late / _NS)} after the "
                        f"recording's start (allowed {_s(edge / _NS)})", late / _NS, edge / _NS)
            else:
                verdict("required", True, f"present from start to end ({len(times)} messages)")
    if not present:
        # A topic that is not there is judged by `required` alone: no rate, gap or drop of it.
        return verdicts
    assert times is not None
    if rule.rate_hz is not None:
        expected = rule.rate_hz
        tolerance = rule.tolerance if rule.tolerance is not None else 0.1
        wanted = f"expected {_g(expected)} Hz ± {_g(round(tolerance * 100, 6))}%"
        intervals, active = _active(times, max(_EDGE_FLOOR_S * _NS, _EDGE_PERIODS * _NS /
                                               expected))
        if active <= 0:
            verdict("rate_hz", False, f"{len(times)} message{'s' if len(times) != 1 else ''}, "
                    f"no interval to measure a rate on; {wanted}", None, expected)
        else:
            rate = intervals * _NS / active
            passed = abs(rate - expected) <= tolerance * expected * (1 + 1e-9)
            verdict("rate_hz", passed, f"{_hz(rate)} Hz, {wanted}", rate, expected)
    if rule.max_gap_s is not None:
        end = span[1] if span is not None else times[-1]
        longest, at = 0, times[0]
        for a, b in zip(times, [*times[1:], max(end, times[-1])]):
            if b - a > longest:
                longest, at = b - a, a
        limit = rule.max_gap_s
        where = f" from {utc_text_ns(at)}" if longest > 0 else ""
        verdict("max_gap_s", longest <= limit * _NS,
                f"longest silence {_s(longest / _NS)}{where}, allowed {_g(limit)} s",
                longest / _NS, limit)
    if rule.max_dropped is not None:
        period = _period_ns(rule, times)
        if period is None or period <= 0:
            verdict("max_dropped", True, f"{len(times)} messages, no interval to judge",
                    0.0, rule.max_dropped)
        else:
            expected_count = round((times[-1] - times[0]) / period) + 1
            missing = max(0, expected_count - len(times))
            share = missing / expected_count
            verdict("max_dropped", share <= rule.max_dropped + 1e-12,
                    f"{share:.1%} dropped ({missing} of {expected_count} expected), "
                    f"allowed {rule.max_dropped:.1%}", share, rule.max_dropped)
    return verdicts


def _incident_verdicts(bag: str, incidents: Sequence[Incident], fail_on: str) -> list[Verdict]:
    kinds = list(KINDS) + sorted({i.kind for i in incidents} - set(KINDS))
    verdicts = []
    for kind in kinds:
        of_kind = [i for i in incidents if i.kind == kind]
        failing = [i for i in of_kind if fails_at(i.severity, fail_on)]
        if failing:
            listed = "; ".join(f"{i.summary} ({i.severity}, {utc_text_ns(i.start_ns)})"
                               for i in failing)
            text = f"{kind}: {len(failing)} at or above {fail_on}: {listed}"
        elif of_kind:
            text = f"{kind}: {len(of_kind)} below {fail_on}"
        else:
            text = f"{kind}: none"
        verdicts.append(Verdict(bag, "incidents", kind, not failing, text, float(len(failing)),
                                0.0, tuple(failing or of_kind)))
    return verdicts


def check_recording(recording: Recording, rules: Rules | None = None, *,
                    fail_on: str = "high") -> CheckResult:
    """Every topic rule of `rules` that concerns the recording, and every incident kind."""
    if fail_on not in SEVERITIES:
        raise ValueError(f"fail_on must be one of {', '.join(SEVERITIES)}, not {fail_on!r}")
    rules = rules if rules is not None else Rules()
    span = _span(recording)
    names = [t.name for t in recording.topics]
    verdicts: list[Verdict] = []
    for name, rule in rules.checked_topics(names):
        times = recording.topic_times(name) if name in names else None
        verdicts.extend(_topic_verdicts(recording.name, name, rule, times, span))
    verdicts.extend(_incident_verdicts(recording.name, recording.incidents(), fail_on))
    return CheckResult(recording.name, str(recording.path), tuple(verdicts),
                       recording_id=recording.id)


def check_mission(recordings: Sequence[Recording], rules: Rules | None = None) -> CheckResult:
    """How far apart the bags of one mission, recorded on several computers, start and end
    (limits from the rules' mission, else DEFAULT_SKEW_S)."""
    rules = rules if rules is not None else Rules()
    spans = [(r.name, _span(r)) for r in recordings]
    known = [(name, s) for name, s in spans if s is not None]
    verdicts = []
    empty = [name for name, s in spans if s is None]
    if empty:
        verdicts.append(Verdict(MISSION, "bags", MISSION, False,
                                f"mission: {', '.join(empty)} hold no message to time"))
    limits = (("start", 0, rules.mission.max_start_skew_s),
              ("end", 1, rules.mission.max_end_skew_s))
    for edge, index, limit in limits:
        limit = limit if limit is not None else DEFAULT_SKEW_S
        check = f"max_{edge}_skew_s"
        if len(known) < 2:
            verdicts.append(Verdict(MISSION, check, MISSION, False,
                                    f"mission: {len(known)} bag to compare, need two or more"))
            continue
        first = min(known, key=lambda k: k[1][index])
        last = max(known, key=lambda k: k[1][index])
        skew = (last[1][index] - first[1][index]) / _NS
        verb = "started" if edge == "start" else "ended"
        text = (f"mission {edge} skew {_s(skew)} ({last[0]} {verb} {_s(skew)} after "
                f"{first[0]}), allowed {_g(limit)} s")
        verdicts.append(Verdict(MISSION, check, MISSION, skew <= limit + 1e-9, text, skew,
                                limit))
    return CheckResult(MISSION, ", ".join(str(r.path) for r in recordings), tuple(verdicts))


# --- JUnit XML ---------------------------------------------------------------------------------

_NOT_XML = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _xml_text(text: str) -> str:
    """Text XML 1.0 can hold: characters it forbids (control characters) become U+FFFD."""
    return _NOT_XML.sub("\ufffd", text)


def junit_tree(results: Iterable[CheckResult]) -> ET.ElementTree:
    """One test suite per recording, one test case per rule and per incident kind."""
    results = list(results)
    root = ET.Element("testsuites", name="vantorel check")
    total = failed = errors = 0
    for result in results:
        suite = ET.SubElement(root, "testsuite", name=_xml_text(result.name))
        properties = ET.SubElement(suite, "properties")
        ET.SubElement(properties, "property", name="path", value=_xml_text(result.path))
        if result.recording_id:
            ET.SubElement(properties, "property", name="recording_id",
                          value=result.recording_id)
        cases = len(result.verdicts) + (1 if result.error else 0)
        failures = sum(not v.passed for v in result.verdicts)
        suite.set("tests", str(cases))
        suite.set("failures", str(failures))
        suite.set("errors", "1" if result.error else "0")
        if result.error:
            case = ET.SubElement(suite, "testcase", classname=_xml_text(result.name),
                                 name="open")
            ET.SubElement(case, "error", message=_xml_text(result.error), type="unreadable")
        for verdict in result.verdicts:
            case = ET.SubElement(suite, "testcase", classname=_xml_text(result.name),
                                 name=_xml_text(verdict.name))
            if not verdict.passed:
                failure = ET.SubElement(case, "failure", message=_xml_text(verdict.text),
                                        type=verdict.check)
                lines = [verdict.text, *(f"{i.id}: {i.summary} [{i.severity}] "
                                         f"{utc_text_ns(i.start_ns)} .. {utc_text_ns(i.end_ns)}"
                                         for i in verdict.incidents)]
                failure.text = _xml_text("\n".join(lines))
            else:
                ET.SubElement(case, "system-out").text = _xml_text(verdict.text)
        total += cases
        failed += failures
        errors += 1 if result.error else 0
    root.set("tests", str(total))
    root.set("failures", str(failed))
    root.set("errors", str(errors))
    tree = ET.ElementTree(root)
    ET.indent(tree)
    return tree


def write_junit(results: Iterable[CheckResult], stream: IO[bytes]) -> None:
    """The JUnit XML of the results, UTF-8 with its declaration."""
    stream.write(b'<?xml version="1.0" encoding="UTF-8"?>\n')
    junit_tree(results).write(stream, encoding="utf-8", xml_declaration=False)
    stream.write(b"\n")
