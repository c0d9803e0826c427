// Small SQLite bag databases written in a temporary directory, and a one-line summary of a
// read's outcome for comparisons.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mission/reader/bag_reader.h"
#include "mission/reader/ros2_adapter.h"

namespace vantorel::testing {

struct Blob {
  std::vector<uint8_t> bytes;
};
struct Null {};
using SqlValue = std::variant<Null, int64_t, double, std::string, Blob>;

inline Blob blob(size_t size) { return Blob{std::vector<uint8_t>(size, 0x5a)}; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-bag-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(std::string_view name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
};

// Names of the entries of a directory, to show that nothing was created.
inline std::vector<std::string> entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// The schema ROS 2's recorder writes, reduced to what matters for reading.
inline constexpr std::string_view kStandardSchema = R"(
CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
                    serialization_format TEXT NOT NULL DEFAULT 'cdr',
                    offered_qos_profiles TEXT NOT NULL DEFAULT '');
CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,
                      timestamp INTEGER NOT NULL, data BLOB NOT NULL);
CREATE INDEX timestamp_idx ON messages (timestamp ASC);
)";

// Loose tables that hold any value, in insertion order.
inline constexpr std::string_view kLooseSchema = R"(
CREATE TABLE topics(id, name, type);
CREATE TABLE messages(topic_id, timestamp, data);
)";

class SqliteFile {
 public:
  explicit SqliteFile(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("open");
    exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  }
  ~SqliteFile() {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  void exec(std::string_view sql) {
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(sql);
    }
  }

  void insert(std::string_view sql, std::span<const SqlValue> values) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      fail(sql);
    }
    int index = 1;
    for (const SqlValue& value : values) bind(stmt, index++, value);
    int status = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (status != SQLITE_DONE) fail(sql);
  }
  void insert(std::string_view sql, std::initializer_list<SqlValue> values) {
    insert(sql, std::span<const SqlValue>(values.begin(), values.size()));
  }

  void topic(SqlValue id, SqlValue name, SqlValue type = std::string("pkg/msg/T")) {
    insert("INSERT INTO topics(id, name, type) VALUES (?, ?, ?)", {id, name, type});
  }
  void message(SqlValue topic_id, SqlValue timestamp, SqlValue data = blob(4)) {
    insert("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)",
           {topic_id, timestamp, data});
  }

 private:
  static void bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Null>) {
            sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            sqlite3_bind_int64(stmt, index, v);
          } else if constexpr (std::is_same_v<V, double>) {
            sqlite3_bind_double(stmt, index, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            sqlite3_bind_text(stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          } else if (v.bytes.empty()) {
            sqlite3_bind_zeroblob(stmt, index, 0);  // a null pointer would bind NULL
          } else {
            sqlite3_bind_blob(stmt, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                              SQLITE_TRANSIENT);
          }
        },
        value);
  }
  [[noreturn]] void fail(std::string_view what) const {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
};

// "LidarScan 1970-01-01T00:00:01Z, IMUData 1970-01-01T00:00:02Z" or "error: <display text>".
inline std::string summary(const std::expected<core::MissionRecord, adapters::Status>& outcome) {
  if (!outcome) return "error: " + adapters::ros2::error_text(outcome.error());
  std::string text;
  for (const core::MissionEvent& event : outcome->events) {
    if (!text.empty()) text += ", ";
    text += core::kind_name(event.kind());
    text += " ";
    core::append_utc_z(text, event.timestamp());
  }
  return text;
}

// Keeps every record it is given as "level category: message", for the levels it collects.
class RecordingSink final : public adapters::DiagnosticSink {
 public:
  explicit RecordingSink(bool debug = true, bool info = true) : debug_(debug), info_(info) {}
  bool enabled(Level level, std::string_view) const override {
    return level == Level::kDebug ? debug_ : info_;
  }
  void emit(Level level, std::string_view category, std::string_view message) const override {
    std::string record = level == Level::kDebug ? "debug " : "info ";
    record += category;
    record += ": ";
    record += message;
    records_.push_back(std::move(record));
  }
  const std::vector<std::string>& records() const { return records_; }

 private:
  bool debug_, info_;
  mutable std::vector<std::string> records_;
};

}  // namespace vantorel::testing
