#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/incidents/analysis.h"

namespace vantorel::core::incidents {

// The periods are copied into `scratch` (reused across topics) and partially ordered there.
std::optional<Rhythm> measure_rhythm(std::span<const int64_t> times, std::vector<int64_t>& scratch,
                                     const IncidentSettings& settings) {
  if (times.size() < settings.min_rhythm_messages) return std::nullopt;
  scratch.resize(times.size() - 1);
  for (size_t i = 1; i < times.size(); ++i) scratch[i - 1] = minus(times[i], times[i - 1]);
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
  // A bound of 0 is no bound (a topic the rules declare periodic).
  if (settings.max_rhythm_spread > 0 &&
      third_quartile > static_cast<Int128>(settings.max_rhythm_spread) * first_quartile) {
    return std::nullopt;
  }
  // Bursts: messages much closer together than the topic's own average spacing.
  const Int128 span = static_cast<Int128>(times.back()) - times.front();
  if (settings.max_burstiness > 0 &&
      span > static_cast<Int128>(settings.max_burstiness) * median * static_cast<Int128>(n)) {
    return std::nullopt;
  }
  Rhythm rhythm;
  rhythm.period_ns = median;
  // A gap misses at least gap_missed_beats beats: its interval is nearer to (beats + 1) periods
  // than to beats periods.
  const Int128 beats = static_cast<Int128>(2 * settings.gap_missed_beats + 1) * median / 2;
  rhythm.gap_ns = std::max(static_cast<int64_t>(beats), settings.gap_floor_ns);
  rhythm.window_ns =
      std::max(settings.rate_window_floor_ns, multiplied(settings.rate_window_periods, median));
  return rhythm;
}

namespace {

Silence make_silence(uint32_t topic, int64_t start, int64_t end, bool stopped) {
  Silence s;
  s.topic = topic;
  s.start_ns = start;
  s.end_ns = end;
  s.stopped = stopped;
  return s;
}

SharedSilence make_stretch(int64_t start, int64_t end, size_t judged) {
  SharedSilence s;
  s.start_ns = start;
  s.end_ns = end;
  s.judged = judged;
  return s;
}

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
        if (arrived > 0 && minus(times_[arrived], times_[arrived - 1]) > rhythm_.gap_ns) {
          silences.push_back(make_silence(topic_, times_[arrived - 1], times_[arrived], false));
        }
        ++arrived;
      }
    };
    const auto depart_through = [&](int64_t t) {
      while (departed < times_.size() && plus(times_[departed], window) <= t) ++departed;
    };
    std::vector<std::pair<int64_t, int64_t>> low;  // window-end stretches [a, b)
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> lowest_counts;
    bool is_low_stretch = false;
    int64_t low_since = 0;
    if (minus(last, first) >= window) {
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
        if (departed < times_.size()) next = std::min(next, plus(times_[departed], window));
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
    return minus(times_[k + 1], times_[k]) > multiplied(2, rhythm_.period_ns);
  }

  // Each low stretch [a, b) of window ends is traced back to the messages: from the first
  // widened interval reaching into the first low window to the last one before b.
  void refine_drops(const std::vector<std::pair<int64_t, int64_t>>& low,
                    const std::vector<uint64_t>& lowest_counts, std::vector<Silence>& silences,
                    std::vector<RateDrop>& drops) const {
    const size_t own_gaps_begin =
        static_cast<size_t>(std::find_if(silences.begin(), silences.end(),
                                         [&](const Silence& s) { return s.topic == topic_; }) -
                            silences.begin());
    std::vector<RateDrop> found;
    for (size_t n = 0; n < low.size(); ++n) {
      const auto [a, b] = low[n];
      size_t k = index_after(times_, minus(a, rhythm_.window_ns));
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
      size_t inside = 0;  // gaps wholly inside the drop
      for (size_t s = own_gaps_begin; s < silences.size(); ++s) {
        const Silence& gap = silences[s];
        if (gap.topic != topic_) continue;
        const int64_t from = std::max(gap.start_ns, drop.start_ns);
        const int64_t to = std::min(gap.end_ns, drop.end_ns);
        if (to > from) silent = plus(silent, minus(to, from));
        if (gap.start_ns >= drop.start_ns && gap.end_ns <= drop.end_ns) ++inside;
      }
      // Many short pauses with messages between them are a slower stream, not gaps.
      const bool stuttering = inside >= settings_.min_stutter_gaps;
      const int64_t span = minus(drop.end_ns, drop.start_ns);
      if ((stuttering ? span : minus(span, silent)) < settings_.min_rate_drop_ns) continue;
      drop.messages = count_in(times_, drop.start_ns, drop.end_ns);
      // A drop made mostly of gaps must be slow between them too: windows that reach over a
      // gap (a link lost for seconds), with the usual rate around it, hold that gap alone.
      if (!stuttering && 2 * static_cast<Int128>(silent) >= span &&
          static_cast<Int128>(drop.messages) * 2 * rhythm_.period_ns >= minus(span, silent)) {
        continue;
      }
      if (stuttering) {
        std::erase_if(silences, [&](const Silence& gap) {
          return gap.topic == topic_ && gap.start_ns >= drop.start_ns && gap.end_ns <= drop.end_ns;
        });
      }
      drops.push_back(drop);
    }
  }

  uint32_t topic_;
  std::span<const int64_t> times_;
  Rhythm rhythm_;
  const IncidentSettings& settings_;
};

