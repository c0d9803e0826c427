"""Looking into one recording: `info` (its own module), `failures`, `why`."""

from __future__ import annotations

import argparse
import json
import os
import re
from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any

from vantorel.checks import fails_at
from vantorel.cli import info, specified
from vantorel.cli.check import add_rule_options
from vantorel.cli.common import (
    PROGRAM,
    Commands,
    UsageError,
    each_bag,
    indented,
    add_slice_options,
    load_recording,
    parse_recording_time,
    progress,
)
from vantorel.incidents import (
    Incident,
    fold_repeats,
    incident_dicts,
    print_incidents,
    utc_text_ns,
    write_incidents_csv,
)
from vantorel.layout import Bag, recordings
from vantorel.recording import Recording, Topic
from vantorel.summary import BagSummary, summarize, summary_dict
from vantorel.recording import open as open_recording
from vantorel.texts import print_table


def print_diagnosis(recording: Recording, incidents: Sequence[Incident], out: IO[str]) -> None:
    """The incidents table, then each incident's explanation and ROS 2 steps. A fault met
    again (see `fold_repeats`) is one entry with its count, place and times, told by its
    worst incident."""
    checked = recording.checked
    if not incidents:
        print(f"{recording.name}: ", end="", file=out)
        print_incidents(incidents, out, checked=checked)
        return
    repeats = fold_repeats(incidents, getattr(recording, "incident_place", None))
    count = f"{len(incidents)} incident{'s' if len(incidents) != 1 else ''}"
    folded = ""
    if len(repeats) < len(incidents):
        folded = f", {len(repeats)} fault{'s' if len(repeats) != 1 else ''}"
    print(f"{count}{folded} in {recording.name} ({checked.get('text', '')}):\n", file=out)
    print_incidents(incidents, out, checked=checked, repeats=repeats)
    shown = [repeat.worst for repeat in repeats]
    # An explanation met again is told once, under its first incident, naming the others.
    first: dict[str, int] = {}
    again: dict[int, list[int]] = {}
    for number, incident in enumerate(shown, start=1):
        if incident.explanation:
            earlier = first.setdefault(incident.explanation, number)
            if earlier != number:
                again.setdefault(earlier, []).append(number)
    for number, (incident, repeat) in enumerate(zip(shown, repeats, strict=True), start=1):
        where = incident.topic or "several topics"
        print(f"\n{number}. {incident.kind} on {where}, {incident.severity}:"
              f" {incident.summary}", file=out)
        if repeat.count > 1:
            print(indented(f"{repeat.text()}, at {repeat.times_text()}; the gravest below"),
                  file=out)
        earlier = first.get(incident.explanation, number)
        if earlier == number:
            if incident.explanation:
                print(indented(incident.explanation), file=out)
            if number in again:
                others = again[number]
                print(f"   (same for incident{'s' if len(others) > 1 else ''}"
                      f" {', '.join(map(str, others))})", file=out)
        else:
            print(f"   (explained under incident {earlier})", file=out)
            if tuple(incident.actions) == tuple(shown[earlier - 1].actions):
                continue
        for action in incident.actions:
            print(f"   - {action}", file=out)


def command_failures(args: argparse.Namespace, out: IO[str]) -> int:
    recording = load_recording(args.bag, args=args)
    with progress("diagnosing"):
        incidents = recording.incidents()
    if args.csv:
        write_incidents_csv(incidents, out)
    elif args.json:
        repeats = [r.to_dict() for r in fold_repeats(incidents, recording.incident_place)
                   if r.count > 1]
        document = {"recording": recording.name, "recording_id": recording.id,
                    "checked": recording.checked,
                    "incidents": incident_dicts(incidents), "repeats": repeats}
        json.dump(document, out, indent=2, ensure_ascii=False)
        out.write("\n")
    else:
        print_diagnosis(recording, incidents, out)
    if args.fail_on is not None and any(fails_at(i.severity, args.fail_on) for i in incidents):
        return 1
    return 0


def _rate_text(rate: Any) -> str:
    return "-" if rate is None else f"{rate:.1f}"


