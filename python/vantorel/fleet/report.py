"""What a fleet's bags say together: figures by robot and failure type, hotspots, files."""

from __future__ import annotations

import json
from collections import Counter
from dataclasses import asdict, dataclass, field

from typing import TYPE_CHECKING, Any

from vantorel._extras import require
from vantorel._private import native
from vantorel.texts import utc_text
from vantorel.fleet.hotspots import JOIN_RADIUS_M, cluster_failures
from vantorel.fleet.rows import FailurePoint, MissionRow, RobotRow, TypeRow, Zone, most_common

if TYPE_CHECKING:
    import pandas

    from vantorel._core import FleetStatistics, GeoHotspot


def _utc_text(unix_seconds: float | None) -> str | None:
    return utc_text(unix_seconds) if unix_seconds is not None else None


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
        statistics: FleetStatistics = native.fleet_statistics(
            most_common(counts), missions, total, total / missions if missions else 0.0)
        return statistics

    @property
    def hotspots(self) -> list[GeoHotspot]:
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
                         incidents[robot], most_common(counts))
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
                "most_common_failure": most_common(counts),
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
