"""The `vantorel` command: look into a ROS 2 bag from the shell.

Every subcommand opens the bag with `vantorel.open` (any storage, compression or split,
as a file or a bag folder) and prints what the recording and its incidents say;
`--specified` prints what the module's specified methods answer for the one SQLite file
`Mission.from_ros_bag` reads. Errors end the command with one line on stderr and exit
status 1 (2 for a misused command line, 130 when interrupted).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import sys
import tempfile
import textwrap
import time
from collections.abc import Callable, Iterator, Sequence
from datetime import datetime
from pathlib import Path
from typing import IO, Any

from vantorel import __version__
from vantorel._core import Failure, Mission
from vantorel.recording import Recording, Topic
from vantorel.recording import open as open_recording
from vantorel._extras import MissingExtra
from vantorel.frames import utc_datetime, write_failures_csv
from vantorel.incidents import (
    Incident,
    incident_dicts,
    print_incidents,
    utc_text_ns,
    write_incidents_csv,
)
from vantorel.sample import write_sample_bag

PROGRAM = "vantorel"
WRAP = 78


class UsageError(Exception):
    """A problem with what the user asked for, reported as one line."""


# --- Finding and loading the bag -------------------------------------------------------------


def resolve_bag(argument: str) -> Path:
    """The database to load for BAG: the file itself, or the one .db3 of a bag folder."""
    path = Path(argument)
    if not path.is_dir():
        return path  # the reader reports a missing or unreadable file in its own words
    databases = sorted(path.glob("*.db3"))
    if len(databases) == 1:
        return databases[0]
    if len(databases) > 1:
        names = ", ".join(database.name for database in databases)
        raise UsageError(
            f"bag folder {argument} is split into {len(databases)} files ({names});"
            " give the path of the one to load"
        )
    others = sorted(
        entry.name for entry in path.iterdir() if entry.name.endswith((".db3.zstd", ".mcap"))
    )
    if others:
        raise UsageError(
            f"bag folder {argument} holds no .db3 file, only {', '.join(others)};"
            " only uncompressed SQLite bags can be read"
        )
    what = "bag folder" if (path / "metadata.yaml").exists() else "folder"
    raise UsageError(f"{what} {argument} holds no .db3 file")


@contextlib.contextmanager
def progress(message: str) -> Iterator[None]:
    """Shows `message` on a terminal while a step runs, and its time when that took a second.

    The module holds the interpreter lock for the whole of a step, so nothing can
    tick during it: the line is written before and settled after."""
    stream = sys.stderr
    if not stream.isatty():
        yield
        return
    stream.write(f"{message} ...")
    stream.flush()
    started = time.monotonic()
    try:
        yield
    finally:
        elapsed = time.monotonic() - started
        if elapsed >= 1.0:
            stream.write(f"\r{message} ... {elapsed:.1f} s\n")
        else:
            stream.write("\r\033[K")
        stream.flush()


def load(argument: str) -> Mission:
    path = resolve_bag(argument)
    with progress(f"loading {path}"):
        return Mission.from_ros_bag(str(path))


def load_recording(argument: str) -> Recording:
    with progress(f"loading {argument}"):
        return open_recording(os.fsencode(argument))


def detect(mission: Mission) -> list[Failure]:
    with progress("detecting failures"):
        return mission.detect_failures()


# --- Text forms --------------------------------------------------------------------------------


def utc_text(unix_seconds: float) -> str:
    """RFC 3339 UTC to the millisecond, a form that `why` accepts back."""
    return utc_datetime(unix_seconds).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def parse_time(text: str) -> float:
    """Unix seconds from a number or an RFC 3339 date and time with offset."""
    try:
        seconds = float(text)
    except ValueError:
        pass
    else:
        if not math.isfinite(seconds):
            raise UsageError(f"TIME must be finite, not {text}")
        return seconds
    try:
        moment = datetime.fromisoformat(text)
    except ValueError:
        raise UsageError(
            f"TIME {text!r} is neither Unix seconds nor an RFC 3339 date and time"
            " (such as 2024-03-01T12:00:08.5Z)"
        ) from None
    if moment.tzinfo is None:
        raise UsageError(f"TIME {text!r} has no offset; add Z for UTC or +HH:MM")
    return moment.timestamp()


def indented(text: str, prefix: str = "   ") -> str:
    return textwrap.fill(text, WRAP, initial_indent=prefix, subsequent_indent=prefix)


def _print_table(rows: Sequence[Sequence[str]], out: IO[str]) -> None:
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [cell.ljust(width) for cell, width in zip(row, widths, strict=False)]
        print("  ".join([*cells, row[-1]]).rstrip(), file=out)


# --- Subcommands -------------------------------------------------------------------------------


def _size_text(size: int) -> str:
    if size < 1000:
        return f"{size} B"
    value = float(size)
    for unit in ("kB", "MB", "GB"):
        value /= 1000
        if value < 1000:
            break
    return f"{value:.1f} {unit}"


def topic_rows(topics: Sequence[Topic]) -> list[tuple[str, ...]]:
    rows: list[tuple[str, ...]] = [
        ("topic", "type", "count", "rate", "size", "became", "robot", "undecodable")]
    for topic in topics:
        rate = f"{topic.rate_hz:.1f} Hz" if topic.rate_hz is not None else "-"
        became = topic.became if topic.decoded or topic.became == "skipped" else \
            f"{topic.became} (timing only)"
        rows.append((topic.name, topic.type, str(topic.count), rate, _size_text(topic.bytes),
                     became, topic.robot, str(topic.undecodable)))
    return rows


def command_info(args: argparse.Namespace, out: IO[str]) -> int:
    if args.specified:
        return command_info_specified(args, out)
    recording = load_recording(args.bag)
    files = len(recording.files)
    storage = f"{recording.storage}, {files} file{'s' if files != 1 else ''}"
    if recording.compression:
        storage += f", {recording.compression}"
    print(f"bag:        {args.bag}", file=out)
    print(f"storage:    {storage}", file=out)
    print(f"recording:  {recording.name}", file=out)
    print(f"id:         {recording.id}", file=out)
    if recording.start_ns is None or recording.end_ns is None:
        print("duration:   no messages", file=out)
    else:
        print(f"start:      {utc_text_ns(recording.start_ns)}", file=out)
        print(f"end:        {utc_text_ns(recording.end_ns)}", file=out)
        print(f"duration:   {recording.duration:.3f} s", file=out)
    print(f"robots:     {', '.join(recording.robots) if recording.robots else 'none'}", file=out)
    print(f"events:     {recording.mission.event_count()}", file=out)
    sensors = recording.mission.get_available_sensors()
    print(f"sensors:    {', '.join(sensors) if sensors else 'none'}", file=out)
    if recording.unread_tail_bytes:
        print(f"unread:     {recording.unread_tail_bytes} bytes at the end (file cut short)",
              file=out)
    if recording.topics:
        print(file=out)
        _print_table(topic_rows(recording.topics), out)
    for warning in recording.warnings:
        print(f"warning: {warning}", file=sys.stderr)
    return 0


def command_info_specified(args: argparse.Namespace, out: IO[str]) -> int:
    mission = load(args.bag)
    duration = mission.duration_seconds()
    sensors = mission.get_available_sensors()
    print(f"bag:       {resolve_bag(args.bag)}", file=out)
    print(f"mission:   {mission.name()}", file=out)
    print(f"id:        {mission.mission_id()}", file=out)
    print(f"duration:  {'no events' if duration is None else f'{duration} s'}", file=out)
    print(f"events:    {mission.event_count()}", file=out)
    print(f"sensors:   {', '.join(sensors) if sensors else 'none'}", file=out)
    # Kinds with equal counts come in no defined order; by name they read the same every time.
    counts = sorted(mission.get_event_counts(), key=lambda pair: (-pair[1], pair[0]))
    if counts:
        print("\nevents by kind:", file=out)
        _print_table([("  " + kind, str(count)) for kind, count in counts], out)
    return 0


def _explained_by(failures: Sequence[Failure]) -> list[int]:
    """For each failure, the index of the failure that the module explains at its time.

    The module picks the first failure, in detection order, within the same
    millisecond as the time asked about, so a failure detected in the same
    millisecond as an earlier one cannot be explained on its own."""
    stamps = [failure.get_timestamp() for failure in failures]
    return [
        next(j for j in range(i + 1) if abs(stamps[j] - stamps[i]) < 0.001)
        for i in range(len(stamps))
    ]


def _failure_details(mission: Mission, failures: Sequence[Failure]) -> list[dict[str, Any]]:
    details: list[dict[str, Any]] = []
    owners = _explained_by(failures)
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
    _print_table(rows, out)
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


def print_diagnosis(recording: Recording, incidents: Sequence[Incident], out: IO[str]) -> None:
    """The incidents table, then each incident's explanation and ROS 2 steps."""
    checked = recording.checked()
    if not incidents:
        print(f"{recording.name}: ", end="", file=out)
        print_incidents(incidents, out, checked=checked)
        return
    count = f"{len(incidents)} incident{'s' if len(incidents) != 1 else ''}"
    print(f"{count} in {recording.name} ({checked.get('text', '')}):\n", file=out)
    print_incidents(incidents, out, checked=checked)
    for number, incident in enumerate(incidents, start=1):
        where = incident.topic or "several topics"
        print(f"\n{number}. {incident.kind} on {where}, {incident.severity}:"
              f" {incident.summary}", file=out)
        print(indented(incident.explanation), file=out)
        for action in incident.actions:
            print(f"   - {action}", file=out)


