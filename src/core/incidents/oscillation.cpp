// oscillation: direction reversals of the odometry track larger than its noise. The track is
// cut into steps of at least h = max(min_reversal_step, min(2 x noise, max_noise_floor)), where
// noise is the median length of the track's second differences (jitter shows there, smooth
// motion does not); a reversal is a step pointing back (negative dot product) from the one
// before. Reversals closer than reversal_gap form an episode, reported from min_reversals on.
// A robot hunting for its heading stays in place: its yaw rate flipping sign above the standing
// noise, min_yaw_flips times within yaw_flip_window, is an oscillation too; so is its lateral
// speed flipping above lateral_speed_floor (a holonomic base swinging about its path). The yaw
// rate is the odometry's twist, or, for a robot whose odometry never tells one, its IMU's mean
// over imu_mean_ns. Swings of one robot overlapping in time are one incident.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/incidents/replay.h"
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
    // A pose at no finite place is no point of the track.
    if (!std::isfinite(pose.x) || !std::isfinite(pose.y)) return;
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
    // A step too long to measure (positions near the ends of double) is no step.
    if (!(step_length >= step) || !std::isfinite(step_length)) continue;
    if (last_step && last_step->x * d.x + last_step->y * d.y < 0) {
      // The anchor is where the robot turned.
      if (open && minus(anchor_ns, open->end_ns) >= s.reversal_gap_ns) close();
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

// Replay the window with the motion's topics and the commands first, then the checks on the
// robot: the commands as they come, the odometry's rate and the controller's parameters.
void add_actions(const Analysis& a, Incident& incident, std::span<const uint32_t> topics) {
  const auto command = a.words().command_topic(incident.robot);
  std::vector<std::string_view> replayed;
  for (uint32_t t : topics) replayed.push_back(a.words().topic_name(t));
  if (command) replayed.push_back(*command);
  add_recording_steps(a, incident.start_ns, incident.end_ns, replayed, incident.actions);
  if (command) incident.actions.push_back(on_robot("ros2 topic echo " + shell_word(*command)));
  const std::string name = a.topic_text(topics.front());
  incident.actions.push_back(on_robot("ros2 topic hz " + shell_word(name)));
  for (const std::string& node : a.words().related_nodes(name, incident.start_ns, incident.end_ns,
                                                         {"controller", "planner"})) {
    incident.actions.push_back(on_robot("ros2 param list " + shell_word(node)));
  }
}

// What swings: the heading (a yaw rate) or the robot sideways (a lateral speed).
enum class Swing : uint8_t { kYaw, kLateral };

struct FlipEpisode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t flips = 0;
  double peak = 0;
  std::optional<Position> from, to;  // where the robot was at the first and last flip
  uint32_t topic = 0;
  Swing swing = Swing::kYaw;
};

// Sign flips of one topic's rate, grouped into episodes as they come: samples above `floor`
// only, min_yaw_flips flips within yaw_flip_window_ns. An episode runs from the first sample of
// the swing before its first flip to the last of the swing after its last one (no longer than
// its longest swing, so that a steady turn after the hunting is not part of it).
class SignFlips {
 public:
  SignFlips(uint32_t topic, Swing swing, double floor)
      : topic_(topic), swing_(swing), floor_(floor) {}

