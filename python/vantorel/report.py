"""The report pages: one self-contained HTML file per recording, and one for a fleet.

Each page carries its scripts and styles inside it (Plotly's JavaScript inlined once),
so it opens offline and never asks any host for anything. Charts get downsampled
series only, never raw messages, so the page of a long recording stays small.
Needs the `report` extra (`pip install 'vantorel[report]'`).
"""

from __future__ import annotations

import html
import json
import math
import os
from collections import Counter
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any
from urllib.parse import quote

from vantorel import cursor as time_cursor
from vantorel._extras import require
from vantorel._output_files import output_file
from vantorel.incidents import utc_text_ns
from vantorel.texts import reading_text
from vantorel.timeline import (
    MAX_BINS,
    NS_PER_S,
    OTHER_TOPICS,
    Band,
    TopicRow,
    bin_edges,
    duration_text,
    fault_bands,
    incident_bands,
    namespace_groups,
    nominal_rate,
    numpy_module,
    rate_per_second,
    time_span,
    topic_rows,
)

if TYPE_CHECKING:
    from vantorel.fleet import FleetReport
    from vantorel.recording import Recording

FEATURE = "The report page"
# Imported with the module, so that a missing extra is known before a long analysis.
require("numpy", "report", FEATURE)
jinja2 = require("jinja2", "report", FEATURE)
go = require("plotly.graph_objects", "report", FEATURE)
offline = require("plotly.offline", "report", FEATURE)
pio = require("plotly.io", "report", FEATURE)
subplots = require("plotly.subplots", "report", FEATURE)
# Points per drawn track or GNSS trace; a ten-hour track at 50 Hz has 1.8 million.
MAX_TRACK_POINTS = 5000
# Rows of the topics table (beyond, a row per namespace's topics) and warnings listed: a
# recording of hundreds of thousands of topics still gives a page a browser opens at once.
MAX_TABLE_ROWS = 500
MAX_WARNINGS = 100
ROW_PIXELS = 90
PLOT_CONFIG = {"displaylogo": False, "responsive": True, "scrollZoom": True}


def write(recording: Recording, path: Path | str) -> Path:
    """Writes the recording's report page to `path` and returns the path."""
    rows = topic_rows(recording)
    incidents = recording.incidents()
    bands = incident_bands(incidents, rows, getattr(recording, "incident_place", None))
    told = fault_bands(bands)
    # Each robot's track is made once: a long recording's holds hundreds of thousands of points.
    tracks = {robot: recording.track(robot) for robot in recording.robots}
    cursor = time_cursor.page_data(recording, bands, [row.name for row in rows], tracks)
    track_frame = cursor["tracks"][0]["frame"] if cursor and cursor["tracks"] else None
    page = _render(
        "recording.html.j2",
        title=f"{recording.name}: recording report",
        recording=recording,
        header=_header(recording),
        topics=_topic_table(recording.topics),
        topic_count=len(recording.topics),
        incidents=[_incident_entry(band) for band in told],
        incidents_heading=_incidents_heading(len(incidents), len(told)),
        timeline=_figure_html(_timeline_figure(rows, bands, recording), "timeline"),
        grouped_rows=sum(bool(row.topics) for row in rows),
        track=_optional_figure(_track_figure(recording, bands, track_frame, tracks), "track"),
        track_frame=track_frame,
        cursor=cursor,
        cursor_json=jinja2.filters.Markup(_script_json(cursor)),
        gnss=_optional_figure(_gnss_figure(recording), "gnss"),
        warnings=_bounded(list(recording.warnings), MAX_WARNINGS, "warnings"),
    )
    return _save(page, path, recording.files)


