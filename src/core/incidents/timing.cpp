#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/incidents/analysis.h"

namespace vantorel::core::incidents {

// The periods are copied into `scratch` (reused across topics) and partially ordered there.
std::optional<Rhythm> measure_rhythm(std::span<const int64_t> times, std::vector<int64_t>& scratch,
                                     const IncidentSettings& settings) {
  if (times.size() < settings.min_rhythm_messages) return std::nullopt;
  scratch.resize(times.size() - 1);
  for (size_t i = 1; i < times.size(); ++i) scratch[i - 1] = times[i] - times[i - 1];
  const size_t n = scratch.size();
  const auto nth = [&](size_t k, size_t from, size_t to) {
    std::nth_element(scratch.begin() + static_cast<ptrdiff_t>(from),
                     scratch.begin() + static_cast<ptrdiff_t>(k),
                     scratch.begin() + static_cast<ptrdiff_t>(to));
    return scratch[k];
  };
  const size_t mid = n / 2;
  const int64_t upper_middle = nth(mid, 0, n);
  int64_t median = upper_middle;
  if (n % 2 == 0) {
    const int64_t lower_middle =
        *std::max_element(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(mid));
    median = lower_middle + (upper_middle - lower_middle) / 2;
  }
  if (median <= 0) return std::nullopt;
  const int64_t first_quartile = nth(n / 4, 0, mid);
  const int64_t third_quartile = nth(std::min(n - 1, mid + (n - mid) / 2), mid, n);
  if (third_quartile > settings.max_rhythm_spread * first_quartile) return std::nullopt;
  // Bursts: messages much closer together than the topic's own average spacing.
  const Int128 span = static_cast<Int128>(times.back()) - times.front();
  if (span > static_cast<Int128>(settings.max_burstiness) * median * static_cast<Int128>(n)) {
    return std::nullopt;
  }
  Rhythm rhythm;
  rhythm.period_ns = median;
  rhythm.gap_ns = std::max(settings.gap_periods * median, settings.gap_floor_ns);
  rhythm.window_ns = std::max(settings.rate_window_floor_ns, settings.rate_window_periods * median);
  return rhythm;
}

std::optional<Rhythm> topic_rhythm(const TopicTimeline& topic, std::vector<int64_t>& scratch,
                                   const IncidentSettings& settings) {
  if (settings.class_override(topic.name) == RhythmClass::kEventDriven) return std::nullopt;
  std::optional<Rhythm> rhythm = measure_rhythm(topic.times_ns, scratch, settings);
  if (rhythm) {
    if (auto threshold = settings.gap_threshold(topic.name)) rhythm->gap_ns = *threshold;
  }
  return rhythm;
}

namespace {

// One sweep over the topic's times: the gaps between consecutive messages, and the stretches
// where the messages in the window ending at t fall below half of those expected.
class TopicSweep {
 public:
  TopicSweep(uint32_t topic, std::span<const int64_t> times, const Rhythm& rhythm,
             const IncidentSettings& settings)
      : topic_(topic), times_(times), rhythm_(rhythm), settings_(settings) {}

