// A bag's SQLite database opened for reading as an untrusted file that must never change:
// read-only, defensive, with limits and a work budget, and never leaving a file beside it.
//
// How it is opened depends on what lies beside it:
//   - a rollback-journal database is opened read-only with SQLite's locks, so a recorder's
//     transactions are seen whole or not at all; a hot journal is an error, never played back;
//   - a WAL database with its log present (a recorder writes, or died) is read through the log
//     and its shared-memory index, read-only when the index cannot be written;
//   - a WAL database without a log, and an empty file, hold everything in the file itself and
//     are read as immutable: no lock, no log, no index is created. Should a writer appear
//     meanwhile, `changed_since_open` says so and the read is not to be trusted.
// Paths too long for SQLite are opened through a descriptor of their folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/file_locks.h"
#include "adapters/mission_adapter.h"
#include "adapters/sqlite/sqlite.h"
#include "adapters/storage.h"

namespace vantorel::adapters::sqlite {

class BagDatabase {
 public:
  // `path` as bytes, absolute or relative to the current folder; it must exist.
  static sqlite::Result<BagDatabase> open(std::string_view path);

  BagDatabase(BagDatabase&&) noexcept;
  BagDatabase& operator=(BagDatabase&&) noexcept;
  ~BagDatabase();

  const sqlite::Connection& connection() const { return connection_; }

  // Asked from inside SQLite's work every few thousand steps; may be null.
  void set_interruption(const Interruption* interruption) { guard_->interruption = interruption; }

  // Every statement between these sees one committed state of the file.
  sqlite::Result<void> begin_read() const;
  void end_read() const;

  // Refuses a view or a virtual table of that name: the reader reads ordinary tables only.
  // A missing table is no failure here (the statement that reads it will say so). The schema
  // is asked once per read transaction.
  sqlite::Result<void> require_ordinary_table(std::string_view table) const;

  // Why a statement failed: the caller's interruption, an exhausted work budget, or the
  // database's own failure.
  Status failure(Status error) const;

  // True when a file read as immutable may have been written since it was opened.
  bool changed_since_open() const;

  // A second connection to the same file whose reads see the state this one's open read
  // transaction sees, its own read transaction begun; none when that cannot be promised. A
  // rollback-journal database qualifies while this connection holds its read lock (no writer
  // can commit meanwhile), an immutable one while the file stays as it was; one read through
  // its log does not (the other connection might see a later commit).
  std::optional<BagDatabase> open_sibling() const;

 private:
  struct Guard {
    const Interruption* interruption = nullptr;
    uint64_t budget = 0;  // virtual machine steps
    uint64_t used = 0;
    bool interrupted = false;
    bool exhausted = false;
  };
  struct FileState {
    dev_t device;
    ino_t inode;
    mode_t mode;
    off_t size;
    timespec modified;
    timespec changed;
    bool operator==(const FileState& other) const;
  };
  class Directory;

  BagDatabase(std::unique_ptr<Guard> guard, std::unique_ptr<Directory> directory,
              std::unique_ptr<FileLockPin> pin, sqlite::Connection connection,
              std::string canonical_path, std::optional<FileState> immutable_state,
              bool read_through_log);
  static std::optional<FileState> state_of(const std::string& path);
  // Opens the canonical `file` read-only: immutable when its state is given.
  static sqlite::Result<BagDatabase> connect(const std::string& file,
                                             std::optional<FileState> immutable_state,
                                             bool read_through_log);
  static int on_progress(void* guard);

  // Declared before the connection, which they outlive.
  std::unique_ptr<Guard> guard_;
  std::unique_ptr<Directory> directory_;
  std::unique_ptr<FileLockPin> pin_;
  sqlite::Connection connection_;
  std::string canonical_path_;
  std::optional<FileState> immutable_state_;
  bool read_through_log_ = false;
  // The schema's views and virtual tables (name, type) while a read transaction holds it.
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> not_ordinary_;
};

}  // namespace vantorel::adapters::sqlite
