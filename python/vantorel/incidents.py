"""Incidents: what went wrong in a recording, on which topic, from when to when, and why.

An `Incident` is built from the native form the core returns (a dict with exactly the keys
of NATIVE_KEYS); its times are exact nanoseconds, with float Unix seconds derived from them.
The helpers below print incidents as the command-line tool lists them and give the rows of
its --json and --csv forms.
"""

from __future__ import annotations

import csv
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import IO, Any

from vantorel._private import native
from vantorel.texts import print_table
from vantorel.texts import utc_text_ns as utc_text_ns  # where the package's modules look

# Each kind the rules report and how its severity is chosen, in the rules' order.
SEVERITY_BY_KIND: Mapping[str, str] = MappingProxyType(dict(native.incident_kinds()))
KINDS = tuple(SEVERITY_BY_KIND)
NATIVE_KEYS = frozenset(
    {
        "id",
        "kind",
        "topic",
        "robot",
        "start_ns",
        "end_ns",
        "count",
        "severity",
        "evidence",
        "summary",
        "explanation",
        "actions",
    }
)
COLUMNS = (
    "id",
    "kind",
    "topic",
    "robot",
    "start",
    "end",
    "start_ns",
    "end_ns",
    "duration",
    "count",
    "severity",
    "summary",
    "explanation",
    "actions",
)
EVIDENCE_PREFIX = "evidence_"
ACTION_SEPARATOR = "; "
_NS_PER_S = 1_000_000_000

WhySource = Callable[[], dict[str, Any]]


def _frozen(value: Any) -> Any:
    if isinstance(value, Mapping):
        return MappingProxyType({key: _frozen(item) for key, item in value.items()})
    if isinstance(value, list | tuple):
        return tuple(_frozen(item) for item in value)
    return value


def _plain(value: Any) -> Any:
    if isinstance(value, Mapping):
        return {key: _plain(item) for key, item in value.items()}
    if isinstance(value, tuple):
        return [_plain(item) for item in value]
    return value


def _int(native: Mapping[str, Any], key: str) -> int:
    value = native[key]
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"native incident {key} must be an int, not {type(value).__name__}")
    return value


def _text(native: Mapping[str, Any], key: str) -> str:
    value = native[key]
    if not isinstance(value, str):
        raise TypeError(f"native incident {key} must be a str, not {type(value).__name__}")
    return value


@dataclass(frozen=True, slots=True)
class Incident:
    """One incident: its kind, topic (None when it concerns several), robot, exact span,
    count of messages or samples involved, severity, measured evidence, a one-sentence
    summary, an explanation and concrete ROS 2 steps."""

    id: str
    kind: str
    topic: str | None
    robot: str
    start: float
    end: float
    start_ns: int
    end_ns: int
    duration: float
    count: int
    severity: str
    evidence: Mapping[str, Any]
    summary: str
    explanation: str
    actions: tuple[str, ...]
    _why: WhySource | None = field(default=None, repr=False, compare=False)

    @classmethod
    def from_native(cls, native: Mapping[str, Any], *, why: WhySource | None = None) -> Incident:
        """The incident of the core's native dict; `why()` gives its evidence."""
        keys = set(native)
        if keys != NATIVE_KEYS:
            missing = ", ".join(sorted(NATIVE_KEYS - keys)) or "none"
            extra = ", ".join(sorted(keys - NATIVE_KEYS)) or "none"
            raise ValueError(f"native incident keys differ: missing {missing}; unexpected {extra}")
        start_ns, end_ns = _int(native, "start_ns"), _int(native, "end_ns")
        if end_ns < start_ns:
            raise ValueError(f"native incident ends before it starts ({end_ns} < {start_ns})")
        topic = native["topic"]
        if topic is not None and not isinstance(topic, str):
            kind = type(topic).__name__
            raise TypeError(f"native incident topic must be a str or None, not {kind}")
        evidence = native["evidence"]
        if not isinstance(evidence, Mapping):
            kind = type(evidence).__name__
            raise TypeError(f"native incident evidence must be a dict, not {kind}")
        actions = native["actions"]
        if not isinstance(actions, list | tuple) or not all(isinstance(a, str) for a in actions):
            raise TypeError("native incident actions must be a list of str")
        return cls(
            id=_text(native, "id"),
            kind=_text(native, "kind"),
            topic=topic,
            robot=_text(native, "robot"),
            start=start_ns / _NS_PER_S,
            end=end_ns / _NS_PER_S,
            start_ns=start_ns,
            end_ns=end_ns,
            duration=(end_ns - start_ns) / _NS_PER_S,
            count=_int(native, "count"),
            severity=_text(native, "severity"),
            evidence=_frozen(evidence),
            summary=_text(native, "summary"),
            explanation=_text(native, "explanation"),
            actions=tuple(actions),
            _why=why,
        )

    def why(self) -> dict[str, Any]:
        """The evidence around the incident, most telling first (see `Recording.why`)."""
        if self._why is None:
            raise RuntimeError(
                f"incident {self.id} was built without its recording; no evidence to show"
            )
        return self._why()

    def _repr_html_(self) -> str:
        from vantorel.notebook import incident_html

        return incident_html(self)

    def to_dict(self) -> dict[str, Any]:
        """Every field as plain JSON-ready values (evidence a dict, actions a list)."""
        row: dict[str, Any] = {column: getattr(self, column) for column in COLUMNS}
        row["actions"] = list(self.actions)
        row["evidence"] = _plain(self.evidence)
        return row


