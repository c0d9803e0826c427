#include "reference_root_cause.h"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

namespace vantorel::core {

RootCauseAnalyzer RootCauseAnalyzer::with_causal_graph(CausalGraph graph) && {
  causal_graph_ = std::move(graph);
  return std::move(*this);
}

RootCauseHypothesis RootCauseAnalyzer::make_hypothesis(std::vector<size_t> path,
                                                       float strength) const {
  return hypothesis_for_path(events_, std::move(path), strength);
}

std::vector<RootCauseHypothesis> RootCauseAnalyzer::_trace_root_causes(size_t failure_index) const {
  struct Entry {
    std::vector<size_t> path;
    size_t node;
    float strength;
  };
  std::vector<RootCauseHypothesis> hypotheses;
  std::deque<Entry> queue;
  std::unordered_set<size_t> visited;
  queue.push_back({{failure_index}, failure_index, 1.0f});
  while (!queue.empty()) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(entry.node).second) continue;
    for (const CausalLink* link : causal_graph_->get_direct_causes(entry.node)) {
      std::vector<size_t> path{link->cause_index};
      path.insert(path.end(), entry.path.begin(), entry.path.end());
      const float strength = entry.strength * link->strength;
      if (strength > kBranchCut) queue.push_back({path, link->cause_index, strength});
      if (causal_graph_->get_direct_causes(link->cause_index).empty()) {
        hypotheses.push_back(make_hypothesis(std::move(path), strength));
      }
    }
  }
  return hypotheses;
}

std::optional<RootCauseAnalysis> RootCauseAnalyzer::analyze_failure(size_t failure_index) const {
  if (!causal_graph_ || failure_index >= events_.size()) return std::nullopt;
  std::vector<RootCauseHypothesis> hypotheses = _trace_root_causes(failure_index);
  std::ranges::stable_sort(hypotheses, ranks_before, &RootCauseHypothesis::confidence);
  if (hypotheses.size() > kKeptHypotheses) hypotheses.resize(kKeptHypotheses);
  if (hypotheses.empty()) return std::nullopt;
  return summarize(events_, failure_index, std::move(hypotheses));
}

}  // namespace vantorel::core
