#include "mission/analysis/failure_actions.h"

#include <array>
#include <string_view>

namespace vantorel::core {
namespace {

struct ActionText {
  std::string_view description;
  std::string_view impact;
  std::string_view complexity;
  std::string_view implementation;
};

struct Remedies {
  std::string_view failure_type;
  std::array<ActionText, 3> by_priority;
};

constexpr std::array<std::string_view, 3> kPriorities = {"P0", "P1", "P2"};

// clang-format off
constexpr Remedies kRemedies[] = {
    {"near_collision",
     {{
         {"Reduce obstacle detection threshold in LiDAR config", "high", "easy",
          "Decrease 'lidar_min_range' from 0.5m to 0.3m in config. This will detect obstacles earlier and give planner more time to react. Test in simulator first with known obstacles."},
         {"Improve collision avoidance margins in planner", "high", "medium",
          "Increase 'safety_margin' parameter in DWA/TEB planner. Also reduce max_velocity to give more time for obstacle avoidance. Test with dynamic obstacle scenarios."},
         {"Add sensor fusion with camera-based obstacle detection", "medium", "hard",
          "Integrate camera detections into costmap building. Use camera to validate LiDAR detections before triggering collision avoidance. Requires detector model inference and fusion logic."}
     }}},
    {"sensor_dropout",
     {{
         {"Investigate sensor driver health and restart if needed", "high", "easy",
          "Check sensor driver logs for errors. Restart sensor driver: 'systemctl restart ros_sensors'. Monitor for recurrence in next 10 missions. If dropout persists, advance to P1."},
         {"Check network connectivity and bandwidth", "high", "medium",
          "Run 'iperf' to measure network bandwidth. Check for network congestion using 'nethogs'. If WiFi: try different channel (2.4GHz vs 5GHz). If Ethernet: check cable integrity and switch port."},
         {"Replace or upgrade sensor hardware", "high", "hard",
          "If dropout is intermittent, may indicate failing hardware. Test sensor in isolation with direct USB connection. If persistent, order replacement and schedule swap. Budget: 1-2 weeks lead time + 2 hours installation."}
     }}},
    {"communication_loss",
     {{
         {"Increase topic publish rate to reduce message gaps", "low", "easy",
          "Check sensor publish rates: 'rostopic hz /lidar /camera /odom'. Increase rates by 20-50% in launch files. May increase CPU load - monitor with 'top'."},
         {"Optimize ROS middleware and network settings", "medium", "medium",
          "Switch to ROS 2 DDS with optimized QoS settings. Reduce message size: enable compression, skip non-critical fields. Check ROS_DOMAIN_ID conflicts with other robots."},
         {"Upgrade network infrastructure", "high", "hard",
          "Switch to dedicated 5GHz WiFi channel for robot fleet. Or move to Ethernet via slip rings or onboard processing. Budget: 3-4 weeks for infrastructure upgrade and testing."}
     }}},
    {"navigation_deadlock",
     {{
         {"Increase local planner goal tolerance", "medium", "easy",
          "Increase 'xy_goal_tolerance' and 'yaw_goal_tolerance' parameters. Allows robot to consider goal reached even if not perfectly aligned. Test with missions that previously got stuck."},
         {"Enable dynamic obstacle avoidance with recovery behaviors", "high", "medium",
          "Enable rotate_recovery, clear_costmap_recovery behaviors. These give planner multiple strategies to escape deadlock. Configure recovery attempt limits to avoid infinite loops."},
         {"Upgrade to model-predictive control planner", "high", "hard",
          "Consider MPC-based planners (e.g., ROS Navigation2 MPPI Controller). MPC can predict and avoid deadlock situations. Requires solver library integration and tuning (2-3 weeks)."}
     }}},
    {"localization_loss",
     {{
         {"Check for wheel slippage or sensor calibration drift", "high", "easy",
          "Run odometry calibration routine: Move robot known distances and verify output. Check wheel pressure (pneumatic wheels). Ensure IMU is mounted securely and not vibrating."},
         {"Re-initialize or improve SLAM system", "high", "medium",
          "Rebuild SLAM map in area of failure. Increase feature detection parameters. Enable loop closure if available. Consider relocalization from existing map."},
         {"Integrate external localization source (GPS/RTK)", "high", "hard",
          "Add GPS or RTK-GNSS as external reference. Use Extended Kalman Filter to fuse with odometry. Requires 1-2 weeks integration + outdoor testing."}
     }}},
    {"oscillation",
     {{
         {"Reduce planner oscillation gains", "medium", "easy",
          "Decrease DWA/TEB 'oscillation_v' parameter. Reduce gain on heading controller. This dampens oscillations but may slow convergence. Tune incrementally: 10% reduction at a time."},
         {"Increase minimum planning timeout", "medium", "easy",
          "Increase 'controller_patience' parameter. Gives planner more time before triggering replanning. Prevents reactive replanning that causes oscillation."},
         {"Switch to trajectory-following planner with look-ahead", "high", "hard",
          "Implement Pure Pursuit or Stanley controller. Look-ahead removes local oscillations. Requires trajectory generation system (2-3 weeks)."}
     }}},
    {"costmap_anomaly",
     {{
         {"Check costmap inflation and padding parameters", "low", "easy",
          "Review costmap inflation_radius and padding. Sudden changes may indicate parameter misalignment. Verify inflation matches robot footprint."},
         {"Enable costmap smoothing to reduce sudden changes", "medium", "medium",
          "Enable costmap smoothing filter. Add temporal filtering to reduce noise. Stabilizes planning around detected obstacle transitions."},
         {"Improve sensor fusion for costmap generation", "medium", "hard",
          "Fuse multiple sensor sources (LiDAR + camera + radar). Use Dempster-Shafer or Bayesian fusion. Reduces single-sensor artifacts (2-4 weeks integration)."}
     }}},
    {"perception_failure",
     {{
         {"Increase detection confidence threshold", "medium", "easy",
          "Raise 'min_detection_confidence' from 0.5 to 0.7 in perception config. This will reduce false positives but may miss some objects. Monitor detection rates in next few missions."},
         {"Improve camera image quality or lighting", "high", "medium",
          "Check camera lens for dirt/fog. Ensure adequate lighting. If outdoors, may need higher ISO or faster shutter. May require hardware adjustment - check mount alignment."},
         {"Upgrade to higher-quality object detection model", "high", "hard",
          "Evaluate YOLO v8, Faster R-CNN, or Vision Transformer models. Requires retraining or fine-tuning on your specific objects. Plan 2-3 weeks for model evaluation and deployment."}
     }}},
};
// clang-format on

}  // namespace

std::vector<Action> ActionRecommender::recommend(const Failure& failure) {
  std::vector<Action> actions;
  for (const Remedies& remedies : kRemedies) {
    if (remedies.failure_type != failure.failure_type) continue;
    for (size_t rank = 0; rank < kPriorities.size(); ++rank) {
      const ActionText& text = remedies.by_priority[rank];
      actions.push_back(Action{std::string(kPriorities[rank]), std::string(text.description),
                               std::string(text.impact), std::string(text.complexity),
                               std::string(text.implementation)});
    }
    break;
  }
  return actions;
}

}  // namespace vantorel::core
