"""A fleet's bags diagnosed in parallel on a Dask cluster.

    report = vantorel.fleet.analyze(["/data/2026-12-24"])   # a local cluster, one process a core
    report = vantorel.fleet.analyze(paths, scheduler="tcp://head:8786")
    print(report.statistics, report.hotspots[:3])

Each bag is one task: a worker opens it, decodes it, runs the failure detection and the
incident search, and sends back a small summary (counts, the failures' times and positions,
or the error text). Neither a Mission nor its events ever leave the worker, and the task graph
holds only paths, so the workers must see the bags under the same paths as the caller (one
machine, or a shared file system). Workers need vantorel installed.

Hotspots cluster the failures' positions in the map frame (the robots' odometry or pose
coordinates, metres). Clustering is greedy: failures are taken in order of (x, y, type); each
joins the zone whose current centre is nearest and at most JOIN_RADIUS_M away, or starts a new
zone; a zone's centre is the mean of its members. A zone's radius is the largest distance of a
member from its centre, and at least JOIN_RADIUS_M / 2. Zones are ranked by failure count
(then by centre) and named zone_001, zone_002, ... in that order. Positions are comparable
across bags only when the robots share one map frame.

dask[distributed] is the extra `fleet`: pip install 'vantorel[fleet]'.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import math
import os
import re
import sys
import time
from bisect import bisect_left
from collections import Counter
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import asdict, dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from vantorel._extras import MissingExtra, require

if TYPE_CHECKING:
    import pandas

    from vantorel._core import FleetStatistics, GeoHotspot

__all__ = [
    "FailurePoint",
    "FleetReport",
    "IncidentPoint",
    "MissionRow",
    "RobotRow",
    "TypeRow",
    "Zone",
    "analyze",
    "cluster_failures",
    "find_bags",
    "summarize_bag",
]

JOIN_RADIUS_M = 5.0
GNSS_MAX_GAP_S = 5.0  # a fix further away in time than this does not place a failure
_BAG_SUFFIXES = (".db3", ".mcap", ".db3.zstd", ".mcap.zstd")
_SPLIT_FILE = re.compile(r"^(.*)_(\d+)\.(?:db3|mcap)(?:\.zstd)?$")


# --- Finding the bags ---------------------------------------------------------------------------


def _is_bag_file(path: Path) -> bool:
    return path.name.endswith(_BAG_SUFFIXES) and path.is_file()


def _one_recording(files: Sequence[Path]) -> bool:
    """Bag files in a folder without metadata.yaml are one recording when they are the numbered
    splits of one name (run_0.db3, run_1.db3, ...)."""
    stems = {match.group(1) if (match := _SPLIT_FILE.match(f.name)) else None for f in files}
    return len(files) > 1 and len(stems) == 1 and None not in stems


def _search(folder: Path, seen: set[Path]) -> Iterator[Path]:
    real = folder.resolve()
    if real in seen:  # a link back up the tree
        return
    seen.add(real)
    if (folder / "metadata.yaml").is_file():
        yield folder
        return
    try:
        entries = sorted(folder.iterdir())
    except OSError:
        yield folder  # the task reports why it cannot be read
        return
    files = [entry for entry in entries if _is_bag_file(entry)]
    if _one_recording(files):
        yield folder
    else:
        yield from files
    for entry in entries:
        if entry.is_dir():
            yield from _search(entry, seen)


def find_bags(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[Path]:
    """The bags to analyse: each bag file given, each bag folder given, and the bags found in
    any other folder given (searched through its subfolders). A bag folder is a folder with
    metadata.yaml, or with the numbered split files of one recording; it counts once.
    A path that does not exist is kept, so that its row says so."""
    given = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    bags: dict[Path, None] = {}
    for entry in given:
        path = Path(os.fspath(entry)).absolute()
        found = _search(path, set()) if path.is_dir() else iter([path])
        for bag in found:
            bags.setdefault(bag, None)
    return list(bags)


# --- One bag, inside a worker -------------------------------------------------------------------


def _error_text(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    if isinstance(error, OSError) and text:
        return text[0]
    return f"{type(error).__name__}: {text[0]}" if text else type(error).__name__


class _GnssIndex:
    """The valid fixes of a bag, to find the one nearest in time."""

    def __init__(self, fixes: Iterable[Any]) -> None:
        valid = sorted(
            (fix for fix in fixes
             if fix.status >= 0 and math.isfinite(fix.latitude) and math.isfinite(fix.longitude)),
            key=lambda fix: fix.time_ns)
        self._fixes = valid
        self._times = [fix.time_ns for fix in valid]

    def at(self, unix_seconds: float) -> tuple[float, float] | None:
        if not self._fixes:
            return None
        target = round(unix_seconds * 1e9)
        index = bisect_left(self._times, target)
        nearest = min(self._fixes[max(0, index - 1): index + 1],
                      key=lambda fix: abs(fix.time_ns - target))
        if abs(nearest.time_ns - target) > GNSS_MAX_GAP_S * 1e9:
            return None
        return (nearest.latitude, nearest.longitude)


def _analyse(rec: Any) -> dict[str, Any]:
    robots = list(rec.robots)
    # A failure names no robot: it is placed on (and counted for) the first robot with a track.
    tracked = next((robot for robot in robots if rec.track(robot)), None)
    main_robot = tracked if tracked is not None else (robots[0] if robots else None)
    gnss = _GnssIndex(rec.gnss)

    def place(time_s: float, robot: str | None) -> list[float | None]:
        position = rec.position_at(time_s, robot=robot) if robot is not None else None
        fix = gnss.at(time_s)
        return [*(position if position is not None else (None, None)),
                *(fix if fix is not None else (None, None))]

    failures = []
    for failure in rec.mission.detect_failures():
        at = failure.get_timestamp()
        failures.append([failure.get_failure_type(), at, failure.get_severity(), main_robot,
                         *place(at, tracked)])
    incidents = []
    for incident in rec.incidents():
        robot = incident.robot if incident.robot in robots else main_robot
        incidents.append([incident.kind, incident.start, incident.end, incident.severity,
                          robot, incident.topic, *place(incident.start, robot)])
    return {
        "id": rec.id, "name": rec.name, "storage": rec.storage, "robots": robots,
        "start": rec.start, "duration": rec.duration,
        "messages": sum(topic.count for topic in rec.topics),
        "failures": failures, "incidents": incidents, "warnings": list(rec.warnings),
    }


def cores_per_task(task_threads_by_host: dict[str, int] | None) -> int:
    """The cores one task's load may keep busy: this machine's, shared among the tasks its
    workers run at once; 0 (all of them) outside a worker or where the count is unknown."""
    if not task_threads_by_host:
        return 0
    try:
        from distributed import get_worker
        from distributed.comm.addressing import get_address_host

        host = get_address_host(get_worker().address)
    except (ImportError, ValueError):
        return 0
    tasks = task_threads_by_host.get(host)
    # Rounded up: a core shared by two tasks is busier than one left idle by both.
    return max(1, math.ceil((os.cpu_count() or 1) / tasks)) if tasks else 0


def summarize_bag(path: str,
                  task_threads_by_host: dict[str, int] | None = None) -> dict[str, Any]:
    """The task run for one bag: its summary as plain values, or the error that stopped it.
    `task_threads_by_host`: how many tasks each machine's workers run at once, so that the
    loads side by side share its cores rather than each starting a thread per core."""
    started = time.perf_counter()
    summary: dict[str, Any] = {"path": path}
    try:
        from vantorel.recording import _open

        summary.update(_analyse(_open(path, decode=True,
                                      cores=cores_per_task(task_threads_by_host))))
    except Exception as error:  # a bag that cannot be analysed is a row, never the fleet's end
        summary["error"] = _error_text(error)
    summary["seconds"] = time.perf_counter() - started
    return summary


# --- Rows ---------------------------------------------------------------------------------------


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


def _most_common(counts: Counter[str]) -> str:
    """The most frequent name, the alphabetically first among equals; "" when there is none."""
    if not counts:
        return ""
    return min(counts.items(), key=lambda item: (-item[1], item[0]))[0]


# --- Hotspots -----------------------------------------------------------------------------------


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


def cluster_failures(points: Sequence[tuple[float, float, str]],
                     join_radius: float = JOIN_RADIUS_M) -> list[Zone]:
    """Zones of (x, y, failure type) points, by the greedy rule of this module's docstring."""
    order = sorted(range(len(points)), key=lambda i: points[i])
    sums: list[list[float]] = []  # per zone: sum x, sum y
    members: list[list[int]] = []
    cells: dict[tuple[int, int], set[int]] = {}

    def cell_of(x: float, y: float) -> tuple[int, int]:
        return (math.floor(x / join_radius), math.floor(y / join_radius))

    def centre(zone: int) -> tuple[float, float]:
        count = len(members[zone])
        return (sums[zone][0] / count, sums[zone][1] / count)

    for index in order:
        x, y, _ = points[index]
        cx, cy = cell_of(x, y)
        best: tuple[float, int] | None = None
        for near in ((cx + dx, cy + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
            for zone in cells.get(near, ()):
                zx, zy = centre(zone)
                candidate = (math.hypot(x - zx, y - zy), zone)
                if candidate[0] <= join_radius and (best is None or candidate < best):
                    best = candidate
        if best is None:
            zone = len(members)
            sums.append([x, y])
            members.append([index])
            cells.setdefault((cx, cy), set()).add(zone)
            continue
        zone = best[1]
        before = cell_of(*centre(zone))
        sums[zone][0] += x
        sums[zone][1] += y
        members[zone].append(index)
        after = cell_of(*centre(zone))
        if after != before:
            cells[before].discard(zone)
            cells.setdefault(after, set()).add(zone)

    zones = []
    for zone, indices in enumerate(members):
        zx, zy = centre(zone)
        spread = max(math.hypot(points[i][0] - zx, points[i][1] - zy) for i in indices)
        counts = Counter(points[i][2] for i in indices)
        zones.append(Zone("", _most_common(counts), zx, zy, max(spread, join_radius / 2),
                          len(indices), dict(sorted(counts.items())), tuple(sorted(indices))))
    zones.sort(key=lambda z: (-z.failure_count, z.center_x, z.center_y))
    width = max(3, len(str(len(zones))))
    return [Zone(f"zone_{rank:0{width}d}", z.dominant_failure_type, z.center_x, z.center_y,
                 z.radius, z.failure_count, z.counts, z.members)
            for rank, z in enumerate(zones, start=1)]


# --- The report ---------------------------------------------------------------------------------


def _native() -> Any:
    """The private module that makes the published result classes (loaded when first used)."""
    return importlib.import_module("vantorel._native")


def _utc_text(unix_seconds: float | None) -> str | None:
    if unix_seconds is None:
        return None
    return datetime.fromtimestamp(unix_seconds, tz=timezone.utc).isoformat(
        timespec="milliseconds")


@dataclass
class FleetReport:
    """What a fleet's bags say together. `missions` keeps the order in which the bags were
    found; every figure is computed from it, so the same bags give the same report."""

    missions: list[MissionRow]
    join_radius: float = JOIN_RADIUS_M
    zones: list[Zone] = field(init=False)
    _points: list[tuple[MissionRow, FailurePoint]] = field(init=False, repr=False)

    def __post_init__(self) -> None:
        self._points = [(row, failure) for row in self.analysed for failure in row.failures
                        if failure.x is not None and failure.y is not None]
        self.zones = cluster_failures(
            [(f.x, f.y, f.failure_type) for _, f in self._points  # type: ignore[misc]
             ], self.join_radius)

    @property
    def analysed(self) -> list[MissionRow]:
        return [row for row in self.missions if row.ok]

    @property
    def failed(self) -> list[MissionRow]:
        return [row for row in self.missions if not row.ok]

    @property
    def failure_counts(self) -> Counter[str]:
        return Counter(f.failure_type for row in self.analysed for f in row.failures)

    @property
    def statistics(self) -> FleetStatistics:
        missions = len(self.analysed)
        counts = self.failure_counts
        total = sum(counts.values())
        statistics: FleetStatistics = _native().fleet_statistics(
            _most_common(counts), missions, total, total / missions if missions else 0.0)
        return statistics

    @property
    def hotspots(self) -> list[GeoHotspot]:
        native = _native()
        return [native.geo_hotspot(z.zone_id, z.dominant_failure_type, z.center_x, z.center_y,
                                    z.radius, z.failure_count) for z in self.zones]

    @property
    def robots(self) -> list[RobotRow]:
        """Per robot: bags it appears in, their hours, the failures placed on it, its
        incidents; most failures first."""
        bags: Counter[str] = Counter()
        seconds: dict[str, float] = {}
        failures: dict[str, Counter[str]] = {}
        incidents: Counter[str] = Counter()
        for row in self.analysed:
            for robot in row.robots:
                bags[robot] += 1
                seconds[robot] = seconds.get(robot, 0.0) + row.duration
                failures.setdefault(robot, Counter())
            for failure in row.failures:
                if failure.robot is not None:
                    failures.setdefault(failure.robot, Counter())[failure.failure_type] += 1
            for incident in row.incidents:
                if incident.robot is not None:
                    incidents[incident.robot] += 1
        rows = [RobotRow(robot, bags[robot], seconds.get(robot, 0.0) / 3600, sum(counts.values()),
                         incidents[robot], _most_common(counts))
                for robot, counts in failures.items()]
        return sorted(rows, key=lambda r: (-r.failures, r.robot))

    @property
    def failure_types(self) -> list[TypeRow]:
        """Per failure type: count, bags, share of all failures, per mission; most first."""
        counts = self.failure_counts
        total = sum(counts.values())
        missions = len(self.analysed)
        rows = []
        for failure_type, count in counts.items():
            holding = [row for row in self.analysed
                       if any(f.failure_type == failure_type for f in row.failures)]
            robots = sorted({f.robot for row in holding for f in row.failures
                             if f.failure_type == failure_type and f.robot is not None})
            rows.append(TypeRow(failure_type, count, len(holding), count / total,
                                count / missions, tuple(robots)))
        return sorted(rows, key=lambda r: (-r.count, r.failure_type))

    def to_frame(self) -> pandas.DataFrame:
        """One row per bag: its figures, a column per failure type and per incident kind
        (failures.TYPE, incidents.KIND), and the error of a bag that failed."""
        pd = require("pandas", "frames", "FleetReport.to_frame()")
        types = sorted(self.failure_counts)
        kinds = sorted({i.kind for row in self.analysed for i in row.incidents})
        records = []
        for row in self.missions:
            record: dict[str, Any] = {
                "path": row.path, "id": row.id, "name": row.name, "storage": row.storage,
                "robots": ", ".join(row.robots),
                "start": pd.to_datetime(row.start, unit="s", utc=True)
                if row.start is not None else pd.NaT,
                "duration_s": row.duration, "messages": row.messages,
                "failures": len(row.failures), "incidents": len(row.incidents),
                "error": row.error, "analysis_s": row.seconds,
            }
            by_type, by_kind = row.failures_by_type, row.incidents_by_kind
            record.update({f"failures.{t}": by_type.get(t, 0) for t in types})
            record.update({f"incidents.{k}": by_kind.get(k, 0) for k in kinds})
            records.append(record)
        return pd.DataFrame.from_records(records)

    def to_dict(self) -> dict[str, Any]:
        counts = self.failure_counts
        total = sum(counts.values())
        missions = len(self.analysed)
        return {
            "statistics": {
                "mission_count": missions, "bags": len(self.missions),
                "failed_bags": len(self.failed), "total_failures": total,
                "failure_rate": total / missions if missions else 0.0,
                "most_common_failure": _most_common(counts),
            },
            "hotspots": [
                {"zone_id": z.zone_id, "dominant_failure_type": z.dominant_failure_type,
                 "center_x": z.center_x, "center_y": z.center_y, "radius": z.radius,
                 "failure_count": z.failure_count, "failures_by_type": z.counts}
                for z in self.zones],
            "robots": [asdict(row) for row in self.robots],
            "failure_types": [{**asdict(row), "robots": list(row.robots)}
                              for row in self.failure_types],
            "missions": [
                {**asdict(row), "start_utc": _utc_text(row.start),
                 "failures_by_type": row.failures_by_type,
                 "incidents_by_kind": row.incidents_by_kind}
                for row in self.missions],
        }

    def to_json(self, indent: int | None = 2) -> str:
        return json.dumps(self.to_dict(), indent=indent, allow_nan=False)

    def to_geojson(self) -> dict[str, Any]:
        """A FeatureCollection: each hotspot (at the mean GNSS position of its failures that
        have one, else without geometry: its centre is in the map frame), then each failure
        with a GNSS position."""
        features: list[dict[str, Any]] = []
        for zone in self.zones:
            fixes = [self._points[i][1] for i in zone.members
                     if self._points[i][1].latitude is not None]
            geometry = None
            if fixes:
                geometry = {"type": "Point", "coordinates": [
                    sum(f.longitude for f in fixes) / len(fixes),  # type: ignore[misc]
                    sum(f.latitude for f in fixes) / len(fixes)]}  # type: ignore[misc]
            features.append({"type": "Feature", "geometry": geometry, "properties": {
                "feature": "hotspot", "zone_id": zone.zone_id,
                "dominant_failure_type": zone.dominant_failure_type,
                "failure_count": zone.failure_count, "failures_by_type": zone.counts,
                "center_x_m": zone.center_x, "center_y_m": zone.center_y,
                "radius_m": zone.radius, "gnss_failures": len(fixes)}})
        for row in self.analysed:
            for failure in row.failures:
                if failure.latitude is None or failure.longitude is None:
                    continue
                features.append({"type": "Feature", "geometry": {
                    "type": "Point", "coordinates": [failure.longitude, failure.latitude]},
                    "properties": {
                        "feature": "failure", "failure_type": failure.failure_type,
                        "severity": failure.severity, "time": _utc_text(failure.time),
                        "robot": failure.robot, "bag": row.path, "recording_id": row.id,
                        "x_m": failure.x, "y_m": failure.y}})
        return {"type": "FeatureCollection", "features": features}


# --- Running on a cluster -----------------------------------------------------------------------


class _ProgressBar:
    """One line on a terminal's stderr, redrawn as bags finish; nothing elsewhere."""

    def __init__(self, total: int, shown: bool) -> None:
        self._total = total
        self._stream = sys.stderr
        self._shown = shown and self._stream.isatty()
        self._started = time.monotonic()

    def update(self, done: int, failed: int) -> None:
        if not self._shown:
            return
        width = 30
        filled = width * done // max(self._total, 1)
        elapsed = int(time.monotonic() - self._started)
        note = f", {failed} failed" if failed else ""
        self._stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{self._total}"
                           f" bags{note}, {elapsed // 60}:{elapsed % 60:02d}")
        self._stream.flush()

    def close(self) -> None:
        if self._shown:
            self._stream.write("\n")
            self._stream.flush()


@contextlib.contextmanager
def _client(scheduler: Any, workers: int | None) -> Iterator[Any]:
    distributed = require("dask.distributed", "fleet", "fleet analysis")
    if isinstance(scheduler, distributed.Client):
        if workers is not None:
            raise ValueError("workers applies only to the local cluster (scheduler=None)")
        yield scheduler  # the caller's: used as it is, never closed
        return
    if scheduler is not None:
        if workers is not None:
            raise ValueError("workers applies only to the local cluster (scheduler=None)")
        with distributed.Client(str(scheduler)) as client:
            yield client
        return
    count = workers if workers is not None else os.cpu_count() or 1
    if count < 1:
        raise ValueError(f"workers must be at least 1, not {count}")
    with distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def run_tasks(client: Any, bags: Sequence[Path], progress: bool = False) -> list[MissionRow]:
    """One task per bag on `client`'s cluster; rows in the order of `bags`. A task that fails
    outside the analysis (a worker that died, a lost connection) is a row with its error."""
    distributed = require("dask.distributed", "fleet", "fleet analysis")
    paths = [os.fspath(bag) for bag in bags]
    # Not pure: a bag under the same path may hold other messages the next time.
    threads_by_host: dict[str, int] = {}
    for worker in client.scheduler_info().get("workers", {}).values():
        host = worker.get("host")
        if host is not None:
            threads_by_host[host] = threads_by_host.get(host, 0) + int(worker.get("nthreads", 1))
    futures = client.map(summarize_bag, paths, pure=False, task_threads_by_host=threads_by_host)
    position = {future.key: index for index, future in enumerate(futures)}
    rows: list[MissionRow | None] = [None] * len(paths)
    bar = _ProgressBar(len(paths), progress)
    failed = 0
    try:
        for done, future in enumerate(distributed.as_completed(futures), start=1):
            index = position[future.key]
            if future.status == "finished":
                row = MissionRow.from_summary(future.result())
            elif future.status == "error":
                row = MissionRow(path=paths[index], error=_error_text(future.exception()))
            else:
                row = MissionRow(path=paths[index], error=f"the task was {future.status}")
            future.release()
            rows[index] = row
            failed += not row.ok
            bar.update(done, failed)
    finally:
        bar.close()
    return [row for row in rows if row is not None]


def analyze(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]], *,
            scheduler: Any = None, workers: int | None = None,
            progress: bool = True) -> FleetReport:
    """Analyses every bag of `paths` (see find_bags) as one task each on a Dask cluster.

    scheduler None starts a local cluster of `workers` processes (default: one per core) and
    closes it afterwards; a scheduler address ("tcp://host:8786") or a distributed.Client
    uses that cluster as it is. `progress` shows a bar on stderr when it is a terminal.
    On a local cluster, call this under `if __name__ == "__main__":` in a script: the
    worker processes import the script's main module."""
    require("dask.distributed", "fleet", "fleet analysis")
    bags = find_bags(paths)
    if not bags:
        raise ValueError("no bags found in the paths given")
    with _client(scheduler, workers) as client:
        rows = run_tasks(client, bags, progress)
    return FleetReport(rows)


