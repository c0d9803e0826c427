// The message decoders on arbitrary payloads. The first byte picks the type the payload is
// decoded as, the rest is the payload (its encapsulation header included); it is then decoded
// as every other type too. Each outcome is a value or a one-line error; a decoded value holds
// valid UTF-8 and the shapes its kind promises. Crashes and reads past the payload are the
// sanitizers' to report.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "adapters/ros2/cdr.h"
#include "adapters/ros2/message_decoders.h"
#include "fuzz_check.h"

namespace {

namespace ros2 = vantorel::adapters::ros2;
namespace core = vantorel::core;
using vantorel::fuzz::require;

// The order the corpus script numbers its seeds in.
constexpr std::string_view kTypeNames[] = {
    "sensor_msgs/msg/LaserScan",
    "sensor_msgs/msg/PointCloud2",
    "sensor_msgs/msg/Imu",
    "nav_msgs/msg/Odometry",
    "geometry_msgs/msg/PoseStamped",
    "geometry_msgs/msg/PoseWithCovarianceStamped",
    "nav_msgs/msg/OccupancyGrid",
    "nav2_msgs/msg/Costmap",
    "sensor_msgs/msg/Image",
    "sensor_msgs/msg/CompressedImage",
    "nav_msgs/msg/Path",
    "sensor_msgs/msg/NavSatFix",
    "rcl_interfaces/msg/Log",
    "diagnostic_msgs/msg/DiagnosticArray",
    "geometry_msgs/msg/Twist",
    "geometry_msgs/msg/TwistStamped",
    "sensor_msgs/msg/BatteryState",
    "tf2_msgs/msg/TFMessage",
};
constexpr size_t kTypeCount = std::size(kTypeNames);

void require_text(const std::string& text) {
  require(ros2::cdr::valid_utf8(text) == text, "decoded text is valid UTF-8", text);
}

void check_body(const core::EventBody& body) {
  std::visit(
      [](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (requires { b.robot_id.empty(); }) {
          require(b.robot_id.empty(), "robot id is left to the caller", "");
        }
        if constexpr (std::is_same_v<B, core::kind::LidarScan>) {
          require_text(b.data.frame_id);
          require(!b.data.intensities || !b.data.intensities->empty(),
                  "intensities are absent rather than empty", "");
        } else if constexpr (std::is_same_v<B, core::kind::CostmapUpdate>) {
          require_text(b.data.frame_id);
          require(uint64_t{b.data.width} * b.data.height == b.data.data.size(),
                  "costmap cells fill the grid", "");
        } else if constexpr (std::is_same_v<B, core::kind::CameraFrame>) {
          require_text(b.data.frame_id);
          require_text(b.data.encoding);
          require(b.data.image_data.empty(), "no pixels are kept", "");
        } else if constexpr (std::is_same_v<B, core::kind::IMUData> ||
                             std::is_same_v<B, core::kind::OdometryUpdate>) {
          require_text(b.data.frame_id);
        }
      },
      body);
}

void check(ros2::MessageType type, std::span<const std::byte> payload) {
  const auto decoded = ros2::decode_message(type, payload);
  if (!decoded) {
    const std::string& reason = decoded.error().reason;
    require(!reason.empty() && reason.find('\n') == std::string::npos,
            "an error is one non-empty line", reason);
    require_text(reason);
    return;
  }
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, core::EventBody>) {
          check_body(value);
          if (type == ros2::MessageType::kPointCloud2) {
            require(std::get<core::kind::LidarScan>(value).data.ranges.size() == 360,
                    "a cloud projects onto 360 bins", "");
          }
        } else if constexpr (std::is_same_v<T, ros2::FramedPose>) {
          require_text(value.frame_id);
          require(value.pose.robot_id.empty(), "robot id is left to the caller", "");
        } else if constexpr (std::is_same_v<T, core::BatteryReading>) {
          require(std::isnan(value.percentage) ||
                      (value.percentage >= 0.0f && value.percentage <= 1.0f),
                  "a battery percentage is a fraction or unknown", "");
        } else if constexpr (std::is_same_v<T, std::vector<core::FrameTransform>>) {
          for (const auto& transform : value) {
            require_text(transform.child);
            require(vantorel::core::is_map_frame(transform.parent),
                    "only transforms out of a map frame are kept", transform.parent);
          }
        } else if constexpr (std::is_same_v<T, core::LogEntry>) {
          require_text(value.node);
          require_text(value.message);
        } else if constexpr (std::is_same_v<T, std::vector<core::DiagnosticStatus>>) {
          for (const auto& status : value) {
            require_text(status.name);
            require_text(status.message);
            require_text(status.hardware_id);
          }
        }
      },
      *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::byte> payload(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  const size_t first = data[0] % kTypeCount;
  for (size_t i = 0; i < kTypeCount; ++i) {
    const ros2::MessageType type = ros2::message_type(kTypeNames[(first + i) % kTypeCount]);
    require(type != ros2::MessageType::kUnknown, "every fuzzed type is known", "");
    check(type, payload);
  }
  return 0;
}
