#include "core/incidents.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/number_format.h"

namespace vantorel::core {

using namespace incident_rules;

namespace {

// ---- Small helpers ------------------------------------------------------------------------

double to_seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

int64_t event_ns(const MissionEvent& event) {
  const Int128 total = event.timestamp().total_nanos();
  constexpr Int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr Int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(total, kMin, kMax));
}

std::string seconds_text(int64_t ns, int decimals = 2) {
  return number::fixed(to_seconds(ns), decimals);
}

// FNV-1a over the parts, each followed by a zero byte so that ("ab","c") differs from ("a","bc").
uint64_t stable_hash(std::initializer_list<std::string_view> parts) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::string_view part : parts) {
    for (char c : part) {
      hash ^= static_cast<uint8_t>(c);
      hash *= 0x100000001b3ULL;
    }
    hash ^= 0;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (size_t i = 16; i-- > 0; value >>= 4) out[i] = kDigits[value & 0xf];
  return out;
}

// Topics whose silence is a sensor's: event kinds and satellite fixes.
bool is_sensor(const TopicTimeline& topic) {
  return topic.kind.has_value() || topic.became == "gnss";
}

std::string_view lower_severity(std::string_view severity) {
  if (severity == "critical") return "high";
  if (severity == "high") return "medium";
  return "low";
}

// ---- Rhythm ---------------------------------------------------------------------------------

struct Rhythm {
  int64_t period_ns = 0;  // median period
  int64_t gap_ns = 0;     // silence above this is a gap
  int64_t window_ns = 0;  // rate window
};

// The periods are copied into `scratch` (reused across topics) and partially ordered there.
std::optional<Rhythm> measure_rhythm(std::span<const int64_t> times,
                                     std::vector<int64_t>& scratch) {
  if (times.size() < kMinRhythmMessages) return std::nullopt;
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
  if (third_quartile > kMaxRhythmSpread * first_quartile) return std::nullopt;
  // Bursts: messages much closer together than the topic's own average spacing.
  const Int128 span = static_cast<Int128>(times.back()) - times.front();
  if (span > static_cast<Int128>(kMaxBurstiness) * median * static_cast<Int128>(n)) {
    return std::nullopt;
  }
  Rhythm rhythm;
  rhythm.period_ns = median;
  rhythm.gap_ns = std::max(kGapPeriods * median, kGapFloor);
  rhythm.window_ns = std::max(kRateWindowFloor, kRateWindowPeriods * median);
  return rhythm;
}

// ---- Timing findings ------------------------------------------------------------------------

struct Silence {
  uint32_t topic = 0;
  int64_t start_ns = 0, end_ns = 0;
  bool stopped = false;  // until the recording's end
  bool folded = false;   // part of a communication loss
};

struct RateDrop {
  uint32_t topic = 0;
  int64_t start_ns = 0, end_ns = 0;
  uint64_t messages = 0;
  uint64_t lowest_count = 0;  // fewest messages in one window
};

size_t index_at_or_after(std::span<const int64_t> times, int64_t t) {
  return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}
size_t index_after(std::span<const int64_t> times, int64_t t) {
  return static_cast<size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
}
uint64_t count_in(std::span<const int64_t> times, int64_t from, int64_t to) {  // [from, to]
  if (to < from) return 0;
  return index_after(times, to) - index_at_or_after(times, from);
}

// One sweep over the topic's times: the gaps between consecutive messages, and the stretches
// where the messages in the window ending at t fall below half of those expected.
class TopicSweep {
 public:
  TopicSweep(uint32_t topic, std::span<const int64_t> times, const Rhythm& rhythm)
      : topic_(topic), times_(times), rhythm_(rhythm) {}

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
      if (drop.end_ns - drop.start_ns - silent < kMinRateDrop) continue;
      drop.messages = count_in(times_, drop.start_ns, drop.end_ns);
      drops.push_back(drop);
    }
  }

  uint32_t topic_;
  std::span<const int64_t> times_;
  Rhythm rhythm_;
};

struct SharedSilence {
  int64_t start_ns = 0, end_ns = 0;
  std::vector<uint32_t> topics;  // ascending
};

// Stretches where more than half of the topics with a rhythm (at least 2) are silent at once.
std::vector<SharedSilence> shared_silences(std::vector<Silence>& silences, size_t rhythmic,
                                           size_t topic_count) {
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
        if (change.t - since >= kGapFloor) {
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

// ---- Episodes of decoded findings -----------------------------------------------------------

struct Episode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t count = 0;
  double worst = 0;  // the kind's worst value (smallest range, lowest confidence, ...)
  int64_t worst_ns = 0;
  std::array<double, 3> detail{};  // kind-specific values of the worst finding
};

// Findings of one kind on one topic, in time order; a pause of kEpisodeGap or more ends an
// episode. `worse(a, b)` tells whether a is worse than b.
template <class Worse>
class EpisodeTracker {
 public:
  explicit EpisodeTracker(Worse worse) : worse_(worse) {}

  void add(int64_t t, double value, std::array<double, 3> detail, std::vector<Episode>& out) {
    if (open_ && t - open_->end_ns >= kEpisodeGap) close(out);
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
  Worse worse_;
  std::optional<Episode> open_;
};

constexpr auto kSmaller = [](double a, double b) { return a < b; };
constexpr auto kLarger = [](double a, double b) { return a > b; };
using SmallestTracker = EpisodeTracker<decltype(kSmaller)>;
using LargestTracker = EpisodeTracker<decltype(kLarger)>;

// Smallest reading that is a real return; nothing when there is none.
struct ScanMinimum {
  float range = 0;
  uint64_t close_readings = 0;  // valid readings below the collision range
};
std::optional<ScanMinimum> valid_minimum(const LidarData& scan) {
  // r > 0 and r >= range_min as one bound; NaN fails both comparisons, inf fails the upper.
  const float lower =
      scan.range_min > 0.0f ? scan.range_min : std::numeric_limits<float>::denorm_min();
  const bool has_max = std::isfinite(scan.range_max) && scan.range_max > scan.range_min;
  const float upper = has_max ? scan.range_max : std::numeric_limits<float>::max();
  constexpr float kNone = std::numeric_limits<float>::infinity();
  // Eight running minima side by side, which the compiler can keep in one vector register.
  std::array<float, 8> lanes;
  lanes.fill(kNone);
  const std::vector<float>& ranges = scan.ranges;
  size_t i = 0;
  for (; i + lanes.size() <= ranges.size(); i += lanes.size()) {
    for (size_t k = 0; k < lanes.size(); ++k) {
      const float r = ranges[i + k];
      lanes[k] = std::min(lanes[k], r >= lower && r <= upper ? r : kNone);
    }
  }
  for (; i < ranges.size(); ++i) {
    const float r = ranges[i];
    lanes[0] = std::min(lanes[0], r >= lower && r <= upper ? r : kNone);
  }
  const float minimum = *std::min_element(lanes.begin(), lanes.end());
  if (minimum == kNone) return std::nullopt;
  ScanMinimum found{minimum, 0};
  if (minimum < kCollisionRange) {
    for (float r : scan.ranges) found.close_readings += (r >= lower && r < kCollisionRange) ? 1 : 0;
  }
  return found;
}

// Cells are costs 0..255 (occupancy grids scaled to it, unknown cells 0): above 128 the cell is
// more likely occupied than not.
uint64_t occupied_cells(const Bytes& cells) {
  uint64_t occupied = 0;
  for (uint8_t cell : cells) occupied += cell > 128 ? 1 : 0;
  return occupied;
}

struct Position {
  double x = 0, y = 0;
};
double length(double x, double y) { return std::sqrt(x * x + y * y); }
double distance(Position a, Position b) { return length(a.x - b.x, a.y - b.y); }

struct DecisionSample {
  int64_t t = 0;
  std::optional<Position> position;
};

struct DeadlockEpisode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t decisions = 0;
  Position from, to;
};

struct CostmapState {
  bool has_previous = false;
  uint64_t previous = 0;
  uint32_t width = 0, height = 0;
};

struct OscillationEpisode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t reversals = 0;
  double max_swing = 0;
  double step = 0, noise = 0;
  double net = 0;
};

