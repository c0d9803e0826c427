#include "adapters/recording.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "adapters/codec_libraries.h"
#include "adapters/compression.h"
#include "adapters/memory_budget.h"
#include "adapters/messages/standard_interfaces.h"
#include "adapters/messages/transcode.h"
#include "adapters/read_ahead.h"
#include "adapters/ros2/topic_kinds.h"

namespace vantorel::adapters {
namespace {

using core::EventKind;
using ros2::MessageType;

// Standard packages whose types we either decode or know not to be sensor streams (transforms,
// parameters, camera calibration, commands). Types of any other package that we cannot decode
// are classified by topic name, as vendor drivers often publish their own message types.
constexpr std::array<std::string_view, 24> kStandardPackages = {
    "sensor_msgs",
    "nav_msgs",
    "geometry_msgs",
    "std_msgs",
    "tf2_msgs",
    "rcl_interfaces",
    "diagnostic_msgs",
    "visualization_msgs",
    "nav2_msgs",
    "action_msgs",
    "builtin_interfaces",
    "statistics_msgs",
    "rosgraph_msgs",
    "lifecycle_msgs",
    "unique_identifier_msgs",
    "shape_msgs",
    "stereo_msgs",
    "trajectory_msgs",
    "map_msgs",
    "test_msgs",
    "std_srvs",
    "example_interfaces",
    "type_description_interfaces",
    "service_msgs",
};

bool is_standard_package(std::string_view type) {
  const auto slash = type.find('/');
  const std::string_view package = type.substr(0, slash);
  return std::ranges::find(kStandardPackages, package) != kStandardPackages.end();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What a decodable type becomes, before any message is read.
std::string_view became_for_type(MessageType type, std::string_view topic_name) {
  switch (type) {
    case MessageType::kLaserScan:
    case MessageType::kPointCloud2:
      return core::event_type_text(EventKind::kLidarScan);
    case MessageType::kImu:
      return core::event_type_text(EventKind::kIMUData);
    case MessageType::kOdometry:
      return core::event_type_text(EventKind::kOdometryUpdate);
    case MessageType::kPoseStamped:
    case MessageType::kPoseWithCovarianceStamped:
      return core::event_type_text(EventKind::kRobotPose);
    case MessageType::kOccupancyGrid:
    case MessageType::kNav2Costmap:
      return core::event_type_text(EventKind::kCostmapUpdate);
    case MessageType::kImage:
    case MessageType::kCompressedImage:
      return core::event_type_text(EventKind::kCameraFrame);
    case MessageType::kPath:
      // Only a plan is a navigation decision; other paths (trajectories, breadcrumbs) are not.
      return contains(topic_name, "plan") ? core::event_type_text(EventKind::kNavigationDecision)
                                          : std::string_view("skipped");
    case MessageType::kNavSatFix:
      return "gnss";
    case MessageType::kLog:
      return "log";
    case MessageType::kDiagnosticArray:
      return "diagnostics";
    case MessageType::kTwist:
    case MessageType::kTwistStamped:
      // Twists also carry measured speeds and teleop set points; only commands are commands.
      return contains(topic_name, "cmd") || contains(topic_name, "command")
                 ? std::string_view("velocity_command")
                 : std::string_view("skipped");
    case MessageType::kBatteryState:
      return "battery";
    case MessageType::kTFMessage:
      return "transforms";
    case MessageType::kUnknown:
      break;
  }
  return "skipped";
}

void set_robot(core::EventBody& body, const std::string& robot) {
  std::visit(
      [&](auto& b) {
        if constexpr (requires { b.robot_id = robot; }) b.robot_id = robot;
      },
      body);
}

// Bodies for topics known only by name: the kind and the robot, nothing invented beyond.
core::SharedBody timing_only_body(EventKind kind, const std::string& robot) {
  core::EventBody body;
  switch (kind) {
    case EventKind::kLidarScan:
      body = core::kind::LidarScan{.robot_id = robot, .data = {}};
      break;
    case EventKind::kCameraFrame:
      body = core::kind::CameraFrame{.robot_id = robot, .data = {}};
      break;
    case EventKind::kIMUData:
      body = core::kind::IMUData{.robot_id = robot, .data = {}};
      break;
    case EventKind::kOdometryUpdate:
      body = core::kind::OdometryUpdate{.robot_id = robot, .data = {}};
      break;
    default:
      body = core::kind::RobotPose{.robot_id = robot, .pose = {}, .confidence = std::nullopt};
      break;
  }
  return core::SharedBody(std::move(body));
}

// What topics of a robot's sensors became, as against its commands, logs and bookkeeping.
bool is_sensor_kind(std::string_view became) {
  constexpr std::string_view kOthers[] = {"gnss",    "log",       "diagnostics", "velocity_command",
                                          "battery", "transforms"};
  return std::ranges::find(kOthers, became) == std::end(kOthers);
}

std::string_view first_component(std::string_view name) {
  if (name.empty() || name.front() != '/') return {};
  const auto next = name.find('/', 1);
  if (next == std::string_view::npos || next == 1) return {};
  return name.substr(1, next - 1);
}

// A numbered namespace's name without its number: "robot" of robot_2, robot-2 and robot2;
// none when the name ends in no digit.
std::optional<std::string_view> numbered_stem(std::string_view space) {
  size_t end = space.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(space[end - 1])) != 0) --end;
  if (end == space.size()) return std::nullopt;
  while (end > 0 && (space[end - 1] == '_' || space[end - 1] == '-')) --end;
  return space.substr(0, end);
}

// A topic's first name component is a robot's namespace when a robot's own stream lives under
// it (odometry or pose), when the name ends in a number and it holds two or more kinds of a
// robot's own streams (sensors, velocity commands, a battery), or when it is numbered like such
// a namespace: /robot_2/scan with /robot_2/odom, /tb3_1/scan with /tb3_1/imu, /robot2/cmd_vel
// with /robot2/battery_state, and /robot_3/battery_state beside a /robot_1 that drives. Driver
// namespaces (/ouster/points, /camera/image_raw) stay with the bag's robot.
std::vector<std::string> robots_of_topics(const std::vector<TopicRecord>& topics,
                                          const std::string& default_robot) {
  std::map<std::string_view, std::vector<std::string_view>> kinds_under;
  for (const TopicRecord& topic : topics) {
    const std::string_view space = first_component(topic.name);
    if (space.empty() || topic.became == "skipped") continue;
    auto& kinds = kinds_under[space];
    if (std::ranges::find(kinds, topic.became) == kinds.end()) kinds.push_back(topic.became);
  }
  auto holds = [](const std::vector<std::string_view>& kinds, std::string_view kind) {
    return std::ranges::find(kinds, kind) != kinds.end();
  };
  std::set<std::string_view> robots_found, stems;
  for (const auto& [space, kinds] : kinds_under) {
    const bool has_own_motion = holds(kinds, core::event_type_text(EventKind::kOdometryUpdate)) ||
                                holds(kinds, core::event_type_text(EventKind::kRobotPose));
    size_t own_kinds = 0;
    for (std::string_view kind : kinds) {
      if (is_sensor_kind(kind) || kind == "velocity_command" || kind == "battery") ++own_kinds;
    }
    const std::optional<std::string_view> stem = numbered_stem(space);
    if (has_own_motion || (stem && own_kinds >= 2)) {
      robots_found.insert(space);
      if (stem) stems.insert(*stem);
    }
  }
  auto is_robot = [&](std::string_view space) {
    if (robots_found.contains(space)) return true;
    const std::optional<std::string_view> stem = numbered_stem(space);
    return stem && stems.contains(*stem) && kinds_under.contains(space);
  };
  std::vector<std::string> robots;
  robots.reserve(topics.size());
  for (const TopicRecord& topic : topics) {
    const std::string_view space = first_component(topic.name);
    robots.push_back(!space.empty() && is_robot(space) ? std::string(space) : default_robot);
  }
  return robots;
}

// 64-bit FNV-1a, twice with different bases, for a stable recording id.
class ContentHash {
 public:
  void add(std::string_view text) {
    add_bytes(text.data(), text.size());
    add_u64(text.size());
  }
  void add_u64(uint64_t value) {
    std::array<char, 8> bytes{};
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    add_bytes(bytes.data(), bytes.size());
  }
  core::Uuid uuid() const {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 8; ++i) {
      bytes[i] = static_cast<uint8_t>(low_ >> (8 * i));
      bytes[8 + i] = static_cast<uint8_t>(high_ >> (8 * i));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x80);  // version 8: custom
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return core::Uuid::from_bytes(bytes);
  }

