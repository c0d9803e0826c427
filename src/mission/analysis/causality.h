// The causal graph of a mission: which earlier events plausibly caused which later ones.
//
// Four kinds of pairs link, always within one robot and within a time window before the
// effect: a LiDAR scan to a detected obstacle, an IMU reading to an odometry update, a costmap
// update to a navigation decision, a detected obstacle to a navigation decision. Events are
// named by their position in the sequence the graph was built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/event.h"

namespace vantorel::core {

enum class LinkType : uint8_t {
  kLidarDetectedObstacle,
  kImuCausedMotion,
  kCostmapInfluencedNav,
  kObstacleTriggeredNav,
};

// "lidar_detected_obstacle", "imu_caused_motion", "costmap_influenced_nav",
// "obstacle_triggered_nav".
std::string_view link_type_name(LinkType type);

struct CausalLink {
  LinkType link_type;
  size_t cause_index;
  size_t effect_index;
  int64_t time_delta_ms;  // effect minus cause, truncated
  float strength;         // in [0, 1], or NaN from a NaN confidence

  friend bool operator==(const CausalLink&, const CausalLink&) = default;
};

struct LinkRule {
  LinkType type;
  float strength;
};

// The rule that joins `cause` to `effect` by their kinds and robots, ignoring time.
std::optional<LinkRule> link_rule(const MissionEvent& cause, const MissionEvent& effect);

// The kinds whose events can cause an event of `effect` kind (empty for most kinds).
std::span<const EventKind> cause_kinds_of(EventKind effect);

// The link a rule makes from event `cause` to event `effect` of `events`.
CausalLink make_link(const LinkRule& rule, size_t cause, size_t effect, EventSpan events);

// Finds the direct causes of one event at a time, without a graph (the tests keep a graph of
// the whole mission as the reference): binary search for the
// effect's window over the events in time order (the events themselves when they are sorted,
// else a stably sorted index of them), then a test of the kinds that can link.
class CauseFinder {
 public:
  // `sorted` promises is_sorted_by_time(events) (false is always correct); callers that know
  // the order pass it to skip that scan.
  CauseFinder(EventSpan events, int64_t time_window_ms, bool sorted);
  CauseFinder(EventSpan events, int64_t time_window_ms)
      : CauseFinder(events, time_window_ms, is_sorted_by_time(events)) {}

  // Appends the links into `effect_index` as the graph would hold them.
  void append_causes(size_t effect_index, std::vector<CausalLink>& out) const;
  bool has_cause(size_t effect_index) const;

 private:
  template <class OnCause>
  void for_each_cause(size_t effect_index, OnCause on_cause) const;

  EventSpan events_;
  Int128 window_nanos_;
  // Positions of the events in stable time order; empty when the events are sorted.
  std::vector<size_t> by_time_;
};

}  // namespace vantorel::core
