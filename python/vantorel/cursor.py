"""What the report page's time cursor shows, sampled so that the page stays small whatever the
recording's length.

The page holds the state of the recording's first robot at MAX_STATES instants at most, one
every STATE_STEP_S seconds or more, each the exact `Recording.at` of that instant; the cursor
shows the last one at or before it. Drawn snapshots are fewer: at most one scan per
SCAN_SNAPSHOT_S (MAX_SCANS in all, each binned to at most SCAN_BINS bearings keeping the
nearest return, ranges to the centimetre) and one costmap per COSTMAP_SNAPSHOT_S (MAX_COSTMAPS
in all, each at most COSTMAP_CELLS cells a side, a cell the costliest of those it covers). Log
lines: the last MAX_LOGS, each cut to LOG_TEXT characters; diagnostics: each status's changes
of level.
"""

from __future__ import annotations

import base64
from bisect import bisect_right
import math
from collections.abc import Mapping, Sequence
from typing import Any

from vantorel.texts import grid_kind
from vantorel.timeline import Band, numpy_module

NS_PER_S = 1_000_000_000
STATE_STEP_S = 0.1
MAX_STATES = 6000
SCAN_SNAPSHOT_S = 0.5
MAX_SCANS = 2000
SCAN_BINS = 180
COSTMAP_SNAPSHOT_S = 2.0
MAX_COSTMAPS = 100
COSTMAP_CELLS = 80
MAX_LOGS = 5000
LOG_TEXT = 300
MAX_TRACK_POINTS = 5000


def _offset(time_ns: int, start_ns: int) -> float:
    return round((time_ns - start_ns) / NS_PER_S, 3)


def _b64(values: Any) -> str:
    return base64.b64encode(values.tobytes()).decode("ascii")


def _scan_snapshot(scan: Any) -> dict[str, Any]:
    np = numpy_module()
    ranges = np.asarray(scan.ranges, dtype=np.float64)
    valid = np.isfinite(ranges) & (ranges >= max(scan.range_min, 1e-9))
    if math.isfinite(scan.range_max) and scan.range_max > scan.range_min:
        valid &= ranges <= scan.range_max
    cleaned = np.where(valid, ranges, np.inf)
    bins = max(1, math.ceil(len(cleaned) / SCAN_BINS))
    padded = np.full(math.ceil(len(cleaned) / bins) * bins, np.inf)
    padded[: len(cleaned)] = cleaned
    nearest = padded.reshape(-1, bins).min(axis=1)
    # Centimetres; 0 for no return.
    centimetres = np.where(np.isfinite(nearest), np.minimum(nearest * 100, 65535), 0)
    return {"angle_min": round(scan.angle_min, 5),
            "angle_step": round(scan.angle_increment * bins, 6),
            "ranges": _b64(centimetres.round().astype("<u2"))}


