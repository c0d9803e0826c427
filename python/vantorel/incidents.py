"""Incidents: what went wrong in a recording, on which topic, from when to when, and why.

An `Incident` is built from the native form the core returns (a dict with exactly the keys
of NATIVE_KEYS); its times are exact nanoseconds, with float Unix seconds derived from them.
The helpers below print incidents as the command-line tool lists them and give the rows of
its --json and --csv forms.
"""

from __future__ import annotations

import csv
import math
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import IO, Any, Protocol

from vantorel._private import native
from vantorel.texts import print_table, reading_text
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
SEVERITIES = ("low", "medium", "high", "critical")  # mildest first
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
    """The incidents of a recording: a list that a notebook shows as a table, a row per
    fault as `vantorel failures` lists them (`place`: the recording's incident_place)."""

    def __init__(self, incidents: Iterable[Incident] = (), place: Place | None = None) -> None:
        super().__init__(incidents)
        self.place = place

    def _repr_html_(self) -> str:
        from vantorel.notebook import incidents_html

        return incidents_html(self, fold_repeats(self, self.place))


# ---- Repeats: one fault recurring --------------------------------------------------------

# Kinds that happen somewhere: their repeats are those at one place. The other kinds (a topic's
# silence, a drive that stalls, a battery, a diagnostic) repeat wherever the robot was.
PLACED_KINDS = frozenset({"near_collision", "oscillation", "navigation_deadlock",
                          "localization_loss", "costmap_anomaly"})
# Incidents of a placed kind this close to the first of a repeat, in its frame, are at its place.
REPEAT_RADIUS_M = 1.0
REPEAT_TIMES_SHOWN = 5

class Placed(Protocol):
    """A position in a frame (as `Recording.position_at` gives)."""

    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def frame(self) -> str | None: ...


# Where an incident happened, or None where the recording cannot tell.
Place = Callable[["Incident"], "Placed | None"]


@dataclass(frozen=True, slots=True)
class Repeat:
    """Incidents of one kind, robot and topic (at one place for a kind that has one): one
    fault, met `count` times. `place` is the mean of their places, `within_m` how far the
    farthest of them lies from it; both None where they have no place."""

    incidents: tuple[Incident, ...]  # in time order
    place: tuple[float, float] | None = None
    frame: str | None = None
    within_m: float | None = None

    @property
    def count(self) -> int:
        return len(self.incidents)

    @property
    def kind(self) -> str:
        return self.incidents[0].kind

    @property
    def topic(self) -> str | None:
        return self.incidents[0].topic

    @property
    def robot(self) -> str:
        return self.incidents[0].robot

    @property
    def start_ns(self) -> int:
        return self.incidents[0].start_ns

    @property
    def end_ns(self) -> int:
        return max(i.end_ns for i in self.incidents)

    @property
    def total_ns(self) -> int:
        """Their durations added."""
        return sum(i.end_ns - i.start_ns for i in self.incidents)

    @property
    def worst(self) -> Incident:
        """The gravest of them, then the longest, then the first."""
        def rank(incident: Incident) -> tuple[int, int]:
            grade = SEVERITIES.index(incident.severity) if incident.severity in SEVERITIES else -1
            return (grade, incident.end_ns - incident.start_ns)
        return max(self.incidents, key=rank)  # max keeps the first of equals

    def text(self) -> str:
        """"×11, within 0.3 m of (4.10, 2.00) in map", or "×3" without a place."""
        text = f"×{self.count}"
        if self.place is not None and self.within_m is not None:
            within = max(0.1, math.ceil(self.within_m * 10 - 1e-9) / 10)
            frame = f" in {self.frame}" if self.frame else ""
            text += (f", within {reading_text(within, 1)} m of ({reading_text(self.place[0], 2)},"
                     f" {reading_text(self.place[1], 2)}){frame}")
        return text

    def times_text(self) -> str:
        """When they started: the first few, then how many more."""
        shown = [utc_text_ns(i.start_ns) for i in self.incidents[:REPEAT_TIMES_SHOWN]]
        more = self.count - len(shown)
        return ", ".join(shown) + (f" and {more} more" if more > 0 else "")

    def to_dict(self) -> dict[str, Any]:
        place = None
        if self.place is not None:
            place = {"x": self.place[0], "y": self.place[1], "frame": self.frame}
        return {"kind": self.kind, "topic": self.topic, "robot": self.robot,
                "count": self.count, "ids": [i.id for i in self.incidents],
                "starts": [utc_text_ns(i.start_ns) for i in self.incidents],
                "place": place, "within_m": self.within_m}


