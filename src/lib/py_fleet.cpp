// In progress: the classes exist with their docstrings; methods arrive with their subsystem.
#include "lib/classes.h"

namespace vantorel::lib {
namespace {

struct FleetStatisticsView {};
PyMethodDef kFleetStatisticsViewMethods[] = {kEndOfMethods};

struct GeoHotspotView {};
PyMethodDef kGeoHotspotViewMethods[] = {kEndOfMethods};

}  // namespace

const ClassSpec& fleet_statistics_class() {
  static const ClassSpec spec = class_spec<FleetStatisticsView>(
      "FleetStatistics", "Python wrapper for fleet-wide statistics", kFleetStatisticsViewMethods);
  return spec;
}

const ClassSpec& geo_hotspot_class() {
  static const ClassSpec spec = class_spec<GeoHotspotView>(
      "GeoHotspot", "Python wrapper for geospatial hotspot", kGeoHotspotViewMethods);
  return spec;
}

}  // namespace vantorel::lib
