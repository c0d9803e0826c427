// costmap_anomaly: the occupied cells of a costmap change by more than costmap_jump of the
// previous update's count (previous count not 0, same size, at least min_costmap_cell_change
// cells); updates closer together than the episode gap are one incident.
#include <array>

#include "core/incidents/episodes.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

// Cells are costs 0..255 (occupancy grids scaled to it, unknown cells 0): above 128 the cell is
// more likely occupied than not.
uint64_t occupied_cells(const Bytes& cells) {
  uint64_t occupied = 0;
  for (uint8_t cell : cells) occupied += cell > 128 ? 1 : 0;
  return occupied;
}

struct CostmapState {
  bool has_previous = false;
  uint64_t previous = 0;
  uint32_t width = 0, height = 0;
};

Incident build(const Analysis& a, uint32_t t, const Episode& e) {
  Incident incident = a.make("costmap_anomaly", t, e.start_ns, e.end_ns);
  incident.severity = "low";
  incident.count = e.count;
  const auto current = static_cast<int64_t>(e.detail[0]);
  const auto previous = static_cast<int64_t>(e.detail[1]);
  incident.evidence["change_ratio"] = e.worst;
  incident.evidence["current_occupied"] = current;
  incident.evidence["previous_occupied"] = previous;
  incident.evidence["updates"] = static_cast<int64_t>(e.count);
  incident.evidence["worst_time_ns"] = e.worst_ns;
  const std::string name = a.topic_text(t);
  incident.summary = name + " occupied cells jumped from " + std::to_string(previous) + " to " +
                     std::to_string(current) + " (" + number::fixed(e.worst * 100.0, 0) +
                     "% change)";
  if (e.count > 1) incident.summary += " in " + std::to_string(e.count) + " updates";
  incident.explanation =
      "The number of occupied cells of " + name + " changed by more than " +
      number::fixed(a.settings().costmap_jump * 100.0, 0) +
      "% between two updates of the same size. A sudden change usually comes from a sensor "
      "glitch (a spurious or missing scan), a costmap that was cleared or reset, or a "
      "localization jump that shifted the obstacles.";
  for (std::string_view scan : a.words().topics_of_kind(EventKind::kLidarScan, incident.robot)) {
    incident.actions.push_back("ros2 topic hz " + shell_word(scan));
  }
  incident.actions.push_back("ros2 topic info " + shell_word(name) + " --verbose");
  add_node_steps(incident.actions, a.words().related_nodes(name, e.start_ns, e.end_ns, {}));
  return incident;
}

class Scan final : public RuleScan {
 public:
  explicit Scan(const Analysis& a)
      : a_(a),
        episodes_(a.topic_count() + 1, LargestTracker(a.settings().episode_gap_ns, kLarger)),
        state_(a.topic_count() + 1) {}

  void on_event(const EventView& view) override {
    const Costmap& map = view.event.get_if<kind::CostmapUpdate>()->data;
    const uint64_t current = occupied_cells(map.data);
    CostmapState& state = state_[view.slot];
    if (state.has_previous && state.previous != 0 && state.width == map.width &&
        state.height == map.height) {
      const uint64_t change =
          current > state.previous ? current - state.previous : state.previous - current;
      const double ratio = static_cast<double>(change) / static_cast<double>(state.previous);
      if (ratio > a_.settings().costmap_jump && change >= a_.settings().min_costmap_cell_change) {
        episodes_.add(view.slot, view.time_ns, ratio,
                      {static_cast<double>(current), static_cast<double>(state.previous), 0});
      }
    }
    state = {true, current, map.width, map.height};
  }
  void finish(std::vector<Incident>& out) override {
    for (const auto& [slot, e] : episodes_.finish()) out.push_back(build(a_, slot, e));
  }

 private:
  const Analysis& a_;
  SlotEpisodes<LargestTracker> episodes_;
  std::vector<CostmapState> state_;
};

}  // namespace

const Rule& costmap_anomaly_rule() {
  static const EventRule<Scan, EventKind::kCostmapUpdate> rule("costmap_anomaly", "low");
  return rule;
}

}  // namespace vantorel::core::incidents
