#include "adapters/sqlite/sqlite_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bag_fixture.h"

namespace vantorel::adapters::sqlite {
namespace {

using testing::blob;
using testing::Null;
using testing::SqliteFile;
using testing::TempDir;

// Each message as "topic time size payload-bytes".
class Lines final : public MessageVisitor {
 public:
  void visit(const StoredMessage& message) override {
    lines.push_back(std::to_string(message.topic) + " " + std::to_string(message.time_ns) + " " +
                    std::to_string(message.size) + " " + std::to_string(message.payload.size()));
  }
  std::vector<std::string> lines;
};

// The read's error, or its warnings.
std::string read_error(const std::string& path) {
  auto storage = open_sqlite_storage(path);
  if (!storage) return storage.error().message();
  Lines lines;
  const size_t count = (*storage)->topics().size();
  auto wants = std::make_unique<bool[]>(count);
  std::fill_n(wants.get(), count, true);
  auto notes = (*storage)->read(std::span<const bool>(wants.get(), count), lines, nullptr);
  if (!notes) return notes.error().message();
  std::string warnings;
  for (const std::string& warning : notes->warnings) warnings += warning;
  return warnings;
}

TEST(SqliteStorage, YieldsEveryRowOfItsTopicsInFileOrder) {
  TempDir dir;
  std::string path = dir.path("run.db3");
  {
    SqliteFile f(path);
    f.exec(
        "CREATE TABLE topics(id, name, type, serialization_format);"
        "CREATE TABLE messages(topic_id, timestamp, data)");
    f.insert("INSERT INTO topics VALUES (?, ?, ?, ?)",
             {int64_t{7}, std::string("/scan"), std::string("sensor_msgs/msg/LaserScan"),
              std::string("cdr")});
    f.insert("INSERT INTO topics VALUES (?, ?, ?, ?)",
             {int64_t{3}, std::string("/tf"), std::string("tf2_msgs/msg/TFMessage"),
              std::string("cdr")});
    // The same id again is the same topic, whatever the row says.
    f.insert("INSERT INTO topics VALUES (?, ?, ?, ?)",
             {int64_t{7}, std::string("/imu"), std::string("x"), std::string("json")});
    f.message(int64_t{3}, int64_t{20}, blob(5));
    f.message(int64_t{7}, int64_t{-1}, blob(3000));
    f.message(int64_t{99}, Null{}, Null{});            // no topic: never checked
    f.message(std::string("7"), int64_t{5}, blob(1));  // not an integer id: no topic
    f.message(int64_t{7}, std::numeric_limits<int64_t>::max(), blob(0));
  }
  auto storage = open_sqlite_storage(path);
  ASSERT_TRUE(storage) << storage.error().message();
  EXPECT_EQ((*storage)->storage_id(), "sqlite3");
  const auto& topics = (*storage)->topics();
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].name, "/scan");
  EXPECT_EQ(topics[0].type, "sensor_msgs/msg/LaserScan");
  EXPECT_EQ(topics[1].name, "/tf");
  EXPECT_EQ(topics[1].serialization_format, "cdr");

  const bool only_scan[] = {true, false};
  Lines lines;
  auto notes = (*storage)->read(only_scan, lines, nullptr);
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(lines.lines,
            (std::vector<std::string>{"1 20 5 0", "0 -1 3000 3000", "0 9223372036854775807 0 0"}));
  EXPECT_EQ(notes->warnings,
            (std::vector<std::string>{"1 row of the topics table repeats a topic id listed "
                                      "before; each id is read as the topic of its first row",
                                      "2 messages name no topic of the bag and were skipped"}));
}

