#include "adapters/ros2/sqlite_storage.h"

#include <string>
#include <unordered_map>

#include "adapters/ros2/bag_database.h"

namespace vantorel::adapters::ros2 {
namespace {

using sqlite::StorageClass;

// Payloads of the topics nobody decodes are never fetched: the statement names the wanted
// topic ids (a bound JSON array), so SQLite reads only the lengths of the others.
constexpr std::string_view kMessagesSql =
    "SELECT topic_id, timestamp, length(data), "
    "CASE WHEN topic_id IN (SELECT value FROM json_each(?1)) THEN data END FROM messages";

class SqliteStorage final : public MessageStorage {
 public:
  SqliteStorage(BagDatabase database, std::vector<StoredTopic> topics,
                std::vector<int64_t> topic_ids)
      : database_(std::move(database)), topics_(std::move(topics)), ids_(std::move(topic_ids)) {
    for (size_t i = 0; i < ids_.size(); ++i) slot_of_id_.emplace(ids_[i], i);
  }
  ~SqliteStorage() override { database_.end_read(); }
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  std::string_view storage_id() const override { return "sqlite3"; }
  const std::vector<StoredTopic>& topics() const override { return topics_; }

  std::expected<ReadNotes, AdapterError> read(std::span<const bool> wants_payload,
                                              MessageVisitor& visitor,
                                              const Interruption* interruption) override {
    database_.set_interruption(interruption);
    std::string wanted = "[";
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (i < wants_payload.size() && wants_payload[i]) {
        if (wanted.size() > 1) wanted += ',';
        wanted += std::to_string(ids_[i]);
      }
    }
    wanted += ']';

    auto statement = database_.connection().prepare(kMessagesSql);
    if (!statement) return std::unexpected(database_.failure(statement.error()));
    if (auto bound = statement->bind_text(1, wanted); !bound) {
      return std::unexpected(database_.failure(bound.error()));
    }
    ReadNotes notes;
    uint64_t unreadable_rows = 0;
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(database_.failure(row.error()));
      if (!*row) break;
      const auto topic_id = statement->value(0);
      const auto time = statement->value(1);
      if (topic_id.storage_class() != StorageClass::kInteger ||
          time.storage_class() != StorageClass::kInteger) {
        ++unreadable_rows;
        continue;
      }
      auto slot = slot_of_id_.find(topic_id.int64_unchecked());
      if (slot == slot_of_id_.end()) continue;  // a message of no listed topic
      StoredMessage message{.topic = static_cast<uint32_t>(slot->second),
                            .time_ns = time.int64_unchecked(),
                            .payload = {},
                            .size = static_cast<uint64_t>(statement->value(2).int64_unchecked())};
      const auto data = statement->value(3);
      if (data.storage_class() == StorageClass::kBlob) {
        auto bytes = data.blob_unchecked();
        if (!bytes) return std::unexpected(AdapterError::parse("out of memory"));
        message.payload = *bytes;
      }
      visitor.visit(message);
    }
    if (database_.changed_since_open()) {
      notes.warnings.push_back("the bag file changed while it was read");
    }
    if (unreadable_rows != 0) {
      notes.warnings.push_back(std::to_string(unreadable_rows) +
                               " message rows without an integer topic id and time were left out");
    }
    return notes;
  }

 private:
  BagDatabase database_;
  std::vector<StoredTopic> topics_;
  std::vector<int64_t> ids_;
  std::unordered_map<int64_t, size_t> slot_of_id_;
};

// The topics with their ids; a topic id listed in several rows is one topic, its first row.
sqlite::Result<std::pair<std::vector<StoredTopic>, std::vector<int64_t>>> read_topics(
    const sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT id, name, type, serialization_format FROM topics");
  const bool has_format = statement.has_value();
  if (!has_format) statement = connection.prepare("SELECT id, name, type FROM topics");
  if (!statement) return std::unexpected(statement.error());
  std::vector<StoredTopic> topics;
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, bool> seen;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto fields = statement->read_row<int64_t, std::string_view, std::string_view>(
        {"topics.id", "topics.name", "topics.type"});
    if (!fields) return std::unexpected(fields.error());
    auto [id, name, type] = *fields;
    if (!seen.emplace(id, true).second) continue;
    std::string format = "cdr";
    if (has_format && statement->storage_class(3) == StorageClass::kText) {
      format = std::string(statement->value(3).text_unchecked());
    }
    topics.push_back({.name = std::string(name), .type = std::string(type),
                      .serialization_format = std::move(format)});
    ids.push_back(id);
  }
  return std::pair(std::move(topics), std::move(ids));
}

}  // namespace

std::expected<std::unique_ptr<MessageStorage>, AdapterError> open_sqlite_storage(
    const std::string& path, std::string_view) {
  auto database = BagDatabase::open(path);
  if (!database) return std::unexpected(AdapterError::parse(database.error().message));
  for (std::string_view table : {"topics", "messages"}) {
    if (auto ordinary = database->require_ordinary_table(table); !ordinary) {
      return std::unexpected(database->failure(ordinary.error()));
    }
  }
  // Topics and messages are read in one transaction: one committed state of the file.
  if (auto begun = database->begin_read(); !begun) {
    return std::unexpected(database->failure(begun.error()));
  }
  auto topics = read_topics(database->connection());
  if (!topics) {
    database->end_read();
    return std::unexpected(database->failure(topics.error()));
  }
  return std::make_unique<SqliteStorage>(std::move(*database), std::move(topics->first),
                                         std::move(topics->second));
}

}  // namespace vantorel::adapters::ros2
