// The container of mission records keyed by their id text, and the queries that select a
// mission's events by sensor and by instant. Query results point into the stored record.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/event.h"

namespace vantorel::core {

enum class TimelineError { kMissionNotFound };
std::string_view message(TimelineError error);  // "Mission not found"

using EventRefs = std::vector<const MissionEvent*>;

class Timeline {
 public:
  // Records are immutable once added, so the timeline shares them with whoever else holds
  // them. A record with the same id replaces the earlier one.
  void add_mission(std::shared_ptr<const MissionRecord> record);

  std::expected<EventRefs, TimelineError> get_sensor_frames(std::string_view mission_id,
                                                            std::string_view sensor) const;
  std::expected<EventRefs, TimelineError> get_multi_sensor_frames(
      std::string_view mission_id, std::span<const std::string> sensors) const;
  std::expected<EventRefs, TimelineError> get_events_at_timestamp(std::string_view mission_id,
                                                                  UtcTimestamp instant) const;
  std::expected<std::vector<std::string>, TimelineError> get_available_sensors(
      std::string_view mission_id) const;

  // Whether the mission's events are in ascending time order (false for an unknown id); found
  // once when the record was added.
  bool is_time_ordered(std::string_view mission_id) const;

 private:
  struct Entry {
    std::shared_ptr<const MissionRecord> record;
    bool sorted_by_time;  // found once: records never change, and instants are then searched
  };
  const Entry* find(std::string_view mission_id) const;
  const MissionRecord* find_record(std::string_view mission_id) const;
  std::unordered_map<std::string, Entry> missions_;
};

// Event counts by event-type text, largest first; equal counts in first-seen order.
std::vector<std::pair<std::string_view, size_t>> event_counts(EventSpan events);

}  // namespace vantorel::core
