// A recording's events by topic and time, indexed once, so that the state at any instant is a
// few binary searches and a topic's values as a series one walk over its own events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/event.h"
#include "core/incidents.h"
#include "core/json_value.h"
#include "core/observations.h"

namespace vantorel::core {

class TimeIndex {
 public:
  // REQUIRES: context.events ascending in time, context.event_topics one per event, every topic
  // below context.topics.size(); the context's data outlives the index.
  explicit TimeIndex(const IncidentContext& context);

  size_t topic_count() const { return topic_events_.size(); }
  // Positions in the events of the topic's events, in time order.
  std::span<const uint32_t> events_of(uint32_t topic) const { return topic_events_[topic]; }
  // The topic's last event at or before the time.
  std::optional<uint32_t> latest(uint32_t topic, int64_t time_ns) const;
  // A reading older than this is stale: the topic would be in a gap by then. None for topics
  // without a rhythm, whose readings hold until the next one.
  std::optional<int64_t> stale_after_ns(uint32_t topic) const { return stale_after_[topic]; }

  // The topic's last satellite fix at or before the time, as a position in observations.gnss.
  std::optional<uint32_t> latest_fix(uint32_t topic, int64_t time_ns) const;
  // How many log lines were written at or before the time.
  size_t logs_until(int64_t time_ns) const;
  // The last status of each diagnostic name at or before the time (positions in
  // observations.diagnostics), names in the order they first appear.
  std::vector<uint32_t> diagnostics_at(int64_t time_ns) const;

  int64_t time_of(uint32_t event) const;

 private:
  std::span<const MissionEvent> events_;
  const Observations* observations_;
  std::vector<std::vector<uint32_t>> topic_events_;
  std::vector<std::optional<int64_t>> stale_after_;
  std::vector<std::vector<uint32_t>> fixes_of_topic_;
  std::vector<std::vector<uint32_t>> statuses_of_name_;
};

// The scalar fields of an event as a reading of its sensor: what `at` shows of it. Arrays
// (a scan's ranges, a costmap's cells) are left out; their sizes are given.
JsonValue::Object reading_of(const MissionEvent& event);

// The nearest valid return of a scan (finite, positive, within the scan's range limits): its
// position in the ranges, none without one.
std::optional<size_t> closest_return(const LidarData& scan);

// One number of an event of a known kind.
using FieldReader = double (*)(const MissionEvent&);

// The reader of a field path of events of `kind` ("twist.linear.x"), none for a path the kind
// does not have.
std::optional<FieldReader> series_field(EventKind kind, std::string_view path);
// read(events[positions[i]]) into out[i] for every position.
void read_series(std::span<const MissionEvent> events, std::span<const uint32_t> positions,
                 FieldReader read, double* out);

// Every field path of the kind, in the order documented.
std::vector<std::string_view> series_fields(EventKind kind);

}  // namespace vantorel::core