class IncidentList(list[Incident]):
    """The incidents of a recording: a list that a notebook shows as a table."""

    def _repr_html_(self) -> str:
        from vantorel.notebook import incidents_html

        return incidents_html(self)


def in_time_order(incidents: Iterable[Incident]) -> list[Incident]:
    """The one incident order, the core's too: by start, then kind, then topic name (an
    incident of several topics first), then end, then id."""
    return sorted(incidents, key=lambda i: (i.start_ns, i.kind, i.topic or "", i.end_ns, i.id))


def duration_ms_text(incident: Incident) -> str:
    return f"{(incident.end_ns - incident.start_ns) / 1_000_000:.0f}"


def no_incident_text(checked: Mapping[str, Any]) -> str:
    """What a recording without incidents says: what was checked, or why nothing could be."""
    text = str(checked.get("text", "nothing could be checked"))
    return text if checked.get("nothing_checked") else f"{text}: no incident"


def print_incidents(
    incidents: Sequence[Incident], out: IO[str], *, checked: Mapping[str, Any] | None = None
) -> None:
    """The incidents as a table in time order: start, end, duration (ms), topic, summary.
    Without incidents, the `checked` summary of the core says what was looked at."""
    if not incidents:
        print(no_incident_text(checked or {}), file=out)
        return
    rows = [("START", "END", "DURATION (ms)", "TOPIC", "SUMMARY")]
    for incident in in_time_order(incidents):
        rows.append(
            (
                utc_text_ns(incident.start_ns),
                utc_text_ns(incident.end_ns),
                duration_ms_text(incident),
                incident.topic if incident.topic is not None else "(several)",
                incident.summary,
            )
        )
    print_table(rows, out, right={2})


def incident_rows(incidents: Sequence[Incident]) -> tuple[list[str], list[dict[str, Any]]]:
    """Columns and rows of the incidents table, in time order: every field, actions joined
    by ACTION_SEPARATOR, each evidence entry in a column evidence_<key> (key order; empty
    where an incident lacks it, lists joined by commas)."""
    keys: set[str] = set()
    rows: list[dict[str, Any]] = []
    for incident in in_time_order(incidents):
        row: dict[str, Any] = {column: getattr(incident, column) for column in COLUMNS}
        row["topic"] = incident.topic if incident.topic is not None else ""
        row["actions"] = ACTION_SEPARATOR.join(incident.actions)
        for key, value in incident.evidence.items():
            keys.add(key)
            if isinstance(value, tuple):
                value = ",".join(map(str, value))
            row[EVIDENCE_PREFIX + key] = value
        rows.append(row)
    return [*COLUMNS, *(EVIDENCE_PREFIX + key for key in sorted(keys))], rows


def incident_dicts(incidents: Sequence[Incident]) -> list[dict[str, Any]]:
    """The --json form: every field of each incident, in time order."""
    return [incident.to_dict() for incident in in_time_order(incidents)]


def write_incidents_csv(incidents: Sequence[Incident], stream: IO[str]) -> None:
    """The incidents table as CSV; floats written exactly (repr)."""
    columns, rows = incident_rows(incidents)
    writer = csv.DictWriter(stream, fieldnames=columns, lineterminator="\n")
    writer.writeheader()
    for row in rows:
        writer.writerow(
            {key: repr(value) if isinstance(value, float) else value for key, value in row.items()}
        )
