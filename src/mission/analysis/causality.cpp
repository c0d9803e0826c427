#include "mission/analysis/causality.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace vantorel::core {
namespace {

constexpr Int128 kNanosPerMilli = 1'000'000;

// Below 0 becomes 0, above 1 becomes 1; NaN stays NaN.
float clamp_unit(float value) {
  if (value < 0.0f) return 0.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

float imu_motion_strength(const Triple& a) {
  const double magnitude = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return magnitude > 2.0 ? 0.9f : 0.5f;
}

Int128 nanos_of(const MissionEvent& event) { return event.timestamp().total_nanos(); }

constexpr std::array<EventKind, 1> kObstacleCauses{EventKind::kLidarScan};
constexpr std::array<EventKind, 1> kOdometryCauses{EventKind::kIMUData};
constexpr std::array<EventKind, 2> kNavigationCauses{EventKind::kCostmapUpdate,
                                                     EventKind::kObstacleDetected};

}  // namespace

std::string_view link_type_name(LinkType type) {
  switch (type) {
    case LinkType::kLidarDetectedObstacle:
      return "lidar_detected_obstacle";
    case LinkType::kImuCausedMotion:
      return "imu_caused_motion";
    case LinkType::kCostmapInfluencedNav:
      return "costmap_influenced_nav";
    case LinkType::kObstacleTriggeredNav:
      return "obstacle_triggered_nav";
  }
  return {};
}

std::span<const EventKind> cause_kinds_of(EventKind effect) {
  switch (effect) {
    case EventKind::kObstacleDetected:
      return kObstacleCauses;
    case EventKind::kOdometryUpdate:
      return kOdometryCauses;
    case EventKind::kNavigationDecision:
      return kNavigationCauses;
    default:
      return {};
  }
}

CausalLink make_link(const LinkRule& rule, size_t cause, size_t effect, EventSpan events) {
  return CausalLink{rule.type, cause, effect,
                    whole_millis_between(events[effect].timestamp(), events[cause].timestamp()),
                    rule.strength};
}

std::optional<LinkRule> link_rule(const MissionEvent& cause, const MissionEvent& effect) {
  std::optional<LinkRule> rule;
  if (const auto* obstacle = effect.get_if<kind::ObstacleDetected>()) {
    if (cause.kind() == EventKind::kLidarScan) {
      rule = LinkRule{LinkType::kLidarDetectedObstacle,
                      clamp_unit(obstacle->confidence.value_or(0.7f))};
    }
  } else if (effect.kind() == EventKind::kOdometryUpdate) {
    if (const auto* imu = cause.get_if<kind::IMUData>()) {
      rule =
          LinkRule{LinkType::kImuCausedMotion, imu_motion_strength(imu->data.linear_acceleration)};
    }
  } else if (effect.kind() == EventKind::kNavigationDecision) {
    if (cause.kind() == EventKind::kCostmapUpdate) {
      rule = LinkRule{LinkType::kCostmapInfluencedNav, 0.6f};
    } else if (const auto* cause_obstacle = cause.get_if<kind::ObstacleDetected>()) {
      rule = LinkRule{LinkType::kObstacleTriggeredNav,
                      clamp_unit(cause_obstacle->confidence.value_or(0.8f))};
    }
  }
  if (rule && cause.robot_id() != effect.robot_id()) rule.reset();
  return rule;
}

// ---- On-demand causes -------------------------------------------------------------------------

CauseFinder::CauseFinder(EventSpan events, int64_t time_window_ms, bool sorted)
    : events_(events), window_nanos_(Int128{time_window_ms} * kNanosPerMilli) {
  if (sorted) return;
  by_time_.resize(events.size());
  std::iota(by_time_.begin(), by_time_.end(), size_t{0});
  std::ranges::stable_sort(
      by_time_, [&](size_t a, size_t b) { return events[a].timestamp() < events[b].timestamp(); });
}

// Calls on_cause(cause_index, rule) for each event that links into the effect, until it
// returns false. In ascending index order when the events are sorted; in time order otherwise.
template <class OnCause>
void CauseFinder::for_each_cause(size_t effect_index, OnCause on_cause) const {
  const MissionEvent& effect = events_[effect_index];
  const std::span<const EventKind> kinds = cause_kinds_of(effect.kind());
  if (kinds.empty()) return;
  const Int128 upper = nanos_of(effect);
  const Int128 lower = upper - window_nanos_;
  const auto visit = [&](size_t cause_index) {
    const MissionEvent& cause = events_[cause_index];
    if (std::ranges::find(kinds, cause.kind()) == kinds.end()) return true;
    auto rule = link_rule(cause, effect);
    return !rule || on_cause(cause_index, *rule);
  };
  const auto window_of = [&](auto first, auto last, auto nanos_at) {
    auto begin =
        std::partition_point(first, last, [&](const auto& x) { return nanos_at(x) < lower; });
    auto end =
        std::partition_point(begin, last, [&](const auto& x) { return nanos_at(x) < upper; });
    return std::pair(begin, end);
  };
  if (by_time_.empty()) {
    auto [begin, end] = window_of(events_.begin(), events_.end(), nanos_of);
    const auto first = static_cast<size_t>(begin - events_.begin());
    const auto last = static_cast<size_t>(end - events_.begin());
    for (size_t i = first; i < last; ++i) {
      if (!visit(i)) return;
    }
  } else {
    auto [begin, end] =
        window_of(by_time_.begin(), by_time_.end(), [&](size_t i) { return nanos_of(events_[i]); });
    for (auto it = begin; it != end; ++it) {
      if (!visit(*it)) return;
    }
  }
}

void CauseFinder::append_causes(size_t effect_index, std::vector<CausalLink>& out) const {
  const size_t first = out.size();
  for_each_cause(effect_index, [&](size_t cause_index, const LinkRule& rule) {
    out.push_back(make_link(rule, cause_index, effect_index, events_));
    return true;
  });
  if (!by_time_.empty()) {
    std::sort(
        out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
        [](const CausalLink& a, const CausalLink& b) { return a.cause_index < b.cause_index; });
  }
}

bool CauseFinder::has_cause(size_t effect_index) const {
  bool found = false;
  for_each_cause(effect_index, [&](size_t, const LinkRule&) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace vantorel::core