 private:
  void add_bytes(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const auto byte = static_cast<uint8_t>(data[i]);
      low_ = (low_ ^ byte) * 0x100000001b3ULL;
      high_ = (high_ ^ byte) * 0x100000001b3ULL;
    }
  }
  uint64_t low_ = 0xcbf29ce484222325ULL;
  uint64_t high_ = 0x84222325cbf29ce4ULL;
};

// What one message became, decoded on any thread, taken in on the calling one.
struct FramedBody {
  core::SharedBody body;
  std::string frame_id;
};
using Outcome =
    std::variant<std::monostate, core::SharedBody, FramedBody, core::GnssFix, core::LogEntry,
                 std::vector<core::DiagnosticStatus>, core::VelocityCommand, core::BatteryReading,
                 std::vector<core::FrameTransform>, ros2::DecodeError>;

class DecodedBatch final : public PreparedBatch {
 public:
  std::vector<Outcome> outcomes;  // one per message
  std::vector<int64_t> stamps;    // one per message: its header stamp, or kNoStamp
};

constexpr int64_t kNoStamp = std::numeric_limits<int64_t>::min();

// Types whose CDR payload opens with a std_msgs/Header, whose stamp is then at bytes 4 to 12.
bool opens_with_header(MessageType type) {
  switch (type) {
    case MessageType::kLaserScan:
    case MessageType::kPointCloud2:
    case MessageType::kImu:
    case MessageType::kOdometry:
    case MessageType::kPoseStamped:
    case MessageType::kPoseWithCovarianceStamped:
    case MessageType::kOccupancyGrid:
    case MessageType::kNav2Costmap:
    case MessageType::kImage:
    case MessageType::kCompressedImage:
    case MessageType::kPath:
    case MessageType::kNavSatFix:
    case MessageType::kDiagnosticArray:
    case MessageType::kTwistStamped:
    case MessageType::kBatteryState:
      return true;
    default:
      return false;
  }
}

