// Geospatial texts of a mission's failures: a GeoJSON feature collection, a KML document, and
// descriptions of a coverage raster and a failure layer. No position data exists, so every
// failure sits at the origin and its facts travel as text properties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mission/analysis/failure.h"

namespace vantorel::core {

struct GeoJsonGeometry {
  std::string type = "Point";
  std::vector<double> coordinates = {0.0, 0.0};
};

// Text to text, in first-insertion order, like a failure's evidence.
using GeoJsonProperties = Evidence;

struct GeoJsonFeature {
  std::string type = "Feature";
  GeoJsonGeometry geometry;
  GeoJsonProperties properties;
};

struct GeoJsonExport {
  std::string type = "FeatureCollection";
  std::vector<GeoJsonFeature> features;

  // Compact JSON, members in field order.
  std::string to_json() const;
};

struct CoverageRaster {
  std::string crs;
  std::vector<std::vector<uint8_t>> data;  // `height` rows of `width` cells
  size_t width = 0;
  size_t height = 0;
  float resolution = 0;  // metres per cell
  double origin_x = 0;
  double origin_y = 0;
};

class GeospatialExporter {
 public:
  // One Point feature per failure, in order; "id" is the failure's position.
  static GeoJsonExport failures_to_geojson(std::span<const Failure> failures);
  // One placemark per failure, numbered from 1.
  static std::string to_kml(std::span<const Failure> failures);
  // A width x height grid of 128s in EPSG:4326.
  static CoverageRaster create_coverage_raster(size_t width, size_t height, float resolution,
                                               double origin_x, double origin_y);
  static std::string geotiff_metadata(const CoverageRaster& raster);
  static std::string geopackage_metadata(size_t feature_count);
};

}  // namespace vantorel::core
