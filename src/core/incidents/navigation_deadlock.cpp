// navigation_deadlock: deadlock_decisions consecutive decisions of one topic while its robot's
// position (its first odometry topic, else its first pose topic) moved less than
// deadlock_progress; consecutive qualifying decisions are one incident, from the first decision
// of the first such run. Without a position nothing is judged.
#include <array>

#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

struct DecisionSample {
  int64_t t = 0;
  std::optional<Position> position;
};

struct DeadlockEpisode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t decisions = 0;
  Position from, to;
};

Incident build(const Analysis& a, uint32_t t, const DeadlockEpisode& e) {
  Incident incident = a.make("navigation_deadlock", t, e.start_ns, e.end_ns);
  incident.severity = "high";
  incident.count = e.decisions;
  const double progress = distance(e.from, e.to);
  incident.evidence["decisions"] = static_cast<int64_t>(e.decisions);
  incident.evidence["progress_m"] = progress;
  incident.evidence["progress_threshold_m"] = a.settings().deadlock_progress_m;
  incident.evidence["duration_s"] = to_seconds(e.end_ns - e.start_ns);
  const std::string name = a.topic_text(t);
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
                 a.words().related_nodes(name, e.start_ns, e.end_ns,
                                         {"planner", "navigator", "behavior", "bt"}));
  return incident;
}

class Scan final : public RuleScan {
 public:
  explicit Scan(const Analysis& a)
      : a_(a),
        decisions_(a.topic_count() + 1),
        next_(a.topic_count() + 1, 0),
        open_(a.topic_count() + 1) {}

  void on_event(const EventView& view) override {
    const size_t window = a_.settings().deadlock_decisions;
    const uint32_t slot = view.slot;
    const std::optional<Position> position =
        slot < a_.topic_count() ? view.robot_position : std::nullopt;
    auto& ring = decisions_[slot];  // the last `window` decisions
    const DecisionSample sample{view.time_ns, position};
    size_t& next = next_[slot];
    if (ring.size() < window) {
      ring.push_back(sample);
    } else {
      ring[next] = sample;
    }
    next = (next + 1) % window;
    auto& open = open_[slot];
    bool stuck = false;
    if (ring.size() == window) {
      const DecisionSample& oldest = ring[next];
      stuck = oldest.position && position &&
              distance(*oldest.position, *position) < a_.settings().deadlock_progress_m;
      if (stuck && !open) {
        open = DeadlockEpisode{oldest.t, sample.t, window - 1, *oldest.position, *position};
      }
    }
    if (stuck) {
      open->end_ns = sample.t;
      open->to = *position;
      ++open->decisions;
    } else if (open) {
      found_.emplace_back(slot, *open);
      open.reset();
    }
  }
  void finish(std::vector<Incident>& out) override {
    for (uint32_t slot = 0; slot < open_.size(); ++slot) {
      if (open_[slot]) found_.emplace_back(slot, *open_[slot]);
    }
    for (const auto& [slot, e] : found_) out.push_back(build(a_, slot, e));
  }

 private:
  const Analysis& a_;
  std::vector<std::vector<DecisionSample>> decisions_;
  std::vector<size_t> next_;
  std::vector<std::optional<DeadlockEpisode>> open_;
  std::vector<std::pair<uint32_t, DeadlockEpisode>> found_;
};

}  // namespace

const Rule& navigation_deadlock_rule() {
  static const EventRule<Scan, EventKind::kNavigationDecision> rule("navigation_deadlock", "high");
  return rule;
}

}  // namespace vantorel::core::incidents