// The track's reversals larger than its noise, grouped (see the header).
// The odometry of one topic as the event pass collects it: where its events are, and the
// lengths of the track's second differences (the noise shows there, smooth motion does not).
class OdometryTrack {
 public:
  void add(uint32_t index, const Pose& pose) {
    const Position p{pose.x, pose.y};
    if (indices_.size() >= 2) {
      const double d = length(p.x - 2 * p1_.x + p0_.x, p.y - 2 * p1_.y + p0_.y);
      second_.push_back(std::isfinite(d) ? static_cast<float>(d) : 0.0f);
    }
    p0_ = p1_;
    p1_ = p;
    indices_.push_back(index);
  }
  std::span<const uint32_t> indices() const { return indices_; }
  // The median second difference; reorders what it reads.
  double noise() {
    const auto mid = second_.begin() + static_cast<ptrdiff_t>(second_.size() / 2);
    std::nth_element(second_.begin(), mid, second_.end());
    return *mid;
  }

 private:
  std::vector<uint32_t> indices_;
  std::vector<float> second_;
  Position p0_, p1_;
};

std::vector<OscillationEpisode> oscillations(std::span<const MissionEvent> events,
                                             OdometryTrack& track) {
  std::vector<OscillationEpisode> found;
  const std::span<const uint32_t> indices = track.indices();
  if (indices.size() < 3) return found;
  const auto position = [&](uint32_t i) {
    const Pose& pose = events[i].get_if<kind::OdometryUpdate>()->data.pose;
    return Position{pose.x, pose.y};
  };
  const double noise = track.noise();
  const double step = std::max(kMinReversalStep, std::min(2 * noise, kMaxNoiseFloor));

  Position anchor = position(indices[0]);
  int64_t anchor_ns = event_ns(events[indices[0]]);
  std::optional<Position> last_step;
  double leg = 0;
  std::optional<OscillationEpisode> open;
  Position open_from, open_to;
  const auto close = [&] {
    if (open && open->reversals >= kMinReversals) {
      open->net = distance(open_from, open_to);
      found.push_back(*open);
    }
    open.reset();
  };
  for (uint32_t i : indices) {
    const Position p = position(i);
    const Position d{p.x - anchor.x, p.y - anchor.y};
    const double step_length = length(d.x, d.y);
    if (!(step_length >= step)) continue;
    if (last_step && last_step->x * d.x + last_step->y * d.y < 0) {
      // The anchor is where the robot turned.
      if (open && anchor_ns - open->end_ns >= kReversalGap) close();
      if (open) {
        open->max_swing = std::max(open->max_swing, leg);  // the leg between two reversals
      } else {
        open = OscillationEpisode{anchor_ns, anchor_ns, 0, 0, step, noise, 0};
        open_from = anchor;
      }
      open->end_ns = anchor_ns;
      open_to = anchor;
      ++open->reversals;
      leg = 0;
    }
    leg += step_length;
    last_step = d;
    anchor = p;
    anchor_ns = event_ns(events[i]);
  }
  close();
  return found;
}

// ---- Words ----------------------------------------------------------------------------------

class Words {
 public:
  explicit Words(const IncidentContext& context) : context_(context) {
    if (context.observations == nullptr) return;
    for (const LogEntry& log : context.observations->logs) {
      if (log.node.empty()) continue;
      if (std::find(nodes_.begin(), nodes_.end(), log.node) == nodes_.end()) {
        nodes_.push_back(log.node);
      }
    }
  }

  std::string_view topic_name(std::optional<uint32_t> topic) const {
    if (!topic || *topic >= context_.topics.size()) return "(no topic)";
    return context_.topics[*topic].name;
  }

  // A logger name as the node's name: "robot_1.lidar" is /robot_1/lidar.
  static std::string node_name(std::string_view logger) {
    std::string name(logger);
    std::replace(name.begin(), name.end(), '.', '/');
    if (name.empty() || name.front() != '/') name.insert(name.begin(), '/');
    return name;
  }

  // Nodes of /rosout that complained around the span or whose names share a word with the
  // topic or the kind's usual nodes; at most three, in first-seen order.
  std::vector<std::string> related_nodes(std::string_view topic, int64_t start, int64_t end,
                                         std::initializer_list<std::string_view> keywords) const {
    std::vector<std::string> chosen;
    const auto add = [&](const std::string& logger) {
      std::string name = node_name(logger);
      if (chosen.size() < 3 && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
        chosen.push_back(std::move(name));
      }
    };
    if (context_.observations != nullptr) {
      const auto& logs = context_.observations->logs;  // ascending time
      auto it = std::lower_bound(logs.begin(), logs.end(), start - kWhyWindow,
                                 [](const LogEntry& log, int64_t t) { return log.time_ns < t; });
      for (; it != logs.end() && it->time_ns <= end; ++it) {
        if (it->level >= 30 && !it->node.empty()) add(it->node);
      }
    }
    const std::vector<std::string_view> topic_words = words_of(topic);
    for (const std::string& node : nodes_) {
      const std::vector<std::string_view> node_words = words_of(node);
      bool match = false;
      for (std::string_view w : node_words) {
        match = match || std::find(topic_words.begin(), topic_words.end(), w) != topic_words.end();
        for (std::string_view k : keywords) match = match || w == k;
      }
      if (match) add(node);
    }
    return chosen;
  }

  // A topic of the bag that carries velocity commands, preferring the robot's own.
  std::optional<std::string_view> command_topic(std::string_view robot) const {
    std::optional<std::string_view> any;
    for (const TopicTimeline& topic : context_.topics) {
      const bool command = topic.type.ends_with("/Twist") ||
                           topic.type.ends_with("/TwistStamped") || topic.name.ends_with("cmd_vel");
      if (!command) continue;
      if (topic.robot == robot) return topic.name;
      if (!any) any = topic.name;
    }
    return any;
  }

  std::vector<std::string_view> topics_of_kind(EventKind kind, std::string_view robot) const {
    std::vector<std::string_view> names;
    for (const TopicTimeline& topic : context_.topics) {
      if (topic.kind == kind && topic.robot == robot) names.push_back(topic.name);
    }
    return names;
  }

  bool has_topic(std::string_view name) const {
    return std::any_of(context_.topics.begin(), context_.topics.end(),
                       [&](const TopicTimeline& t) { return t.name == name; });
  }

 private:
  static std::vector<std::string_view> words_of(std::string_view text) {
    static constexpr std::array<std::string_view, 9> kCommon = {
        "raw", "data", "msg", "msgs", "out", "topic", "node", "robot", "ros"};
    std::vector<std::string_view> words;
    size_t begin = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      const bool separator =
          i == text.size() || text[i] == '/' || text[i] == '.' || text[i] == '_' || text[i] == '-';
      if (!separator) continue;
      const std::string_view word = text.substr(begin, i - begin);
      if (word.size() >= 3 && std::find(kCommon.begin(), kCommon.end(), word) == kCommon.end()) {
        words.push_back(word);
      }
      begin = i + 1;
    }
    return words;
  }

  const IncidentContext& context_;
  std::vector<std::string> nodes_;
};

void add_node_steps(std::vector<std::string>& actions, const std::vector<std::string>& nodes) {
  for (const std::string& node : nodes) actions.push_back("ros2 node info " + node);
}

// ---- Building incidents ---------------------------------------------------------------------

class Builder {
 public:
  explicit Builder(const IncidentContext& context) : context_(context), words_(context) {}

  Incident make(std::string_view kind, std::optional<uint32_t> topic, int64_t start,
                int64_t end) const {
    Incident incident;
    incident.kind = std::string(kind);
    incident.topic = topic;
    incident.start_ns = start;
    incident.end_ns = end;
    const std::string_view name = topic ? words_.topic_name(topic) : std::string_view();
    incident.id = incident.kind + "_" +
                  hex16(stable_hash({context_.recording_id, kind, name, std::to_string(start)}));
    if (topic && *topic < context_.topics.size()) {
      incident.robot = std::string(context_.topics[*topic].robot);
    }
    return incident;
  }

