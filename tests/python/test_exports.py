"""The mission JSON document and the geospatial texts, from generated bags."""

import json
import re
import xml.etree.ElementTree as ET

import pytest

import vantorel._core as core
from bagfactory import NS, sensor_mission

NOON = 1709294400 * NS  # 2024-03-01T12:00:00Z
KML_NS = "http://www.opengis.net/kml/2.2"

POSE = '{"x":0.0,"y":0.0,"z":0.0,"qx":0.0,"qy":0.0,"qz":0.0,"qw":1.0}'
BAG_PAYLOADS = {
    "LidarScan": '{"ranges":[],"intensities":null,"frame_id":"laser_frame","min_angle":-3.1415927,'
    '"max_angle":3.1415927,"angle_increment":0.01,"range_min":0.0,"range_max":30.0}',
    "CameraFrame": '{"sensor_id":"camera_1","frame_id":"camera_frame","width":640,"height":480,'
    '"encoding":"rgb8","image_data":[],"camera_info":null}',
    "IMUData": '{"frame_id":"imu_frame","linear_acceleration":[0.0,0.0,0.0],'
    '"angular_velocity":[0.0,0.0,0.0],"magnetometer":null,"orientation":null}',
    "OdometryUpdate": '{"frame_id":"odom","child_frame_id":"base_link","pose":' + POSE
    + ',"twist_linear":[0.0,0.0,0.0],"twist_angular":[0.0,0.0,0.0]}',
}

KML_HEADER = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<kml xmlns="http://www.opengis.net/kml/2.2">\n'
    "  <Document>\n    <name>Mission Analysis</name>\n"
    "    <description>Robot Mission Failure Analysis</description>\n"
)
KML_FOOTER = "\n  </Document>\n</kml>"

GEOTIFF_TEXT = (
    "TIFF Metadata:\nWidth: 100\nHeight: 100\nResolution: 0.1 m\nOrigin: (0, 0)\n"
    "CRS: EPSG:4326\nData type: UInt8 (0-255)\nBands: 1 (Coverage)\n"
)


def compact(document):
    """The document as compact JSON in its own member order."""
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False)


def bag_event(kind, timestamp):
    head = f'{{"{kind}":{{"robot_id":"robot_1","timestamp":"{timestamp}",'
    if kind == "RobotPose":
        return head + f'"pose":{POSE},"confidence":0.95}}}}'
    return head + f'"data":{BAG_PAYLOADS[kind]}}}}}'


def document_head(mission, text):
    """The members before "events", checked against the mission's own accessors."""
    match = re.match(r'\{"id":"([0-9a-f-]{36})","name":("(?:[^"\\]|\\.)*"),"created_at":'
                     r'"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?Z)","events":',
                     text)
    assert match, text[:200]
    assert match.group(1) == mission.mission_id()
    assert json.loads(match.group(2)) == mission.name()
    return match.group(0)


# ---- Mission document ------------------------------------------------------------------------


def test_bag_kinds_byte_for_byte(tmp_path):
    mission = sensor_mission(tmp_path, {
        "lidar": [NOON + 250_000_000],
        "camera": [NOON + 1_000],
        "imu": [NOON + 1],
        "odometry": [NOON + 3 * NS],
        "pose": [NOON + 500_000_000],
    }, "run_42.db3")
    text = mission.to_json()
    events = ",".join([
        bag_event("IMUData", "2024-03-01T12:00:00.000000001Z"),
        bag_event("CameraFrame", "2024-03-01T12:00:00.000001Z"),
        bag_event("LidarScan", "2024-03-01T12:00:00.250Z"),
        bag_event("RobotPose", "2024-03-01T12:00:00.500Z"),
        bag_event("OdometryUpdate", "2024-03-01T12:00:03Z"),
    ])
    assert text == document_head(mission, text) + "[" + events + "]}"
    assert json.loads(text)["name"].startswith("run_42 (")


def test_events_keep_record_order_and_their_own_timestamps(tmp_path):
    stamps = [NOON + i * 10_000_037 for i in range(300)]
    mission = sensor_mission(tmp_path, {"lidar": stamps[0::2], "pose": stamps[1::2]})
    events = json.loads(mission.to_json())["events"]
    assert [next(iter(e)) for e in events] == ["LidarScan", "RobotPose"] * 150
    assert [e[next(iter(e))]["timestamp"] for e in events] == [
        ev.get_timestamp().replace("+00:00", "Z") for ev in mission.get_all_events()]