// The header stamp of a payload, or kNoStamp. CDR opens with its encapsulation (which says the
// byte order), ROS 1 with the header's sequence number: the stamp is at bytes 4 to 12 in both,
// always little-endian in ROS 1.
int64_t header_stamp(std::span<const std::byte> payload, bool ros1) {
  if (payload.size() < 12) return kNoStamp;
  const bool little = ros1 || (static_cast<uint8_t>(payload[1]) & 1) != 0;
  const auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto byte = static_cast<uint32_t>(static_cast<uint8_t>(payload[at + k]));
      v |= little ? byte << (8 * k) : byte << (8 * (3 - k));
    }
    return v;
  };
  const int64_t sec = static_cast<int32_t>(word(4));
  const uint32_t nanosec = word(8);
  if (nanosec >= 1'000'000'000u) return kNoStamp;
  return sec * 1'000'000'000 + nanosec;
}

constexpr uint32_t kLeftOut = UINT32_MAX;

// Turns one storage's messages into events and observations of the recording's topics.
class RecordingBuilder final : public BatchVisitor {
 public:
  RecordingBuilder(Recording& recording, const RecordingOptions& options)
      : recording_(recording),
        options_(options),
        largest_message_(decompression_budget(options.max_memory).message()) {}

  // Maps a storage's topics onto the recording's: a topic of the same name and type in a
  // later file of a split bag is the same topic.
  // Topics a slice leaves out are no topics of the recording: their position is kLeftOut.
  std::vector<uint32_t> add_file_topics(const MessageStorage& storage) {
    std::vector<uint32_t> positions;
    for (const StoredTopic& stored : storage.topics()) {
      if (options_.slice && options_.slice->topics &&
          std::ranges::find(*options_.slice->topics, stored.name) ==
              options_.slice->topics->end()) {
        positions.push_back(kLeftOut);
        continue;
      }
      const std::string key = stored.name + '\n' + stored.type;
      auto [it, inserted] = topic_by_key_.try_emplace(key, recording_.topics.size());
      if (inserted) add_topic(stored);
      positions.push_back(static_cast<uint32_t>(it->second));
    }
    return positions;
  }

