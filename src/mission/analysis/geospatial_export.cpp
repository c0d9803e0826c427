#include "mission/analysis/geospatial_export.h"

#include <string_view>

#include "core/json_writer.h"
#include "core/number_format.h"

namespace vantorel::core {
namespace {

constexpr std::string_view kCoverageCrs = "EPSG:4326";
constexpr uint8_t kCoverageCell = 128;

constexpr std::string_view kKmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n"
    "  <Document>\n"
    "    <name>Mission Analysis</name>\n"
    "    <description>Robot Mission Failure Analysis</description>\n";
constexpr std::string_view kKmlFooter = "\n  </Document>\n</kml>";

// Element content: the detectors' texts hold no markup characters, so this only matters for
// failures made elsewhere, whose texts must not break the document.
void append_xml_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
}

void append_decimal(std::string& out, size_t value) { json::append_integer(out, uint64_t{value}); }

void append_feature(std::string& out, const GeoJsonFeature& feature) {
  json::ObjectWriter object(out);
  json::append_string(object.member("type"), feature.type);
  {
    json::ObjectWriter geometry(object.member("geometry"));
    json::append_string(geometry.member("type"), feature.geometry.type);
    json::ArrayWriter coordinates(geometry.member("coordinates"));
    for (double coordinate : feature.geometry.coordinates) {
      json::append_number(coordinates.element(), coordinate);
    }
    coordinates.close();
    geometry.close();
  }
  json::ObjectWriter properties(object.member("properties"));
  for (const auto& [key, value] : feature.properties) {
    json::append_string(properties.member(key), value);
  }
  properties.close();
  object.close();
}

}  // namespace

std::string GeoJsonExport::to_json() const {
  std::string out;
  json::ObjectWriter collection(out);
  json::append_string(collection.member("type"), type);
  json::ArrayWriter feature_array(collection.member("features"));
  for (const GeoJsonFeature& feature : features) append_feature(feature_array.element(), feature);
  feature_array.close();
  collection.close();
  return out;
}

GeoJsonExport GeospatialExporter::failures_to_geojson(std::span<const Failure> failures) {
  GeoJsonExport collection;
  collection.features.reserve(failures.size());
  for (size_t position = 0; position < failures.size(); ++position) {
    const Failure& failure = failures[position];
    GeoJsonFeature& feature = collection.features.emplace_back();
    GeoJsonProperties& properties = feature.properties;
    properties.insert("id", std::to_string(position));
    properties.insert("failure_type", failure.failure_type);
    properties.insert("severity", failure.severity);
    properties.insert("timestamp", number::plain(failure.unix_seconds()));
    properties.insert("confidence", number::fixed(failure.confidence, 2));
    properties.insert("description", failure.description);
    for (const auto& [key, value] : failure.evidence) properties.insert("evidence_" + key, value);
  }
  return collection;
}

std::string GeospatialExporter::to_kml(std::span<const Failure> failures) {
  std::string out(kKmlHeader);
  size_t number = 0;
  for (const Failure& failure : failures) {
    out.append("\n    <Placemark>\n      <name>Failure ");
    append_decimal(out, ++number);
    out.append(": ");
    append_xml_text(out, failure.failure_type);
    out.append("</name>\n      <description>");
    append_xml_text(out, failure.description);
    out.append(
        "</description>\n      <Point>\n        <coordinates>0.0,0.0,0</coordinates>\n"
        "      </Point>\n    </Placemark>\n");
  }
  out.append(kKmlFooter);
  return out;
}

CoverageRaster GeospatialExporter::create_coverage_raster(size_t width, size_t height,
                                                          float resolution, double origin_x,
                                                          double origin_y) {
  CoverageRaster raster;
  raster.crs = kCoverageCrs;
  raster.data.assign(height, std::vector<uint8_t>(width, kCoverageCell));
  raster.width = width;
  raster.height = height;
  raster.resolution = resolution;
  raster.origin_x = origin_x;
  raster.origin_y = origin_y;
  return raster;
}

std::string GeospatialExporter::geotiff_metadata(const CoverageRaster& raster) {
  std::string out = "TIFF Metadata:\nWidth: ";
  append_decimal(out, raster.width);
  out.append("\nHeight: ");
  append_decimal(out, raster.height);
  out.append("\nResolution: ");
  number::append_plain(out, raster.resolution);
  out.append(" m\nOrigin: (");
  number::append_plain(out, raster.origin_x);
  out.append(", ");
  number::append_plain(out, raster.origin_y);
  out.append(")\nCRS: ");
  out.append(raster.crs);
  out.append("\nData type: UInt8 (0-255)\nBands: 1 (Coverage)\n");
  return out;
}

std::string GeospatialExporter::geopackage_metadata(size_t feature_count) {
  std::string out = "GeoPackage Metadata:\nFeatures: ";
  append_decimal(out, feature_count);
  out.append(
      "\nFormat: OGC GeoPackage\nTables: gpkg_contents, gpkg_geometry_columns\n"
      "Layers: failure_events, coverage_raster, hotspots\nCRS: EPSG:4326\n");
  return out;
}

}  // namespace vantorel::core
