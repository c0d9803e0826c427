// Owners for SQLite connections and statements, with failures as values carrying SQLite's own
// message text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vantorel::adapters::ros2::sqlite {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// The fundamental datatype of a value, as sqlite3_column_type reports it.
enum class StorageClass {
  kInteger = SQLITE_INTEGER,
  kReal = SQLITE_FLOAT,
  kText = SQLITE_TEXT,
  kBlob = SQLITE_BLOB,
  kNull = SQLITE_NULL,
};

// "INTEGER", "REAL", "TEXT", "BLOB", "NULL".
std::string_view storage_class_name(StorageClass storage_class);

// A prepared statement. Must not outlive the connection that prepared it.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Result<void> bind_int64(int index, int64_t value);

  // True while a row is available, false once the statement has run to completion.
  Result<bool> step();

  // A column of the current row, valid until the next step. Cheaper than the checked reads
  // for scans over many rows: one call per column, no conversions.
  class Value {
   public:
    StorageClass storage_class() const {
      return static_cast<StorageClass>(sqlite3_value_type(value_));
    }
    int64_t int64_unchecked() const { return sqlite3_value_int64(value_); }
    // The text of a TEXT value.
    std::string_view text_unchecked() const {
      const unsigned char* text = sqlite3_value_text(value_);
      return text == nullptr ? std::string_view()
                             : std::string_view(reinterpret_cast<const char*>(text),
                                                static_cast<size_t>(sqlite3_value_bytes(value_)));
    }

   private:
    friend class Statement;
    explicit Value(sqlite3_value* value) : value_(value) {}
    sqlite3_value* value_;
  };
  // The statement's connection is used by one thread only, so the unprotected value that
  // SQLite hands out may be read directly.
  Value value(int column) const { return Value(sqlite3_column_value(stmt_.get(), column)); }

  StorageClass storage_class(int column) const {
    return static_cast<StorageClass>(sqlite3_column_type(stmt_.get(), column));
  }
  // Unchecked reads of the current row; call only after checking the storage class.
  int64_t int64_unchecked(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

  // Checked reads: a value of another storage class is an error naming `what` (such as
  // "topics.id") and both classes. Texts stay valid until the next step.
  Result<void> require(int column, StorageClass expected, std::string_view what) const;
  Result<int64_t> read_int64(int column, std::string_view what) const;
  Result<std::string_view> read_text(int column, std::string_view what) const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error() const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

class Connection {
 public:
  // A handle that SQLite returns together with a failure is closed before returning.
  static Result<Connection> open(const std::string& filename, int flags);

  Result<Statement> prepare(std::string_view sql) const;

  // Keeps the last connection to a WAL database from checkpointing into the file on close,
  // so that reading never writes to it.
  void disable_checkpoint_on_close() const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Connection(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Closer> db_;
};

// A "file:" URI naming exactly `absolute_path`: every byte outside the unreserved set and "/"
// is percent-escaped, and the authority is left empty, so no part of the path can be read as
// a query, a fragment or a host.
std::string file_uri(std::string_view absolute_path);

}  // namespace vantorel::adapters::ros2::sqlite
