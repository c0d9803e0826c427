// Decoders of the ROS 2 message types the analyses read, from their CDR payloads. Each reads
// exactly the fields it needs, skips the rest by their lengths and checks every read against
// the payload's bounds; a payload that does not decode is an error value, never a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/event.h"
#include "core/observations.h"

namespace vantorel::adapters::ros2 {

enum class MessageType : uint8_t {
  kUnknown,
  kLaserScan,                  // sensor_msgs/msg/LaserScan
  kPointCloud2,                // sensor_msgs/msg/PointCloud2
  kImu,                        // sensor_msgs/msg/Imu
  kOdometry,                   // nav_msgs/msg/Odometry
  kPoseStamped,                // geometry_msgs/msg/PoseStamped
  kPoseWithCovarianceStamped,  // geometry_msgs/msg/PoseWithCovarianceStamped
  kOccupancyGrid,              // nav_msgs/msg/OccupancyGrid
  kNav2Costmap,                // nav2_msgs/msg/Costmap
  kImage,                      // sensor_msgs/msg/Image
  kCompressedImage,            // sensor_msgs/msg/CompressedImage
  kPath,                       // nav_msgs/msg/Path
  kNavSatFix,                  // sensor_msgs/msg/NavSatFix
  kLog,                        // rcl_interfaces/msg/Log
  kDiagnosticArray,            // diagnostic_msgs/msg/DiagnosticArray
  kTwist,                      // geometry_msgs/msg/Twist
  kTwistStamped,               // geometry_msgs/msg/TwistStamped
  kBatteryState,               // sensor_msgs/msg/BatteryState
  kTFMessage,                  // tf2_msgs/msg/TFMessage
};

// The type of a stored type name, in the "pkg/msg/Type" form or the older "pkg/Type".
MessageType message_type(std::string_view type_name);

struct DecodeOptions {
  // Points of a cloud count for the planar scan only between these heights (metres, in the
  // cloud's frame): the band a robot can collide with.
  float cloud_min_z = -0.3f;
  float cloud_max_z = 1.5f;
  // The message's stored size when `payload` holds only its start (images, whose pixels are
  // never read); 0 when the payload is whole.
  uint64_t stored_size = 0;
  // A cloud's data when it lies apart from the payload, whose data array is then empty (a
  // ROS 1 cloud's, read where it is stored); empty otherwise.
  std::span<const std::byte> cloud_data{};
};

// How much of a message of `type` its decoder reads: all of it (0), or only its start, so that
// a storage may leave the rest unread.
uint64_t bytes_needed(MessageType type);

// True when `start`, the first bytes of a message of `type`, already holds every byte its
// decoder reads, so that a storage need not read up to bytes_needed(type).
bool start_is_enough(MessageType type, std::span<const std::byte> start);

// A pose event with the frame its header states.
struct FramedPose {
  core::kind::RobotPose pose;
  std::string frame_id;
};

// An event body (its robot id left empty for the caller to fill) or an observation. Diagnostic
// arrays give one status per entry, transform messages those out of a map frame only (a /tf
// of fifty frames at 100 Hz is mostly links of the robot itself); times and topics are left for
// the caller.
using Decoded = std::variant<core::EventBody, FramedPose, core::GnssFix, core::LogEntry,
                             std::vector<core::DiagnosticStatus>, core::VelocityCommand,
                             core::BatteryReading, std::vector<core::FrameTransform>>;

struct DecodeError {
  std::string reason;  // one line: "payload ends at byte 40, reading 720 floats at byte 36"
};

// Decodes a CDR payload (the 4-byte encapsulation header included) of a known type.
// REQUIRES: type != MessageType::kUnknown.
std::expected<Decoded, DecodeError> decode_message(MessageType type,
                                                   std::span<const std::byte> payload,
                                                   const DecodeOptions& options = {});

}  // namespace vantorel::adapters::ros2