def write_fleet(
    fleet_report: FleetReport, path: Path | str,
    reports: Mapping[str | os.PathLike[str], Path | str] | None = None,
) -> Path:
    """Writes the fleet's page to `path`. `reports` maps a bag's path to its report page,
    which the missions table then links to (relative to the fleet page)."""
    path = Path(path)
    linked = {str(Path(os.fsdecode(bag))): Path(page) for bag, page in (reports or {}).items()}
    missions = [_mission_entry(row, linked, path.parent) for row in fleet_report.missions]
    # Faults as `vantorel failures` counts them: a fault met again in a bag counts once.
    by_type: Counter[str] = Counter()
    incidents_by_type: Counter[str] = Counter()
    by_robot: dict[str, Counter[str]] = {}
    for mission in missions:
        by_type.update(mission["faults_by_kind"])
        incidents_by_type.update(mission["incidents_by_kind"])
        if not mission["incident_count"]:
            continue
        for robot in mission["robots"] or ["(no robot)"]:
            by_robot.setdefault(robot, Counter()).update(mission["faults_by_kind"])
    statistics = fleet_report.statistics
    faults = sum(by_type.values())
    page = _render(
        "fleet.html.j2",
        title="Fleet report",
        statistics=None if statistics is None else _statistics(statistics, faults),
        missions=missions,
        by_type=[(kind, count, incidents_by_type[kind]) for kind, count in
                 sorted(by_type.items(), key=lambda item: (-item[1], item[0]))],
        failures=_optional_figure(_failures_figure(by_type, by_robot), "failures"),
        hotspots=[_hotspot(spot) for spot in fleet_report.hotspots],
        hotspot_map=_optional_figure(_hotspot_figure(fleet_report.hotspots), "hotspots"),
        hotspot_frame=getattr(fleet_report, "hotspot_frame_text", "map frame"),
        hotspot_note=getattr(fleet_report, "hotspot_note", ""),
    )
    return _save(page, path)


# --- Page assembly ------------------------------------------------------------------------------


def _render(template: str, **context: Any) -> str:
    environment = jinja2.Environment(
        loader=jinja2.PackageLoader("vantorel", "templates"),
        autoescape=True,
        undefined=jinja2.StrictUndefined,
        trim_blocks=True,
        lstrip_blocks=True,
    )
    # Plotly's own bundle holds no closing script tag, so it goes into the page as it is.
    plotly_js = jinja2.filters.Markup(offline.get_plotlyjs())
    return str(environment.get_template(template).render(plotly_js=plotly_js, **context))


def _save(page: str, path: Path | str, inputs: Sequence[Path] = ()) -> Path:
    path = Path(path)
    with output_file(path, inputs=inputs) as stream:
        stream.write(page)
    return path


def _script_json(value: Any) -> str:
    """JSON for a script element: no text from a bag can close it or open a comment."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _figure_html(figure: Any, name: str) -> Any:
    # Plotly writes the figure's JSON with < escaped, so no text from a bag ends the script.
    html = pio.to_html(
        figure,
        full_html=False,
        include_plotlyjs=False,
        div_id=f"{name}-plot",
        config=PLOT_CONFIG,
    )
    return jinja2.filters.Markup(html)


def _optional_figure(figure: Any | None, name: str) -> Any | None:
    return None if figure is None else _figure_html(figure, name)


def _packed(values: Any) -> Any:
    """Numbers as a numpy array, which Plotly writes as packed binary rather than as text."""
    return numpy_module().fromiter(values, dtype=float)


def _epoch_ms(times_ns: Any) -> Any:
    """Plotly's date axes take milliseconds since the epoch, UTC."""
    return numpy_module().asarray(times_ns, dtype=float) / 1e6


# --- The recording page -------------------------------------------------------------------------


def _header(recording: Any) -> list[tuple[str, str]]:
    start, end = recording.start_ns, recording.end_ns
    fields = [
        ("bag", str(recording.path)),
        ("recording id", str(recording.id)),
        ("storage", ", ".join(filter(None, [recording.storage, recording.compression]))),
        ("files", ", ".join(Path(file).name for file in recording.files)),
        ("start", f"{utc_text_ns(start)}" if start is not None else "no messages"),
        ("end", f"{utc_text_ns(end)}" if end is not None else "no messages"),
        ("duration", duration_text(recording.duration)),
        ("robots", ", ".join(recording.robots) or "none named"),
        ("topics", str(len(recording.topics))),
        ("messages", f"{sum(topic.count for topic in recording.topics):,}"),
    ]
    if recording.unread_tail_bytes:
        unread = f"{recording.unread_tail_bytes:,} bytes at the end of the file"
        fields.append(("unread tail", unread))
    return fields


