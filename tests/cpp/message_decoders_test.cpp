#include "adapters/ros2/message_decoders.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vantorel::adapters::ros2 {
namespace {

TEST(MessageType, KnowsBothNameFormsAndNothingElse) {
  struct Case {
    std::string_view name;
    MessageType type;
  };
  const Case cases[] = {
      {"sensor_msgs/msg/LaserScan", MessageType::kLaserScan},
      {"sensor_msgs/LaserScan", MessageType::kLaserScan},
      {"nav2_msgs/msg/Costmap", MessageType::kNav2Costmap},
      {"geometry_msgs/PoseWithCovarianceStamped", MessageType::kPoseWithCovarianceStamped},
      {"diagnostic_msgs/msg/DiagnosticArray", MessageType::kDiagnosticArray},
      {"rcl_interfaces/msg/Log", MessageType::kLog},
      {"sensor_msgs/srv/LaserScan", MessageType::kUnknown},
      {"sensor_msgs/msg/msg/LaserScan", MessageType::kUnknown},
      {"my_msgs/msg/LaserScan", MessageType::kUnknown},
      {"sensor_msgs/msg/Imu2", MessageType::kUnknown},
      {"sensor_msgs/msg/CameraInfo", MessageType::kUnknown},
      {"Imu", MessageType::kUnknown},
      {"", MessageType::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(message_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace vantorel::adapters::ros2