  const TopicTimeline* timeline(uint32_t index) const {
    return index < context_.topics.size() ? &context_.topics[index] : nullptr;
  }
  std::string topic_text(std::optional<uint32_t> topic) const {
    return std::string(words_.topic_name(topic));
  }

  static void rhythm_evidence(Incident& incident, const Rhythm& rhythm) {
    incident.evidence["expected_period_s"] = to_seconds(rhythm.period_ns);
    incident.evidence["median_rate_hz"] = 1e9 / static_cast<double>(rhythm.period_ns);
    incident.evidence["threshold_s"] = to_seconds(rhythm.gap_ns);
  }

  static uint64_t missed_messages(int64_t silent_ns, const Rhythm& rhythm) {
    const int64_t periods = (silent_ns + rhythm.period_ns / 2) / rhythm.period_ns;
    return static_cast<uint64_t>(std::max<int64_t>(1, periods - 1));
  }

  void timing_steps(Incident& incident, bool doctor) const {
    const std::string name = topic_text(incident.topic);
    incident.actions.push_back("ros2 topic hz " + name);
    incident.actions.push_back("ros2 topic info " + name + " --verbose");
    add_node_steps(incident.actions,
                   words_.related_nodes(name, incident.start_ns, incident.end_ns, {}));
    if (doctor) incident.actions.push_back("ros2 doctor --report");
  }

  Incident gap(const Silence& s, const Rhythm& rhythm) const {
    Incident incident = make("topic_gap", s.topic, s.start_ns, s.end_ns);
    const int64_t silent = s.end_ns - s.start_ns;
    const bool sensor = is_sensor(*timeline(s.topic));
    const std::string_view severity = silent >= kLongGap ? "high" : "medium";
    incident.severity = std::string(sensor ? severity : lower_severity(severity));
    incident.count = missed_messages(silent, rhythm);
    incident.evidence["gap_s"] = to_seconds(silent);
    rhythm_evidence(incident, rhythm);
    incident.evidence["missed_messages"] = static_cast<int64_t>(incident.count);
    const std::string name = topic_text(s.topic);
    incident.summary = name + " silent for " + seconds_text(silent) + " s (expected every " +
                       seconds_text(rhythm.period_ns, 3) + " s)";
    incident.explanation =
        "No message arrived on " + name + " for " + seconds_text(silent) + " s, " +
        number::fixed(static_cast<double>(silent) / static_cast<double>(rhythm.period_ns), 1) +
        " times its usual period, while most topics went on. A pause of one topic alone "
        "usually points at its driver (a hang or a restart), its device or cable, or a QoS "
        "mismatch that drops messages before the recorder sees them; when a few topics paused "
        "together, look at what they share.";
    timing_steps(incident, true);
    return incident;
  }

  Incident stopped(const Silence& s, const Rhythm& rhythm) const {
    Incident incident = make("topic_stopped", s.topic, s.start_ns, s.end_ns);
    const int64_t silent = s.end_ns - s.start_ns;
    incident.severity = is_sensor(*timeline(s.topic)) ? "high" : "medium";
    incident.count = static_cast<uint64_t>(std::max<int64_t>(1, silent / rhythm.period_ns));
    incident.evidence["silent_s"] = to_seconds(silent);
    rhythm_evidence(incident, rhythm);
    incident.evidence["missed_messages"] = static_cast<int64_t>(incident.count);
    const std::string name = topic_text(s.topic);
    incident.summary = name + " stopped " + seconds_text(silent) +
                       " s before the end of the recording (expected every " +
                       seconds_text(rhythm.period_ns, 3) + " s)";
    incident.explanation =
        "The last message on " + name + " came " + seconds_text(silent) +
        " s before the recording ended, while other topics went on. A topic that stops for "
        "good usually means its node crashed or was shut down, its device disconnected, or "
        "its publisher was left behind after a restart.";
    timing_steps(incident, true);
    return incident;
  }

  Incident rate_drop(const RateDrop& drop, const Rhythm& rhythm) const {
    Incident incident = make("rate_drop", drop.topic, drop.start_ns, drop.end_ns);
    const int64_t span = drop.end_ns - drop.start_ns;
    incident.severity = is_sensor(*timeline(drop.topic)) ? "medium" : "low";
    incident.count = drop.messages;
    const double median_hz = 1e9 / static_cast<double>(rhythm.period_ns);
    const double rate_hz = span > 0 ? static_cast<double>(drop.messages) / to_seconds(span) : 0;
    const double lowest_hz = static_cast<double>(drop.lowest_count) / to_seconds(rhythm.window_ns);
    incident.evidence["duration_s"] = to_seconds(span);
    incident.evidence["expected_period_s"] = to_seconds(rhythm.period_ns);
    incident.evidence["median_rate_hz"] = median_hz;
    incident.evidence["rate_hz"] = rate_hz;
    incident.evidence["lowest_window_rate_hz"] = lowest_hz;
    incident.evidence["window_s"] = to_seconds(rhythm.window_ns);
    incident.evidence["messages"] = static_cast<int64_t>(drop.messages);
    const std::string name = topic_text(drop.topic);
    incident.summary = name + " fell to " + number::fixed(rate_hz, 1) + " Hz for " +
                       seconds_text(span) + " s (usually " + number::fixed(median_hz, 1) + " Hz)";
    incident.explanation =
        name + " kept publishing, but at less than half of its usual " +
        number::fixed(median_hz, 1) + " Hz for " + seconds_text(span) +
        " s. A slower stream usually means an overloaded computer (CPU or bandwidth), a "
        "driver that drops frames, or messages lost on a congested or lossy link.";
    timing_steps(incident, false);
    return incident;
  }

  Incident communication_loss(const SharedSilence& stretch, size_t rhythmic) const {
    Incident incident = make("communication_loss", std::nullopt, stretch.start_ns, stretch.end_ns);
    const int64_t span = stretch.end_ns - stretch.start_ns;
    incident.severity = stretch.topics.size() >= rhythmic ? "critical" : "high";
    incident.count = stretch.topics.size();
    JsonValue::Array silent;
    std::string listed;  // names up to about 60 characters, then "..."
    size_t named = 0;
    std::optional<std::string_view> robot;
    bool one_robot = true;
    for (uint32_t t : stretch.topics) {
      silent.emplace_back(topic_text(t));
      if (listed.size() < 60) {
        listed += (listed.empty() ? "" : ", ") + topic_text(t);
        ++named;
      }
      const std::string_view r = context_.topics[t].robot;
      if (robot && *robot != r) one_robot = false;
      robot = r;
    }
    if (named < stretch.topics.size()) listed += ", ...";
    if (one_robot && robot) incident.robot = std::string(*robot);
    incident.evidence["duration_s"] = to_seconds(span);
    incident.evidence["silent_topics"] = std::move(silent);
    incident.evidence["silent_topic_count"] = static_cast<int64_t>(stretch.topics.size());
    incident.evidence["topics_with_rhythm"] = static_cast<int64_t>(rhythmic);
    incident.summary = std::to_string(stretch.topics.size()) + " of " + std::to_string(rhythmic) +
                       " topics silent together for " + seconds_text(span) + " s (" + listed + ")";
    incident.explanation =
        "Most topics with a steady rhythm paused at the same time for " + seconds_text(span) +
        " s. When many independent drivers pause together, the cause is usually shared: the "
        "network or DDS discovery, the recorder falling behind (disk, CPU), or the whole "
        "computer stalling, rather than any one sensor.";
    incident.actions.push_back("ros2 doctor --report");
    incident.actions.push_back("ros2 multicast receive");
    for (size_t i = 0; i < stretch.topics.size() && i < 3; ++i) {
      incident.actions.push_back("ros2 topic hz " + topic_text(stretch.topics[i]));
    }
    incident.actions.push_back("ros2 node list");
    return incident;
  }

