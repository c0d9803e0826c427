#include "mission/analysis/root_cause.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vantorel::core {
namespace {

constexpr float kHighConfidence = 0.8f;
constexpr std::string_view kArrow = " \u2192 ";

constexpr std::array<std::string_view, 2> kNavigationModes{"Suboptimal path planning",
                                                           "State estimation error"};
constexpr std::array<std::string_view, 2> kObstacleModes{"Sensor malfunction",
                                                         "False positive detection"};
constexpr std::array<std::string_view, 1> kOtherModes{"Environmental change"};

const MissionEvent* event_at(EventSpan events, size_t index) {
  return index < events.size() ? &events[index] : nullptr;
}

void append_label(std::string& out, const MissionEvent& event) {
  switch (event.kind()) {
    case EventKind::kOdometryUpdate:
      out += "Odometry Update";
      break;
    case EventKind::kRobotPose:
      out += "Robot Pose Update";
      break;
    case EventKind::kNavigationDecision:
      out += "Navigation Decision";
      break;
    case EventKind::kObstacleDetected:
      out += "Obstacle Detected";
      break;
    default:
      append_debug_text(out, event);
      break;
  }
}

std::string explain_path(EventSpan events, std::span<const size_t> path) {
  std::string out;
  bool any = false;
  for (size_t index : path) {
    const MissionEvent* event = event_at(events, index);
    if (event == nullptr) continue;
    if (any) out += kArrow;
    append_label(out, *event);
    any = true;
  }
  if (!any) return "Unknown cause";
  out += kArrow;
  out += "Failure";
  return out;
}

std::span<const std::string_view> failure_modes_of(const MissionEvent* root) {
  if (root != nullptr && root->kind() == EventKind::kNavigationDecision) return kNavigationModes;
  if (root != nullptr && root->kind() == EventKind::kObstacleDetected) return kObstacleModes;
  return kOtherModes;
}

float length_factor(size_t chain_length) {
  if (chain_length < 2) return 1.0f;
  if (chain_length <= 3) return 0.8f;
  if (chain_length <= 5) return 0.6f;
  return 0.4f;
}

// Everything but the description.
RootCauseHypothesis hypothesis_from(EventSpan events, std::vector<size_t> path, float strength) {
  RootCauseHypothesis h;
  h.root_event_index = path.front();
  h.id = "root_cause_" + std::to_string(h.root_event_index);
  const MissionEvent* root = event_at(events, h.root_event_index);
  if (root != nullptr) h.root_event_text = debug_text(*root);
  h.failure_modes = failure_modes_of(root);
  h.chain_length = path.size();
  h.confidence = strength;
  h.length_factor = length_factor(h.chain_length);
  h.event_path = std::move(path);
  return h;
}

float agreement_of(std::span<const RootCauseHypothesis> kept) {
  if (kept.size() == 1) return 1.0f;
  const float c0 = kept[0].confidence;
  if (!(c0 > 0.0f)) return 0.0f;
  const float difference = std::fabs(c0 - kept[1].confidence);
  return 1.0f - (std::isnan(difference) ? 1.0f : std::min(difference, 1.0f));
}

}  // namespace

RootCauseHypothesis hypothesis_for_path(EventSpan events, std::vector<size_t> path,
                                        float strength) {
  RootCauseHypothesis h = hypothesis_from(events, std::move(path), strength);
  h.description = explain_path(events, h.event_path);
  return h;
}

bool ranks_before(float a, float b) {
  if (std::isnan(b)) return !std::isnan(a);
  return a > b;
}

RootCauseAnalysis summarize(EventSpan events, size_t failure_index,
                            std::vector<RootCauseHypothesis> kept) {
  RootCauseAnalysis analysis;
  analysis.failure_event_index = failure_index;
  analysis.failure_description = debug_text(events[failure_index]);
  analysis.hypothesis_count = kept.size();
  float chain_sum = 0.0f;
  for (const RootCauseHypothesis& h : kept) {
    if (h.confidence > kHighConfidence) ++analysis.high_confidence_count;
    analysis.max_chain_length = std::max(analysis.max_chain_length, h.chain_length);
    chain_sum += static_cast<float>(h.chain_length);
  }
  analysis.mean_chain_length = chain_sum / static_cast<float>(kept.size());
  analysis.agreement = agreement_of(kept);
  analysis.diagnostic_confidence = kept.front().confidence;
  analysis.primary_hypothesis = kept.front();
  analysis.hypotheses = std::move(kept);
  return analysis;
}

// ---- The analysis without a graph -------------------------------------------------------------

namespace {

constexpr size_t kNoStep = std::numeric_limits<size_t>::max();

// One expansion candidate of the walk; the path is the chain of parents up to the failure.
struct Step {
  size_t node;
  float strength;
  size_t parent;
};

// A root reached from step `parent` through the link from `cause`.
struct Root {
  size_t parent;
  size_t cause;
  float strength;
};

class OnDemandWalk {
 public:
  OnDemandWalk(EventSpan events, int64_t window_ms, bool sorted)
      : finder_(events, window_ms, sorted), events_(events) {}

