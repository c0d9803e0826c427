"""A recording's incidents on the earth: GeoJSON and KML, each incident at the GNSS fix nearest
its telling moment. A recording without GNSS fixes has no place on the earth to give them, and
says so (NoGnssError) rather than placing them anywhere."""

from __future__ import annotations

import math
import os
from bisect import bisect_left
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from vantorel.incidents import in_time_order, moment_ns, utc_text_ns

if TYPE_CHECKING:
    from vantorel.recording import Recording

__all__ = ["GNSS_MAX_GAP_S", "GnssIndex", "NoGnssError", "incidents_geojson", "incidents_kml"]

GNSS_MAX_GAP_S = 5.0  # a fix further away in time than this does not place an incident
KML_NAMESPACE = "http://www.opengis.net/kml/2.2"


class NoGnssError(ValueError):
    """The recording holds no usable GNSS fix: nothing can be placed on the earth."""


class GnssIndex:
    """The valid fixes of a recording, to find the one nearest in time."""

    def __init__(self, fixes: Iterable[Any]) -> None:
        valid = sorted(
            (fix for fix in fixes
             if fix.status >= 0 and math.isfinite(fix.latitude) and math.isfinite(fix.longitude)),
            key=lambda fix: fix.time_ns)
        self._fixes = valid
        self._times = [fix.time_ns for fix in valid]

    def __bool__(self) -> bool:
        return bool(self._fixes)

    def at_ns(self, target: int) -> tuple[float, float] | None:
        """(latitude, longitude) of the fix nearest `target`, within GNSS_MAX_GAP_S."""
        if not self._fixes:
            return None
        index = bisect_left(self._times, target)
        nearest = min(self._fixes[max(0, index - 1): index + 1],
                      key=lambda fix: abs(fix.time_ns - target))
        if abs(nearest.time_ns - target) > GNSS_MAX_GAP_S * 1e9:
            return None
        return (nearest.latitude, nearest.longitude)

    def at(self, unix_seconds: float) -> tuple[float, float] | None:
        return self.at_ns(round(unix_seconds * 1e9))


def _fixes_of(recording: Recording) -> GnssIndex:
    fixes = GnssIndex(recording.gnss)
    if not fixes:
        raise NoGnssError(
            f"{recording.name} has no GNSS fix, so its incidents have no place on the earth to "
            f"export; `vantorel failures {os.fsdecode(recording.path)} --json` lists them with "
            "the robot's positions")
    return fixes


def incidents_geojson(recording: Recording) -> dict[str, Any]:
    """A FeatureCollection of the recording's incidents in time order: each a Point at
    [longitude, latitude] of the fix nearest its moment, or no geometry where no fix lies
    within GNSS_MAX_GAP_S of it. NoGnssError without any fix."""
    fixes = _fixes_of(recording)
    features = []
    for incident in in_time_order(recording.incidents()):
        fix = fixes.at_ns(moment_ns(incident))
        geometry = None if fix is None else {"type": "Point", "coordinates": [fix[1], fix[0]]}
        features.append({"type": "Feature", "geometry": geometry, "properties": {
            "id": incident.id, "kind": incident.kind, "severity": incident.severity,
            "topic": incident.topic, "robot": incident.robot,
            "start": utc_text_ns(incident.start_ns), "end": utc_text_ns(incident.end_ns),
            "summary": incident.summary}})
    return {"type": "FeatureCollection", "features": features}


def incidents_kml(recording: Recording) -> str:
    """A KML 2.2 document of the same placemarks; one without a fix near it has no Point.
    NoGnssError without any fix."""
    from xml.sax.saxutils import escape  # it imports urllib.request: not on every start

    fixes = _fixes_of(recording)
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', f'<kml xmlns="{KML_NAMESPACE}">',
             "  <Document>", f"    <name>{escape(recording.name)}</name>"]
    for incident in in_time_order(recording.incidents()):
        lines += ["    <Placemark>",
                  f"      <name>{escape(incident.kind)} ({escape(incident.severity)})</name>",
                  f"      <description>{escape(incident.summary)}</description>",
                  f"      <TimeSpan><begin>{utc_text_ns(incident.start_ns)}</begin>"
                  f"<end>{utc_text_ns(incident.end_ns)}</end></TimeSpan>"]
        fix = fixes.at_ns(moment_ns(incident))
        if fix is not None:
            lines.append(f"      <Point><coordinates>{fix[1]!r},{fix[0]!r},0</coordinates></Point>")
        lines.append("    </Placemark>")
    lines += ["  </Document>", "</kml>", ""]
    return "\n".join(lines)