  Incident near_collision(uint32_t t, const Episode& e) const {
    Incident incident = make("near_collision", t, e.start_ns, e.end_ns);
    incident.severity = e.worst < kCriticalRange ? "critical" : "high";
    incident.count = e.count;
    incident.evidence["min_range_m"] = e.worst;
    incident.evidence["threshold_m"] = static_cast<double>(kCollisionRange);
    incident.evidence["scans"] = static_cast<int64_t>(e.count);
    incident.evidence["worst_time_ns"] = e.worst_ns;
    incident.evidence["close_readings"] = static_cast<int64_t>(e.detail[0]);
    const std::string name = topic_text(t);
    incident.summary = name + " saw an obstacle at " + number::fixed(e.worst, 2) + " m (under " +
                       number::fixed(kCollisionRange, 2) + " m) in " + std::to_string(e.count) +
                       (e.count == 1 ? " scan" : " scans") + " over " +
                       seconds_text(e.end_ns - e.start_ns) + " s";
    incident.explanation =
        "Valid LiDAR returns (finite, inside the scanner's range limits) came closer than " +
        number::fixed(kCollisionRange, 2) + " m; the closest was " + number::fixed(e.worst, 2) +
        " m. Either something came very close to the robot, the planner let it drive too close "
        "(inflation or footprint too small), or the scanner sees part of the robot itself.";
    incident.actions.push_back("ros2 topic echo " + name + " --once");
    if (auto command = words_.command_topic(incident.robot)) {
      incident.actions.push_back("ros2 topic echo " + std::string(*command));
    }
    add_node_steps(incident.actions,
                   words_.related_nodes(name, e.start_ns, e.end_ns, {"controller", "collision"}));
    return incident;
  }

  Incident localization_loss(uint32_t t, const Episode& e) const {
    Incident incident = make("localization_loss", t, e.start_ns, e.end_ns);
    incident.severity = "high";
    incident.count = e.count;
    incident.evidence["worst_confidence"] = e.worst;
    incident.evidence["threshold"] = static_cast<double>(kLowConfidence);
    incident.evidence["poses"] = static_cast<int64_t>(e.count);
    incident.evidence["worst_time_ns"] = e.worst_ns;
    const std::string name = topic_text(t);
    incident.summary = name + " confidence fell to " + number::fixed(e.worst, 2) + " (below " +
                       number::fixed(kLowConfidence, 2) + ") in " + std::to_string(e.count) +
                       (e.count == 1 ? " pose" : " poses") + " over " +
                       seconds_text(e.end_ns - e.start_ns) + " s";
    incident.explanation =
        "The pose estimate on " + name + " reported a confidence below " +
        number::fixed(kLowConfidence, 2) +
        ". The localizer is unsure where the robot is: few features to match (open or "
        "changed surroundings), a map that no longer fits, wheel slip, or a scan topic that "
        "slowed or stopped.";
    incident.actions.push_back("ros2 topic echo " + name + " --once");
    for (std::string_view scan : words_.topics_of_kind(EventKind::kLidarScan, incident.robot)) {
      incident.actions.push_back("ros2 topic hz " + std::string(scan));
      break;
    }
    if (words_.has_topic("/tf")) incident.actions.push_back("ros2 run tf2_tools view_frames");
    add_node_steps(incident.actions, words_.related_nodes(name, e.start_ns, e.end_ns,
                                                          {"amcl", "localization", "slam"}));
    return incident;
  }

  Incident oscillation(uint32_t t, const OscillationEpisode& e) const {
    Incident incident = make("oscillation", t, e.start_ns, e.end_ns);
    incident.severity = "medium";
    incident.count = e.reversals;
    incident.evidence["reversals"] = static_cast<int64_t>(e.reversals);
    incident.evidence["max_swing_m"] = e.max_swing;
    incident.evidence["step_threshold_m"] = e.step;
    incident.evidence["noise_floor_m"] = e.noise;
    incident.evidence["net_displacement_m"] = e.net;
    incident.evidence["duration_s"] = to_seconds(e.end_ns - e.start_ns);
    const std::string name = topic_text(t);
    incident.summary = name + " reversed direction " + std::to_string(e.reversals) + " times in " +
                       seconds_text(e.end_ns - e.start_ns) + " s (swings up to " +
                       number::fixed(e.max_swing, 2) + " m)";
    incident.explanation =
        "The odometry track went back and forth " + std::to_string(e.reversals) +
        " times, each swing larger than the track's noise (steps under " +
        number::fixed(e.step, 3) + " m are ignored), with a net displacement of " +
        number::fixed(e.net, 2) +
        " m. This usually means the controller is hunting (gains too high, a goal tolerance "
        "too tight) or the planner keeps switching between two paths.";
    if (auto command = words_.command_topic(incident.robot)) {
      incident.actions.push_back("ros2 topic echo " + std::string(*command));
    }
    incident.actions.push_back("ros2 topic hz " + name);
    for (const std::string& node :
         words_.related_nodes(name, e.start_ns, e.end_ns, {"controller", "planner"})) {
      incident.actions.push_back("ros2 param list " + node);
    }
    return incident;
  }

  Incident costmap_anomaly(uint32_t t, const Episode& e) const {
    Incident incident = make("costmap_anomaly", t, e.start_ns, e.end_ns);
    incident.severity = "low";
    incident.count = e.count;
    const auto current = static_cast<int64_t>(e.detail[0]);
    const auto previous = static_cast<int64_t>(e.detail[1]);
    incident.evidence["change_ratio"] = e.worst;
    incident.evidence["current_occupied"] = current;
    incident.evidence["previous_occupied"] = previous;
    incident.evidence["updates"] = static_cast<int64_t>(e.count);
    incident.evidence["worst_time_ns"] = e.worst_ns;
    const std::string name = topic_text(t);
    incident.summary = name + " occupied cells jumped from " + std::to_string(previous) + " to " +
                       std::to_string(current) + " (" + number::fixed(e.worst * 100.0, 0) +
                       "% change)";
    if (e.count > 1) incident.summary += " in " + std::to_string(e.count) + " updates";
    incident.explanation =
        "The number of occupied cells of " + name + " changed by more than " +
        number::fixed(kCostmapJump * 100.0, 0) +
        "% between two updates of the same size. A sudden change usually comes from a sensor "
        "glitch (a spurious or missing scan), a costmap that was cleared or reset, or a "
        "localization jump that shifted the obstacles.";
    for (std::string_view scan : words_.topics_of_kind(EventKind::kLidarScan, incident.robot)) {
      incident.actions.push_back("ros2 topic hz " + std::string(scan));
    }
    incident.actions.push_back("ros2 topic info " + name + " --verbose");
    add_node_steps(incident.actions, words_.related_nodes(name, e.start_ns, e.end_ns, {}));
    return incident;
  }

  Incident navigation_deadlock(uint32_t t, const DeadlockEpisode& e) const {
    Incident incident = make("navigation_deadlock", t, e.start_ns, e.end_ns);
    incident.severity = "high";
    incident.count = e.decisions;
    const double progress = distance(e.from, e.to);
    incident.evidence["decisions"] = static_cast<int64_t>(e.decisions);
    incident.evidence["progress_m"] = progress;
    incident.evidence["progress_threshold_m"] = kDeadlockProgress;
    incident.evidence["duration_s"] = to_seconds(e.end_ns - e.start_ns);
    const std::string name = topic_text(t);
    incident.summary = name + " replanned " + std::to_string(e.decisions) + " times in " +
                       seconds_text(e.end_ns - e.start_ns) + " s while the robot moved " +
                       number::fixed(progress, 2) + " m";
    incident.explanation =
        "The planner kept producing new plans on " + name +
        " while the robot made almost no "
        "progress. The robot is stuck: an obstacle or a closed passage blocks every path, the "
        "goal is unreachable, or recovery behaviours keep failing.";
    incident.actions.push_back("ros2 topic echo " + name + " --once");
    incident.actions.push_back("ros2 action list -t");
    add_node_steps(incident.actions,
                   words_.related_nodes(name, e.start_ns, e.end_ns,
                                        {"planner", "navigator", "behavior", "bt"}));
    return incident;
  }

