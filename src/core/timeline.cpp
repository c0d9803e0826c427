#include "core/timeline.h"

#include <algorithm>
#include <array>

namespace vantorel::core {
namespace {

// Sensor kinds are the first five; a name selects at most one of them.
std::optional<EventKind> sensor_kind(std::string_view sensor) {
  for (size_t k = 0; k < kEventKindCount; ++k) {
    auto kind = static_cast<EventKind>(k);
    if (sensor_text(kind) == sensor) return kind;
  }
  return std::nullopt;
}

template <class Keep>
EventRefs select(const MissionRecord& record, Keep keep) {
  EventRefs out;
  record.events.view().for_each([&](const MissionEvent& event) {
    if (keep(event)) out.push_back(&event);
  });
  return out;
}

}  // namespace

std::string_view message(TimelineError) { return "Mission not found"; }

void Timeline::add_mission(std::shared_ptr<const MissionRecord> record) {
  const bool sorted = is_sorted_by_time(record->events);
  std::string key = record->id.to_string();
  missions_.insert_or_assign(std::move(key), Entry{std::move(record), sorted});
}

const Timeline::Entry* Timeline::find(std::string_view mission_id) const {
  auto it = missions_.find(std::string(mission_id));
  return it == missions_.end() ? nullptr : &it->second;
}

bool Timeline::is_time_ordered(std::string_view mission_id) const {
  const Entry* entry = find(mission_id);
  return entry != nullptr && entry->sorted_by_time;
}

const MissionRecord* Timeline::find_record(std::string_view mission_id) const {
  const Entry* entry = find(mission_id);
  return entry ? entry->record.get() : nullptr;
}

std::expected<EventRefs, TimelineError> Timeline::get_sensor_frames(std::string_view mission_id,
                                                                    std::string_view sensor) const {
  const MissionRecord* record = find_record(mission_id);
  if (!record) return std::unexpected(TimelineError::kMissionNotFound);
  auto kind = sensor_kind(sensor);
  if (!kind) return EventRefs{};
  return select(*record, [&](const MissionEvent& e) { return e.kind() == *kind; });
}

std::expected<EventRefs, TimelineError> Timeline::get_multi_sensor_frames(
    std::string_view mission_id, std::span<const std::string> sensors) const {
  const MissionRecord* record = find_record(mission_id);
  if (!record) return std::unexpected(TimelineError::kMissionNotFound);
  std::array<bool, kEventKindCount> wanted{};
  bool any = false;
  for (const std::string& sensor : sensors) {
    if (auto kind = sensor_kind(sensor)) {
      wanted[static_cast<size_t>(*kind)] = true;
      any = true;
    }
  }
  if (!any) return EventRefs{};
  return select(*record,
                [&](const MissionEvent& e) { return wanted[static_cast<size_t>(e.kind())]; });
}

std::expected<EventRefs, TimelineError> Timeline::get_events_at_timestamp(
    std::string_view mission_id, UtcTimestamp instant) const {
  const Entry* entry = find(mission_id);
  if (!entry) return std::unexpected(TimelineError::kMissionNotFound);
  const MissionRecord& record = *entry->record;
  const auto& events = record.events;
  if (!entry->sorted_by_time) {
    return select(record, [&](const MissionEvent& e) { return e.timestamp() == instant; });
  }
  auto by_time = [](const MissionEvent& e) { return e.timestamp(); };
  auto [first, last] = std::ranges::equal_range(events, instant, {}, by_time);
  EventRefs out;
  out.reserve(static_cast<size_t>(last - first));
  for (auto it = first; it != last; ++it) out.push_back(&*it);
  return out;
}

std::expected<std::vector<std::string>, TimelineError> Timeline::get_available_sensors(
    std::string_view mission_id) const {
  const MissionRecord* record = find_record(mission_id);
  if (!record) return std::unexpected(TimelineError::kMissionNotFound);
  std::array<bool, kEventKindCount> present{};
  for (const MissionEvent& e : record->events.distinct()) {
    present[static_cast<size_t>(e.kind())] = true;
  }
  std::vector<std::string> sensors;
  for (size_t k = 0; k < kEventKindCount; ++k) {
    if (!present[k]) continue;
    if (auto sensor = sensor_text(static_cast<EventKind>(k))) sensors.emplace_back(*sensor);
  }
  std::sort(sensors.begin(), sensors.end());
  return sensors;
}

std::vector<std::pair<std::string_view, size_t>> event_counts(EventSpan events) {
  std::array<size_t, kEventKindCount> counts{};
  std::vector<EventKind> order;
  events.for_each_run([&](const MissionEvent& event, uint64_t count) {
    auto k = static_cast<size_t>(event.kind());
    if (counts[k] == 0) order.push_back(event.kind());
    counts[k] += count;
  });
  std::vector<std::pair<std::string_view, size_t>> out;
  out.reserve(order.size());
  for (EventKind kind : order)
    out.emplace_back(event_type_text(kind), counts[static_cast<size_t>(kind)]);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace vantorel::core
