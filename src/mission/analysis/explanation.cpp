#include "mission/analysis/explanation.h"

#include <array>
#include <string_view>

namespace vantorel::core {
namespace {

struct Placeholder {
  std::string_view evidence_key;
  std::string_view fallback;
};

// Each "{}" of the text takes the next placeholder's evidence value.
struct Paragraph {
  std::string_view failure_type;
  std::string_view text;
  std::array<Placeholder, 2> placeholders;
};

// clang-format off
constexpr Paragraph kParagraphs[] = {
    {"oscillation",
     "The robot moved back and forth {} times without making forward progress (velocity: {} m/s). This oscillating behavior typically means the robot is stuck trying to navigate through a narrow passage, or the planner is oscillating between conflicting objectives (e.g., reaching goal vs. avoiding detected obstacles).",
     {{{"direction_changes", "many"}, {"velocity_m_s", "minimal"}}}},
    {"near_collision",
     "The robot detected an obstacle at {}m distance (alert threshold: {}m). The LiDAR sensor triggered a collision warning, causing the planner to halt movement. This is typically correct behavior unless the obstacle is a false positive.",
     {{{"min_range_m", "unknown"}, {"threshold_m", "unknown"}}}},
    {"sensor_dropout",
     "The {} sensor stopped reporting data for {}. This gap may indicate a hardware failure, network issue, or driver crash. During this period, the robot was flying blind and unable to perceive its environment correctly.",
     {{{"sensor", "a sensor"}, {"gap_seconds", "several seconds"}}}},
    {"costmap_anomaly",
     "The costmap (obstacle map) changed dramatically from {} obstacles to {} obstacles. This sudden change may indicate: a sensor glitch, new dynamic obstacles entering the scene, or a change in sensor filtering parameters. The planning system should re-evaluate navigation decisions.",
     {{{"previous_obstacles", "few"}, {"current_obstacles", "many"}}}},
    {"localization_loss",
     "The robot's localization confidence dropped to {} (below the 50% safe threshold). This means the odometry (position estimate) has high uncertainty. Causes may include: GPS signal loss, wheel slippage, IMU drift, or SLAM system divergence. The robot cannot reliably know where it is.",
     {{{"confidence", "low"}}}},
    {"perception_failure",
     "The camera perception system produced {} low-confidence detections out of {} total detections. This may indicate poor lighting, occlusion, or objects at the detection boundary. The robot may fail to recognize important objects or generate false positives.",
     {{{"low_confidence_count", "multiple"}, {"total_detections", "unknown"}}}},
    {"communication_loss",
     "Message communication experienced a gap of {} seconds (compared to typical {} second intervals). This suggests temporary network congestion, packet loss, or processing delays. The robot may have missed critical sensor updates or control commands.",
     {{{"max_gap_s", "unknown"}, {"avg_gap_s", "unknown"}}}},
    {"navigation_deadlock",
     "The navigation system performed {} path replanning attempts in rapid succession. This indicates the robot detected obstacles, attempted to navigate around them, but kept encountering new obstacles. The robot is likely stuck in a confined space or surrounded by dynamic obstacles it cannot navigate through.",
     {{{"replan_count", "many"}}}},
};
// clang-format on

constexpr std::string_view kUnknownType = "Unknown failure type detected.";

struct SeveritySentence {
  std::string_view severity;
  std::string_view sentence;
};

constexpr SeveritySentence kSeveritySentences[] = {
    {"low", "This is a minor issue that should be monitored."},
    {"medium", "This issue may impact mission performance but is not critical."},
    {"high", "This is a significant issue that may cause mission failure."},
    {"critical", "This is a critical safety issue requiring immediate attention."},
};

void append_paragraph(std::string& out, const Paragraph& paragraph, const Evidence& evidence) {
  constexpr std::string_view kSlot = "{}";
  std::string_view rest = paragraph.text;
  for (const Placeholder& placeholder : paragraph.placeholders) {
    const size_t slot = rest.find(kSlot);
    if (slot == std::string_view::npos) break;
    out += rest.substr(0, slot);
    const std::string* value = evidence.find(placeholder.evidence_key);
    out += value != nullptr ? std::string_view(*value) : placeholder.fallback;
    rest.remove_prefix(slot + kSlot.size());
  }
  out += rest;
}

std::string_view severity_sentence(std::string_view severity) {
  for (const auto& [name, sentence] : kSeveritySentences) {
    if (name == severity) return sentence;
  }
  return {};
}

const Paragraph* paragraph_for(std::string_view failure_type) {
  for (const Paragraph& paragraph : kParagraphs) {
    if (paragraph.failure_type == failure_type) return &paragraph;
  }
  return nullptr;
}

}  // namespace

std::string ExplanationGenerator::explain(const Failure& failure) {
  std::string out;
  if (const Paragraph* paragraph = paragraph_for(failure.failure_type)) {
    append_paragraph(out, *paragraph, failure.evidence);
  } else {
    out += kUnknownType;
  }
  out += ' ';
  out += severity_sentence(failure.severity);
  return out;
}

}  // namespace vantorel::core