def print_why(why: dict[str, Any], out: IO[str]) -> None:
    """The evidence of `Recording.why`, most telling first."""
    asked = utc_text_ns(why["asked_ns"])
    incident = why.get("incident")
    if incident is None:
        print(f"No incident in the recording; the evidence around {asked}:", file=out)
    else:
        where = "inside it" if why.get("distance_s", 0.0) == 0.0 else \
            f"{why['distance_s']:.3f} s away"
        span = (f"{utc_text_ns(incident['start_ns'])} to {utc_text_ns(incident['end_ns'])}"
                f" ({(incident['end_ns'] - incident['start_ns']) / 1e6:.0f} ms)")
        holding = why.get("containing", [])
        if len(holding) > 1:
            print(f"{len(holding)} incidents hold {asked}; the most specific first:", file=out)
        print(f"The incident {'at' if where == 'inside it' else 'nearest to'} {asked}"
              f" ({where}):", file=out)
        print(f"  {incident['kind']} on {incident['topic'] or 'several topics'},"
              f" {incident['severity']}, from {span}", file=out)
        print(indented(incident["summary"], "  "), file=out)
    findings = sorted(why.get("findings", []), key=lambda finding: finding["rank"])
    if findings:
        print("\nWhat the evidence says, most telling first:", file=out)
        for number, finding in enumerate(findings, start=1):
            print(indented(finding["text"], f"  {number}. ", "     "), file=out)
    topics = why.get("topics", [])
    if topics:
        window = why.get("window_s", 0.0)
        print(f"\nTopics (messages per second in the {window:g} s before, during and"
              " after):", file=out)
        rows = [("  topic", "usual", "before", "during", "after", "paused")]
        rows += [("  " + topic["topic"], _rate_text(topic.get("median_rate_hz")),
                  _rate_text(topic.get("rate_before_hz")), _rate_text(topic.get("rate_during_hz")),
                  _rate_text(topic.get("rate_after_hz")), "yes" if topic.get("paused") else "no")
                 for topic in topics]
        print_table(rows, out)
    for log in why.get("logs", []):
        print(f"\nlog {utc_text_ns(log['time_ns'])} (recording"
              f" +{log['seconds_from_recording_start']:.3f} s, incident"
              f" {log['seconds_from_incident_start']:+.3f} s) {log['level_text']} {log['node']}:"
              f" {log['message']}", file=out)
    for status in why.get("diagnostics", []):
        print(f"\ndiagnostic {utc_text_ns(status['time_ns'])} {status['name']}:"
              f" {status['level_text']} {status['message']}", file=out)


def command_why(args: argparse.Namespace, out: IO[str]) -> int:
    moment = parse_recording_time(args.time)
    recording = load_recording(args.bag, args=args)
    with progress("gathering evidence"):
        evidence = recording.why(moment)
    if args.json:
        json.dump(evidence, out, indent=2, ensure_ascii=False)
        out.write("\n")
    else:
        print_why(evidence, out)
    return 0


def register(commands: Commands) -> None:
    info.register(commands)

    failures = commands.add(
        "failures", command_failures, "incidents: what went wrong, where, when, why",
        specified=(specified.command_failures_specified,
                   "the detected failures, explained, with actions,"))
    failures.add_argument("bag", metavar="BAG")
    form = failures.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print them as JSON for scripts")
    form.add_argument("--csv", action="store_true",
                      help="print the incidents as CSV, one row each (with --specified, the "
                           "failures)")
    add_rule_options(failures)
    add_slice_options(failures)

    why = commands.add(
        "why", command_why, "the evidence around the incident at or nearest to TIME",
        specified=(specified.command_why_specified,
                   "the root-cause analysis of the event nearest to TIME"))
    why.add_argument("bag", metavar="BAG")
    why.add_argument(
        "time", metavar="TIME", help="Unix seconds, RFC 3339 such as 2024-03-01T12:00:08Z, or"
        " an offset from the start: +300, 300s, 5:00"
    )
    why.add_argument("--json", action="store_true", help="print the evidence as JSON")
    why.add_argument("--rules", metavar="FILE",
                     help="the rules file (default: vantorel.yaml beside the bag or above)")
    add_slice_options(why)
    # A negative TIME in any float form (-1e9, -.5, -inf) is a value, not an option.
    why._negative_number_matcher = re.compile(
        r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$|^-(inf|infinity|nan)$", re.I)