  // Robots are known once every topic is, before any message is read.
  void assign_robots() {
    const std::vector<std::string> robots =
        options_.decode ? robots_of_topics(recording_.topics, options_.default_robot)
                        : std::vector<std::string>(recording_.topics.size(), "robot_1");
    for (size_t i = 0; i < recording_.topics.size(); ++i) {
      recording_.topics[i].robot = robots[i];
      TopicPlan& plan = plans_[i];
      plan.robot = robots[i];
      if (options_.decode && plan.type == MessageType::kUnknown && plan.name_kind) {
        plan.shared_body = timing_only_body(*plan.name_kind, robots[i]);
      }
    }
  }

  // Says whose payloads are wanted, for the file whose topics are at `positions`.
  std::vector<bool> begin_file(std::vector<uint32_t> positions, std::string_view compression,
                               MessageStorage& storage) {
    file_topics_ = std::move(positions);
    message_compression_ = compression;
    // A compressed message has no readable start: it is inflated whole.
    for (size_t position = 0; compression.empty() && position < file_topics_.size(); ++position) {
      if (file_topics_[position] == kLeftOut) continue;
      const MessageType type = plans_[file_topics_[position]].type;
      if (const uint64_t needed = ros2::bytes_needed(type); needed != 0) {
        storage.limit_payload(static_cast<uint32_t>(position),
                              {needed, [type](std::span<const std::byte> start) {
                                 return ros2::start_is_enough(type, start);
                               }});
      }
    }
    std::vector<bool> wants_payload;
    for (uint32_t topic : file_topics_) {
      wants_payload.push_back(topic != kLeftOut && plans_[topic].type != MessageType::kUnknown);
    }
    return wants_payload;
  }

  // Only the plans, the file's topics and the options are read here: all fixed during a read.
  std::unique_ptr<PreparedBatch> prepare(std::span<const StoredMessage> messages) const override {
    auto batch = std::make_unique<DecodedBatch>();
    batch->outcomes.reserve(messages.size());
    std::vector<std::byte> inflated;
    messages::DecodedMessage tree;  // a ROS 1 message on its way to CDR; buffers reused
    for (const StoredMessage& message : messages) {
      const TopicPlan& plan = plans_[file_topics_[message.topic]];
      batch->outcomes.push_back(
          plan.type == MessageType::kUnknown ? Outcome() : decode(plan, message, inflated, tree));
      int64_t stamp = kNoStamp;
      if (opens_with_header(plan.type) &&
          !std::holds_alternative<ros2::DecodeError>(batch->outcomes.back())) {
        stamp = header_stamp(
            message_compression_ == "zstd" ? std::span<const std::byte>(inflated) : message.payload,
            plan.transcoder != nullptr);
      }
      batch->stamps.push_back(stamp);
    }
    return batch;
  }

