"""The rows a fleet report is made of: plain values that travel from the workers."""

from __future__ import annotations

import math
from collections import Counter
from dataclasses import dataclass, field
from typing import Any


def _finite(value: Any) -> float | None:
    """The value where it is a finite number, else None."""
    return float(value) if isinstance(value, int | float) and math.isfinite(value) else None


def _counts(counts: Any) -> dict[str, int]:
    """A summary's counts by name, sorted by name."""
    if not isinstance(counts, dict) or not all(
            isinstance(name, str) and isinstance(count, int) and count >= 0
            for name, count in counts.items()):
        raise TypeError(f"its failures are {counts!r}, not counts by type")
    return dict(sorted(counts.items()))


@dataclass(frozen=True, slots=True)
class IncidentPoint:
    """One incident as `vantorel failures` lists it (one per episode), where the robot was at
    its start: (x, y) in `frame` (the robot's track's frame) and the nearest GNSS fix. `fault`
    numbers its fault in its bag (0, 1, ...): the incidents of one fault met again, which
    `vantorel failures` lists once (see `Recording.repeats`), share it; None: a fault of its
    own."""

    kind: str
    start: float
    end: float
    severity: str
    robot: str | None
    topic: str | None
    x: float | None
    y: float | None
    latitude: float | None
    longitude: float | None
    frame: str | None = None
    id: str = ""
    start_ns: int = 0
    end_ns: int = 0
    fault: int | None = None


@dataclass(frozen=True)
class MissionRow:
    """One bag: what its analysis found, or why it could not be analysed (`error`)."""

    path: str
    id: str | None = None
    name: str | None = None
    storage: str | None = None
    robots: tuple[str, ...] = ()
    start: float | None = None
    duration: float = 0.0
    messages: int = 0
    failures_by_type: dict[str, int] = field(default_factory=dict)  # the module's own failures
    incidents: tuple[IncidentPoint, ...] = ()
    warnings: tuple[str, ...] = ()
    error: str | None = None
    seconds: float = 0.0  # the analysis inside the worker
    rules: str | None = None  # the rules file its incidents were judged by
    report: str | None = None  # its report page, when the fleet wrote one

    @property
    def ok(self) -> bool:
        return self.error is None

    @property
    def failure_count(self) -> int:
        return sum(self.failures_by_type.values())

    @property
    def incidents_by_kind(self) -> dict[str, int]:
        return dict(sorted(Counter(i.kind for i in self.incidents).items()))

    @property
    def faults(self) -> list[tuple[IncidentPoint, ...]]:
        """The incidents as faults, in the order of their first incident (a bag's
        incidents come in time order): those sharing a `fault` number together."""
        grouped: dict[int | tuple[int], list[IncidentPoint]] = {}
        for index, incident in enumerate(self.incidents):
            key = incident.fault if incident.fault is not None else (index,)
            grouped.setdefault(key, []).append(incident)
        return [tuple(group) for group in grouped.values()]

    @property
    def faults_by_kind(self) -> dict[str, int]:
        return dict(sorted(Counter(fault[0].kind for fault in self.faults).items()))

    @classmethod
    def from_summary(cls, summary: dict[str, Any]) -> MissionRow:
        """The row of a task's summary; one that cannot make a row (a number that is not
        finite where a figure is summed, a field missing) is an error row, never the fleet's
        end."""
        if summary.get("error") is not None:
            return cls(path=summary["path"], error=summary["error"],
                       seconds=_finite(summary.get("seconds")) or 0.0)
        try:
            for key in ("start", "duration", "seconds"):
                if key == "start" and summary[key] is None:
                    continue  # a bag without messages has no start
                if not math.isfinite(summary[key]):
                    raise ValueError(f"its {key} is {summary[key]}, not a finite number")
            return cls._of(summary)
        except (KeyError, TypeError, ValueError) as error:
            return cls(path=summary.get("path", "?"), error=f"its summary: {error}",
                       seconds=_finite(summary.get("seconds")) or 0.0)

    @classmethod
    def _of(cls, summary: dict[str, Any]) -> MissionRow:
        def placed(values: list[Any], at: int, until: int | None = None) -> list[Any]:
            # Positions (the fields from `at` up to `until`) that are not finite place nothing.
            end = len(values) if until is None else until
            return [v if not at <= i < end or _finite(v) is not None else None
                    for i, v in enumerate(values)]

        return cls(
            path=summary["path"], id=summary["id"], name=summary["name"],
            storage=summary["storage"], robots=tuple(summary["robots"]),
            start=summary["start"], duration=summary["duration"],
            messages=summary["messages"],
            failures_by_type=_counts(summary["failures"]),
            incidents=tuple(IncidentPoint(*placed(values, 6, 10))
                            for values in summary["incidents"]),
            warnings=tuple(summary["warnings"]), seconds=summary["seconds"],
            rules=summary.get("rules"), report=summary.get("report"))


@dataclass(frozen=True, slots=True)
class RobotRow:
    robot: str
    bags: int
    hours: float
    incidents: int
    most_common_kind: str  # by faults
    faults: int = 0


@dataclass(frozen=True, slots=True)
class KindRow:
    kind: str
    count: int  # incidents
    bags: int  # bags with at least one
    share: float  # of all faults
    per_mission: float  # faults
    robots: tuple[str, ...]
    faults: int = 0


def most_common(counts: Counter[str]) -> str:
    """The most frequent name, the alphabetically first among equals; "" when there is none."""
    if not counts:
        return ""
    return min(counts.items(), key=lambda item: (-item[1], item[0]))[0]


@dataclass(frozen=True, slots=True)
class Zone:
    """A cluster of incident positions; `members` index the points given to cluster_failures."""

    zone_id: str
    dominant_failure_type: str  # the kind of most of its incidents
    center_x: float
    center_y: float
    radius: float
    failure_count: int
    counts: dict[str, int]
    members: tuple[int, ...]
