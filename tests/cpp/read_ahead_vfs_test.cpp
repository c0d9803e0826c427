#include "adapters/sqlite/read_ahead_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/sqlite/sqlite.h"
#include "bag_fixture.h"

namespace vantorel::adapters::sqlite {
namespace {

using testing::TempDir;

class Db {
 public:
  Db(const std::string& path, int flags, const char* vfs) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, vfs) != SQLITE_OK) ADD_FAILURE() << error();
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << error();
  }
  // Every row of a one-column query as text, or the error that stopped it as the last line.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      return {"error: " + error()};
    }
    int status = SQLITE_ROW;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      out.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
    if (status != SQLITE_DONE) out.push_back("error: " + error());
    sqlite3_finalize(statement);
    return out;
  }
  std::string error() const { return db_ == nullptr ? "no handle" : sqlite3_errmsg(db_); }

 private:
  sqlite3* db_ = nullptr;
};

// Rows of every size from a few bytes to several pages (overflow chains), with an index whose
// pages lie between the table's: reads in file order and reads all over the file.
void write_rows(Db& writer, int rows) {
  writer.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v BLOB); CREATE INDEX k ON t(k)");
  writer.exec("BEGIN");
  writer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(rows) +
              ") INSERT INTO t(k, v) SELECT (i * 7919) % 1000, randomblob((i * 37) % 9000) FROM n");
  writer.exec("COMMIT");
}

// Each row's length and bytes from its start, middle and end (the end of an overflow chain).
constexpr const char* kWholeSql =
    "SELECT id || ':' || length(v) || ':' || hex(substr(v, 1, 8)) || "
    "hex(substr(v, length(v) / 2, 8)) || hex(substr(v, -8)) FROM t";
constexpr const char* kByIndexSql =
    "SELECT id || ':' || length(v) || ':' || hex(substr(v, -8)) "
    "FROM t INDEXED BY k WHERE k BETWEEN 100 AND 400 ORDER BY k";

TEST(ReadAheadVfs, ReadsTheSameBytesInFileOrderAndOutOfIt) {
  TempDir dir;
  const std::string path = dir.path("rows.db");
  {
    Db writer(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    write_rows(writer, 3000);
  }
  Db plain(path, SQLITE_OPEN_READONLY, nullptr);
  Db ahead(path, SQLITE_OPEN_READONLY, read_ahead_vfs_name(nullptr));
  for (const char* sql : {kWholeSql, kByIndexSql, "SELECT count(*) FROM t"}) {
    const auto expected = plain.rows(sql);
    ASSERT_GT(expected.size(), 0u);
    EXPECT_EQ(ahead.rows(sql), expected) << sql;
  }
  // The long-path VFS wraps as well and keeps its own name.
  EXPECT_NE(std::string(read_ahead_vfs_name(verbatim_vfs_name())), read_ahead_vfs_name(nullptr));
}

// A connection that stays open sees what a writer committed between its reads, in either
// journal mode: nothing read ahead outlives the read transaction.
TEST(ReadAheadVfs, ANewReadSeesWhatWasWrittenSinceTheLast) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.path("rows.db");
    Db writer(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    writer.exec(std::string("PRAGMA journal_mode=") + mode);
    write_rows(writer, 2000);
    Db ahead(path, SQLITE_OPEN_READONLY, read_ahead_vfs_name(nullptr));
    Db plain(path, SQLITE_OPEN_READONLY, nullptr);
    // The last read before the writes starts anew after a write, as the next one will, and
    // reads no further than the first pages: the next read asks for the same pages first.
    const std::string first_rows = std::string(kWholeSql) + " WHERE id < 40";
    ASSERT_EQ(ahead.rows(kWholeSql), plain.rows(kWholeSql));
    writer.exec("UPDATE t SET k = k + 1 WHERE id = 1");
    if (std::string(mode) == "WAL") writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_EQ(ahead.rows(first_rows), plain.rows(first_rows));
    // Rewrites pages in place (the same sizes) and adds rows at the end.
    writer.exec("UPDATE t SET v = randomblob(length(v)) WHERE id % 3 = 0");
    writer.exec("INSERT INTO t(k, v) SELECT k, randomblob(500) FROM t WHERE id < 300");
    if (std::string(mode) == "WAL") writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(ahead.rows(first_rows), plain.rows(first_rows));
    const auto expected = plain.rows(kWholeSql);
    EXPECT_EQ(expected.size(), 2299u);
    EXPECT_EQ(ahead.rows(kWholeSql), expected);
    EXPECT_EQ(ahead.rows(kByIndexSql), plain.rows(kByIndexSql));
  }
}

// A file cut under a read ends it with SQLite's error, as a plain read would; never a fault.
TEST(ReadAheadVfs, AFileCutUnderTheReadIsAnError) {
  TempDir dir;
  const std::string path = dir.path("rows.db");
  {
    Db writer(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    write_rows(writer, 3000);
  }
  Db ahead(path, SQLITE_OPEN_READONLY, read_ahead_vfs_name(nullptr));
  ahead.exec("BEGIN");
  ASSERT_EQ(ahead.rows("SELECT count(*) FROM t"), std::vector<std::string>{"3000"});
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 3);
  const auto rows = ahead.rows(kWholeSql);
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.size(), 3000u);
  EXPECT_EQ(rows.back().rfind("error: ", 0), 0u) << rows.back();
}

}  // namespace
}  // namespace vantorel::adapters::sqlite