// Breaks the overflow chain of the one large payload: fetching it fails, skipping it cannot.
TEST(SqliteStorage, NeverFetchesPayloadsNobodyAskedFor) {
  TempDir dir;
  std::string path = dir.path("run.db3");
  {
    SqliteFile f(path);
    f.exec(testing::kStandardSchema);
    f.topic(int64_t{1}, std::string("/camera/image_raw"));
    f.message(int64_t{1}, int64_t{1}, blob(200'000));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM "
                               "dbstat WHERE pagetype = 'overflow' ORDER BY pageno LIMIT 1",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const long page = sqlite3_column_int64(stmt, 0);
  const long page_size = sqlite3_column_int64(stmt, 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  std::fseek(file, (page - 1) * page_size, SEEK_SET);
  const unsigned char end_of_chain[4] = {};
  std::fwrite(end_of_chain, 1, sizeof end_of_chain, file);
  std::fclose(file);

  for (bool wanted : {false, true}) {
    auto storage = open_sqlite_storage(path);
    ASSERT_TRUE(storage);
    const bool wants[] = {wanted};
    Lines lines;
    auto notes = (*storage)->read(wants, lines, nullptr);
    if (wanted) {
      ASSERT_FALSE(notes);
      EXPECT_EQ(notes.error().message(), "database disk image is malformed");
    } else {
      ASSERT_TRUE(notes) << notes.error().message();
      EXPECT_EQ(lines.lines, std::vector<std::string>{"0 1 200000 0"});
    }
  }
}

TEST(SqliteStorage, LongPathsAndNamesThatAreNotUtf8) {
  TempDir dir;
  std::filesystem::path folder = dir.root();
  while (folder.string().size() < 700) folder /= std::string(120, 'd');
  std::filesystem::create_directories(folder);
  std::string written = dir.path("written.db3");
  {
    SqliteFile f(written);
    f.exec(testing::kStandardSchema);
    f.topic(int64_t{1}, std::string("/scan"));
    f.message(int64_t{1}, int64_t{5}, blob(3));
  }
  const std::string path = (folder / "run\xff.db3").string();
  std::filesystem::rename(written, path);
  auto storage = open_sqlite_storage(path);
  ASSERT_TRUE(storage) << storage.error().message();
  const bool wants[] = {true};
  Lines lines;
  ASSERT_TRUE((*storage)->read(wants, lines, nullptr));
  EXPECT_EQ(lines.lines, std::vector<std::string>{"0 5 3 3"});
}

TEST(SqliteStorage, FailuresAndRowsLeftOutNameTheProblem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE TABLE topics(id, name, type); INSERT INTO topics VALUES (1, '/scan', 't')",
       "no such table: messages"},
      {"CREATE TABLE topics(id, name, type); CREATE TABLE messages(topic_id, timestamp, data);"
       "INSERT INTO topics VALUES (1, '/scan', 't'); INSERT INTO messages VALUES (1, 2.5, x'00')",
       "1 messages without an integer time or a BLOB payload were left out"},
      {"CREATE TABLE topics(id, name, type); CREATE TABLE messages(topic_id, timestamp, data);"
       "INSERT INTO topics VALUES (1, '/scan', 't'); INSERT INTO messages VALUES (1, 2, NULL)",
       "1 messages without an integer time or a BLOB payload were left out"},
      {"CREATE TABLE topics(id, name, type); INSERT INTO topics VALUES (NULL, '/scan', 't')",
       "expected INTEGER in topics.id, found NULL"},
      {"CREATE TABLE t(id, name, type); CREATE VIEW topics AS SELECT * FROM t",
       "topics is a view; a bag's topics and messages must be ordinary "
       "tables, and views and virtual tables are refused"},
      // Named in another case, it is still the table a read of messages reads.
      {"CREATE TABLE topics(id, name, type); INSERT INTO topics VALUES (1, '/scan', 't');"
       "CREATE TABLE t(topic_id, timestamp, data); CREATE VIEW MesSages AS SELECT * FROM t",
       "messages is a view; a bag's topics and messages must be ordinary "
       "tables, and views and virtual tables are refused"},
      {"CREATE TABLE topics(id, name, type)", ""},  // no topics: no messages table needed
  };
  for (const auto& [sql, expected] : cases) {
    TempDir dir;
    std::string path = dir.path("run.db3");
    SqliteFile(path).exec(sql);
    EXPECT_EQ(read_error(path), expected) << sql;
  }
}

}  // namespace
}  // namespace vantorel::adapters::sqlite
