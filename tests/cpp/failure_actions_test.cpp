#include "mission/analysis/failure_actions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vantorel::core {
namespace {

std::vector<Action> actions_for(std::string type) {
  return ActionRecommender::recommend(
      Failure::make(std::move(type), UtcTimestamp(), "high", "description", 0.5f));
}

struct Row {
  const char* type;
  const char* priority;
  const char* description;
  const char* impact;
  const char* complexity;
};

TEST(ActionRecommenderTest, ThreeActionsPerTypeMostUrgentFirst) {
  // clang-format off
  const std::vector<Row> rows = {
      {"near_collision", "P0", "Reduce obstacle detection threshold in LiDAR config", "high", "easy"},
      {"near_collision", "P1", "Improve collision avoidance margins in planner", "high", "medium"},
      {"near_collision", "P2", "Add sensor fusion with camera-based obstacle detection", "medium", "hard"},
      {"sensor_dropout", "P0", "Investigate sensor driver health and restart if needed", "high", "easy"},
      {"sensor_dropout", "P1", "Check network connectivity and bandwidth", "high", "medium"},
      {"sensor_dropout", "P2", "Replace or upgrade sensor hardware", "high", "hard"},
      {"communication_loss", "P0", "Increase topic publish rate to reduce message gaps", "low", "easy"},
      {"communication_loss", "P1", "Optimize ROS middleware and network settings", "medium", "medium"},
      {"communication_loss", "P2", "Upgrade network infrastructure", "high", "hard"},
      {"navigation_deadlock", "P0", "Increase local planner goal tolerance", "medium", "easy"},
      {"navigation_deadlock", "P1", "Enable dynamic obstacle avoidance with recovery behaviors", "high", "medium"},
      {"navigation_deadlock", "P2", "Upgrade to model-predictive control planner", "high", "hard"},
      {"localization_loss", "P0", "Check for wheel slippage or sensor calibration drift", "high", "easy"},
      {"localization_loss", "P1", "Re-initialize or improve SLAM system", "high", "medium"},
      {"localization_loss", "P2", "Integrate external localization source (GPS/RTK)", "high", "hard"},
      {"oscillation", "P0", "Reduce planner oscillation gains", "medium", "easy"},
      {"oscillation", "P1", "Increase minimum planning timeout", "medium", "easy"},
      {"oscillation", "P2", "Switch to trajectory-following planner with look-ahead", "high", "hard"},
      {"costmap_anomaly", "P0", "Check costmap inflation and padding parameters", "low", "easy"},
      {"costmap_anomaly", "P1", "Enable costmap smoothing to reduce sudden changes", "medium", "medium"},
      {"costmap_anomaly", "P2", "Improve sensor fusion for costmap generation", "medium", "hard"},
      {"perception_failure", "P0", "Increase detection confidence threshold", "medium", "easy"},
      {"perception_failure", "P1", "Improve camera image quality or lighting", "high", "medium"},
      {"perception_failure", "P2", "Upgrade to higher-quality object detection model", "high", "hard"},
  };
  // clang-format on
  for (size_t start = 0; start < rows.size(); start += 3) {
    const std::vector<Action> actions = actions_for(rows[start].type);
    ASSERT_EQ(actions.size(), 3u) << rows[start].type;
    for (size_t rank = 0; rank < 3; ++rank) {
      const Row& row = rows[start + rank];
      const Action& action = actions[rank];
      SCOPED_TRACE(::testing::Message() << row.type << " " << row.priority);
      EXPECT_EQ(action.priority, row.priority);
      EXPECT_EQ(action.description, row.description);
      EXPECT_EQ(action.impact, row.impact);
      EXPECT_EQ(action.complexity, row.complexity);
    }
  }
}

TEST(ActionRecommenderTest, ImplementationsAreDistinctSingleAsciiLines) {
  std::set<std::string> seen;
  for (const char* type :
       {"near_collision", "sensor_dropout", "communication_loss", "navigation_deadlock",
        "localization_loss", "oscillation", "costmap_anomaly", "perception_failure"}) {
    for (const Action& action : actions_for(type)) {
      EXPECT_TRUE(seen.insert(action.implementation).second) << action.implementation;
      EXPECT_TRUE(action.implementation.ends_with(".")) << action.implementation;
      for (char c : action.implementation) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << type << ": " << action.implementation;
      }
    }
  }
  EXPECT_EQ(seen.size(), 24u);
}

TEST(ActionRecommenderTest, ImplementationTexts) {
  EXPECT_EQ(actions_for("near_collision")[0].implementation,
            "Decrease 'lidar_min_range' from 0.5m to 0.3m in config. This will detect obstacles "
            "earlier and give planner more time to react. Test in simulator first with known "
            "obstacles.");
  EXPECT_EQ(actions_for("sensor_dropout")[1].implementation,
            "Run 'iperf' to measure network bandwidth. Check for network congestion using "
            "'nethogs'. If WiFi: try different channel (2.4GHz vs 5GHz). If Ethernet: check "
            "cable integrity and switch port.");
  EXPECT_EQ(actions_for("perception_failure")[2].implementation,
            "Evaluate YOLO v8, Faster R-CNN, or Vision Transformer models. Requires retraining or "
            "fine-tuning on your specific objects. Plan 2-3 weeks for model evaluation and "
            "deployment.");
}

TEST(ActionRecommenderTest, TypesOutsideTheTableGetNoActions) {
  for (const char* type : {"Near_Collision", "", "near_collision ", "unknown"}) {
    EXPECT_TRUE(actions_for(type).empty()) << type;
  }
}

}  // namespace
}  // namespace vantorel::core
