// Root-cause analysis: walk the causal graph back from a failure event, turn every chain that
// ends in an event without causes into a hypothesis, rank them and keep the best ten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.h"
#include "mission/analysis/causality.h"

namespace vantorel::core {

struct RootCauseHypothesis {
  std::string id;  // "root_cause_<root index>"
  std::string root_event_text;
  std::vector<size_t> event_path;  // root first, failure last
  std::string description;
  std::span<const std::string_view> failure_modes;  // fixed names
  size_t root_event_index = 0;
  size_t chain_length = 0;
  float confidence = 0;  // product of the link strengths along the path
  float length_factor = 0;
};

struct RootCauseAnalysis {
  size_t failure_event_index = 0;
  std::string failure_description;
  std::vector<RootCauseHypothesis> hypotheses;  // at most ten, best first
  std::optional<RootCauseHypothesis> primary_hypothesis;
  size_t hypothesis_count = 0;
  size_t high_confidence_count = 0;
  size_t max_chain_length = 0;
  float mean_chain_length = 0;
  float agreement = 0;
  float diagnostic_confidence = 0;
};

// The window within which a cause may precede its effect in the analysis of a mission.
inline constexpr int64_t kAnalysisWindowMs = 2000;

// What every walk back from a failure shares (the tests walk a whole graph as the
// reference). A chain weaker than kBranchCut is not followed further.
inline constexpr float kBranchCut = 0.3f;
inline constexpr size_t kKeptHypotheses = 10;
// The hypothesis of a chain from its root (first) to the failure (last), with its description.
RootCauseHypothesis hypothesis_for_path(EventSpan events, std::vector<size_t> path, float strength);
// Higher confidence first; NaN last, so that the order stays a strict weak ordering.
bool ranks_before(float a, float b);
// REQUIRES: `kept` is ranked, cut to ten, not empty; failure_index addresses an event.
RootCauseAnalysis summarize(EventSpan events, size_t failure_index,
                            std::vector<RootCauseHypothesis> kept);

// The analysis of the tests' RootCauseAnalyzer over a graph built with `window_ms`, without the
// graph: only the failure's ancestors are visited, their causes found on demand, and only the
// hypotheses that survive the cut to ten get their texts. `sorted` promises
// is_sorted_by_time(events) (false is always correct); callers that know it skip that scan.
std::optional<RootCauseAnalysis> analyze_failure_on_demand(EventSpan events, size_t failure_index,
                                                           int64_t window_ms, bool sorted);
std::optional<RootCauseAnalysis> analyze_failure_on_demand(EventSpan events, size_t failure_index,
                                                           int64_t window_ms);

// The event nearest to `target` by whole-millisecond distance, the first on ties, as
// nearest_by_time finds it; by binary search when `sorted` promises is_sorted_by_time.
std::optional<size_t> nearest_event(EventSpan events, UtcTimestamp target, bool sorted);

}  // namespace vantorel::core
