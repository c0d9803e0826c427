"""What both timeline pictures show: one row per topic with its message rate, and the
stretch of each incident on the rows it concerns.

The picture (vantorel.plot) and the report page (vantorel.report) draw from these
rows and bands, so they always say the same thing. Needs numpy only.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from vantorel._extras import require
from vantorel.incidents import Incident, Place, Repeat, fold_repeats, in_time_order
from vantorel.texts import grid_kind

if TYPE_CHECKING:
    import numpy

NS_PER_S = 1_000_000_000
# Enough to show a tenth of a percent of the recording and few enough for a page of a
# ten-hour bag to open at once.
MAX_BINS = 2000
# Rows of a timeline: beyond, topics are grouped by namespace, so that the page and the
# picture of a recording of thousands of topics stay small enough to open and to read.
MAX_ROWS = 40
OTHER_TOPICS = "other topics"
# A spacing longer than this many typical spacings is a silence, not a slow message.
SILENCE_SPACINGS = 2.0

# Row order by what a topic became; other topics follow in first-seen order.
KIND_LABELS = {
    "lidar_scan": "LiDAR",
    "camera_frame": "camera",
    "imu_data": "IMU",
    "odometry_update": "odometry",
    "robot_pose": "pose",
    "gnss": "GNSS",
    "costmap_update": "costmap",
    "navigation_decision": "navigation",
    "diagnostics": "diagnostics",
    "log": "log",
}
SEVERITY_COLORS = {
    "critical": "#b2182b",
    "high": "#e34a33",
    "medium": "#fd8d3c",
    "low": "#d9a200",
}
NEUTRAL_COLOR = "#636363"


def numpy_module() -> Any:
    return require("numpy", "plot", "The timeline")


@dataclass(frozen=True)
class TopicRow:
    """One row of the timeline: a topic, or a namespace's topics together (`topics` names
    them), or the topics left over beyond MAX_ROWS (name OTHER_TOPICS)."""

    name: str
    kind: str  # what the topics became, "" when they differ
    robot: str  # "" when the topics' robots differ
    times_ns: numpy.ndarray  # int64 receive times of all its topics, sorted
    topics: tuple[str, ...] = ()  # the topics a grouped row stands for; () for one topic

    @property
    def label(self) -> str:
        if self.topics:
            shown = f"{len(self.topics):,} other topics" if self.name == OTHER_TOPICS else \
                f"{self.name}/* ({len(self.topics):,} topics)"
        else:
            shown = self.name
        kind = grid_kind(self.members) if self.kind == "costmap_update" else \
            KIND_LABELS.get(self.kind)
        return f"{shown} ({kind})" if kind else shown

    @property
    def members(self) -> tuple[str, ...]:
        """The topics the row stands for."""
        return self.topics or (self.name,)


@dataclass(frozen=True)
class Band:
    """The stretch one incident is about, on the rows it concerns. `number` is its fault's
    (see `fold_repeats`): the incidents of a fault met again share it, as in `vantorel
    failures`."""

    number: int
    incident: Any  # vantorel.Incident
    start_ns: int
    end_ns: int
    rows: tuple[str, ...]  # topic names
    repeat: Repeat | None = None  # its fault, where it was met more than once

    @property
    def color(self) -> str:
        return SEVERITY_COLORS.get(self.incident.severity, NEUTRAL_COLOR)


def namespace_groups(names: Sequence[str], limit: int) -> list[tuple[str, list[int]]]:
    """At most `limit` groups of the names, in the order of their first member: each name
    alone when they are few enough; else by namespace, at the deepest level that gives no
    more than `limit` groups (a name no deeper than that level stays alone); where even the
    first level gives more, the groups past limit - 1 go together as OTHER_TOPICS.
    Each group: its name (the name itself for a group of one) and its members' positions."""
    if len(names) <= limit:
        return [(name, [index]) for index, name in enumerate(names)]
    parts = [name.strip("/").split("/") for name in names]

    def grouped(depth: int) -> dict[str, list[int]]:
        groups: dict[str, list[int]] = {}
        for index, (name, segments) in enumerate(zip(names, parts, strict=True)):
            key = name if len(segments) <= depth else \
                ("/" if name.startswith("/") else "") + "/".join(segments[:depth])
            groups.setdefault(key, []).append(index)
        return groups

    # Deeper namespaces than a few levels never make a readable row.
    depth = min(max(len(segments) for segments in parts) - 1, 8) or 1
    groups = grouped(depth)
    while depth > 1 and len(groups) > limit:
        depth -= 1
        groups = grouped(depth)
    found = [(key if len(members) > 1 else names[members[0]], members)
             for key, members in groups.items()]
    if len(found) > limit:
        rest = sorted(index for _, members in found[limit - 1:] for index in members)
        found = [*found[: limit - 1], (OTHER_TOPICS, rest)]
    return found


def topic_rows(recording: Any, limit: int | None = None) -> list[TopicRow]:
    """One row per topic that holds messages, sensors first; beyond `limit` (MAX_ROWS) rows,
    topics grouped by namespace (namespace_groups)."""
    np = numpy_module()
    order = list(KIND_LABELS)
    topics = [topic for topic in recording.topics if topic.count > 0]
    topics.sort(key=lambda t: order.index(t.became) if t.became in order else len(order))
    rows = []
    for name, members in namespace_groups([t.name for t in topics], limit or MAX_ROWS):
        chosen = [topics[index] for index in members]
        times = np.sort(np.concatenate([
            np.asarray(recording.topic_times(topic.name), dtype=np.int64) for topic in chosen]))
        kinds = {topic.became for topic in chosen}
        robots = {topic.robot for topic in chosen}
        rows.append(TopicRow(name, kinds.pop() if len(kinds) == 1 else "",
                             robots.pop() if len(robots) == 1 else "", times,
                             tuple(topic.name for topic in chosen) if len(chosen) > 1 else ()))
    return rows


