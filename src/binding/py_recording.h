// The private module's Recording class: a loaded recording and what the package asks of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/recording.h"
#include "binding/classes.h"
#include "core/incidents.h"

namespace vantorel::binding {

struct RecordingState {
  explicit RecordingState(std::shared_ptr<const adapters::Recording> loaded);

  std::shared_ptr<const adapters::Recording> recording;
  std::vector<core::TopicTimeline> timelines;  // views into `recording`
  std::string id_text;

  core::IncidentContext context() const;
  // Found once, on first use, under the interpreter lock that every method holds.
  const std::vector<core::Incident>& incidents() const;

 private:
  mutable std::shared_ptr<const std::vector<core::Incident>> incidents_;
};

const ClassSpec& recording_class();
// paths: the bag's files in order; message_compression: "" or "zstd"; cores: how many the load
// may keep busy, 0 for all.
PyResult<PyRef> open_recording(AnyObject paths, std::string message_compression, long long decode,
                               std::string name, std::string default_robot, long long cores);

PyResult<PyRef> recording_mission(const RecordingState& state);
std::string recording_id(const RecordingState& state);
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
PyResult<long long> parse_time_ns(std::string text);
PyRef recording_incidents(const RecordingState& state);
PyResult<PyRef> recording_why(const RecordingState& state, long long index);
PyRef recording_why_at(const RecordingState& state, long long time_ns);
PyRef recording_checked(const RecordingState& state);

}  // namespace vantorel::binding