  void add(int64_t t, double rate, std::optional<Position> at, const IncidentSettings& s,
           std::vector<FlipEpisode>& out) {
    // An infinite rate (or a mean of huge ones) is a broken reading, no swing.
    if (!(std::abs(rate) > floor_) || !std::isfinite(rate)) return;
    const bool positive = rate > 0;
    const bool flip = sign_.has_value() && *sign_ != positive;
    if (!sign_ || flip) {
      swing_from_ = run_from_;
      run_from_ = t;
    }
    sign_ = positive;
    peak_ = std::max(peak_, std::abs(rate));
    if (!flip) {
      if (open_) open_->end_ns = std::max(open_->end_ns, std::min(t, plus(last_flip_, longest_)));
      return;
    }
    while (!recent_.empty() && minus(t, recent_.front().time_ns) > s.yaw_flip_window_ns) {
      recent_.pop_front();
    }
    recent_.push_back({t, swing_from_, at});
    if (open_ && minus(t, last_flip_) > s.yaw_flip_window_ns) close(out);
    if (recent_.size() < s.min_yaw_flips) {
      if (!open_) peak_ = std::abs(rate);
      last_flip_ = t;
      return;
    }
    if (!open_) {
      // The swing before the first flip, no longer than the one after it.
      const int64_t first = recent_[0].time_ns;
      const int64_t second = recent_.size() > 1 ? recent_[1].time_ns : first;
      open_ = FlipEpisode{std::max(recent_.front().swing_from, minus(first, minus(second, first))),
                          t,
                          recent_.size() - 1,
                          0,
                          recent_.front().at,
                          at,
                          topic_,
                          swing_};
      longest_ = 0;
      for (size_t i = 1; i < recent_.size(); ++i) {
        longest_ = std::max(longest_, minus(recent_[i].time_ns, recent_[i - 1].time_ns));
      }
    } else {
      longest_ = std::max(longest_, minus(t, last_flip_));
    }
    last_flip_ = t;
    open_->end_ns = t;
    open_->to = at;
    ++open_->flips;
    open_->peak = std::max(open_->peak, peak_);
  }
  void close(std::vector<FlipEpisode>& out) {
    if (open_) out.push_back(*open_);
    open_.reset();
  }

 private:
  struct Flip {
    int64_t time_ns = 0;
    int64_t swing_from = 0;  // the first sample of the swing it ended
    std::optional<Position> at;
  };
  uint32_t topic_;
  Swing swing_;
  double floor_;
  std::optional<bool> sign_;
  int64_t run_from_ = 0, swing_from_ = 0;  // first samples of this swing and the one before
  int64_t last_flip_ = 0, longest_ = 0;
  double peak_ = 0;
  std::deque<Flip> recent_;
  std::optional<FlipEpisode> open_;
};

// An IMU's yaw rate as means over imu_mean_ns: a gyro on a driving robot shakes far faster
// than any controller hunts, and its mean keeps the hunting while the shaking averages out.
class MeanRate {
 public:
  // The mean of the span that `t` closes, if it closes one.
  std::optional<double> add(int64_t t, double rate, int64_t span_ns) {
    if (!std::isfinite(rate)) return std::nullopt;
    std::optional<double> closed;
    if (count_ > 0 && minus(t, from_ns_) >= span_ns) {
      closed = sum_ / static_cast<double>(count_);
      count_ = 0;
      sum_ = 0;
    }
    if (count_ == 0) from_ns_ = t;
    sum_ += rate;
    ++count_;
    return closed;
  }

 private:
  int64_t from_ns_ = 0;
  double sum_ = 0;
  uint64_t count_ = 0;
};

std::string swing_text(const FlipEpisode& e) {
  return e.swing == Swing::kYaw ? "yaw rate" : "lateral speed";
}

std::string rate_text(const FlipEpisode& e) {
  return number::reading(e.peak, 2) + (e.swing == Swing::kYaw ? " rad/s" : " m/s");
}

