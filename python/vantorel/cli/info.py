"""`info`: what a ROS user expects of a bag (files, size, times, every topic's count, type and
format), then what only Vantorel knows (what each topic became, its robot, its rhythm class).

Without --full the files' own indexes answer, without reading a message; --full reads the
bag. -v adds the QoS profiles, each topic's share of the bytes and, for MCAP, the library,
chunks, attachments and metadata."""

from __future__ import annotations

import argparse
import json
import os
from collections.abc import Sequence
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import IO, Any

from vantorel.cli import specified
from vantorel.cli.common import PROGRAM, Commands, UsageError, each_bag, load_recording, progress
from vantorel.incidents import utc_text_ns
from vantorel.layout import Bag, recordings
from vantorel.qos import QosProfile, qos_text
from vantorel.recording import Recording, Topic
from vantorel.recording import open as open_recording
from vantorel.summary import BagSummary, summarize, summary_dict
from vantorel.texts import print_table

SERVICE_SUFFIX = "/_service_event"
# Robot names longer than this are shortened in the topic table and given in full below it.
ROBOT_COLUMN = 16


def size_text(size: int) -> str:
    if size < 1000:
        return f"{size} B"
    value = float(size)
    for unit in ("kB", "MB", "GB"):
        value /= 1000
        if value < 1000:
            break
    return f"{value:.1f} {unit}"


def _epoch_text(ns: int) -> str:
    return f"{utc_text_ns(ns)} ({ns} ns since the epoch)"


def _share_text(part: int | None, whole: int) -> str:
    return f"{100 * part / whole:.1f}%" if part is not None and whole else "-"


@dataclass(frozen=True)
class _Facts:
    """What `ros2 bag info` prints, in its order."""
    files: tuple[tuple[str, int], ...]  # path and size in bytes
    storage: str
    start_ns: int | None
    end_ns: int | None
    messages: int

    def print(self, argument: str, out: IO[str]) -> None:
        print(f"bag:        {argument}", file=out)
        for number, (path, size) in enumerate(self.files):
            print(f"{'files:' if number == 0 else '':<12}{path} ({size_text(size)})", file=out)
        print(f"size:       {size_text(sum(size for _, size in self.files))}", file=out)
        print(f"storage:    {self.storage}", file=out)
        if self.start_ns is None or self.end_ns is None:
            print("duration:   no messages", file=out)
        else:
            print(f"duration:   {(self.end_ns - self.start_ns) / 1e9:.3f} s", file=out)
            print(f"start:      {_epoch_text(self.start_ns)}", file=out)
            print(f"end:        {_epoch_text(self.end_ns)}", file=out)
        print(f"messages:   {self.messages}", file=out)


def _print_qos(rows: Sequence[tuple[str, list[QosProfile]]], out: IO[str]) -> None:
    print("\nQoS profiles offered:", file=out)
    print_table([("  topic", "profiles")] + [("  " + name, qos_text(profiles))
                                            for name, profiles in rows], out)


def _split_services(names: Sequence[str]) -> tuple[list[int], list[int]]:
    topics = [i for i, name in enumerate(names) if not name.endswith(SERVICE_SUFFIX)]
    services = [i for i, name in enumerate(names) if name.endswith(SERVICE_SUFFIX)]
    return topics, services


# --- From the files' own indexes ------------------------------------------------------------


def _print_index_extras(summary: BagSummary, out: IO[str], verbose: bool) -> None:
    """What an MCAP file's summary adds: its writer, chunks, attachments and metadata."""
    if summary.library or summary.profile:
        print(f"written by: {summary.library or '-'} (profile {summary.profile or '-'})", file=out)
    for chunks in summary.chunks:
        kind = chunks.compression or "uncompressed"
        ratio = (f", {chunks.uncompressed_bytes / chunks.compressed_bytes:.2f}:1"
                 if chunks.compression and chunks.compressed_bytes else "")
        print(f"chunks:     {chunks.count} {kind}, {size_text(chunks.compressed_bytes)}{ratio}",
              file=out)
    for attachment in summary.attachments:
        print(f"attachment: {attachment.name} ({attachment.media_type}, "
              f"{size_text(attachment.bytes)})", file=out)
    for record in summary.metadata:
        print(f"metadata:   {record.name} ({len(record.entries)} keys)", file=out)
        if verbose:
            for key, value in record.entries.items():
                lines = value.count("\n") + 1
                shown = value if lines == 1 else f"({lines} lines; --json gives them)"
                print(f"              {key}: {shown}", file=out)


