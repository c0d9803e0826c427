#include "adapters/sqlite/sqlite_storage.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "adapters/sqlite/bag_database.h"
#include "adapters/sqlite/topic_ids.h"

namespace vantorel::adapters::sqlite {

namespace {

using sqlite::StorageClass;

constexpr std::string_view kTopicsWithFormatSql =
    "SELECT id, name, type, serialization_format FROM topics";
constexpr std::string_view kTopicsWithoutFormatSql = "SELECT id, name, type FROM topics";
constexpr std::string_view kQosProfilesSql = "SELECT id, offered_qos_profiles FROM topics";
constexpr std::string_view kDefinitionsSql =
    "SELECT topic_type, encoding, encoded_message_definition FROM message_definitions";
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
// Any other value than an INTEGER is fetched too: the row reader matches it by SQLite's rules.
void wants_payload(sqlite3_context* context, int, sqlite3_value** arguments) {
  const auto* wanted = static_cast<const std::unordered_set<int64_t>*>(sqlite3_user_data(context));
  sqlite3_result_int(context, sqlite3_value_type(arguments[0]) != SQLITE_INTEGER ||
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

// Which payloads one read fetches with its statement and which starts it reads by row. Fixed
// for the read; every connection of a parted read shares it.
struct PayloadPlan {
  const TopicIdColumn& topic_id_column;
  const std::unordered_map<int64_t, uint32_t>& position_of_id;
  const std::unordered_set<int64_t>& wanted_ids;
  const std::unordered_map<int64_t, const PayloadStartLimit*>& start_of_id;

  bool all_wanted() const { return wanted_ids.size() == position_of_id.size(); }
  bool none_wanted() const { return wanted_ids.empty() && start_of_id.empty(); }
  bool starts_only() const { return wanted_ids.empty() && !start_of_id.empty(); }
  std::string_view statement() const {
    return all_wanted()
               ? kAllPayloadsSql
               : (none_wanted() ? kNoPayloadsSql : (starts_only() ? kStartsOnlySql : kMessagesSql));
  }
};

// Steps one statement over `messages` on one connection, handing each row to the visitor.
class RowReader {
 public:
  // `all_wanted`: the statement is the one that fetches every payload.
  RowReader(const BagDatabase& database, const PayloadPlan& plan, sqlite::Statement statement,
            bool all_wanted, bool with_starts)
      : database_(database),
        plan_(plan),
        all_wanted_(all_wanted),
        with_starts_(with_starts),
        statement_(std::move(statement)),
        matcher_(database.connection(), plan.topic_id_column),
        starts_(database.connection().handle()) {}

  sqlite::Result<void> read_range(int64_t first_row, int64_t last_row, MessageVisitor& visitor,
                                  const Interruption* interruption) {
    statement_.reset();
    if (auto bound = statement_.bind_int64(1, first_row); !bound) return bound;
    if (auto bound = statement_.bind_int64(2, last_row); !bound) return bound;
    return read(visitor, interruption);
  }

  sqlite::Result<void> read(MessageVisitor& visitor, const Interruption* interruption) {
    for (size_t row = 1;; ++row) {
      if (row % kRowsBetweenInterruptionChecks == 0 && interruption != nullptr &&
          interruption->requested()) {
        interrupted_ = true;
        return std::unexpected(Status::interrupted());
      }
      auto more = statement_.step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      auto topic_id = statement_.value(0);
      int64_t id = 0;
      if (topic_id.storage_class() == StorageClass::kInteger) {
        id = topic_id.int64_unchecked();
      } else {
        // A REAL 1.0 or a TEXT '1' may equal a topic's id, as it does in the reader of Mission.
        auto matched = matcher_.match(topic_id);
        if (!matched) return std::unexpected(std::move(matched.error()));
        if (!*matched) {
          ++without_topic_;
          continue;
        }
        id = **matched;
      }
      auto position = plan_.position_of_id.find(id);
      if (position == plan_.position_of_id.end()) {
        ++without_topic_;
        continue;
      }
      // A row without an integer time or a BLOB payload is no message to decode.
      auto timestamp = statement_.value(1);
      auto data_class = all_wanted_
                            ? statement_.value(2).storage_class()
                            : sqlite::storage_class_of_typeof(statement_.value(2).text_unchecked());
      if (timestamp.storage_class() != StorageClass::kInteger ||
          data_class != StorageClass::kBlob) {
        ++unreadable_;
        continue;
      }
      StoredMessage message;
      message.topic = position->second;
      message.time_ns = timestamp.int64_unchecked();
      message.size = all_wanted_ ? 0 : static_cast<uint64_t>(statement_.value(3).int64_unchecked());
      if (all_wanted_ || plan_.wanted_ids.contains(id)) {
        auto payload = statement_.value(all_wanted_ ? 2 : 4).blob_unchecked();
        if (!payload) return std::unexpected(statement_.last_error());  // out of memory
        message.payload = *payload;
        if (all_wanted_) message.size = message.payload.size();
      } else if (auto start = with_starts_ ? plan_.start_of_id.find(id) : plan_.start_of_id.end();
                 start != plan_.start_of_id.end()) {
        // An empty start (the row could not be read alone) leaves the message undecoded.
        message.payload =
            starts_.read(statement_.value(5).int64_unchecked(), *start->second, message.size);
      }
      visitor.visit(message);
    }
  }

  // The read's failure as the caller sees it.
  Status failure(Status error) const {
    if (interrupted_) return Status::interrupted();
    return database_.failure(std::move(error));
  }

  uint64_t without_topic() const { return without_topic_; }
  uint64_t unreadable() const { return unreadable_; }

 private:
  const BagDatabase& database_;
  const PayloadPlan& plan_;
  const bool all_wanted_;
  const bool with_starts_;
  sqlite::Statement statement_;
  TopicIdMatcher matcher_;
  PayloadStart starts_;
  bool interrupted_ = false;
  uint64_t without_topic_ = 0;
  uint64_t unreadable_ = 0;
};

void add_repeated_topic_warning(uint64_t repeated_rows, ReadNotes& notes) {
  if (repeated_rows == 0) return;
  notes.warnings.push_back(std::to_string(repeated_rows) +
                           (repeated_rows == 1 ? " row of the topics table repeats"
                                               : " rows of the topics table repeat") +
                           " a topic id listed before; each id is read as the topic of its first "
                           "row");
}

void add_row_warnings(uint64_t without_topic, uint64_t unreadable, ReadNotes& notes) {
  if (without_topic != 0) {
    notes.warnings.push_back(std::to_string(without_topic) +
                             " messages name no topic of the bag and were skipped");
  }
  if (unreadable != 0) {
    notes.warnings.push_back(std::to_string(unreadable) +
                             " messages without an integer time or a BLOB payload were left out");
  }
}

Result<void> add_payload_function(const sqlite::Connection& connection,
                                  std::unordered_set<int64_t>* wanted) {
  if (sqlite3_create_function_v2(connection.handle(), kWantsPayloadFunction.data(), 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, wanted,
                                 wants_payload, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(Status::corrupt(sqlite3_errmsg(connection.handle())));
  }
  return {};
}

// The one-row detail of a statement's query plan, or "" when it has several steps.
std::string plan_of(const sqlite::Connection& connection, std::string_view sql) {
  auto explained = connection.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  if (!explained) return {};
  std::string detail;
  for (int rows = 0;; ++rows) {
    auto more = explained->step();
    if (!more || !*more) return rows == 1 ? detail : std::string();
    auto text = explained->read_text(3, "plan.detail");
    if (!text) return {};
    detail = *text;
  }
}

// A parted read of a bag: consecutive ranges of row ids, each read by any of the connections.
// The whole table is read in row id order, so its ranges in turn are the same rows in the same
// order.
class SqlitePartedRead final : public PartedRead {
 public:
  struct Reader {
    std::unique_ptr<BagDatabase> own_database;  // none for the storage's own connection
    std::unique_ptr<RowReader> rows;
  };

  SqlitePartedRead(BagDatabase& main_database, std::vector<Reader> readers, int64_t first_row,
                   uint64_t part_rows, size_t parts, uint64_t row_span,
                   uint64_t repeated_topic_rows)
      : main_database_(main_database),
        readers_(std::move(readers)),
        first_row_(first_row),
        part_rows_(part_rows),
        parts_(parts),
        row_span_(row_span),
        repeated_topic_rows_(repeated_topic_rows) {}

  size_t part_count() const override { return parts_; }
  size_t reader_count() const override { return readers_.size(); }

  Result<void> read_part(size_t reader, size_t part, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    Reader& chosen = readers_[reader];
    (chosen.own_database ? *chosen.own_database : main_database_).set_interruption(interruption);
    RowReader& rows = *chosen.rows;
    // Offsets from the first row id, in unsigned arithmetic: ids may span all of int64.
    const uint64_t first_offset = part * part_rows_;
    const uint64_t last_offset = row_span_ - 1 - first_offset < part_rows_ - 1
                                     ? row_span_ - 1
                                     : first_offset + part_rows_ - 1;
    auto read =
        rows.read_range(static_cast<int64_t>(static_cast<uint64_t>(first_row_) + first_offset),
                        static_cast<int64_t>(static_cast<uint64_t>(first_row_) + last_offset),
                        visitor, interruption);
    if (!read) return std::unexpected(rows.failure(std::move(read.error())));
    return {};
  }

  Result<ReadNotes> finish() override {
    ReadNotes notes;
    uint64_t without_topic = 0;
    uint64_t unreadable = 0;
    bool changed = main_database_.changed_since_open();
    for (Reader& reader : readers_) {
      without_topic += reader.rows->without_topic();
      unreadable += reader.rows->unreadable();
      if (reader.own_database) {
        reader.own_database->set_interruption(nullptr);
        reader.own_database->end_read();
        changed = changed || reader.own_database->changed_since_open();
      }
    }
    add_repeated_topic_warning(repeated_topic_rows_, notes);
    add_row_warnings(without_topic, unreadable, notes);
    main_database_.set_interruption(nullptr);
    main_database_.end_read();
    if (changed) notes.warnings.push_back("the bag file changed while it was read");
    return notes;
  }

 private:
  BagDatabase& main_database_;
  std::vector<Reader> readers_;
  const int64_t first_row_;
  const uint64_t part_rows_;
  const size_t parts_;
  const uint64_t row_span_;
  const uint64_t repeated_topic_rows_;
};

class SqliteStorage final : public MessageStorage {
 public:
  explicit SqliteStorage(BagDatabase database) : database_(std::move(database)) {}

  Result<void> start() {
    if (auto added = add_payload_function(database_.connection(), &wanted_ids_); !added) {
      return added;
    }
    auto read = read_topics();
    if (!read) return std::unexpected(database_.failure(std::move(read.error())));
    // Without a messages table the read says so; the column's rules matter only with one.
    if (auto column = topic_id_column(database_.connection())) topic_id_column_ = *column;
    return {};
  }

  std::string_view storage_id() const override { return "sqlite3"; }
  void skip_outside(const ReadSlice& slice) override { slice_ = slice; }
  const std::vector<StoredTopic>& topics() const override { return topics_; }
  void limit_payload(uint32_t topic, PayloadStartLimit limit) override {
    if (topic < topics_.size()) prefix_of_position_[topic] = std::move(limit);
  }

  Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    database_.set_interruption(interruption);
    plan_payloads(wants_payload);
    ReadNotes notes;
    add_repeated_topic_warning(repeated_topic_rows_, notes);
    if (!topics_.empty()) {
      if (auto read = read_messages(visitor, interruption, notes); !read) {
        return std::unexpected(read.error());
      }
    }
    database_.end_read();
    if (database_.changed_since_open()) {
      notes.warnings.push_back("the bag file changed while it was read");
    }
    return notes;
  }

  // Counts, sizes and times by topic from one grouped pass over the rows (their payloads are
  // measured, never read); none where a row's topic id is not an integer the topics name.
  std::optional<StorageSummary> summary() const override {
    StorageSummary summary;
    summary.topics.resize(topics_.size());
    if (topics_.empty()) return summary;
    auto statement = database_.connection().prepare(kSummarySql);
    if (!statement) return std::nullopt;
    while (true) {
      auto more = statement->step();
      if (!more) return std::nullopt;
      if (!*more) break;
      if (statement->storage_class(0) != StorageClass::kInteger) return std::nullopt;
      const auto position = position_of_id_.find(statement->int64_unchecked(0));
      if (position == position_of_id_.end()) return std::nullopt;
      const auto count = static_cast<uint64_t>(statement->int64_unchecked(1));
      StorageSummary::Topic& topic = summary.topics[position->second];
      topic.count += count;
      topic.bytes = topic.bytes.value_or(0) + static_cast<uint64_t>(statement->int64_unchecked(2));
      summary.message_count += count;
      const int64_t first = statement->int64_unchecked(3), last = statement->int64_unchecked(4);
      summary.start_ns = std::min(summary.start_ns.value_or(first), first);
      summary.end_ns = std::max(summary.end_ns.value_or(last), last);
    }
    return summary;
  }

  std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> wants_payload,
                                            size_t readers) override {
    if (readers < 2 || topics_.empty()) return nullptr;
    plan_payloads(wants_payload);
    const std::string whole = std::string(plan_.statement());
    const std::string ranged = whole + std::string(kRowRangeSql);
    const sqlite::Connection& connection = database_.connection();
    // Only where the whole read is a plain scan of the table (no index gives another order) and
    // the range a search of its row ids (no column named rowid stands in for them).
    if (!database_.require_ordinary_table("messages") || plan_of(connection, whole) != kScanPlan ||
        !plan_of(connection, ranged).starts_with(kRowIdSearchPlan)) {
      return nullptr;
    }
    auto bounds = connection.prepare(kRowBoundsSql);
    if (!bounds) return nullptr;
    auto more = bounds->step();
    if (!more || !*more || bounds->storage_class(0) != StorageClass::kInteger ||
        bounds->storage_class(1) != StorageClass::kInteger) {
      return nullptr;
    }
    const int64_t first_row = bounds->int64_unchecked(0);
    const uint64_t row_span =
        static_cast<uint64_t>(bounds->int64_unchecked(1)) - static_cast<uint64_t>(first_row) + 1;
    if (row_span == 0) return nullptr;  // ids span all of int64
    const uint64_t part_rows = std::max(kFewestPartRows, row_span / (readers * kPartsPerReader));
    const uint64_t parts = row_span / part_rows + (row_span % part_rows != 0 ? 1 : 0);
    if (parts < 2) return nullptr;

    std::vector<SqlitePartedRead::Reader> row_readers;
    for (size_t i = 0; i < readers; ++i) {
      SqlitePartedRead::Reader reader;
      if (i > 0) {
        auto sibling = database_.open_sibling();
        if (!sibling || !add_payload_function(sibling->connection(), &wanted_ids_)) {
          break;  // the connections there are read the parts
        }
        reader.own_database = std::make_unique<BagDatabase>(std::move(*sibling));
      }
      const BagDatabase& database = reader.own_database ? *reader.own_database : database_;
      auto statement = database.connection().prepare(ranged);
      if (!statement) break;
      reader.rows = std::make_unique<RowReader>(database, plan_, std::move(*statement),
                                                plan_.all_wanted(), true);
      row_readers.push_back(std::move(reader));
    }
    if (row_readers.size() < 2) return nullptr;
    return std::make_unique<SqlitePartedRead>(database_, std::move(row_readers), first_row,
                                              part_rows, static_cast<size_t>(parts), row_span,
                                              repeated_topic_rows_);
  }

 private:
  // A read's statement for a range of row ids, and what SQLite plans for the two.
  static constexpr std::string_view kRowRangeSql = " WHERE rowid BETWEEN ?1 AND ?2";
  // Each bound alone is one descent of the tree; min() and max() in one query scan it all.
  static constexpr std::string_view kRowBoundsSql =
      "SELECT (SELECT min(rowid) FROM messages), (SELECT max(rowid) FROM messages)";
  // The rows a read takes as messages: an integer time and a BLOB payload. Materialised, so
  // that the grouping sorts lengths rather than the payloads themselves.
  static constexpr std::string_view kSummarySql =
      "WITH rows AS MATERIALIZED (SELECT topic_id, length(data) AS size, timestamp "
      "FROM messages WHERE typeof(timestamp) = 'integer' AND typeof(data) = 'blob') "
      "SELECT topic_id, count(*), sum(size), min(timestamp), max(timestamp) FROM rows "
      "GROUP BY topic_id";
  static constexpr std::string_view kScanPlan = "SCAN messages";
  // What a slice's times alone plan to: a search of an index on them, where there is one.
  static constexpr std::string_view kTimesSql = "SELECT timestamp FROM messages";
  static constexpr std::string_view kRowIdSearchPlan = "SEARCH messages USING INTEGER PRIMARY KEY";
  // Parts enough for the readers to share the work evenly, none too small to pay its seek.
  static constexpr uint64_t kPartsPerReader = 16;
  static constexpr uint64_t kFewestPartRows = 2048;

  // " WHERE ..." keeping the slice's topics and times, or "" when no message can be kept.
  std::string slice_condition() const {
    std::vector<std::string> conditions;
    if (slice_->end_ns && *slice_->end_ns == std::numeric_limits<int64_t>::min()) return {};
    if (slice_->start_ns && slice_->end_ns && *slice_->start_ns >= *slice_->end_ns) return {};
    if (slice_->start_ns || slice_->end_ns) conditions.emplace_back("timestamp BETWEEN ?1 AND ?2");
    std::string ids;
    for (const auto& [id, position] : position_of_id_) {
      if (position >= slice_->topics.size() || !slice_->topics[position]) continue;
      if (!ids.empty()) ids += ',';
      ids += std::to_string(id);
    }
    if (ids.empty()) return {};
    if (!all_topics_kept()) conditions.push_back("topic_id IN (" + ids + ")");
    std::string out;
    for (const std::string& condition : conditions) {
      out += out.empty() ? " WHERE " : " AND ";
      out += condition;
    }
    return out.empty() ? " WHERE 1" : out;
  }

  bool all_topics_kept() const {
    for (const auto& [id, position] : position_of_id_) {
      if (position >= slice_->topics.size() || !slice_->topics[position]) return false;
    }
    return true;
  }

  void plan_payloads(std::span<const bool> wants_payload) {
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
  }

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
      if (!*more) break;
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
        topics_.push_back(
            StoredTopic{std::string(name), std::string(type), std::string(format), {}, {}, {}});
      } else {
        ++repeated_topic_rows_;
      }
    }
    read_definitions();
    read_qos_profiles();
    return {};
  }

