// Loads a ROS 2 bag database (SQLite) into a mission record of placeholder sensor events.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "adapters/mission_adapter.h"
#include "adapters/storage.h"
#include "core/event.h"

namespace vantorel::adapters::ros2 {

class Ros2Adapter final : public MissionAdapter {
 public:
  enum class MessageReading {
    // One pass over all messages, giving the reference's outcome.
    kOnePass,
    // One statement per topic: the reference.
    kPerTopic,
    kSingleScanWhereEquivalent = kOnePass,  // the former name
  };

  // `sink` (may be null: records are discarded) and `interruption` (may be null) must
  // outlive the adapter. `interruption` is asked every few thousand rows; a yes ends the read
  // with Status::interrupted().
  explicit Ros2Adapter(const DiagnosticSink* sink = nullptr,
                       MessageReading reading = MessageReading::kOnePass,
                       const Interruption* interruption = nullptr)
      : sink_(sink), reading_(reading), interruption_(interruption) {}

  // `path` is bytes, as the file system takes it.
  Result<core::MissionRecord> read(std::string_view path) const override;

 private:
  const DiagnosticSink* sink_;
  MessageReading reading_;
  const Interruption* interruption_;
};

// The one line Mission.from_ros_bag raises: the message after the prefix of its kind of
// failure ("Failed to read file: ", "Invalid format: ", "Failed to parse data: ").
std::string error_text(const Status& status);

// The last path component without its final extension; a component that starts with "." and
// has no other "." is its own stem. "ros2_mission" when there is no component.
std::string mission_stem(std::string_view path);

}  // namespace vantorel::adapters::ros2
