// The private module's Recording class: a loaded recording and what the package asks of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/recording.h"
#include "binding/classes.h"
#include "core/incidents.h"
#include "core/positions.h"
#include "core/time_index.h"

namespace vantorel::binding {

struct RecordingState {
  explicit RecordingState(std::shared_ptr<const adapters::Recording> loaded);

  std::shared_ptr<const adapters::Recording> recording;
  std::vector<core::TopicTimeline> timelines;  // views into `recording`
  std::string id_text;

  core::IncidentContext context() const;
  // Settings that the incidents are found with; only before they are first found.
  bool set_incident_settings(core::IncidentSettings settings) const;
  // The events are a slice of the bag, whose first message is at `bag_start_ns` (none when
  // unknown); only before the incidents are first found.
  bool set_slice(std::optional<int64_t> bag_start_ns) const;
  // Found once, on first use, under the interpreter lock that every method holds.
  const std::vector<core::Incident>& incidents() const;
  // What the rules noticed that is no incident, found with the incidents.
  const std::vector<std::string>& incident_warnings() const;
  // Built once, on first use, likewise.
  const core::TimeIndex& time_index() const;
  // Each robot's positions in the best frame the recording has; found once, likewise.
  const std::vector<core::RobotTrack>& tracks() const;

 private:
  mutable std::shared_ptr<const std::vector<core::Incident>> incidents_;
  mutable std::vector<std::string> incident_warnings_;
  mutable std::shared_ptr<const core::IncidentSettings> settings_;
  mutable bool sliced_ = false;
  mutable std::optional<int64_t> bag_start_ns_;
  mutable std::shared_ptr<const core::TimeIndex> time_index_;
  mutable std::shared_ptr<const std::vector<core::RobotTrack>> tracks_;
};

const ClassSpec& recording_class();
// paths: the bag's files in order; message_compression: "" or "zstd"; cores: how many the load
// may keep busy, 0 for all.
PyResult<PyRef> open_recording(AnyObject paths, std::string message_compression, long long decode,
                               std::string name, std::string default_robot, long long cores,
                               long long max_memory, AnyObject topics, AnyObject start,
                               AnyObject end);

// What the bag files' own indexes say, without reading a message: a dict, or None where a file
// keeps no index that holds every count.
PyResult<PyRef> bag_summary(AnyObject paths, std::string message_compression);

PyResult<PyRef> recording_mission(const RecordingState& state);
std::string recording_id(const RecordingState& state);
PyResult<PyRef> recording_set_slice(const RecordingState& state, AnyObject bag_start_ns);
PyRef recording_topics(const RecordingState& state);
PyRef recording_storage_ids(const RecordingState& state);
unsigned long long recording_unread_tail_bytes(const RecordingState& state);
PyRef recording_warnings(const RecordingState& state);
std::string recording_chunk_compression(const RecordingState& state);
PyResult<PyRef> recording_topic_times(const RecordingState& state, long long index);
PyRef recording_gnss(const RecordingState& state);
PyRef recording_logs(const RecordingState& state);
PyRef recording_diagnostics(const RecordingState& state);
PyRef recording_track(const RecordingState& state);
PyRef recording_track_frames(const RecordingState& state);
PyResult<long long> parse_time_ns(std::string text);
PyRef recording_incidents(const RecordingState& state);
PyRef recording_incident_warnings(const RecordingState& state);
PyResult<PyRef> recording_why(const RecordingState& state, long long index);
PyRef recording_why_at(const RecordingState& state, long long time_ns);
PyRef recording_checked(const RecordingState& state);
// Overrides of the incident settings as rows (setting, name, value), all texts: "rhythm"
// (topic, "event" or "periodic"), "ignore" (kind, topic), "gap_threshold_ns" (topic, integer),
// "footprint_radius_m" and "near_collision_clearance_m" (robot, number). A RuntimeError once
// incidents were found.
PyResult<PyRef> recording_set_incident_settings(const RecordingState& state,
                                                std::vector<std::string> settings,
                                                std::vector<std::string> names,
                                                std::vector<std::string> values);
PyRef recording_rhythms(const RecordingState& state);
// (readings, fixes, logs, diagnostics, batteries, commands) at the time: per topic its latest
// event as (topic, event, time_ns, stale_after_ns, reading) and its latest fix as (topic, fix,
// stale_after_ns), how many log lines came up to then, each diagnostic name's latest status as
// (status, stale_after_ns), per topic its latest battery state as (topic, time_ns,
// stale_after_ns, voltage, percentage, supply status, health, present, status_since_ns) and its
// latest velocity command as (topic, time_ns, stale_after_ns, linear_x, linear_y, angular_z).
PyRef recording_state_at(const RecordingState& state, long long time_ns);
// Each robot's last track point at or before the time, as (robot, time_ns, x, y, yaw), robots
// without one left out.
PyRef recording_track_at(const RecordingState& state, long long time_ns);
// A scan's ranges (float32) or a costmap's cells (uint8), as native bytes.
PyResult<PyRef> recording_event_values(const RecordingState& state, long long position);
// (times_ns, values) of a field of the topic's events, battery states or velocity commands as
// native int64 and float64 bytes; None for a field the topic does not have.
PyResult<PyRef> recording_series(const RecordingState& state, long long topic, std::string field);
PyResult<PyRef> recording_series_fields(const RecordingState& state, long long topic);

}  // namespace vantorel::binding
