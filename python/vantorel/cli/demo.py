"""`demo`: the sample bag, its incidents, picture and page."""

from __future__ import annotations

import argparse
import tempfile
from pathlib import Path
from typing import IO

from vantorel._extras import MissingExtra
from vantorel.cli.common import Commands, load_recording, progress
from vantorel.cli.inspect import print_diagnosis
from vantorel.cli.outputs import draw, write_page
from vantorel.sample import write_sample_bag


def command_demo(args: argparse.Namespace, out: IO[str]) -> int:
    directory = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="vantorel-demo-"))
    bag = write_sample_bag(directory)
    print(f"Sample bag: {bag}\n", file=out)
    recording = load_recording(str(bag))
    with progress("diagnosing"):
        incidents = recording.incidents()
    print_diagnosis(recording, incidents, out)
    for label, make, output in (("Timeline picture", draw, directory / "timeline.png"),
                                ("Report page", write_page, directory / "report.html")):
        try:
            make(recording, output)
        except MissingExtra as missing:
            print(f"\nNo {label.lower()}: {missing}", file=out)
            continue
        print(f"\n{label}: {output.resolve()}", file=out)
    return 0


def register(commands: Commands) -> None:
    demo = commands.add("demo", command_demo,
                        "write the sample bag, then show its incidents, timeline and report page")
    demo.add_argument("--dir", metavar="DIR", help="where to write it (default: a new temp folder)")
