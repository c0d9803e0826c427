#include "mission/reader/bag_reader.h"

#include "adapters/sqlite/topic_ids.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_map>

namespace vantorel::adapters::ros2 {

namespace {

using sqlite::StorageClass;
using sqlite::TopicIdMatcher;

constexpr size_t kInstantsBetweenInterruptionChecks = size_t{1} << 16;

constexpr std::string_view kScanSql = "SELECT topic_id, timestamp, typeof(data) FROM messages";

// Topic ids of the topics table, each distinct id once, mapped to a dense slot number.
class TopicSlots {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  explicit TopicSlots(std::span<const RosTopic> topics) {
    slot_of_position_.reserve(topics.size());
    for (const RosTopic& topic : topics) {
      auto [it, inserted] = by_id_.try_emplace(topic.id, static_cast<uint32_t>(by_id_.size()));
      slot_of_position_.push_back(it->second);
    }
    if (topics.empty()) return;
    auto [min, max] = std::ranges::minmax(topics, {}, &RosTopic::id);
    auto span = static_cast<uint64_t>(max.id) - static_cast<uint64_t>(min.id);
    if (span < 4 * topics.size() + 1024) {
      min_id_ = min.id;
      dense_.assign(span + 1, kNone);
      for (const auto& [id, slot] : by_id_) dense_[offset(id)] = slot;
    }
  }

  size_t size() const { return by_id_.size(); }
  const std::vector<uint32_t>& slot_of_position() const { return slot_of_position_; }

  uint32_t find(int64_t id) const {
    if (!dense_.empty()) {
      uint64_t at = offset(id);
      return at < dense_.size() ? dense_[at] : kNone;
    }
    auto it = by_id_.find(id);
    return it == by_id_.end() ? kNone : it->second;
  }

 private:
  uint64_t offset(int64_t id) const {
    return static_cast<uint64_t>(id) - static_cast<uint64_t>(min_id_);
  }

  std::unordered_map<int64_t, uint32_t> by_id_;
  std::vector<uint32_t> slot_of_position_;
  int64_t min_id_ = 0;
  std::vector<uint32_t> dense_;
};

// A row the reference would fail on, and where it comes in the reference's ORDER BY
// timestamp: NULL first, then numbers by value, then texts, then blobs. Rows of one rank and
// value fail with the same text, except numbers: there the earlier row in the scan is kept.
class RowFailure {
 public:
  static RowFailure of(sqlite::Statement::Value timestamp, StorageClass data) {
    RowFailure failure;
    failure.timestamp_class_ = timestamp.storage_class();
    failure.data_class_ = data;
    switch (failure.timestamp_class_) {
      case StorageClass::kNull:
        failure.rank_ = 0;
        break;
      case StorageClass::kInteger:
        failure.rank_ = 1;
        failure.value_ = static_cast<long double>(timestamp.int64_unchecked());
        break;
      case StorageClass::kReal:
        failure.rank_ = 1;
        failure.value_ = timestamp.real_unchecked();
        break;
      case StorageClass::kText:
        failure.rank_ = 2;
        break;
      case StorageClass::kBlob:
        failure.rank_ = 3;
        break;
    }
    return failure;
  }

  bool before(const RowFailure& other) const {
    return std::tie(rank_, value_) < std::tie(other.rank_, other.value_);
  }

  sqlite::Error error() const {
    if (timestamp_class_ != StorageClass::kInteger) {
      return sqlite::wrong_storage_class("messages.timestamp", StorageClass::kInteger,
                                         timestamp_class_);
    }
    return sqlite::wrong_storage_class("messages.data", StorageClass::kBlob, data_class_);
  }

