// localization_loss: a pose whose confidence is below low_confidence (absent or NaN: no
// finding); poses closer together than the episode gap are one incident.
#include <array>

#include "core/incidents/episodes.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

Incident build(const Analysis& a, uint32_t t, const Episode& e) {
  const float threshold = a.settings().low_confidence;
  Incident incident = a.make("localization_loss", t, e.start_ns, e.end_ns);
  incident.severity = "high";
  incident.count = e.count;
  incident.evidence["worst_confidence"] = e.worst;
  incident.evidence["threshold"] = static_cast<double>(threshold);
  incident.evidence["poses"] = static_cast<int64_t>(e.count);
  incident.evidence["worst_time_ns"] = e.worst_ns;
  const std::string name = a.topic_text(t);
  incident.summary = name + " confidence fell to " + number::fixed(e.worst, 2) + " (below " +
                     number::fixed(threshold, 2) + ") in " + std::to_string(e.count) +
                     (e.count == 1 ? " pose" : " poses") + " over " +
                     seconds_text(e.end_ns - e.start_ns) + " s";
  incident.explanation =
      "The pose estimate on " + name + " reported a confidence below " +
      number::fixed(threshold, 2) +
      ". The localizer is unsure where the robot is: few features to match (open or "
      "changed surroundings), a map that no longer fits, wheel slip, or a scan topic that "
      "slowed or stopped.";
  incident.actions.push_back("ros2 topic echo " + name + " --once");
  for (std::string_view scan : a.words().topics_of_kind(EventKind::kLidarScan, incident.robot)) {
    incident.actions.push_back("ros2 topic hz " + std::string(scan));
    break;
  }
  if (a.words().has_topic("/tf")) incident.actions.push_back("ros2 run tf2_tools view_frames");
  add_node_steps(incident.actions, a.words().related_nodes(name, e.start_ns, e.end_ns,
                                                           {"amcl", "localization", "slam"}));
  return incident;
}

std::optional<Finding> find(const Analysis& a, const EventView& view) {
  const auto* pose = view.event.get_if<kind::RobotPose>();
  if (!pose->confidence || !(*pose->confidence < a.settings().low_confidence)) return std::nullopt;
  return Finding{*pose->confidence, {}};
}

}  // namespace

const Rule& localization_loss_rule() {
  static const EventRule<EpisodeScan<SmallestTracker, find, build>, EventKind::kRobotPose> rule(
      "localization_loss", "high");
  return rule;
}

}  // namespace vantorel::core::incidents
