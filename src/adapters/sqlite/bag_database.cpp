#include "adapters/sqlite/bag_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "adapters/sqlite/read_ahead_vfs.h"

namespace vantorel::adapters::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::string_view kLogWithoutIndexMessage =
    "the bag's write-ahead log has no index (-shm) beside it and the folder is read-only; copy "
    "the bag with its -wal file to a writable folder";
// SQLite's unix VFS refuses names of 512 bytes and more, journal suffixes included.
constexpr size_t kLongestDirectPath = 480;
// Steps between progress calls; the caller's interruption is asked every 16 calls.
constexpr int kStepsPerProgressCall = 4096;
// A load costs a few steps per stored byte; a statement that needs far more than that is not
// reading the file but computing.
constexpr uint64_t kBaseStepBudget = 200'000'000;
constexpr uint64_t kStepsPerStoredByte = 256;

constexpr std::array<std::pair<int, int>, 11> kLimits{{
    {SQLITE_LIMIT_SQL_LENGTH, 1 << 20},
    {SQLITE_LIMIT_COLUMN, 2000},
    {SQLITE_LIMIT_EXPR_DEPTH, 100},
    {SQLITE_LIMIT_COMPOUND_SELECT, 8},
    {SQLITE_LIMIT_VDBE_OP, 250'000},
    {SQLITE_LIMIT_FUNCTION_ARG, 8},
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 100},
    {SQLITE_LIMIT_VARIABLE_NUMBER, 16},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
    {SQLITE_LIMIT_WORKER_THREADS, 0},
}};

bool exists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// SQLite reads a database through a log when byte 19 of its header (the read version) is 2.
bool header_says_wal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<unsigned char, 20> header{};
  ssize_t got = ::pread(fd, header.data(), header.size(), 0);
  close_sparing_locks(fd);
  return got == static_cast<ssize_t>(header.size()) && header[19] == 2;
}

uint64_t file_size(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && info.st_size > 0 ? static_cast<uint64_t>(info.st_size)
                                                              : 0;
}

std::expected<std::string, sqlite::Error> canonical_path(std::string_view path) {
  std::string given(path);
  if (given.find('\0') != std::string::npos) {
    return std::unexpected(Status::corrupt("unable to open database file"));
  }
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(Status::corrupt("unable to open database file"));
  std::string canonical(resolved);
  std::free(resolved);
  return canonical;
}

void harden(const sqlite::Connection& connection) {
  sqlite3* db = connection.handle();
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  for (auto [limit, value] : kLimits) sqlite3_limit(db, limit, value);
  // Never mapped: a file truncated under the read cannot fault. (cell_size_check would cost a
  // tenth of the load time; SQLite's own checks already report such pages as malformed.)
  (void)connection.execute("PRAGMA mmap_size = 0");
  // One pass over the file revisits only the tables' upper pages: a small cache holds them.
  (void)connection.execute("PRAGMA cache_size = -256");
  // A recorder writing the bag holds its locks for moments only: wait for them rather than
  // fail the read with "database is locked".
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  connection.disable_checkpoint_on_close();
}

}  // namespace

class BagDatabase::Directory {
 public:
  explicit Directory(int fd) : fd_(fd) {}
  ~Directory() { ::close(fd_); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

 private:
  int fd_;
};

bool BagDatabase::FileState::operator==(const FileState& other) const {
  auto same = [](timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  return device == other.device && inode == other.inode && mode == other.mode &&
         size == other.size && same(modified, other.modified) && same(changed, other.changed);
}

std::optional<BagDatabase::FileState> BagDatabase::state_of(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileState{info.st_dev,  info.st_ino,  info.st_mode,
                   info.st_size, info.st_mtim, info.st_ctim};
}

BagDatabase::BagDatabase(std::unique_ptr<Guard> guard, std::unique_ptr<Directory> directory,
                         std::unique_ptr<FileLockPin> pin, sqlite::Connection connection,
                         std::string canonical_path, std::optional<FileState> immutable_state,
                         bool read_through_log)
    : guard_(std::move(guard)),
      directory_(std::move(directory)),
      pin_(std::move(pin)),
      connection_(std::move(connection)),
      canonical_path_(std::move(canonical_path)),
      immutable_state_(immutable_state),
      read_through_log_(read_through_log) {}

BagDatabase::BagDatabase(BagDatabase&&) noexcept = default;
BagDatabase& BagDatabase::operator=(BagDatabase&&) noexcept = default;
BagDatabase::~BagDatabase() = default;

sqlite::Result<BagDatabase> BagDatabase::open(std::string_view path) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const std::string& file = *canonical;

  // SQLite's read-write open refused a folder with this text; a read-only one would fail later
  // with "disk I/O error".
  const std::optional<FileState> state = state_of(file);
  if (!state || S_ISDIR(state->mode)) {
    return std::unexpected(Status::corrupt("unable to open database file"));
  }
  // No log beside a WAL database means no connection has it open: its whole content is in the
  // file. Reading it normally would create the log and index, and a read-only connection could
  // not remove them again. An empty file has nothing to lock.
  const bool wal = header_says_wal(file);
  const bool immutable = state->size == 0 || (wal && !exists(file + "-wal"));
  // A log is read through its index, which SQLite would have to create beside it.
  if (wal && !immutable && !exists(file + "-shm") &&
      ::access(file.substr(0, file.rfind('/') + 1).c_str(), W_OK) != 0) {
    return std::unexpected(Status::unsupported(std::string(kLogWithoutIndexMessage)));
  }

  return connect(file, immutable ? state : std::nullopt, wal && !immutable);
}

sqlite::Result<BagDatabase> BagDatabase::connect(const std::string& file,
                                                 std::optional<FileState> immutable_state,
                                                 bool read_through_log) {
  const bool immutable = immutable_state.has_value();
  std::unique_ptr<Directory> directory;
  std::string name = file;
  const char* vfs = nullptr;
  if (file.size() > kLongestDirectPath) {
    size_t slash = file.rfind('/');
    std::string folder = slash == 0 ? "/" : file.substr(0, slash);
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Status::corrupt("unable to open database file"));
    directory = std::make_unique<Directory>(fd);
    name = "/proc/self/fd/" + std::to_string(fd) + file.substr(slash);
    vfs = sqlite::verbatim_vfs_name();
  }
  // Pinned before SQLite opens it: our other descriptors of the file then stay open until this
  // connection has closed, and its locks with it.
  const std::optional<FileState> state = state_of(file);
  if (!state) return std::unexpected(Status::corrupt("unable to open database file"));
  auto pin = std::make_unique<FileLockPin>(state->device, state->inode);
  std::string uri = sqlite::file_uri(name);
  if (immutable) uri += "?immutable=1";
  // Read-only and without SQLITE_OPEN_CREATE: a file that vanished since it was found is an
  // error, not a new empty database. The URI names the path itself, whatever bytes it holds;
  // a link put in place of the resolved file meanwhile is refused.
  auto connection = sqlite::Connection::open(
      uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      sqlite::read_ahead_vfs_name(vfs));
  if (!connection) return std::unexpected(std::move(connection.error()));
  harden(*connection);