def test_mission_without_events(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": []})
    text = mission.to_json()
    assert text == document_head(mission, text) + "[]}"


def test_document_is_compact_and_new_on_every_call(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": [NOON], "imu": [NOON + NS]})
    first, second = mission.to_json(), mission.to_json()
    assert first == second and first is not second
    assert compact(json.loads(first)) == first


def test_to_json_takes_no_arguments(tmp_path):
    mission = sensor_mission(tmp_path, {"lidar": [NOON]})
    with pytest.raises(TypeError):
        mission.to_json(1)


# ---- Failure exports ---------------------------------------------------------------------------


@pytest.fixture
def mission_with_failures(tmp_path):
    """Sensor streams that stop early, and message spacing with one long gap."""
    burst = [NOON + i * 100_000_000 for i in range(9)] + [NOON + 2_800_000_000]
    return sensor_mission(tmp_path, {
        "lidar": [NOON + 300_000_000],
        "odometry": [NOON + 6 * NS],
        "imu": burst,
    })


def plain_number(value):
    text = repr(value)
    return text[:-2] if text.endswith(".0") else text


def test_geojson_without_failures(tmp_path):
    assert sensor_mission(tmp_path, {"lidar": [NOON]}).export_geojson() == (
        '{"type":"FeatureCollection","features":[]}')


def test_geojson_features_follow_the_failures(mission_with_failures):
    failures = mission_with_failures.detect_failures()
    assert failures, "the fixture must produce failures"
    text = mission_with_failures.export_geojson()
    document = json.loads(text)
    assert compact(document) == text
    assert list(document) == ["type", "features"]
    assert document["type"] == "FeatureCollection"
    assert len(document["features"]) == len(failures)
    for position, (feature, failure) in enumerate(zip(document["features"], failures)):
        assert list(feature) == ["type", "geometry", "properties"]
        assert feature["type"] == "Feature"
        assert feature["geometry"] == {"type": "Point", "coordinates": [0.0, 0.0]}
        expected = {
            "id": str(position),
            "failure_type": failure.get_failure_type(),
            "severity": failure.get_severity(),
            "timestamp": plain_number(failure.get_timestamp()),
            "confidence": f"{failure.get_confidence():.2f}",
            "description": failure.get_description(),
        }
        expected.update({f"evidence_{k}": v for k, v in failure.get_evidence().items()})
        assert feature["properties"] == expected
        assert list(feature["properties"])[:6] == list(expected)[:6]
        assert feature["properties"]["id"] != failure.get_id()
    assert '"coordinates":[0.0,0.0]' in text


def test_geojson_is_a_valid_feature_collection(mission_with_failures, tmp_path):
    geojson_pydantic = pytest.importorskip("geojson_pydantic")
    for text in (mission_with_failures.export_geojson(),
                 sensor_mission(tmp_path, {"imu": [NOON]}, "quiet.db3").export_geojson()):
        collection = geojson_pydantic.FeatureCollection.model_validate_json(text)
        assert all(feature.geometry.type == "Point" for feature in collection.features)


def test_kml_without_failures(tmp_path):
    text = sensor_mission(tmp_path, {"lidar": [NOON]}).export_kml()
    assert text == KML_HEADER + KML_FOOTER
    assert ET.fromstring(text).tag == f"{{{KML_NS}}}kml"


def test_kml_placemarks_numbered_from_one(mission_with_failures):
    failures = mission_with_failures.detect_failures()
    assert failures
    text = mission_with_failures.export_kml()
    placemarks = "".join(
        f"\n    <Placemark>\n      <name>Failure {number}: {failure.get_failure_type()}</name>\n"
        f"      <description>{failure.get_description()}</description>\n      <Point>\n"
        "        <coordinates>0.0,0.0,0</coordinates>\n      </Point>\n    </Placemark>\n"
        for number, failure in enumerate(failures, start=1))
    assert text == KML_HEADER + placemarks + KML_FOOTER

    root = ET.fromstring(text)
    ns = {"kml": KML_NS}
    assert root.tag == f"{{{KML_NS}}}kml"
    assert root.findtext("kml:Document/kml:name", namespaces=ns) == "Mission Analysis"
    names = [p.findtext("kml:name", namespaces=ns)
             for p in root.findall("kml:Document/kml:Placemark", ns)]
    assert names == [f"Failure {i}: {f.get_failure_type()}" for i, f in enumerate(failures, 1)]
    coordinates = root.findall("kml:Document/kml:Placemark/kml:Point/kml:coordinates", ns)
    assert [c.text for c in coordinates] == ["0.0,0.0,0"] * len(failures)


def test_geotiff_metadata_is_the_same_for_every_mission(mission_with_failures, tmp_path):
    assert mission_with_failures.export_geotiff_metadata() == GEOTIFF_TEXT
    assert sensor_mission(tmp_path, {"lidar": []}, "empty.db3").export_geotiff_metadata() == GEOTIFF_TEXT


@pytest.mark.parametrize("with_failures", [False, True])
def test_geopackage_counts_the_detected_failures(with_failures, mission_with_failures, tmp_path):
    mission = mission_with_failures if with_failures else sensor_mission(tmp_path, {"lidar": []}, "e.db3")
    count = len(mission.detect_failures())
    assert (count > 0) == with_failures
    assert mission.export_geopackage_metadata() == (
        f"GeoPackage Metadata:\nFeatures: {count}\nFormat: OGC GeoPackage\n"
        "Tables: gpkg_contents, gpkg_geometry_columns\n"
        "Layers: failure_events, coverage_raster, hotspots\nCRS: EPSG:4326\n")


def test_export_docstrings():
    docs = {
        "to_json": "Export mission to JSON",
        "export_geojson": "Export failures as GeoJSON\n\n"
                          "Returns JSON string with all failures as Point features",
        "export_kml": "Export as KML format for Google Earth\n\nReturns KML string",
        "export_geotiff_metadata": "Get GeoTIFF metadata for coverage analysis\n\n"
                                   "Returns metadata string describing raster format",
        "export_geopackage_metadata": "Get GeoPackage metadata\n\n"
                                      "Returns metadata string describing GeoPackage format",
    }
    for name, doc in docs.items():
        method = getattr(core.Mission, name)
        assert method.__doc__ == doc
        assert method.__text_signature__ == "($self)"