def _topic_table(topics: Sequence[Any]) -> list[dict[str, str]]:
    """A row per topic; beyond MAX_TABLE_ROWS, a row per namespace's topics."""
    groups = namespace_groups([topic.name for topic in topics], MAX_TABLE_ROWS)
    return [_topic_row(topics[members[0]]) if len(members) == 1 else
            _group_row(name, [topics[index] for index in members]) for name, members in groups]


def _group_row(name: str, topics: Sequence[Any]) -> dict[str, str]:
    def one_or_count(values: set[str], what: str) -> str:
        return next(iter(values)) if len(values) == 1 else f"{len(values):,} {what}"

    firsts = [topic.first for topic in topics if topic.first is not None]
    lasts = [topic.last for topic in topics if topic.last is not None]
    undecodable = sum(topic.undecodable for topic in topics)
    decoded = sum(bool(topic.decoded) for topic in topics)
    shown = f"{len(topics):,} other topics" if name == OTHER_TOPICS else \
        f"{name}/* ({len(topics):,} topics)"
    return {
        "name": shown,
        "type": one_or_count({topic.type for topic in topics}, "types"),
        "count": f"{sum(topic.count for topic in topics):,}",
        "first": utc_text_ns(round(min(firsts) * NS_PER_S)) if firsts else "",
        "last": utc_text_ns(round(max(lasts) * NS_PER_S)) if lasts else "",
        "rate": "",
        "bytes": f"{sum(topic.bytes for topic in topics):,}",
        "became": one_or_count({topic.became for topic in topics}, "kinds"),
        "robot": one_or_count({topic.robot for topic in topics}, "robots"),
        "decoded": "yes" if decoded == len(topics) else "no" if not decoded else
        f"{decoded:,} of {len(topics):,}",
        "undecodable": f"{undecodable:,}" if undecodable else "",
    }


def _bounded(lines: list[str], limit: int, what: str) -> list[str]:
    if len(lines) <= limit:
        return lines
    return [*lines[:limit], f"and {len(lines) - limit:,} more {what}"]


def _topic_row(topic: Any) -> dict[str, str]:
    def moment(seconds: float | None) -> str:
        return "" if seconds is None else utc_text_ns(round(seconds * NS_PER_S))

    return {
        "name": topic.name,
        "type": topic.type,
        "count": f"{topic.count:,}",
        "first": moment(topic.first),
        "last": moment(topic.last),
        "rate": "" if topic.rate_hz is None else f"{topic.rate_hz:.3g} Hz",
        "bytes": f"{topic.bytes:,}",
        "became": topic.became,
        "robot": topic.robot,
        "decoded": "yes" if topic.decoded else "no",
        "undecodable": f"{topic.undecodable:,}" if topic.undecodable else "",
    }


def _incidents_heading(incidents: int, faults: int) -> str:
    """"Incidents (5, 2 faults)", as `vantorel failures` counts them."""
    return f"Incidents ({incidents}" + (
        f", {faults} fault{'s' if faults != 1 else ''})" if faults < incidents else ")")


def _incident_entry(band: Band) -> dict[str, Any]:
    """A fault's entry, told by `band`, its gravest incident's (see `fault_bands`)."""
    incident, repeat = band.incident, band.repeat
    start_ns, end_ns, seconds = band.start_ns, band.end_ns, incident.duration
    summary = incident.summary
    if repeat is not None:
        start_ns, end_ns = repeat.start_ns, repeat.end_ns
        seconds = repeat.total_ns / NS_PER_S
        summary = f"{repeat.text()}: {summary}"
    return {
        "number": band.number,
        "id": str(incident.id),
        "kind": incident.kind,
        "start": utc_text_ns(start_ns),
        "end": utc_text_ns(end_ns),
        "duration": duration_text(seconds),
        "repeat": None if repeat is None else
        f"{repeat.text()}, at {repeat.times_text()}; the gravest below",
        "topic": incident.topic or _topics_text(band.rows),
        "robot": incident.robot,
        "severity": incident.severity,
        "color": band.color,
        "summary": summary,
        "explanation": incident.explanation,
        "actions": list(incident.actions),
        "evidence": _json_text(incident.evidence),
        "why_text": _why_text({"asked_ns": incident.start_ns, "distance_s": 0.0,
                               **incident.why()}),
    }