  void run(std::vector<Silence>& silences, std::vector<RateDrop>& drops) {
    const int64_t window = rhythm_.window_ns;
    const int64_t first = times_.front();
    const int64_t last = times_.back();
    size_t arrived = 0;   // messages with time <= t
    size_t departed = 0;  // messages with time + window <= t
    const auto arrive_through = [&](int64_t t) {
      while (arrived < times_.size() && times_[arrived] <= t) {
        if (arrived > 0 && times_[arrived] - times_[arrived - 1] > rhythm_.gap_ns) {
          silences.push_back({topic_, times_[arrived - 1], times_[arrived], false, false});
        }
        ++arrived;
      }
    };
    const auto depart_through = [&](int64_t t) {
      while (departed < times_.size() && times_[departed] + window <= t) ++departed;
    };
    std::vector<std::pair<int64_t, int64_t>> low;  // window-end stretches [a, b)
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> lowest_counts;
    bool is_low_stretch = false;
    int64_t low_since = 0;
    if (last - first >= window) {
      int64_t t = first + window;
      while (true) {
        arrive_through(t);
        depart_through(t);
        const uint64_t count = arrived - departed;
        const bool is_low = static_cast<Int128>(count) * 2 * rhythm_.period_ns < window;
        if (is_low) {
          if (!is_low_stretch) {
            is_low_stretch = true;
            low_since = t;
            lowest = count;
          }
          lowest = std::min(lowest, count);
        } else if (is_low_stretch) {
          low.emplace_back(low_since, t);
          lowest_counts.push_back(lowest);
          is_low_stretch = false;
        }
        if (t >= last) break;
        // The count changes only where a message arrives or leaves the window.
        int64_t next = last;
        if (arrived < times_.size()) next = std::min(next, times_[arrived]);
        if (departed < times_.size()) next = std::min(next, times_[departed] + window);
        t = next;
      }
      if (is_low_stretch) {
        low.emplace_back(low_since, last);
        lowest_counts.push_back(lowest);
      }
    }
    arrive_through(std::numeric_limits<int64_t>::max());
    refine_drops(low, lowest_counts, silences, drops);
  }

 private:
  bool widened(size_t k) const {  // the interval from message k to k + 1
    return times_[k + 1] - times_[k] > 2 * rhythm_.period_ns;
  }

  // Each low stretch [a, b) of window ends is traced back to the messages: from the first
  // widened interval reaching into the first low window to the last one before b.
  void refine_drops(const std::vector<std::pair<int64_t, int64_t>>& low,
                    const std::vector<uint64_t>& lowest_counts,
                    const std::vector<Silence>& silences, std::vector<RateDrop>& drops) const {
    const size_t own_gaps_begin =
        static_cast<size_t>(std::find_if(silences.begin(), silences.end(),
                                         [&](const Silence& s) { return s.topic == topic_; }) -
                            silences.begin());
    std::vector<RateDrop> found;
    for (size_t n = 0; n < low.size(); ++n) {
      const auto [a, b] = low[n];
      size_t k = index_after(times_, a - rhythm_.window_ns);
      k = k > 0 ? k - 1 : 0;
      while (k + 1 < times_.size() && !widened(k)) ++k;
      size_t m = index_at_or_after(times_, b);
      m = m > 0 ? m - 1 : 0;
      while (m > k && !widened(m)) --m;
      if (k + 1 >= times_.size() || m < k) continue;
      RateDrop drop{topic_, times_[k], times_[m + 1], 0, lowest_counts[n]};
      if (!found.empty() && found.back().end_ns >= drop.start_ns) {
        found.back().end_ns = std::max(found.back().end_ns, drop.end_ns);
        found.back().lowest_count = std::min(found.back().lowest_count, drop.lowest_count);
      } else {
        found.push_back(drop);
      }
    }
    for (RateDrop& drop : found) {
      int64_t silent = 0;
      for (size_t s = own_gaps_begin; s < silences.size(); ++s) {
        const Silence& gap = silences[s];
        if (gap.topic != topic_) continue;
        const int64_t from = std::max(gap.start_ns, drop.start_ns);
        const int64_t to = std::min(gap.end_ns, drop.end_ns);
        if (to > from) silent += to - from;
      }
      if (drop.end_ns - drop.start_ns - silent < settings_.min_rate_drop_ns) continue;
      drop.messages = count_in(times_, drop.start_ns, drop.end_ns);
      drops.push_back(drop);
    }
  }

