// The causal graph of a whole mission, for the tests and benchmarks: the reference that the
// core's on-demand cause finding (CauseFinder) is compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "mission/analysis/causality.h"

namespace vantorel::core {

class CausalGraph {
 public:
  // The links into `effect_index` in creation order (ascending cause index).
  std::vector<const CausalLink*> get_direct_causes(size_t effect_index) const;

  std::span<const CausalLink> links() const { return links_; }
  // Link indices leaving a cause / entering an effect, in creation order.
  std::span<const size_t> links_from(size_t cause_index) const;
  std::span<const size_t> links_into(size_t effect_index) const;
  // The builder's window, at least 100 ms.
  int64_t time_window_ms() const { return time_window_ms_; }

 private:
  friend class CausalGraphBuilder;
  explicit CausalGraph(int64_t time_window_ms) : time_window_ms_(time_window_ms) {}
  void add(const CausalLink& link);

  std::vector<CausalLink> links_;
  std::unordered_map<size_t, std::vector<size_t>> effects_by_cause_;
  std::unordered_map<size_t, std::vector<size_t>> causes_by_effect_;
  int64_t time_window_ms_;
};

class CausalGraphBuilder {
 public:
  // The events are borrowed and must outlive build().
  CausalGraphBuilder(std::span<const MissionEvent> events, int64_t time_window_ms)
      : events_(events), time_window_ms_(time_window_ms) {}

  // Each effect's causes come from a binary search for its window over the events in time
  // order; the links, their order and indices are those of build_every_pair().
  CausalGraph build() const;
  // The reference: every ordered pair of events is tested.
  CausalGraph build_every_pair() const;

 private:
  std::span<const MissionEvent> events_;
  int64_t time_window_ms_;
};

}  // namespace vantorel::core