 private:
  int rank_ = 0;
  long double value_ = 0;
  StorageClass timestamp_class_ = StorageClass::kNull;
  StorageClass data_class_ = StorageClass::kNull;
};

void sort_ascending(std::vector<int64_t>& timestamps) {
  if (!std::ranges::is_sorted(timestamps)) std::ranges::sort(timestamps);
}

}  // namespace

bool ReadDiagnostics::enabled(DiagnosticSink::Level level) const {
  return sink_ != nullptr && sink_->enabled(level, kDiagnosticCategory);
}

void ReadDiagnostics::emit(DiagnosticSink::Level level, const std::string& message) const {
  sink_->emit(level, kDiagnosticCategory, message);
}

void ReadDiagnostics::topics_found(size_t count) const {
  if (!enabled(DiagnosticSink::Level::kInfo)) return;
  emit(DiagnosticSink::Level::kInfo, "Found " + std::to_string(count) + " topics in bag");
}

void ReadDiagnostics::topic_read(std::string_view name, size_t message_count) const {
  if (!enabled(DiagnosticSink::Level::kDebug)) return;
  std::string message = "Topic ";
  message += name;
  message += ": found " + std::to_string(message_count) + " messages";
  emit(DiagnosticSink::Level::kDebug, message);
}

void ReadDiagnostics::events_parsed(size_t count) const {
  if (!enabled(DiagnosticSink::Level::kInfo)) return;
  emit(DiagnosticSink::Level::kInfo, "Parsed " + std::to_string(count) + " events from bag file");
}

sqlite::Result<std::vector<RosTopic>> get_topics(const sqlite::Connection& connection) {
  auto statement = connection.prepare(kTopicsSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<RosTopic> topics;
  while (true) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return topics;
    auto row = statement->read_row<int64_t, std::string_view, std::string_view>(
        {"topics.id", "topics.name", "topics.type"});
    if (!row) return std::unexpected(std::move(row.error()));
    auto [id, name, type] = *row;
    topics.push_back(RosTopic{id, std::string(name), std::string(type), kind_for_topic(name)});
  }
}

sqlite::Result<TopicMessages> read_messages_per_topic(const sqlite::Connection& connection,
                                                      std::span<const RosTopic> topics,
                                                      const ReadDiagnostics& diagnostics) {
  TopicMessages result;
  result.shared_timestamps.resize(topics.size());
  result.message_counts.resize(topics.size());
  for (size_t position = 0; position < topics.size(); ++position) {
    const RosTopic& topic = topics[position];
    auto statement = connection.prepare(kMessagesSql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind_int64(1, topic.id); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    std::vector<int64_t>& timestamps = result.shared_timestamps[position];
    size_t count = 0;
    while (true) {
      auto more = statement->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto timestamp = statement->read_int64(0, "messages.timestamp");
      if (!timestamp) return std::unexpected(std::move(timestamp.error()));
      // The payload is checked for its class only; its bytes are never copied out.
      if (auto data = statement->require(1, StorageClass::kBlob, "messages.data"); !data) {
        return std::unexpected(std::move(data.error()));
      }
      ++count;
      if (topic.kind) timestamps.push_back(*timestamp);
    }
    sort_ascending(timestamps);
    result.timestamps_of_position.push_back(static_cast<uint32_t>(position));
    result.message_counts[position] = count;
    diagnostics.topic_read(topic.name, count);
  }
  return result;
}

sqlite::Result<TopicMessages> read_messages_in_one_pass(const sqlite::Connection& connection,
                                                        std::span<const RosTopic> topics,
                                                        const ReadDiagnostics& diagnostics) {
  // The reference's own statement is prepared so that a missing table or column, or an
  // unknown collation, fails with its text.
  if (auto reference = connection.prepare(kMessagesSql); !reference) {
    return std::unexpected(std::move(reference.error()));
  }
  auto column = topic_id_column(connection);
  if (!column) return std::unexpected(std::move(column.error()));
  auto statement = connection.prepare(kScanSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  TopicIdMatcher matcher(connection, *column);

  const TopicSlots slots(topics);
  std::vector<size_t> counts(slots.size());
  std::vector<std::vector<int64_t>> timestamps(slots.size());
  std::vector<std::optional<RowFailure>> failures(slots.size());
  std::vector<bool> keeps_timestamps(slots.size());
  for (size_t position = 0; position < topics.size(); ++position) {
    if (topics[position].kind) keeps_timestamps[slots.slot_of_position()[position]] = true;
  }

  while (true) {
    auto more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto topic_id = matcher.match(statement->value(0));
    if (!topic_id) return std::unexpected(std::move(topic_id.error()));
    if (!*topic_id) continue;
    uint32_t slot = slots.find(**topic_id);
    if (slot == TopicSlots::kNone) continue;  // no topic reads this message
    auto timestamp = statement->value(1);
    auto data = statement->value(2).text_unchecked();
    if (timestamp.storage_class() != StorageClass::kInteger || data != "blob") [[unlikely]] {
      auto failure = RowFailure::of(timestamp, sqlite::storage_class_of_typeof(data));
      if (!failures[slot] || failure.before(*failures[slot])) failures[slot] = failure;
      continue;
    }
    ++counts[slot];
    if (keeps_timestamps[slot]) timestamps[slot].push_back(timestamp.int64_unchecked());
  }

  TopicMessages result;
  result.timestamps_of_position = slots.slot_of_position();
  result.message_counts.reserve(topics.size());
  for (size_t position = 0; position < topics.size(); ++position) {
    uint32_t slot = result.timestamps_of_position[position];
    if (failures[slot]) return std::unexpected(failures[slot]->error());
    result.message_counts.push_back(counts[slot]);
    diagnostics.topic_read(topics[position].name, counts[slot]);
  }
  for (auto& slot_timestamps : timestamps) sort_ascending(slot_timestamps);
  result.shared_timestamps = std::move(timestamps);
  return result;
}

Result<core::EventSequence> merge_topic_events(std::span<const RosTopic> topics,
                                               const TopicMessages& messages,
                                               const PlaceholderBodies& bodies,
                                               const Interruption* interruption) {
  // The bodies that one topic id's messages become at one instant, in topic order: runs of
  // one body with the number of rows that give it.
  struct Run {
    const core::SharedBody* body;
    uint64_t rows;
  };
  struct Row {
    size_t position;
    const core::SharedBody* body;
  };
  // The timestamps of one topic id, shared by every position that lists it.
  struct Stream {
    const int64_t* next;
    const int64_t* end;
    std::vector<Row> rows;  // ascending position
    std::vector<Run> runs;  // the rows' bodies, consecutive equal ones joined
  };
  std::vector<Stream> streams;
  std::vector<uint32_t> stream_of_timestamps(messages.shared_timestamps.size(), UINT32_MAX);
  for (size_t position = 0; position < topics.size(); ++position) {
    const uint32_t shared = messages.timestamps_of_position[position];
    const std::vector<int64_t>& timestamps = messages.shared_timestamps[shared];
    if (!topics[position].kind || timestamps.empty()) continue;
    if (stream_of_timestamps[shared] == UINT32_MAX) {
      stream_of_timestamps[shared] = static_cast<uint32_t>(streams.size());
      streams.push_back(Stream{timestamps.data(), timestamps.data() + timestamps.size(), {}, {}});
    }
    Stream& stream = streams[stream_of_timestamps[shared]];
    const core::SharedBody* body = &bodies.of(*topics[position].kind);
    stream.rows.push_back(Row{position, body});
    if (!stream.runs.empty() && stream.runs.back().body == body) {
      ++stream.runs.back().rows;
    } else {
      stream.runs.push_back(Run{body, 1});
    }
  }

  core::EventSequence events;
  size_t held = 0;
  for (const Stream& stream : streams)
    held += static_cast<size_t>(stream.end - stream.next) * stream.runs.size();
  events.reserve(held);
  // A message listed once is an event of its own; rows that repeat it are held as one run.
  auto append = [&events](int64_t timestamp, const core::SharedBody& body, uint64_t count,
                          uint64_t rows) {
    auto event = [&] {
      return core::MissionEvent::with_shared_body(core::UtcTimestamp::from_unix_nanos(timestamp),
                                                  body);
    };
    if (rows > 1) {
      events.push_repeated(event(), count * rows);
      return;
    }
    for (uint64_t i = 0; i < count; ++i) events.push_back(event());
  };
  size_t instants = 0;
  auto interrupted = [&] {
    return interruption != nullptr && ++instants % kInstantsBetweenInterruptionChecks == 0 &&
           interruption->requested();
  };
  // The messages of `stream` at its next timestamp, which it then passes.
  auto take_instant = [](Stream& stream) {
    const int64_t* first = stream.next;
    while (stream.next != stream.end && *stream.next == *first) ++stream.next;
    return static_cast<uint64_t>(stream.next - first);
  };

  // A heap of streams by their next timestamp, earliest on top. All streams at one instant
  // are taken together, and their rows give events in topic order.
  struct Next {
    int64_t timestamp;
    uint32_t stream;
    bool operator>(const Next& other) const {
      return std::tie(timestamp, stream) > std::tie(other.timestamp, other.stream);
    }
  };
  std::vector<Next> heap;
  heap.reserve(streams.size());
  for (uint32_t i = 0; i < streams.size(); ++i) heap.push_back(Next{*streams[i].next, i});
  std::ranges::make_heap(heap, std::greater<>());
  std::vector<uint32_t> present;
  struct Listed {
    size_t position;
    const core::SharedBody* body;
    uint64_t messages;
  };
  std::vector<Listed> listed;
  while (!heap.empty()) {
    const int64_t instant = heap.front().timestamp;
    present.clear();
    while (!heap.empty() && heap.front().timestamp == instant) {
      std::ranges::pop_heap(heap, std::greater<>());
      present.push_back(heap.back().stream);
      heap.pop_back();
    }
    if (present.size() == 1) {
      Stream& stream = streams[present[0]];
      const uint64_t count = take_instant(stream);
      for (const Run& run : stream.runs) append(instant, *run.body, count, run.rows);
    } else {
      listed.clear();
      for (uint32_t index : present) {
        Stream& stream = streams[index];
        const uint64_t count = take_instant(stream);
        for (const Row& row : stream.rows) listed.push_back(Listed{row.position, row.body, count});
      }
      std::ranges::sort(listed, {}, &Listed::position);
      for (size_t first = 0; first < listed.size();) {
        size_t last = first + 1;
        while (last < listed.size() && listed[last].body == listed[first].body &&
               listed[last].messages == listed[first].messages) {
          ++last;
        }
        append(instant, *listed[first].body, listed[first].messages, last - first);
        first = last;
      }
    }
    for (uint32_t index : present) {
      const Stream& stream = streams[index];
      if (stream.next == stream.end) continue;
      heap.push_back(Next{*stream.next, index});
      std::ranges::push_heap(heap, std::greater<>());
    }
    if (interrupted()) return std::unexpected(Status::interrupted());
  }
  return events;
}

}  // namespace vantorel::adapters::ros2
