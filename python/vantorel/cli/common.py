"""What the commands share: loading with progress, time texts, tables, registration."""

from __future__ import annotations

import argparse
import contextlib
import logging
import math
import io
import os
import re
import sys
import textwrap
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from datetime import datetime
from typing import IO

from vantorel._private import native
from vantorel.recording import Recording, outside_times
from vantorel.recording import open as open_recording
from vantorel.texts import utc_text, utc_text_ns
from vantorel.rules import Rules, find_rules
from vantorel.state import TIME_FORMS

PROGRAM = "vantorel"
WRAP = 78

Run = Callable[[argparse.Namespace, IO[str]], int]
# Unix seconds of the last nanosecond a recording can hold, and (negated) about its first.
LARGEST_SECONDS = 9_223_372_036.854775807


class UsageError(Exception):
    """A problem with what the user asked for, reported as one line."""


# Control characters a bag's names and texts may hold (ESC starts a terminal's commands: a
# title, the clipboard, text hidden); tabs and line ends are the tables' own.
_CONTROLS = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def escaped(text: str) -> str:
    """`text` with each control character written as its escape (\\u001b), as a terminal
    shows no byte of a recording as a command; JSON reads the escape as the same character."""
    return _CONTROLS.sub(lambda found: f"\\u{ord(found[0]):04x}", text)


class Escaping(io.TextIOBase):
    """A text stream that writes control characters as their escapes."""

    def __init__(self, stream: IO[str]) -> None:
        super().__init__()
        self._stream = stream

    def write(self, text: str) -> int:
        self._stream.write(escaped(text))
        return len(text)

    def flush(self) -> None:
        self._stream.flush()

    def fileno(self) -> int:
        return self._stream.fileno()

    def isatty(self) -> bool:
        return self._stream.isatty()

    def writable(self) -> bool:
        return True


class _Line:
    """The progress line being shown, if any: a log line clears it first and draws it again
    after, and a ticker draws the seconds gone each second, all under one lock."""

    lock = threading.Lock()
    message: str | None = None
    started = 0.0

    @classmethod
    def draw(cls) -> None:
        if cls.message is not None:
            gone = int(time.monotonic() - cls.started)
            sys.stderr.write(f"\r\033[K{cls.message} ...{f' {gone} s' if gone else ''}")
            sys.stderr.flush()


def beside_progress(write: Callable[[], None]) -> None:
    """Runs `write` (a line for stderr) with the progress line cleared, then draws it again."""
    with _Line.lock:
        if _Line.message is not None:
            sys.stderr.write("\r\033[K")
        write()
        _Line.draw()


@contextlib.contextmanager
def progress(message: str) -> Iterator[None]:
    """Shows `message` on a terminal while a step runs, the seconds gone each second, and its
    time when that took a second."""
    stream = sys.stderr
    # --quiet leaves stderr to errors.
    if not stream.isatty() or not logging.getLogger("vantorel").isEnabledFor(logging.WARNING):
        yield
        return
    stream.write(f"{message} ...")
    stream.flush()
    done = threading.Event()

    def tick() -> None:
        while not done.wait(1.0):
            with _Line.lock:
                _Line.draw()

    with _Line.lock:
        _Line.message, _Line.started = message, time.monotonic()
    ticker = threading.Thread(target=tick, name="vantorel-progress", daemon=True)
    ticker.start()
    try:
        yield
    finally:
        done.set()
        ticker.join()
        with _Line.lock:
            _Line.message = None
            elapsed = time.monotonic() - _Line.started
            if elapsed >= 1.0:
                stream.write(f"\r{message} ... {elapsed:.1f} s\n")
            else:
                stream.write("\r\033[K")
            stream.flush()


def add_slice_options(command: argparse.ArgumentParser) -> None:
    """--topics, --start and --end: the command reads that slice of the bag only."""
    command.add_argument("--topics", metavar="TOPIC,...",
                         help="read these topics only (names, separated by commas)")
    for name, what in (("--start", "from"), ("--end", "up to (excluding)")):
        command.add_argument(name, metavar="TIME",
                             help=f"read messages received {what} TIME only: Unix seconds, "
                                  "RFC 3339, or an offset from the first message (+300, 5:00, "
                                  "300s)")


def rules_for(bag: str, given: str | None) -> Rules | None:
    """The rules of --rules, else the vantorel.yaml beside the bag or above it, else none."""
    if given is not None:
        return Rules.load(given)
    found = find_rules(bag) if bag else None
    return Rules.load(found) if found is not None else None


def load_recording(argument: str, rules: Rules | None = None,
                   args: argparse.Namespace | None = None) -> Recording:
    """The recording at BAG, judged by `rules`, else by those of --rules or the bag's
    vantorel.yaml, so that every command reports the same incidents; with `args` of a command
    that has the slice options, its slice."""
    if not argument:
        raise UsageError("BAG is empty; give the path of a bag file or folder")
    if rules is None:
        rules = rules_for(argument, getattr(args, "rules", None))
    topics = getattr(args, "topics", None)
    names = None if topics is None else [n.strip() for n in topics.split(",") if n.strip()]
    if names == []:
        raise UsageError("--topics names no topic")
    start, end = getattr(args, "start", None), getattr(args, "end", None)
    with progress(f"loading {argument}"):
        try:
            recording = open_recording(os.fsencode(argument), rules=rules, topics=names,
                                       start=start, end=end)
        except ValueError as error:
            raise UsageError(str(error)) from None
    if recording.start_ns is None and (start is not None or end is not None):
        _say_the_slice_is_empty(recording, start, end)
    return recording


