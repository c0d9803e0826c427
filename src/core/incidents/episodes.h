// Findings of one kind on one topic grouped into episodes: a pause of `gap` or more between two
// findings ends one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/incidents/rule.h"

namespace vantorel::core::incidents {

struct Episode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t count = 0;
  double worst = 0;  // the kind's worst value (smallest range, lowest confidence, ...)
  int64_t worst_ns = 0;
  std::array<double, 3> detail{};  // kind-specific values of the worst finding
};

// `worse(a, b)` tells whether a is worse than b.
template <class Worse>
class EpisodeTracker {
 public:
  explicit EpisodeTracker(int64_t gap, Worse worse = Worse()) : gap_(gap), worse_(worse) {}

  void add(int64_t t, double value, std::array<double, 3> detail, std::vector<Episode>& out) {
    if (open_ && t - open_->end_ns >= gap_) close(out);
    if (!open_) {
      open_ = Episode{t, t, 0, value, t, detail};
    } else if (worse_(value, open_->worst)) {
      open_->worst = value;
      open_->worst_ns = t;
      open_->detail = detail;
    }
    open_->end_ns = t;
    ++open_->count;
  }
  void close(std::vector<Episode>& out) {
    if (open_) out.push_back(*open_);
    open_.reset();
  }

 private:
  int64_t gap_;
  Worse worse_;
  std::optional<Episode> open_;
};

inline constexpr auto kSmaller = [](double a, double b) { return a < b; };
inline constexpr auto kLarger = [](double a, double b) { return a > b; };
using SmallestTracker = EpisodeTracker<decltype(kSmaller)>;
using LargestTracker = EpisodeTracker<decltype(kLarger)>;

// One tracker per slot (topic, and one for events without a known topic), each episode kept
// with its slot.
template <class Tracker>
class SlotEpisodes {
 public:
  SlotEpisodes(size_t slots, Tracker tracker) : trackers_(slots, tracker) {}
  void add(uint32_t slot, int64_t t, double value, std::array<double, 3> detail = {}) {
    trackers_[slot].add(t, value, detail, closed_);
    take(slot);
  }
  // Every episode, once all findings were added.
  const std::vector<std::pair<uint32_t, Episode>>& finish() {
    for (uint32_t slot = 0; slot < trackers_.size(); ++slot) {
      trackers_[slot].close(closed_);
      take(slot);
    }
    return found_;
  }

 private:
  void take(uint32_t slot) {
    for (const Episode& e : closed_) found_.emplace_back(slot, e);
    closed_.clear();
  }
  std::vector<Tracker> trackers_;
  std::vector<Episode> closed_;
  std::vector<std::pair<uint32_t, Episode>> found_;
};

// A finding of one event: its value and kind-specific details.
struct Finding {
  double value = 0;
  std::array<double, 3> detail{};
};

// The scan of a rule whose findings come one per event and group into episodes per topic:
// Find reads an event, Build makes the incident of an episode.
template <class Tracker, std::optional<Finding> (*Find)(const Analysis&, const EventView&),
          Incident (*Build)(const Analysis&, uint32_t, const Episode&)>
class EpisodeScan final : public RuleScan {
 public:
  explicit EpisodeScan(const Analysis& a)
      : a_(a), episodes_(a.topic_count() + 1, Tracker(a.settings().episode_gap_ns)) {}
  void on_event(const EventView& view) override {
    if (auto found = Find(a_, view)) {
      episodes_.add(view.slot, view.time_ns, found->value, found->detail);
    }
  }
  void finish(std::vector<Incident>& out) override {
    for (const auto& [slot, e] : episodes_.finish()) out.push_back(Build(a_, slot, e));
  }

 private:
  const Analysis& a_;
  SlotEpisodes<Tracker> episodes_;
};

}  // namespace vantorel::core::incidents
