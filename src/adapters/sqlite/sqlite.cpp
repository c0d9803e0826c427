#include "adapters/sqlite/sqlite.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

namespace vantorel::adapters::sqlite {

namespace {

// SQLite's own errors, its out-of-memory status included (a corrupt record can provoke it), are
// database failures with SQLite's message. Only a failed allocation of the handle itself leaves
// no handle to ask; it surfaces as every other allocation failure does.
Error error_of(sqlite3* db) {
  if (db == nullptr) throw std::bad_alloc();
  // SQLite says "attempt to write a readonly database" when a read-only connection finds a
  // journal it would have to play back.
  if (sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
    return Status::unsupported(std::string(kHotJournalMessage));
  }
  return Status::corrupt(sqlite3_errmsg(db));
}

}  // namespace

Error wrong_storage_class(std::string_view what, StorageClass expected, StorageClass found) {
  std::string message = "expected ";
  message += storage_class_name(expected);
  message += " in ";
  message += what;
  message += ", found ";
  message += storage_class_name(found);
  return Status::corrupt(std::move(message));
}

StorageClass storage_class_of_typeof(std::string_view name) {
  if (name == "integer") return StorageClass::kInteger;
  if (name == "real") return StorageClass::kReal;
  if (name == "text") return StorageClass::kText;
  if (name == "blob") return StorageClass::kBlob;
  return StorageClass::kNull;
}

std::string_view storage_class_name(StorageClass storage_class) {
  switch (storage_class) {
    case StorageClass::kInteger:
      return "INTEGER";
    case StorageClass::kReal:
      return "REAL";
    case StorageClass::kText:
      return "TEXT";
    case StorageClass::kBlob:
      return "BLOB";
    case StorageClass::kNull:
      return "NULL";
  }
  return "unknown";
}

Error Statement::last_error() const { return error_of(db_); }

Result<void> Statement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_.get(), index, value) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX) ||
      sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return {};
}

Result<void> Statement::bind_value(int index, Value value) {
  if (sqlite3_bind_value(stmt_.get(), index, value.value_) != SQLITE_OK) {
    return std::unexpected(last_error());
  }
  return {};
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_.get())) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(last_error());
  }
}

Result<void> Statement::require(int column, StorageClass expected, std::string_view what) const {
  StorageClass found = storage_class(column);
  if (found != expected) return std::unexpected(wrong_storage_class(what, expected, found));
  return {};
}

Result<int64_t> Statement::read_int64(int column, std::string_view what) const {
  if (auto ok = require(column, StorageClass::kInteger, what); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return int64_unchecked(column);
}

Result<std::string_view> Statement::read_text(int column, std::string_view what) const {
  if (auto ok = require(column, StorageClass::kText, what); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const unsigned char* text = sqlite3_column_text(stmt_.get(), column);
  if (text == nullptr) return std::unexpected(last_error());  // out of memory
  auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column));
  return std::string_view(reinterpret_cast<const char*>(text), size);
}

Result<Connection> Connection::open(const std::string& filename, int flags, const char* vfs) {
  sqlite3* db = nullptr;
  int status = sqlite3_open_v2(filename.c_str(), &db, flags, vfs);
  Connection connection(db);  // closes the handle on every path, a failed open included
  if (status != SQLITE_OK) return std::unexpected(error_of(db));
  return connection;
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  if (sql.size() > static_cast<size_t>(INT_MAX))
    return std::unexpected(Status::corrupt("SQL too long"));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_.get()));
  }
  if (stmt == nullptr) return std::unexpected(Status::corrupt("empty SQL statement"));
  return Statement(db_.get(), stmt);
}

Result<void> Connection::execute(std::string_view sql) const {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  return {};
}

void Connection::disable_checkpoint_on_close() const {
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

std::string file_uri(std::string_view absolute_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + absolute_path.size());
  for (char c : absolute_path) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~' || byte == '/';
    if (unreserved) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0x0F]);
    }
  }
  return uri;
}

namespace {

sqlite3_vfs verbatim_vfs;

int verbatim_full_pathname(sqlite3_vfs*, const char* name, int out_size, char* out) {
  size_t size = std::strlen(name);
  if (name[0] != '/' || size >= static_cast<size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, size + 1);
  return SQLITE_OK;
}

}  // namespace

const char* verbatim_vfs_name() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    if (system == nullptr) return;
    verbatim_vfs = *system;  // its methods and their state (pAppData) stay the system's
    verbatim_vfs.pNext = nullptr;
    verbatim_vfs.zName = "vantorel-verbatim";
    verbatim_vfs.xFullPathname = verbatim_full_pathname;
    sqlite3_vfs_register(&verbatim_vfs, 0);
  });
  return "vantorel-verbatim";
}

}  // namespace vantorel::adapters::sqlite