  // Only what `info` shows: bags without the column, or a row that does not read, have none.
  void read_qos_profiles() {
    auto statement = database_.connection().prepare(kQosProfilesSql);
    if (!statement) return;
    while (true) {
      auto more = statement->step();
      if (!more || !*more) break;
      auto row = statement->read_row<int64_t, std::string_view>(
          {"topics.id", "topics.offered_qos_profiles"});
      if (!row) continue;
      const auto& [id, profiles] = *row;
      const auto position = position_of_id_.find(id);
      if (position == position_of_id_.end()) continue;
      std::string& kept = topics_[position->second].offered_qos_profiles;
      if (kept.empty()) kept = profiles;
    }
  }

  // Newer bags hold each type's definition; older ones have no such table, and a row that does
  // not read leaves its type to the built-in definitions.
  void read_definitions() {
    auto statement = database_.connection().prepare(kDefinitionsSql);
    if (!statement) return;
    std::unordered_map<std::string, std::pair<std::string, std::string>> by_type;
    while (true) {
      auto more = statement->step();
      if (!more || !*more) break;
      auto row = statement->read_row<std::string_view, std::string_view, std::string_view>(
          {"message_definitions.topic_type", "message_definitions.encoding",
           "message_definitions.encoded_message_definition"});
      if (!row) continue;
      const auto& [type, encoding, text] = *row;
      // An empty text is still a definition: of a message without fields.
      by_type.try_emplace(std::string(type), encoding, text);
    }
    for (StoredTopic& topic : topics_) {
      if (const auto found = by_type.find(topic.type); found != by_type.end()) {
        topic.definition_encoding = found->second.first;
        topic.definition = found->second.second;
      }
    }
  }

