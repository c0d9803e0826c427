"""What a recording becomes: `export`, `plot`, `report`."""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import IO

from vantorel._private import native
from vantorel._core import Mission
from vantorel._output_files import output_file, refuse_bag_target
from vantorel.cli.common import Commands, add_slice_options, load_recording, progress
from vantorel.recording import Recording


EXPORTS: dict[str, Callable[[Mission], str]] = {
    "json": Mission.to_json,
    "geojson": Mission.export_geojson,
    "kml": Mission.export_kml,
}


def command_export(args: argparse.Namespace, out: IO[str]) -> int:
    if args.output is not None:
        refuse_bag_target(args.output, [Path(os.fsdecode(args.bag))])  # before a long load
    recording = load_recording(args.bag, args=args)
    if args.format == "json":
        return write_export(recording.mission, args, out, recording.files)
    from vantorel.geo import incidents_geojson, incidents_kml

    # The incidents at their GNSS fixes; a recording without any fails here, before a file
    # is made.
    with progress("placing the incidents"):
        if args.format == "geojson":
            text = json.dumps(incidents_geojson(recording), indent=2, allow_nan=False) + "\n"
        else:
            text = incidents_kml(recording)
    with contextlib.ExitStack() as stack:
        target = out
        if args.output is not None:
            target = stack.enter_context(output_file(args.output, inputs=recording.files))
        target.write(text)
    if args.output is not None:
        print(f"wrote {args.output}", file=sys.stderr)
    return 0


def write_export(mission: Mission, args: argparse.Namespace, out: IO[str],
                 inputs: Sequence[Path] = ()) -> int:
    with contextlib.ExitStack() as stack:
        target = out
        if args.output is not None:
            target = stack.enter_context(output_file(args.output, inputs=inputs))
        with progress(f"writing {args.format}"):
            if args.format == "json":
                # In pieces: the document can be gigabytes, and is never held whole.
                native.write_mission_json(mission, target.write)
                text = ""
            else:
                text = EXPORTS[args.format](mission)
                target.write(text)
        if args.output is None and not text.endswith("\n"):
            target.write("\n")
    if args.output is not None:
        print(f"wrote {args.output}", file=sys.stderr)
    return 0


def draw(recording: Recording, output: Path) -> Path:
    from vantorel.plot import plot_timeline

    with progress("drawing the timeline"):
        return plot_timeline(recording, output)


def write_page(recording: Recording, output: Path) -> Path:
    from vantorel.report import write

    with progress("writing the report page"):
        return write(recording, output)


def command_plot(args: argparse.Namespace, out: IO[str]) -> int:
    refuse_bag_target(args.output, [Path(os.fsdecode(args.bag))])
    picture = draw(load_recording(args.bag, args=args), Path(args.output))
    print(f"wrote {picture}", file=out)
    return 0


def command_report(args: argparse.Namespace, out: IO[str]) -> int:
    refuse_bag_target(args.output, [Path(os.fsdecode(args.bag))])
    page = write_page(load_recording(args.bag, args=args), Path(args.output))
    print(f"wrote {page}", file=out)
    return 0


def register(commands: Commands) -> None:
    from vantorel.cli import specified

    export = commands.add("export", command_export,
                          "the mission as JSON, or its incidents at their GNSS fixes as GeoJSON "
                          "or KML",
                          specified=(specified.command_export_specified, "the documents"))
    export.add_argument("bag", metavar="BAG")
    export.add_argument("--format", choices=sorted(EXPORTS), required=True,
                        help="json: the mission document, every event; geojson, kml: the"
                        " incidents at their GNSS fixes")
    export.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead of stdout")
    add_slice_options(export)

    plot = commands.add("plot", command_plot, "picture of each topic's rate, incidents shaded")
    plot.add_argument("bag", metavar="BAG")
    plot.add_argument("-o", "--output", metavar="FILE", default="timeline.png",
                      help="the picture; its suffix sets the format (default: timeline.png)")
    add_slice_options(plot)

    report = commands.add("report", command_report, "an HTML page to open in a browser, offline")
    report.add_argument("bag", metavar="BAG")
    report.add_argument("-o", "--output", metavar="FILE.html", default="report.html",
                        help="the page (default: report.html)")
    add_slice_options(report)