  auto guard = std::make_unique<Guard>();
  guard->budget =
      kBaseStepBudget + kStepsPerStoredByte * (file_size(file) + file_size(file + "-wal"));
  sqlite3_progress_handler(connection->handle(), kStepsPerProgressCall, &BagDatabase::on_progress,
                           guard.get());
  return BagDatabase(std::move(guard), std::move(directory), std::move(pin), std::move(*connection),
                     file, immutable_state, read_through_log);
}

int BagDatabase::on_progress(void* context) {
  auto* guard = static_cast<Guard*>(context);
  guard->used += kStepsPerProgressCall;
  if (guard->used > guard->budget) {
    guard->exhausted = true;
    return 1;
  }
  if (guard->interruption != nullptr && (guard->used / kStepsPerProgressCall) % 16 == 0 &&
      guard->interruption->requested()) {
    guard->interrupted = true;
    return 1;
  }
  return 0;
}

sqlite::Result<void> BagDatabase::begin_read() const { return connection_.execute("BEGIN"); }

void BagDatabase::end_read() const {
  not_ordinary_.reset();
  (void)connection_.execute("COMMIT");
}

sqlite::Result<void> BagDatabase::require_ordinary_table(std::string_view table) const {
  if (!not_ordinary_) {
    auto statement = connection_.prepare(
        "SELECT name, type FROM pragma_table_list WHERE type IN ('view', 'virtual')");
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<std::pair<std::string, std::string>> found;
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto name_and_type = statement->read_row<std::string_view, std::string_view>(
          {"table_list.name", "table_list.type"});
      if (!name_and_type) return std::unexpected(std::move(name_and_type.error()));
      found.emplace_back(std::get<0>(*name_and_type), std::get<1>(*name_and_type));
    }
    not_ordinary_ = std::move(found);
  }
  for (const auto& [name, type] : *not_ordinary_) {
    // Names match as SQLite matches them, without regard to ASCII case.
    if (sqlite3_strnicmp(name.c_str(), std::string(table).c_str(), INT_MAX) != 0) continue;
    std::string what = type == "view" ? "a view" : "a virtual table";
    return std::unexpected(Status::corrupt(std::string(table) + " is " + what +
                                           "; a bag's topics and messages must be ordinary "
                                           "tables, and views and virtual tables are refused"));
  }
  return {};
}

Status BagDatabase::failure(Status error) const {
  if (guard_->interrupted) return Status::interrupted();
  if (guard_->exhausted) {
    return Status::corrupt(
        "reading stopped: the bag asks for far more work than its size explains");
  }
  return error;
}

std::optional<BagDatabase> BagDatabase::open_sibling() const {
  if (read_through_log_ || (immutable_state_ && state_of(canonical_path_) != immutable_state_)) {
    return std::nullopt;
  }
  // Opened as this one was, without looking at the file first: closing any descriptor of the
  // file would drop every lock this process holds on it, this connection's read lock too.
  auto sibling = connect(canonical_path_, immutable_state_, false);
  if (!sibling) return std::nullopt;
  // A writer waiting for this connection's lock to go blocks new readers: waiting for it here
  // would only wait out the timeout. The read lock is taken by the first read, not by BEGIN.
  sqlite3_busy_timeout(sibling->connection_.handle(), 0);
  if (!sibling->begin_read() ||
      !sibling->connection_.execute("SELECT count(*) FROM sqlite_schema")) {
    return std::nullopt;
  }
  return std::move(*sibling);
}

bool BagDatabase::changed_since_open() const {
  if (!immutable_state_) return false;
  return exists(canonical_path_ + "-wal") || state_of(canonical_path_) != immutable_state_;
}

}  // namespace vantorel::adapters::sqlite
