// One raw storage pass over a bag file, for bench/mcap_bench.py: every message visited with
// its payload (eight of its bytes read, as a decoder would start), timed as the best of
// --repeat runs; or, with --memory, the growth of the process's anonymous memory (what it
// allocated, not the file's pages in the page cache) sampled during one pass.
//
//   mcap_bench (--mcap | --sqlite) FILE [--repeat N] [--memory]
//
// --sqlite is the floor of any SQLite storage: one query over the messages table. Prints one
// JSON object.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/mcap/mcap_storage.h"

namespace {

namespace adapters = vantorel::adapters;

// Anonymous resident memory of this process, in bytes.
uint64_t anonymous_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

struct Pass {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  uint64_t touched = 0;
  bool sample_memory = false;
  uint64_t baseline = 0;
  uint64_t peak_growth = 0;

  void take(std::span<const std::byte> payload, uint64_t size) {
    ++messages;
    bytes += size;
    uint64_t head = 0;
    std::memcpy(&head, payload.data(), std::min<size_t>(payload.size(), sizeof head));
    touched += head;
    if (sample_memory && messages % 1024 == 0) {
      const uint64_t now = anonymous_bytes();
      if (now > baseline) peak_growth = std::max(peak_growth, now - baseline);
    }
  }
};

class PassVisitor final : public adapters::MessageVisitor {
 public:
  explicit PassVisitor(Pass& pass) : pass_(pass) {}
  void visit(const adapters::StoredMessage& message) override {
    pass_.take(message.payload, message.size);
  }

 private:
  Pass& pass_;
};

bool read_mcap(const std::string& path, Pass& pass) {
  auto storage = adapters::mcap::open_mcap_storage(path);
  if (!storage) {
    std::fprintf(stderr, "%s\n", storage.error().message().c_str());
    return false;
  }
  const size_t topics = (*storage)->topics().size();
  const auto wants = std::make_unique<bool[]>(topics);
  std::fill_n(wants.get(), topics, true);
  PassVisitor visitor(pass);
  auto notes = (*storage)->read(std::span<const bool>(wants.get(), topics), visitor, nullptr);
  if (!notes) std::fprintf(stderr, "%s\n", notes.error().message().c_str());
  return notes.has_value();
}

bool read_sqlite(const std::string& path, Pass& pass) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite3_prepare_v2(db, "SELECT topic_id, timestamp, data FROM messages", -1, &statement,
                               nullptr) == SQLITE_OK;
  int step = SQLITE_ROW;
  while (ok && (step = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(statement, 2));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(statement, 2));
    (void)sqlite3_column_int64(statement, 0);
    (void)sqlite3_column_int64(statement, 1);
    pass.take({data, size}, size);
  }
  ok = ok && step == SQLITE_DONE;
  if (!ok) std::fprintf(stderr, "%s\n", sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool sqlite = false;
  bool memory = false;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--sqlite") {
      sqlite = true;
    } else if (argument == "--mcap") {
      sqlite = false;
    } else if (argument == "--memory") {
      memory = true;
    } else if (argument == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      path = argument;
    }
  }
  if (path.empty()) {
    std::fputs("usage: mcap_bench (--mcap | --sqlite) FILE [--repeat N] [--memory]\n", stderr);
    return 2;
  }
  double best = 0;
  Pass pass;
  for (int run = 0; run < (memory ? 1 : repeat); ++run) {
    pass = Pass{};
    pass.sample_memory = memory;
    pass.baseline = memory ? anonymous_bytes() : 0;
    const auto start = std::chrono::steady_clock::now();
    if (!(sqlite ? read_sqlite(path, pass) : read_mcap(path, pass))) return 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = run == 0 ? seconds : std::min(best, seconds);
  }
  std::printf(
      "{\"seconds\": %.6f, \"messages\": %llu, \"bytes\": %llu, \"peak_anonymous_growth\": %llu, "
      "\"touched\": %llu}\n",
      best, static_cast<unsigned long long>(pass.messages),
      static_cast<unsigned long long>(pass.bytes),
      static_cast<unsigned long long>(pass.peak_growth),
      static_cast<unsigned long long>(pass.touched));
  return 0;
}