 private:
  const IncidentContext& context_;
  Words words_;
};

// ---- The pass over the events ---------------------------------------------------------------

struct DecodedFindings {
  std::vector<std::pair<uint32_t, Episode>> near, localization, costmap;
  std::vector<std::pair<uint32_t, DeadlockEpisode>> deadlocks;
  std::vector<std::pair<uint32_t, OscillationEpisode>> oscillations;
};

// Per robot: the topic its position comes from (first odometry topic, else first pose topic).
std::vector<std::optional<uint32_t>> position_topics(const IncidentContext& context,
                                                     std::vector<uint32_t>& robot_of_topic) {
  std::vector<std::string_view> robots;
  robot_of_topic.assign(context.topics.size(), 0);
  for (size_t t = 0; t < context.topics.size(); ++t) {
    const std::string_view robot = context.topics[t].robot;
    auto found = std::find(robots.begin(), robots.end(), robot);
    if (found == robots.end()) found = robots.insert(robots.end(), robot);
    robot_of_topic[t] = static_cast<uint32_t>(found - robots.begin());
  }
  std::vector<std::optional<uint32_t>> chosen(robots.size());
  for (EventKind kind : {EventKind::kOdometryUpdate, EventKind::kRobotPose}) {
    for (size_t t = 0; t < context.topics.size(); ++t) {
      auto& slot = chosen[robot_of_topic[t]];
      if (!slot && context.topics[t].kind == kind) slot = static_cast<uint32_t>(t);
    }
  }
  return chosen;
}

std::optional<Position> position_of(const MissionEvent& event) {
  if (const auto* odometry = event.get_if<kind::OdometryUpdate>()) {
    return Position{odometry->data.pose.x, odometry->data.pose.y};
  }
  if (const auto* pose = event.get_if<kind::RobotPose>())
    return Position{pose->pose.x, pose->pose.y};
  return std::nullopt;
}

DecodedFindings scan_events(const IncidentContext& context) {
  const size_t topic_count = context.topics.size();
  const size_t slots = topic_count + 1;  // the last: events without a known topic
  const auto slot_of = [&](size_t i) -> uint32_t {
    if (i < context.event_topics.size() && context.event_topics[i] < topic_count) {
      return context.event_topics[i];
    }
    return static_cast<uint32_t>(topic_count);
  };
  std::vector<uint32_t> robot_of_topic;
  const std::vector<std::optional<uint32_t>> position_topic =
      position_topics(context, robot_of_topic);
  std::vector<std::optional<Position>> robot_position(position_topic.size());

  DecodedFindings found;
  std::vector<SmallestTracker> near(slots, SmallestTracker(kSmaller));
  std::vector<SmallestTracker> localization(slots, SmallestTracker(kSmaller));
  std::vector<LargestTracker> costmap(slots, LargestTracker(kLarger));
  std::vector<CostmapState> costmap_state(slots);
  std::vector<OdometryTrack> odometry(slots);
  std::vector<std::vector<DecisionSample>> decisions(slots);  // ring of the last few
  std::vector<size_t> decision_next(slots, 0);
  std::vector<std::optional<DeadlockEpisode>> deadlock(slots);
  std::vector<Episode> closed;

  const auto take = [&](auto& into, uint32_t slot) {
    for (Episode& e : closed) into.emplace_back(slot, e);
    closed.clear();
  };

  for (size_t i = 0; i < context.events.size(); ++i) {
    const MissionEvent& event = context.events[i];
    const uint32_t slot = slot_of(i);
    switch (event.kind()) {
      case EventKind::kLidarScan: {
        const auto& scan = event.get_if<kind::LidarScan>()->data;
        if (auto minimum = valid_minimum(scan); minimum && minimum->range < kCollisionRange) {
          near[slot].add(event_ns(event), minimum->range,
                         {static_cast<double>(minimum->close_readings), 0, 0}, closed);
          take(found.near, slot);
        }
        break;
      }
      case EventKind::kRobotPose: {
        const auto* pose = event.get_if<kind::RobotPose>();
        if (pose->confidence && *pose->confidence < kLowConfidence) {
          localization[slot].add(event_ns(event), *pose->confidence, {}, closed);
          take(found.localization, slot);
        }
        break;
      }
      case EventKind::kOdometryUpdate:
        if (i <= std::numeric_limits<uint32_t>::max()) {
          odometry[slot].add(static_cast<uint32_t>(i),
                             event.get_if<kind::OdometryUpdate>()->data.pose);
        }
        break;
      case EventKind::kCostmapUpdate: {
        const Costmap& map = event.get_if<kind::CostmapUpdate>()->data;
        const uint64_t current = occupied_cells(map.data);
        CostmapState& state = costmap_state[slot];
        if (state.has_previous && state.previous != 0 && state.width == map.width &&
            state.height == map.height) {
          const uint64_t change =
              current > state.previous ? current - state.previous : state.previous - current;
          const double ratio = static_cast<double>(change) / static_cast<double>(state.previous);
          if (ratio > kCostmapJump && change >= kMinCostmapCellChange) {
            costmap[slot].add(
                event_ns(event), ratio,
                {static_cast<double>(current), static_cast<double>(state.previous), 0}, closed);
            take(found.costmap, slot);
          }
        }
        state = {true, current, map.width, map.height};
        break;
      }
      case EventKind::kNavigationDecision: {
        std::optional<Position> position;
        if (slot < topic_count) position = robot_position[robot_of_topic[slot]];
        auto& ring = decisions[slot];
        const DecisionSample sample{event_ns(event), position};
        size_t& next = decision_next[slot];
        if (ring.size() < kDeadlockDecisions) {
          ring.push_back(sample);
        } else {
          ring[next] = sample;
        }
        next = (next + 1) % kDeadlockDecisions;
        auto& open = deadlock[slot];
        bool stuck = false;
        if (ring.size() == kDeadlockDecisions) {
          const DecisionSample& oldest = ring[next];
          stuck = oldest.position && position &&
                  distance(*oldest.position, *position) < kDeadlockProgress;
          if (stuck && !open) {
            open = DeadlockEpisode{oldest.t, sample.t, kDeadlockDecisions - 1, *oldest.position,
                                   *position};
          }
        }
        if (stuck) {
          open->end_ns = sample.t;
          open->to = *position;
          ++open->decisions;
        } else if (open) {
          found.deadlocks.emplace_back(slot, *open);
          open.reset();
        }
        break;
      }
      default:
        break;
    }
    if (slot < topic_count) {
      const uint32_t robot = robot_of_topic[slot];
      if (position_topic[robot] == slot) {
        if (auto position = position_of(event)) robot_position[robot] = position;
      }
    }
  }
  for (uint32_t slot = 0; slot < slots; ++slot) {
    near[slot].close(closed);
    take(found.near, slot);
    localization[slot].close(closed);
    take(found.localization, slot);
    costmap[slot].close(closed);
    take(found.costmap, slot);
    if (deadlock[slot]) found.deadlocks.emplace_back(slot, *deadlock[slot]);
    for (const OscillationEpisode& e : oscillations(context.events, odometry[slot])) {
      found.oscillations.emplace_back(slot, e);
    }
  }
  return found;
}

std::optional<uint32_t> as_topic(uint32_t slot, size_t topic_count) {
  if (slot < topic_count) return slot;
  return std::nullopt;
}

}  // namespace

