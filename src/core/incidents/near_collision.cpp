// near_collision: an obstacle inside the robot's safety margin. A scan's clearance is its
// nearest valid range (finite, positive, within the scanner's limits: 0, inf and NaN are "no
// return") less the robot's footprint radius, since ranges are measured from the scanner at the
// robot's centre. Scans of one topic with clearance under the robot's margin, less than
// episode_gap apart, are one episode; it is an incident when it lasts near_collision_ns or the
// robot closed on the obstacle at approach_m_s or more over two scans in a row (its odometry
// twist toward the nearest return's bearing, or the nearest range shrinking that fast). A doorway
// passed through its middle keeps its walls beside the robot, beyond the margin; a robot resting
// against a wall or driving into one does not. Nor does a passage too narrow for the margin (a
// narrow corridor, a tight door) passed through its middle: scans with walls on both sides whose
// ranges differ by less than the margin, a way open along them and neither wall within
// high_clearance_m, are no near collision. Nor is an episode during which the robot's battery
// reports charging, the robot closing at under 0.3 m/s: the return is the dock it drove onto.
// Severity by the smallest clearance (see settings.h). A return that travels with the robot while
// it got farther than its own size from where the episode began is its own body (a mast, a bumper,
// a cable): inside the footprint, where no obstacle stays while the robot drives on, or at one
// place in the scanner's frame through every scan of the topic (beyond the footprint, a box passed
// close beside the robot looks the same while it lasts). It is no incident but a warning of the
// recording, once per topic: it would otherwise be one critical incident lasting the whole run.
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

// How far back the nearest range is compared to tell that it shrinks.
constexpr int64_t kTrendSpan = 500'000'000;
// A nearest range shrinking faster than this is an obstacle appearing (a person stepping in,
// a door opening), not the robot closing on one.
constexpr double kFastestApproach = 2.0;
// Close scans in a row that must each show the approach.
constexpr uint32_t kApproachScans = 2;
// A twist older than this says nothing of the motion at a scan.
constexpr int64_t kTwistHold = 500'000'000;
// sensor_msgs/msg/BatteryState's power_supply_status while charging.
constexpr uint8_t kCharging = 1;
// A dock is driven onto slower than this; a robot closing faster hit it, charging or not.
constexpr double kDockingSpeed = 0.3;

struct Nearest {
  float range = 0;
  size_t index = 0;
};

// The readings that are real returns: r > 0 and r >= range_min as one bound; NaN fails both
// comparisons, inf fails the upper.
struct Valid {
  float lower = 0, upper = 0;
  explicit Valid(const LidarData& scan)
      : lower(scan.range_min > 0.0f ? scan.range_min : std::numeric_limits<float>::denorm_min()),
        upper(std::isfinite(scan.range_max) && scan.range_max > scan.range_min
                  ? scan.range_max
                  : std::numeric_limits<float>::max()) {}
  bool holds(float r) const { return r >= lower && r <= upper; }
};

// Smallest reading that is a real return, and where it is; nothing when there is none.
std::optional<Nearest> nearest_return(const LidarData& scan) {
  const Valid valid(scan);
  std::optional<Nearest> found;
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const float r = scan.ranges[i];
    if (valid.holds(r) && (!found || r < found->range)) found = Nearest{r, i};
  }
  return found;
}

double bearing_of(const LidarData& scan, size_t index) {
  double b = static_cast<double>(scan.min_angle) +
             static_cast<double>(index) * static_cast<double>(scan.angle_increment);
  b = std::remainder(b, 2 * std::numbers::pi);
  return std::isfinite(b) ? b : 0.0;
}

// The nearest real return within `half` of the direction.
std::optional<float> nearest_toward(const LidarData& scan, double direction, double half) {
  const Valid valid(scan);
  std::optional<float> found;
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    const float r = scan.ranges[i];
    const double off = std::remainder(bearing_of(scan, i) - direction, 2 * std::numbers::pi);
    if (valid.holds(r) && std::abs(off) <= half && (!found || r < *found)) found = r;
  }
  return found;
}

std::string bearing_text(double bearing_rad) {
  const double deg = bearing_rad * 180.0 / std::numbers::pi;
  const double size = std::abs(deg);
  if (size < 10) return "ahead";
  if (size > 170) return "behind";
  return number::reading(size, 0) + " deg " + (deg > 0 ? "left" : "right");
}

