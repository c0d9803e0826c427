// oscillation: direction reversals of the odometry track larger than its noise. The track is
// cut into steps of at least h = max(min_reversal_step, min(2 x noise, max_noise_floor)), where
// noise is the median length of the track's second differences (jitter shows there, smooth
// motion does not); a reversal is a step pointing back (negative dot product) from the one
// before. Reversals closer than reversal_gap form an episode, reported from min_reversals on.
// A robot hunting for its heading stays in place: its yaw rate flipping sign above the standing
// noise, min_yaw_flips times within yaw_flip_window, is an oscillation too.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

struct OscillationEpisode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t reversals = 0;
  double max_swing = 0;
  double step = 0, noise = 0;
  double net = 0;
};

// The odometry of one topic as the event pass collects it: where its events are, and the
// lengths of the track's second differences.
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
                                             OdometryTrack& track, const IncidentSettings& s) {
  std::vector<OscillationEpisode> found;
  const std::span<const uint32_t> indices = track.indices();
  if (indices.size() < 3) return found;
  const auto position = [&](uint32_t i) {
    const Pose& pose = events[i].get_if<kind::OdometryUpdate>()->data.pose;
    return Position{pose.x, pose.y};
  };
  const double noise = track.noise();
  const double step = std::max(s.min_reversal_step_m, std::min(2 * noise, s.max_noise_floor_m));

  Position anchor = position(indices[0]);
  int64_t anchor_ns = event_ns(events[indices[0]]);
  std::optional<Position> last_step;
  double leg = 0;
  std::optional<OscillationEpisode> open;
  Position open_from, open_to;
  const auto close = [&] {
    if (open && open->reversals >= s.min_reversals) {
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
      if (open && anchor_ns - open->end_ns >= s.reversal_gap_ns) close();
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

// What to look at: the commands, the odometry's rate and the controller's parameters.
void add_actions(const Analysis& a, Incident& incident, const std::string& name) {
  if (auto command = a.words().command_topic(incident.robot)) {
    incident.actions.push_back("ros2 topic echo " + shell_word(*command));
  }
  incident.actions.push_back("ros2 topic hz " + shell_word(name));
  for (const std::string& node : a.words().related_nodes(name, incident.start_ns, incident.end_ns,
                                                         {"controller", "planner"})) {
    incident.actions.push_back("ros2 param list " + shell_word(node));
  }
}

struct YawEpisode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t flips = 0;
  double max_rate = 0;
  Position from, to;  // where the robot was at the first and last flip
};

// Sign flips of one topic's yaw rate, grouped into episodes as they come.
class YawFlips {
 public:
  void add(int64_t t, double rate, Position at, const IncidentSettings& s,
           std::vector<YawEpisode>& out) {
    if (!(std::abs(rate) > s.yaw_rate_floor)) return;
    const bool positive = rate > 0;
    const bool flip = sign_.has_value() && *sign_ != positive;
    sign_ = positive;
    peak_ = std::max(peak_, std::abs(rate));
    if (!flip) return;
    while (!recent_.empty() && t - recent_.front().first > s.yaw_flip_window_ns) {
      recent_.pop_front();
    }
    recent_.emplace_back(t, at);
    if (open_ && t - open_->end_ns > s.yaw_flip_window_ns) close(out);
    if (recent_.size() < s.min_yaw_flips) {
      if (!open_) peak_ = std::abs(rate);
      return;
    }
    if (!open_) {
      open_ =
          YawEpisode{recent_.front().first, t, recent_.size() - 1, 0, recent_.front().second, at};
    }
    open_->end_ns = t;
    open_->to = at;
    ++open_->flips;
    open_->max_rate = std::max(open_->max_rate, peak_);
  }
  void close(std::vector<YawEpisode>& out) {
    if (open_) out.push_back(*open_);
    open_.reset();
  }

 private:
  std::optional<bool> sign_;
  double peak_ = 0;
  std::deque<std::pair<int64_t, Position>> recent_;
  std::optional<YawEpisode> open_;
};

Incident build_yaw(const Analysis& a, uint32_t t, const YawEpisode& e) {
  Incident incident = a.make("oscillation", t, e.start_ns, e.end_ns);
  incident.severity = "medium";
  incident.count = e.flips;
  incident.evidence["yaw_flips"] = static_cast<int64_t>(e.flips);
  incident.evidence["max_yaw_rate_rad_s"] = e.max_rate;
  incident.evidence["yaw_rate_floor_rad_s"] = a.settings().yaw_rate_floor;
  incident.evidence["net_displacement_m"] = distance(e.from, e.to);
  incident.evidence["duration_s"] = to_seconds(e.end_ns - e.start_ns);
  const std::string name = a.topic_text(t);
  incident.summary = name + " yaw rate flipped sign " + std::to_string(e.flips) + " times in " +
                     seconds_text(e.end_ns - e.start_ns) + " s (up to " +
                     number::fixed(e.max_rate, 2) + " rad/s) while the robot moved " +
                     number::fixed(distance(e.from, e.to), 2) + " m";
  incident.explanation =
      "The robot turned left and right in turn " + std::to_string(e.flips) +
      " times, each turn faster than " + number::fixed(a.settings().yaw_rate_floor, 2) +
      " rad/s (a standing robot's noise stays under it). This usually means the controller is "
      "hunting for its heading (an angular gain too high, a yaw goal tolerance too tight).";
  add_actions(a, incident, name);
  return incident;
}

Incident build(const Analysis& a, uint32_t t, const OscillationEpisode& e) {
  Incident incident = a.make("oscillation", t, e.start_ns, e.end_ns);
  incident.severity = "medium";
  incident.count = e.reversals;
  incident.evidence["reversals"] = static_cast<int64_t>(e.reversals);
  incident.evidence["max_swing_m"] = e.max_swing;
  incident.evidence["step_threshold_m"] = e.step;
  incident.evidence["noise_floor_m"] = e.noise;
  incident.evidence["net_displacement_m"] = e.net;
  incident.evidence["duration_s"] = to_seconds(e.end_ns - e.start_ns);
  const std::string name = a.topic_text(t);
  incident.summary = name + " reversed direction " + std::to_string(e.reversals) + " times in " +
                     seconds_text(e.end_ns - e.start_ns) + " s (swings up to " +
                     number::fixed(e.max_swing, 2) + " m)";
  incident.explanation =
      "The odometry track went back and forth " + std::to_string(e.reversals) +
      " times, each swing larger than the track's noise (steps under " + number::fixed(e.step, 3) +
      " m are ignored), with a net displacement of " + number::fixed(e.net, 2) +
      " m. This usually means the controller is hunting (gains too high, a goal tolerance "
      "too tight) or the planner keeps switching between two paths.";
  add_actions(a, incident, name);
  return incident;
}

class Scan final : public RuleScan {
 public:
  explicit Scan(const Analysis& a)
      : a_(a), tracks_(a.topic_count() + 1), yaw_(a.topic_count() + 1), yaw_found_(yaw_.size()) {}

  void on_event(const EventView& view) override {
    if (view.index > std::numeric_limits<uint32_t>::max()) return;
    const Odometry& odometry = view.event.get_if<kind::OdometryUpdate>()->data;
    tracks_[view.slot].add(static_cast<uint32_t>(view.index), odometry.pose);
    yaw_[view.slot].add(view.time_ns, odometry.twist_angular[2], {odometry.pose.x, odometry.pose.y},
                        a_.settings(), yaw_found_[view.slot]);
  }
  void finish(std::vector<Incident>& out) override {
    for (uint32_t slot = 0; slot < tracks_.size(); ++slot) {
      const std::vector<OscillationEpisode> track =
          oscillations(a_.context().events, tracks_[slot], a_.settings());
      for (const OscillationEpisode& e : track) out.push_back(build(a_, slot, e));
      yaw_[slot].close(yaw_found_[slot]);
      for (const YawEpisode& e : yaw_found_[slot]) {
        const bool told = std::any_of(track.begin(), track.end(), [&](const auto& o) {
          return o.start_ns <= e.end_ns && e.start_ns <= o.end_ns;
        });
        if (!told) out.push_back(build_yaw(a_, slot, e));
      }
    }
  }

 private:
  const Analysis& a_;
  std::vector<OdometryTrack> tracks_;
  std::vector<YawFlips> yaw_;
  std::vector<std::vector<YawEpisode>> yaw_found_;
};

}  // namespace

const Rule& oscillation_rule() {
  static const EventRule<Scan, EventKind::kOdometryUpdate> rule("oscillation", "medium");
  return rule;
}

}  // namespace vantorel::core::incidents
