"""The timeline picture: when each sensor reported, and where the failures are.

One row per sensor shows its message rate over time; failures are numbered
dashed lines across all rows, and the stretch a failure is about (a sensor's
silence, a gap in all streams) is shaded. matplotlib is an optional extra
(`pip install 'vantorel[plot]'`); the data preparation needs numpy only.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vantorel import _native
from vantorel._extras import require

if TYPE_CHECKING:
    import numpy

    from vantorel._core import Event, Failure, Mission

NS_PER_S = 1_000_000_000
BINS = 600

# Row order and labels for the kinds a bag holds; other kinds follow in first-seen order.
ROW_LABELS = {
    "lidar_scan": "LiDAR",
    "camera_frame": "camera",
    "imu_data": "IMU",
    "odometry_update": "odometry",
    "costmap_update": "costmap",
    "robot_pose": "pose",
}
# The event type of each sensor name, and the streams whose spacing the communication check
# measures, as the module defines them.
SENSOR_KINDS: dict[str, str] = _native.sensor_kinds()
COMMUNICATION_KINDS: tuple[str, ...] = tuple(_native.communication_kinds())
SEVERITY_COLORS = {
    "critical": "#b2182b",
    "high": "#e34a33",
    "medium": "#fd8d3c",
    "low": "#d9a200",
}


@dataclass(frozen=True)
class Row:
    kind: str
    label: str
    times_ns: numpy.ndarray  # int64 nanoseconds since the epoch, in mission order


@dataclass(frozen=True)
class Mark:
    number: int
    failure: Failure
    time_ns: int
    span_ns: tuple[int, int] | None  # the stretch the failure is about
    span_kinds: tuple[str, ...]  # rows to shade; empty means every row
    span_text: str


def _numpy() -> Any:
    return require("numpy", "plot", "The timeline picture")


def timeline_rows(events: Sequence[Event]) -> list[Row]:
    np = _numpy()
    stamps: dict[str, list[str]] = {}
    for event in events:
        stamps.setdefault(event.get_event_type(), []).append(event.get_timestamp())
    known = [kind for kind in ROW_LABELS if kind in stamps]
    others = [kind for kind in stamps if kind not in ROW_LABELS]
    rows = []
    for kind in known + others:
        # Event times always end in +00:00; numpy parses the rest to the nanosecond.
        times = np.array([stamp[:-6] for stamp in stamps[kind]], dtype="datetime64[ns]")
        rows.append(Row(kind, ROW_LABELS.get(kind, kind), times.astype("int64")))
    return rows


def rate_per_second(times_ns: numpy.ndarray, edges_ns: numpy.ndarray) -> numpy.ndarray:
    """Mean message rate in each bin between consecutive edges.

    Each message's unit of count is spread evenly over the interval since the
    previous message, so a steady stream gives its exact rate whatever the bin
    width (no aliasing between bin width and period), a silence shows as a dip
    over its whole length, and nothing is counted before the first message or
    after the last."""
    np = _numpy()
    if len(times_ns) == 0 or len(edges_ns) < 2:
        nothing: numpy.ndarray = np.zeros(max(len(edges_ns) - 1, 0))
        return nothing
    origin = int(edges_ns[0])
    seconds = (np.sort(times_ns) - origin) / NS_PER_S
    instants, counts = np.unique(seconds, return_counts=True)
    # The first message has no interval before it and adds nothing.
    reached = np.cumsum(counts) - counts[0]
    cumulative = np.interp((edges_ns - origin) / NS_PER_S, instants, reached)
    widths = np.diff(edges_ns) / NS_PER_S
    result: numpy.ndarray = np.diff(cumulative) / widths
    return result


def nominal_rate(times_ns: numpy.ndarray) -> float:
    """The typical rate of a stream: one over its median message spacing."""
    np = _numpy()
    spacing = np.diff(np.unique(times_ns))
    return float(NS_PER_S / np.median(spacing)) if len(spacing) else 0.0


def failure_marks(
    failures: Sequence[Failure],
    rows: Sequence[Row],
    link_gap: tuple[int, int] | None = None,
) -> list[Mark]:
    """Where to draw each failure, numbered in detection order.

    A failure's own time is when it was detected; for a dropout that is the end
    of the other streams and for a communication loss the last message, so the
    stretch each is about is found in the events and shaded as well; `link_gap` is the
    mission's largest gap as the check measures it (_native.largest_link_gap)."""
    by_kind = {row.kind: row for row in rows}
    marks = []
    for number, failure in enumerate(failures, start=1):
        time_ns = round(failure.get_timestamp() * 1e6) * 1000
        span: tuple[int, int] | None = None
        span_kinds: tuple[str, ...] = ()
        span_text = ""
        failure_type = failure.get_failure_type()
        evidence = failure.get_evidence()
        if failure_type == "sensor_dropout":
            kind = SENSOR_KINDS.get(evidence.get("sensor", ""))
            if kind in by_kind and len(by_kind[kind].times_ns):
                span = (int(by_kind[kind].times_ns.max()), time_ns)
                span_kinds = (kind,)
                span_text = f"silent {(span[1] - span[0]) / NS_PER_S:.1f} s"
        elif failure_type == "communication_loss":
            span = link_gap
            if span is not None:
                span_text = f"gap {(span[1] - span[0]) / NS_PER_S:.2f} s"
        marks.append(Mark(number, failure, time_ns, span, span_kinds, span_text))
    return marks


