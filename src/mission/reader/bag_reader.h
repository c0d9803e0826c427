// The steps of reading a ROS 2 bag database into events: the topics, the messages of each
// topic, and the placeholder events they become.
//
// Two ways to read the messages give the same events, failures and diagnostic records:
//   - per topic: the reference, one "WHERE topic_id = ? ORDER BY timestamp" statement per topic;
//   - one pass: a single scan of `messages` that never loads a payload, matching each row to
//     the topics the reference would read it for (SQLite's comparison of the column with an
//     integer parameter, its affinity and collation included), and reporting the failure the
//     reference would meet first.
// Bag events of one kind are identical apart from their timestamps, so both reduce each topic
// to its ascending timestamps and merge the topics by (timestamp, topic position).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/mission_adapter.h"
#include "adapters/ros2/topic_kinds.h"
#include "adapters/sqlite/sqlite.h"
#include "adapters/storage.h"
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
  std::optional<core::EventKind> kind;  // by the name; nothing: its messages are skipped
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

// The ascending message timestamps of each topic with the number of messages read for it.
// Timestamps are kept only for topics that yield events, once for each distinct topic id: a
// topic id listed in several rows shares them.
struct TopicMessages {
  std::vector<std::vector<int64_t>> shared_timestamps;
  std::vector<uint32_t> timestamps_of_position;  // index into shared_timestamps
  std::vector<size_t> message_counts;            // by position

  const std::vector<int64_t>& timestamps(size_t position) const {
    return shared_timestamps[timestamps_of_position[position]];
  }
};

// Both emit each topic's diagnostic record once its messages are known, up to the topic whose
// messages fail.
sqlite::Result<TopicMessages> read_messages_per_topic(const sqlite::Connection& connection,
                                                      std::span<const RosTopic> topics,
                                                      const ReadDiagnostics& diagnostics);
sqlite::Result<TopicMessages> read_messages_in_one_pass(const sqlite::Connection& connection,
                                                        std::span<const RosTopic> topics,
                                                        const ReadDiagnostics& diagnostics);

// The events of all topics, sorted stably by timestamp in topic order; a topic id listed in
// several rows gives its events once, as runs. `interruption` (may be null) is asked every
// few ten thousand instants.
Result<core::EventSequence> merge_topic_events(std::span<const RosTopic> topics,
                                               const TopicMessages& messages,
                                               const PlaceholderBodies& bodies,
                                               const Interruption* interruption);

}  // namespace vantorel::adapters::ros2
