"""A gate for pipelines: `check` judges recordings by their rules, with an exit status.

Exit status 0 when every verdict holds, 1 when one fails, 2 when the rules or a bag cannot be
read (the other bags are still judged and written to the JUnit file).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import IO, Any

from vantorel._output_files import output_file
from vantorel.checks import CheckResult, check_mission, check_recording, write_junit
from vantorel.cli.common import (
    Commands,
    add_slice_options,
    load_recording,
    progress,
    rules_for,
)
from vantorel.recording import BagError, Recording
from vantorel.rules import SEVERITIES, Rules

OK, FAILED, UNREADABLE = 0, 1, 2


def add_rule_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("--rules", metavar="FILE",
                         help="the rules file (default: vantorel.yaml beside the bag or above)")
    command.add_argument("--fail-on", metavar="SEVERITY", choices=SEVERITIES, default=None,
                         help=f"exit 1 on an incident this severe or worse ({', '.join(SEVERITIES)})")


def _print_result(result: CheckResult, rules: Rules | None, out: IO[str]) -> None:
    source = f"rules {rules.source}" if rules is not None else "no rules file"
    if result.error is not None:
        print(f"{result.name}: cannot be read: {result.error}", file=out)
        return
    failed = sum(not v.passed for v in result.verdicts)
    print(f"{result.name} ({source}): {'holds' if not failed else f'{failed} failing'}",
          file=out)
    for verdict in result.verdicts:
        print(f"  {'ok  ' if verdict.passed else 'FAIL'}  {verdict.text}", file=out)


def command_check(args: argparse.Namespace, out: IO[str]) -> int:
    fail_on = args.fail_on or "high"
    shared = Rules.load(args.rules) if args.rules is not None else None
    judged: list[tuple[CheckResult, Rules | None]] = []
    recordings: list[Recording] = []
    for bag in args.paths:
        rules = shared if shared is not None else rules_for(bag, None)
        try:
            recording = load_recording(bag, rules=rules, args=args)
        except OSError as error:
            print(f"vantorel: error: {error}", file=sys.stderr)
            judged.append((CheckResult(Path(bag).name or bag, bag, error=str(error)), rules))
            continue
        with progress(f"checking {recording.name}"):
            judged.append((check_recording(recording, rules, fail_on=fail_on), rules))
        recordings.append(recording)
    if args.mission:
        mission_rules = judged[0][1] if judged else shared
        judged.append((check_mission(recordings, mission_rules), mission_rules))
    results = [result for result, _ in judged]
    if args.junit is not None:
        with output_file(args.junit, binary=True) as stream:
            write_junit(results, stream)
    if args.json:
        document: dict[str, Any] = {
            "passed": all(r.passed for r in results), "fail_on": fail_on,
            "results": [r.to_dict() for r in results]}
        json.dump(document, out, indent=2, ensure_ascii=False)
        out.write("\n")
    else:
        for number, (result, rules) in enumerate(judged):
            if number:
                print(file=out)
            _print_result(result, rules, out)
    if any(r.error is not None for r in results):
        return UNREADABLE
    return OK if all(r.passed for r in results) else FAILED


def register(commands: Commands) -> None:
    check = commands.add("check", command_check,
                         "judge recordings by their rules and incidents; exit 1 when one fails")
    check.add_argument("paths", metavar="PATH", nargs="+", help="bag files or bag folders")
    add_rule_options(check)
    add_slice_options(check)
    check.add_argument("--mission", action="store_true",
                       help="the bags are one mission's, recorded on several computers: "
                       "check how far apart they start and end")
    check.add_argument("--junit", metavar="FILE", help="also write the verdicts as JUnit XML")
    check.add_argument("--json", action="store_true", help="print the verdicts as JSON")