def _costmap_snapshot(costmap: Any) -> dict[str, Any]:
    np = numpy_module()
    cells = costmap.cells
    if cells.ndim != 2 or cells.size == 0:
        cells = np.zeros((1, 1), dtype=np.uint8)
    step = max(1, math.ceil(max(cells.shape) / COSTMAP_CELLS))
    height = math.ceil(cells.shape[0] / step) * step
    width = math.ceil(cells.shape[1] / step) * step
    padded = np.zeros((height, width), dtype=np.uint8)
    padded[: cells.shape[0], : cells.shape[1]] = cells
    coarse = padded.reshape(height // step, step, width // step, step).max(axis=(1, 3))
    return {"width": int(coarse.shape[1]), "height": int(coarse.shape[0]),
            "resolution": costmap.resolution * step, "origin": [costmap.origin_x,
                                                                 costmap.origin_y],
            "frame": costmap.frame, "caption": _grid_caption(costmap.topic),
            "cells": _b64(coarse.astype(np.uint8))}


def thinned(points: Sequence[Any], limit: int = MAX_TRACK_POINTS) -> Sequence[Any]:
    """Every n-th point and the last, at most about `limit` of them."""
    step = max(1, math.ceil(len(points) / limit))
    return points if step == 1 else [*points[::step], points[-1]]


def page_data(recording: Any, bands: Sequence[Band], row_names: Sequence[str],
              tracks: Mapping[str, Sequence[Any]] | None = None) -> dict[str, Any] | None:
    """Everything the cursor shows, as JSON-ready values; None for a recording without
    messages. row_names: the timeline's rows from the top, for clicks on incident bands;
    tracks: each robot's `recording.track`, where the caller has them already."""
    start, end = recording.start_ns, recording.end_ns
    if start is None or end is None:
        return None
    robots = recording.robots
    main = robots[0] if robots else None
    duration = (end - start) / NS_PER_S
    step_s = max(STATE_STEP_S, duration / (MAX_STATES - 1))
    count = min(MAX_STATES, int(duration / step_s) + 1)
    states: list[dict[str, Any]] = []
    scans: list[dict[str, Any]] = []
    scan_times: dict[tuple[str, int], int] = {}
    costmaps: list[dict[str, Any]] = []
    costmap_times: dict[tuple[str, int], int] = {}
    last_scan_at = last_costmap_at = -math.inf
    scan_every = max(SCAN_SNAPSHOT_S, duration / MAX_SCANS)
    costmap_every = max(COSTMAP_SNAPSHOT_S, duration / MAX_COSTMAPS)
    if tracks is None:
        tracks = {robot: recording.track(robot) for robot in robots}
    track = tracks[main] if main is not None else []
    track_times = [t for t, _, _ in track]
    frame = getattr(track, "frame", None)
    # The instants lie inside the recording by construction: the builder directly, without
    # the checks `at` makes of a time it is given (`at` for anything else that has one).
    builder = getattr(recording, "_states", None)
    build = builder().build if builder is not None else recording.at
    for k in range(count):
        moment = min(end, start + round(k * step_s * NS_PER_S))
        state = build(moment)
        robot = state.robots.get(main) if main is not None else None
        row: dict[str, Any] = {"t": _offset(moment, start)}
        if robot is not None:
            # The place on the track (its frame); the heading from the reading in that frame.
            at = bisect_right(track_times, moment / NS_PER_S + 1e-9) - 1
            if at >= 0 and (robot.pose is not None or robot.odometry is not None):
                _, x, y = track[at]
                heading = next((p.yaw for p in (robot.pose, robot.odometry)
                                if p is not None and p.frame == frame), None)
                row["pose"] = [round(x, 4), round(y, 4),
                               None if heading is None else round(heading, 4)]
            if robot.velocity is not None:
                row["speed"] = [round(robot.velocity.linear[0], 3),
                                round(robot.velocity.angular[2], 3)]
            scan = robot.scan
            if scan is not None:
                row["scan"] = {"topic": scan.topic, "closest": scan.closest,
                               "bearing": scan.bearing, "age": round(scan.age, 3)}
                key = (scan.topic, scan.time_ns)
                if key not in scan_times and k * step_s - last_scan_at >= scan_every:
                    scan_times[key] = len(scans)
                    scans.append(_scan_snapshot(scan))
                    last_scan_at = k * step_s
                if key in scan_times:
                    row["scan"]["drawn"] = scan_times[key]
                elif scans:
                    row["scan"]["drawn"] = len(scans) - 1
            costmap = _local_costmap(robot)
            if costmap is not None:
                key = (costmap.topic, costmap.time_ns)
                if key not in costmap_times and k * step_s - last_costmap_at >= costmap_every:
                    costmap_times[key] = len(costmaps)
                    costmaps.append(_costmap_snapshot(costmap))
                    last_costmap_at = k * step_s
                drawn = costmap_times.get(key, len(costmaps) - 1)
                if drawn >= 0:
                    row["costmap"] = {"topic": costmap.topic, "drawn": drawn,
                                      "occupied": costmap.occupied,
                                      "age": round(costmap.age, 3)}
            if robot.missing:
                row["missing"] = dict(robot.missing)
        states.append(row)

    drawn_tracks = []
    for robot in robots:
        points = thinned(tracks[robot])
        if points:
            drawn_tracks.append({"robot": robot, "frame": getattr(tracks[robot], "frame", None),
                           "t": [round(t - start / NS_PER_S, 3) for t, _, _ in points],
                           "x": [round(x, 4) for _, x, _ in points],
                           "y": [round(y, 4) for _, _, y in points]})
    logs = recording.logs[-MAX_LOGS:]
    diagnostics: dict[str, list[list[Any]]] = {}
    for status in recording.diagnostics:
        changes = diagnostics.setdefault(status.name, [])
        if not changes or changes[-1][1] != status.level:
            changes.append([_offset(status.time_ns, start), status.level,
                            status.message[:LOG_TEXT]])
    return {
        "start_ns": str(start),
        "start_ms": start / 1e6,
        "duration": round(duration, 3),
        "step": round(step_s, 6),
        "robot": main,
        "states": states,
        "scans": scans,
        "costmaps": costmaps,
        "tracks": drawn_tracks,
        "logs": [[_offset(log.time_ns, start), log.level, log.node, log.message[:LOG_TEXT]]
                 for log in logs],
        "diagnostics": [{"name": name, "changes": changes}
                        for name, changes in diagnostics.items()],
        "pad": round(duration / 400, 3),
        "incidents": [{"number": band.number, "start": _offset(band.start_ns, start),
                       "rows": [row_names.index(name) + 1 for name in band.rows
                                if name in row_names],
                       "end": _offset(band.end_ns, start), "kind": band.incident.kind,
                       "severity": band.incident.severity, "color": band.color,
                       "summary": band.incident.summary} for band in bands],
    }


def _local_costmap(robot: Any) -> Any:
    """The robot's local costmap where it has one by name, else its latest costmap, else its
    latest map."""
    costmaps = [costmap for name, costmap in robot.costmaps.items()
                if grid_kind([name]) == "costmap"]
    for costmap in costmaps:
        if "local" in costmap.topic.lower():
            return costmap
    if costmaps:
        return max(costmaps, key=lambda costmap: costmap.time_ns)
    return robot.costmap


def _grid_caption(topic: str) -> str:
    kind = grid_kind([topic])
    return ("Local costmap" if "local" in topic.lower() else "Costmap") if kind == "costmap" \
        else "Map"