def command_failures(args: argparse.Namespace, out: IO[str]) -> int:
    if args.specified:
        return command_failures_specified(args, out)
    recording = load_recording(args.bag)
    with progress("diagnosing"):
        incidents = recording.incidents()
    if args.csv:
        write_incidents_csv(incidents, out)
    elif args.json:
        document = {"recording": recording.name, "recording_id": recording.id,
                    "checked": recording.checked(),
                    "incidents": incident_dicts(incidents)}
        json.dump(document, out, indent=2, ensure_ascii=False)
        out.write("\n")
    else:
        print_diagnosis(recording, incidents, out)
    return 0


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


def _print_evidence(value: Any, out: IO[str], indent: int = 3) -> None:
    pad = " " * indent
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                print(f"{pad}{key}:", file=out)
                _print_evidence(item, out, indent + 2)
            else:
                print(f"{pad}{key}: {item}", file=out)
    elif isinstance(value, list):
        for item in value:
            if isinstance(item, (dict, list)):
                print(f"{pad}-", file=out)
                _print_evidence(item, out, indent + 2)
            else:
                print(f"{pad}- {item}", file=out)
    else:
        print(f"{pad}{value}", file=out)


def command_why(args: argparse.Namespace, out: IO[str]) -> int:
    if args.specified:
        return command_why_specified(args, out)
    moment = parse_time(args.time)
    recording = load_recording(args.bag)
    with progress("gathering evidence"):
        evidence = recording.why(moment)
    _print_evidence(evidence, out, indent=0)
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


