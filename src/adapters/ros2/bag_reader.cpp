#include "adapters/ros2/bag_reader.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_map>

namespace vantorel::adapters::ros2 {

namespace {

using core::EventKind;
using sqlite::StorageClass;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Declared column types map to affinities by the first matching substring, as SQLite does.
bool has_text_affinity(std::string declared_type) {
  for (char& c : declared_type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (contains(declared_type, "INT")) return false;
  return contains(declared_type, "CHAR") || contains(declared_type, "CLOB") ||
         contains(declared_type, "TEXT");
}

// True when `messages` is one ordinary table whose topic_id values compare with an integer
// parameter without conversion. Views, virtual tables and TEXT affinity could select rows that
// a plain scan of the values cannot predict.
bool messages_is_plain_table(const sqlite::Connection& connection) {
  auto tables = connection.prepare(
      "SELECT type FROM pragma_table_list WHERE name = 'messages' COLLATE NOCASE");
  if (!tables) return false;
  size_t ordinary_tables = 0;
  size_t others = 0;
  while (true) {
    auto row = tables->step();
    if (!row) return false;
    if (!*row) break;
    auto type = tables->read_text(0, "table_list.type");
    if (!type) return false;
    (*type == "table" ? ordinary_tables : others) += 1;
  }
  if (ordinary_tables != 1 || others != 0) return false;

  auto columns = connection.prepare(
      "SELECT type FROM pragma_table_xinfo('messages') WHERE name = 'topic_id' COLLATE NOCASE");
  if (!columns) return false;
  auto row = columns->step();
  if (!row || !*row) return false;
  auto declared_type = columns->read_text(0, "table_xinfo.type");
  return declared_type && !has_text_affinity(std::string(*declared_type));
}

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
    auto [min, max] = std::ranges::minmax(topics, {}, &RosTopic::id);
    auto span = static_cast<uint64_t>(max.id) - static_cast<uint64_t>(min.id);
    if (span < 4 * topics.size() + 1024) {
      min_id_ = min.id;
      dense_.assign(span + 1, kNone);
      for (const auto& [id, slot] : by_id_) dense_[offset(id)] = slot;
    }
  }

