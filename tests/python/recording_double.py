"""A test double of a decoded recording (vantorel.open's result) and its incidents: the same
attributes and methods, with contents a test chooses. For rendering tests of the pictures."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

import numpy as np

NS = 1_000_000_000
START_NS = 1_709_294_400 * NS


@dataclass(frozen=True)
class Topic:
    name: str
    type: str
    count: int
    first: float | None
    last: float | None
    rate_hz: float | None
    bytes: int
    became: str
    robot: str = ""
    undecodable: int = 0
    decoded: bool = True


@dataclass(frozen=True)
class Incident:
    id: str
    kind: str
    topic: str | None
    robot: str
    start_ns: int
    end_ns: int
    severity: str
    summary: str
    explanation: str
    actions: tuple[str, ...] = ()
    evidence: dict = field(default_factory=dict)
    count: int = 1

    @property
    def start(self) -> float:
        return self.start_ns / NS

    @property
    def end(self) -> float:
        return self.end_ns / NS

    @property
    def duration(self) -> float:
        return (self.end_ns - self.start_ns) / NS

    def why(self) -> dict:
        incident = {"kind": self.kind, "topic": self.topic, "severity": self.severity,
                    "start_ns": self.start_ns, "end_ns": self.end_ns, "summary": self.summary}
        return {"incident": incident, "findings": [], "topics": []}


@dataclass(frozen=True)
class GnssFix:
    time: float
    time_ns: int
    topic: str
    latitude: float
    longitude: float
    altitude: float
    status: int


class RecordingDouble:
    """streams: topic name -> (type, became, nanosecond times)."""

    def __init__(self, name, streams, incidents=(), track=(), gnss=(), robot=""):
        self.name = name
        self.path = Path("/bags") / name
        self.files = [self.path / f"{name}_0.mcap"]
        self.storage = "mcap"
        self.compression = None
        self.id = "00000000-0000-4000-8000-000000000000"
        self.robots = [robot] if robot else []
        self.warnings = []
        self.unread_tail_bytes = 0
        self._times = {name: np.asarray(times, dtype=np.int64) for name, (_, _, times) in streams.items()}
        self.topics = [
            Topic(name, type_name, len(times), times[0] / NS if len(times) else None,
                  times[-1] / NS if len(times) else None, None, 100 * len(times), became, robot)
            for name, (type_name, became, times) in streams.items()
        ]
        every = np.concatenate([t for t in self._times.values()] or [np.zeros(0, np.int64)])
        self.start_ns = int(every.min()) if len(every) else None
        self.end_ns = int(every.max()) if len(every) else None
        self.start = None if self.start_ns is None else self.start_ns / NS
        self.end = None if self.end_ns is None else self.end_ns / NS
        self.duration = 0.0 if self.start_ns is None else (self.end_ns - self.start_ns) / NS
        self._incidents = sorted(incidents, key=lambda i: i.start_ns)
        self._track = list(track)
        self.gnss = list(gnss)
        self.logs: list = []
        self.diagnostics: list = []

    def incidents(self):
        return list(self._incidents)

    def topic_times(self, name):
        return self._times[name].tolist()

    def track(self, robot=None):
        return list(self._track)

    @property
    def topic_spans_ns(self):
        return [(int(t[0]), int(t[-1])) if len(t) else (None, None) for t in self._times.values()]

    def at(self, time_ns):
        """No reading at any instant: the double holds times, not messages."""
        return SimpleNamespace(robots={})

    def position_at(self, time, robot=None):
        if not self._track:
            return None
        nearest = min(self._track, key=lambda point: abs(point[0] - time))
        return nearest[1], nearest[2]


def steady(rate_hz, start_s, end_s, gaps=()):
    """Times of a stream at rate_hz from start_s to end_s (seconds after START_NS), with
    silent (start, end) stretches left out."""
    times = START_NS + np.arange(round(start_s * NS), round(end_s * NS), NS // rate_hz)
    for begin, finish in gaps:
        times = times[(times < START_NS + begin * NS) | (times >= START_NS + finish * NS)]
    return times


def incident(number, kind, topic, start_s, end_s, severity="high", summary=None):
    return Incident(
        id=f"incident-{number}", kind=kind, topic=topic, robot="",
        start_ns=START_NS + round(start_s * NS), end_ns=START_NS + round(end_s * NS),
        severity=severity, summary=summary or f"{kind} on {topic}",
        explanation=f"The {kind} explanation for incident {number}.",
        actions=(f"First action for {number}", f"Second action for {number}"),
        evidence={"topic": topic, "silent_s": end_s - start_s},
    )