std::vector<Incident> find_incidents(const IncidentContext& context) {
  const size_t topic_count = context.topics.size();
  std::vector<std::optional<Rhythm>> rhythms(topic_count);
  std::vector<Silence> silences;
  std::vector<RateDrop> drops;
  std::vector<int64_t> scratch;
  size_t rhythmic = 0;
  for (uint32_t t = 0; t < topic_count; ++t) {
    const std::span<const int64_t> times = context.topics[t].times_ns;
    rhythms[t] = measure_rhythm(times, scratch);
    if (!rhythms[t]) continue;
    ++rhythmic;
    TopicSweep(t, times, *rhythms[t]).run(silences, drops);
  }
  // The end is the last message of a topic with a rhythm: log lines written while the nodes
  // shut down before the recorder do not make every sensor "stopped".
  std::optional<int64_t> recording_end;
  for (uint32_t t = 0; t < topic_count; ++t) {
    if (!rhythms[t]) continue;
    const int64_t last = context.topics[t].times_ns.back();
    recording_end = std::max(recording_end.value_or(last), last);
  }
  for (uint32_t t = 0; t < topic_count; ++t) {
    if (!rhythms[t]) continue;
    const int64_t last = context.topics[t].times_ns.back();
    if (*recording_end - last > rhythms[t]->gap_ns) {
      silences.push_back({t, last, *recording_end, true, false});
    }
  }
  scratch = {};
  const std::vector<SharedSilence> shared = shared_silences(silences, rhythmic, topic_count);

  const Builder builder(context);
  std::vector<Incident> incidents;
  for (const Silence& s : silences) {
    if (s.folded) continue;
    incidents.push_back(s.stopped ? builder.stopped(s, *rhythms[s.topic])
                                  : builder.gap(s, *rhythms[s.topic]));
  }
  for (const RateDrop& drop : drops)
    incidents.push_back(builder.rate_drop(drop, *rhythms[drop.topic]));
  for (const SharedSilence& stretch : shared) {
    incidents.push_back(builder.communication_loss(stretch, rhythmic));
  }

  const DecodedFindings decoded = scan_events(context);
  for (const auto& [slot, e] : decoded.near) {
    incidents.push_back(builder.near_collision(slot, e));
  }
  for (const auto& [slot, e] : decoded.localization) {
    incidents.push_back(builder.localization_loss(slot, e));
  }
  for (const auto& [slot, e] : decoded.costmap) {
    incidents.push_back(builder.costmap_anomaly(slot, e));
  }
  for (const auto& [slot, e] : decoded.oscillations) {
    incidents.push_back(builder.oscillation(slot, e));
  }
  for (const auto& [slot, e] : decoded.deadlocks) {
    incidents.push_back(builder.navigation_deadlock(slot, e));
  }
  for (Incident& incident : incidents) {
    if (incident.topic) incident.topic = as_topic(*incident.topic, topic_count);
  }
  std::sort(incidents.begin(), incidents.end(), [](const Incident& a, const Incident& b) {
    const auto topic_key = [](const Incident& i) {
      return i.topic ? static_cast<int64_t>(*i.topic) : int64_t{-1};
    };
    if (a.start_ns != b.start_ns) return a.start_ns < b.start_ns;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (topic_key(a) != topic_key(b)) return topic_key(a) < topic_key(b);
    if (a.end_ns != b.end_ns) return a.end_ns < b.end_ns;
    return a.id < b.id;
  });
  return incidents;
}

// ---- Evidence around a time -----------------------------------------------------------------

namespace {

struct RecordingSpan {
  std::optional<int64_t> first, last;
};
RecordingSpan recording_span(const IncidentContext& context) {
  RecordingSpan span;
  for (const TopicTimeline& topic : context.topics) {
    if (topic.times_ns.empty()) continue;
    span.first = std::min(span.first.value_or(topic.times_ns.front()), topic.times_ns.front());
    span.last = std::max(span.last.value_or(topic.times_ns.back()), topic.times_ns.back());
  }
  return span;
}

// Messages per second over [from, to), clipped to the recording; null when nothing is left.
JsonValue rate_between(std::span<const int64_t> times, int64_t from, int64_t to,
                       const RecordingSpan& span, bool closed_at_start) {
  from = std::max(from, *span.first);
  to = std::min(to, *span.last);
  if (to <= from) return nullptr;
  const size_t begin = closed_at_start ? index_at_or_after(times, from) : index_after(times, from);
  const size_t end = closed_at_start ? index_at_or_after(times, to) : index_after(times, to);
  return static_cast<double>(end - begin) / to_seconds(to - from);
}

std::string level_text(uint8_t level) {
  if (level >= 50) return "FATAL";
  if (level >= 40) return "ERROR";
  if (level >= 30) return "WARN";
  if (level >= 20) return "INFO";
  return "DEBUG";
}
std::string diagnostic_level_text(uint8_t level) {
  switch (level) {
    case 0:
      return "OK";
    case 1:
      return "WARN";
    case 2:
      return "ERROR";
    case 3:
      return "STALE";
    default:
      return std::to_string(level);
  }
}

struct Ranked {
  int score;
  std::string text;
};

class Evidencer {
 public:
  explicit Evidencer(const IncidentContext& context) : context_(context) {}