  size_t size() const { return by_id_.size(); }
  uint32_t slot_of_position(size_t position) const { return slot_of_position_[position]; }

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
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return topics;
    auto id = statement->read_int64(0, "topics.id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = statement->read_text(1, "topics.name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto type = statement->read_text(2, "topics.type");
    if (!type) return std::unexpected(std::move(type.error()));
    topics.push_back(RosTopic{*id, std::string(*name), std::string(*type)});
  }
}

sqlite::Result<TopicMessages> read_messages_per_topic(const sqlite::Connection& connection,
                                                      std::span<const RosTopic> topics,
                                                      const ReadDiagnostics& diagnostics) {
  TopicMessages result;
  result.timestamps.resize(topics.size());
  result.message_counts.resize(topics.size());
  for (size_t position = 0; position < topics.size(); ++position) {
    const RosTopic& topic = topics[position];
    auto statement = connection.prepare(kMessagesSql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind_int64(1, topic.id); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    const bool keeps_timestamps = kind_for_topic(topic.name).has_value();
    std::vector<int64_t>& timestamps = result.timestamps[position];
    size_t count = 0;
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto timestamp = statement->read_int64(0, "messages.timestamp");
      if (!timestamp) return std::unexpected(std::move(timestamp.error()));
      // The payload is checked for its class only; its bytes are never copied out.
      if (auto data = statement->require(1, StorageClass::kBlob, "messages.data"); !data) {
        return std::unexpected(std::move(data.error()));
      }
      ++count;
      if (keeps_timestamps) timestamps.push_back(*timestamp);
    }
    sort_ascending(timestamps);
    result.message_counts[position] = count;
    diagnostics.topic_read(topic.name, count);
  }
  return result;
}

std::optional<TopicMessages> read_messages_single_scan(const sqlite::Connection& connection,
                                                       std::span<const RosTopic> topics) {
  if (topics.empty() || !messages_is_plain_table(connection)) return std::nullopt;
  // typeof() is computed from the record header: payload pages are never read.
  auto statement = connection.prepare("SELECT topic_id, timestamp, typeof(data) FROM messages");
  if (!statement) return std::nullopt;

  const TopicSlots slots(topics);
  std::vector<size_t> counts(slots.size());
  std::vector<std::vector<int64_t>> timestamps(slots.size());
  std::vector<bool> keeps_timestamps(slots.size());
  for (size_t position = 0; position < topics.size(); ++position) {
    if (kind_for_topic(topics[position].name)) {
      keeps_timestamps[slots.slot_of_position(position)] = true;
    }
  }

  while (true) {
    auto row = statement->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto topic_id = statement->value(0);
    if (topic_id.storage_class() != StorageClass::kInteger) return std::nullopt;
    uint32_t slot = slots.find(topic_id.int64_unchecked());
    if (slot == TopicSlots::kNone) continue;  // no topic reads this message
    auto timestamp = statement->value(1);
    if (timestamp.storage_class() != StorageClass::kInteger ||
        statement->value(2).text_unchecked() != "blob") {
      return std::nullopt;
    }
    ++counts[slot];
    if (keeps_timestamps[slot]) timestamps[slot].push_back(timestamp.int64_unchecked());
  }

  TopicMessages result;
  result.timestamps.resize(topics.size());
  result.message_counts.resize(topics.size());
  std::vector<size_t> first_position(slots.size(), topics.size());
  for (auto& slot_timestamps : timestamps) sort_ascending(slot_timestamps);
  for (size_t position = 0; position < topics.size(); ++position) {
    uint32_t slot = slots.slot_of_position(position);
    result.message_counts[position] = counts[slot];
    if (!kind_for_topic(topics[position].name)) continue;
    // A topic id listed twice reads its messages twice.
    if (first_position[slot] == topics.size()) {
      first_position[slot] = position;
      result.timestamps[position] = std::move(timestamps[slot]);
    } else {
      result.timestamps[position] = result.timestamps[first_position[slot]];
    }
  }
  return result;
}

std::vector<core::MissionEvent> merge_topic_events(std::span<const RosTopic> topics,
                                                   const TopicMessages& messages,
                                                   const PlaceholderBodies& bodies) {
  struct Run {
    const int64_t* next;
    const int64_t* end;
    const std::shared_ptr<const core::EventBody>* body;
  };
  std::vector<Run> runs;
  size_t total = 0;
  for (size_t position = 0; position < topics.size(); ++position) {
    const std::vector<int64_t>& timestamps = messages.timestamps[position];
    auto kind = kind_for_topic(topics[position].name);
    if (!kind || timestamps.empty()) continue;
    runs.push_back(
        Run{timestamps.data(), timestamps.data() + timestamps.size(), &bodies.of(*kind)});
    total += timestamps.size();
  }

  std::vector<core::MissionEvent> events;
  events.reserve(total);
  auto append = [&events](Run& run) {
    events.push_back(core::MissionEvent::with_shared_body(
        core::UtcTimestamp::from_unix_nanos(*run.next), *run.body));
    ++run.next;
  };

  // A binary min-heap of run indices by (next timestamp, run index); the run index breaks ties
  // so that equal timestamps keep topic order.
  std::vector<uint32_t> heap(runs.size());
  for (uint32_t i = 0; i < heap.size(); ++i) heap[i] = i;
  auto before = [&runs](uint32_t a, uint32_t b) {
    return *runs[a].next < *runs[b].next || (*runs[a].next == *runs[b].next && a < b);
  };
  auto sift_down = [&heap, &before](size_t at) {
    const size_t size = heap.size();
    while (true) {
      size_t smallest = at;
      size_t left = 2 * at + 1;
      size_t right = left + 1;
      if (left < size && before(heap[left], heap[smallest])) smallest = left;
      if (right < size && before(heap[right], heap[smallest])) smallest = right;
      if (smallest == at) return;
      std::swap(heap[at], heap[smallest]);
      at = smallest;
    }
  };
  for (size_t i = heap.size() / 2; i-- > 0;) sift_down(i);

  while (heap.size() > 1) {
    Run& run = runs[heap.front()];
    append(run);
    if (run.next == run.end) {
      heap.front() = heap.back();
      heap.pop_back();
    }
    sift_down(0);
  }
  if (!heap.empty()) {
    Run& last = runs[heap.front()];
    while (last.next != last.end) append(last);
  }
  return events;
}

}  // namespace vantorel::adapters::ros2