  void commit(std::span<const StoredMessage> messages, PreparedBatch* prepared) override {
    auto& outcomes = static_cast<DecodedBatch*>(prepared)->outcomes;
    const auto& stamps = static_cast<DecodedBatch*>(prepared)->stamps;
    for (size_t i = 0; i < messages.size(); ++i) {
      const StoredMessage& message = messages[i];
      const uint32_t topic = file_topics_[message.topic];
      TopicRecord& record = recording_.topics[topic];
      const TopicPlan& plan = plans_[topic];
      record.count += 1;
      record.bytes += message.size;
      record.times_ns.push_back(message.time_ns);
      if (opens_with_header(plan.type)) record.stamps_ns.push_back(stamps[i]);
      if (plan.type == MessageType::kUnknown) {
        if (plan.name_kind) add_event(message.time_ns, topic, *plan.shared_body);
        continue;
      }
      std::visit(
          [&](auto& value) {
            using T = std::decay_t<decltype(value)>;
            auto& observations = recording_.observations;
            if constexpr (std::is_same_v<T, core::SharedBody>) {
              add_event(message.time_ns, topic, std::move(value));
            } else if constexpr (std::is_same_v<T, FramedBody>) {
              add_event(message.time_ns, topic, std::move(value.body));
              if (!value.frame_id.empty() && !has_frame_[topic]) {
                has_frame_[topic] = true;
                observations.pose_frames.push_back({topic, std::move(value.frame_id)});
              }
            } else if constexpr (std::is_same_v<T, core::VelocityCommand> ||
                                 std::is_same_v<T, core::BatteryReading>) {
              value.time_ns = message.time_ns;
              value.topic = topic;
              if constexpr (std::is_same_v<T, core::VelocityCommand>) {
                observations.velocity_commands.push_back(value);
              } else {
                observations.batteries.push_back(value);
              }
            } else if constexpr (std::is_same_v<T, std::vector<core::FrameTransform>>) {
              for (core::FrameTransform& transform : value) {
                transform.time_ns = message.time_ns;
                observations.map_transforms.push_back(std::move(transform));
              }
            } else if constexpr (std::is_same_v<T, core::GnssFix>) {
              value.time_ns = message.time_ns;
              value.topic = topic;
              observations.gnss.push_back(value);
            } else if constexpr (std::is_same_v<T, core::LogEntry>) {
              value.time_ns = message.time_ns;
              observations.logs.push_back(std::move(value));
            } else if constexpr (std::is_same_v<T, std::vector<core::DiagnosticStatus>>) {
              for (core::DiagnosticStatus& status : value) {
                status.time_ns = message.time_ns;
                observations.diagnostics.push_back(std::move(status));
              }
            } else if constexpr (std::is_same_v<T, ros2::DecodeError>) {
              if (record.undecodable++ == 0) record.first_decode_error = std::move(value.reason);
            }
          },
          outcomes[i]);
    }
  }

  // Events go where they stay, in the order read; loading sorts them in place if it must.
  void add_event(int64_t time_ns, uint32_t topic, core::SharedBody body) {
    recording_.mission.events.push_back(core::MissionEvent::with_shared_body(
        core::UtcTimestamp::from_unix_nanos(time_ns), std::move(body)));
    recording_.event_topics.push_back(topic);
  }

  void finish() {
    for (size_t i = 0; i < recording_.topics.size(); ++i) {
      TopicRecord& record = recording_.topics[i];
      if (record.undecodable == 0) continue;
      recording_.warnings.push_back(
          record.name + ": " + std::to_string(record.undecodable) + " of " +
          std::to_string(record.count) +
          " messages could not be decoded (first: " + record.first_decode_error + ")");
    }
  }

 private:
  struct TopicPlan {
    MessageType type = MessageType::kUnknown;
    std::optional<EventKind> name_kind;  // classification by name, for undecoded topics
    std::optional<core::SharedBody> shared_body;
    std::string robot;
    // A ROS 1 topic of an analysed type: its messages written again as the ROS 2 type's CDR.
    std::shared_ptr<const messages::Transcoder> transcoder;
  };

  void add_topic(const StoredTopic& stored) {
    TopicRecord record;
    record.name = stored.name;
    record.type = stored.type;
    record.serialization_format = stored.serialization_format;
    record.offered_qos_profiles = stored.offered_qos_profiles;
    const CompiledType& compiled = compiled_type(stored);
    record.definition = compiled.definition;
    TopicPlan plan;
    const MessageType type = ros2::message_type(ros2_type_of(stored));
    bool readable = stored.serialization_format == "cdr";
    if (compiled.transcoder) {
      plan.transcoder = compiled.transcoder;
      readable = true;
    }
    const bool decodable = options_.decode && type != MessageType::kUnknown && readable &&
                           became_for_type(type, stored.name) != "skipped";
    if (decodable) {
      plan.type = type;
      record.became = became_for_type(type, stored.name);
      record.decoded = true;
    } else if (!options_.decode) {
      plan.name_kind = ros2::kind_for_topic(stored.name);
      if (plan.name_kind) plan.shared_body = placeholders_.of(*plan.name_kind);
    } else if (type == MessageType::kUnknown && !is_standard_package(stored.type)) {
      plan.name_kind = ros2::kind_for_topic(stored.name);
    }
    if (!decodable) {
      record.became = plan.name_kind ? core::event_type_text(*plan.name_kind) : "skipped";
    }
    recording_.topics.push_back(std::move(record));
    plans_.push_back(std::move(plan));
    has_frame_.push_back(false);
  }

