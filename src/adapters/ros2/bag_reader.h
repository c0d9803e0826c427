// The steps of reading a ROS 2 bag database into events: the topics, the messages of each
// topic, and the placeholder events they become.
//
// Two ways to read the messages give the same events in the same order:
//   - per topic: the reference, one "WHERE topic_id = ? ORDER BY timestamp" statement per topic;
//   - single scan: one pass over `messages` that never loads payloads, used only where it is
//     certain to select the same rows and values; it gives up (nothing) otherwise, and the
//     caller then reads per topic, so that failures and their texts are always the
//     reference's.
// Bag events of one kind are identical apart from their timestamps, so both reduce each topic
// to its ascending timestamps and merge the topics by (timestamp, topic position).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mission_adapter.h"
#include "adapters/ros2/sqlite.h"
#include "adapters/ros2/topic_kinds.h"
#include "core/event.h"

namespace vantorel::adapters::ros2 {

inline constexpr std::string_view kDiagnosticCategory = "vantorel::adapters::ros2";
inline constexpr std::string_view kTopicsSql = "SELECT id, name, type FROM topics";
inline constexpr std::string_view kMessagesSql =
    "SELECT timestamp, data FROM messages WHERE topic_id = ? ORDER BY timestamp";

struct RosTopic {
  int64_t id = 0;
  std::string name;
  std::string type;
};

// The three diagnostic records of a read; each is formatted only when the sink collects its
// level.
class ReadDiagnostics {
 public:
  explicit ReadDiagnostics(const DiagnosticSink* sink) : sink_(sink) {}
  void topics_found(size_t count) const;
  void topic_read(std::string_view name, size_t message_count) const;
  void events_parsed(size_t count) const;

 private:
  void emit(DiagnosticSink::Level level, const std::string& message) const;
  bool enabled(DiagnosticSink::Level level) const;
  const DiagnosticSink* sink_;
};

sqlite::Result<std::vector<RosTopic>> get_topics(const sqlite::Connection& connection);

// The ascending message timestamps of each topic, by position in `topics`, with the number of
// messages read for it. Timestamps are kept only for topics that yield events.
struct TopicMessages {
  std::vector<std::vector<int64_t>> timestamps;
  std::vector<size_t> message_counts;
};

// The reference: the messages statement once per topic, in order. Emits each topic's
// diagnostic record as soon as its messages are read.
sqlite::Result<TopicMessages> read_messages_per_topic(const sqlite::Connection& connection,
                                                      std::span<const RosTopic> topics,
                                                      const ReadDiagnostics& diagnostics);

// One pass over `messages`; nothing when the result cannot be shown to equal the reference's
// (any failure, a value of an unexpected class, a table that is not an ordinary table, ...).
// Emits nothing.
std::optional<TopicMessages> read_messages_single_scan(const sqlite::Connection& connection,
                                                       std::span<const RosTopic> topics);

// The events of all topics, sorted stably by timestamp in topic order.
std::vector<core::MissionEvent> merge_topic_events(std::span<const RosTopic> topics,
                                                   const TopicMessages& messages,
                                                   const PlaceholderBodies& bodies);

}  // namespace vantorel::adapters::ros2
