// The bag reader on arbitrary files (mutated SQLite bags). Each input is written to a file of
// its own and read with both ways of reading messages: the outcome is a record or an error
// whose display text starts with one of the reader's prefixes, and both ways agree on it.
// Crashes, hangs (-timeout) and leaks are the sanitizers' and libFuzzer's to report.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/ros2/ros2_adapter.h"
#include "core/event.h"
#include "fuzz_check.h"

namespace {

using vantorel::adapters::AdapterError;
using vantorel::adapters::DiagnosticSink;
using vantorel::adapters::ros2::Ros2Adapter;
using vantorel::core::MissionRecord;
using vantorel::fuzz::require;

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
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0, "create the bag file", path_);
    for (size_t written = 0; written < size;) {
      const ssize_t n = ::write(fd, data + written, size - written);
      require(n > 0, "write the bag file", path_);
      written += static_cast<size_t>(n);
    }
    close(fd);
    return path_;
  }

  void remove_all() const {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
  }

 private:
  std::string directory_;
  std::string path_;
};

void require_reader_prefix(const AdapterError& error) {
  const std::string text = error.display();
  for (auto prefix : kPrefixes) {
    if (text.starts_with(prefix)) return;
  }
  vantorel::fuzz::property_failed("error starts with a reader prefix", text);
}

using ReadResult = std::expected<MissionRecord, AdapterError>;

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
  if (!a) return a.error().display() == b.error().display();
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BagFile bag;
  static const CountingSink sink;
  // Each reading gets the input afresh: one may have recovered a hot journal or left a WAL.
  const Outcome reference =
      read(Ros2Adapter(&sink, Ros2Adapter::MessageReading::kPerTopic), bag.write(data, size));
  check(reference);
  const Outcome scanned = read(Ros2Adapter(), bag.write(data, size));
  check(scanned);
  if (!same_outcome(reference, scanned) && passes_integrity_check(bag.write(data, size))) {
    vantorel::fuzz::property_failed("both readings agree on a sound database", "");
  }
  bag.remove_all();
  return 0;
}