// Stretches where more than half of the topics of a group (at least 2) are silent at once;
// `member` says which topics belong to it.
std::vector<SharedSilence> shared_silences(const std::vector<Silence>& silences,
                                           const std::vector<uint8_t>& member, size_t group_size,
                                           size_t topic_count, const IncidentSettings& settings) {
  std::vector<SharedSilence> shared;
  const size_t quorum = std::max<size_t>(2, group_size / 2 + 1);
  if (group_size < 2) return shared;
  struct Change {
    int64_t t;
    int delta;
    uint32_t topic;
  };
  std::vector<Change> changes;
  for (const Silence& s : silences) {
    if (!member[s.topic]) continue;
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
        if (minus(change.t, since) >= settings.gap_floor_ns) {
          SharedSilence stretch = make_stretch(since, change.t, group_size);
          for (size_t t = 0; t < topic_count; ++t) {
            if (involved[t]) stretch.topics.push_back(static_cast<uint32_t>(t));
          }
          shared.push_back(std::move(stretch));
        }
        stretch_open = false;
      }
    }
  }
  return shared;
}

// Per robot, then for the recording: the stretches every robot spent in a loss of its own (or,
// for a robot with one periodic topic, in its silence) are one loss of the recording, holding
// the robots' losses that overlap it.
std::vector<SharedSilence> communication_losses(const IncidentContext& context,
                                                const TimingFindings& found,
                                                const IncidentSettings& settings) {
  const size_t topic_count = context.topics.size();
  std::vector<std::string_view> robots;
  for (uint32_t t = 0; t < topic_count; ++t) {
    if (!found.rhythms[t]) continue;
    if (std::find(robots.begin(), robots.end(), context.topics[t].robot) == robots.end()) {
      robots.push_back(context.topics[t].robot);
    }
  }
  std::vector<SharedSilence> losses;
  // Per robot: its stretches of loss, or its one topic's silences, as [start, end) intervals.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> down(robots.size());
  for (size_t r = 0; r < robots.size(); ++r) {
    std::vector<uint8_t> member(topic_count, 0);
    size_t size = 0;
    for (uint32_t t = 0; t < topic_count; ++t) {
      if (found.rhythms[t] && context.topics[t].robot == robots[r]) {
        member[t] = 1;
        ++size;
      }
    }
    if (size >= 2) {
      for (SharedSilence& stretch :
           shared_silences(found.silences, member, size, topic_count, settings)) {
        stretch.robot = robots[r];
        down[r].emplace_back(stretch.start_ns, stretch.end_ns);
        losses.push_back(std::move(stretch));
      }
    } else {
      for (const Silence& s : found.silences) {
        if (member[s.topic]) down[r].emplace_back(s.start_ns, s.end_ns);
      }
    }
  }
  if (robots.size() < 2) return losses;
  // Intersect the robots' down intervals.
  std::vector<std::pair<int64_t, int64_t>> all = down[0];
  for (size_t r = 1; r < robots.size(); ++r) {
    std::vector<std::pair<int64_t, int64_t>> next;
    for (auto [a0, a1] : all) {
      for (auto [b0, b1] : down[r]) {
        const int64_t from = std::max(a0, b0), to = std::min(a1, b1);
        if (to > from) next.emplace_back(from, to);
      }
    }
    all = std::move(next);
  }
  std::vector<SharedSilence> merged;
  for (auto [from, to] : all) {
    if (minus(to, from) < settings.gap_floor_ns) continue;
    SharedSilence whole = make_stretch(from, to, found.rhythmic);
    std::erase_if(losses, [&](const SharedSilence& loss) {
      if (loss.end_ns <= from || loss.start_ns >= to) return false;
      whole.start_ns = std::min(whole.start_ns, loss.start_ns);
      whole.end_ns = std::max(whole.end_ns, loss.end_ns);
      return true;
    });
    for (const Silence& s : found.silences) {
      if (found.rhythms[s.topic] && s.start_ns < to && s.end_ns > from) {
        whole.topics.push_back(s.topic);
      }
    }
    std::sort(whole.topics.begin(), whole.topics.end());
    whole.topics.erase(std::unique(whole.topics.begin(), whole.topics.end()), whole.topics.end());
    merged.push_back(std::move(whole));
  }
  for (SharedSilence& m : merged) losses.push_back(std::move(m));
  std::sort(losses.begin(), losses.end(),
            [](const SharedSilence& a, const SharedSilence& b) { return a.start_ns < b.start_ns; });
  return losses;
}