// One episode of swings of a robot: its flip episodes that overlap, the one with the most
// flips first.
Incident build_flips(const Analysis& a, std::span<const FlipEpisode> group) {
  const FlipEpisode& main = group.front();
  int64_t start = main.start_ns, end = main.end_ns;
  for (const FlipEpisode& e : group) {
    start = std::min(start, e.start_ns);
    end = std::max(end, e.end_ns);
  }
  Incident incident = a.make("oscillation", main.topic, start, end);
  incident.severity = "medium";
  incident.count = main.flips;
  std::vector<uint32_t> topics;
  for (const FlipEpisode& e : group) {
    const bool yaw = e.swing == Swing::kYaw;
    const char* flips = yaw ? "yaw_flips" : "lateral_flips";
    if (incident.evidence.find(flips) != incident.evidence.end()) continue;  // the larger first
    incident.evidence[flips] = static_cast<int64_t>(e.flips);
    incident.evidence[yaw ? "max_yaw_rate_rad_s" : "max_lateral_m_s"] = e.peak;
    incident.evidence[yaw ? "yaw_source" : "lateral_source"] = a.topic_text(e.topic);
    if (std::find(topics.begin(), topics.end(), e.topic) == topics.end()) topics.push_back(e.topic);
  }
  const IncidentSettings& s = a.settings();
  if (incident.evidence.find("yaw_flips") != incident.evidence.end()) {
    incident.evidence["yaw_rate_floor_rad_s"] = s.yaw_rate_floor;
  }
  if (incident.evidence.find("lateral_flips") != incident.evidence.end()) {
    incident.evidence["lateral_speed_floor_m_s"] = s.lateral_speed_floor;
  }
  std::optional<double> net;
  // Positions at no finite distance from each other tell no displacement.
  if (main.from && main.to && std::isfinite(distance(*main.from, *main.to))) {
    net = distance(*main.from, *main.to);
  }
  incident.evidence["net_displacement_m"] = net ? JsonValue(*net) : JsonValue(nullptr);
  incident.evidence["duration_s"] = to_seconds(minus(end, start));
  const std::string name = a.topic_text(main.topic);
  incident.summary = name + " " + swing_text(main) + " flipped sign " + std::to_string(main.flips) +
                     " times in " + seconds_text(minus(main.end_ns, main.start_ns)) + " s (up to " +
                     rate_text(main) + ")" +
                     (net ? " while the robot moved " + number::reading(*net, 2) + " m" : "");
  const bool yaw = main.swing == Swing::kYaw;
  const double floor = yaw ? s.yaw_rate_floor : s.lateral_speed_floor;
  incident.explanation =
      std::string(yaw ? "The robot turned left and right in turn "
                      : "The robot swung left and right ") +
      std::to_string(main.flips) + " times (" + name + "), each swing faster than " +
      number::reading(floor, 2) + (yaw ? " rad/s" : " m/s") +
      " (a standing robot's noise stays under it). " +
      (yaw ? "This usually means the controller is hunting for its heading (an angular gain too "
             "high, a yaw goal tolerance too tight)."
           : "This usually means the controller keeps overshooting the path sideways (a lateral "
             "gain too high, a look-ahead too short).");
  if (group.size() > 1) {
    const FlipEpisode& other = group[1];
    incident.explanation += " " + a.topic_text(other.topic) + " shows it too (its " +
                            swing_text(other) + " flipped " + std::to_string(other.flips) +
                            " times).";
  }
  add_actions(a, incident, topics);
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
  incident.evidence["duration_s"] = seconds_between(e.start_ns, e.end_ns);
  const std::string name = a.topic_text(t);
  incident.summary = name + " reversed direction " + std::to_string(e.reversals) + " times in " +
                     seconds_text(minus(e.end_ns, e.start_ns)) + " s (swings up to " +
                     number::reading(e.max_swing, 2) + " m)";
  incident.explanation =
      "The odometry track went back and forth " + std::to_string(e.reversals) +
      " times, each swing larger than the track's noise (steps under " +
      number::reading(e.step, 3) + " m are ignored), with a net displacement of " +
      number::reading(e.net, 2) +
      " m. This usually means the controller is hunting (gains too high, a goal tolerance "
      "too tight) or the planner keeps switching between two paths.";
  add_actions(a, incident, std::span<const uint32_t>(&t, 1));
  return incident;
}

// The flip detectors of one topic: an odometry's yaw rate and lateral speed, an IMU's mean yaw
// rate.
struct TopicFlips {
  TopicFlips(uint32_t topic, const IncidentSettings& s)
      : yaw(topic, Swing::kYaw, s.yaw_rate_floor),
        lateral(topic, Swing::kLateral, s.lateral_speed_floor),
        imu(topic, Swing::kYaw, s.yaw_rate_floor) {}
  SignFlips yaw, lateral, imu;
  MeanRate imu_mean;
  std::vector<FlipEpisode> found, imu_found;
};

class Scan final : public RuleScan {
 public:
  explicit Scan(const Analysis& a)
      : a_(a),
        robots_(static_cast<uint32_t>(a.position_topics().size() + 1)),
        tracks_(a.topic_count() + 1),
        turns_(robots_, false) {
    flips_.reserve(a.topic_count() + 1);
    for (uint32_t t = 0; t <= a.topic_count(); ++t) flips_.emplace_back(t, a.settings());
  }