def _print_summary(argument: str, summary: BagSummary, out: IO[str], verbose: bool) -> None:
    storage = summary.storage + (f", {summary.compression}" if summary.compression else "")
    _Facts(summary.files, storage, summary.start_ns, summary.end_ns,
           summary.messages).print(argument, out)
    _print_index_extras(summary, out, verbose)
    for warning in summary.warnings:
        print(f"warning:    {warning}", file=out)
    stored = sum(t.bytes for t in summary.topics if t.bytes is not None)
    for title, indexes in zip(("topic", "service"), _split_services(
            [t.name for t in summary.topics])):
        if not indexes:
            continue
        print(file=out)
        rows = [(title, "type", "count", "format", "size") + (("share",) if verbose else ())]
        for topic in (summary.topics[i] for i in indexes):
            size = size_text(topic.bytes) if topic.bytes is not None else "-"
            share = (_share_text(topic.bytes, stored),) if verbose else ()
            rows.append((topic.name, topic.type, str(topic.count), topic.serialization_format,
                         size) + share)
        print_table(rows, out)
    if any(topic.bytes is None for topic in summary.topics):
        print("\nsize -: the files' indexes do not give it (messages outside chunks, or indexes "
              f"that do not add up); {PROGRAM} info --full reads every message", file=out)
    if verbose and summary.topics:
        _print_qos([(t.name, t.qos) for t in summary.topics], out)
    print(f"\nwhat each topic became, its robot, rhythm and undecodable messages: "
          f"{PROGRAM} info --full {argument}", file=out)


# --- From a read of the whole bag -----------------------------------------------------------


def rate_text(topic: Topic) -> str:
    """The usual rate (median interval) of a periodic topic; how many messages otherwise."""
    usual = topic.usual_rate_hz
    if usual is not None:
        return f"{usual:.1f} Hz"
    return f"{topic.rhythm}, {topic.count} message{'s' if topic.count != 1 else ''}"


def _robot_labels(robots: Sequence[str]) -> dict[str, str]:
    """Each robot's name as the table shows it: long ones cut, with a number to tell apart."""
    labels: dict[str, str] = {}
    cut = 0
    for robot in dict.fromkeys(robots):
        if len(robot) <= ROBOT_COLUMN:
            labels[robot] = robot
        else:
            cut += 1
            labels[robot] = f"{robot[:ROBOT_COLUMN - 1 - len(str(cut))]}~{cut}"
    return labels


def topic_rows(topics: Sequence[Topic], labels: dict[str, str], stored: int | None = None,
               title: str = "topic") -> list[tuple[str, ...]]:
    """The table of `topics`; with the bag's `stored` bytes, each one's share of them."""
    verbose = stored is not None
    rows: list[tuple[str, ...]] = [
        (title, "type", "count", "format", "rate", "silent", "rhythm", "size")
        + (("share",) if verbose else ()) + ("became", "robot", "undecodable")]
    for topic in topics:
        became = topic.became if topic.decoded or topic.became == "skipped" else \
            f"{topic.became} (timing only)"
        silent = f"{100 * topic.silent_share:.1f}%" \
            if topic.silent_share is not None and topic.rhythm == "periodic" else "-"
        share = (_share_text(topic.bytes, stored or 0),) if verbose else ()
        rows.append((topic.name, topic.type, str(topic.count), topic.serialization_format or "-",
                     rate_text(topic), silent, topic.rhythm_reason or "-", size_text(topic.bytes))
                    + share + (became, labels.get(topic.robot, topic.robot) or "-",
                               str(topic.undecodable)))
    return rows


def _file_sizes(recording: Recording) -> tuple[tuple[str, int], ...]:
    def size(path: Path) -> int:
        try:
            return path.stat().st_size
        except OSError:
            return 0

    return tuple((os.fsdecode(path), size(path)) for path in recording.files)


def _print_full(argument: str, recording: Recording, out: IO[str], verbose: bool) -> None:
    storage = recording.storage + (f", {recording.compression}" if recording.compression else "")
    _Facts(_file_sizes(recording), storage, recording.start_ns, recording.end_ns,
           sum(t.count for t in recording.topics)).print(argument, out)
    print(f"recording:  {recording.name}", file=out)
    print(f"id:         {recording.id}", file=out)
    print(f"robots:     {', '.join(recording.robots) if recording.robots else 'none'}", file=out)
    print(f"events:     {recording.mission.event_count()} (the messages decoded into events)",
          file=out)
    sensors = recording.mission.get_available_sensors()
    print(f"sensors:    {', '.join(sensors) if sensors else 'none'}", file=out)
    if recording.rules is not None:
        print(f"rules:      {recording.rules.source}", file=out)
    if recording.unread_tail_bytes:
        print(f"unread:     {recording.unread_tail_bytes} bytes at the end (file cut short)",
              file=out)
    summary = recording._index_summary if verbose else None  # MCAP files only
    if summary is not None:
        _print_index_extras(summary, out, verbose)
    topics = recording.topics
    labels = _robot_labels([t.robot for t in topics])
    stored = sum(t.bytes for t in topics) if verbose else None
    for title, indexes in zip(("topic", "service"), _split_services([t.name for t in topics])):
        if indexes:
            print(file=out)
            print_table(topic_rows([topics[i] for i in indexes], labels, stored, title), out)
    shortened = [(label, robot) for robot, label in labels.items() if label != robot]
    if shortened:
        print(file=out)
        print_table([("robot", "full name")] + shortened, out)
    if verbose and topics:
        _print_qos([(t.name, t.qos) for t in topics], out)


