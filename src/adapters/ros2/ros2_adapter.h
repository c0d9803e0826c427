// Loads a ROS 2 bag database (SQLite) into a mission record of placeholder sensor events.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "adapters/mission_adapter.h"
#include "adapters/ros2/sqlite.h"
#include "adapters/storage.h"
#include "core/event.h"

namespace vantorel::adapters::ros2 {

class Ros2Adapter final : public MissionAdapter {
 public:
  enum class MessageReading {
    // One pass over all messages where it gives the reference's outcome, else per topic.
    kSingleScanWhereEquivalent,
    // Always one statement per topic: the reference.
    kPerTopic,
  };

  // `sink` (may be null: records are discarded) and `interruption` (may be null) must outlive
  // the adapter.
  explicit Ros2Adapter(const DiagnosticSink* sink = nullptr,
                       MessageReading reading = MessageReading::kSingleScanWhereEquivalent,
                       const Interruption* interruption = nullptr)
      : sink_(sink), reading_(reading), interruption_(interruption) {}

  std::expected<core::MissionRecord, AdapterError> read(std::string_view path) const override;

 private:
  const DiagnosticSink* sink_;
  MessageReading reading_;
  [[maybe_unused]] const Interruption* interruption_;
};

// The last path component without its final extension; a component that starts with "." and
// has no other "." is its own stem. "ros2_mission" when there is no component.
std::string mission_stem(std::string_view path);

// Opens the existing file or directory at `path` read-write without creating anything and
// without reading any part of the path as URI syntax.
sqlite::Result<sqlite::Connection> open_existing_database(std::string_view path);

}  // namespace vantorel::adapters::ros2