  JsonValue::Object around(int64_t start, int64_t end, const Incident* incident) const {
    JsonValue::Object out;
    std::vector<Ranked> findings;
    const RecordingSpan span = recording_span(context_);
    std::vector<uint32_t> involved;
    // An incident of another recording may name a topic this one lacks.
    const bool known_topic =
        incident && incident->topic && *incident->topic < context_.topics.size();
    if (known_topic) involved.push_back(*incident->topic);
    if (incident && incident->kind == "communication_loss") {
      const auto found = incident->evidence.find("silent_topics");
      if (found != incident->evidence.end()) {
        if (const auto* names = std::get_if<JsonValue::Array>(&found->second.storage())) {
          for (const JsonValue& name : *names) {
            if (const auto* text = std::get_if<std::string>(&name.storage())) {
              for (uint32_t t = 0; t < context_.topics.size(); ++t) {
                if (context_.topics[t].name == *text) involved.push_back(t);
              }
            }
          }
        }
      }
    }
    const bool timing_incident =
        incident && (incident->kind == "topic_gap" || incident->kind == "topic_stopped" ||
                     incident->kind == "rate_drop" || incident->kind == "communication_loss");
    topics_section(out, findings, start, end, span, involved, timing_incident);
    logs_section(out, findings, start, end);
    diagnostics_section(out, findings, start, end);
    robot_section(out, findings, start, incident);

    std::stable_sort(findings.begin(), findings.end(),
                     [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
    JsonValue::Array ranked;
    for (size_t i = 0; i < findings.size(); ++i) {
      ranked.push_back(
          JsonValue::Object{{"rank", static_cast<int64_t>(i + 1)}, {"text", findings[i].text}});
    }
    out["findings"] = std::move(ranked);
    out["window_s"] = to_seconds(kWhyWindow);
    out["start_ns"] = start;
    out["end_ns"] = end;
    if (incident) {
      out["incident"] = JsonValue::Object{
          {"id", incident->id},
          {"kind", incident->kind},
          {"topic", known_topic ? JsonValue(std::string(context_.topics[*incident->topic].name))
                                : JsonValue(nullptr)},
          {"start_ns", incident->start_ns},
          {"end_ns", incident->end_ns},
          {"severity", incident->severity},
          {"summary", incident->summary}};
    } else {
      out["incident"] = nullptr;
    }
    return out;
  }

 private:
  void topics_section(JsonValue::Object& out, std::vector<Ranked>& findings, int64_t start,
                      int64_t end, const RecordingSpan& span, const std::vector<uint32_t>& involved,
                      bool timing_incident) const {
    JsonValue::Array rows, paused, kept;
    if (!span.first) {
      out["topics"] = std::move(rows);
      out["paused"] = std::move(paused);
      out["kept_publishing"] = std::move(kept);
      return;
    }
    std::vector<int64_t> scratch;
    struct Row {
      uint32_t topic;
      int order;
      JsonValue::Object fields;
    };
    std::vector<Row> ordered;
    for (uint32_t t = 0; t < context_.topics.size(); ++t) {
      const TopicTimeline& topic = context_.topics[t];
      if (topic.times_ns.empty()) continue;
      const std::optional<Rhythm> rhythm = measure_rhythm(topic.times_ns, scratch);
      const uint64_t during = end > start ? count_in(topic.times_ns, start + 1, end - 1) : 0;
      const bool alive = topic.times_ns.front() <= start && topic.times_ns.back() >= start;
      const bool is_involved = std::find(involved.begin(), involved.end(), t) != involved.end();
      JsonValue pause_state = nullptr;
      if (rhythm && alive && end > start) {
        // A topic a timing incident names fell silent within it, by the incident's own rule, even
        // if its last message came after the incident's start; a topic whose content was at
        // fault (an obstacle in its scans) is judged by its messages like any other.
        const bool silent = (is_involved && timing_incident) ||
                            (during == 0 && end - start > 2 * rhythm->period_ns);
        pause_state = silent;
        (silent ? paused : kept).emplace_back(std::string(topic.name));
      }
      JsonValue::Object row{
          {"topic", std::string(topic.name)},
          {"rate_before_hz", rate_between(topic.times_ns, start - kWhyWindow, start, span, true)},
          {"rate_after_hz", rate_between(topic.times_ns, end, end + kWhyWindow, span, false)},
          {"messages_during", static_cast<int64_t>(during)},
          {"median_rate_hz",
           rhythm ? JsonValue(1e9 / static_cast<double>(rhythm->period_ns)) : JsonValue(nullptr)},
          {"paused", pause_state},
          {"involved", is_involved}};
      const bool is_paused = pause_state == JsonValue(true);
      ordered.push_back({t, is_involved ? 0 : (is_paused ? 1 : 2), std::move(row)});
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Row& a, const Row& b) { return a.order < b.order; });
    for (Row& row : ordered) rows.emplace_back(std::move(row.fields));
    if (end > start && !paused.empty()) {
      const size_t judged = paused.size() + kept.size();
      if (paused.size() <= 1 && !kept.empty()) {
        const std::string who =
            paused.empty() ? std::string("no topic") : std::get<std::string>(paused[0].storage());
        findings.push_back({90, "only " + who + " paused; " + std::to_string(kept.size()) +
                                    " other topics kept publishing: one driver, device or link, "
                                    "not the whole system"});
      } else if (2 * paused.size() > judged) {
        findings.push_back({90, std::to_string(paused.size()) + " of " + std::to_string(judged) +
                                    " topics paused together: the recorder, the network or the "
                                    "computer stalled, not one driver"});
      } else if (paused.size() > 1) {
        findings.push_back({80, std::to_string(paused.size()) + " of " + std::to_string(judged) +
                                    " topics paused together: look for what they share (one "
                                    "driver, one computer, one network link)"});
      }
    }
    out["topics"] = std::move(rows);
    out["paused"] = std::move(paused);
    out["kept_publishing"] = std::move(kept);
  }

  void logs_section(JsonValue::Object& out, std::vector<Ranked>& findings, int64_t start,
                    int64_t end) const {
    JsonValue::Array logs;
    if (context_.observations != nullptr) {
      const auto& all = context_.observations->logs;
      const auto first =
          std::lower_bound(all.begin(), all.end(), start - kWhyWindow,
                           [](const LogEntry& log, int64_t t) { return log.time_ns < t; });
      std::vector<const LogEntry*> chosen;
      for (auto it = first; it != all.end() && it->time_ns <= std::max(start, end); ++it) {
        if (it->level >= 30) chosen.push_back(&*it);
      }
      constexpr size_t kMaxLogs = 50;
      if (chosen.size() > kMaxLogs) {
        chosen.erase(chosen.begin(), chosen.end() - static_cast<ptrdiff_t>(kMaxLogs));
      }
      std::vector<const LogEntry*> telling = chosen;
      std::stable_sort(telling.begin(), telling.end(), [&](const LogEntry* a, const LogEntry* b) {
        if (a->level != b->level) return a->level > b->level;
        return std::abs(a->time_ns - start) < std::abs(b->time_ns - start);
      });
      for (size_t i = 0; i < telling.size() && i < 3; ++i) {
        const LogEntry& log = *telling[i];
        findings.push_back({50 + log.level / 2, Words::node_name(log.node) + " logged " +
                                                    level_text(log.level) + " " +
                                                    when(log.time_ns, start) + ": " + log.message});
      }
      for (const LogEntry* log : chosen) {
        logs.push_back(JsonValue::Object{{"time_ns", log->time_ns},
                                         {"level", static_cast<int64_t>(log->level)},
                                         {"level_text", level_text(log->level)},
                                         {"node", log->node},
                                         {"message", log->message},
                                         {"seconds_from_start", to_seconds(log->time_ns - start)}});
      }
    }
    out["logs"] = std::move(logs);
  }

  void diagnostics_section(JsonValue::Object& out, std::vector<Ranked>& findings, int64_t start,
                           int64_t end) const {
    JsonValue::Array changes;
    if (context_.observations != nullptr) {
      std::map<std::string_view, uint8_t> previous;
      for (const DiagnosticStatus& status : context_.observations->diagnostics) {
        if (status.time_ns > std::max(start, end)) break;
        const auto found = previous.find(status.name);
        const bool changed =
            found == previous.end() ? status.level != 0 : found->second != status.level;
        if (changed && status.time_ns >= start - kWhyWindow) {
          const JsonValue was = found == previous.end()
                                    ? JsonValue(nullptr)
                                    : JsonValue(diagnostic_level_text(found->second));
          changes.push_back(
              JsonValue::Object{{"time_ns", status.time_ns},
                                {"name", status.name},
                                {"level", static_cast<int64_t>(status.level)},
                                {"level_text", diagnostic_level_text(status.level)},
                                {"previous_level_text", was},
                                {"message", status.message},
                                {"hardware_id", status.hardware_id},
                                {"seconds_from_start", to_seconds(status.time_ns - start)}});
          if (status.level != 0) {
            findings.push_back({60 + 5 * status.level, "diagnostic '" + status.name + "' went " +
                                                           diagnostic_level_text(status.level) +
                                                           " " + when(status.time_ns, start) +
                                                           ": " + status.message});
          }
        }
        previous[status.name] = status.level;
      }
    }
    out["diagnostics"] = std::move(changes);
  }

  void robot_section(JsonValue::Object& out, std::vector<Ranked>& findings, int64_t start,
                     const Incident* incident) const {
    std::string_view robot;
    if (incident && !incident->robot.empty()) {
      robot = incident->robot;
    } else if (incident && incident->topic && *incident->topic < context_.topics.size()) {
      robot = context_.topics[*incident->topic].robot;
    } else if (!context_.topics.empty()) {
      robot = context_.topics.front().robot;
    }
    std::vector<uint32_t> robot_of_topic;
    const auto position_topic = position_topics(context_, robot_of_topic);
    std::optional<uint32_t> source;
    for (uint32_t t = 0; t < context_.topics.size(); ++t) {
      if (context_.topics[t].robot == robot) {
        source = position_topic[robot_of_topic[t]];
        break;
      }
    }
    JsonValue::Object section{{"robot", std::string(robot)}};
    const std::optional<size_t> nearest = source ? nearest_event(*source, start) : std::nullopt;
    if (!nearest) {
      section["position"] = nullptr;
      section["speed_m_s"] = nullptr;
      out["robot"] = std::move(section);
      return;
    }
    const MissionEvent& event = context_.events[*nearest];
    const Position at = *position_of(event);
    // How far the positions moved over the last stretch of the track.
    std::optional<double> moved;
    if (auto before = nearest_event(*source, event_ns(event) - kSpeedSpan, true)) {
      const int64_t dt = event_ns(event) - event_ns(context_.events[*before]);
      if (dt > 0) moved = distance(at, *position_of(context_.events[*before])) / to_seconds(dt);
    }
    std::optional<double> speed = moved;
    if (const auto* odometry = event.get_if<kind::OdometryUpdate>()) {
      speed = std::hypot(odometry->data.twist_linear[0], odometry->data.twist_linear[1]);
      // A driver that leaves the twist empty does not make a moving robot stand still.
      if (*speed < kStandingStill && moved && *moved >= kStandingStill) speed = moved;
    }
    section["topic"] = std::string(context_.topics[*source].name);
    section["time_ns"] = event_ns(event);
    section["position"] = JsonValue::Object{{"x", at.x}, {"y", at.y}};
    section["speed_m_s"] = speed ? JsonValue(*speed) : JsonValue(nullptr);
    std::string text = std::string(robot.empty() ? "the robot" : robot);
    if (speed) {
      text += *speed < kStandingStill ? " was standing still"
                                      : " was moving at " + number::fixed(*speed, 2) + " m/s";
    } else {
      text += " was";
    }
    text += " at (" + number::fixed(at.x, 2) + ", " + number::fixed(at.y, 2) + ") on " +
            std::string(context_.topics[*source].name);
    const bool motion_kind =
        incident &&
        (incident->kind == "near_collision" || incident->kind == "oscillation" ||
         incident->kind == "navigation_deadlock" || incident->kind == "localization_loss");
    findings.push_back({motion_kind ? 85 : 30, std::move(text)});
    out["robot"] = std::move(section);
  }

  // The event of the topic nearest in time to t (at or before t only, if asked); the earlier on
  // ties.
  std::optional<size_t> nearest_event(uint32_t topic, int64_t t, bool before_only = false) const {
    const auto& events = context_.events;
    const auto topic_of = [&](size_t i) {
      return i < context_.event_topics.size() ? context_.event_topics[i] : UINT32_MAX;
    };
    const size_t pivot = static_cast<size_t>(
        std::lower_bound(events.begin(), events.end(), t,
                         [](const MissionEvent& e, int64_t x) { return event_ns(e) < x; }) -
        events.begin());
    std::optional<size_t> below, above;
    for (size_t i = std::min(pivot + 1, events.size()); i-- > 0;) {
      if (topic_of(i) == topic && event_ns(events[i]) <= t) {
        below = i;
        break;
      }
    }
    if (!before_only) {
      for (size_t i = pivot; i < events.size(); ++i) {
        if (topic_of(i) == topic && event_ns(events[i]) >= t) {
          above = i;
          break;
        }
      }
    }
    if (!below) return above;
    if (!above) return below;
    return t - event_ns(events[*below]) <= event_ns(events[*above]) - t ? below : above;
  }

  static std::string when(int64_t t, int64_t start) {
    const int64_t delta = t - start;
    if (delta < 0) return seconds_text(-delta) + " s before";
    if (delta == 0) return "at the start";
    return seconds_text(delta) + " s after the start";
  }

  const IncidentContext& context_;
};

}  // namespace

JsonValue why(const IncidentContext& context, const Incident& incident) {
  return Evidencer(context).around(incident.start_ns, incident.end_ns, &incident);
}

std::optional<size_t> nearest_incident(std::span<const Incident> incidents, int64_t time_ns) {
  std::optional<size_t> best;
  Int128 best_distance = 0;
  for (size_t i = 0; i < incidents.size(); ++i) {
    const Incident& incident = incidents[i];
    Int128 d = 0;
    if (time_ns < incident.start_ns) d = static_cast<Int128>(incident.start_ns) - time_ns;
    if (time_ns > incident.end_ns) d = static_cast<Int128>(time_ns) - incident.end_ns;
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

JsonValue why_at(const IncidentContext& context, std::span<const Incident> incidents,
                 int64_t time_ns) {
  const std::optional<size_t> nearest = nearest_incident(incidents, time_ns);
  const Evidencer evidencer(context);
  JsonValue::Object object =
      nearest ? evidencer.around(incidents[*nearest].start_ns, incidents[*nearest].end_ns,
                                 &incidents[*nearest])
              : evidencer.around(time_ns, time_ns, nullptr);
  object["asked_ns"] = time_ns;
  double distance_s = 0;
  if (nearest) {
    const Incident& incident = incidents[*nearest];
    if (time_ns < incident.start_ns) distance_s = to_seconds(incident.start_ns - time_ns);
    if (time_ns > incident.end_ns) distance_s = to_seconds(time_ns - incident.end_ns);
  }
  object["distance_s"] = distance_s;
  return object;
}

namespace {
// The rule that reads a kind's decoded content.
const char* decoded_rule(EventKind kind) {
  switch (kind) {
    case EventKind::kLidarScan:
      return "near_collision";
    case EventKind::kRobotPose:
      return "localization_loss";
    case EventKind::kOdometryUpdate:
      return "oscillation";
    case EventKind::kCostmapUpdate:
      return "costmap_anomaly";
    case EventKind::kNavigationDecision:
      return "navigation_deadlock";
    default:
      return nullptr;
  }
}
}  // namespace

JsonValue checked_summary(const IncidentContext& context) {
  std::vector<int64_t> scratch;
  JsonValue::Array timing, irregular, skipped;
  JsonValue::Object by_rule;
  std::map<std::string, JsonValue::Array> rule_topics;
  size_t with_messages = 0, decoded_sensors = 0;
  std::vector<std::string> skipped_types;
  for (const TopicTimeline& topic : context.topics) {
    const std::string name(topic.name);
    if (!topic.times_ns.empty()) ++with_messages;
    if (measure_rhythm(topic.times_ns, scratch)) {
      timing.emplace_back(name);
    } else if (!topic.times_ns.empty()) {
      irregular.push_back(JsonValue::Object{
          {"topic", name},
          {"messages", static_cast<int64_t>(topic.times_ns.size())},
          {"reason", topic.times_ns.size() < kMinRhythmMessages
                         ? "fewer than " + std::to_string(kMinRhythmMessages) + " messages"
                         : std::string("no steady rhythm")}});
    }
    if (topic.became == "skipped" || (topic.became.empty() && !topic.kind)) {
      skipped.emplace_back(name);
      const std::string type(topic.type);
      if (std::find(skipped_types.begin(), skipped_types.end(), type) == skipped_types.end()) {
        skipped_types.push_back(type);
      }
    }
    if (!topic.kind || !topic.decoded) continue;
    ++decoded_sensors;
    if (const char* rule = decoded_rule(*topic.kind)) rule_topics[rule].emplace_back(name);
  }
  const size_t timing_count = timing.size();
  rule_topics["timing"] = std::move(timing);
  for (auto& [rule, names] : rule_topics) by_rule[rule] = std::move(names);

  std::string text;
  bool nothing = false;
  if (with_messages == 0) {
    nothing = true;
    text = "nothing could be checked: the recording has no messages";
  } else if (skipped.size() == context.topics.size()) {
    std::string types;
    for (const std::string& type : skipped_types) types += (types.empty() ? "" : ", ") + type;
    const std::string all =
        (context.topics.size() == 1
             ? std::string("its one topic was")
             : "all " + std::to_string(context.topics.size()) + " topics were") +
        " skipped (message types not read: " + types + ")";
    if (timing_count == 0) {
      nothing = true;
      text = "nothing could be checked: " + all;
    } else {
      text = "no sensor could be checked: " + all + "; only the timing of " +
             std::to_string(timing_count) + (timing_count == 1 ? " topic" : " topics") +
             " was checked";
    }
  } else {
    text = "checked " + std::to_string(with_messages) +
           (with_messages == 1 ? " topic, " : " topics, ") + std::to_string(decoded_sensors) +
           (decoded_sensors == 1 ? " decoded sensor" : " decoded sensors");
  }
  return JsonValue::Object{{"text", text},
                           {"nothing_checked", nothing},
                           {"topics", static_cast<int64_t>(with_messages)},
                           {"topics_with_rhythm", static_cast<int64_t>(timing_count)},
                           {"decoded_sensors", static_cast<int64_t>(decoded_sensors)},
                           {"skipped", std::move(skipped)},
                           {"without_rhythm", std::move(irregular)},
                           {"rules", std::move(by_rule)}};
}

std::optional<int64_t> gap_after_ns(std::span<const int64_t> times_ns) {
  std::vector<int64_t> scratch;
  const std::optional<Rhythm> rhythm = measure_rhythm(times_ns, scratch);
  if (!rhythm) return std::nullopt;
  return rhythm->gap_ns;
}

}  // namespace vantorel::core