  uint32_t topic_;
  std::span<const int64_t> times_;
  Rhythm rhythm_;
  const IncidentSettings& settings_;
};

// Stretches where more than half of the topics with a rhythm (at least 2) are silent at once.
std::vector<SharedSilence> shared_silences(std::vector<Silence>& silences, size_t rhythmic,
                                           size_t topic_count, const IncidentSettings& settings) {
  std::vector<SharedSilence> shared;
  const size_t quorum = std::max<size_t>(2, rhythmic / 2 + 1);
  if (rhythmic < 2) return shared;
  struct Change {
    int64_t t;
    int delta;
    uint32_t topic;
  };
  std::vector<Change> changes;
  changes.reserve(silences.size() * 2);
  for (const Silence& s : silences) {
    changes.push_back({s.start_ns, +1, s.topic});
    changes.push_back({s.end_ns, -1, s.topic});
  }
  // Ends before starts at one instant: a topic that resumes as another pauses is no overlap.
  std::sort(changes.begin(), changes.end(), [](const Change& x, const Change& y) {
    if (x.t != y.t) return x.t < y.t;
    if (x.delta != y.delta) return x.delta < y.delta;
    return x.topic < y.topic;
  });
  std::vector<uint8_t> silent(topic_count, 0);
  std::vector<uint8_t> involved(topic_count, 0);
  size_t count = 0;
  bool stretch_open = false;
  int64_t since = 0;
  for (const Change& change : changes) {
    if (change.delta > 0) {
      silent[change.topic] = 1;
      ++count;
      if (stretch_open) involved[change.topic] = 1;
      if (!stretch_open && count >= quorum) {
        stretch_open = true;
        since = change.t;
        for (size_t t = 0; t < topic_count; ++t) involved[t] = silent[t];
      }
    } else {
      silent[change.topic] = 0;
      --count;
      if (stretch_open && count < quorum) {
        if (change.t - since >= settings.gap_floor_ns) {
          SharedSilence stretch{since, change.t, {}};
          for (size_t t = 0; t < topic_count; ++t) {
            if (involved[t]) stretch.topics.push_back(static_cast<uint32_t>(t));
          }
          shared.push_back(std::move(stretch));
        }
        stretch_open = false;
      }
    }
  }
  for (Silence& s : silences) {
    for (const SharedSilence& stretch : shared) {
      const int64_t overlap =
          std::min(s.end_ns, stretch.end_ns) - std::max(s.start_ns, stretch.start_ns);
      if (overlap > 0 && 2 * overlap >= s.end_ns - s.start_ns &&
          std::binary_search(stretch.topics.begin(), stretch.topics.end(), s.topic)) {
        s.folded = true;
      }
    }
  }
  return shared;
}

}  // namespace

TimingFindings find_timing(const IncidentContext& context, const IncidentSettings& settings) {
  const size_t topic_count = context.topics.size();
  TimingFindings found;
  found.rhythms.resize(topic_count);
  std::vector<int64_t> scratch;
  for (uint32_t t = 0; t < topic_count; ++t) {
    const TopicTimeline& topic = context.topics[t];
    found.rhythms[t] = topic_rhythm(topic, scratch, settings);
    if (!found.rhythms[t]) continue;
    ++found.rhythmic;
    TopicSweep(t, topic.times_ns, *found.rhythms[t], settings).run(found.silences, found.drops);
  }
  // The end is the last message of a topic with a rhythm: log lines written while the nodes
  // shut down before the recorder do not make every sensor "stopped".
  std::optional<int64_t> recording_end;
  for (uint32_t t = 0; t < topic_count; ++t) {
    if (!found.rhythms[t]) continue;
    const int64_t last = context.topics[t].times_ns.back();
    recording_end = std::max(recording_end.value_or(last), last);
  }
  for (uint32_t t = 0; t < topic_count; ++t) {
    if (!found.rhythms[t]) continue;
    const int64_t last = context.topics[t].times_ns.back();
    if (*recording_end - last > found.rhythms[t]->gap_ns) {
      found.silences.push_back({t, last, *recording_end, true, false});
    }
  }
  found.shared = shared_silences(found.silences, found.rhythmic, topic_count, settings);
  return found;
}

}  // namespace vantorel::core::incidents

namespace vantorel::core {

std::optional<int64_t> gap_after_ns(std::span<const int64_t> times_ns) {
  std::vector<int64_t> scratch;
  const std::optional<incidents::Rhythm> rhythm =
      incidents::measure_rhythm(times_ns, scratch, incidents::default_settings());
  if (!rhythm) return std::nullopt;
  return rhythm->gap_ns;
}

}  // namespace vantorel::core