def plot_timeline(mission: Mission, output: Path | str, *, title: str | None = None) -> Path:
    """Draws the mission's timeline into an image file (the format follows the suffix)."""
    matplotlib = require("matplotlib", "plot", "The timeline picture")
    matplotlib.use("Agg")
    rows = timeline_rows(mission.get_all_events())
    marks = failure_marks(mission.detect_failures(), rows, _native.largest_link_gap(mission))
    figure = _draw(rows, marks, title or mission.name())
    output = Path(output)
    figure.savefig(output, dpi=110)
    matplotlib.pyplot.close(figure)
    return output


def _bin_edges(rows: Sequence[Row], marks: Sequence[Mark]) -> numpy.ndarray:
    np = _numpy()
    instants = [int(row.times_ns.min()) for row in rows] + [int(row.times_ns.max()) for row in rows]
    instants += [mark.time_ns for mark in marks]
    start, end = min(instants), max(instants)
    if end - start < NS_PER_S // 10:
        start, end = start - NS_PER_S // 2, end + NS_PER_S // 2
    margin = (end - start) // 50
    edges: numpy.ndarray = np.linspace(0, end - start + 2 * margin, BINS + 1).astype("int64")
    edges += start - margin
    return edges


def _draw(rows: Sequence[Row], marks: Sequence[Mark], title: str) -> Any:
    plt = require("matplotlib.pyplot", "plot", "The timeline picture")
    dates = require("matplotlib.dates", "plot", "The timeline picture")

    if not rows:
        figure = plt.figure(figsize=(10, 2.5))
        figure.text(0.5, 0.6, title, ha="center", fontsize=13, weight="bold")
        figure.text(0.5, 0.35, "no sensor events in this mission", ha="center", color="0.4")
        return figure

    legend_lines = max(len(marks), 1)
    figure = plt.figure(figsize=(12, 0.85 * len(rows) + 0.3 * legend_lines + 2.0))
    grid = figure.add_gridspec(
        len(rows) + 2,
        1,
        height_ratios=[1.0] * len(rows) + [0.55, 0.35 * legend_lines + 0.2],
        hspace=0.12,
        left=0.1,
        right=0.9,
        top=1 - 0.9 / figure.get_figheight(),
        bottom=0.04,
    )
    axes = [figure.add_subplot(grid[0, 0])]
    axes += [figure.add_subplot(grid[i, 0], sharex=axes[0]) for i in range(1, len(rows))]

    edges = _bin_edges(rows, marks)
    middles = ((edges[:-1] + edges[1:]) // 2).astype("datetime64[ns]")
    palette = plt.get_cmap("tab10")
    for index, (axis, row) in enumerate(zip(axes, rows, strict=True)):
        rate = rate_per_second(row.times_ns, edges)
        color = palette(index % 10)
        axis.fill_between(middles, rate, color=color, alpha=0.3, linewidth=0)
        axis.plot(middles, rate, color=color, linewidth=1.2)
        top = max(float(rate.max()), 1.0)
        axis.set_ylim(0, top * 1.3)
        axis.set_yticks([0, top])
        axis.set_yticklabels(["0", f"{top:.0f}/s"], fontsize=7, color="0.4")
        axis.set_ylabel(row.label, rotation=0, ha="right", va="center", fontsize=10, weight="bold")
        axis.text(
            1.01,
            0.5,
            f"{len(row.times_ns)} msgs\n~{nominal_rate(row.times_ns):.0f} Hz",
            transform=axis.transAxes,
            fontsize=8,
            va="center",
            color="0.35",
        )
        for side in ("top", "right"):
            axis.spines[side].set_visible(False)
        axis.tick_params(axis="x", labelbottom=axis is axes[-1])

    _draw_marks(axes, rows, marks, edges)

    locator = dates.AutoDateLocator()
    axes[-1].xaxis.set_major_locator(locator)
    axes[-1].xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
    axes[-1].set_xlabel("time (UTC); rows: messages per second", fontsize=9)
    axes[0].set_xlim(middles[0], middles[-1])

    figure.suptitle(title, fontsize=13, weight="bold", x=0.1, ha="left")
    legend = figure.add_subplot(grid[len(rows) + 1, 0])
    legend.axis("off")
    _draw_legend(legend, marks)
    return figure


def _draw_marks(
    axes: Sequence[Any], rows: Sequence[Row], marks: Sequence[Mark], edges: Any
) -> None:
    np = _numpy()
    width = int(edges[-1] - edges[0])
    previous = None
    level = 0
    for mark in marks:
        color = SEVERITY_COLORS.get(mark.failure.get_severity(), "0.3")
        moment = np.datetime64(mark.time_ns, "ns")
        # A stretch too narrow to see would only leave its label in the way.
        span = mark.span_ns
        if span and span[1] - span[0] <= width // 100:
            span = None
        for axis, row in zip(axes, rows, strict=True):
            axis.axvline(moment, color=color, linestyle="--", linewidth=1.3)
            if span and (not mark.span_kinds or row.kind in mark.span_kinds):
                start, end = (np.datetime64(value, "ns") for value in span)
                axis.axvspan(start, end, color=color, alpha=0.13, hatch="///", linewidth=0)
                if row is rows[0] or mark.span_kinds:
                    axis.text(
                        start + (end - start) / 2,
                        0.9,
                        mark.span_text,
                        transform=axis.get_xaxis_transform(),
                        ha="center",
                        va="top",
                        fontsize=8,
                        color=color,
                        weight="bold",
                    )
        # Marks closer than 3 % of the width are stacked so their numbers stay apart.
        close = previous is not None and abs(mark.time_ns - previous) < width * 0.03
        level = level + 1 if close else 0
        previous = mark.time_ns
        axes[0].annotate(
            str(mark.number),
            xy=(moment, 1.0),
            xycoords=("data", "axes fraction"),
            xytext=(0, 4 + 15 * level),
            textcoords="offset points",
            ha="center",
            fontsize=8,
            color="white",
            weight="bold",
            bbox={"boxstyle": "circle,pad=0.25", "facecolor": color, "edgecolor": "none"},
        )


def _draw_legend(axis: Any, marks: Sequence[Mark]) -> None:
    if not marks:
        axis.text(0, 0.5, "No failures detected.", fontsize=10, color="0.3", va="center")
        return
    step = 1.0 / len(marks)
    for index, mark in enumerate(marks):
        failure = mark.failure
        color = SEVERITY_COLORS.get(failure.get_severity(), "0.3")
        moment = _clock(mark.time_ns)
        y = 1 - step * (index + 0.5)
        axis.text(
            0,
            y,
            f" {mark.number} ",
            fontsize=9,
            color="white",
            weight="bold",
            va="center",
            bbox={"boxstyle": "circle,pad=0.2", "facecolor": color, "edgecolor": "none"},
        )
        axis.text(
            0.03,
            y,
            f"{failure.get_failure_type()} ({failure.get_severity()}, detected {moment} UTC):"
            f" {failure.get_description()}",
            fontsize=9,
            va="center",
        )


def _clock(time_ns: int) -> str:
    np = _numpy()
    text = str(np.datetime64(time_ns, "ns").astype("datetime64[ms]"))
    return text.replace("T", " ")
