// costmap_anomaly: the occupied cells of a costmap change by more than costmap_jump of the
// previous update's count over the cells both updates cover, mapped in world coordinates (a
// window moving with the robot or a map that grows is no change); at least
// min_costmap_cell_change cells, previous count not 0. One incident from the jump until the grid
// is back within those thresholds of the grid before the jump. A new map loaded (a map topic
// without a rhythm, speaking when a map server loads one) is no jump, on that topic or on a
// costmap of the robot (not a local one) taking it within two of its periods.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

// Cells are costs 0..255 (occupancy grids scaled to it, unknown cells 0): above 128 the cell is
// more likely occupied than not.
bool occupied(uint8_t cell) { return cell > 128; }

uint64_t occupied_cells(const Costmap& map) {
  uint64_t count = 0;
  for (uint8_t cell : map.data) count += occupied(cell) ? 1u : 0u;
  return count;
}

// Occupied cells of two grids over the cells both cover.
struct Overlap {
  uint64_t before = 0, after = 0;
};

bool same_orientation(const Pose& a, const Pose& b) {
  constexpr double kTolerance = 1e-6;
  return std::abs(a.qx - b.qx) < kTolerance && std::abs(a.qy - b.qy) < kTolerance &&
         std::abs(a.qz - b.qz) < kTolerance && std::abs(a.qw - b.qw) < kTolerance;
}

// Cell (col, row) of `after` is cell (col + dx, row + dy) of `before`; nullopt when the two
// cannot be laid over each other (another frame, resolution or rotation) or share no cell.
std::optional<Overlap> overlap(const Costmap& before, const Costmap& after) {
  if (before.frame_id != after.frame_id || !same_orientation(before.origin, after.origin) ||
      before.data.size() != static_cast<size_t>(before.width) * before.height ||
      after.data.size() != static_cast<size_t>(after.width) * after.height) {
    return std::nullopt;
  }
  int64_t dx = 0, dy = 0;
  const double resolution = after.resolution;
  if (std::isfinite(resolution) && resolution > 0) {
    if (std::abs(before.resolution - after.resolution) > 1e-6 * resolution) return std::nullopt;
    // The origins' offset in the grids' own axes, in cells.
    const Pose& o = after.origin;
    const double yaw =
        std::atan2(2.0 * (o.qw * o.qz + o.qx * o.qy), 1.0 - 2.0 * (o.qy * o.qy + o.qz * o.qz));
    const double wx = after.origin.x - before.origin.x, wy = after.origin.y - before.origin.y;
    const double gx = std::cos(yaw) * wx + std::sin(yaw) * wy;
    const double gy = -std::sin(yaw) * wx + std::cos(yaw) * wy;
    if (!std::isfinite(gx) || !std::isfinite(gy) || std::abs(gx) / resolution > 1e9 ||
        std::abs(gy) / resolution > 1e9) {
      return std::nullopt;
    }
    dx = std::llround(gx / resolution);
    dy = std::llround(gy / resolution);
  } else if (before.width != after.width || before.height != after.height) {
    return std::nullopt;  // without a resolution only grids of one size compare
  }
  const int64_t col0 = std::max<int64_t>(0, -dx);
  const int64_t col1 = std::min<int64_t>(after.width, int64_t{before.width} - dx);
  const int64_t row0 = std::max<int64_t>(0, -dy);
  const int64_t row1 = std::min<int64_t>(after.height, int64_t{before.height} - dy);
  if (col0 >= col1 || row0 >= row1) return std::nullopt;
  Overlap counts;
  for (int64_t row = row0; row < row1; ++row) {
    const uint8_t* a = after.data.data() + row * after.width;
    const uint8_t* b = before.data.data() + (row + dy) * before.width + dx;
    for (int64_t col = col0; col < col1; ++col) {
      counts.after += occupied(a[col]) ? 1u : 0u;
      counts.before += occupied(b[col]) ? 1u : 0u;
    }
  }
  return counts;
}

uint64_t change_of(const Overlap& o) {
  return o.after > o.before ? o.after - o.before : o.before - o.after;
}

// A change beyond the thresholds; from nothing no share can be taken.
bool jumped(const IncidentSettings& s, const Overlap& o) {
  const uint64_t change = change_of(o);
  return change >= s.min_costmap_cell_change &&
         static_cast<double>(change) > s.costmap_jump * static_cast<double>(o.before);
}

struct Jump {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t count = 0;  // updates away from the usual state
  double worst = 0;    // share of change at the jump
  int64_t worst_ns = 0;
  uint64_t current = 0, previous = 0;  // occupied cells shared at the jump, after and before
  bool returned = false;               // the grid came back; end_ns is that update
};

Incident build(const Analysis& a, uint32_t t, const Jump& e) {
  Incident incident = a.make("costmap_anomaly", t, e.start_ns, e.end_ns);
  incident.severity = "low";
  incident.count = e.count;
  const auto current = static_cast<int64_t>(e.current);
  const auto previous = static_cast<int64_t>(e.previous);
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
      "% over the cells two updates both cover" +
      (e.returned ? ", and was back to its state before the jump " +
                        number::fixed(seconds_between(e.start_ns, e.end_ns), 1) + " s later"
                  : std::string(" and never came back to its state before the jump")) +
      ". A sudden change usually comes from a sensor glitch (a spurious or missing scan), a "
      "costmap that was cleared or reset, or a "
      "localization jump that shifted the obstacles.";
  const std::vector<std::string_view> scans =
      a.words().topics_of_kind(EventKind::kLidarScan, incident.robot);
  std::vector<std::string_view> replayed{a.words().topic_name(incident.topic)};
  replayed.insert(replayed.end(), scans.begin(), scans.end());
  add_recording_steps(a, e.start_ns, e.end_ns, replayed, incident.actions);
  for (std::string_view scan : scans) {
    incident.actions.push_back(on_robot("ros2 topic hz " + shell_word(scan)));
  }
  incident.actions.push_back(on_robot("ros2 topic info " + shell_word(name) + " --verbose"));
  add_node_steps(incident.actions, a.words().related_nodes(name, e.start_ns, e.end_ns, {}));
  return incident;
}

