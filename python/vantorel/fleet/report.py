"""What a fleet's bags say together: the incidents that `vantorel failures` lists for each bag
(one per episode), by robot and by kind, their hotspots, and the files they are written to.
Figures count faults as `vantorel failures` does: the incidents of a fault met again in one bag
(one kind, robot and topic, at one place for the kinds that have one) count once, beside the
incidents they hold.

Hotspots are made only of positions in a frame the bags share: GNSS fixes (as metres east and
north of the fixes' mean) or a map frame (`map`, `world`, `earth`, `utm`, also under a
namespace). Odometry frames start wherever each boot put them, so their positions are never
pooled; the report says so instead (`hotspot_note`)."""

from __future__ import annotations

import json
import math
import os
from collections import Counter
from dataclasses import asdict, dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vantorel._extras import require
from vantorel._private import native
from vantorel.texts import utc_text
from vantorel.fleet.hotspots import JOIN_RADIUS_M, cluster_failures
from vantorel.fleet.rows import IncidentPoint, KindRow, MissionRow, RobotRow, Zone, most_common

if TYPE_CHECKING:
    import pandas

    from vantorel._core import FleetStatistics, GeoHotspot


def _utc_text(unix_seconds: float | None) -> str | None:
    return utc_text(unix_seconds) if unix_seconds is not None else None


MAP_FRAMES = ("map", "world", "earth", "utm")
GNSS = "gnss"
_EARTH_RADIUS_M = 6_371_008.8


def is_map_frame(frame: str | None) -> bool:
    """Whether positions in `frame` are comparable across bags (a map, not an odometry)."""
    return frame is not None and frame.strip("/").rsplit("/", 1)[-1] in MAP_FRAMES


