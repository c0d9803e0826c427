#include "adapters/ros2/sqlite_storage.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapters/ros2/bag_database.h"

namespace vantorel::adapters::ros2 {

namespace {

using sqlite::StorageClass;

constexpr std::string_view kTopicsWithFormatSql =
    "SELECT id, name, type, serialization_format FROM topics";
constexpr std::string_view kTopicsWithoutFormatSql = "SELECT id, name, type FROM topics";
// The payload column is only evaluated, its pages only read, for rows whose topic was asked
// for; length() and typeof() come from the record header.
constexpr std::string_view kMessagesSql =
    "SELECT topic_id, timestamp, typeof(data), length(data), "
    "CASE WHEN vantorel_wants_payload(topic_id) THEN data END, rowid FROM messages";
// The same for a table without row ids.
constexpr std::string_view kMessagesWithoutRowIdsSql =
    "SELECT topic_id, timestamp, typeof(data), length(data), "
    "CASE WHEN vantorel_wants_payload(topic_id) THEN data END FROM messages";
// When every topic's payload is wanted, the plain statement costs no call per row.
constexpr std::string_view kAllPayloadsSql = "SELECT topic_id, timestamp, data FROM messages";
// When only starts are wanted, read by row: no call per row either.
constexpr std::string_view kStartsOnlySql =
    "SELECT topic_id, timestamp, typeof(data), length(data), NULL, rowid FROM messages";
// When none is, no payload column at all.
constexpr std::string_view kNoPayloadsSql =
    "SELECT topic_id, timestamp, typeof(data), length(data) FROM messages";
constexpr std::string_view kWantsPayloadFunction = "vantorel_wants_payload";
constexpr size_t kRowsBetweenInterruptionChecks = 4096;

// vantorel_wants_payload(topic_id): 1 when the id is one of the set the function was made with.
void wants_payload(sqlite3_context* context, int, sqlite3_value** arguments) {
  const auto* wanted = static_cast<const std::unordered_set<int64_t>*>(sqlite3_user_data(context));
  sqlite3_result_int(context, sqlite3_value_type(arguments[0]) == SQLITE_INTEGER &&
                                  wanted->contains(sqlite3_value_int64(arguments[0])));
}

struct BlobCloser {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};

// Reads the start of one message's payload by its row, touching only the pages it needs.
class PayloadStart {
 public:
  explicit PayloadStart(sqlite3* db) : db_(db) {}

  std::span<const std::byte> read(int64_t row, const PayloadStartLimit& limit, uint64_t size) {
    if (!blob_) {
      sqlite3_blob* opened = nullptr;
      if (sqlite3_blob_open(db_, "main", "messages", "data", row, 0, &opened) != SQLITE_OK) {
        sqlite3_blob_close(opened);
        return {};
      }
      blob_.reset(opened);
    } else if (sqlite3_blob_reopen(blob_.get(), row) != SQLITE_OK) {
      return {};
    }
    // A first look that stays on the row's own page mostly suffices; the rest of the start
    // may lie on overflow pages.
    const uint64_t most = std::min(limit.most, size);
    if (!read_start(std::min(kFirstLook, most))) return {};
    if (buffer_.size() < most && !(limit.is_enough && limit.is_enough(buffer_))) {
      if (!read_start(most)) return {};
    }
    return buffer_;
  }

 private:
  static constexpr uint64_t kFirstLook = 256;

  bool read_start(uint64_t bytes) {
    buffer_.resize(static_cast<size_t>(bytes));
    return sqlite3_blob_read(blob_.get(), buffer_.data(), static_cast<int>(buffer_.size()), 0) ==
           SQLITE_OK;
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_blob, BlobCloser> blob_;
  std::vector<std::byte> buffer_;
};

class SqliteStorage final : public MessageStorage {
 public:
  explicit SqliteStorage(BagDatabase database) : database_(std::move(database)) {}

  std::expected<void, AdapterError> start() {
    if (sqlite3_create_function_v2(database_.connection().handle(), kWantsPayloadFunction.data(), 1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                   &wanted_ids_, wants_payload, nullptr, nullptr,
                                   nullptr) != SQLITE_OK) {
      return std::unexpected(AdapterError::parse(sqlite3_errmsg(database_.connection().handle())));
    }
    auto read = read_topics();
    if (!read) return std::unexpected(database_.failure(std::move(read.error())));
    return {};
  }

  std::string_view storage_id() const override { return "sqlite3"; }
  const std::vector<StoredTopic>& topics() const override { return topics_; }
  void limit_payload(uint32_t topic, PayloadStartLimit limit) override {
    if (topic < topics_.size()) prefix_of_position_[topic] = std::move(limit);
  }

  std::expected<ReadNotes, AdapterError> read(std::span<const bool> wants_payload,
                                              MessageVisitor& visitor,
                                              const Interruption* interruption) override {
    database_.set_interruption(interruption);
    wanted_ids_.clear();
    prefix_of_id_.clear();
    for (const auto& [id, position] : position_of_id_) {
      if (position >= wants_payload.size() || !wants_payload[position]) continue;
      if (auto prefix = prefix_of_position_.find(position); prefix != prefix_of_position_.end()) {
        prefix_of_id_.emplace(id, &prefix->second);  // read by its row, not by the statement
      } else {
        wanted_ids_.insert(id);
      }
    }
    ReadNotes notes;
    auto read =
        topics_.empty() ? sqlite::Result<void>() : read_messages(visitor, interruption, notes);
    if (interrupted_) return std::unexpected(AdapterError::interrupted());
    if (!read) return std::unexpected(database_.failure(std::move(read.error())));
    database_.end_read();
    if (database_.changed_since_open()) {
      notes.warnings.push_back("the bag file changed while it was read");
    }
    return notes;
  }

