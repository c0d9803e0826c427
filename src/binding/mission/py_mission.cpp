#include <string>

#include "binding/classes.h"
#include "binding/diagnostics.h"
#include "mission/reader/ros2_adapter.h"

namespace vantorel::binding {
namespace {

// clang-format off
constexpr char kDoc_from_ros_bag[] = "Load a mission from a ROS 2 bag file";
constexpr char kDoc_mission_id[] = "Get the mission ID";
constexpr char kDoc_name[] = "Get the mission name";
constexpr char kDoc_event_count[] = "Get total event count";
constexpr char kDoc_duration_seconds[] = "Get mission duration in seconds";
constexpr char kDoc_get_available_sensors[] = "Get all available sensor types";
constexpr char kDoc_get_sensor_frames[] = "Get sensor frames of a specific type\n\nArgs:\n    sensor_type (str): Type of sensor (\"lidar\", \"camera\", \"imu\", \"odometry\", \"costmap\")\n\nReturns:\n    List of Event objects for that sensor type";
constexpr char kDoc_get_multi_sensor_frames[] = "Get multiple sensor types at once";
constexpr char kDoc_get_events_at_timestamp[] = "Get all events at a specific timestamp";
constexpr char kDoc_get_event_counts[] = "Get event counts by type";
constexpr char kDoc_get_all_events[] = "Get all events";
constexpr char kDoc_to_json[] = "Export mission to JSON";
constexpr char kDoc_detect_failures[] = "Detect all failures and anomalies in the mission\n\nReturns a list of failures detected across 8 categories:\n- near_collision: LiDAR obstacle too close\n- localization_loss: Odometry covariance spike\n- navigation_deadlock: Oscillating path with no progress\n- perception_failure: Low detection confidence\n- communication_loss: Message dropout\n- sensor_dropout: Sensor stopped reporting\n- oscillation: Back-and-forth movement pattern\n- costmap_anomaly: Sudden changes in obstacle map";
constexpr char kDoc_analyze_failure[] = "Analyze root causes for a specific failure timestamp\n\nArgs:\n    timestamp (float): Unix timestamp in seconds\n\nReturns:\n    RootCauseAnalysis with primary hypothesis and ranked alternatives\n\nExample:\n    failures = mission.detect_failures()\n    first_failure = failures[0]\n    analysis = mission.analyze_failure(first_failure.get_timestamp())\n    print(analysis.get_primary_hypothesis())";
constexpr char kDoc_explain_failure[] = "Get a human-readable explanation of a failure\n\nArgs:\n    timestamp (float): Unix timestamp in seconds\n\nReturns:\n    str: Natural language explanation of what happened and why\n\nExample:\n    failures = mission.detect_failures()\n    explanation = mission.explain_failure(failures[0].get_timestamp())\n    print(explanation)";
constexpr char kDoc_recommend_actions[] = "Get recommended actions to mitigate or prevent a failure\n\nArgs:\n    timestamp (float): Unix timestamp in seconds\n\nReturns:\n    List[Action]: Prioritized actions (P0 highest priority)\n\nExample:\n    failures = mission.detect_failures()\n    actions = mission.recommend_actions(failures[0].get_timestamp())\n    for action in actions:\n        print(f\"{action.get_priority()}: {action.get_description()}\")";
constexpr char kDoc_export_geojson[] = "Export failures as GeoJSON\n\nReturns JSON string with all failures as Point features";
constexpr char kDoc_export_kml[] = "Export as KML format for Google Earth\n\nReturns KML string";
constexpr char kDoc_export_geotiff_metadata[] = "Get GeoTIFF metadata for coverage analysis\n\nReturns metadata string describing raster format";
constexpr char kDoc_export_geopackage_metadata[] = "Get GeoPackage metadata\n\nReturns metadata string describing GeoPackage format";
// clang-format on

template <FixedString Qualified, auto Impl, FixedString... Parameters>
PyMethodDef mission_method(const char* doc) {
  return method<MissionState, Qualified, Impl, Parameters...>(doc);
}

PyMethodDef kMissionMethods[] = {
    static_method<"Mission.from_ros_bag", &from_ros_bag, "path">(kDoc_from_ros_bag),
    mission_method<"Mission.mission_id", &mission_id>(kDoc_mission_id),
    mission_method<"Mission.name", &mission_name>(kDoc_name),
    mission_method<"Mission.event_count", &event_count>(kDoc_event_count),
    mission_method<"Mission.duration_seconds", &duration_seconds>(kDoc_duration_seconds),
    mission_method<"Mission.get_available_sensors", &get_available_sensors>(
        kDoc_get_available_sensors),
    mission_method<"Mission.get_sensor_frames", &get_sensor_frames, "sensor_type">(
        kDoc_get_sensor_frames),
    mission_method<"Mission.get_multi_sensor_frames", &get_multi_sensor_frames, "sensor_types">(
        kDoc_get_multi_sensor_frames),
    mission_method<"Mission.get_events_at_timestamp", &get_events_at_timestamp,
                   "timestamp_iso8601">(kDoc_get_events_at_timestamp),
    mission_method<"Mission.get_event_counts", &get_event_counts>(kDoc_get_event_counts),
    mission_method<"Mission.get_all_events", &get_all_events>(kDoc_get_all_events),
    mission_method<"Mission.to_json", &to_json>(kDoc_to_json),
    mission_method<"Mission.detect_failures", &detect_failures>(kDoc_detect_failures),
    mission_method<"Mission.analyze_failure", &analyze_failure, "timestamp">(kDoc_analyze_failure),
    mission_method<"Mission.explain_failure", &explain_failure, "timestamp">(kDoc_explain_failure),
    mission_method<"Mission.recommend_actions", &recommend_actions, "timestamp">(
        kDoc_recommend_actions),
    mission_method<"Mission.export_geojson", &export_geojson>(kDoc_export_geojson),
    mission_method<"Mission.export_kml", &export_kml>(kDoc_export_kml),
    mission_method<"Mission.export_geotiff_metadata", &export_geotiff_metadata>(
        kDoc_export_geotiff_metadata),
    mission_method<"Mission.export_geopackage_metadata", &export_geopackage_metadata>(
        kDoc_export_geopackage_metadata),
    kEndOfMethods,
};

}  // namespace

const ClassSpec& mission_class() {
  static const ClassSpec spec =
      class_spec<MissionState>("Mission", "Python wrapper for a Mission", kMissionMethods);
  return spec;
}

PyResult<PyRef> from_ros_bag(std::string path) { return load_mission(path); }

PyResult<PyRef> open_mission(PathBytes path) { return load_mission(path.bytes); }

// Reads without the interpreter lock; the session takes it back to log and to check signals.
PyResult<PyRef> load_mission(const std::string& path) {
  PythonLoadSession session;
  const adapters::ros2::Ros2Adapter adapter(
      &session, adapters::ros2::Ros2Adapter::MessageReading::kSingleScanWhereEquivalent, &session);
  auto record = without_interpreter_lock([&] { return adapter.read(path); });
  if (session.raise_pending()) return fail(already_set());
  if (!record) return fail(os_error(adapters::ros2::error_text(record.error())));
  return make_mission(std::make_shared<const core::MissionRecord>(std::move(*record)));
}

PyResult<PyRef> make_mission(std::shared_ptr<const core::MissionRecord> record) {
  MissionState state;
  state.record = std::move(record);
  state.id_text = state.record->id.to_string();
  state.timeline.add_mission(state.record);
  state.sorted_by_time = state.timeline.is_time_ordered(state.id_text);
  return wrap(std::move(state));
}

std::string mission_id(const MissionState& mission) { return mission.id_text; }

std::string mission_name(const MissionState& mission) { return mission.record->name; }

size_t event_count(const MissionState& mission) { return mission.record->events.size(); }

std::optional<long long> duration_seconds(const MissionState& mission) {
  auto duration = mission.record->duration();
  if (!duration) return std::nullopt;
  return static_cast<long long>(*duration / core::kNanosPerSecond);
}

}  // namespace vantorel::binding