std::string_view severity_of(const IncidentSettings& s, double clearance) {
  if (clearance <= 0) return "critical";
  if (clearance < s.high_clearance_m) return "high";
  if (clearance < s.medium_clearance_m) return "medium";
  return "low";
}

// Between walls on both sides (a narrow corridor, a tight door) with a way along them, a robot
// off the passage's middle by less than half its margin is as centred as a controller keeps it:
// as far from the walls as the passage lets it be. Such a scan is a passage unless a wall is
// within high_clearance_m.
bool in_passage_middle(const IncidentSettings& s, const LidarData& scan, const Nearest& nearest,
                       double bearing, double radius, double margin) {
  constexpr double kPi = std::numbers::pi;
  const std::optional<float> other = nearest_toward(scan, bearing + kPi, kPi / 4);
  if (!other) return false;
  const double near = nearest.range, far = *other;
  if (!(far - near < margin && near - radius >= s.high_clearance_m)) return false;
  for (const double along : {bearing + kPi / 2, bearing - kPi / 2}) {
    const std::optional<float> ahead = nearest_toward(scan, along, kPi / 6);
    if (!ahead || *ahead >= radius + margin) return true;
  }
  return false;  // walled in
}

struct Episode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t scans = 0;
  double clearance = 0, range = 0, bearing = 0, radius = 0, margin = 0;
  int64_t worst_ns = 0;
  double closing_m_s = 0;             // fastest approach seen over scans in a row
  double fastest = 0;                 // fastest closing at any one scan
  uint32_t run = 0, longest_run = 0;  // close scans in a row closing at approach_m_s
  // Whether the return travels with the robot: where the robot was at the first close scan
  // with a position, how far it got from there, the first return in the scanner's frame and how
  // far later ones lay from it, and whether every one lay inside the footprint.
  std::optional<Position> from;
  double travelled = 0;
  Position seen;
  double drift = 0;
  bool inside = true;
  bool from_first = false;  // no scan of the topic was clear before it
};

// The episodes of one topic that were the robot's own body.
struct Body {
  uint64_t episodes = 0;
  int64_t start_ns = 0, end_ns = 0;
  double range = std::numeric_limits<double>::infinity(), bearing = 0, travelled = 0;
};

struct Twist {
  int64_t time_ns = std::numeric_limits<int64_t>::min();
  double vx = 0, vy = 0;
};

class NearScan final : public RuleScan {
 public:
  explicit NearScan(const Analysis& a)
      : a_(a),
        open_(a.topic_count() + 1),
        trend_(a.topic_count() + 1),
        twist_(a.topic_count()),
        body_(a.topic_count() + 1),
        clear_seen_(a.topic_count() + 1),
        charging_(a.topic_count()) {
    if (const Observations* o = a.context().observations) {
      for (const BatteryReading& b : o->batteries) {
        if (b.topic < a.topic_count() && b.power_supply_status == kCharging) {
          charging_[a.robot_of(b.topic)].push_back(b.time_ns);
        }
      }
      for (auto& times : charging_) std::sort(times.begin(), times.end());
    }
  }

