// What a recording says besides its sensor events: satellite fixes, log lines, diagnostic
// statuses, velocity commands, battery states, transforms out of a map frame and the frames of
// pose topics. Kept beside the mission so that exports, maps, incidents and explanations can use
// them; the mission's events stay as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core {

// sensor_msgs/msg/NavSatFix. status: -1 no fix, 0 fix, 1 SBAS, 2 GBAS.
struct GnssFix {
  int64_t time_ns = 0;
  uint32_t topic = 0;
  int8_t status = -1;
  double latitude = 0, longitude = 0, altitude = 0;
};

// rcl_interfaces/msg/Log. level: 10 debug, 20 info, 30 warn, 40 error, 50 fatal.
struct LogEntry {
  int64_t time_ns = 0;
  uint8_t level = 0;
  std::string node;  // the logger's name
  std::string message;
};

// One status of diagnostic_msgs/msg/DiagnosticArray. level: 0 OK, 1 WARN, 2 ERROR, 3 STALE.
struct DiagnosticStatus {
  int64_t time_ns = 0;
  uint8_t level = 0;
  std::string name;
  std::string message;
  std::string hardware_id;
};

// geometry_msgs/msg/Twist or TwistStamped on a command topic: the motion asked of the robot,
// in its own frame (m/s, rad/s).
struct VelocityCommand {
  int64_t time_ns = 0;
  uint32_t topic = 0;
  double linear_x = 0, linear_y = 0, angular_z = 0;
};

// sensor_msgs/msg/BatteryState. percentage is a fraction 0..1 (drivers that publish 0..100 are
// scaled), NaN where the driver does not measure it, as is voltage. power_supply_status: 0
// unknown, 1 charging, 2 discharging, 3 not charging, 4 full; power_supply_health: 0 unknown,
// 1 good, 2 overheat, 3 dead, 4 overvoltage, 5 unspecified failure, 6 cold, 7 watchdog timer
// expire, 8 safety timer expire.
struct BatteryReading {
  int64_t time_ns = 0;
  uint32_t topic = 0;
  float voltage = 0;
  float percentage = 0;
  uint8_t power_supply_status = 0;
  uint8_t power_supply_health = 0;
  bool present = true;
};

// One transform of tf2_msgs/msg/TFMessage whose parent is a map frame ("map", "robot_1/map"):
// where the child frame (usually the odometry's) sits in the map.
struct FrameTransform {
  int64_t time_ns = 0;
  std::string parent;
  std::string child;
  double x = 0, y = 0, z = 0, qx = 0, qy = 0, qz = 0, qw = 1;
};

// A frame name without its leading slash ("/odom" and "odom" are one frame).
inline std::string_view frame_name(std::string_view frame) {
  while (frame.starts_with('/')) frame.remove_prefix(1);
  return frame;
}

// "map", "/map" or a robot's own map ("robot_1/map"): a frame fixed to the world.
inline bool is_map_frame(std::string_view frame) {
  frame = frame_name(frame);
  const size_t slash = frame.rfind('/');
  return (slash == std::string_view::npos ? frame : frame.substr(slash + 1)) == "map";
}

// The frame a pose topic states in its headers (the first non-empty one).
struct PoseFrame {
  uint32_t topic = 0;
  std::string frame_id;
};

struct Observations {
  std::vector<GnssFix> gnss;
  std::vector<LogEntry> logs;
  std::vector<DiagnosticStatus> diagnostics;
  std::vector<VelocityCommand> velocity_commands;
  std::vector<BatteryReading> batteries;
  std::vector<FrameTransform> map_transforms;
  std::vector<PoseFrame> pose_frames;  // ascending topic
};

}  // namespace vantorel::core