 private:
  sqlite::Result<void> read_topics() {
    if (auto begun = database_.begin_read(); !begun) return begun;
    if (auto ordinary = database_.require_ordinary_table("topics"); !ordinary) return ordinary;
    const sqlite::Connection& connection = database_.connection();
    auto statement = connection.prepare(kTopicsWithFormatSql);
    const bool has_format = statement.has_value();
    if (!has_format) statement = connection.prepare(kTopicsWithoutFormatSql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    while (true) {
      auto more = statement->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto row = statement->read_row<int64_t, std::string_view, std::string_view>(
          {"topics.id", "topics.name", "topics.type"});
      if (!row) return std::unexpected(std::move(row.error()));
      std::string_view format = "cdr";
      if (has_format) {
        auto text = statement->read_text(3, "topics.serialization_format");
        if (!text) return std::unexpected(std::move(text.error()));
        format = *text;
      }
      auto [id, name, type] = *row;
      // A topic id listed in several rows is one topic: its first row.
      if (position_of_id_.try_emplace(id, static_cast<uint32_t>(topics_.size())).second) {
        topics_.push_back(StoredTopic{std::string(name), std::string(type), std::string(format)});
      }
    }
  }

  sqlite::Result<void> read_messages(MessageVisitor& visitor, const Interruption* interruption,
                                     ReadNotes& notes) {
    if (auto ordinary = database_.require_ordinary_table("messages"); !ordinary) return ordinary;
    const bool all_wanted = wanted_ids_.size() == position_of_id_.size();
    const bool none_wanted = wanted_ids_.empty() && prefix_of_id_.empty();
    const bool starts_only = wanted_ids_.empty() && !prefix_of_id_.empty();
    auto statement = database_.connection().prepare(
        all_wanted
            ? kAllPayloadsSql
            : (none_wanted ? kNoPayloadsSql : (starts_only ? kStartsOnlySql : kMessagesSql)));
    if (!statement && !all_wanted && !none_wanted) {
      // A table without row ids: the starts are read with the rest of the payloads.
      for (const auto& [id, limit] : prefix_of_id_) wanted_ids_.insert(id);
      prefix_of_id_.clear();
      statement = database_.connection().prepare(kMessagesWithoutRowIdsSql);
    }
    if (!statement) return std::unexpected(std::move(statement.error()));
    PayloadStart starts(database_.connection().handle());
    uint64_t without_topic = 0;
    uint64_t unreadable = 0;
    for (size_t row = 1;; ++row) {
      if (row % kRowsBetweenInterruptionChecks == 0 && interruption != nullptr &&
          interruption->requested()) {
        interrupted_ = true;
        return std::unexpected(sqlite::Error{"interrupted"});
      }
      auto more = statement->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto topic_id = statement->value(0);
      auto position = topic_id.storage_class() == StorageClass::kInteger
                          ? position_of_id_.find(topic_id.int64_unchecked())
                          : position_of_id_.end();
      if (position == position_of_id_.end()) {
        ++without_topic;
        continue;
      }
      // A row without an integer time or a BLOB payload is no message to decode.
      auto timestamp = statement->value(1);
      auto data_class = all_wanted
                            ? statement->value(2).storage_class()
                            : sqlite::storage_class_of_typeof(statement->value(2).text_unchecked());
      if (timestamp.storage_class() != StorageClass::kInteger ||
          data_class != StorageClass::kBlob) {
        ++unreadable;
        continue;
      }
      StoredMessage message;
      message.topic = position->second;
      message.time_ns = timestamp.int64_unchecked();
      message.size = all_wanted ? 0 : static_cast<uint64_t>(statement->value(3).int64_unchecked());
      if (all_wanted || wanted_ids_.contains(topic_id.int64_unchecked())) {
        auto payload = statement->value(all_wanted ? 2 : 4).blob_unchecked();
        if (!payload) return std::unexpected(statement->last_error());  // out of memory
        message.payload = *payload;
        if (all_wanted) message.size = message.payload.size();
      } else if (auto prefix = prefix_of_id_.find(topic_id.int64_unchecked());
                 prefix != prefix_of_id_.end()) {
        // An empty start (the row could not be read alone) leaves the message undecoded.
        message.payload =
            starts.read(statement->value(5).int64_unchecked(), *prefix->second, message.size);
      }
      visitor.visit(message);
    }
    if (without_topic != 0) {
      notes.warnings.push_back(std::to_string(without_topic) +
                               " messages name no topic of the bag and were skipped");
    }
    if (unreadable != 0) {
      notes.warnings.push_back(std::to_string(unreadable) +
                               " messages without an integer time or a BLOB payload were left out");
    }
    return {};
  }

  BagDatabase database_;
  bool interrupted_ = false;
  std::vector<StoredTopic> topics_;
  std::unordered_map<int64_t, uint32_t> position_of_id_;
  std::unordered_set<int64_t> wanted_ids_;
  std::unordered_map<uint32_t, PayloadStartLimit> prefix_of_position_;
  std::unordered_map<int64_t, const PayloadStartLimit*> prefix_of_id_;
};

}  // namespace

std::expected<std::unique_ptr<MessageStorage>, AdapterError> open_sqlite_storage(
    const std::string& path) {
  auto database = BagDatabase::open(path);
  if (!database) return std::unexpected(AdapterError::parse(std::move(database.error().message)));
  auto storage = std::make_unique<SqliteStorage>(std::move(*database));
  if (auto started = storage->start(); !started) return std::unexpected(std::move(started.error()));
  return storage;
}

}  // namespace vantorel::adapters::ros2
