// Incidents: what went wrong, on which topic, from when to when. Each kind comes from an
// explicit rule measured on a topic's own rhythm (its median period), never on merged streams;
// findings of the detectors on decoded data are grouped into episodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.h"
#include "core/json_value.h"
#include "core/observations.h"

namespace vantorel::core {

struct TopicTimeline {
  std::string_view name;
  std::string_view type;
  std::string_view robot;
  std::optional<EventKind> kind;   // what its messages became; none: not a sensor event
  std::span<const int64_t> times_ns;  // ascending
};

struct IncidentContext {
  std::string_view recording_id;  // ids derive from it
  std::span<const TopicTimeline> topics;
  std::span<const MissionEvent> events;     // ascending time
  std::span<const uint32_t> event_topics;   // topic of each event
  const Observations* observations = nullptr;
};

struct Incident {
  std::string id;    // stable: derived from the recording id and the incident
  std::string kind;  // "topic_gap", "topic_stopped", "rate_drop", "communication_loss", ...
  std::optional<uint32_t> topic;  // none when it concerns several
  std::string robot;
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  uint64_t count = 0;
  std::string severity;  // "critical", "high", "medium", "low"
  JsonValue::Object evidence;
  std::string summary;
  std::string explanation;
  std::vector<std::string> actions;
};

// Sorted by start, then kind, then topic.
std::vector<Incident> find_incidents(const IncidentContext& context);

// The evidence around an incident, ranked (see the why() documentation).
JsonValue why(const IncidentContext& context, const Incident& incident);

// What was checked, for a recording without incidents: topics, decoded sensors, ...
JsonValue checked_summary(const IncidentContext& context);

}  // namespace vantorel::core
