"""Tables of a mission's events and failures, and of a recording's topics and incidents, as
pandas DataFrames.

pandas is an optional extra (`pip install 'vantorel[frames]'`); the row builders
here need only the standard library, so the command-line tool writes the same
failures table as CSV without it.
"""

from __future__ import annotations

import csv
import dataclasses
from collections.abc import Sequence
from datetime import datetime, timezone
from typing import IO, TYPE_CHECKING, Any

from vantorel._extras import require
from vantorel.texts import utc_text_of

if TYPE_CHECKING:
    import pandas

    from vantorel._core import Failure, Mission
    from vantorel.recording import Recording

FAILURE_COLUMNS = (
    "time",
    "failure_type",
    "severity",
    "confidence",
    "description",
    "affected_systems",
    "id",
    "timestamp",
)
EVIDENCE_PREFIX = "evidence_"


def utc_datetime(unix_seconds: float) -> datetime:
    """The instant of a failure's Unix seconds, to the microsecond (the float holds no more)."""
    return datetime.fromtimestamp(unix_seconds, tz=timezone.utc)


def failure_rows(failures: Sequence[Failure]) -> tuple[list[str], list[dict[str, Any]]]:
    """Columns and rows of the failures table, in detection order.

    Each evidence entry becomes a column evidence_<key>; a failure without that
    entry leaves the cell empty. Evidence columns follow the fixed ones in key order."""
    rows: list[dict[str, Any]] = []
    evidence_keys: set[str] = set()
    for failure in failures:
        row: dict[str, Any] = {
            "time": utc_datetime(failure.get_timestamp()),
            "failure_type": failure.get_failure_type(),
            "severity": failure.get_severity(),
            "confidence": failure.get_confidence(),
            "description": failure.get_description(),
            "affected_systems": ",".join(failure.get_affected_systems()),
            "id": failure.get_id(),
            "timestamp": failure.get_timestamp(),
        }
        evidence = failure.get_evidence()
        evidence_keys.update(evidence)
        row.update((EVIDENCE_PREFIX + key, value) for key, value in evidence.items())
        rows.append(row)
    columns = [*FAILURE_COLUMNS, *(EVIDENCE_PREFIX + key for key in sorted(evidence_keys))]
    return columns, rows


def write_failures_csv(failures: Sequence[Failure], stream: IO[str]) -> None:
    """The failures table as CSV, times in RFC 3339 UTC with microseconds."""
    columns, rows = failure_rows(failures)
    writer = csv.DictWriter(stream, fieldnames=columns, lineterminator="\n")
    writer.writeheader()
    for row in rows:
        row["time"] = utc_text_of(row["time"], digits=6)
        row["timestamp"] = repr(row["timestamp"])
        row["confidence"] = repr(row["confidence"])
        writer.writerow(row)


def _pandas() -> Any:
    return require("pandas", "frames", "vantorel.frames")


def events(mission: Mission) -> pandas.DataFrame:
    """One row per event, in mission order: time (UTC, nanoseconds), kind, sensor, robot.

    The row label is the event's position, the N of event_N in a root-cause chain."""
    pd = _pandas()
    stamps: list[str] = []
    kinds: list[str] = []
    sensors: list[str | None] = []
    robots: list[str | None] = []
    for event in mission.get_all_events():
        stamps.append(event.get_timestamp())
        kinds.append(event.get_event_type())
        sensors.append(event.get_sensor_type())
        robots.append(event.get_robot_id())
    times = pd.to_datetime(stamps, utc=True, format="ISO8601").astype("datetime64[ns, UTC]")
    return pd.DataFrame(
        {
            "time": times,
            "kind": pd.Series(kinds, dtype="string"),
            "sensor": pd.Series(sensors, dtype="string"),
            "robot": pd.Series(robots, dtype="string"),
        }
    )


def failures(mission: Mission) -> pandas.DataFrame:
    """One row per detected failure, in detection order, with its evidence spread into
    evidence_<key> columns (numeric where every value of the column is a number)."""
    pd = _pandas()
    columns, rows = failure_rows(mission.detect_failures())
    frame = pd.DataFrame(rows, columns=columns)
    frame["time"] = pd.to_datetime(frame["time"], utc=True).astype("datetime64[ns, UTC]")
    frame["confidence"] = frame["confidence"].astype("float64")
    frame["timestamp"] = frame["timestamp"].astype("float64")
    for column in columns:
        if column.startswith(EVIDENCE_PREFIX):
            frame[column] = _numeric_if_possible(pd, frame[column])
        elif column not in ("time", "confidence", "timestamp"):
            frame[column] = frame[column].astype("string")
    return frame


def _numeric_if_possible(pd: Any, column: Any) -> Any:
    try:
        return pd.to_numeric(column, errors="raise")
    except (ValueError, TypeError):
        return column.astype("string")


def topics(recording: Recording) -> pandas.DataFrame:
    """One row per topic of a recording, as `Recording.topics` lists them."""
    from vantorel.recording import Topic

    pd = _pandas()
    frame = pd.DataFrame([dataclasses.asdict(topic) for topic in recording.topics],
                         columns=[field.name for field in dataclasses.fields(Topic)])
    # From the exact nanoseconds, not the float seconds of the Topic rows.
    spans = recording.topic_spans_ns
    for column, at in (("first", 0), ("last", 1)):
        frame[column] = pd.Series(
            [span[at] if span[at] is not None else pd.NaT for span in spans],
            dtype="datetime64[ns]").dt.tz_localize("UTC")
    return frame


def series(recording: Recording, topic: str, field: str) -> pandas.DataFrame:
    """One field of a topic's messages (see `Recording.series`), as a column named after the
    field, indexed by the receive time (UTC datetime64[ns], exact)."""
    pd = _pandas()
    times, values = recording.series(topic, field)
    index = pd.DatetimeIndex(times.astype("datetime64[ns]"), name="time").tz_localize("UTC")
    return pd.DataFrame({field: values}, index=index)


def incidents(recording: Recording) -> pandas.DataFrame:
    """One row per incident, in time order: start and end (UTC, nanoseconds), every field,
    its evidence spread into evidence_<key> columns."""
    from vantorel.incidents import incident_rows

    pd = _pandas()
    columns, rows = incident_rows(recording.incidents())
    frame = pd.DataFrame(rows, columns=columns)
    for column in ("start", "end"):
        frame[column] = pd.to_datetime(frame[f"{column}_ns"], unit="ns", utc=True).astype(
            "datetime64[ns, UTC]")
    return frame


def messages(recording: Recording, topic: str, start: Any = None, end: Any = None,
             ) -> pandas.DataFrame:
    """Every message of `topic` (from `start` up to `end`, as Recording.messages takes them),
    one row each: `time` (UTC, ns), `time_ns`, then one column per scalar field path
    ("header.stamp.sec", "motors" arrays left out)."""
    pd = _pandas()
    from vantorel.messages import flatten

    times: list[int] = []
    rows: list[dict[str, Any]] = []
    for _, time_ns, message in recording.messages(topic, start, end):
        times.append(time_ns)
        rows.append(flatten(message))
    frame = pd.DataFrame(rows)
    frame.insert(0, "time_ns", pd.Series(times, dtype="int64"))
    frame.insert(0, "time", pd.to_datetime(frame["time_ns"], unit="ns", utc=True).astype(
        "datetime64[ns, UTC]"))
    return frame
