"""`vantorel fleet`: a fleet's bags diagnosed on local workers or a Dask cluster, printed and
written."""

from __future__ import annotations

import argparse
import importlib
import json
import re
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any

from vantorel import fleet
from vantorel._extras import MissingExtra
from vantorel._output_files import output_file, refuse_bag_target
from vantorel.cli.common import Commands
from vantorel.texts import print_table, reading_text
from vantorel.fleet.report import FleetReport
from vantorel.fleet.rows import most_common
from vantorel.rules import RulesError


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("paths", nargs="+", metavar="PATH",
                        help="bag files, bag folders, or folders to search for bags")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a Dask scheduler (tcp://host:8786); default: worker processes here")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="local worker processes (default: one per core)")
    parser.add_argument("--task-timeout", type=float, metavar="SECONDS",
                        help="a bag's task running longer is a row saying so, and the run goes "
                        f"on (default: {fleet.TASK_TIMEOUT_S:g} s; workers are then always used)")
    parser.add_argument("--json", metavar="FILE",
                        help="write the whole report as JSON (what finished, if the run stops)")
    parser.add_argument("--geojson", metavar="FILE",
                        help="write the hotspots and the incidents with GNSS positions")
    parser.add_argument("--report", metavar="FILE.html",
                        help="write the fleet's HTML page, linking each bag's page (written "
                        "beside it in FILE_bags/)")
    parser.add_argument("--parquet", metavar="DIR",
                        help="write the incident table as Parquet, partitioned by day")
    parser.add_argument("--rules", metavar="FILE",
                        help="the rules file for every bag (default: each bag's vantorel.yaml)")


MAX_WARNED_BAGS = 5


def _table(header: Sequence[str], rows: Sequence[Sequence[str]], out: IO[str]) -> None:
    numeric = {i for i in range(1, len(header)) if all(_numeric(cells[i]) for cells in rows)}
    print_table([header, *rows], out, right=numeric, indent="  ")


def _numeric(text: str) -> bool:
    return bool(re.fullmatch(r"-?[\d.,:%]+", text))


def _duration_text(seconds: float) -> str:
    whole = round(seconds)
    return f"{whole // 3600}:{whole % 3600 // 60:02d}:{whole % 60:02d}"


def print_report(report: FleetReport, out: IO[str]) -> None:
    total = len(report.incidents)
    faults = len(report.faults)
    analysed = report.analysed
    robots = report.robots
    rate = total / len(analysed) if analysed else 0.0
    recorded = sum(row.duration for row in analysed)
    out.write(f"Fleet: {len(report.missions)} bags, {len(analysed)} analysed, "
              f"{len(report.failed)} failed; {len(robots)} robots, "
              f"{_duration_text(recorded)} recorded\n")
    # As `vantorel failures` counts them: a fault met again in a bag counts once.
    folded = f", {faults} fault{'s' if faults != 1 else ''}" if faults < total else ""
    most = f", most common: {most_common(report.fault_counts)}" if total else ""
    out.write(f"Incidents: {total} ({rate:.2f} per mission){folded}{most}\n")

    if robots:
        out.write("\nBy robot\n")
        _table(("robot", "bags", "recorded", "faults", "incidents", "most common kind"),
               [(r.robot, str(r.bags), _duration_text(3600 * r.hours), str(r.faults),
                 str(r.incidents), r.most_common_kind or "-") for r in robots], out)
    kinds = report.kinds
    if kinds:
        out.write("\nBy kind\n")
        _table(("kind", "faults", "incidents", "bags", "share", "per mission"),
               [(k.kind, str(k.faults), str(k.count), str(k.bags), f"{100 * k.share:.0f}%",
                 f"{k.per_mission:.2f}") for k in kinds], out)
    if report.zones:
        out.write(f"\nHotspots ({report.hotspot_frame_text}; faults joined within "
                  f"{report.join_radius:g} m)\n")
        _table(("zone", "faults", "incidents", "mostly", "centre x", "centre y", "radius m"),
               [(z.zone_id, str(z.failure_count), str(sum(report.zone_incidents(z).values())),
                 z.dominant_failure_type, reading_text(z.center_x, 2),
                 reading_text(z.center_y, 2), reading_text(z.radius, 2))
                for z in report.zones], out)
    if report.hotspot_note:
        out.write(f"{'  ' if report.zones else chr(10)}{report.hotspot_note}\n")
    warned = [row for row in analysed if row.warnings]
    if warned:
        # Each bag once, with its first warning: a day of bags would otherwise repeat pages.
        out.write(f"\nBags with warnings ({len(warned)})\n")
        for row in warned[:MAX_WARNED_BAGS]:
            more = len(row.warnings) - 1
            out.write(f"  {row.path}: {row.warnings[0]}{f' (+{more} more)' if more else ''}\n")
        if len(warned) > MAX_WARNED_BAGS:
            out.write(f"  and {len(warned) - MAX_WARNED_BAGS} more bags (--json keeps every "
                      "warning)\n")
    if report.failed:
        out.write("\nBags that failed\n")
        for row in report.failed:
            out.write(f"  {row.path}: {row.error}\n")


def _write(path: str, text: str) -> None:
    with output_file(path) as stream:
        stream.write(text)


def _page_module() -> Any:
    try:
        return importlib.import_module("vantorel.report")
    except MissingExtra:
        raise
    except ImportError as error:
        raise MissingExtra(f"--report cannot write the page: {error}") from error


def command_fleet(args: argparse.Namespace, out: IO[str] = sys.stdout) -> int:
    """`vantorel fleet`: analyse, print, write the files asked for. Status 1 when no bag could
    be analysed."""
    page = _page_module() if args.report else None  # known before a long run, not after
    for target in (args.json, args.geojson, args.report):
        if target:
            refuse_bag_target(target)
    pages = Path(args.report).with_suffix("").as_posix() + "_bags" if args.report else None
    try:
        report = fleet.analyze(args.paths, scheduler=args.scheduler, workers=args.workers,
                               progress=True, rules=args.rules, pages=pages,
                               timeout=args.task_timeout)
    except fleet.FleetStopped as stopped:
        if args.json:
            _write(args.json, stopped.report.to_json() + "\n")
        raise
    print_report(report, out)
    if args.parquet:
        report.to_parquet(args.parquet)
    if args.json:
        _write(args.json, report.to_json() + "\n")
    if args.geojson:
        _write(args.geojson, json.dumps(report.to_geojson(), indent=2, allow_nan=False) + "\n")
    if page is not None:
        page.write_fleet(report, args.report,
                         {row.path: row.report for row in report.analysed if row.report})
    return 0 if report.analysed else 1


def main(argv: Sequence[str] | None = None) -> int:
    """The command on its own (`python -m vantorel.fleet PATH...`)."""
    parser = argparse.ArgumentParser(prog="vantorel fleet",
                                     description="Diagnose a fleet's bags on local workers or a Dask cluster.")
    add_arguments(parser)
    args = parser.parse_args(argv)
    try:
        return command_fleet(args, sys.stdout)
    except (MissingExtra, OSError, ValueError, RuntimeError) as error:
        print(f"vantorel fleet: error: {error}", file=sys.stderr)
        return 2 if isinstance(error, RulesError) else 1


def register(commands: Commands) -> None:
    add_arguments(commands.add("fleet", command_fleet,
                               "diagnose a fleet's bags on local workers or a Dask cluster"))