  void on_event(const EventView& view) override {
    if (view.slot >= a_.topic_count()) return;
    const uint32_t robot = a_.robot_of(view.slot);
    if (const auto* odom = view.event.get_if<kind::OdometryUpdate>()) {
      twist_[robot] = {view.time_ns, odom->data.twist_linear[0], odom->data.twist_linear[1]};
      return;
    }
    const auto* scan = view.event.get_if<kind::LidarScan>();
    if (scan == nullptr) return;
    const auto nearest = nearest_return(scan->data);
    auto& trend = trend_[view.slot];
    std::optional<double> shrink;
    if (nearest) {
      while (trend.size() > 1 && trend[1].first <= minus(view.time_ns, kTrendSpan))
        trend.pop_front();
      if (!trend.empty() && trend.front().first <= minus(view.time_ns, kTrendSpan)) {
        shrink = (trend.front().second - nearest->range) /
                 seconds_between(trend.front().first, view.time_ns);
        if (*shrink > kFastestApproach) shrink.reset();  // something appeared
      }
      trend.emplace_back(view.time_ns, nearest->range);
    }
    std::optional<Episode>& open = open_[view.slot];
    if (open && minus(view.time_ns, open->end_ns) >= a_.settings().episode_gap_ns) close(view.slot);
    if (!nearest) return;
    const IncidentSettings& s = a_.settings();
    const std::string_view robot_name = a_.timeline(view.slot)->robot;
    const double radius = s.footprint_radius(robot_name).value_or(s.default_footprint_m);
    const double margin = s.near_clearance(robot_name);
    const double clearance = static_cast<double>(nearest->range) - radius;
    if (!(clearance < margin)) {
      clear_seen_[view.slot] = true;
      close(view.slot);
      return;
    }
    const double bearing = bearing_of(scan->data, nearest->index);
    if (in_passage_middle(s, scan->data, *nearest, bearing, radius, margin)) {
      close(view.slot);
      return;
    }
    double closing = shrink.value_or(0.0);
    const Twist& twist = twist_[robot];
    // Compared this way round: a robot without a twist yet holds the smallest time.
    if (twist.time_ns >= minus(view.time_ns, kTwistHold)) {
      closing = std::max(closing, twist.vx * std::cos(bearing) + twist.vy * std::sin(bearing));
    }
    if (!open) {
      open = Episode{};
      open->from_first = !clear_seen_[view.slot];
      open->start_ns = view.time_ns;
      open->clearance = clearance + 1;
      open->radius = radius;
      open->margin = margin;
    }
    open->end_ns = view.time_ns;
    ++open->scans;
    const Position point{nearest->range * std::cos(bearing), nearest->range * std::sin(bearing)};
    if (open->scans == 1) open->seen = point;
    open->drift = std::max(open->drift, distance(point, open->seen));
    open->inside = open->inside && clearance <= 0;
    if (!open->from) open->from = view.robot_position;
    if (open->from && view.robot_position) {
      // NaN and inf positions tell no travel.
      const double moved = distance(*open->from, *view.robot_position);
      if (std::isfinite(moved)) open->travelled = std::max(open->travelled, moved);
    }
    open->fastest = std::max(open->fastest, closing);
    open->run = closing >= s.approach_m_s ? open->run + 1 : 0;
    open->longest_run = std::max(open->longest_run, open->run);
    if (open->run > 0) open->closing_m_s = std::max(open->closing_m_s, closing);
    if (clearance < open->clearance) {
      open->clearance = clearance;
      open->range = nearest->range;
      open->bearing = bearing;
      open->worst_ns = view.time_ns;
    }
  }

  void finish(std::vector<Incident>& out) override {
    for (uint32_t slot = 0; slot < open_.size(); ++slot) close(slot, true);
    out.insert(out.end(), std::make_move_iterator(found_.begin()),
               std::make_move_iterator(found_.end()));
  }

  void warn(std::vector<std::string>& out) const override {
    const std::optional<int64_t> first = first_time_ns(a_.context());
    for (uint32_t slot = 0; slot < body_.size(); ++slot) {
      const Body& b = body_[slot];
      if (b.episodes == 0) continue;
      const std::string name = a_.topic_text(slot);
      const int64_t from = first.value_or(b.start_ns);
      std::string text = name;
      text += ": a return " + number::reading(b.range, 2) + " m " + bearing_text(b.bearing);
      text += " of the scanner stayed with the robot while it moved " +
              number::reading(b.travelled, 1) + " m from where the return showed";
      text += " (from +" + number::fixed(seconds_between(from, b.start_ns), 1);
      text += " s to +" + number::fixed(seconds_between(from, b.end_ns), 1) + " s";
      if (b.episodes > 1) text += ", " + std::to_string(b.episodes) + " times";
      text +=
          "): part of the robot (a mast, a bumper, a cable), not an obstacle, so no "
          "near_collision was reported for it; mask it in the scanner's filter, or list it "
          "under incidents: near_collision: ignore_topics in the rules";
      out.push_back(std::move(text));
    }
  }

 private:
  // `last`: the topic's scans ended inside the episode.
  void close(uint32_t slot, bool last = false) {
    std::optional<Episode>& open = open_[slot];
    if (!open) return;
    const IncidentSettings& s = a_.settings();
    const double size = 2 * open->radius;
    const bool whole = open->from_first && last;
    if (open->travelled > size && (open->inside || (whole && open->drift <= s.body_drift_m))) {
      if (!s.ignores("near_collision", a_.timeline(slot)->name)) add_body(slot, *open);
      open.reset();
      return;
    }
    if (open->fastest < kDockingSpeed && charging_during(slot, open->start_ns, open->end_ns)) {
      open.reset();  // the robot's battery charging with the return that close: its dock
      return;
    }
    // One scan alone is too often a stray return or a jitter to tell an approach.
    const bool toward = open->longest_run >= kApproachScans;
    if (minus(open->end_ns, open->start_ns) >= s.near_collision_ns || toward) {
      found_.push_back(build(slot, *open, toward));
    }
    open.reset();
  }

