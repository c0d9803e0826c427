// near_collision: a LiDAR scan whose smallest valid reading comes closer than the collision
// range; scans closer together than the episode gap are one incident.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/incidents/episodes.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

// Smallest reading that is a real return; nothing when there is none.
struct ScanMinimum {
  float range = 0;
  uint64_t close_readings = 0;  // valid readings below the collision range
};
std::optional<ScanMinimum> valid_minimum(const LidarData& scan, float collision_range) {
  // r > 0 and r >= range_min as one bound; NaN fails both comparisons, inf fails the upper.
  const float lower =
      scan.range_min > 0.0f ? scan.range_min : std::numeric_limits<float>::denorm_min();
  const bool has_max = std::isfinite(scan.range_max) && scan.range_max > scan.range_min;
  const float upper = has_max ? scan.range_max : std::numeric_limits<float>::max();
  constexpr float kNone = std::numeric_limits<float>::infinity();
  // Eight running minima side by side, which the compiler can keep in one vector register.
  std::array<float, 8> lanes;
  lanes.fill(kNone);
  const std::vector<float>& ranges = scan.ranges;
  size_t i = 0;
  for (; i + lanes.size() <= ranges.size(); i += lanes.size()) {
    for (size_t k = 0; k < lanes.size(); ++k) {
      const float r = ranges[i + k];
      lanes[k] = std::min(lanes[k], r >= lower && r <= upper ? r : kNone);
    }
  }
  for (; i < ranges.size(); ++i) {
    const float r = ranges[i];
    lanes[0] = std::min(lanes[0], r >= lower && r <= upper ? r : kNone);
  }
  const float minimum = *std::min_element(lanes.begin(), lanes.end());
  if (minimum == kNone) return std::nullopt;
  ScanMinimum found{minimum, 0};
  if (minimum < collision_range) {
    for (float r : scan.ranges) found.close_readings += (r >= lower && r < collision_range) ? 1 : 0;
  }
  return found;
}

Incident build(const Analysis& a, uint32_t t, const Episode& e) {
  const IncidentSettings& s = a.settings();
  Incident incident = a.make("near_collision", t, e.start_ns, e.end_ns);
  incident.severity = e.worst < s.critical_range_m ? "critical" : "high";
  incident.count = e.count;
  incident.evidence["min_range_m"] = e.worst;
  incident.evidence["threshold_m"] = static_cast<double>(s.collision_range_m);
  incident.evidence["scans"] = static_cast<int64_t>(e.count);
  incident.evidence["worst_time_ns"] = e.worst_ns;
  incident.evidence["close_readings"] = static_cast<int64_t>(e.detail[0]);
  const std::string name = a.topic_text(t);
  incident.summary = name + " saw an obstacle at " + number::fixed(e.worst, 2) + " m (under " +
                     number::fixed(s.collision_range_m, 2) + " m) in " + std::to_string(e.count) +
                     (e.count == 1 ? " scan" : " scans") + " over " +
                     seconds_text(e.end_ns - e.start_ns) + " s";
  incident.explanation =
      "Valid LiDAR returns (finite, inside the scanner's range limits) came closer than " +
      number::fixed(s.collision_range_m, 2) + " m; the closest was " + number::fixed(e.worst, 2) +
      " m. Either something came very close to the robot, the planner let it drive too close "
      "(inflation or footprint too small), or the scanner sees part of the robot itself.";
  incident.actions.push_back("ros2 topic echo " + name + " --once");
  if (auto command = a.words().command_topic(incident.robot)) {
    incident.actions.push_back("ros2 topic echo " + std::string(*command));
  }
  add_node_steps(incident.actions,
                 a.words().related_nodes(name, e.start_ns, e.end_ns, {"controller", "collision"}));
  return incident;
}

std::optional<Finding> find(const Analysis& a, const EventView& view) {
  const float range = a.settings().collision_range_m;
  const auto minimum = valid_minimum(view.event.get_if<kind::LidarScan>()->data, range);
  if (!minimum || !(minimum->range < range)) return std::nullopt;
  return Finding{minimum->range, {static_cast<double>(minimum->close_readings), 0, 0}};
}

}  // namespace

const Rule& near_collision_rule() {
  static const EventRule<EpisodeScan<SmallestTracker, find, build>, EventKind::kLidarScan> rule(
      "near_collision", "critical below critical_range, else high");
  return rule;
}

}  // namespace vantorel::core::incidents
