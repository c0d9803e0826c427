#include "mission/analysis/explanation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantorel::core {
namespace {

Failure failure_of(std::string type, std::string severity,
                   std::vector<std::pair<std::string, std::string>> evidence = {}) {
  Failure failure =
      Failure::make(std::move(type), UtcTimestamp(), std::move(severity), "description", 0.5f);
  for (auto& [key, value] : evidence) failure.evidence.insert(key, value);
  return failure;
}

constexpr char kHighSentence[] = "This is a significant issue that may cause mission failure.";

TEST(ExplanationTest, NearCollisionExample) {
  EXPECT_EQ(ExplanationGenerator::explain(failure_of(
                "near_collision", "high", {{"min_range_m", "0.32"}, {"threshold_m", "0.50"}})),
            "The robot detected an obstacle at 0.32m distance (alert threshold: 0.50m). The LiDAR "
            "sensor triggered a collision warning, causing the planner to halt movement. This is "
            "typically correct behavior unless the obstacle is a false positive. This is a "
            "significant issue that may cause mission failure.");
}

TEST(ExplanationTest, EvidenceFillsThePlaceholdersInTemplateOrder) {
  const std::string oscillation = ExplanationGenerator::explain(
      failure_of("oscillation", "medium", {{"velocity_m_s", "0.05"}, {"direction_changes", "12"}}));
  EXPECT_TRUE(
      oscillation.starts_with("The robot moved back and forth 12 times without making "
                              "forward progress (velocity: 0.05 m/s)."))
      << oscillation;
  EXPECT_TRUE(oscillation.ends_with(
      "objectives (e.g., reaching goal vs. avoiding detected obstacles). This issue may impact "
      "mission performance but is not critical."))
      << oscillation;

  // The previous count comes first.
  const std::string costmap = ExplanationGenerator::explain(failure_of(
      "costmap_anomaly", "low", {{"current_obstacles", "900"}, {"previous_obstacles", "300"}}));
  EXPECT_NE(costmap.find("changed dramatically from 300 obstacles to 900 obstacles."),
            std::string::npos)
      << costmap;
  EXPECT_TRUE(costmap.ends_with(" This is a minor issue that should be monitored."));

  const std::string dropout = ExplanationGenerator::explain(
      failure_of("sensor_dropout", "high", {{"sensor", "lidar"}, {"gap_seconds", "5.00"}}));
  EXPECT_TRUE(dropout.starts_with("The lidar sensor stopped reporting data for 5.00. This gap"));

  const std::string perception = ExplanationGenerator::explain(failure_of(
      "perception_failure", "medium", {{"total_detections", "10"}, {"low_confidence_count", "3"}}));
  EXPECT_TRUE(perception.starts_with(
      "The camera perception system produced 3 low-confidence detections out of 10 total "
      "detections."))
      << perception;
}

TEST(ExplanationTest, ValuesAreInsertedUnchangedAndOtherKeysIgnored) {
  const std::string text = ExplanationGenerator::explain(failure_of(
      "communication_loss", "critical",
      {{"unrelated", "x"}, {"max_gap_s", "{}"}, {"avg_gap_s", " 0.100 s"}, {"sensor", "lidar"}}));
  EXPECT_TRUE(
      text.starts_with("Message communication experienced a gap of {} seconds (compared "
                       "to typical  0.100 s second intervals)."))
      << text;
  EXPECT_TRUE(
      text.ends_with("control commands. This is a critical safety issue requiring "
                     "immediate attention."));
}

TEST(ExplanationTest, EveryParagraphWithItsDefaults) {
  struct Case {
    const char* type;
    const char* paragraph;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"oscillation",
       "The robot moved back and forth many times without making forward progress (velocity: minimal m/s). This oscillating behavior typically means the robot is stuck trying to navigate through a narrow passage, or the planner is oscillating between conflicting objectives (e.g., reaching goal vs. avoiding detected obstacles)."},
      {"near_collision",
       "The robot detected an obstacle at unknownm distance (alert threshold: unknownm). The LiDAR sensor triggered a collision warning, causing the planner to halt movement. This is typically correct behavior unless the obstacle is a false positive."},
      {"sensor_dropout",
       "The a sensor sensor stopped reporting data for several seconds. This gap may indicate a hardware failure, network issue, or driver crash. During this period, the robot was flying blind and unable to perceive its environment correctly."},
      {"costmap_anomaly",
       "The costmap (obstacle map) changed dramatically from few obstacles to many obstacles. This sudden change may indicate: a sensor glitch, new dynamic obstacles entering the scene, or a change in sensor filtering parameters. The planning system should re-evaluate navigation decisions."},
      {"localization_loss",
       "The robot's localization confidence dropped to low (below the 50% safe threshold). This means the odometry (position estimate) has high uncertainty. Causes may include: GPS signal loss, wheel slippage, IMU drift, or SLAM system divergence. The robot cannot reliably know where it is."},
      {"perception_failure",
       "The camera perception system produced multiple low-confidence detections out of unknown total detections. This may indicate poor lighting, occlusion, or objects at the detection boundary. The robot may fail to recognize important objects or generate false positives."},
      {"communication_loss",
       "Message communication experienced a gap of unknown seconds (compared to typical unknown second intervals). This suggests temporary network congestion, packet loss, or processing delays. The robot may have missed critical sensor updates or control commands."},
      {"navigation_deadlock",
       "The navigation system performed many path replanning attempts in rapid succession. This indicates the robot detected obstacles, attempted to navigate around them, but kept encountering new obstacles. The robot is likely stuck in a confined space or surrounded by dynamic obstacles it cannot navigate through."},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(ExplanationGenerator::explain(failure_of(c.type, "high")),
              std::string(c.paragraph) + " " + kHighSentence)
        << c.type;
  }
}

TEST(ExplanationTest, SeveritySentences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"low", "This is a minor issue that should be monitored."},
      {"medium", "This issue may impact mission performance but is not critical."},
      {"high", kHighSentence},
      {"critical", "This is a critical safety issue requiring immediate attention."},
      {"minor", ""},
      {"High", ""},
      {"", ""},
  };
  const std::string paragraph =
      "The navigation system performed 21 path replanning attempts in rapid succession.";
  for (const auto& [severity, sentence] : cases) {
    const std::string text = ExplanationGenerator::explain(
        failure_of("navigation_deadlock", severity, {{"replan_count", "21"}}));
    EXPECT_TRUE(text.starts_with(paragraph)) << text;
    EXPECT_TRUE(text.ends_with("cannot navigate through. " + sentence)) << severity;
  }
}

TEST(ExplanationTest, UnknownTypesGetTheFallbackParagraph) {
  for (const char* type : {"Near_Collision", "", "near_collision ", "unknown"}) {
    EXPECT_EQ(ExplanationGenerator::explain(
                  failure_of(type, "high", {{"min_range_m", "0.30"}, {"threshold_m", "0.50"}})),
              std::string("Unknown failure type detected. ") + kHighSentence)
        << type;
  }
  EXPECT_EQ(ExplanationGenerator::explain(failure_of("bogus", "minor")),
            "Unknown failure type detected. ");
}

}  // namespace
}  // namespace vantorel::core