  // ROS 1 names its log type otherwise; every other analysed type keeps its name.
  static std::string ros2_type_of(const StoredTopic& stored) {
    return stored.serialization_format == "ros1" && stored.type == "rosgraph_msgs/Log"
               ? "rcl_interfaces/msg/Log"
               : stored.type;
  }

  // What a topic's type compiles to, once per distinct type and definition: a bag of
  // thousands of topics of a few types compiles a few schemas, not thousands.
  struct CompiledType {
    messages::TopicSchema definition;
    std::shared_ptr<const messages::Transcoder> transcoder;
  };
  const CompiledType& compiled_type(const StoredTopic& stored) {
    std::string key = stored.serialization_format;
    for (const std::string* part :
         {&stored.type, &stored.definition_encoding, &stored.definition}) {
      key += '\0';
      key += *part;
    }
    auto [it, inserted] = compiled_types_.try_emplace(std::move(key));
    if (!inserted) return it->second;
    CompiledType& compiled = it->second;
    compiled.definition = messages::topic_schema(stored);
    const std::string ros2_type = ros2_type_of(stored);
    if (stored.serialization_format == "ros1" && options_.decode &&
        ros2::message_type(ros2_type) != MessageType::kUnknown && compiled.definition.schema) {
      if (auto target = messages::Schema::build(ros2_type, messages::Dialect::kRos2, {},
                                                &messages::standard_interfaces())) {
        compiled.transcoder =
            std::make_shared<const messages::Transcoder>(compiled.definition.schema, *target);
      }
    }
    return compiled;
  }

  Outcome decode(const TopicPlan& plan, const StoredMessage& message,
                 std::vector<std::byte>& inflated, messages::DecodedMessage& tree) const {
    std::span<const std::byte> payload = message.payload;
    if (message_compression_ == "zstd") {
      auto whole = zstd_decompress(payload, inflated, 0, largest_message_);
      if (!whole) {
        if (whole.error().message().find("exceeds") != std::string::npos) {
          return ros2::DecodeError{"it inflates to more than the " + size_text(largest_message_) +
                                   " a message may take (raise max_memory to read it)"};
        }
        return ros2::DecodeError{whole.error().message()};
      }
      payload = inflated;
    }
    ros2::DecodeOptions options = options_.decode_options;
    if (plan.transcoder) {
      // A decoder reading only a message's start (an image's) gets only its start.
      const bool start_only = ros2::bytes_needed(plan.type) != 0;
      uint64_t whole = 0;
      // A cloud's points are read where they are, not copied.
      std::span<const std::byte> in_place;
      const bool cloud = plan.type == MessageType::kPointCloud2;
      if (auto direct = plan.transcoder->write_ros1(
              payload, inflated, start_only ? &whole : nullptr, cloud ? &in_place : nullptr)) {
        payload = *direct;
        options.cloud_data = in_place;
        if (whole > payload.size()) options.stored_size = whole;
      } else {
        auto ros1 = messages::decode_ros1_into(*plan.transcoder->source(), payload, tree);
        if (!ros1) return ros2::DecodeError{std::move(ros1.error().reason)};
        payload = plan.transcoder->write(tree, inflated);
      }
    } else if (payload.size() < message.size && message_compression_.empty()) {
      options.stored_size = message.size;
    }
    auto decoded = ros2::decode_message(plan.type, payload, options);
    if (!decoded) return ros2::DecodeError{std::move(decoded.error().reason)};
    return std::visit(
        [&](auto& value) -> Outcome {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, core::EventBody>) {
            set_robot(value, plan.robot);
            return core::SharedBody(std::move(value));
          } else if constexpr (std::is_same_v<T, ros2::FramedPose>) {
            value.pose.robot_id = plan.robot;
            return FramedBody{core::SharedBody(core::EventBody(std::move(value.pose))),
                              std::move(value.frame_id)};
          } else {
            return std::move(value);
          }
        },
        *decoded);
  }

  Recording& recording_;
  std::string_view message_compression_;
  const RecordingOptions& options_;
  uint64_t largest_message_;  // inflated, each of the decoders' at once
  ros2::PlaceholderBodies placeholders_;
  std::unordered_map<std::string, size_t> topic_by_key_;
  std::unordered_map<std::string, CompiledType> compiled_types_;
  std::vector<TopicPlan> plans_;
  std::vector<bool> has_frame_;  // per topic: its pose frame is known
  std::vector<uint32_t> file_topics_;
};