// The silences that lie mostly (half or more) inside a loss: of the topics it lists, and of the
// event-driven topics of its robot (every robot's, for a loss of the recording), which its link
// silenced too.
void fold_into_losses(std::vector<Silence>& silences, const std::vector<SharedSilence>& losses,
                      const IncidentContext& context) {
  for (Silence& s : silences) {
    for (const SharedSilence& stretch : losses) {
      const Int128 overlap = static_cast<Int128>(std::min(s.end_ns, stretch.end_ns)) -
                             std::max(s.start_ns, stretch.start_ns);
      if (overlap <= 0 || 2 * overlap < static_cast<Int128>(s.end_ns) - s.start_ns) continue;
      const bool listed = std::binary_search(stretch.topics.begin(), stretch.topics.end(), s.topic);
      const bool of_robot = !s.context.empty() && (stretch.robot.empty() ||
                                                   context.topics[s.topic].robot == stretch.robot);
      if (listed || of_robot) s.folded = true;
    }
  }
}

// A rate drop lying mostly inside a communication loss is the loss, where the loss silenced what
// the topic carries: a topic of that robot, or one every robot shares (a /tf of them all
// running at half its rate while one robot is lost), or any topic in a loss of every robot.
void fold_drops_into_losses(std::vector<RateDrop>& drops, const std::vector<SharedSilence>& losses,
                            const IncidentContext& context) {
  std::erase_if(drops, [&](const RateDrop& drop) {
    const TopicTimeline& topic = context.topics[drop.topic];
    // Outside every robot's namespace (its robot then is the recording's own).
    const std::string_view name = topic.name;
    const bool shared =
        !(name.size() > topic.robot.size() + 1 && name[0] == '/' &&
          name.substr(1).starts_with(topic.robot) && name[topic.robot.size() + 1] == '/');
    return std::ranges::any_of(losses, [&](const SharedSilence& loss) {
      const Int128 overlap = static_cast<Int128>(std::min(drop.end_ns, loss.end_ns)) -
                             std::max(drop.start_ns, loss.start_ns);
      return overlap > 0 && 2 * overlap >= static_cast<Int128>(drop.end_ns) - drop.start_ns &&
             (loss.robot.empty() || shared || topic.robot == loss.robot);
    });
  });
}

// Silences of one topic closer than episode_periods of its own periods are one.
void merge_episodes(std::vector<Silence>& silences, const TimingFindings& found,
                    const IncidentSettings& settings) {
  std::stable_sort(silences.begin(), silences.end(), [](const Silence& a, const Silence& b) {
    return a.topic != b.topic ? a.topic < b.topic : a.start_ns < b.start_ns;
  });
  std::vector<Silence> merged;
  for (const Silence& s : silences) {
    if (!merged.empty() && merged.back().topic == s.topic &&
        minus(s.start_ns, merged.back().end_ns) <
            multiplied(settings.episode_periods, found.judged[s.topic]->period_ns)) {
      merged.back().end_ns = std::max(merged.back().end_ns, s.end_ns);
      merged.back().stopped = merged.back().stopped || s.stopped;
      merged.back().merged += 1 + s.merged;
      continue;
    }
    merged.push_back(s);
  }
  silences = std::move(merged);
}

