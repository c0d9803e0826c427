// find_incidents: every rule of the registry over one recording, the events walked once.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/incidents/rule.h"

namespace vantorel::core {

std::vector<Incident> find_incidents(const IncidentContext& context,
                                     std::vector<std::string>* warnings) {
  using namespace incidents;
  const Analysis analysis(context);
  const size_t topic_count = context.topics.size();
  std::vector<std::unique_ptr<RuleScan>> scans;
  std::array<std::vector<RuleScan*>, kEventKindCount> by_kind;
  for (const Rule* rule : rules()) {
    scans.push_back(rule->scan(analysis));
    for (EventKind kind : rule->events())
      by_kind[static_cast<size_t>(kind)].push_back(scans.back().get());
  }
  const bool any_events =
      std::any_of(by_kind.begin(), by_kind.end(), [](const auto& s) { return !s.empty(); });
  if (any_events) {
    const std::span<const std::optional<uint32_t>> position_topic = analysis.position_topics();
    std::vector<std::optional<Position>> robot_position(position_topic.size());
    for (size_t i = 0; i < context.events.size(); ++i) {
      const MissionEvent& event = context.events[i];
      const bool known = i < context.event_topics.size() && context.event_topics[i] < topic_count;
      const uint32_t slot = known ? context.event_topics[i] : static_cast<uint32_t>(topic_count);
      const auto& interested = by_kind[static_cast<size_t>(event.kind())];
      if (!interested.empty()) {
        const EventView view{i, slot, event, event_ns(event),
                             known ? robot_position[analysis.robot_of(slot)] : std::nullopt};
        for (RuleScan* scan : interested) scan->on_event(view);
      }
      if (known) {
        const uint32_t robot = analysis.robot_of(slot);
        if (position_topic[robot] == slot) {
          if (auto position = position_of(event)) robot_position[robot] = position;
        }
      }
    }
  }
  std::vector<Incident> incidents;
  for (const auto& scan : scans) {
    scan->finish(incidents);
    if (warnings != nullptr) scan->warn(*warnings);
  }
  std::erase_if(incidents, [&](Incident& incident) {
    if (incident.topic && *incident.topic >= topic_count) incident.topic.reset();
    return incident.topic &&
           analysis.settings().ignores(incident.kind, context.topics[*incident.topic].name);
  });
  // What a clock step's disorder made: timing and motion findings overlapping it.
  std::vector<std::pair<int64_t, int64_t>> jumps;
  const int64_t margin = analysis.settings().clock_jump_margin_ns;
  for (const Incident& incident : incidents) {
    if (incident.kind == "clock_jump") {
      jumps.emplace_back(minus(incident.start_ns, margin), plus(incident.end_ns, margin));
    }
  }
  if (!jumps.empty()) {
    static constexpr std::array<std::string_view, 6> kNeedOrder = {
        "topic_gap",   "rate_drop",      "communication_loss",
        "oscillation", "near_collision", "navigation_deadlock"};
    std::erase_if(incidents, [&](const Incident& incident) {
      if (std::find(kNeedOrder.begin(), kNeedOrder.end(), incident.kind) == kNeedOrder.end()) {
        return false;
      }
      return std::any_of(jumps.begin(), jumps.end(), [&](const auto& jump) {
        return incident.start_ns <= jump.second && incident.end_ns >= jump.first;
      });
    });
  }
  // By start, kind, then topic name (none first): names, not positions, so that one recording
  // stored in either format lists its incidents alike. The package sorts by the same key.
  std::sort(incidents.begin(), incidents.end(), [&](const Incident& a, const Incident& b) {
    const auto topic_key = [&](const Incident& i) -> std::string_view {
      return i.topic ? std::string_view(context.topics[*i.topic].name) : std::string_view();
    };
    if (a.start_ns != b.start_ns) return a.start_ns < b.start_ns;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (topic_key(a) != topic_key(b)) return topic_key(a) < topic_key(b);
    if (a.end_ns != b.end_ns) return a.end_ns < b.end_ns;
    return a.id < b.id;
  });
  return incidents;
}

}  // namespace vantorel::core