def _full_dict(argument: str, recording: Recording) -> dict[str, Any]:
    files = _file_sizes(recording)
    return {
        "bag": argument, "files": [{"path": path, "bytes": size} for path, size in files],
        "bytes": sum(size for _, size in files), "storage": recording.storage,
        "compression": recording.compression, "name": recording.name, "id": recording.id,
        "start_ns": recording.start_ns, "end_ns": recording.end_ns,
        "duration_ns": (recording.end_ns - recording.start_ns
                        if recording.start_ns is not None and recording.end_ns is not None
                        else 0),
        "messages": sum(t.count for t in recording.topics),
        "events": recording.mission.event_count(), "robots": list(recording.robots),
        "rules": recording.rules.source if recording.rules is not None else None,
        "unread_tail_bytes": recording.unread_tail_bytes,
        "attachments": [asdict(a) for a in recording.attachments],
        "metadata": [{"name": m.name, "entries": dict(m.entries)} for m in recording.metadata],
        "topics": [{"name": t.name, "type": t.type, "serialization_format":
                    t.serialization_format, "count": t.count, "bytes": t.bytes,
                    "service": t.name.endswith(SERVICE_SUFFIX), "rhythm": t.rhythm,
                    "rhythm_reason": t.rhythm_reason, "period_s": t.period_s,
                    "usual_rate_hz": t.usual_rate_hz, "silent_share": t.silent_share,
                    "became": t.became, "decoded": t.decoded, "robot": t.robot,
                    "undecodable": t.undecodable, "qos": [q.to_dict() for q in t.qos]}
                   for t in recording.topics],
    }


# --- The command ----------------------------------------------------------------------------


def _print_recordings(argument: str, found: Sequence[Bag], out: IO[str]) -> None:
    """One line for each recording of a folder; one that cannot be read says why."""
    folder = Path(argument)
    print(f"{argument} holds {len(found)} recordings:\n", file=out)
    rows = [("recording", "files", "storage", "start", "duration", "messages")]
    for number, bag in enumerate(found, start=1):
        where = os.fsdecode(bag.path.relative_to(folder))
        with progress(f"reading {number}/{len(found)} {where}"):
            try:
                recording = open_recording(bag, decode=False)
            except OSError as error:
                rows.append((where, str(len(bag.files)), "-", "-", "-", f"error: {error}"))
                continue
        start = utc_text_ns(recording.start_ns) if recording.start_ns is not None else "-"
        rows.append((where, str(len(bag.files)), recording.storage, start,
                     f"{recording.duration:.3f} s", str(sum(t.count for t in recording.topics))))
    print_table(rows, out)
    print(f"\nopen one of them, or analyse them all with: {PROGRAM} fleet {argument}", file=out)


def _info(argument: str, out: IO[str], args: argparse.Namespace) -> None:
    if not argument:
        raise UsageError("BAG is empty; give the path of a bag file or folder")
    found = recordings(argument)
    if len(found) > 1:
        _print_recordings(argument, found, out)
        return
    summary = summarize(found[0]) if found and not args.full else None
    if summary is not None:
        if args.json:
            print(json.dumps(summary_dict(summary), indent=2), file=out)
        else:
            _print_summary(argument, summary, out, args.detail)
        return
    recording = load_recording(argument, args=args)
    if args.json:
        print(json.dumps(_full_dict(argument, recording), indent=2), file=out)
    else:
        _print_full(argument, recording, out, args.detail)


def command_info(args: argparse.Namespace, out: IO[str]) -> int:
    return each_bag(args.bags, out, lambda argument, stream: _info(argument, stream, args))


def register(commands: Commands) -> None:
    info = commands.add("info", command_info, "summary: files, times, the topic table",
                        specified=(specified.command_info_specified, "the summary"))
    info.add_argument("bags", nargs="+", metavar="BAG")
    info.add_argument("--full", action="store_true",
                      help="read the whole bag: what each topic became, its robot, its rhythm "
                           "class as the incident rules see it, undecodable messages "
                           "(otherwise the files' own indexes are read where they hold every "
                           "count)")
    info.add_argument("-v", "--verbose", dest="detail", action="store_true",
                      help="also the QoS profiles, each topic's share of the bytes, and an "
                           "MCAP file's metadata records")
    info.add_argument("--rules", metavar="FILE",
                      help="the rules file that sets rhythm classes for --full (default: "
                           "vantorel.yaml beside the bag or above)")
    info.add_argument("--json", action="store_true", help="print it as JSON")