// Silences of one robot's topics that began and ended within a couple of periods of each other
// (one fault silencing a driver's topics) are one: the first holds the others.
void group_together(std::vector<Silence>& silences, const IncidentContext& context,
                    const TimingFindings& found, const IncidentSettings& settings) {
  std::vector<size_t> order;
  for (size_t i = 0; i < silences.size(); ++i) {
    if (!silences[i].folded) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return silences[a].start_ns < silences[b].start_ns; });
  for (size_t x = 0; x < order.size(); ++x) {
    Silence& lead = silences[order[x]];
    if (lead.grouped) continue;
    lead.together = {lead.topic};
    // The span of the periodic topics among them: an event-driven topic silent where it had to
    // speak beside a sensor's gap (a localizer starved of scans) is that gap's consequence.
    std::optional<std::pair<int64_t, int64_t>> periodic;
    const auto take = [&](const Silence& s) {
      if (!s.context.empty()) return;
      periodic = periodic ? std::pair{std::min(periodic->first, s.start_ns),
                                      std::max(periodic->second, s.end_ns)}
                          : std::pair{s.start_ns, s.end_ns};
    };
    take(lead);
    const int64_t lead_period = found.judged[lead.topic]->period_ns;
    for (size_t y = x + 1; y < order.size(); ++y) {
      Silence& other = silences[order[y]];
      const int64_t tolerance = multiplied(
          settings.together_periods, std::max(lead_period, found.judged[other.topic]->period_ns));
      if (minus(other.start_ns, lead.start_ns) > tolerance) break;
      if (other.grouped || other.stopped != lead.stopped || other.topic == lead.topic ||
          context.topics[other.topic].robot != context.topics[lead.topic].robot) {
        continue;
      }
      if (!lead.stopped && magnitude(minus(other.end_ns, lead.end_ns)) > tolerance) continue;
      other.grouped = true;
      take(other);
      lead.together.push_back(other.topic);
      lead.start_ns = std::min(lead.start_ns, other.start_ns);
      lead.end_ns = std::max(lead.end_ns, other.end_ns);
    }
    if (lead.together.size() == 1) {
      lead.together.clear();
      continue;
    }
    if (periodic) {
      std::tie(lead.start_ns, lead.end_ns) = *periodic;
      lead.context.clear();
    }
    // Led by a periodic topic, then a sensor (a camera's images before its camera info, which
    // the incident's severity follows), then by name, not position, so that one recording in
    // either format reads alike.
    std::sort(lead.together.begin(), lead.together.end(), [&](uint32_t a, uint32_t b) {
      const bool periodic_a = found.rhythms[a].has_value();
      if (periodic_a != found.rhythms[b].has_value()) return periodic_a;
      const bool sensor_a = is_sensor(context.topics[a]), sensor_b = is_sensor(context.topics[b]);
      if (sensor_a != sensor_b) return sensor_a;
      return context.topics[a].name < context.topics[b].name;
    });
    lead.topic = lead.together.front();
  }
}

}  // namespace

TimingFindings find_timing(const IncidentContext& context, const IncidentSettings& settings) {
  const size_t topic_count = context.topics.size();
  TimingFindings found;
  found.rhythms.resize(topic_count);
  found.event_reasons.resize(topic_count);
  std::vector<int64_t> scratch;
  for (uint32_t t = 0; t < topic_count; ++t) {
    const TopicTimeline& topic = context.topics[t];
    TopicJudgement judged = judge_topic(topic, scratch, settings);
    if (judged.rhythm_class == RhythmClass::kPeriodic) {
      found.rhythms[t] = judged.rhythm;
    } else {
      found.event_reasons[t] = judged.reason;
    }
    if (!found.rhythms[t]) continue;
    ++found.rhythmic;
    TopicSweep(t, topic.times_ns, *found.rhythms[t], settings).run(found.silences, found.drops);
  }
  // The end is the last message of a periodic topic: log lines written while the nodes shut
  // down before the recorder do not make every sensor "stopped".
  std::optional<int64_t> recording_end;
  for (uint32_t t = 0; t < topic_count; ++t) {
    if (!found.rhythms[t]) continue;
    const int64_t last = context.topics[t].times_ns.back();
    recording_end = std::max(recording_end.value_or(last), last);
  }
  std::vector<Silence> stops;
  for (uint32_t t = 0; t < topic_count; ++t) {
    if (!found.rhythms[t]) continue;
    const int64_t last = context.topics[t].times_ns.back();
    if (minus(*recording_end, last) > found.rhythms[t]->gap_ns) {
      stops.push_back(make_silence(t, last, *recording_end, true));
    }
  }
  // Drivers ending one after another just before the recorder (a launch stopped as a whole)
  // shut down; they did not stop.
  const auto shutting_down = [&](const Silence& stop) {
    return minus(*recording_end, stop.start_ns) <= settings.shutdown_ns;
  };
  if (std::ranges::count_if(stops, shutting_down) >= 2) std::erase_if(stops, shutting_down);
  found.silences.insert(found.silences.end(), stops.begin(), stops.end());
  found.judged = found.rhythms;
  add_context_silences(context, settings, found);
  merge_episodes(found.silences, found, settings);
  found.shared = communication_losses(context, found, settings);
  fold_into_losses(found.silences, found.shared, context);
  fold_drops_into_losses(found.drops, found.shared, context);
  group_together(found.silences, context, found, settings);
  std::stable_sort(found.silences.begin(), found.silences.end(),
                   [](const Silence& a, const Silence& b) { return a.start_ns < b.start_ns; });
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
