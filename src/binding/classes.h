// The module's classes and the Mission methods, declared here and defined next to the class or
// subsystem they belong to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "core/event.h"
#include "core/timeline.h"

namespace vantorel::binding {

// What a Mission object holds: the loaded record and a timeline sharing it. Neither changes.
struct MissionState {
  std::shared_ptr<const core::MissionRecord> record;
  core::Timeline timeline;
  std::string id_text;
  // Whether events() are in time order, taken from the timeline at load so that per-call
  // searches skip that scan.
  bool sorted_by_time = false;

  core::EventSpan events() const { return record->events; }
};

// Class specifications in registration order.
const ClassSpec& mission_class();
const ClassSpec& event_class();
const ClassSpec& failure_class();
const ClassSpec& hypothesis_class();
const ClassSpec& root_cause_analysis_class();
const ClassSpec& action_class();
const ClassSpec& fleet_statistics_class();
const ClassSpec& geo_hotspot_class();

// Mission methods (py_mission.cpp holds the method table).
PyResult<PyRef> from_ros_bag(std::string path);
// The same for a path as the operating system takes it (str, bytes or os.PathLike).
PyResult<PyRef> open_mission(PathBytes path);
PyResult<PyRef> load_mission(const std::string& path);
// A Mission object holding `record`, which may be shared with other owners.
PyResult<PyRef> make_mission(std::shared_ptr<const core::MissionRecord> record);
std::string mission_id(const MissionState& mission);
std::string mission_name(const MissionState& mission);
size_t event_count(const MissionState& mission);
std::optional<long long> duration_seconds(const MissionState& mission);

// py_event.cpp
PyResult<PyRef> get_available_sensors(const MissionState& mission);
PyResult<PyRef> get_sensor_frames(const MissionState& mission, std::string sensor_type);
PyResult<PyRef> get_multi_sensor_frames(const MissionState& mission,
                                        std::vector<std::string> sensor_types);
PyResult<PyRef> get_events_at_timestamp(const MissionState& mission, std::string timestamp_iso8601);
PyRef get_event_counts(const MissionState& mission);
PyRef get_all_events(const MissionState& mission);

// py_export.cpp
PyResult<PyRef> to_json(const MissionState& mission);
PyResult<PyRef> export_geojson(const MissionState& mission);
PyResult<PyRef> export_kml(const MissionState& mission);
PyResult<PyRef> export_geotiff_metadata(const MissionState& mission);
PyResult<PyRef> export_geopackage_metadata(const MissionState& mission);

// py_failure.cpp
PyResult<PyRef> detect_failures(const MissionState& mission);
PyResult<PyRef> explain_failure(const MissionState& mission, double timestamp);
PyResult<PyRef> recommend_actions(const MissionState& mission, double timestamp);

// py_root_cause.cpp
PyResult<PyRef> analyze_failure(const MissionState& mission, double timestamp);

// Functions of the private module (py_native.cpp holds its table).
// py_fleet.cpp
PyRef new_fleet_statistics(std::string most_common_failure, size_t mission_count,
                           size_t total_failures, float failure_rate);
PyRef new_geo_hotspot(std::string zone_id, std::string dominant_failure_type, double center_x,
                      double center_y, double radius, size_t failure_count);
// py_failure.cpp
PyResult<PyRef> answering_failures(AnyObject failures);
// py_export.cpp
PyResult<PyRef> write_mission_json(const MissionState& mission, AnyObject write);

}  // namespace vantorel::binding
