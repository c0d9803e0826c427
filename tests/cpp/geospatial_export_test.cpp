#include "mission/analysis/geospatial_export.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantorel::core {
namespace {

// 2024-03-01T12:00:00Z
constexpr int64_t kNoon = 1709294400;

Failure failure(std::string type, std::string severity, std::string description,
                double unix_seconds, float confidence,
                std::vector<std::pair<std::string, std::string>> evidence) {
  Failure made;
  made.id = type + "_0f8fad5b-d9cb-469f-a165-70867728950e";
  made.failure_type = std::move(type);
  made.timestamp_utc = *UtcTimestamp::from_unix_seconds_f64(unix_seconds);
  made.confidence = confidence;
  made.severity = std::move(severity);
  made.description = std::move(description);
  for (auto& [key, value] : evidence) made.evidence.insert(std::move(key), std::move(value));
  return made;
}

Failure near_collision() {
  return failure("near_collision", "high", "LiDAR detected obstacle at 0.30m (threshold: 0.50m)",
                 kNoon + 0.25, 1.0f - 0.3f / 0.5f,
                 {{"min_range_m", "0.30"}, {"threshold_m", "0.50"}});
}

Failure sensor_dropout() {
  return failure("sensor_dropout", "high", "lidar sensor stopped reporting 5.00s ago", kNoon + 5,
                 0.8f, {{"sensor", "lidar"}, {"gap_seconds", "5.00"}});
}

Failure navigation_deadlock() {
  return failure("navigation_deadlock", "high", "Navigation deadlock: 21 replans detected",
                 kNoon + 7.5, 0.75f, {{"replan_count", "21"}});
}

std::string geojson(const std::vector<Failure>& failures) {
  return GeospatialExporter::failures_to_geojson(failures).to_json();
}

TEST(GeoJson, NoFailures) {
  EXPECT_EQ(geojson({}), R"({"type":"FeatureCollection","features":[]})");
}

TEST(GeoJson, OneNearCollision) {
  EXPECT_EQ(
      geojson({near_collision()}),
      R"json({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[0.0,0.0]},"properties":{"id":"0","failure_type":"near_collision","severity":"high","timestamp":"1709294400.25","confidence":"0.40","description":"LiDAR detected obstacle at 0.30m (threshold: 0.50m)","evidence_min_range_m":"0.30","evidence_threshold_m":"0.50"}}]})json");
}

TEST(GeoJson, FeaturesFollowTheFailuresInOrder) {
  const GeoJsonExport collection = GeospatialExporter::failures_to_geojson(
      std::vector<Failure>{sensor_dropout(), navigation_deadlock(), near_collision()});
  EXPECT_EQ(collection.type, "FeatureCollection");
  ASSERT_EQ(collection.features.size(), 3u);
  const std::vector<std::vector<std::pair<std::string, std::string>>> expected = {
      {{"id", "0"},
       {"failure_type", "sensor_dropout"},
       {"severity", "high"},
       {"timestamp", "1709294405"},
       {"confidence", "0.80"},
       {"description", "lidar sensor stopped reporting 5.00s ago"},
       {"evidence_sensor", "lidar"},
       {"evidence_gap_seconds", "5.00"}},
      {{"id", "1"},
       {"failure_type", "navigation_deadlock"},
       {"severity", "high"},
       {"timestamp", "1709294407.5"},
       {"confidence", "0.75"},
       {"description", "Navigation deadlock: 21 replans detected"},
       {"evidence_replan_count", "21"}},
      {{"id", "2"},
       {"failure_type", "near_collision"},
       {"severity", "high"},
       {"timestamp", "1709294400.25"},
       {"confidence", "0.40"},
       {"description", "LiDAR detected obstacle at 0.30m (threshold: 0.50m)"},
       {"evidence_min_range_m", "0.30"},
       {"evidence_threshold_m", "0.50"}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    const GeoJsonFeature& feature = collection.features[i];
    EXPECT_EQ(feature.type, "Feature");
    EXPECT_EQ(feature.geometry.type, "Point");
    EXPECT_EQ(feature.geometry.coordinates, (std::vector<double>{0.0, 0.0}));
    const std::vector<std::pair<std::string, std::string>> properties(feature.properties.begin(),
                                                                      feature.properties.end());
    EXPECT_EQ(properties, expected[i]) << "feature " << i;
  }
}

// Property texts go through the JSON escaping like every other string.
TEST(GeoJson, PropertiesAreEscaped) {
  const std::string text =
      geojson({failure("t\"x", "low", "line\nbreak\\", -0.5, 0.125f, {{"k\t", "v\x01"}})});
  EXPECT_NE(
      text.find(
          R"("properties":{"id":"0","failure_type":"t\"x","severity":"low","timestamp":"-0.5","confidence":"0.12","description":"line\nbreak\\","evidence_k\t":"v\u0001"})"),
      std::string::npos)
      << text;
}

constexpr std::string_view kKmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
    "  <Document>\n    <name>Mission Analysis</name>\n"
    "    <description>Robot Mission Failure Analysis</description>\n";
constexpr std::string_view kKmlFooter = "\n  </Document>\n</kml>";

std::string placemark(std::string_view name, std::string_view description) {
  return "\n    <Placemark>\n      <name>" + std::string(name) + "</name>\n      <description>" +
         std::string(description) +
         "</description>\n      <Point>\n        <coordinates>0.0,0.0,0</coordinates>\n"
         "      </Point>\n    </Placemark>\n";
}

TEST(Kml, NoFailuresIsHeaderThenFooter) {
  EXPECT_EQ(GeospatialExporter::to_kml({}), std::string(kKmlHeader) + std::string(kKmlFooter));
}

TEST(Kml, PlacemarksNumberedFromOne) {
  const std::vector<Failure> failures = {near_collision(), sensor_dropout()};
  EXPECT_EQ(GeospatialExporter::to_kml(failures),
            std::string(kKmlHeader) +
                placemark("Failure 1: near_collision",
                          "LiDAR detected obstacle at 0.30m (threshold: 0.50m)") +
                placemark("Failure 2: sensor_dropout", "lidar sensor stopped reporting 5.00s ago") +
                std::string(kKmlFooter));
}

// The detectors never write markup characters; texts from elsewhere must not break the XML.
TEST(Kml, MarkupCharactersAreEscaped) {
  const std::vector<Failure> failures = {
      failure("a<b", "low", "x & y > z \"quoted\"", 0, 0.5f, {})};
  EXPECT_EQ(GeospatialExporter::to_kml(failures),
            std::string(kKmlHeader) +
                placemark("Failure 1: a&lt;b", "x &amp; y &gt; z \"quoted\"") +
                std::string(kKmlFooter));
}

TEST(CoverageRaster, GridOfPlaceholderCells) {
  const CoverageRaster raster = GeospatialExporter::create_coverage_raster(3, 2, 0.25f, -1.5, 2.0);
  EXPECT_EQ(raster.crs, "EPSG:4326");
  EXPECT_EQ(raster.width, 3u);
  EXPECT_EQ(raster.height, 2u);
  EXPECT_EQ(raster.resolution, 0.25f);
  EXPECT_EQ(raster.origin_x, -1.5);
  EXPECT_EQ(raster.origin_y, 2.0);
  EXPECT_EQ(raster.data, (std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(3, 128))));
  EXPECT_TRUE(GeospatialExporter::create_coverage_raster(0, 4, 1.0f, 0, 0).data ==
              std::vector<std::vector<uint8_t>>(4));
}