  Result<void> read_messages(MessageVisitor& visitor, const Interruption* interruption,
                             ReadNotes& notes) {
    if (auto ordinary = database_.require_ordinary_table("messages"); !ordinary) {
      return std::unexpected(database_.failure(std::move(ordinary.error())));
    }
    const bool all_wanted = plan_.all_wanted();
    const bool with_all_or_none = all_wanted || plan_.none_wanted();
    const std::string within = slice_ ? slice_condition() : std::string();
    if (slice_ && within.empty()) return {};  // nothing can fall inside
    const sqlite::Connection& connection = database_.connection();
    auto statement = connection.prepare(std::string(plan_.statement()) + within);
    bool with_starts = true;
    if (!statement && !with_all_or_none) {
      // A table without row ids: the starts are read with the rest of the payloads.
      for (const auto& [id, limit] : prefix_of_id_) wanted_ids_.insert(id);
      with_starts = false;
      statement = connection.prepare(std::string(kMessagesWithoutRowIdsSql) + within);
    }
    if (!statement) return std::unexpected(database_.failure(std::move(statement.error())));
    if (slice_ && (slice_->start_ns || slice_->end_ns)) {
      // ?1 and ?2 hold the window's first and last nanoseconds, both inclusive.
      const int64_t first = slice_->start_ns.value_or(std::numeric_limits<int64_t>::min());
      const int64_t last =
          slice_->end_ns ? *slice_->end_ns - 1 : std::numeric_limits<int64_t>::max();
      if (auto bound = statement->bind_int64(1, first); !bound) {
        return std::unexpected(database_.failure(std::move(bound.error())));
      }
      if (auto bound = statement->bind_int64(2, last); !bound) {
        return std::unexpected(database_.failure(std::move(bound.error())));
      }
      if (plan_of(connection, std::string(kTimesSql) + within).find(" INDEX ") ==
          std::string::npos) {
        notes.warnings.push_back(
            "the bag has no index on its messages' timestamps: the slice is read in one pass over "
            "every message");
      }
    }
    RowReader rows(database_, plan_, std::move(*statement), all_wanted, with_starts);
    if (auto read = rows.read(visitor, interruption); !read) {
      return std::unexpected(rows.failure(std::move(read.error())));
    }
    add_row_warnings(rows.without_topic(), rows.unreadable(), notes);
    return {};
  }

