// Hand-made events of the kinds that take part in the causal graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/event.h"

namespace vantorel::core::fixtures {

// 2024-03-01T12:00:00Z
inline constexpr int64_t kNoonNanos = 1709294400LL * 1'000'000'000;
inline constexpr int64_t kMilli = 1'000'000;

inline UtcTimestamp at_ns(int64_t nanos_after_noon) {
  return UtcTimestamp::from_unix_nanos(kNoonNanos + nanos_after_noon);
}
inline UtcTimestamp at_ms(int64_t millis_after_noon) { return at_ns(millis_after_noon * kMilli); }

inline MissionEvent lidar(UtcTimestamp t, std::string robot = "robot_1") {
  return MissionEvent::make(t, kind::LidarScan{std::move(robot), {}});
}
inline MissionEvent obstacle(UtcTimestamp t, std::optional<float> confidence,
                             std::string robot = "robot_1") {
  return MissionEvent::make(t, kind::ObstacleDetected{std::move(robot), {}, "person", confidence});
}
inline MissionEvent imu(UtcTimestamp t, Triple acceleration, std::string robot = "robot_1") {
  IMUData data;
  data.frame_id = "imu_link";
  data.linear_acceleration = acceleration;
  return MissionEvent::make(t, kind::IMUData{std::move(robot), data});
}
inline MissionEvent odometry(UtcTimestamp t, std::string robot = "robot_1") {
  return MissionEvent::make(t, kind::OdometryUpdate{std::move(robot), {}});
}
inline MissionEvent costmap(UtcTimestamp t, std::string robot = "robot_1") {
  return MissionEvent::make(t, kind::CostmapUpdate{std::move(robot), {}});
}
inline MissionEvent navigation(UtcTimestamp t, std::string robot = "robot_1") {
  return MissionEvent::make(t, kind::NavigationDecision{std::move(robot), "replan", {}});
}
inline MissionEvent pose(UtcTimestamp t, std::string robot = "robot_1") {
  return MissionEvent::make(t, kind::RobotPose{std::move(robot), {}, 0.5f});
}

}  // namespace vantorel::core::fixtures