def fold_repeats(incidents: Iterable[Incident], place: Place | None = None) -> list[Repeat]:
    """The incidents as faults, in time order of their first incident: those of one kind,
    robot and topic are one Repeat; for a kind of PLACED_KINDS, only those whose places (by
    `place`) lie within REPEAT_RADIUS_M of the repeat's first, in the same frame."""
    groups: list[list[Incident]] = []
    anchors: list[tuple[float, float, str | None] | None] = []
    spots: list[list[tuple[float, float]]] = []
    for incident in in_time_order(incidents):
        placed = place(incident) if place is not None and incident.kind in PLACED_KINDS else None
        where = None
        if placed is not None and math.isfinite(placed.x) and math.isfinite(placed.y):
            where = (placed.x, placed.y, placed.frame)
        key = (incident.kind, incident.robot, incident.topic)
        for number, group in enumerate(groups):
            first = group[0]
            anchor = anchors[number]
            if (first.kind, first.robot, first.topic) != key:
                continue
            if (where is None) != (anchor is None):
                continue
            if where is not None and anchor is not None and (
                    where[2] != anchor[2]
                    or math.hypot(where[0] - anchor[0], where[1] - anchor[1]) > REPEAT_RADIUS_M):
                continue
            group.append(incident)
            if where is not None:
                spots[number].append((where[0], where[1]))
            break
        else:
            groups.append([incident])
            anchors.append(where)
            spots.append([(where[0], where[1])] if where is not None else [])
    repeats = []
    for group, anchor, points in zip(groups, anchors, spots, strict=True):
        if anchor is None or not points:
            repeats.append(Repeat(tuple(group)))
            continue
        cx = sum(p[0] for p in points) / len(points)
        cy = sum(p[1] for p in points) / len(points)
        within = max(math.hypot(p[0] - cx, p[1] - cy) for p in points)
        repeats.append(Repeat(tuple(group), (cx, cy), anchor[2], within))
    return repeats


def moment_ns(incident: Incident) -> int:
    """The incident's telling instant: its worst moment where it names one (a near
    collision's closest range), else its start."""
    worst = incident.evidence.get("worst_time_ns")
    if isinstance(worst, int) and not isinstance(worst, bool):
        return worst
    return incident.start_ns


def in_time_order(incidents: Iterable[Incident]) -> list[Incident]:
    """The one incident order, the core's too: by start, then kind, then topic name (an
    incident of several topics first), then end, then id."""
    return sorted(incidents, key=lambda i: (i.start_ns, i.kind, i.topic or "", i.end_ns, i.id))


def no_incident_text(checked: Mapping[str, Any]) -> str:
    """What a recording without incidents says: what was checked, or why nothing could be."""
    text = str(checked.get("text", "nothing could be checked"))
    return text if checked.get("nothing_checked") else f"{text}: no incident"


def print_incidents(
    incidents: Sequence[Incident], out: IO[str], *, checked: Mapping[str, Any] | None = None,
    repeats: Sequence[Repeat] | None = None,
) -> None:
    """The incidents as a table in time order: start, end, duration (ms), topic, summary.
    With `repeats` (of these incidents), each fault is one row: from its first start to its
    last end, their durations added, its count before the summary of its worst.
    Without incidents, the `checked` summary of the core says what was looked at."""
    if not incidents:
        print(no_incident_text(checked or {}), file=out)
        return
    rows = [("START", "END", "DURATION (ms)", "TOPIC", "SUMMARY")]
    faults = repeats if repeats is not None else [Repeat((i,)) for i in in_time_order(incidents)]
    for repeat in faults:
        worst = repeat.worst
        total_ns = repeat.total_ns
        rows.append(
            (
                utc_text_ns(repeat.start_ns),
                utc_text_ns(repeat.end_ns),
                f"{total_ns / 1_000_000:.0f}",
                worst.topic if worst.topic is not None else "(several)",
                (f"{repeat.text()}: " if repeat.count > 1 else "") + worst.summary,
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
