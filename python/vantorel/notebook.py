"""How recordings, incidents and states show in a notebook: small HTML tables, every text
escaped, no script."""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from html import escape
from typing import TYPE_CHECKING, Any

from vantorel.texts import reading_text

if TYPE_CHECKING:
    from vantorel.incidents import Incident, Repeat
    from vantorel.recording import Recording
    from vantorel.state import State

_STYLE = ("<style>.vantorel-nb table{border-collapse:collapse;margin:.3em 0}"
          ".vantorel-nb td,.vantorel-nb th{padding:2px 8px;text-align:left;vertical-align:top}"
          ".vantorel-nb th{border-bottom:1px solid #999}.vantorel-nb .num{text-align:right}"
          ".vantorel-nb .none{color:#888}</style>")
_SEVERITY = {"critical": "#b2182b", "high": "#d6604d", "medium": "#f4a582", "low": "#92c5de"}


def _cell(value: Any) -> str:
    if value is None:
        return '<td class="none">—</td>'
    if isinstance(value, float):
        text = "—" if math.isnan(value) else reading_text(value, 3, trim=True)
        return f'<td class="num">{text}</td>'
    if isinstance(value, int) and not isinstance(value, bool):
        return f'<td class="num">{value:,}</td>'
    return f"<td>{escape(str(value))}</td>"


def table(header: Sequence[str], rows: Iterable[Sequence[Any]]) -> str:
    head = "".join(f"<th>{escape(h)}</th>" for h in header)
    body = "".join("<tr>" + "".join(_cell(v) for v in row) + "</tr>" for row in rows)
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


def _box(inner: str) -> str:
    return f'{_STYLE}<div class="vantorel-nb">{inner}</div>'


def recording_html(recording: Recording) -> str:
    from vantorel.incidents import utc_text_ns

    span = ("empty" if recording.start_ns is None or recording.end_ns is None else
            f"{utc_text_ns(recording.start_ns)} to {utc_text_ns(recording.end_ns)}"
            f" ({recording.duration:.1f} s)")
    header = table(("recording", "storage", "compression", "span", "robots", "events"), [(
        recording.name, recording.storage, recording.compression or "none", span,
        ", ".join(recording.robots), recording.mission.event_count())])
    topics = table(("topic", "type", "count", "rate (Hz)", "became", "robot", "undecodable"), (
        (t.name, t.type, t.count, t.rate_hz, t.became, t.robot, t.undecodable)
        for t in recording.topics))
    return _box(header + topics)


def incidents_html(incidents: Sequence[Incident], repeats: Sequence[Repeat] | None = None) -> str:
    """A row per incident; with `repeats` (of these incidents), a row per fault as `vantorel
    failures` lists them: its count, place and times before the summary of its gravest."""
    from vantorel.incidents import Repeat, in_time_order, utc_text_ns

    if not incidents:
        return _box("<p>No incident.</p>")
    faults = repeats if repeats is not None else [Repeat((i,)) for i in in_time_order(incidents)]
    rows = []
    for repeat in faults:
        i = repeat.worst
        again = "" if repeat.count == 1 else f"{repeat.text()}, at {repeat.times_text()}: "
        rows.append(
            "<tr>"
            f'<td><span style="color:{_SEVERITY.get(i.severity, "#666")}">●</span> '
            f"{escape(i.severity)}</td>"
            + _cell(i.kind) + _cell(i.topic or "(several)") + _cell(utc_text_ns(repeat.start_ns))
            + _cell(repeat.total_ns / 1e9) + _cell(again + i.summary) + "</tr>")
    head = "".join(f"<th>{h}</th>" for h in
                   ("severity", "kind", "topic", "start", "duration (s)", "summary"))
    caption = ""
    if len(faults) < len(incidents):
        caption = f"<p>{len(incidents)} incidents, {len(faults)} fault{'s' * (len(faults) > 1)}</p>"
    return _box(f"{caption}<table><thead><tr>{head}</tr></thead><tbody>{''.join(rows)}</tbody>"
                "</table>")


def incident_html(incident: Incident) -> str:
    from vantorel.incidents import utc_text_ns

    actions = "".join(f"<li><code>{escape(a)}</code></li>" for a in incident.actions)
    return _box(
        f"<p><b>{escape(incident.kind)}</b> on {escape(incident.topic or 'several topics')}"
        f" ({escape(incident.severity)}), {utc_text_ns(incident.start_ns)} for"
        f" {incident.duration:.3f} s</p><p>{escape(incident.summary)}</p>"
        f"<p>{escape(incident.explanation)}</p>"
        + (f"<p>What to do:</p><ol>{actions}</ol>" if actions else ""))


def state_html(state: State) -> str:
    from vantorel.incidents import utc_text_ns
    from vantorel.state import level_text, reading_rows

    parts = [f"<p><b>{utc_text_ns(state.time_ns)}</b>, {state.offset:.3f} s from the start</p>"]
    for name, robot in state.robots.items():
        rows = [(slot, topic, text, None if age is None else f"{age:.3f} s old")
                for slot, topic, text, age in reading_rows(robot)]
        parts.append(f"<p><b>{escape(name)}</b></p>"
                     + table(("reading", "topic", "value", "age"), rows))
    if state.incidents:
        parts.append("<p>Under way:</p>" + incidents_html(state.incidents))
    if state.diagnostics:
        parts.append(table(("diagnostic", "level", "message", "age (s)", "stale"), (
            (d.name, d.level_text, d.message, d.age, d.stale) for d in state.diagnostics)))
    if state.logs:
        parts.append(table(("log", "level", "node", "message"), (
            (utc_text_ns(log.time_ns), level_text(log.level), log.node, log.message)
            for log in state.logs)))
    return _box("".join(parts))
