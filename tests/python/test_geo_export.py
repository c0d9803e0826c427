"""The recording's incidents on the earth: each at the GNSS fix nearest its moment, and a
recording without fixes says so in one line instead of placing them anywhere."""

from __future__ import annotations

import json
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from scripted import Scenario, seconds

import vantorel
from vantorel.geo import NoGnssError, incidents_geojson, incidents_kml


def resting(*, fixes=True):
    """A post 0.27 m to the left from 2 s to 4 s and again from 16 s to 18 s; fixes at 1 Hz
    walking north from 48.0 degrees, for the first 10 s only."""
    def ranges(t):
        r = np.full(360, 3.0, dtype=np.float32)
        if 2 <= t < 4 or 16 <= t < 18:
            r[270] = 0.27
        return r

    scenario = (Scenario().laser("/scan", 10, 0, 20, ranges=ranges)
                .odometry("/odom", 20, 0, 20))
    if fixes:
        scenario.navsat("/gps/fix", 1, 0, 10, position=lambda t: (48.0 + 1e-5 * t, 11.0))
    return scenario


def export(*args):
    return subprocess.run([sys.executable, "-m", "vantorel", "export", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def test_incidents_are_placed_at_their_fixes(tmp_path):
    bag = resting().write(tmp_path / "placed")
    recording = vantorel.open(bag)
    features = incidents_geojson(recording)["features"]
    placed, late = [f for f in features if f["properties"]["kind"] == "near_collision"]
    moment = placed["properties"]["start"]
    assert placed["properties"]["kind"] == "near_collision" and moment.endswith("Z")
    lon, lat = placed["geometry"]["coordinates"]
    worst = recording.incidents()[0].evidence["worst_time_ns"] / 1e9 - seconds(0.0)
    assert lon == 11.0 and lat == pytest.approx(48.0 + 1e-5 * round(worst), abs=1e-9)
    assert late["geometry"] is None  # 6 s past the last fix: nowhere known

    target = tmp_path / "out.kml"
    result = export(bag, "--format", "kml", "-o", target)
    assert result.returncode == 0, result.stderr
    document = ET.fromstring(target.read_text())
    ns = {"k": "http://www.opengis.net/kml/2.2"}
    marks = document.findall(".//k:Placemark", ns)  # the fixes' stop is one too
    assert len(marks) == 3 and marks[2].find("k:Point", ns) is None
    assert marks[0].find("k:Point/k:coordinates", ns).text.startswith("11.0,48.0000")
    assert target.read_text() == incidents_kml(recording)


@pytest.mark.parametrize("form", ["geojson", "kml"])
def test_a_recording_without_fixes_says_so_and_writes_nothing(tmp_path, form):
    bag = resting(fixes=False).write(tmp_path / "indoors")
    with pytest.raises(NoGnssError, match="indoors has no GNSS fix"):
        incidents_geojson(vantorel.open(bag))
    target = tmp_path / f"out.{form}"
    result = export(bag, "--format", form, "-o", target)
    assert result.returncode == 1 and not target.exists()
    (line,) = result.stderr.splitlines()
    assert line.startswith("vantorel: error: indoors has no GNSS fix") and "failures" in line
    # The module's own documents keep theirs.
    specified = export(next(bag.glob("*.db3")), "--format", "geojson", "--specified")
    assert specified.returncode == 0 and json.loads(specified.stdout)["type"] == "FeatureCollection"
