"""The `--specified` forms: what the module's specified methods answer for the one SQLite
file `Mission.from_ros_bag` reads."""

from __future__ import annotations

import argparse
import json
import os
from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any

from vantorel._private import native
from vantorel._core import Failure, Mission
from vantorel._output_files import refuse_bag_target
from vantorel.cli.common import (
    UsageError,
    each_bag,
    indented,
    parse_time,
    progress,
)
from vantorel.cli.outputs import write_export
from vantorel.frames import write_failures_csv
from vantorel.layout import one_recording
from vantorel.texts import print_table, utc_text


def resolve_bag(argument: str) -> Path:
    """The database to load for BAG: the file itself, or the one .db3 of a bag folder."""
    if not argument:
        raise UsageError("BAG is empty; give the path of a bag file or folder")
    path = Path(argument)
    if not path.is_dir():
        return path  # the reader reports a missing or unreadable file in its own words
    bag = one_recording(path)
    names = [file.name for file in bag.files]
    if len(names) > 1:
        raise UsageError(
            f"bag folder {argument} is split into {len(names)} files ({', '.join(names)});"
            " give the path of the one to load"
        )
    if not names[0].endswith(".db3"):
        raise UsageError(
            f"bag folder {argument} holds no .db3 file, only {names[0]};"
            " only uncompressed SQLite bags can be read"
        )
    return bag.files[0]


def load(argument: str) -> Mission:
    path = resolve_bag(argument)
    with progress(f"loading {path}"):
        # Any name the file system holds, also one that is not UTF-8.
        return native.open_mission(path)


def detect(mission: Mission) -> list[Failure]:
    with progress("detecting failures"):
        return mission.detect_failures()


def command_info_specified(args: argparse.Namespace, out: IO[str]) -> int:
    return each_bag(args.bags, out, _info_specified)


def _info_specified(argument: str, out: IO[str]) -> None:
    mission = load(argument)
    duration = mission.duration_seconds()
    sensors = mission.get_available_sensors()
    print(f"bag:       {resolve_bag(argument)}", file=out)
    print(f"mission:   {mission.name()}", file=out)
    print(f"id:        {mission.mission_id()}", file=out)
    print(f"duration:  {'no events' if duration is None else f'{duration} s'}", file=out)
    print(f"events:    {mission.event_count()}", file=out)
    print(f"sensors:   {', '.join(sensors) if sensors else 'none'}", file=out)
    # Kinds with equal counts come in no defined order; by name they read the same every time.
    counts = sorted(mission.get_event_counts(), key=lambda pair: (-pair[1], pair[0]))
    if counts:
        print("\nevents by kind:", file=out)
        print_table([("  " + kind, str(count)) for kind, count in counts], out)


def _failure_details(mission: Mission, failures: Sequence[Failure]) -> list[dict[str, Any]]:
    details: list[dict[str, Any]] = []
    # The failure that the module explains at each one's time: a failure detected in the same
    # millisecond as an earlier one cannot be explained on its own.
    owners = native.answering_failures(failures)
    for number, (failure, owner) in enumerate(zip(failures, owners, strict=True), start=1):
        record: dict[str, Any] = {
            "number": number,
            "id": failure.get_id(),
            "failure_type": failure.get_failure_type(),
            "time_utc": utc_text(failure.get_timestamp()),
            "timestamp": failure.get_timestamp(),
            "severity": failure.get_severity(),
            "confidence": failure.get_confidence(),
            "description": failure.get_description(),
            "affected_systems": failure.get_affected_systems(),
            "evidence": dict(sorted(failure.get_evidence().items())),
            "explanation": None,
            "actions": [],
            "same_moment_as": None,
        }
        if owner == number - 1:
            record["explanation"] = mission.explain_failure(failure.get_timestamp())
            record["actions"] = [
                {
                    "priority": action.get_priority(),
                    "description": action.get_description(),
                    "impact": action.get_impact(),
                    "complexity": action.get_complexity(),
                    "implementation": action.get_implementation(),
                }
                for action in mission.recommend_actions(failure.get_timestamp())
            ]
        else:
            record["same_moment_as"] = owner + 1
        details.append(record)
    return details


def print_failures(mission: Mission, failures: Sequence[Failure], out: IO[str]) -> None:
    if not failures:
        print(f"No failures detected in {mission.name()}.", file=out)
        return
    count = f"{len(failures)} failure{'s' if len(failures) != 1 else ''}"
    print(f"{count} detected in {mission.name()}:\n", file=out)
    rows = [("#", "time (UTC)", "type", "severity", "confidence", "description")]
    rows += [
        (
            str(number),
            utc_text(failure.get_timestamp()),
            failure.get_failure_type(),
            failure.get_severity(),
            f"{failure.get_confidence():.2f}",
            failure.get_description(),
        )
        for number, failure in enumerate(failures, start=1)
    ]
    print_table(rows, out)
    with progress("explaining"):
        details = _failure_details(mission, failures)
    for record in details:
        print(f"\n{record['number']}. {record['failure_type']} at {record['time_utc']}", file=out)
        if record["same_moment_as"] is not None:
            print(
                indented(
                    f"Detected in the same millisecond as failure {record['same_moment_as']},"
                    " which is the one explained for this moment."
                ),
                file=out,
            )
            continue
        print(indented(record["explanation"]), file=out)
        first = next((a for a in record["actions"] if a["priority"] == "P0"), None)
        if first is not None:
            print(
                f"   P0 action: {first['description']}"
                f" (impact {first['impact']}, {first['complexity']} to do)",
                file=out,
            )
            print(indented(first["implementation"], "      "), file=out)


def command_failures_specified(args: argparse.Namespace, out: IO[str]) -> int:
    mission = load(args.bag)
    failures = detect(mission)
    if args.csv:
        write_failures_csv(failures, out)
    elif args.json:
        with progress("explaining"):
            details = _failure_details(mission, failures)
        document = {
            "mission": mission.name(),
            "mission_id": mission.mission_id(),
            "failures": details,
        }
        json.dump(document, out, indent=2, ensure_ascii=False)
        out.write("\n")
    else:
        print_failures(mission, failures, out)
    return 0


def command_why_specified(args: argparse.Namespace, out: IO[str]) -> int:
    moment = parse_time(args.time)
    mission = load(args.bag)
    with progress("tracing root causes"):
        analysis = mission.analyze_failure(moment)
    hypotheses = analysis.get_hypotheses()
    analysed = hypotheses[0].get_causal_chain()[-1] if hypotheses else "?"
    print(f"Root causes of {analysed}, the event nearest to {utc_text(moment)}:", file=out)
    confidence = analysis.get_diagnostic_confidence()
    print(f"\nprimary hypothesis (confidence {confidence:.2f}):", file=out)
    print(indented(analysis.get_primary_hypothesis()), file=out)
    print(f"\n{len(hypotheses)} ranked hypotheses:", file=out)
    for rank, hypothesis in enumerate(hypotheses, start=1):
        chain = " -> ".join(hypothesis.get_causal_chain())
        print(f"{rank:>3}. confidence {hypothesis.get_confidence():.2f}  chain {chain}", file=out)
        print(indented(hypothesis.get_description(), "     "), file=out)
    return 0


def command_export_specified(args: argparse.Namespace, out: IO[str]) -> int:
    if args.output is not None:
        refuse_bag_target(args.output, [Path(os.fsdecode(args.bag))])
    return write_export(load(args.bag), args, out, [Path(os.fsdecode(args.bag))])
