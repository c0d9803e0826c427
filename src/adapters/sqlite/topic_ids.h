// Which integer a stored topic_id equals, by SQLite's comparison rules: the column's declared
// type (its affinity) and collation decide how a REAL, a TEXT or an INTEGER compares with an
// integer parameter. Every reader of the messages table matches rows to topics with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "adapters/sqlite/sqlite.h"

namespace vantorel::adapters::sqlite {

// What a comparison of the topic_id column with an integer parameter does to the stored value,
// after the column's declared type (SQLite's affinity rules) and its collation.
struct TopicIdColumn {
  enum class Affinity { kText, kNumeric, kNone } affinity = Affinity::kNone;
  bool ignores_trailing_spaces = false;  // RTRIM collation
};

// The topic_id column of the messages table as declared.
sqlite::Result<TopicIdColumn> topic_id_column(const sqlite::Connection& connection);

// The topic id that a row's topic_id equals under the column's comparison rules; a value
// equals at most one integer.
class TopicIdMatcher {
 public:
  TopicIdMatcher(const sqlite::Connection& connection, TopicIdColumn column)
      : connection_(connection), column_(column) {}

  sqlite::Result<std::optional<int64_t>> match(sqlite::Statement::Value value);

 private:
  sqlite::Result<std::optional<int64_t>> numeric_text(sqlite::Statement::Value value);

  const sqlite::Connection& connection_;
  TopicIdColumn column_;
  std::optional<sqlite::Statement> numeric_text_;
};

}  // namespace vantorel::adapters::sqlite
