// The Event view and the Mission methods that return events.
#include <string>

#include "binding/classes.h"
#include "core/time.h"

namespace vantorel::binding {
namespace {

// What an Event shows: its kind, its instant and its robot. The texts are built when asked;
// the robot text is shared with the immutable event body it came from, so an Event stays
// small (48 bytes) and keeps nothing else of the mission alive.
struct EventView {
  int64_t seconds;
  uint32_t nanos;
  core::EventKind kind;
  std::shared_ptr<const std::string> robot_id;

  core::UtcTimestamp timestamp() const {
    return core::UtcTimestamp::from_parts_unchecked(seconds, nanos);
  }
};

std::shared_ptr<const std::string> robot_of(const core::MissionEvent& event) {
  const std::string* robot = event.robot_id_text();
  if (robot == nullptr) return nullptr;
  return std::shared_ptr<const std::string>(event.shared_body(), robot);
}

PyRef make_event(const core::MissionEvent& event) {
  const core::UtcTimestamp instant = event.timestamp();
  return wrap(EventView{instant.seconds(), instant.nanos(), event.kind(), robot_of(event)});
}

PyRef event_list(const core::EventRefs& events) {
  return list_of(events, [](const core::MissionEvent* event) { return make_event(*event); });
}

PyResult<PyRef> event_list(std::expected<core::EventRefs, core::TimelineError> selected) {
  if (!selected) return fail(runtime_error(std::string(core::message(selected.error()))));
  return event_list(*selected);
}

std::string_view event_type(const EventView& event) { return core::event_type_text(event.kind); }

std::string timestamp(const EventView& event) { return core::format_utc_offset(event.timestamp()); }

std::optional<std::string_view> robot_id(const EventView& event) {
  if (!event.robot_id) return std::nullopt;
  return std::string_view(*event.robot_id);
}

std::optional<std::string_view> sensor_type(const EventView& event) {
  return core::sensor_text(event.kind);
}

void append_optional_debug(std::string& out, std::optional<std::string_view> text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  core::append_debug_quoted(out, *text);
  out += ")";
}

std::string event_repr(const EventView& event) {
  std::string out = "Event(type='";
  out += event_type(event);
  out += "', timestamp='";
  out += timestamp(event);
  out += "', robot=";
  append_optional_debug(out, robot_id(event));
  out += ", sensor=";
  append_optional_debug(out, sensor_type(event));
  out += ")";
  return out;
}

// clang-format off
constexpr char kDocEventType[] = "Get event type (e.g., \"lidar_scan\", \"camera_frame\", \"imu_data\")";
constexpr char kDocTimestamp[] = "Get timestamp in ISO 8601 format";
constexpr char kDocRobotId[] = "Get robot ID (if applicable)";
constexpr char kDocSensorType[] = "Get sensor type (if applicable)";
// clang-format on

PyMethodDef kEventMethods[] = {
    method<EventView, "Event.get_event_type", &event_type>(kDocEventType),
    method<EventView, "Event.get_timestamp", &timestamp>(kDocTimestamp),
    method<EventView, "Event.get_robot_id", &robot_id>(kDocRobotId),
    method<EventView, "Event.get_sensor_type", &sensor_type>(kDocSensorType),
    kEndOfMethods,
};

}  // namespace

const ClassSpec& event_class() {
  static const ClassSpec spec = class_spec<EventView>(
      "Event", "Python wrapper for an Event", kEventMethods, repr<EventView, &event_repr>());
  return spec;
}

PyRef get_all_events(const MissionState& mission) {
  return list_of(mission.events(),
                 [](const core::MissionEvent& event) { return make_event(event); });
}

PyResult<PyRef> get_available_sensors(const MissionState& mission) {
  auto sensors = mission.timeline.get_available_sensors(mission.id_text);
  if (!sensors) return fail(runtime_error(std::string(core::message(sensors.error()))));
  return to_python(*sensors);
}

PyResult<PyRef> get_sensor_frames(const MissionState& mission, std::string sensor_type) {
  return event_list(mission.timeline.get_sensor_frames(mission.id_text, sensor_type));
}

PyResult<PyRef> get_multi_sensor_frames(const MissionState& mission,
                                        std::vector<std::string> sensor_types) {
  return event_list(mission.timeline.get_multi_sensor_frames(mission.id_text, sensor_types));
}

PyResult<PyRef> get_events_at_timestamp(const MissionState& mission,
                                        std::string timestamp_iso8601) {
  auto instant = core::parse_rfc3339(timestamp_iso8601);
  if (!instant) return fail(value_error(std::string(core::message(instant.error()))));
  return event_list(mission.timeline.get_events_at_timestamp(mission.id_text, *instant));
}

PyRef get_event_counts(const MissionState& mission) {
  return to_python(core::event_counts(mission.events()));
}

}  // namespace vantorel::binding
