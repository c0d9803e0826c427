// FleetStatistics and GeoHotspot: published result classes that nothing in _core makes yet;
// the package's private module makes them (new_fleet_statistics, new_geo_hotspot).
#include <string>

#include "binding/classes.h"
#include "core/number_format.h"

namespace vantorel::binding {
namespace {

struct FleetStatisticsView {
  std::string most_common_failure;
  size_t mission_count = 0;
  size_t total_failures = 0;
  float failure_rate = 0;
};

struct GeoHotspotView {
  std::string zone_id;
  std::string dominant_failure_type;
  double center_x = 0;
  double center_y = 0;
  double radius = 0;
  size_t failure_count = 0;
};

size_t mission_count(const FleetStatisticsView& stats) { return stats.mission_count; }
size_t total_failures(const FleetStatisticsView& stats) { return stats.total_failures; }
float failure_rate(const FleetStatisticsView& stats) { return stats.failure_rate; }
std::string most_common_failure(const FleetStatisticsView& stats) {
  return stats.most_common_failure;
}

std::string fleet_statistics_repr(const FleetStatisticsView& stats) {
  std::string out = "FleetStatistics(missions=" + std::to_string(stats.mission_count) +
                    ", failures=" + std::to_string(stats.total_failures) + ", rate=";
  core::number::append_fixed(out, stats.failure_rate, 2);
  out += ")";
  return out;
}

std::string zone_id(const GeoHotspotView& hotspot) { return hotspot.zone_id; }
double center_x(const GeoHotspotView& hotspot) { return hotspot.center_x; }
double center_y(const GeoHotspotView& hotspot) { return hotspot.center_y; }
double radius(const GeoHotspotView& hotspot) { return hotspot.radius; }
size_t failure_count(const GeoHotspotView& hotspot) { return hotspot.failure_count; }
std::string dominant_failure_type(const GeoHotspotView& hotspot) {
  return hotspot.dominant_failure_type;
}

std::string geo_hotspot_repr(const GeoHotspotView& hotspot) {
  return "GeoHotspot(zone='" + hotspot.zone_id +
         "', failures=" + std::to_string(hotspot.failure_count) + ", dominant='" +
         hotspot.dominant_failure_type + "')";
}

// clang-format off
constexpr char kDocMissionCount[] = "Get number of missions analyzed";
constexpr char kDocTotalFailures[] = "Get total failures across all missions";
constexpr char kDocFailureRate[] = "Get failure rate (failures per mission)";
constexpr char kDocMostCommonFailure[] = "Get most common failure type";
constexpr char kDocZoneId[] = "Get zone identifier";
constexpr char kDocCenterX[] = "Get center X coordinate (meters)";
constexpr char kDocCenterY[] = "Get center Y coordinate (meters)";
constexpr char kDocRadius[] = "Get hotspot radius (meters)";
constexpr char kDocFailureCount[] = "Get failure count in this zone";
constexpr char kDocDominantFailureType[] = "Get dominant failure type in zone";
// clang-format on

PyMethodDef kFleetStatisticsMethods[] = {
    method<FleetStatisticsView, "FleetStatistics.get_mission_count", &mission_count>(
        kDocMissionCount),
    method<FleetStatisticsView, "FleetStatistics.get_total_failures", &total_failures>(
        kDocTotalFailures),
    method<FleetStatisticsView, "FleetStatistics.get_failure_rate", &failure_rate>(kDocFailureRate),
    method<FleetStatisticsView, "FleetStatistics.get_most_common_failure", &most_common_failure>(
        kDocMostCommonFailure),
    kEndOfMethods,
};

PyMethodDef kGeoHotspotMethods[] = {
    method<GeoHotspotView, "GeoHotspot.get_zone_id", &zone_id>(kDocZoneId),
    method<GeoHotspotView, "GeoHotspot.get_center_x", &center_x>(kDocCenterX),
    method<GeoHotspotView, "GeoHotspot.get_center_y", &center_y>(kDocCenterY),
    method<GeoHotspotView, "GeoHotspot.get_radius", &radius>(kDocRadius),
    method<GeoHotspotView, "GeoHotspot.get_failure_count", &failure_count>(kDocFailureCount),
    method<GeoHotspotView, "GeoHotspot.get_dominant_failure_type", &dominant_failure_type>(
        kDocDominantFailureType),
    kEndOfMethods,
};

}  // namespace

const ClassSpec& fleet_statistics_class() {
  static const ClassSpec spec = class_spec<FleetStatisticsView>(
      "FleetStatistics", "Python wrapper for fleet-wide statistics", kFleetStatisticsMethods,
      repr<FleetStatisticsView, &fleet_statistics_repr>());
  return spec;
}

PyRef new_fleet_statistics(std::string most_common_failure, size_t mission_count,
                           size_t total_failures, float failure_rate) {
  return wrap(FleetStatisticsView{std::move(most_common_failure), mission_count, total_failures,
                                  failure_rate});
}

PyRef new_geo_hotspot(std::string zone_id, std::string dominant_failure_type, double center_x,
                      double center_y, double radius, size_t failure_count) {
  return wrap(GeoHotspotView{std::move(zone_id), std::move(dominant_failure_type), center_x,
                             center_y, radius, failure_count});
}

const ClassSpec& geo_hotspot_class() {
  static const ClassSpec spec =
      class_spec<GeoHotspotView>("GeoHotspot", "Python wrapper for geospatial hotspot",
                                 kGeoHotspotMethods, repr<GeoHotspotView, &geo_hotspot_repr>());
  return spec;
}

}  // namespace vantorel::binding
