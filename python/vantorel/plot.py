"""The timeline picture: when each topic reported, and where the incidents are.

One row per topic shows its message rate over time; each incident is a numbered,
shaded stretch from its start to its end on the rows it concerns. The rows and
stretches are those of the report page (vantorel.timeline). matplotlib is an
optional extra (`pip install 'vantorel[plot]'`).
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vantorel._extras import require
from vantorel._output_files import output_file
from vantorel.incidents import utc_text_ns
from vantorel.timeline import (
    NS_PER_S,
    Band,
    TopicRow,
    bin_edges,
    fault_bands,
    incident_bands,
    nominal_rate,
    numpy_module,
    rate_per_second,
    time_span,
    topic_rows,
)

if TYPE_CHECKING:
    from vantorel.recording import Recording

BINS = 600
ROW_INCHES = 0.95
LEGEND_CHARACTERS = 150


def plot_timeline(recording: Recording, output: Path | str, *, title: str | None = None) -> Path:
    """Draws the recording's timeline into an image file (the format follows the suffix)."""
    matplotlib = require("matplotlib", "plot", "The timeline picture")
    matplotlib.use("Agg")
    rows = topic_rows(recording)
    bands = incident_bands(recording.incidents(), rows,
                           getattr(recording, "incident_place", None))
    figure = _draw(rows, bands, title or recording.name)
    output = Path(output)
    try:
        with output_file(output, inputs=recording.files, binary=True) as stream:
            figure.savefig(stream, dpi=110, format=output.suffix[1:].lower() or "png")
    finally:
        matplotlib.pyplot.close(figure)
    return output


def _draw(rows: Sequence[TopicRow], bands: Sequence[Band], title: str) -> Any:
    plt = require("matplotlib.pyplot", "plot", "The timeline picture")
    dates = require("matplotlib.dates", "plot", "The timeline picture")

    span = time_span(rows, bands)
    if not rows or span is None:
        figure = plt.figure(figsize=(10, 2.5))
        figure.text(0.5, 0.6, title, ha="center", fontsize=13, weight="bold")
        figure.text(0.5, 0.35, "no messages in this recording", ha="center", color="0.4")
        return figure

    legend_lines = max(len(fault_bands(bands)), 1)
    height = ROW_INCHES * len(rows) + 0.3 * legend_lines + 2.0
    figure = plt.figure(figsize=(12, height))
    grid = figure.add_gridspec(
        len(rows) + 2,
        1,
        height_ratios=[1.0] * len(rows) + [0.55, 0.35 * legend_lines + 0.2],
        hspace=0.45,
        left=0.05,
        right=0.9,
        top=1 - 0.9 / height,
        bottom=0.04,
    )
    axes = [figure.add_subplot(grid[0, 0])]
    axes += [figure.add_subplot(grid[i, 0], sharex=axes[0]) for i in range(1, len(rows))]

    margin = (span[1] - span[0]) // 50
    edges = bin_edges(span[0] - margin, span[1] + margin, BINS)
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
        # Above the row, where a long topic name has the figure's whole width.
        axis.set_title(row.label, loc="left", fontsize=9, weight="bold", pad=2, parse_math=False)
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

    _draw_bands(axes, rows, bands, int(edges[-1] - edges[0]))

    locator = dates.AutoDateLocator()
    axes[-1].xaxis.set_major_locator(locator)
    axes[-1].xaxis.set_major_formatter(dates.ConciseDateFormatter(locator))
    axes[-1].set_xlabel("time (UTC); rows: messages per second", fontsize=9)
    axes[0].set_xlim(middles[0], middles[-1])

    figure.suptitle(title, fontsize=13, weight="bold", x=0.05, ha="left", parse_math=False)
    legend = figure.add_subplot(grid[len(rows) + 1, 0])
    legend.axis("off")
    _draw_legend(legend, bands)
    return figure


def _draw_bands(axes: Sequence[Any], rows: Sequence[TopicRow], bands: Sequence[Band],
                width_ns: int) -> None:
    np = numpy_module()
    by_name = {row.name: axis for axis, row in zip(axes, rows, strict=True)}
    # A stretch narrower than this is drawn as a line so it stays visible.
    thinnest = width_ns // 400
    last_start: dict[int, int] = {}  # per row: the start and stacking level of its last number
    last_level: dict[int, int] = {}
    for band in bands:
        start, end = (np.datetime64(value, "ns") for value in (band.start_ns, band.end_ns))
        concerned = [by_name[name] for name in band.rows]
        for axis in concerned:
            if band.end_ns - band.start_ns > thinnest:
                axis.axvspan(start, end, color=band.color, alpha=0.18, hatch="///", linewidth=0)
            else:
                axis.axvline(start, color=band.color, linewidth=1.5)
        # The number sits over the start of the stretch on its first row; numbers
        # closer than 3 % of the width on the same row are stacked to stay apart.
        first = min(axes.index(axis) for axis in concerned)
        close = first in last_start and band.start_ns - last_start[first] < width_ns * 0.03
        level = last_level[first] + 1 if close else 0
        last_start[first], last_level[first] = band.start_ns, level
        axes[first].annotate(
            str(band.number),
            xy=(start, 1.0),
            xycoords=("data", "axes fraction"),
            xytext=(6 + 14 * level, -8),
            textcoords="offset points",
            ha="center",
            va="center",
            fontsize=8,
            color="white",
            weight="bold",
            bbox={"boxstyle": "circle,pad=0.25", "facecolor": band.color, "edgecolor": "none"},
        )


def _draw_legend(axis: Any, bands: Sequence[Band]) -> None:
    """A line per fault, as `vantorel failures` lists them."""
    bands = fault_bands(bands)
    if not bands:
        axis.text(0, 0.5, "No incidents found.", fontsize=10, color="0.3", va="center")
        return
    step = 1.0 / len(bands)
    for index, band in enumerate(bands):
        incident = band.incident
        y = 1 - step * (index + 0.5)
        axis.text(
            0,
            y,
            f" {band.number} ",
            fontsize=9,
            color="white",
            weight="bold",
            va="center",
            bbox={"boxstyle": "circle,pad=0.2", "facecolor": band.color, "edgecolor": "none"},
        )
        seconds = (band.end_ns - band.start_ns) / NS_PER_S
        start_ns, again = band.start_ns, ""
        if band.repeat is not None:
            start_ns, again = band.repeat.start_ns, f"{band.repeat.text()}: "
            seconds = band.repeat.total_ns / NS_PER_S
        line = (f"{incident.kind} ({incident.severity}, {utc_text_ns(start_ns)},"
                f" {seconds:.2f} s): {again}{incident.summary}")
        axis.text(
            0.03,
            y,
            # What does not fit the picture's width is in the report page and the listing.
            line if len(line) <= LEGEND_CHARACTERS else line[: LEGEND_CHARACTERS - 1] + "…",
            fontsize=9,
            va="center",
            parse_math=False,
        )
