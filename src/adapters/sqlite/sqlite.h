// Owners for SQLite connections and statements, with failures as values carrying SQLite's own
// message text.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "adapters/status.h"

namespace vantorel::adapters::sqlite {

using Error = adapters::Status;
using adapters::Result;

inline constexpr std::string_view kHotJournalMessage =
    "a rollback journal beside the bag is from an unfinished write; copy the bag and journal "
    "elsewhere to recover it";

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
// The class that typeof() names: "integer", "real", "text", "blob", "null".
StorageClass storage_class_of_typeof(std::string_view name);

// "expected INTEGER in messages.timestamp, found NULL".
Error wrong_storage_class(std::string_view what, StorageClass expected, StorageClass found);

// A prepared statement. Must not outlive the connection that prepared it.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Result<void> bind_int64(int index, int64_t value);
  Result<void> bind_text(int index, std::string_view text);
  // Ready to run again from the start, its bindings kept.
  void reset() { sqlite3_reset(stmt_.get()); }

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
    double real_unchecked() const { return sqlite3_value_double(value_); }
    // The text of a TEXT value.
    std::string_view text_unchecked() const {
      const unsigned char* text = sqlite3_value_text(value_);
      return text == nullptr ? std::string_view()
                             : std::string_view(reinterpret_cast<const char*>(text),
                                                static_cast<size_t>(sqlite3_value_bytes(value_)));
    }
    // The bytes of a BLOB value; nothing when SQLite could not allocate them.
    std::optional<std::span<const std::byte>> blob_unchecked() const {
      const void* bytes = sqlite3_value_blob(value_);
      auto size = static_cast<size_t>(sqlite3_value_bytes(value_));
      if (bytes == nullptr && size != 0) return std::nullopt;
      return std::span<const std::byte>(static_cast<const std::byte*>(bytes), size);
    }

   private:
    friend class Statement;
    explicit Value(sqlite3_value* value) : value_(value) {}
    sqlite3_value* value_;
  };
  Result<void> bind_value(int index, Value value);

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

  // The first columns of the current row as the types given (int64_t or std::string_view),
  // checked in column order; the first wrong one is the error.
  template <class... Columns>
  Result<std::tuple<Columns...>> read_row(
      const std::array<std::string_view, sizeof...(Columns)>& names) const {
    return read_row_at<Columns...>(names, std::index_sequence_for<Columns...>());
  }

  Error last_error() const;

 private:
  friend class Connection;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  template <class Column>
  Result<Column> read(int column, std::string_view what) const {
    if constexpr (std::is_same_v<Column, int64_t>) {
      return read_int64(column, what);
    } else {
      static_assert(std::is_same_v<Column, std::string_view>);
      return read_text(column, what);
    }
  }
  template <class... Columns, size_t... Index>
  Result<std::tuple<Columns...>> read_row_at(
      const std::array<std::string_view, sizeof...(Columns)>& names,
      std::index_sequence<Index...>) const {
    std::tuple<Columns...> row;
    std::optional<Error> error;
    auto read_one = [&]<size_t I>() {
      if (error) return;
      auto value =
          read<std::tuple_element_t<I, std::tuple<Columns...>>>(static_cast<int>(I), names[I]);
      if (value) {
        std::get<I>(row) = *value;
      } else {
        error = std::move(value.error());
      }
    };
    (read_one.template operator()<Index>(), ...);
    if (error) return std::unexpected(std::move(*error));
    return row;
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

class Connection {
 public:
  // A handle that SQLite returns together with a failure is closed before returning. `vfs`
  // null: the default.
  static Result<Connection> open(const std::string& filename, int flags, const char* vfs = nullptr);

  Result<Statement> prepare(std::string_view sql) const;
  // Runs a statement that returns no rows.
  Result<void> execute(std::string_view sql) const;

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

// The name of a VFS that is the system's default one except that it takes file names as they
// are given: absolute, symbolic links already resolved by the caller. Names through
// /proc/self/fd stay short that way, where the default VFS would expand them past its limit.
const char* verbatim_vfs_name();

}  // namespace vantorel::adapters::sqlite
