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
  // The topic's last battery state / velocity command at or before the time, as a position in
  // observations.batteries / observations.velocity_commands.
  std::optional<uint32_t> latest_battery(uint32_t topic, int64_t time_ns) const;
  std::optional<uint32_t> latest_command(uint32_t topic, int64_t time_ns) const;
  // When the supply status of that battery reading (charging, discharging, ...) began: the time
  // of the first reading of its unbroken run on its topic.
  int64_t battery_status_since(uint32_t battery) const { return status_since_[battery]; }
  // How many log lines were written at or before the time.
  size_t logs_until(int64_t time_ns) const;
  // The last status of each diagnostic name at or before the time (positions in
  // observations.diagnostics), names in the order they first appear.
  std::vector<uint32_t> diagnostics_at(int64_t time_ns) const;
  // The silence after which that status's name is stale, by the name's own rhythm (statuses
  // of one array may come at different rates); none without one.
  std::optional<int64_t> diagnostic_stale_after_ns(uint32_t status) const;

  int64_t time_of(uint32_t event) const;

  // The field paths of the topic's battery states or velocity commands, in the order
  // documented; empty for a topic without either.
  std::vector<std::string_view> observation_fields(uint32_t topic) const;
  // The times and values of one of those fields; false for a path they do not have.
  bool observation_series(uint32_t topic, std::string_view path, std::vector<int64_t>& times,
                          std::vector<double>& values) const;

 private:
  std::span<const MissionEvent> events_;
  const Observations* observations_;
  std::vector<std::vector<uint32_t>> topic_events_;
  std::vector<std::optional<int64_t>> stale_after_;
  std::vector<std::vector<uint32_t>> fixes_of_topic_;
  std::vector<std::vector<uint32_t>> batteries_of_topic_;
  std::vector<std::vector<uint32_t>> commands_of_topic_;
  std::vector<int64_t> status_since_;  // one per battery reading
  std::vector<std::vector<uint32_t>> statuses_of_name_;
  std::vector<uint32_t> name_of_status_;  // one per status: its slot in statuses_of_name_
  std::vector<std::optional<int64_t>> name_stale_after_;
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