def _say_the_slice_is_empty(recording: Recording, start: str | None, end: str | None) -> None:
    """A slice that holds no message is most often a mistyped time (5:00 for 0:05): say so
    beside the empty result, with the bag's span where its files' indexes hold it."""
    from vantorel.summary import summarize

    asked = " ".join(f"--{name} {value}" for name, value in (("start", start), ("end", end))
                     if value is not None)
    whole = summarize(recording._bag)
    span = ""
    if whole is not None and whole.start_ns is not None and whole.end_ns is not None:
        span = (f"; the recording spans {utc_text_ns(whole.start_ns)} to "
                f"{utc_text_ns(whole.end_ns)} (offsets +0 to "
                f"+{(whole.end_ns - whole.start_ns) / 1e9:.3f})")
    logging.getLogger("vantorel").warning("%s holds no message%s", asked, span)


def each_bag(arguments: Sequence[str], out: IO[str], one: Callable[[str, IO[str]], None]) -> int:
    """`one` for each BAG given, a blank line between them. With several, a bag that fails
    is one error line on stderr and the others are still shown; the status is then 1."""
    if len(arguments) == 1:
        one(arguments[0], out)
        return 0
    failed = 0
    for number, argument in enumerate(arguments):
        if number:
            print(file=out)
        try:
            one(argument, out)
        except (UsageError, OSError) as error:
            out.flush()
            print(f"{PROGRAM}: error: {error}", file=sys.stderr)
            failed += 1
    return 1 if failed else 0


def parse_time(text: str, *, offsets: bool = False) -> float:
    """Unix seconds from a number or an RFC 3339 date and time with offset (`offsets`: the
    caller also takes an offset from the start, so the error names that form too).

    Dates and times are read by the module's own parser (lower-case t and z, a leap
    second, the whole range to 9999-12-31T23:59:59.999999999Z)."""
    try:
        seconds = float(text)
    except ValueError:
        pass
    else:
        if not math.isfinite(seconds):
            raise UsageError(f"TIME must be finite, not {text}")
        return seconds
    try:
        return native.unix_seconds_at(text)
    except ValueError as error:
        reason = str(error)
    with contextlib.suppress(ValueError):
        if datetime.fromisoformat(text).tzinfo is None:
            raise UsageError(f"TIME {text!r} has no offset; add Z for UTC or +HH:MM")
    if offsets:
        raise UsageError(f"TIME {text!r} is {TIME_FORMS}: {reason}")
    raise UsageError(
        f"TIME {text!r} is neither Unix seconds nor an RFC 3339 date and time"
        f" (such as 2024-03-01T12:00:08.5Z): {reason}"
    )


def parse_recording_time(text: str) -> float | str:
    """TIME for a recording's own analyses: Unix seconds, or the RFC 3339 text itself (exact to
    the nanosecond), within the times a recording can hold. An integer of nanoseconds typed as
    seconds is refused with the seconds it stands for. An offset from the recording's start
    ("+300", "5:00", "300s") is passed on as text for the recording to place."""
    from vantorel.recording import offset_ns

    if offset_ns(text) is not None:
        return text
    seconds = parse_time(text, offsets=True)
    try:
        float(text)
    except ValueError:
        return text  # the recording refuses a date outside its times, never wraps it
    if -LARGEST_SECONDS <= seconds <= LARGEST_SECONDS:
        return seconds
    raise UsageError(str(outside_times(text)))


# A number and its unit stay on one line ("0.100 s", not "0.100" and then "s").
_UNIT = re.compile(r"(\d) (?=(?:ms|s|m/s|m|rad/s|rad|Hz|%|°|B|kB|MB|GB)(?![\w/]))")


def indented(text: str, prefix: str = "   ", subsequent: str | None = None) -> str:
    joined = _UNIT.sub("\\1\u00a0", text)  # textwrap breaks at ASCII spaces only
    return textwrap.fill(joined, WRAP, initial_indent=prefix,
                         subsequent_indent=prefix if subsequent is None else subsequent
                         ).replace("\u00a0", " ")


class Commands:
    """The subcommands of the parser: each group's module adds its own through `add`."""

    def __init__(self, subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
        self._subparsers = subparsers

    def add(self, name: str, run: Run, help_text: str, *,
            specified: tuple[Run, str] | None = None) -> argparse.ArgumentParser:
        """A subcommand that runs `run`; with `specified` (its runner, what it prints), also
        `--specified`, the form that answers what the module's specified methods say."""
        command = self._subparsers.add_parser(name, help=help_text, description=help_text)
        command.set_defaults(run=run, specified_run=None)
        if specified is not None:
            specified_run, what = specified
            command.set_defaults(specified_run=specified_run)
            command.add_argument("--specified", action="store_true",
                                 help=f"{what} of Mission.from_ros_bag for one .db3 file")
        return command
