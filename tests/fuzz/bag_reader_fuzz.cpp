// The bag reader on arbitrary files (mutated SQLite bags). Each input is written to a file of
// its own and read with both ways of reading messages: the outcome is a record or an error
// whose display text starts with one of the reader's prefixes, and both ways agree on it.
// The SQLite storage reads the same file, every payload asked for, and never changes it.
// Crashes, hangs (-timeout) and leaks are the sanitizers' and libFuzzer's to report.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "adapters/sqlite/sqlite_storage.h"
#include "core/event.h"
#include "fuzz_check.h"
#include "mission/reader/ros2_adapter.h"

namespace {

using vantorel::adapters::DiagnosticSink;
using vantorel::adapters::Result;
using vantorel::adapters::Status;
using vantorel::adapters::ros2::error_text;
using vantorel::adapters::ros2::Ros2Adapter;
using vantorel::core::MissionRecord;
using vantorel::fuzz::require;
using vantorel::fuzz::write_input;

constexpr std::array<std::string_view, 5> kPrefixes = {
    "Failed to read file: ",
    "Failed to parse data: ",
    "Invalid format: ",
    "Timestamp error: ",
    "IO error: ",
};

// Collects every record, so that formatting the diagnostics is exercised too.
class CountingSink final : public DiagnosticSink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void emit(Level, std::string_view, std::string_view message) const override {
    bytes_ += message.size();
  }

 private:
  mutable size_t bytes_ = 0;
};

// One directory per fuzzing process; the bag and whatever SQLite puts beside it are removed
// after every input.
class BagFile {
 public:
  BagFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantorel-bag-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) vantorel::fuzz::property_failed("mkdtemp", pattern);
    directory_ = pattern;
    path_ = directory_ + "/run.db3";
  }
  ~BagFile() {
    remove_all();
    rmdir(directory_.c_str());
  }

  const std::string& write(const uint8_t* data, size_t size) {
    remove_all();
    write_input(path_, data, size);
    return path_;
  }

  void remove_all() const {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
  }

 private:
  std::string directory_;
  std::string path_;
};

void require_reader_prefix(const Status& error) {
  const std::string text = error_text(error);
  for (auto prefix : kPrefixes) {
    if (text.starts_with(prefix)) return;
  }
  vantorel::fuzz::property_failed("error starts with a reader prefix", text);
}

using ReadResult = Result<MissionRecord>;

// Our own allocations can fail under a corrupt file's absurd sizes; that is an allocation
// failure (MemoryError in Python) rather than an error value.
struct Outcome {
  std::optional<ReadResult> result;  // nothing: std::bad_alloc
};

Outcome read(Ros2Adapter adapter, const std::string& path) {
  try {
    return {adapter.read(path)};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

bool same_outcome(const Outcome& x, const Outcome& y) {
  if (!x.result || !y.result) return !x.result && !y.result;
  const ReadResult& a = *x.result;
  const ReadResult& b = *y.result;
  if (a.has_value() != b.has_value()) return false;
  if (!a) return error_text(a.error()) == error_text(b.error());
  if (a->events.size() != b->events.size()) return false;
  for (size_t i = 0; i < a->events.size(); ++i) {
    if (a->events[i].kind() != b->events[i].kind() ||
        a->events[i].timestamp() != b->events[i].timestamp()) {
      return false;
    }
  }
  return true;
}

// Which pages a statement visits decides whether SQLite notices a corruption, so the two
// ways of reading may only differ on a database that fails SQLite's own check.
bool passes_integrity_check(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* answer = sqlite3_column_text(statement, 0);
      ok = answer != nullptr && std::string_view(reinterpret_cast<const char*>(answer)) == "ok";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return ok;
}

void check(const Outcome& outcome) {
  if (!outcome.result) return;
  const ReadResult& result = *outcome.result;
  if (result) {
    require(vantorel::core::is_sorted_by_time(result->events), "events are sorted by time", "");
  } else {
    require_reader_prefix(result.error());
  }
}

class PayloadTouch final : public vantorel::adapters::MessageVisitor {
 public:
  void visit(const vantorel::adapters::StoredMessage& message) override {
    for (std::byte b : message.payload) sum_ += static_cast<unsigned>(b);
  }

 private:
  unsigned sum_ = 0;
};

// Reading never writes: the file holds the input, and nothing lies beside it.
void require_unchanged(const std::string& path, const uint8_t* data, size_t size) {
  std::string bytes(size + 1, '\0');
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "the bag is still there", path);
  size_t got = 0;
  for (ssize_t n; (n = ::read(fd, bytes.data() + got, bytes.size() - got)) > 0;) {
    got += static_cast<size_t>(n);
  }
  close(fd);
  require(got == size && std::equal(data, data + size, bytes.begin(),
                                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }),
          "reading leaves the bag's bytes as they were", path);
  for (const char* suffix : {"-journal", "-wal"}) {
    require(access((path + suffix).c_str(), F_OK) != 0, "reading creates no file beside the bag",
            path + suffix);
  }
}

void read_as_storage(const std::string& path) {
  try {
    auto storage = vantorel::adapters::sqlite::open_sqlite_storage(path);
    if (!storage) return require_reader_prefix(storage.error());
    const size_t count = (*storage)->topics().size();
    const auto wants = std::make_unique<bool[]>(count);
    std::fill_n(wants.get(), count, true);
    PayloadTouch visitor;
    auto notes = (*storage)->read(std::span<const bool>(wants.get(), count), visitor, nullptr);
    if (!notes) require_reader_prefix(notes.error());
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BagFile bag;
  static const CountingSink sink;
  const std::string& path = bag.write(data, size);
  const Outcome reference = read(Ros2Adapter(&sink, Ros2Adapter::MessageReading::kPerTopic), path);
  check(reference);
  require_unchanged(path, data, size);
  const Outcome scanned = read(Ros2Adapter(), path);
  check(scanned);
  require_unchanged(path, data, size);
  if (!same_outcome(reference, scanned) && passes_integrity_check(bag.write(data, size))) {
    vantorel::fuzz::property_failed("both readings agree on a sound database", "");
  }
  read_as_storage(bag.write(data, size));
  require_unchanged(path, data, size);
  bag.remove_all();
  return 0;
}