template <class T, class Time>
void sort_by_time(std::vector<T>& items, Time time_of) {
  std::ranges::stable_sort(items, {}, time_of);
}

// Events in ascending time; equal times in topic order, then in the order they were read,
// as the specified reader orders them.
void sort_events(Recording& recording) {
  // A recording holds each event once: a topic listed in several rows is one topic.
  std::vector<core::MissionEvent> events = recording.mission.events.take_distinct();
  auto& topics = recording.event_topics;
  auto key = [&](size_t i) { return std::pair(events[i].timestamp(), topics[i]); };
  bool sorted = true;
  for (size_t i = 1; sorted && i < events.size(); ++i) sorted = !(key(i) < key(i - 1));
  if (sorted) {
    recording.mission.events = std::move(events);
    return;
  }
  std::vector<uint32_t> order(events.size());
  std::iota(order.begin(), order.end(), 0u);
  std::ranges::stable_sort(order, {}, key);
  std::vector<core::MissionEvent> sorted_events;
  std::vector<uint32_t> sorted_topics;
  sorted_events.reserve(events.size());
  sorted_topics.reserve(topics.size());
  for (uint32_t i : order) {
    sorted_events.push_back(std::move(events[i]));
    sorted_topics.push_back(topics[i]);
  }
  recording.mission.events = std::move(sorted_events);
  topics = std::move(sorted_topics);
}

// A split keeps this many files open from learning their topics to reading them; the others
// are opened again in turn, so that a split of thousands of files needs a few descriptors.
constexpr size_t kMostFilesKeptOpen = 16;

bool same_topics(const std::vector<StoredTopic>& a, const std::vector<StoredTopic>& b) {
  return std::ranges::equal(a, b, [](const StoredTopic& x, const StoredTopic& y) {
    return x.name == y.name && x.type == y.type && x.serialization_format == y.serialization_format;
  });
}

}  // namespace

namespace {

// Receive times ascending, the header stamps moved with them.
void sort_times(TopicRecord& topic) {
  if (std::ranges::is_sorted(topic.times_ns)) return;
  if (topic.stamps_ns.size() != topic.times_ns.size()) {
    topic.stamps_ns.clear();
    std::ranges::sort(topic.times_ns);
    return;
  }
  std::vector<std::pair<int64_t, int64_t>> pairs(topic.times_ns.size());
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {topic.times_ns[i], topic.stamps_ns[i]};
  std::ranges::stable_sort(pairs, {}, &std::pair<int64_t, int64_t>::first);
  for (size_t i = 0; i < pairs.size(); ++i) {
    topic.times_ns[i] = pairs[i].first;
    topic.stamps_ns[i] = pairs[i].second;
  }
}

}  // namespace

