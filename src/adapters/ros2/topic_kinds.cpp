#include "adapters/ros2/topic_kinds.h"

#include <numbers>

namespace vantorel::adapters::ros2 {
namespace {

using core::EventKind;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

constexpr core::Pose kIdentityPose{.x = 0, .y = 0, .z = 0, .qx = 0, .qy = 0, .qz = 0, .qw = 1.0};

}  // namespace

std::optional<EventKind> kind_for_topic(std::string_view name) {
  if (contains(name, "scan") || contains(name, "lidar")) return EventKind::kLidarScan;
  if (contains(name, "camera") || contains(name, "image")) return EventKind::kCameraFrame;
  if (contains(name, "imu")) return EventKind::kIMUData;
  if (contains(name, "odom")) return EventKind::kOdometryUpdate;  // "odometry" included
  if (contains(name, "pose")) return EventKind::kRobotPose;
  return std::nullopt;
}

PlaceholderBodies::PlaceholderBodies() {
  auto set = [this]<class Body>(Body body) {
    bodies_[static_cast<size_t>(core::kind_of_body<Body>)].emplace(
        core::EventBody(std::move(body)));
  };
  set(core::kind::LidarScan{.robot_id = "robot_1",
                            .data = {.ranges = {},
                                     .intensities = std::nullopt,
                                     .frame_id = "laser_frame",
                                     .min_angle = -std::numbers::pi_v<float>,
                                     .max_angle = std::numbers::pi_v<float>,
                                     .angle_increment = 0.01f,
                                     .range_min = 0.0f,
                                     .range_max = 30.0f}});
  set(core::kind::CameraFrame{.robot_id = "robot_1",
                              .data = {.sensor_id = "camera_1",
                                       .frame_id = "camera_frame",
                                       .width = 640,
                                       .height = 480,
                                       .encoding = "rgb8",
                                       .image_data = {},
                                       .camera_info = std::nullopt}});
  set(core::kind::IMUData{.robot_id = "robot_1",
                          .data = {.frame_id = "imu_frame",
                                   .linear_acceleration = {0.0, 0.0, 0.0},
                                   .angular_velocity = {0.0, 0.0, 0.0},
                                   .magnetometer = std::nullopt,
                                   .orientation = std::nullopt}});
  set(core::kind::OdometryUpdate{.robot_id = "robot_1",
                                 .data = {.frame_id = "odom",
                                          .child_frame_id = "base_link",
                                          .pose = kIdentityPose,
                                          .twist_linear = {0.0, 0.0, 0.0},
                                          .twist_angular = {0.0, 0.0, 0.0}}});
  set(core::kind::RobotPose{.robot_id = "robot_1", .pose = kIdentityPose, .confidence = 0.95f});
}

const core::SharedBody& PlaceholderBodies::of(EventKind kind) const {
  return *bodies_[static_cast<size_t>(kind)];
}

}  // namespace vantorel::adapters::ros2