  // The roots in the order the walk over a graph finds them. An event without causes is not
  // queued: expanding it would follow no link.
  void walk(size_t failure_index) {
    steps_.push_back({failure_index, 1.0f, kNoStep});
    std::vector<CausalLink> causes;
    std::unordered_set<size_t> visited;
    for (size_t head = 0; head < steps_.size(); ++head) {
      const Step step = steps_[head];
      if (!visited.insert(step.node).second) continue;
      causes.clear();
      finder_.append_causes(step.node, causes);
      for (const CausalLink& link : causes) {
        const float strength = step.strength * link.strength;
        if (is_root(link.cause_index)) {
          roots_.push_back({head, link.cause_index, strength});
        } else if (strength > kBranchCut) {
          steps_.push_back({link.cause_index, strength, head});
        }
      }
    }
  }

  // The first ten of a stable ranking of the roots, as hypotheses.
  std::vector<RootCauseHypothesis> best_hypotheses() const {
    std::vector<size_t> order(roots_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const size_t kept = std::min(order.size(), kKeptHypotheses);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                      [&](size_t a, size_t b) {
                        const float ca = roots_[a].strength, cb = roots_[b].strength;
                        if (ranks_before(ca, cb)) return true;
                        return !ranks_before(cb, ca) && a < b;
                      });
    std::vector<RootCauseHypothesis> hypotheses;
    hypotheses.reserve(kept);
    for (size_t k = 0; k < kept; ++k) {
      const Root& root = roots_[order[k]];
      hypotheses.push_back(hypothesis_for_path(events_, path_of(root), root.strength));
    }
    return hypotheses;
  }

 private:
  bool is_root(size_t index) {
    if (cause_kinds_of(events_[index].kind()).empty()) return true;
    auto [found, inserted] = is_root_.try_emplace(index, false);
    if (inserted) found->second = !finder_.has_cause(index);
    return found->second;
  }

  std::vector<size_t> path_of(const Root& root) const {
    std::vector<size_t> path{root.cause};
    for (size_t s = root.parent; s != kNoStep; s = steps_[s].parent) {
      path.push_back(steps_[s].node);
    }
    return path;
  }

  CauseFinder finder_;
  EventSpan events_;
  std::vector<Step> steps_;
  std::vector<Root> roots_;
  std::unordered_map<size_t, bool> is_root_;
};

}  // namespace

std::optional<RootCauseAnalysis> analyze_failure_on_demand(EventSpan events, size_t failure_index,
                                                           int64_t window_ms, bool sorted) {
  if (failure_index >= events.size()) return std::nullopt;
  OnDemandWalk walk(events, window_ms, sorted);
  walk.walk(failure_index);
  std::vector<RootCauseHypothesis> hypotheses = walk.best_hypotheses();
  if (hypotheses.empty()) return std::nullopt;
  return summarize(events, failure_index, std::move(hypotheses));
}

std::optional<RootCauseAnalysis> analyze_failure_on_demand(EventSpan events, size_t failure_index,
                                                           int64_t window_ms) {
  return analyze_failure_on_demand(events, failure_index, window_ms, is_sorted_by_time(events));
}

std::optional<size_t> nearest_event(EventSpan events, UtcTimestamp target, bool sorted) {
  const auto time_of = [](const MissionEvent& e) { return e.timestamp(); };
  if (!sorted) return nearest_by_time(events, target, time_of);
  if (events.empty()) return std::nullopt;
  const Int128 t = target.total_nanos();
  const auto nanos_at = [&](size_t i) { return events[i].timestamp().total_nanos(); };
  const auto millis_from_target = [&](size_t i) {
    const Int128 d = nanos_at(i) - t;
    return (d < 0 ? -d : d) / 1'000'000;
  };
  const auto first_index_where = [&](size_t first, size_t last, auto pred) {
    while (first < last) {
      const size_t middle = first + (last - first) / 2;
      if (pred(middle)) {
        last = middle;
      } else {
        first = middle + 1;
      }
    }
    return first;
  };
  // Distances fall towards the target and rise after it; on the side before it the first
  // event at the smallest whole-millisecond distance is found by a second search.
  const size_t at_or_after =
      first_index_where(0, events.size(), [&](size_t i) { return nanos_at(i) >= t; });
  if (at_or_after == 0) return 0;
  const Int128 before = millis_from_target(at_or_after - 1);
  if (at_or_after < events.size() && millis_from_target(at_or_after) < before) return at_or_after;
  const Int128 limit = t - (before + 1) * 1'000'000;
  return first_index_where(0, at_or_after, [&](size_t i) { return nanos_at(i) > limit; });
}

}  // namespace vantorel::core