  bool charging_during(uint32_t slot, int64_t from, int64_t to) const {
    if (slot >= a_.topic_count()) return false;
    const std::vector<int64_t>& times = charging_[a_.robot_of(slot)];
    const auto first = std::lower_bound(times.begin(), times.end(), from);
    return first != times.end() && *first <= to;
  }

  void add_body(uint32_t slot, const Episode& e) {
    Body& b = body_[slot];
    if (b.episodes++ == 0) b.start_ns = e.start_ns;
    b.end_ns = e.end_ns;
    b.travelled = std::max(b.travelled, e.travelled);
    if (e.range < b.range) {
      b.range = e.range;
      b.bearing = e.bearing;
    }
  }

  Incident build(uint32_t t, const Episode& e, bool toward) const {
    const IncidentSettings& s = a_.settings();
    Incident incident = a_.make("near_collision", t, e.start_ns, e.end_ns);
    incident.severity = std::string(severity_of(s, e.clearance));
    incident.count = e.scans;
    incident.evidence["min_range_m"] = e.range;
    incident.evidence["clearance_m"] = e.clearance;
    incident.evidence["footprint_radius_m"] = e.radius;
    incident.evidence["threshold_m"] = e.margin;
    incident.evidence["bearing_deg"] = e.bearing * 180.0 / std::numbers::pi;
    incident.evidence["moving_toward"] = toward;
    incident.evidence["closing_m_s"] = std::max(0.0, e.closing_m_s);
    incident.evidence["scans"] = static_cast<int64_t>(e.scans);
    incident.evidence["worst_time_ns"] = e.worst_ns;
    const std::string name = a_.topic_text(t);
    const std::string where = number::reading(e.range, 2) + " m " + bearing_text(e.bearing);
    const std::string margin = e.clearance <= 0
                                   ? "inside the footprint"
                                   : number::reading(e.clearance, 2) + " m beyond the footprint";
    incident.summary = name + ": an obstacle " + margin + " (" + where + ") for " +
                       seconds_text(minus(e.end_ns, e.start_ns)) + " s" +
                       (toward ? ", the robot closing on it" : "");
    incident.explanation =
        "The nearest valid return of " + name + " was " + where + " of the scanner; less the " +
        number::reading(e.radius, 2) + " m footprint radius that leaves " +
        number::reading(e.clearance, 2) + " m, under the " + number::reading(e.margin, 2) +
        " m margin, " +
        (toward ? "while the robot closed on it at " + number::reading(e.closing_m_s, 2) + " m/s."
                : "for " + seconds_text(minus(e.end_ns, e.start_ns)) + " s.") +
        " Either something came that close, the planner let the robot drive too close (inflation "
        "or footprint too small), or the scanner sees part of the robot itself.";
    std::vector<std::string_view> topics{a_.words().topic_name(t)};
    if (auto command = a_.words().command_topic(incident.robot)) topics.push_back(*command);
    add_recording_steps(a_, e.start_ns, e.end_ns, topics, incident.actions);
    for (const std::string& node :
         a_.words().related_nodes(name, e.start_ns, e.end_ns, {"controller", "collision"})) {
      incident.actions.push_back(on_robot("ros2 node info " + shell_word(node)));
    }
    return incident;
  }

  const Analysis& a_;
  std::vector<std::optional<Episode>> open_;
  std::vector<std::deque<std::pair<int64_t, double>>> trend_;
  std::vector<Twist> twist_;  // per robot
  std::vector<Body> body_;
  std::vector<bool> clear_seen_;  // per topic: a scan with clearance beyond the margin
  std::vector<std::vector<int64_t>> charging_;  // per robot: battery readings saying charging
  std::vector<Incident> found_;
};

}  // namespace

const Rule& near_collision_rule() {
  static const EventRule<NearScan, EventKind::kLidarScan, EventKind::kOdometryUpdate> rule(
      "near_collision",
      "by the smallest clearance: critical touching, high under 0.03 m, medium under 0.06 m, "
      "else low");
  return rule;
}

}  // namespace vantorel::core::incidents