EXPORTS: dict[str, Callable[[Mission], str]] = {
    "json": Mission.to_json,
    "geojson": Mission.export_geojson,
    "kml": Mission.export_kml,
}


def command_export(args: argparse.Namespace, out: IO[str]) -> int:
    mission = load(args.bag) if args.specified else load_recording(args.bag).mission
    with progress(f"writing {args.format}"):
        text = EXPORTS[args.format](mission)
    if args.output is None:
        out.write(text if text.endswith("\n") else text + "\n")
    else:
        Path(args.output).write_text(text, encoding="utf-8")
        print(f"wrote {args.output}", file=sys.stderr)
    return 0


def draw(mission: Mission, output: Path) -> Path:
    from vantorel.plot import plot_timeline

    with progress("drawing the timeline"):
        return plot_timeline(mission, output)


def command_plot(args: argparse.Namespace, out: IO[str]) -> int:
    picture = draw(load(args.bag), Path(args.output))
    print(f"wrote {picture}", file=out)
    return 0


def command_demo(args: argparse.Namespace, out: IO[str]) -> int:
    directory = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="vantorel-demo-"))
    bag = write_sample_bag(directory)
    print(f"Sample bag: {bag}\n", file=out)
    mission = load(str(bag))
    print_failures(mission, detect(mission), out)
    picture = directory / "timeline.png"
    try:
        draw(mission, picture)
    except MissingExtra as missing:
        print(f"\nNo timeline picture: {missing}", file=out)
        return 0
    print(f"\nTimeline picture: {picture.resolve()}", file=out)
    return 0


# --- Entry point -------------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Time-travel debugger for robot recordings: look into a ROS 2 bag.",
        epilog="BAG is a bag file (.db3, .mcap, either compressed as .zstd) or a bag folder"
        " (metadata.yaml and its files).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add(name: str, run: Callable[[argparse.Namespace, IO[str]], int], help_text: str) -> Any:
        command = commands.add_parser(name, help=help_text, description=help_text)
        command.set_defaults(run=run)
        return command

    def specified(command: Any, what: str) -> None:
        command.add_argument("--specified", action="store_true",
                             help=f"{what} of Mission.from_ros_bag for one .db3 file")

    info = add("info", command_info, "summary: storage, duration, robots, the topic table")
    info.add_argument("bag", metavar="BAG")
    specified(info, "the summary")

    failures = add("failures", command_failures, "incidents: what went wrong, where, when, why")
    failures.add_argument("bag", metavar="BAG")
    specified(failures, "the detected failures, explained, with actions,")
    form = failures.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print them as JSON for scripts")
    form.add_argument("--csv", action="store_true", help="print the failures table as CSV")

    why = add("why", command_why, "the evidence around the incident at or nearest to TIME")
    why.add_argument("bag", metavar="BAG")
    specified(why, "the root-cause analysis of the event nearest to TIME")
    why.add_argument(
        "time", metavar="TIME", help="Unix seconds, or RFC 3339 such as 2024-03-01T12:00:08Z"
    )

    export = add("export", command_export, "the mission as JSON, or its failures as GeoJSON or KML")
    export.add_argument("bag", metavar="BAG")
    export.add_argument("--format", choices=sorted(EXPORTS), required=True)
    export.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead of stdout")
    specified(export, "the documents")

    plot = add("plot", command_plot, "picture of when each sensor reported, failures marked")
    plot.add_argument("bag", metavar="BAG")
    plot.add_argument("-o", "--output", metavar="FILE", default="timeline.png")

    demo = add("demo", command_demo, "write the sample bag, then show its failures and timeline")
    demo.add_argument("--dir", metavar="DIR", help="where to write it (default: a new temp folder)")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        result: int = args.run(args, sys.stdout)
        sys.stdout.flush()
        return result
    except (UsageError, MissingExtra, OSError, ValueError, RuntimeError) as error:
        if isinstance(error, BrokenPipeError):
            # The reader of our output went away (| head); say nothing more.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
