#include "reference_causality.h"

#include <algorithm>

namespace vantorel::core {
namespace {

constexpr int64_t kMinGraphWindowMs = 100;
constexpr Int128 kNanosPerMilli = 1'000'000;

Int128 nanos_of(const MissionEvent& event) { return event.timestamp().total_nanos(); }

}  // namespace

// ---- Graph ------------------------------------------------------------------------------------

void CausalGraph::add(const CausalLink& link) {
  const size_t index = links_.size();
  effects_by_cause_[link.cause_index].push_back(index);
  causes_by_effect_[link.effect_index].push_back(index);
  links_.push_back(link);
}

std::span<const size_t> CausalGraph::links_from(size_t cause_index) const {
  auto found = effects_by_cause_.find(cause_index);
  if (found == effects_by_cause_.end()) return {};
  return found->second;
}

std::span<const size_t> CausalGraph::links_into(size_t effect_index) const {
  auto found = causes_by_effect_.find(effect_index);
  if (found == causes_by_effect_.end()) return {};
  return found->second;
}

std::vector<const CausalLink*> CausalGraph::get_direct_causes(size_t effect_index) const {
  std::vector<const CausalLink*> causes;
  for (size_t link_index : links_into(effect_index)) causes.push_back(&links_[link_index]);
  return causes;
}

// ---- Builders ---------------------------------------------------------------------------------

CausalGraph CausalGraphBuilder::build_every_pair() const {
  CausalGraph graph(std::max(time_window_ms_, kMinGraphWindowMs));
  const size_t n = events_.size();
  std::vector<Int128> nanos(n);
  std::ranges::transform(events_, nanos.begin(), nanos_of);
  const Int128 window = Int128{time_window_ms_} * kNanosPerMilli;
  for (size_t j = 0; j < n; ++j) {
    const Int128 lower = nanos[j] - window;
    for (size_t i = 0; i < n; ++i) {
      if (i == j || nanos[i] < lower || nanos[i] >= nanos[j]) continue;
      if (auto rule = link_rule(events_[i], events_[j])) {
        graph.add(make_link(*rule, i, j, events_));
      }
    }
  }
  return graph;
}

CausalGraph CausalGraphBuilder::build() const {
  CausalGraph graph(std::max(time_window_ms_, kMinGraphWindowMs));
  const CauseFinder finder(events_, time_window_ms_);
  std::vector<CausalLink> causes;
  for (size_t j = 0; j < events_.size(); ++j) {
    causes.clear();
    finder.append_causes(j, causes);
    for (const CausalLink& link : causes) graph.add(link);
  }
  return graph;
}

}  // namespace vantorel::core