  void on_event(const EventView& view) override {
    if (view.index > std::numeric_limits<uint32_t>::max()) return;
    const IncidentSettings& s = a_.settings();
    TopicFlips& flips = flips_[view.slot];
    if (const auto* imu = view.event.get_if<kind::IMUData>()) {
      if (auto mean =
              flips.imu_mean.add(view.time_ns, imu->data.angular_velocity[2], s.imu_mean_ns)) {
        flips.imu.add(view.time_ns, *mean, view.robot_position, s, flips.imu_found);
      }
      return;
    }
    const Odometry& odometry = view.event.get_if<kind::OdometryUpdate>()->data;
    tracks_[view.slot].add(static_cast<uint32_t>(view.index), odometry.pose);
    const Position at{odometry.pose.x, odometry.pose.y};
    const double yaw_rate = odometry.twist_angular[2];
    if (std::isfinite(yaw_rate) && yaw_rate != 0) turns_[robot_of(view.slot)] = true;
    flips.yaw.add(view.time_ns, yaw_rate, at, s, flips.found);
    flips.lateral.add(view.time_ns, odometry.twist_linear[1], at, s, flips.found);
  }

  void finish(std::vector<Incident>& out) override {
    std::vector<std::vector<std::pair<int64_t, int64_t>>> told(robots_);
    std::vector<std::vector<FlipEpisode>> swings(robots_);
    for (uint32_t slot = 0; slot < tracks_.size(); ++slot) {
      const uint32_t robot = robot_of(slot);
      for (const OscillationEpisode& e :
           oscillations(a_.context().events, tracks_[slot], a_.settings())) {
        out.push_back(build(a_, slot, e));
        told[robot].emplace_back(e.start_ns, e.end_ns);
      }
      TopicFlips& flips = flips_[slot];
      flips.yaw.close(flips.found);
      flips.lateral.close(flips.found);
      flips.imu.close(flips.imu_found);
      swings[robot].insert(swings[robot].end(), flips.found.begin(), flips.found.end());
      // An IMU speaks for the heading only where the odometry never tells a yaw rate.
      if (!turns_[robot]) {
        swings[robot].insert(swings[robot].end(), flips.imu_found.begin(), flips.imu_found.end());
      }
    }
    for (uint32_t robot = 0; robot < robots_; ++robot) build_robot(told[robot], swings[robot], out);
  }

 private:
  uint32_t robot_of(uint32_t slot) const {
    return slot < a_.topic_count() ? a_.robot_of(slot) : robots_ - 1;
  }

  // Swings the track's reversals do not already tell, overlapping ones as one incident.
  void build_robot(const std::vector<std::pair<int64_t, int64_t>>& told,
                   std::vector<FlipEpisode>& swings, std::vector<Incident>& out) const {
    std::erase_if(swings, [&](const FlipEpisode& e) {
      return std::any_of(told.begin(), told.end(), [&](const auto& o) {
        return o.first <= e.end_ns && e.start_ns <= o.second;
      });
    });
    std::sort(swings.begin(), swings.end(), [](const FlipEpisode& x, const FlipEpisode& y) {
      return std::tie(x.start_ns, x.topic, x.swing) < std::tie(y.start_ns, y.topic, y.swing);
    });
    for (size_t first = 0; first < swings.size();) {
      size_t last = first + 1;
      int64_t end = swings[first].end_ns;
      while (last < swings.size() && swings[last].start_ns <= end) {
        end = std::max(end, swings[last].end_ns);
        ++last;
      }
      std::vector<FlipEpisode> group(swings.begin() + static_cast<ptrdiff_t>(first),
                                     swings.begin() + static_cast<ptrdiff_t>(last));
      std::stable_sort(group.begin(), group.end(), [](const FlipEpisode& x, const FlipEpisode& y) {
        return x.flips > y.flips;
      });
      out.push_back(build_flips(a_, group));
      first = last;
    }
  }

  const Analysis& a_;
  uint32_t robots_;  // the recording's robots, and one for events of no known topic
  std::vector<OdometryTrack> tracks_;
  std::vector<TopicFlips> flips_;
  std::vector<bool> turns_;  // per robot: its odometry tells a yaw rate
};

}  // namespace

const Rule& oscillation_rule() {
  static const EventRule<Scan, EventKind::kOdometryUpdate, EventKind::kIMUData> rule("oscillation",
                                                                                     "medium");
  return rule;
}

}  // namespace vantorel::core::incidents