Result<Recording> load_recording(std::span<const BagFile> files, const RecordingOptions& options) {
  Recording recording;
  recording.files.assign(files.begin(), files.end());
  RecordingBuilder builder(recording, options);
  std::vector<std::unique_ptr<MessageStorage>> storages;
  std::vector<std::vector<uint32_t>> file_topics;
  std::vector<std::vector<StoredTopic>> topics_seen;
  std::set<std::string> asked;  // the slice's topics no file has yet
  if (options.slice && options.slice->topics) {
    asked.insert(options.slice->topics->begin(), options.slice->topics->end());
  }
  for (const BagFile& file : files) {
    // Messages compressed one by one are inflated here, the same for every storage format. A
    // missing codec fails the load before any message, rather than every message one by one.
    if (file.message_compression == "zstd" && codecs::zstd() == nullptr) {
      return std::unexpected(
          Status::needs_codec("cannot read " + file.path + ": " + codecs::missing_library("zstd")));
    }
    auto storage = open_storage(file.path, options.interruption, options.max_memory);
    if (!storage) return std::unexpected(std::move(storage.error()));
    file_topics.push_back(builder.add_file_topics(**storage));
    if (options.slice && options.slice->topics) {
      for (const StoredTopic& topic : (*storage)->topics()) asked.erase(topic.name);
    }
    if (storages.size() < kMostFilesKeptOpen) {
      storages.push_back(std::move(*storage));
    } else {
      topics_seen.push_back((*storage)->topics());
      storages.push_back(nullptr);
    }
  }
  if (!asked.empty()) {
    std::string names;
    for (const std::string& name : asked) names += (names.empty() ? "" : ", ") + name;
    return std::unexpected(Status::not_found(
        std::string(asked.size() == 1 ? "no topic " : "no topics ") + names + " in the bag"));
  }
  recording.slice = options.slice;
  builder.assign_robots();
  for (size_t file = 0; file < storages.size(); ++file) {
    auto& storage = storages[file];
    if (!storage) {
      auto reopened = open_storage(files[file].path, options.interruption, options.max_memory);
      if (!reopened) return std::unexpected(std::move(reopened.error()));
      if (!same_topics((*reopened)->topics(), topics_seen[file - kMostFilesKeptOpen])) {
        return std::unexpected(Status::corrupt("the topics of " + files[file].path +
                                               " changed while the bag was read"));
      }
      storage = std::move(*reopened);
    }
    if (options.slice) {
      ReadSlice slice{{}, options.slice->start_ns, options.slice->end_ns};
      for (const uint32_t position : file_topics[file])
        slice.topics.push_back(position != kLeftOut);
      storage = sliced(std::move(storage), std::move(slice));
    }
    const std::vector<bool> wanted =
        builder.begin_file(std::move(file_topics[file]), files[file].message_compression, *storage);
    // std::vector<bool> has no contiguous storage for a span.
    const auto wants_payload = std::make_unique<bool[]>(wanted.size());
    std::ranges::copy(wanted, wants_payload.get());
    auto notes = read_ahead(*storage, std::span<const bool>(wants_payload.get(), wanted.size()),
                            builder, options.interruption, options.cores);
    if (!notes) return std::unexpected(std::move(notes.error()));
    recording.storage_ids.emplace_back(storage->storage_id());
    storage.reset();  // a decompressed temporary file goes as soon as it is read
    recording.unread_tail_bytes += notes->unread_tail_bytes;
    if (recording.chunk_compression.empty()) recording.chunk_compression = notes->chunk_compression;
    for (std::string& warning : notes->warnings) recording.warnings.push_back(std::move(warning));
  }
  builder.finish();

  ContentHash hash;
  for (TopicRecord& topic : recording.topics) {
    sort_times(topic);
    if (!topic.times_ns.empty()) {
      topic.first_ns = topic.times_ns.front();
      topic.last_ns = topic.times_ns.back();
    }
    hash.add(topic.name);
    hash.add(topic.type);
    hash.add_u64(topic.count);
    hash.add_u64(topic.bytes);
    hash.add_u64(static_cast<uint64_t>(topic.first_ns.value_or(0)));
    hash.add_u64(static_cast<uint64_t>(topic.last_ns.value_or(0)));
  }
  sort_events(recording);
  sort_by_time(recording.observations.gnss, &core::GnssFix::time_ns);
  sort_by_time(recording.observations.logs, &core::LogEntry::time_ns);
  sort_by_time(recording.observations.diagnostics, &core::DiagnosticStatus::time_ns);
  sort_by_time(recording.observations.velocity_commands, &core::VelocityCommand::time_ns);
  sort_by_time(recording.observations.batteries, &core::BatteryReading::time_ns);
  sort_by_time(recording.observations.map_transforms, &core::FrameTransform::time_ns);
  std::ranges::sort(recording.observations.pose_frames, {}, &core::PoseFrame::topic);

  core::MissionRecord& mission = recording.mission;
  mission.id = hash.uuid();
  mission.name = options.name;
  int64_t start = 0;
  bool any = false;
  for (const TopicRecord& topic : recording.topics) {
    if (topic.first_ns && (!any || *topic.first_ns < start)) start = *topic.first_ns;
    any = any || topic.first_ns.has_value();
  }
  mission.created_at = core::UtcTimestamp::from_unix_nanos(start);
  return recording;
}

}  // namespace vantorel::adapters
