// localization_loss: a localizer unsure where the robot is. A pose whose confidence is below
// low_confidence is degraded (absent or NaN: not judged). Degraded poses of one topic are one
// episode on the localizer's own rhythm: a pause between two shorter than loss_pause_periods
// of the topic's median period (and episode_gap) keeps it open, since a localizer publishing
// once a second loses track for many seconds in one go. The incident runs from the first
// degraded pose to the first recovered one (the last degraded pose when none follows). Poses in
// a frame that drifts with the robot (odom) are a filter's dead reckoning, whose covariance
// grows by design: they are never a loss. Severity "high".
#include <algorithm>
#include <array>
#include <cmath>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

struct Loss {
  uint32_t topic = 0;
  int64_t start_ns = 0, last_ns = 0, end_ns = 0;
  uint64_t poses = 0;
  double worst = 1;
  int64_t worst_ns = 0;
};

class Scan final : public RuleScan {
 public:
  explicit Scan(const Analysis& a)
      : a_(a), open_(a.topic_count()), judged_(a.topic_count(), true), pause_(a.topic_count()) {
    if (const Observations* o = a.context().observations) {
      for (const PoseFrame& f : o->pose_frames) {
        const std::string_view frame = frame_name(f.frame_id);
        const size_t slash = frame.rfind('/');
        const std::string_view last =
            slash == std::string_view::npos ? frame : frame.substr(slash + 1);
        if (f.topic < judged_.size() && last == "odom") judged_[f.topic] = false;
      }
    }
    for (uint32_t t = 0; t < a.topic_count(); ++t) {
      pause_[t] = std::max(
          a.settings().episode_gap_ns,
          multiplied(a.settings().loss_pause_periods, median_period(a.timeline(t)->times_ns)));
    }
  }

  void on_event(const EventView& view) override {
    if (view.slot >= a_.topic_count() || !judged_[view.slot]) return;
    const auto* pose = view.event.get_if<kind::RobotPose>();
    if (!pose->confidence || std::isnan(*pose->confidence)) return;
    std::optional<Loss>& open = open_[view.slot];
    if (open && open->end_ns == 0 && minus(view.time_ns, open->last_ns) > pause_[view.slot])
      close(view.slot);
    if (!(*pose->confidence < a_.settings().low_confidence)) {
      if (open && open->end_ns == 0) open->end_ns = view.time_ns;  // the first recovered pose
      return;
    }
    if (open && open->end_ns != 0) {
      // Degraded again: the same episode unless it recovered for longer than a pause.
      if (minus(view.time_ns, open->end_ns) > pause_[view.slot]) {
        close(view.slot);
      } else {
        open->end_ns = 0;
      }
    }
    if (!open) open = Loss{view.slot, view.time_ns, view.time_ns, 0, 0, 1, view.time_ns};
    open->last_ns = view.time_ns;
    ++open->poses;
    if (*pose->confidence < open->worst) {
      open->worst = *pose->confidence;
      open->worst_ns = view.time_ns;
    }
  }

  void finish(std::vector<Incident>& out) override {
    for (uint32_t t = 0; t < open_.size(); ++t) close(t);
    for (const Loss& l : found_) out.push_back(build(l));
  }

 private:
  void close(uint32_t topic) {
    if (open_[topic]) found_.push_back(*open_[topic]);
    open_[topic].reset();
  }

  Incident build(const Loss& l) const {
    const float threshold = a_.settings().low_confidence;
    const int64_t end = l.end_ns != 0 ? l.end_ns : l.last_ns;
    Incident incident = a_.make("localization_loss", l.topic, l.start_ns, end);
    incident.severity = "high";
    incident.count = l.poses;
    incident.evidence["worst_confidence"] = l.worst;
    incident.evidence["threshold"] = static_cast<double>(threshold);
    incident.evidence["poses"] = static_cast<int64_t>(l.poses);
    incident.evidence["worst_time_ns"] = l.worst_ns;
    incident.evidence["recovered"] = l.end_ns != 0;
    const std::string name = a_.topic_text(l.topic);
    incident.summary = name + " confidence fell to " + number::reading(l.worst, 2) + " (below " +
                       number::reading(threshold, 2) + ") in " + std::to_string(l.poses) +
                       (l.poses == 1 ? " pose" : " poses") + " over " +
                       seconds_text(minus(end, l.start_ns)) + " s" +
                       (l.end_ns != 0 ? "" : ", never recovered");
    incident.explanation =
        "The pose estimate on " + name + " reported a confidence below " +
        number::reading(threshold, 2) +
        ". The localizer is unsure where the robot is: few features to match (open or "
        "changed surroundings), a map that no longer fits, wheel slip, or a scan topic that "
        "slowed or stopped.";
    std::vector<std::string_view> topics{a_.words().topic_name(l.topic)};
    for (std::string_view scan : a_.words().topics_of_kind(EventKind::kLidarScan, incident.robot)) {
      topics.push_back(scan);
      break;
    }
    add_recording_steps(a_, l.start_ns, end, topics, incident.actions);
    if (a_.words().has_topic("/tf")) {
      incident.actions.push_back(on_robot("ros2 run tf2_tools view_frames"));
    }
    for (const std::string& node :
         a_.words().related_nodes(name, l.start_ns, end, {"amcl", "localization", "slam"})) {
      incident.actions.push_back(on_robot("ros2 node info " + shell_word(node)));
    }
    return incident;
  }

  const Analysis& a_;
  std::vector<std::optional<Loss>> open_;
  std::vector<bool> judged_;
  std::vector<int64_t> pause_;
  std::vector<Loss> found_;
};

}  // namespace

const Rule& localization_loss_rule() {
  static const EventRule<Scan, EventKind::kRobotPose> rule("localization_loss", "high");
  return rule;
}

}  // namespace vantorel::core::incidents
