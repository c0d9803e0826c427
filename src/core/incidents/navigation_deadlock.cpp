// navigation_deadlock: the global planner keeps deciding while the robot gets nowhere. Only a
// plan topic's decisions count, never a controller's local plans (a "local" topic), which come
// at control rate and replan on every turn. Plans of one topic are "in a row" while no pause
// between two exceeds deadlock_pause_periods of the topic's median period (and 1 s): an idle
// robot between goals plans nothing, and its idle time never joins a deadlock. Progress is the
// robot's position (its position topic) moving deadlock_progress_m, or its heading turning
// deadlock_turn_rad (a turn in place toward the next waypoint is progress), since the last
// progress. Plans in a row without progress for deadlock_ns, and at least
// deadlock_min_decisions of them, are one incident, from the first plan after the last progress
// to the last plan before the next progress or pause. Without a position nothing is judged.
// Severity "high".
#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"
#include "core/positions.h"

namespace vantorel::core::incidents {

namespace {

bool is_global_plan(std::string_view name) {
  return name.find("plan") != std::string_view::npos &&
         name.find("local") == std::string_view::npos;
}

double angle_between(double a, double b) {
  return std::abs(std::remainder(a - b, 2 * std::numbers::pi));
}

struct Pose2 {
  Position at;
  double yaw = 0;
};

struct Run {
  int64_t last_ns = 0;     // the run's latest plan
  int64_t anchor_ns = 0;   // the first plan since the last progress
  Pose2 anchor;            // where the robot was then
  uint64_t decisions = 0;  // plans since the last progress
  bool open = false;       // a deadlock under way
  double moved_m = 0, turned_rad = 0;
};

struct Deadlock {
  uint32_t topic = 0;
  int64_t start_ns = 0, end_ns = 0;
  uint64_t decisions = 0;
  double moved_m = 0, turned_rad = 0;
};

class Scan final : public RuleScan {
 public:
  explicit Scan(const Analysis& a) : a_(a), runs_(a.topic_count()), pose_(a.topic_count()) {
    pause_ns_.resize(a.topic_count(), 0);
    for (uint32_t t = 0; t < a.topic_count(); ++t) {
      pause_ns_[t] = std::max<int64_t>(
          1'000'000'000,
          multiplied(a.settings().deadlock_pause_periods, median_period(a.timeline(t)->times_ns)));
    }
  }

  void on_event(const EventView& view) override {
    if (view.slot >= a_.topic_count()) return;
    const uint32_t robot = a_.robot_of(view.slot);
    if (view.event.kind() != EventKind::kNavigationDecision) {
      if (a_.position_topics()[robot] != view.slot) return;
      const Pose* p = nullptr;
      if (const auto* odom = view.event.get_if<kind::OdometryUpdate>()) p = &odom->data.pose;
      if (const auto* pose = view.event.get_if<kind::RobotPose>()) p = &pose->pose;
      if (p == nullptr) return;
      // A pose of no finite place or heading leaves the robot's position unknown: a robot that
      // cannot be placed is not judged as standing still.
      const Pose2 at{{p->x, p->y}, yaw_of(p->qx, p->qy, p->qz, p->qw)};
      const bool finite = std::isfinite(at.at.x) && std::isfinite(at.at.y) && std::isfinite(at.yaw);
      pose_[robot] = finite ? std::optional<Pose2>(at) : std::nullopt;
      return;
    }
    if (!is_global_plan(a_.timeline(view.slot)->name) || !pose_[robot]) return;
    const IncidentSettings& s = a_.settings();
    const Pose2 now = *pose_[robot];
    Run& run = runs_[view.slot];
    const bool paused =
        run.decisions == 0 || minus(view.time_ns, run.last_ns) > pause_ns_[view.slot];
    const bool progress =
        !paused && (distance(run.anchor.at, now.at) >= s.deadlock_progress_m ||
                    angle_between(run.anchor.yaw, now.yaw) >= s.deadlock_turn_rad);
    if (paused || progress) {
      close(view.slot);
      run = Run{view.time_ns, view.time_ns, now, 1, false, 0, 0};
      return;
    }
    run.last_ns = view.time_ns;
    ++run.decisions;
    if (minus(view.time_ns, run.anchor_ns) >= s.deadlock_ns &&
        run.decisions >= s.deadlock_min_decisions) {
      run.open = true;
      run.moved_m = distance(run.anchor.at, now.at);
      run.turned_rad = angle_between(run.anchor.yaw, now.yaw);
    }
  }

