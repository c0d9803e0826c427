#include "adapters/sqlite/topic_ids.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace vantorel::adapters::sqlite {

namespace {

using sqlite::StorageClass;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

TopicIdColumn::Affinity affinity_of(std::string declared_type) {
  for (char& c : declared_type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  using enum TopicIdColumn::Affinity;
  if (contains(declared_type, "INT")) return kNumeric;
  if (contains(declared_type, "CHAR") || contains(declared_type, "CLOB") ||
      contains(declared_type, "TEXT")) {
    return kText;
  }
  if (declared_type.empty() || contains(declared_type, "BLOB")) return kNone;
  return kNumeric;  // REAL and NUMERIC
}

// The integer a REAL equals exactly, if any.
std::optional<int64_t> integral(double value) {
  if (!(value >= -0x1p63 && value < 0x1p63) || std::trunc(value) != value) return std::nullopt;
  return static_cast<int64_t>(value);
}

// The integer whose decimal text `text` is, if any: a TEXT column compares an integer
// parameter as its text.
std::optional<int64_t> decimal_text(std::string_view text, bool ignores_trailing_spaces) {
  if (ignores_trailing_spaces) {
    while (text.ends_with(' ')) text.remove_suffix(1);
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text != std::to_string(value)) {
    return std::nullopt;
  }
  return value;
}

// For a TEXT topic_id in a numeric column: the number SQLite's comparison turns it into, and
// whether it turns into one at all (a bound value has no affinity, CAST gives NUMERIC, so the
// comparison converts the text as the column's comparison with a parameter does).
constexpr std::string_view kNumericTextSql = "SELECT CAST(?1 AS NUMERIC), ?1 = CAST(?1 AS NUMERIC)";

}  // namespace

sqlite::Result<TopicIdColumn> topic_id_column(const sqlite::Connection& connection) {
  const char* declared_type = nullptr;
  const char* collation = nullptr;
  if (sqlite3_table_column_metadata(connection.handle(), "main", "messages", "topic_id",
                                    &declared_type, &collation, nullptr, nullptr,
                                    nullptr) != SQLITE_OK) {
    return std::unexpected(Status::corrupt(sqlite3_errmsg(connection.handle())));
  }
  std::string collation_name = collation == nullptr ? "" : collation;
  for (char& c : collation_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return TopicIdColumn{affinity_of(declared_type == nullptr ? "" : declared_type),
                       collation_name == "RTRIM"};
}

sqlite::Result<std::optional<int64_t>> TopicIdMatcher::match(sqlite::Statement::Value value) {
  using enum TopicIdColumn::Affinity;
  switch (value.storage_class()) {
    case StorageClass::kInteger:
      return value.int64_unchecked();
    case StorageClass::kReal:
      // A TEXT column compares the real's text ("1.0"), never an integer's.
      return column_.affinity == kText ? std::nullopt : integral(value.real_unchecked());
    case StorageClass::kText:
      if (column_.affinity == kText) {
        return decimal_text(value.text_unchecked(), column_.ignores_trailing_spaces);
      }
      if (column_.affinity == kNumeric) return numeric_text(value);
      return std::nullopt;
    case StorageClass::kBlob:
    case StorageClass::kNull:
      return std::nullopt;
  }
  return std::nullopt;
}

sqlite::Result<std::optional<int64_t>> TopicIdMatcher::numeric_text(
    sqlite::Statement::Value value) {
  if (!numeric_text_) {
    auto prepared = connection_.prepare(kNumericTextSql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    numeric_text_.emplace(std::move(*prepared));
  }
  sqlite::Statement& statement = *numeric_text_;
  if (auto bound = statement.bind_value(1, value); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto row = statement.step();
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<int64_t> id;
  if (*row && statement.value(1).int64_unchecked() == 1) {
    auto number = statement.value(0);
    id = number.storage_class() == StorageClass::kInteger ? std::optional(number.int64_unchecked())
                                                          : integral(number.real_unchecked());
  }
  statement.reset();
  return id;
}

}  // namespace vantorel::adapters::sqlite
