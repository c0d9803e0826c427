// The root-cause analysis as a walk over the whole mission's causal graph, for the tests and
// benchmarks: the reference that the core's analyze_failure_on_demand is compared with.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "mission/analysis/root_cause.h"
#include "reference_causality.h"

namespace vantorel::core {

class RootCauseAnalyzer {
 public:
  // The events are borrowed and must outlive the analyzer.
  explicit RootCauseAnalyzer(std::span<const MissionEvent> events) : events_(events) {}

  RootCauseAnalyzer with_causal_graph(CausalGraph graph) &&;

  // Nothing without a graph, for an index past the events, or when no root was found.
  std::optional<RootCauseAnalysis> analyze_failure(size_t failure_index) const;

 private:
  std::vector<RootCauseHypothesis> _trace_root_causes(size_t failure_index) const;
  RootCauseHypothesis make_hypothesis(std::vector<size_t> path, float strength) const;

  std::span<const MissionEvent> events_;
  std::optional<CausalGraph> causal_graph_;
};

}  // namespace vantorel::core
