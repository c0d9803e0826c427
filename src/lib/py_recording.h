// The private module's Recording class: a loaded recording and what the package asks of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapters/recording.h"
#include "core/incidents.h"
#include "lib/classes.h"

namespace vantorel::lib {

struct RecordingState {
  explicit RecordingState(std::shared_ptr<const adapters::Recording> loaded);

  std::shared_ptr<const adapters::Recording> recording;
  std::vector<core::TopicTimeline> timelines;  // views into `recording`
  std::string id_text;

  core::IncidentContext context() const;
};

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

}  // namespace vantorel::lib
