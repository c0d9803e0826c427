#include "adapters/ros2/sqlite_storage.h"

#include <cstddef>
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
    "CASE WHEN vantorel_wants_payload(topic_id) THEN data END FROM messages";
constexpr std::string_view kWantsPayloadFunction = "vantorel_wants_payload";
constexpr size_t kRowsBetweenInterruptionChecks = 4096;

// vantorel_wants_payload(topic_id): 1 when the id is one of the set the function was made with.
void wants_payload(sqlite3_context* context, int, sqlite3_value** arguments) {
  const auto* wanted = static_cast<const std::unordered_set<int64_t>*>(sqlite3_user_data(context));
  sqlite3_result_int(context, sqlite3_value_type(arguments[0]) == SQLITE_INTEGER &&
                                  wanted->contains(sqlite3_value_int64(arguments[0])));
}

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

  std::expected<ReadNotes, AdapterError> read(std::span<const bool> wants_payload,
                                              MessageVisitor& visitor,
                                              const Interruption* interruption) override {
    database_.set_interruption(interruption);
    wanted_ids_.clear();
    for (const auto& [id, position] : position_of_id_) {
      if (position < wants_payload.size() && wants_payload[position]) wanted_ids_.insert(id);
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
    auto statement = database_.connection().prepare(kMessagesSql);
    if (!statement) return std::unexpected(std::move(statement.error()));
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
      auto data_class = sqlite::storage_class_of_typeof(statement->value(2).text_unchecked());
      if (timestamp.storage_class() != StorageClass::kInteger ||
          data_class != StorageClass::kBlob) {
        ++unreadable;
        continue;
      }
      StoredMessage message;
      message.topic = position->second;
      message.time_ns = timestamp.int64_unchecked();
      message.size = static_cast<uint64_t>(statement->value(3).int64_unchecked());
      if (wanted_ids_.contains(topic_id.int64_unchecked())) {
        auto payload = statement->value(4).blob_unchecked();
        if (!payload) return std::unexpected(statement->last_error());  // out of memory
        message.payload = *payload;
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
