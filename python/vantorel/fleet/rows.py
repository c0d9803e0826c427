"""The rows a fleet report is made of: plain values that travel from the workers."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True, slots=True)
class FailurePoint:
    failure_type: str
    time: float
    severity: str
    robot: str | None
    x: float | None
    y: float | None
    latitude: float | None
    longitude: float | None


@dataclass(frozen=True, slots=True)
class IncidentPoint:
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
    failures: tuple[FailurePoint, ...] = ()
    incidents: tuple[IncidentPoint, ...] = ()
    warnings: tuple[str, ...] = ()
    error: str | None = None
    seconds: float = 0.0  # the analysis inside the worker

    @property
    def ok(self) -> bool:
        return self.error is None

    @property
    def failures_by_type(self) -> dict[str, int]:
        return dict(sorted(Counter(f.failure_type for f in self.failures).items()))

    @property
    def incidents_by_kind(self) -> dict[str, int]:
        return dict(sorted(Counter(i.kind for i in self.incidents).items()))

    @classmethod
    def from_summary(cls, summary: dict[str, Any]) -> MissionRow:
        if summary.get("error") is not None:
            return cls(path=summary["path"], error=summary["error"],
                       seconds=summary.get("seconds", 0.0))
        return cls(
            path=summary["path"], id=summary["id"], name=summary["name"],
            storage=summary["storage"], robots=tuple(summary["robots"]),
            start=summary["start"], duration=summary["duration"],
            messages=summary["messages"],
            failures=tuple(FailurePoint(*values) for values in summary["failures"]),
            incidents=tuple(IncidentPoint(*values) for values in summary["incidents"]),
            warnings=tuple(summary["warnings"]), seconds=summary["seconds"])


@dataclass(frozen=True, slots=True)
class RobotRow:
    robot: str
    bags: int
    hours: float
    failures: int
    incidents: int
    most_common_failure: str


@dataclass(frozen=True, slots=True)
class TypeRow:
    failure_type: str
    count: int
    bags: int  # bags with at least one
    share: float  # of all failures
    per_mission: float
    robots: tuple[str, ...]


def most_common(counts: Counter[str]) -> str:
    """The most frequent name, the alphabetically first among equals; "" when there is none."""
    if not counts:
        return ""
    return min(counts.items(), key=lambda item: (-item[1], item[0]))[0]


@dataclass(frozen=True, slots=True)
class Zone:
    """A cluster of failure positions; `members` index the points given to cluster_failures."""

    zone_id: str
    dominant_failure_type: str
    center_x: float
    center_y: float
    radius: float
    failure_count: int
    counts: dict[str, int]
    members: tuple[int, ...]
