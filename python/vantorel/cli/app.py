"""The parser and the dispatch: one line per command group."""

from __future__ import annotations

import logging
import os
import sys
from collections.abc import Sequence
from typing import IO, cast
import argparse

from vantorel import __version__
from vantorel._private import native
from vantorel._extras import MissingExtra
from vantorel.cli import check, completion, demo, fleet, inspect, outputs, travel
from vantorel.cli.common import (PROGRAM, Commands, Escaping, UsageError,
                                 beside_progress, escaped)
from vantorel.rules import RulesError

# Each module adds its commands through its register(); a new group is one more entry.
GROUPS = (inspect, check, travel, outputs, fleet, demo, completion)


class _Version(argparse.Action):
    """The version and the codecs this machine's libraries give, one line each."""

    def __call__(self, parser: argparse.ArgumentParser, *_: object) -> None:
        codecs = ", ".join(f"{name} {version}" if version else f"{name} MISSING"
                           for name, version in native.codecs().items())
        print(f"{PROGRAM} {__version__}\ncodecs: {codecs}")
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Time-travel debugger for robot recordings: look into a ROS 2 or ROS 1 bag.",
        epilog="BAG is a bag file (.db3, .mcap, a ROS 1 .bag, each also compressed as .zstd), a"
        " bag folder"
        " (metadata.yaml and its files), or a folder of the numbered splits of one recording;"
        " `info` also lists the recordings of any other folder.",
    )
    parser.add_argument("--version", action=_Version, nargs=0,
                        help="show the version and the codecs, and exit")
    chatter = parser.add_mutually_exclusive_group()
    chatter.add_argument("-q", "--quiet", dest="chatter", action="store_const", const="quiet",
                         help="write only errors to stderr: no warnings, no progress")
    chatter.add_argument("--verbose", dest="chatter", action="store_const", const="verbose",
                         help="also write what the log tells of each step")
    commands = Commands(parser.add_subparsers(dest="command", required=True, metavar="COMMAND"))
    for group in GROUPS:
        group.register(commands)
    return parser


def _show_log(chatter: str | None) -> None:
    """The package's log (undecodable messages, files cut short) as lines on stderr."""
    logger = logging.getLogger("vantorel")
    levels = {"quiet": logging.ERROR, "verbose": logging.INFO}
    logger.setLevel(levels.get(chatter or "", logging.WARNING))
    if not logger.handlers:
        handler = _Handler(sys.stderr)
        handler.setFormatter(_LevelFormatter())
        logger.addHandler(handler)
        logger.propagate = False


class _Handler(logging.StreamHandler):  # type: ignore[type-arg]
    """Log lines on their own line, never after a progress line's dots."""

    def emit(self, record: logging.LogRecord) -> None:
        beside_progress(lambda: super(_Handler, self).emit(record))


class _LevelFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        return f"{PROGRAM}: {record.levelname.lower()}: {escaped(record.getMessage())}"


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    _show_log(args.chatter)
    try:
        run = args.specified_run if getattr(args, "specified", False) else args.run
        result: int = run(args, cast(IO[str], Escaping(sys.stdout)))
        sys.stdout.flush()
        return result
    except (UsageError, MissingExtra, OSError, ValueError, RuntimeError) as error:
        if isinstance(error, BrokenPipeError):
            # The reader of our output went away (| head); say nothing more.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
        print(f"{PROGRAM}: error: {escaped(str(error))}", file=sys.stderr)
        # A gate (check, failures --fail-on) keeps 1 for "a verdict fails": what cannot be
        # read at all, a rules file or a bag, is 2 there; a bad rules file is 2 everywhere.
        gate = args.command == "check" or getattr(args, "fail_on", None) is not None
        return 2 if isinstance(error, RulesError) or (gate and isinstance(error, OSError)) \
            else 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    except MemoryError:
        print(f"{PROGRAM}: error: out of memory; the bag needs more than this process may use",
              file=sys.stderr)
        return 1
