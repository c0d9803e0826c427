"""`vantorel at`: the state of every robot at one instant."""

from __future__ import annotations

import argparse
import json
import re
from typing import IO

from vantorel.cli.common import Commands, add_slice_options, load_recording, progress
from vantorel.incidents import utc_text_ns
from vantorel.state import State, level_text, reading_rows


def _age(seconds: float) -> str:
    return f"({seconds:.3f} s old)"


def print_state(state: State, out: IO[str]) -> None:
    """Each robot's readings with their ages, then incidents, diagnostics and log lines."""
    print(f"{utc_text_ns(state.time_ns)}, {state.offset:.3f} s from the start", file=out)
    for name, robot in state.robots.items():
        print(f"\n{name}", file=out)
        for slot, topic, text, age in reading_rows(robot):
            if topic is None:
                print(f"  {slot:<9} none: {text}", file=out)
            else:
                print(f"  {slot:<9} {text}  {topic} {_age(age or 0.0)}", file=out)
    if state.incidents:
        print("\nIncidents under way:", file=out)
        for incident in state.incidents:
            print(f"  {incident.kind} on {incident.topic or 'several topics'} since"
                  f" {utc_text_ns(incident.start_ns)}: {incident.summary}", file=out)
    if state.diagnostics:
        print("\nDiagnostics:", file=out)
        for d in state.diagnostics:
            stale = f" stale: {d.stale}" if d.stale else ""
            print(f"  {d.level_text:<5} {d.name}: {d.message} {_age(d.age)}{stale}", file=out)
    if state.logs:
        print("\nLog lines up to then:", file=out)
        for log in state.logs:
            print(f"  {utc_text_ns(log.time_ns)} {level_text(log.level):<5} {log.node}:"
                  f" {log.message}", file=out)


def command_at(args: argparse.Namespace, out: IO[str]) -> int:
    recording = load_recording(args.bag, args=args)
    with progress("indexing"):
        state = recording.at(args.time)
    if args.json:
        json.dump(state.to_dict(), out, indent=2, ensure_ascii=False)
        out.write("\n")
    else:
        print_state(state, out)
    return 0


def register(commands: Commands) -> None:
    at = commands.add("at", command_at, "the state of every robot at TIME")
    at.add_argument("bag", metavar="BAG")
    at.add_argument("time", metavar="TIME", help="Unix seconds, RFC 3339 such as"
                    " 2024-03-01T12:00:08Z, or an offset from the start: +300, 300s, 5:00")
    at.add_argument("--json", action="store_true", help="print the state as JSON")
    add_slice_options(at)
    at._negative_number_matcher = re.compile(r"^-(\d+\.?\d*|\.\d+)$")