  BagDatabase database_;
  std::optional<ReadSlice> slice_;
  std::vector<StoredTopic> topics_;
  TopicIdColumn topic_id_column_;
  std::unordered_map<int64_t, uint32_t> position_of_id_;
  uint64_t repeated_topic_rows_ = 0;
  std::unordered_set<int64_t> wanted_ids_;
  std::unordered_map<uint32_t, PayloadStartLimit> prefix_of_position_;
  std::unordered_map<int64_t, const PayloadStartLimit*> prefix_of_id_;
  const PayloadPlan plan_{topic_id_column_, position_of_id_, wanted_ids_, prefix_of_id_};
};

}  // namespace

Result<std::unique_ptr<MessageStorage>> open_sqlite_storage(const std::string& path) {
  auto database = BagDatabase::open(path);
  if (!database) return std::unexpected(std::move(database.error()));
  auto storage = std::make_unique<SqliteStorage>(std::move(*database));
  if (auto started = storage->start(); !started) return std::unexpected(std::move(started.error()));
  return storage;
}

// SQLite's header is 100 bytes.
const StorageFormat kSqliteFormat{
    "sqlite3",
    "SQLite",
    {"SQLite format 3\0", 16},
    ".db3",
    100,
    [](const std::string& path, const Interruption*, const DecompressionBudget&) {
      return open_sqlite_storage(path);
    }};

}  // namespace vantorel::adapters::sqlite