  void finish(std::vector<Incident>& out) override {
    for (uint32_t t = 0; t < runs_.size(); ++t) close(t);
    for (const Deadlock& d : found_) out.push_back(build(d));
  }

 private:
  void close(uint32_t topic) {
    Run& run = runs_[topic];
    if (run.open) {
      found_.push_back(
          {topic, run.anchor_ns, run.last_ns, run.decisions, run.moved_m, run.turned_rad});
    }
    run.open = false;
  }

  Incident build(const Deadlock& d) const {
    Incident incident = a_.make("navigation_deadlock", d.topic, d.start_ns, d.end_ns);
    incident.severity = "high";
    incident.count = d.decisions;
    incident.evidence["decisions"] = static_cast<int64_t>(d.decisions);
    incident.evidence["progress_m"] = d.moved_m;
    incident.evidence["turned_deg"] = d.turned_rad * 180.0 / std::numbers::pi;
    incident.evidence["progress_threshold_m"] = a_.settings().deadlock_progress_m;
    incident.evidence["duration_s"] = seconds_between(d.start_ns, d.end_ns);
    const std::string name = a_.topic_text(d.topic);
    const std::string duration = seconds_text(minus(d.end_ns, d.start_ns));
    incident.summary = name + " planned " + std::to_string(d.decisions) + " times in " + duration +
                       " s while the robot moved " + number::reading(d.moved_m, 2) +
                       " m and turned " +
                       number::reading(d.turned_rad * 180.0 / std::numbers::pi, 0) + " deg";
    // What the robot was told meanwhile tells a blocked plan from a drive that does not follow.
    double asked = 0;
    bool commands = false;
    const std::string_view robot = a_.timeline(d.topic)->robot;
    if (const Observations* o = a_.context().observations) {
      for (const VelocityCommand& v : o->velocity_commands) {
        if (v.time_ns < d.start_ns || v.time_ns > d.end_ns || a_.timeline(v.topic)->robot != robot)
          continue;
        // Huge finite components still make an infinite speed: no command a drive could follow.
        const double speed = length(v.linear_x, v.linear_y);
        if (!std::isfinite(speed)) continue;
        commands = true;
        asked = std::max(asked, speed);
      }
    }
    std::vector<std::string_view> topics{a_.words().topic_name(d.topic)};
    if (commands) {
      incident.evidence["commanded_m_s"] = asked;
      if (auto command = a_.words().command_topic(robot)) topics.push_back(*command);
    }
    incident.explanation = "The planner kept publishing plans on " + name + " for " + duration +
                           " s while the robot made no progress. ";
    if (commands && asked >= a_.settings().stall_command_m_s) {
      incident.explanation += "Its velocity commands asked for up to " + number::reading(asked, 2) +
                              " m/s meanwhile, so the drive did not carry them out: look at the "
                              "motor driver before the plan.";
    } else {
      incident.explanation +=
          std::string(commands ? "Its velocity commands asked for no motion: "
                               : "The bag holds no velocity commands of the robot: ") +
          "the controller found no way along the plans (a blocked passage, an unreachable goal, "
          "or recoveries that keep failing).";
    }
    add_recording_steps(a_, d.start_ns, d.end_ns, topics, incident.actions);
    for (const std::string& node : a_.words().related_nodes(
             name, d.start_ns, d.end_ns, {"planner", "navigator", "behavior", "bt"})) {
      incident.actions.push_back(on_robot("ros2 node info " + shell_word(node)));
    }
    return incident;
  }

  const Analysis& a_;
  std::vector<Run> runs_;
  std::vector<std::optional<Pose2>> pose_;  // per robot
  std::vector<int64_t> pause_ns_;
  std::vector<Deadlock> found_;
};

}  // namespace

const Rule& navigation_deadlock_rule() {
  static const EventRule<Scan, EventKind::kNavigationDecision, EventKind::kOdometryUpdate,
                         EventKind::kRobotPose>
      rule("navigation_deadlock", "high");
  return rule;
}

}  // namespace vantorel::core::incidents