# --- The command --------------------------------------------------------------------------------


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("paths", nargs="+", metavar="PATH",
                        help="bag files, bag folders, or folders to search for bags")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a Dask scheduler (tcp://host:8786); default: a local cluster")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--json", metavar="FILE", help="write the whole report as JSON")
    parser.add_argument("--geojson", metavar="FILE",
                        help="write the hotspots and the failures with GNSS positions")
    parser.add_argument("--report", metavar="FILE.html", help="write the fleet's HTML page")


def _table(header: Sequence[str], rows: Sequence[Sequence[str]], out: IO[str]) -> None:
    widths = [max(len(cells[i]) for cells in [header, *rows]) for i in range(len(header))]
    numeric = [i > 0 and all(_numeric(cells[i]) for cells in rows) for i in range(len(header))]
    for cells in [header, *rows]:
        line = "  ".join(c.rjust(w) if right else c.ljust(w)
                         for c, w, right in zip(cells, widths, numeric))
        out.write("  " + line.rstrip() + "\n")


def _numeric(text: str) -> bool:
    return bool(re.fullmatch(r"-?[\d.,:%]+", text))


def _duration_text(seconds: float) -> str:
    whole = round(seconds)
    return f"{whole // 3600}:{whole % 3600 // 60:02d}:{whole % 60:02d}"


def print_report(report: FleetReport, out: IO[str]) -> None:
    counts = report.failure_counts
    total = sum(counts.values())
    analysed = report.analysed
    robots = report.robots
    rate = total / len(analysed) if analysed else 0.0
    recorded = sum(row.duration for row in analysed)
    out.write(f"Fleet: {len(report.missions)} bags, {len(analysed)} analysed, "
              f"{len(report.failed)} failed; {len(robots)} robots, "
              f"{_duration_text(recorded)} recorded\n")
    most = f", most common: {_most_common(counts)}" if total else ""
    out.write(f"Failures: {total} ({rate:.2f} per mission){most}\n")

    if robots:
        out.write("\nBy robot\n")
        _table(("robot", "bags", "recorded", "failures", "incidents", "most common failure"),
               [(r.robot, str(r.bags), _duration_text(3600 * r.hours), str(r.failures),
                 str(r.incidents),
                 r.most_common_failure or "-") for r in robots], out)
    types = report.failure_types
    if types:
        out.write("\nBy failure type\n")
        _table(("failure type", "count", "bags", "share", "per mission"),
               [(t.failure_type, str(t.count), str(t.bags), f"{100 * t.share:.0f}%",
                 f"{t.per_mission:.2f}") for t in types], out)
    if report.zones:
        out.write(f"\nHotspots (map frame, failures joined within {report.join_radius:g} m)\n")
        _table(("zone", "failures", "dominant type", "centre x", "centre y", "radius m"),
               [(z.zone_id, str(z.failure_count), z.dominant_failure_type, f"{z.center_x:.2f}",
                 f"{z.center_y:.2f}", f"{z.radius:.2f}") for z in report.zones], out)
    unplaced = total - sum(z.failure_count for z in report.zones)
    if unplaced:
        out.write(f"  {unplaced} failures have no map position (no odometry or pose)\n")
    if report.failed:
        out.write("\nBags that failed\n")
        for row in report.failed:
            out.write(f"  {row.path}: {row.error}\n")


def _write(path: str, text: str) -> None:
    Path(path).write_text(text, encoding="utf-8")


def _page_module() -> Any:
    try:
        return importlib.import_module("vantorel.report")
    except MissingExtra:
        raise
    except ImportError as error:
        raise MissingExtra(f"--report cannot write the page: {error}") from error


def run(args: argparse.Namespace, out: IO[str] = sys.stdout) -> int:
    """`vantorel fleet`: analyse, print, write the files asked for. Status 1 when no bag could
    be analysed."""
    page = _page_module() if args.report else None  # known before a long run, not after
    report = analyze(args.paths, scheduler=args.scheduler, workers=args.workers, progress=True)
    print_report(report, out)
    if args.json:
        _write(args.json, report.to_json() + "\n")
    if args.geojson:
        _write(args.geojson, json.dumps(report.to_geojson(), indent=2, allow_nan=False) + "\n")
    if page is not None:
        page.write_fleet(report, args.report)
    return 0 if report.analysed else 1


def main(argv: Sequence[str] | None = None) -> int:
    """The command on its own (`python -m vantorel.fleet PATH...`)."""
    parser = argparse.ArgumentParser(prog="vantorel fleet",
                                     description="Diagnose a fleet's bags on a Dask cluster.")
    add_arguments(parser)
    args = parser.parse_args(argv)
    try:
        return run(args, sys.stdout)
    except (MissingExtra, OSError, ValueError) as error:
        print(f"vantorel fleet: error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