def _why_text(why: Mapping[str, Any]) -> str:
    """The evidence as `vantorel why` prints it."""
    from io import StringIO

    from vantorel.cli.inspect import print_why

    out = StringIO()
    print_why(dict(why), out)
    return out.getvalue()


def _topics_text(names: Sequence[str]) -> str:
    return ", ".join(names) if len(names) <= 2 else f"{len(names)} topics"


def _json_text(value: Any) -> str:
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False, default=_json_form)


def _json_form(value: Any) -> Any:
    """Evidence holds read-only mappings; anything else JSON lacks is shown as text."""
    return dict(value) if isinstance(value, Mapping) else str(value)


def _timeline_figure(rows: Sequence[TopicRow], bands: Sequence[Band],
                     recording: Any = None) -> Any:
    span = time_span(rows, bands)
    if not rows or span is None:
        figure = go.Figure()
        figure.add_annotation(text="no messages in this recording", showarrow=False)
        figure.update_layout(height=160, xaxis_visible=False, yaxis_visible=False)
        return figure
    figure = subplots.make_subplots(
        rows=len(rows),
        cols=1,
        shared_xaxes=True,
        vertical_spacing=min(0.25 / len(rows), 0.06),
        subplot_titles=[_row_title(row) for row in rows],
    )
    edges = bin_edges(*span, MAX_BINS)
    middles = _epoch_ms((edges[:-1] + edges[1:]) // 2)
    tops = []
    for index, row in enumerate(rows, start=1):
        special = _observation_traces(recording, row) if recording is not None else None
        if special is not None:
            traces, top = special
            tops.append(top)
            for trace in traces:
                figure.add_trace(trace, row=index, col=1)
            figure.update_yaxes(range=[-0.2 * top, top * 1.25], fixedrange=True, row=index, col=1)
            continue
        rate = rate_per_second(row.times_ns, edges)
        top = max(float(rate.max()), 1.0)
        tops.append(top)
        figure.add_trace(
            go.Scatter(
                x=middles,
                y=rate.astype("float32"),  # sent as packed binary, half the size
                mode="lines",
                fill="tozeroy",
                line={"width": 1.2},
                name=_plotly_text(row.name),
                hovertemplate="%{y:.1f} msg/s<extra>%{fullData.name}</extra>",
            ),
            row=index,
            col=1,
        )
        figure.update_yaxes(range=[0, top * 1.25], fixedrange=True, row=index, col=1)
    # Shaded stretches are filled shapes drawn as traces, so that hovering one tells what it is.
    index_of = {row.name: index for index, row in enumerate(rows, start=1)}
    thinnest = (span[1] - span[0]) // 400
    for band in bands:
        start = band.start_ns
        end = max(band.end_ns, start + thinnest)
        text = _plotly_text(
            f"{band.number}. {band.incident.kind} ({band.incident.severity})",
            f"{utc_text_ns(band.start_ns)} – {utc_text_ns(band.end_ns)}",
            band.incident.summary,
        )
        for name in band.rows:
            index = index_of[name]
            top = tops[index - 1] * 1.25
            figure.add_trace(
                go.Scatter(
                    x=_epoch_ms([start, end, end, start, start]),
                    y=[0, 0, top, top, 0],
                    fill="toself",
                    mode="lines",
                    line={"width": 0},
                    fillcolor=_transparent(band.color, 0.12),
                    fillpattern={"shape": "/", "fgcolor": band.color, "fgopacity": 0.5, "size": 8},
                    hoveron="fills",
                    hoverinfo="text",
                    text=text,
                    name=f"incident {band.number}",
                ),
                row=index,
                col=1,
            )
        first = index_of[band.rows[0]]
        figure.add_annotation(
            x=float(_epoch_ms(start)), y=tops[first - 1] * 1.25, text=str(band.number),
            xanchor="left", yanchor="top", showarrow=False, font={"color": "white", "size": 11},
            bgcolor=band.color, borderpad=2, row=first, col=1,
        )
    figure.update_xaxes(type="date")
    figure.update_xaxes(title_text="time (UTC)", row=len(rows), col=1)
    figure.update_layout(
        height=ROW_PIXELS * len(rows) + 120,
        margin={"l": 50, "r": 20, "t": 30, "b": 50},
        showlegend=False,
        hovermode="closest",
        dragmode="zoom",
        template="plotly_white",
    )
    figure.update_annotations(font_size=12, x=0, xanchor="left",
                              selector=lambda note: note.xref == "paper")
    return figure


LOG_COLORS = {10: "#888888", 20: "#2b7bba", 30: "#d9a200", 40: "#e34a33", 50: "#b2182b"}
LOG_NAMES = {10: "DEBUG", 20: "INFO", 30: "WARN", 40: "ERROR", 50: "FATAL"}
DIAGNOSTIC_NAMES = ["OK", "WARN", "ERROR", "STALE"]
# Markers of one log row: warnings and worse first when a row holds more.
MAX_LOG_MARKERS = 5000


def _observation_traces(recording: Any, row: TopicRow) -> tuple[list[Any], float] | None:
    """A log row's lines as markers coloured by level (y: the level), a diagnostics row's
    statuses as each one's level over time; None for other rows."""
    if row.kind == "log":
        logs = list(recording.logs)
        if len(logs) > MAX_LOG_MARKERS:
            ranked = sorted(range(len(logs)), key=lambda i: (-logs[i].level, i))
            logs = [logs[i] for i in sorted(ranked[:MAX_LOG_MARKERS])]
        if not logs:
            return None
        trace = go.Scatter(
            x=_epoch_ms([log.time_ns for log in logs]),
            y=_packed(log.level / 10 for log in logs),
            mode="markers",
            marker={"size": 7, "color": [LOG_COLORS.get(log.level, "#444") for log in logs]},
            hovertext=[_plotly_text(f"{LOG_NAMES.get(log.level, log.level)} {log.node}",
                                    log.message[:300]) for log in logs],
            hoverinfo="text+x",
            name=_plotly_text(row.name),
        )
        return [trace], 5.0
    if row.kind == "diagnostics":
        traces = []
        end_ns = int(row.times_ns[-1])
        names = list(dict.fromkeys(status.name for status in recording.diagnostics))
        for name in names[:40]:
            statuses = [status for status in recording.diagnostics if status.name == name]
            changes = [s for k, s in enumerate(statuses)
                       if k == 0 or s.level != statuses[k - 1].level]
            times = [s.time_ns for s in changes] + [end_ns]
            levels = [s.level for s in changes] + [changes[-1].level]
            traces.append(go.Scatter(
                x=_epoch_ms(times), y=_packed(levels), mode="lines", line={"shape": "hv"},
                name=_plotly_text(name),
                hovertext=[_plotly_text(f"{name}: {DIAGNOSTIC_NAMES[lv] if lv < 4 else lv}",
                                        s.message[:300]) for lv, s in zip(levels, [*changes,
                                                                                changes[-1]])],
                hoverinfo="text+x",
            ))
        return (traces, 3.0) if traces else None
    return None


def _row_title(row: TopicRow) -> str:
    rate = nominal_rate(row.times_ns)
    return _plotly_text(f"{row.label}: {len(row.times_ns):,} msgs, ~{rate:.3g} Hz")


def _plotly_text(*lines: str) -> str:
    """Lines for a Plotly text, which reads a few HTML tags: each shown as written."""
    return "<br>".join(html.escape(line, quote=False) for line in lines)


def _transparent(color: str, alpha: float) -> str:
    red, green, blue = (int(color[i : i + 2], 16) for i in (1, 3, 5))
    return f"rgba({red},{green},{blue},{alpha})"


def _thinned(points: Sequence[Any], limit: int = MAX_TRACK_POINTS) -> Sequence[Any]:
    return time_cursor.thinned(points, limit)


def _numbers_text(numbers: Sequence[int]) -> str:
    """7, 8, 9, 12 as "7–9, 12"."""
    runs: list[list[int]] = []
    for number in sorted(set(numbers)):
        if runs and number == runs[-1][-1] + 1:
            runs[-1].append(number)
        else:
            runs.append([number])
    return ", ".join(str(r[0]) if len(r) == 1 else f"{r[0]}–{r[-1]}" for r in runs)


def _grouped(placed: Sequence[tuple[Band, tuple[float, float]]],
             near: float) -> list[tuple[list[Band], tuple[float, float]]]:
    """Incidents that began within `near` of each other as one label, so none overlaps."""
    groups: list[tuple[list[Band], tuple[float, float]]] = []
    for band, position in placed:
        for members, centre in groups:
            if math.dist(centre, position) <= near:
                members.append(band)
                break
        else:
            groups.append(([band], position))
    return groups


def _track_figure(recording: Any, bands: Sequence[Band], frame: str | None = None,
                  made: Mapping[str, Sequence[Any]] | None = None) -> Any | None:
    made = made if made is not None else {robot: recording.track(robot)
                                          for robot in recording.robots}
    tracks = [(robot, _thinned(made[robot])) for robot in recording.robots]
    tracks = [(robot, track) for robot, track in tracks if track]
    if not tracks:
        # Odometry of a robot the topics do not name still gives the main track.
        tracks = [(None, _thinned(recording.track()))]
        if not tracks[0][1]:
            return None
    figure = go.Figure()
    for robot, track in tracks:
        figure.add_trace(
            go.Scatter(
                x=_packed(x for _, x, _ in track),
                y=_packed(y for _, _, y in track),
                mode="lines",
                name=_plotly_text(robot or "track"),
                hoverinfo="skip",
            )
        )
    placed = []
    for band in bands:
        incident = band.incident
        position = recording.position_at(incident.start, incident.robot or None)
        if position is not None:
            placed.append((band, position))
    if placed:
        xs = [x for _, track in tracks for _, x, _ in track]
        ys = [y for _, track in tracks for _, _, y in track]
        extent = max(max(xs) - min(xs), max(ys) - min(ys), 1.0) if xs else 1.0
        groups = _grouped(placed, extent / 25)
        figure.add_trace(
            go.Scatter(
                x=[centre[0] for _, centre in groups],
                y=[centre[1] for _, centre in groups],
                mode="markers+text",
                text=[_numbers_text([band.number for band in members]) for members, _ in groups],
                textposition="top center",
                marker={"size": 12, "color": [members[0].color for members, _ in groups],
                        "symbol": "x"},
                hovertext=[
                    "<br>".join(_plotly_text(f"{band.number}. {band.incident.summary}")
                                for band in members[:10])
                    + (f"<br>and {len(members) - 10} more" if len(members) > 10 else "")
                    for members, _ in groups
                ],
                hoverinfo="text",
                name="incidents",
            )
        )
    frame_text = f"{frame} frame" if frame else "frame not recorded"
    return _plane_layout(figure, f"x (m, {frame_text})", f"y (m, {frame_text})",
                         equal_scales=True)


def _gnss_figure(recording: Any) -> Any | None:
    fixes = _thinned(recording.gnss)
    if not fixes:
        return None
    figure = go.Figure(
        go.Scatter(
            x=_packed(fix.longitude for fix in fixes),
            y=_packed(fix.latitude for fix in fixes),
            mode="lines+markers",
            marker={"size": 4},
            hovertext=[_plotly_text(f"{utc_text_ns(fix.time_ns)}, {fix.topic}") for fix in fixes],
            hoverinfo="text+x+y",
            name="GNSS",
        )
    )
    return _plane_layout(figure, "longitude (°)", "latitude (°)", equal_scales=False)


def _plane_layout(figure: Any, x_title: str, y_title: str, *, equal_scales: bool) -> Any:
    figure.update_layout(
        height=500,
        margin={"l": 60, "r": 20, "t": 20, "b": 50},
        xaxis_title=x_title,
        yaxis_title=y_title,
        hovermode="closest",
        showlegend=len(figure.data) > 2,
        template="plotly_white",
    )
    if equal_scales:
        figure.update_yaxes(scaleanchor="x")
    return figure


# --- The fleet page -----------------------------------------------------------------------------


def _field(row: Any, *names: str, default: Any = None) -> Any:
    """A mission row's field, from a mapping or an object; the first of `names` present."""
    for name in names:
        if isinstance(row, Mapping):
            if name in row:
                return row[name]
        elif hasattr(row, name):
            return getattr(row, name)
    return default


def _mission_entry(row: Any, reports: Mapping[str, Path], folder: Path) -> dict[str, Any]:
    bag = str(Path(os.fsdecode(_field(row, "path", default=""))))
    page = reports.get(bag)
    failures = dict(_field(row, "failures_by_type", default=None) or {})
    incidents = dict(_field(row, "incidents_by_kind", default=None) or {})
    faults = dict(_field(row, "faults_by_kind", default=None) or incidents)
    fault_count = sum(faults.values())
    return {
        "path": bag,
        "report": None if page is None else quote(Path(os.path.relpath(page, folder)).as_posix()),
        "id": str(_field(row, "recording_id", "id", default="") or ""),
        "robots": list(_field(row, "robots", default=None) or []),
        "failures_by_type": failures,
        "failures": sum(failures.values()),
        "incidents_by_kind": incidents,
        "incident_count": sum(incidents.values()),
        "faults_by_kind": faults,
        "incidents": ", ".join(f"{kind} {count}" for kind, count in sorted(incidents.items()))
        + (f" ({fault_count} fault{'s' if fault_count != 1 else ''})"
           if fault_count < sum(incidents.values()) else ""),
        "error": _field(row, "error", default=None),
    }


def _statistics(statistics: Any, faults: int) -> list[tuple[str, str]]:
    return [
        ("missions", str(statistics.get_mission_count())),
        ("incidents", str(statistics.get_total_failures())),
        ("faults", str(faults)),
        ("incidents per mission", f"{statistics.get_failure_rate():.2f}"),
        ("most common kind", statistics.get_most_common_failure() or "none"),
    ]


def _hotspot(spot: Any) -> dict[str, str]:
    return {
        "zone": spot.get_zone_id(),
        "center": f"({reading_text(spot.get_center_x(), 1)},"
                  f" {reading_text(spot.get_center_y(), 1)})",
        "radius": reading_text(spot.get_radius(), 1),
        "failures": str(spot.get_failure_count()),
        "dominant": spot.get_dominant_failure_type(),
    }


def _failures_figure(by_type: Counter[str], by_robot: Mapping[str, Counter[str]]) -> Any | None:
    if not by_type:
        return None
    figure = subplots.make_subplots(
        rows=1, cols=2, subplot_titles=["faults by kind", "faults by robot"]
    )
    kinds = sorted(by_type, key=lambda kind: (-by_type[kind], kind))
    figure.add_trace(go.Bar(x=[_plotly_text(k) for k in kinds], y=[by_type[k] for k in kinds],
                            showlegend=False), 1, 1)
    robots = sorted(by_robot)
    for kind in kinds:
        figure.add_trace(
            go.Bar(x=[_plotly_text(robot) for robot in robots],
                   y=[by_robot[robot][kind] for robot in robots], name=_plotly_text(kind)), 1, 2
        )
    figure.update_layout(
        barmode="stack", height=420, margin={"l": 50, "r": 20, "t": 40, "b": 80},
        template="plotly_white",
    )
    return figure


def _hotspot_figure(hotspots: Sequence[Any]) -> Any | None:
    if not hotspots:
        return None
    figure = go.Figure()
    for spot in hotspots:
        x, y, radius = spot.get_center_x(), spot.get_center_y(), spot.get_radius()
        figure.add_shape(
            type="circle",
            x0=x - radius,
            x1=x + radius,
            y0=y - radius,
            y1=y + radius,
            fillcolor="rgba(227,74,51,0.2)",
            line={"color": "#e34a33"},
        )
    figure.add_trace(
        go.Scatter(
            x=[spot.get_center_x() for spot in hotspots],
            y=[spot.get_center_y() for spot in hotspots],
            mode="markers+text",
            text=[_plotly_text(spot.get_zone_id()) for spot in hotspots],
            textposition="top center",
            marker={"size": [8 + 2 * math.sqrt(spot.get_failure_count()) for spot in hotspots]},
            hovertext=[
                _plotly_text(
                    f"{spot.get_zone_id()}: {spot.get_failure_count()} faults,"
                    f" mostly {spot.get_dominant_failure_type()}"
                )
                for spot in hotspots
            ],
            hoverinfo="text",
        )
    )
    return _plane_layout(figure, "x (m)", "y (m)", equal_scales=True)