// A map topic ("map", ".../map") without a rhythm speaks when a map is loaded (a map server
// started, another floor's map after an elevator ride): each of its messages is a new map.
bool loads_maps(const TopicTimeline& topic, const IncidentSettings& s,
                std::vector<int64_t>& scratch) {
  const std::string_view name = topic.name;
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last == "map" && !measure_rhythm(topic.times_ns, scratch, s);
}

class Scan final : public RuleScan {
 public:
  explicit Scan(const Analysis& a)
      : a_(a), state_(a.topic_count() + 1), loads_(a.topic_count()), maps_(a.topic_count()) {
    std::vector<int64_t> scratch;
    for (uint32_t t = 0; t < a.topic_count(); ++t) {
      const TopicTimeline& topic = *a.timeline(t);
      if (topic.kind != EventKind::kCostmapUpdate || !loads_maps(topic, a.settings(), scratch))
        continue;
      loads_[t] = true;
      auto& times = maps_[a.robot_of(t)];
      times.insert(times.end(), topic.times_ns.begin(), topic.times_ns.end());
    }
    for (auto& times : maps_) std::sort(times.begin(), times.end());
  }

  void on_event(const EventView& view) override {
    const Costmap& map = view.event.get_if<kind::CostmapUpdate>()->data;
    State& state = state_[view.slot];
    const Costmap* previous = std::exchange(state.previous, &map);
    if (view.slot < loads_.size() && loads_[view.slot]) return;  // a new map, no jump
    const std::optional<Overlap> step =
        previous != nullptr ? overlap(*previous, map) : std::nullopt;
    if (state.open) {
      if (!step) {
        close(view.slot, state);  // nothing left to judge the grid by
      } else {
        // The cells the jump added (or took) follow from step to step over what two updates
        // share, so cells entering or leaving a moving window do not count; no more can have
        // been added than are occupied.
        state.excess += static_cast<int64_t>(step->after) - static_cast<int64_t>(step->before);
        const auto total = static_cast<int64_t>(occupied_cells(map));
        state.excess = std::min(state.excess, total);
        const auto usual = static_cast<uint64_t>(total - state.excess);
        Jump& jump = state.jump;
        jump.end_ns = view.time_ns;
        if (!jumped(a_.settings(), {usual, static_cast<uint64_t>(total)})) {
          jump.returned = true;
          close(view.slot, state);
        } else {
          ++jump.count;
        }
        return;  // the clearing is the jump's end, not a jump of its own
      }
    }
    if (!step || step->before == 0 || !jumped(a_.settings(), *step)) return;
    if (follows_new_map(view.slot, view.time_ns)) return;  // the costmap took the new map
    const double share = static_cast<double>(change_of(*step)) / static_cast<double>(step->before);
    state.open = true;
    state.excess = static_cast<int64_t>(step->after) - static_cast<int64_t>(step->before);
    state.jump =
        Jump{view.time_ns, view.time_ns, 1, share, view.time_ns, step->after, step->before, false};
  }
  void finish(std::vector<Incident>& out) override {
    for (uint32_t slot = 0; slot < state_.size(); ++slot) close(slot, state_[slot]);
    for (const auto& [slot, jump] : found_) out.push_back(build(a_, slot, jump));
  }

 private:
  // Events outlive the scan, so grids are kept by address.
  struct State {
    const Costmap* previous = nullptr;
    bool open = false;
    int64_t excess = 0;  // occupied cells the open jump added (negative: took)
    Jump jump;
  };
  // A map loaded for the robot within two of the grid's periods (and episode_gap) before; a
  // local costmap holds what the sensors see around the robot, not the map.
  bool follows_new_map(uint32_t slot, int64_t time_ns) const {
    if (slot >= a_.topic_count() || a_.timeline(slot)->name.find("local") != std::string_view::npos)
      return false;
    const int64_t within = std::max(a_.settings().episode_gap_ns,
                                    multiplied(2, median_period(a_.timeline(slot)->times_ns)));
    const std::vector<int64_t>& times = maps_[a_.robot_of(slot)];
    const auto first = std::lower_bound(times.begin(), times.end(), minus(time_ns, within));
    return first != times.end() && *first <= time_ns;
  }

  void close(uint32_t slot, State& state) {
    if (state.open) found_.emplace_back(slot, state.jump);
    state.open = false;
  }
  const Analysis& a_;
  std::vector<State> state_;
  std::vector<bool> loads_;                 // per topic: it loads maps
  std::vector<std::vector<int64_t>> maps_;  // per robot: when a map was loaded
  std::vector<std::pair<uint32_t, Jump>> found_;
};

}  // namespace

const Rule& costmap_anomaly_rule() {
  static const EventRule<Scan, EventKind::kCostmapUpdate> rule("costmap_anomaly", "low");
  return rule;
}

}  // namespace vantorel::core::incidents