def incident_bands(incidents: Sequence[Incident], rows: Sequence[TopicRow],
                   place: Place | None = None) -> list[Band]:
    """One band per incident, in the incidents' order (in_time_order), numbered by fault as
    `vantorel failures` numbers them (fold_repeats, with `place` the recording's
    incident_place). An incident on a topic shades that topic's row (or its group's); one about
    several topics (its evidence names them) shades theirs; any other shades the rows of its
    robot, or every row when no row is its robot's."""
    names = [row.name for row in rows]
    fault_of = {id(incident): (number, repeat)
                for number, repeat in enumerate(fold_repeats(incidents, place), start=1)
                for incident in repeat.incidents}
    bands = []
    for incident in in_time_order(incidents):
        number, repeat = fault_of[id(incident)]
        named = {incident.topic} if incident.topic else set(_evidence_topics(incident.evidence))
        concerned = tuple(row.name for row in rows if not named.isdisjoint(row.members))
        if not concerned:
            concerned = tuple(row.name for row in rows if row.robot == incident.robot)
        bands.append(Band(number, incident, incident.start_ns, incident.end_ns,
                          concerned or tuple(names), repeat if repeat.count > 1 else None))
    return bands


def fault_bands(bands: Sequence[Band]) -> list[Band]:
    """One band per fault, in number order: its gravest incident's (the one told for it)."""
    told: dict[int, Band] = {}
    for band in bands:
        if band.number not in told or (band.repeat is not None
                                       and band.incident is band.repeat.worst):
            told[band.number] = band
    return [told[number] for number in sorted(told)]


def _evidence_topics(evidence: Any) -> list[str]:
    for key in ("silent_topics", "topics"):
        value = evidence.get(key) if hasattr(evidence, "get") else None
        if isinstance(value, list | tuple) and all(isinstance(item, str) for item in value):
            return list(value)
    return []


def time_span(rows: Sequence[TopicRow], bands: Sequence[Band]) -> tuple[int, int] | None:
    instants = [int(row.times_ns[0]) for row in rows] + [int(row.times_ns[-1]) for row in rows]
    instants += [band.start_ns for band in bands] + [band.end_ns for band in bands]
    return (min(instants), max(instants)) if instants else None


def bin_edges(start_ns: int, end_ns: int, bins: int = MAX_BINS) -> numpy.ndarray:
    """Edges of `bins` equal bins from start to end, widened around a very short span."""
    np = numpy_module()
    if end_ns - start_ns < NS_PER_S // 10:
        start_ns, end_ns = start_ns - NS_PER_S // 2, end_ns + NS_PER_S // 2
    edges: numpy.ndarray = np.linspace(0, end_ns - start_ns, bins + 1).astype(np.int64) + start_ns
    return edges


def typical_spacing_ns(times_ns: numpy.ndarray) -> float:
    """The median spacing between messages at distinct times (0 for fewer than two)."""
    np = numpy_module()
    times_ns = np.asarray(times_ns)
    steps = np.diff(times_ns)
    # Recorded times come sorted: their distinct spacings without a sort.
    spacing = steps[steps > 0] if bool((steps >= 0).all()) else np.diff(np.unique(times_ns))
    return float(np.median(spacing)) if len(spacing) else 0.0


def nominal_rate(times_ns: numpy.ndarray) -> float:
    """The typical rate of a stream: one over its median message spacing."""
    spacing = typical_spacing_ns(times_ns)
    return NS_PER_S / spacing if spacing else 0.0


def rate_per_second(times_ns: numpy.ndarray, edges_ns: numpy.ndarray) -> numpy.ndarray:
    """Mean message rate in each bin between consecutive edges.

    The messages at each instant count as spread evenly over the interval since the
    previous instant, so a steady stream gives its exact rate whatever the bin width (a
    plain count per bin would alias between bin width and period). After a silence longer
    than twice the typical spacing they are spread over one typical spacing only, so the
    silence reads 0. Nothing is counted before the first instant or after the last."""
    np = numpy_module()
    if len(times_ns) < 2 or len(edges_ns) < 2:
        nothing: numpy.ndarray = np.zeros(max(len(edges_ns) - 1, 0))
        return nothing
    origin = int(edges_ns[0])
    instants, counts = np.unique(np.asarray(times_ns, dtype=np.int64) - origin, return_counts=True)
    # The cumulative count, rising linearly to each instant; the first adds nothing.
    reached = (np.cumsum(counts) - counts[0]).astype(float)
    spacing = float(np.median(np.diff(instants))) if len(instants) > 1 else 0.0
    silent = np.flatnonzero(np.diff(instants) > SILENCE_SPACINGS * spacing) + 1
    knots = np.concatenate([instants, instants[silent] - spacing]).astype(float)
    values = np.concatenate([reached, reached[silent - 1]])
    order = np.argsort(knots, kind="stable")
    cumulative = np.interp((edges_ns - origin).astype(float), knots[order], values[order])
    result: numpy.ndarray = np.diff(cumulative) / (np.diff(edges_ns) / NS_PER_S)
    return result


def duration_text(seconds: float) -> str:
    if seconds < 60:
        return f"{seconds:.3g} s" if seconds < 10 else f"{seconds:.1f} s"
    minutes, rest = divmod(round(seconds), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min" if hours else f"{minutes} min {rest:02d} s"
