// The definition-driven decoders on arbitrary payloads. The first byte picks the type (the
// analysed types, in the message decoders target's order, then a custom type with nested,
// bounded and fixed arrays), the rest is decoded as CDR and as ROS 1. Each outcome is a tree
// whose every node lies inside it or a one-line error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/messages/decoder.h"
#include "adapters/messages/definition.h"
#include "adapters/messages/standard_interfaces.h"
#include "fuzz_check.h"

namespace {

namespace messages = vantorel::adapters::messages;
using vantorel::fuzz::require;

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
    "custom_msgs/msg/Drive",
};

constexpr std::string_view kCustom = R"(custom_msgs/Motor[<=4] motors
string<=8[2] names
float64[3] gains
bool[] flags
std_msgs/Header header
================================================================================
MSG: custom_msgs/Motor
uint8 ID=1
string<=16 name
float32 current
int64[] ticks
)";

struct Schemas {
  std::vector<std::shared_ptr<const messages::Schema>> ros2, ros1;
};

const Schemas& schemas() {
  static const Schemas made = [] {
    Schemas out;
    const auto custom = messages::parse_msg_bundle("custom_msgs/msg/Drive", kCustom);
    if (!custom) std::abort();
    for (const std::string_view name : kTypeNames) {
      for (const auto dialect : {messages::Dialect::kRos2, messages::Dialect::kRos1}) {
        auto schema =
            messages::Schema::build(name, dialect, *custom, &messages::standard_interfaces());
        if (!schema) std::abort();
        (dialect == messages::Dialect::kRos2 ? out.ros2 : out.ros1).push_back(*schema);
      }
    }
    return out;
  }();
  return made;
}

void check_tree(const messages::DecodedMessage& message) {
  const auto& nodes = message.nodes;
  require(!nodes.empty() && nodes[0].kind == messages::NodeKind::kMessage, "the root is a message",
          "");
  for (const messages::Node& node : nodes) {
    switch (node.kind) {
      case messages::NodeKind::kMessage:
      case messages::NodeKind::kList:
        require(node.first + node.count <= nodes.size(), "children lie in the tree", "");
        break;
      case messages::NodeKind::kString:
      case messages::NodeKind::kNumbers:
        require(
            node.offset + message.bytes(node).size() <= message.data.size() || (node.count == 0),
            "values lie in the data", "");
        break;
      default:
        break;
    }
  }
}

void check(const std::shared_ptr<const messages::Schema>& schema,
           std::span<const std::byte> payload) {
  const auto decoded = messages::decode(schema, payload);
  if (!decoded) {
    const std::string& reason = decoded.error().reason;
    require(!reason.empty() && reason.find('\n') == std::string::npos,
            "an error is one non-empty line", reason);
    return;
  }
  check_tree(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Schemas& all = schemas();
  const size_t type = data[0] % all.ros2.size();
  // A copy of exactly the payload, so that the sanitizers see any read past it.
  const std::vector<std::byte> payload(reinterpret_cast<const std::byte*>(data) + 1,
                                       reinterpret_cast<const std::byte*>(data) + size);
  check(all.ros2[type], payload);
  check(all.ros1[type], payload);
  return 0;
}