TEST(Metadata, GeoTiffText) {
  EXPECT_EQ(GeospatialExporter::geotiff_metadata(
                GeospatialExporter::create_coverage_raster(100, 100, 0.1f, 0.0, 0.0)),
            "TIFF Metadata:\nWidth: 100\nHeight: 100\nResolution: 0.1 m\nOrigin: (0, 0)\n"
            "CRS: EPSG:4326\nData type: UInt8 (0-255)\nBands: 1 (Coverage)\n");
  EXPECT_EQ(GeospatialExporter::geotiff_metadata(
                GeospatialExporter::create_coverage_raster(7, 3, 2.0f, -12.5, 1e20)),
            "TIFF Metadata:\nWidth: 7\nHeight: 3\nResolution: 2 m\nOrigin: (-12.5, "
            "100000000000000000000)\nCRS: EPSG:4326\nData type: UInt8 (0-255)\nBands: 1 "
            "(Coverage)\n");
}

TEST(Metadata, GeoPackageText) {
  const auto text = [](size_t count) {
    return "GeoPackage Metadata:\nFeatures: " + std::to_string(count) +
           "\nFormat: OGC GeoPackage\nTables: gpkg_contents, gpkg_geometry_columns\n"
           "Layers: failure_events, coverage_raster, hotspots\nCRS: EPSG:4326\n";
  };
  EXPECT_EQ(GeospatialExporter::geopackage_metadata(0), text(0));
  EXPECT_EQ(GeospatialExporter::geopackage_metadata(12), text(12));
}

}  // namespace
}  // namespace vantorel::core