@dataclass
class FleetReport:
    """What a fleet's bags say together. `missions` keeps the order in which the bags were
    found; every figure is computed from it, so the same bags give the same report."""

    missions: list[MissionRow]
    join_radius: float = JOIN_RADIUS_M
    zones: list[Zone] = field(init=False)
    hotspot_frame: str | None = field(init=False)  # "gnss", a map frame's name, or None
    hotspot_note: str = field(init=False)
    gnss_origin: tuple[float, float] | None = field(init=False)
    # Per hotspot point: the bag, the fault's first incident placed in the frame, the fault.
    _points: list[tuple[MissionRow, IncidentPoint, tuple[IncidentPoint, ...]]] = field(
        init=False, repr=False)

    def __post_init__(self) -> None:
        placed: Counter[str] = Counter()
        for _, incident in self.incidents:
            if incident.latitude is not None and incident.longitude is not None:
                placed[GNSS] += 1
            if incident.x is not None and is_map_frame(incident.frame):
                placed[str(incident.frame)] += 1
        frame = min(placed, key=lambda f: (-placed[f], f != GNSS, f)) if placed else None
        self.hotspot_frame = frame
        self.gnss_origin = None
        coordinates: list[tuple[float, float, str]] = []
        self._points = []
        if frame == GNSS:
            fixes = [(i.latitude, i.longitude) for _, i in self.incidents
                     if i.latitude is not None and i.longitude is not None]
            self.gnss_origin = (sum(f[0] for f in fixes) / len(fixes),
                                sum(f[1] for f in fixes) / len(fixes))
        faults = self.faults
        for row, fault in faults:
            for incident in fault:
                where = self._in_frame(incident)
                if where is not None:
                    self._points.append((row, incident, fault))
                    coordinates.append((*where, incident.kind))
                    break
        self.zones = cluster_failures(coordinates, self.join_radius)
        unplaced = len(faults) - len(self._points)
        if frame is None:
            frames = sorted({str(i.frame) for _, i in self.incidents if i.frame is not None})
            seen = f" (their positions are in {', '.join(frames)})" if frames else ""
            self.hotspot_note = (f"no hotspots: the bags share no frame{seen}; hotspots need "
                                 "GNSS fixes or a map frame" if self.incidents else "")
        else:
            self.hotspot_note = "" if not unplaced else (
                f"{unplaced} fault{' has' if unplaced == 1 else 's have'} no position in "
                "that frame")

    def _in_frame(self, incident: IncidentPoint) -> tuple[float, float] | None:
        if self.hotspot_frame == GNSS:
            if incident.latitude is None or incident.longitude is None:
                return None
            assert self.gnss_origin is not None
            lat0, lon0 = self.gnss_origin
            return (math.radians(incident.longitude - lon0) * math.cos(math.radians(lat0))
                    * _EARTH_RADIUS_M, math.radians(incident.latitude - lat0) * _EARTH_RADIUS_M)
        if self.hotspot_frame is not None and incident.frame == self.hotspot_frame \
                and incident.x is not None and incident.y is not None:
            return (incident.x, incident.y)
        return None

    @property
    def hotspot_frame_text(self) -> str:
        if self.hotspot_frame == GNSS and self.gnss_origin is not None:
            return (f"GNSS, metres east and north of {self.gnss_origin[0]:.6f}, "
                    f"{self.gnss_origin[1]:.6f}")
        return f"{self.hotspot_frame} frame" if self.hotspot_frame else "no shared frame"

    @property
    def analysed(self) -> list[MissionRow]:
        return [row for row in self.missions if row.ok]

    @property
    def failed(self) -> list[MissionRow]:
        return [row for row in self.missions if not row.ok]

    @property
    def incidents(self) -> list[tuple[MissionRow, IncidentPoint]]:
        """(bag, incident) of every incident of the analysed bags, in the bags' order."""
        return [(row, incident) for row in self.analysed for incident in row.incidents]

    @property
    def faults(self) -> list[tuple[MissionRow, tuple[IncidentPoint, ...]]]:
        """(bag, its incidents) of every fault of the analysed bags, in the bags' order."""
        return [(row, fault) for row in self.analysed for fault in row.faults]

    @property
    def incident_counts(self) -> Counter[str]:
        return Counter(i.kind for _, i in self.incidents)

    @property
    def fault_counts(self) -> Counter[str]:
        return Counter(fault[0].kind for _, fault in self.faults)

    def zone_incidents(self, zone: Zone) -> Counter[str]:
        """The incidents of the zone's faults, by kind."""
        return Counter(i.kind for member in zone.members for i in self._points[member][2])

    @property
    def failure_counts(self) -> Counter[str]:
        """The module's own failures by type (`Mission.detect_failures`), for reference."""
        return sum((Counter(row.failures_by_type) for row in self.analysed), Counter())

    @property
    def statistics(self) -> FleetStatistics:
        """Missions analysed, incidents, incidents per mission, the most common kind (by
        faults)."""
        missions = len(self.analysed)
        total = len(self.incidents)
        statistics: FleetStatistics = native.fleet_statistics(
            most_common(self.fault_counts), missions, total,
            total / missions if missions else 0.0)
        return statistics

    @property
    def hotspots(self) -> list[GeoHotspot]:
        return [native.geo_hotspot(z.zone_id, z.dominant_failure_type, z.center_x, z.center_y,
                                    z.radius, z.failure_count) for z in self.zones]

    @property
    def robots(self) -> list[RobotRow]:
        """Per robot: bags it appears in, their hours, its incidents and faults; most faults
        first."""
        bags: Counter[str] = Counter()
        seconds: dict[str, float] = {}
        kinds: dict[str, Counter[str]] = {}  # faults by kind
        incidents: Counter[str] = Counter()
        for row in self.analysed:
            for robot in row.robots:
                bags[robot] += 1
                seconds[robot] = seconds.get(robot, 0.0) + row.duration
                kinds.setdefault(robot, Counter())
            for fault in row.faults:
                if fault[0].robot is not None:
                    kinds.setdefault(fault[0].robot, Counter())[fault[0].kind] += 1
                    incidents[fault[0].robot] += len(fault)
        rows = [RobotRow(robot, bags[robot], seconds.get(robot, 0.0) / 3600,
                         incidents[robot], most_common(counts), sum(counts.values()))
                for robot, counts in kinds.items()]
        return sorted(rows, key=lambda r: (-r.faults, -r.incidents, r.robot))

    @property
    def kinds(self) -> list[KindRow]:
        """Per incident kind: incidents, faults, bags, share of all faults, faults per mission;
        most faults first."""
        counts = self.incident_counts
        faults = self.fault_counts
        total = sum(faults.values())
        missions = len(self.analysed)
        rows = []
        for kind, count in counts.items():
            holding = [row for row in self.analysed if any(i.kind == kind for i in row.incidents)]
            robots = sorted({i.robot for row in holding for i in row.incidents
                             if i.kind == kind and i.robot is not None})
            rows.append(KindRow(kind, count, len(holding), faults[kind] / total,
                                faults[kind] / missions, tuple(robots), faults[kind]))
        return sorted(rows, key=lambda r: (-r.faults, -r.count, r.kind))

    def to_frame(self) -> pandas.DataFrame:
        """One row per bag: its figures, a column per incident kind and per failure type
        (incidents.KIND, failures.TYPE), and the error of a bag that failed."""
        pd = require("pandas", "frames", "FleetReport.to_frame()")
        types = sorted(self.failure_counts)
        kinds = sorted(self.incident_counts)
        records = []
        for row in self.missions:
            record: dict[str, Any] = {
                "path": row.path, "id": row.id, "name": row.name, "storage": row.storage,
                "robots": ", ".join(row.robots),
                "start": pd.to_datetime(row.start, unit="s", utc=True)
                if row.start is not None else pd.NaT,
                "duration_s": row.duration, "messages": row.messages,
                "incidents": len(row.incidents), "faults": len(row.faults),
                "failures": row.failure_count,
                "error": row.error, "analysis_s": row.seconds,
            }
            by_type, by_kind = row.failures_by_type, row.incidents_by_kind
            record.update({f"incidents.{k}": by_kind.get(k, 0) for k in kinds})
            record.update({f"failures.{t}": by_type.get(t, 0) for t in types})
            records.append(record)
        return pd.DataFrame.from_records(records)

    def incident_table(self) -> Any:
        """The incidents as a pyarrow Table, one row each: bag, recording_id, robot, kind,
        topic, start and end (UTC nanoseconds), severity, the position (x, y) and its frame,
        latitude and longitude, its fault in its bag (incidents of one fault met again share
        it) and day (the start's UTC date)."""
        pa = require("pyarrow", "fleet", "FleetReport.to_parquet()")
        rows = self.incidents
        stamp = pa.timestamp("ns", tz="UTC")
        columns = {
            "bag": pa.array([r.path for r, _ in rows], pa.string()),
            "recording_id": pa.array([r.id for r, _ in rows], pa.string()),
            "robot": pa.array([i.robot for _, i in rows], pa.string()),
            "kind": pa.array([i.kind for _, i in rows], pa.string()),
            "topic": pa.array([i.topic for _, i in rows], pa.string()),
            "start": pa.array([i.start_ns for _, i in rows], pa.int64()).cast(stamp),
            "end": pa.array([i.end_ns for _, i in rows], pa.int64()).cast(stamp),
            "severity": pa.array([i.severity for _, i in rows], pa.string()),
            "x": pa.array([i.x for _, i in rows], pa.float64()),
            "y": pa.array([i.y for _, i in rows], pa.float64()),
            "frame": pa.array([i.frame for _, i in rows], pa.string()),
            "latitude": pa.array([i.latitude for _, i in rows], pa.float64()),
            "longitude": pa.array([i.longitude for _, i in rows], pa.float64()),
            "incident_id": pa.array([i.id for _, i in rows], pa.string()),
            "fault": pa.array([i.fault for _, i in rows], pa.int64()),
            "day": pa.array([_day(i.start_ns) for _, i in rows], pa.string()),
        }
        return pa.table(columns)

    def to_parquet(self, folder: str | os.PathLike[str]) -> list[Path]:
        """Writes the incident table under `folder`, partitioned by day (day=YYYY-MM-DD/),
        replacing the days written before; the files written (none without incidents)."""
        require("pyarrow", "fleet", "FleetReport.to_parquet()")
        import pyarrow.dataset as ds

        table = self.incident_table()
        if table.num_rows == 0:
            return []
        ds.write_dataset(table, os.fspath(folder), format="parquet",
                         partitioning=["day"], partitioning_flavor="hive",
                         basename_template="incidents-{i}.parquet",
                         existing_data_behavior="delete_matching")
        # The days written hold only what was just written (their old files are deleted).
        # No file_visitor: pyarrow releases that Python callback later on a thread of its
        # own, which aborted the process when it came as the interpreter was exiting.
        days = sorted(set(table.column("day").to_pylist()))
        return sorted(path for day in days
                      for path in (Path(folder) / f"day={day}").glob("incidents-*.parquet"))

    def to_dict(self) -> dict[str, Any]:
        total = len(self.incidents)
        faults = len(self.faults)
        missions = len(self.analysed)
        return {
            "statistics": {
                "mission_count": missions, "bags": len(self.missions),
                "failed_bags": len(self.failed), "total_incidents": total,
                "incidents_per_mission": total / missions if missions else 0.0,
                "total_faults": faults,
                "faults_per_mission": faults / missions if missions else 0.0,
                "most_common_kind": most_common(self.fault_counts),
            },
            "hotspot_frame": self.hotspot_frame,
            "hotspot_note": self.hotspot_note,
            "hotspots": [
                {"zone_id": z.zone_id, "dominant_kind": z.dominant_failure_type,
                 "center_x": z.center_x, "center_y": z.center_y, "radius": z.radius,
                 "fault_count": z.failure_count, "faults_by_kind": z.counts,
                 "incident_count": sum(self.zone_incidents(z).values()),
                 "incidents_by_kind": dict(sorted(self.zone_incidents(z).items()))}
                for z in self.zones],
            "robots": [asdict(row) for row in self.robots],
            "kinds": [{**asdict(row), "robots": list(row.robots)} for row in self.kinds],
            "missions": [
                {**asdict(row), "start_utc": _utc_text(row.start),
                 "incidents_by_kind": row.incidents_by_kind,
                 "faults_by_kind": row.faults_by_kind}
                for row in self.missions],
        }

    def to_json(self, indent: int | None = 2) -> str:
        return json.dumps(self.to_dict(), indent=indent, allow_nan=False)

    def to_geojson(self) -> dict[str, Any]:
        """A FeatureCollection: each hotspot (at the mean GNSS position of its incidents that
        have one, else without geometry: its centre is in a map frame), then each incident
        with a GNSS position."""
        features: list[dict[str, Any]] = []
        for zone in self.zones:
            fixes = [self._points[i][1] for i in zone.members
                     if self._points[i][1].latitude is not None]
            incidents = self.zone_incidents(zone)
            geometry = None
            if fixes:
                geometry = {"type": "Point", "coordinates": [
                    sum(f.longitude for f in fixes) / len(fixes),  # type: ignore[misc]
                    sum(f.latitude for f in fixes) / len(fixes)]}  # type: ignore[misc]
            features.append({"type": "Feature", "geometry": geometry, "properties": {
                "feature": "hotspot", "zone_id": zone.zone_id,
                "dominant_kind": zone.dominant_failure_type,
                "fault_count": zone.failure_count, "faults_by_kind": zone.counts,
                "incident_count": sum(incidents.values()),
                "incidents_by_kind": dict(sorted(incidents.items())),
                "frame": self.hotspot_frame, "center_x_m": zone.center_x,
                "center_y_m": zone.center_y, "radius_m": zone.radius,
                "gnss_incidents": len(fixes)}})
        for row, incident in self.incidents:
            if incident.latitude is None or incident.longitude is None:
                continue
            features.append({"type": "Feature", "geometry": {
                "type": "Point", "coordinates": [incident.longitude, incident.latitude]},
                "properties": {
                    "feature": "incident", "kind": incident.kind, "id": incident.id,
                    "severity": incident.severity, "topic": incident.topic,
                    "time": _utc_text(incident.start), "robot": incident.robot,
                    "bag": row.path, "recording_id": row.id}})
        return {"type": "FeatureCollection", "features": features}


def _day(ns: int) -> str:
    return datetime.fromtimestamp(ns // 1_000_000_000, tz=timezone.utc).strftime("%Y-%m-%d")
