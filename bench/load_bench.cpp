// Loading time of bag files against SQLite itself making one pass over every message and
// reading what the reader needs, on the same file in the same run; and the peak memory that a
// load adds beyond its events. Two of the bags hold one row whose topic id is not an integer:
// their load must stay one pass that reads no payload. One lists its topic in 1000 rows: its
// 100 M events must cost the memory and time of its 100 k messages.
//
//   load_bench [directory for the generated bags, default: a new temporary directory]
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mission/reader/ros2_adapter.h"

namespace {

using vantorel::adapters::ros2::Ros2Adapter;

constexpr const char* kSchema = R"(
CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
                    serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL);
CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,
                      timestamp INTEGER NOT NULL, data BLOB NOT NULL);
CREATE INDEX timestamp_idx ON messages (timestamp ASC);
)";

void check(int status, sqlite3* db, const char* what) {
  if (status != SQLITE_OK && status != SQLITE_DONE && status != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Messages are written in time order, cycling through the topics, as a recorder writes them.
void write_bag(const std::string& path, const std::vector<std::string>& topic_names,
               int64_t messages, size_t payload_bytes, int64_t period_ns, bool junk_row = false,
               int rows_per_topic = 1) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr,
                     nullptr),
        db, "pragma");
  std::string schema = kSchema;
  if (rows_per_topic > 1) schema.replace(schema.find("id INTEGER PRIMARY KEY"), 22, "id INTEGER");
  check(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db, "schema");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO topics VALUES (?, ?, 'pkg/msg/T', 'cdr', '')", -1,
                           &insert, nullptr),
        db, "prepare topics");
  for (int row = 0; row < rows_per_topic; ++row) {
    for (size_t i = 0; i < topic_names.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_text(insert, 2, topic_names[i].c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(insert), db, "insert topic");
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  check(sqlite3_prepare_v2(db, "INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, ?)",
                           -1, &insert, nullptr),
        db, "prepare messages");
  std::vector<unsigned char> payload(payload_bytes, 0x5a);
  const auto topics = static_cast<int64_t>(topic_names.size());
  for (int64_t i = 0; i < messages; ++i) {
    sqlite3_bind_int64(insert, 1, i % topics + 1);
    sqlite3_bind_int64(insert, 2, 1'700'000'000'000'000'000 + i * period_ns);
    sqlite3_bind_blob(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert message");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (junk_row) {
    check(sqlite3_exec(db, "INSERT INTO messages(topic_id, timestamp, data) VALUES ('x', 0, x'')",
                       nullptr, nullptr, nullptr),
          db, "junk row");
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

void baseline_pass(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT count(*), max(topic_id), max(timestamp), count(typeof(data)) "
                           "FROM messages",
                           -1, &stmt, nullptr),
        db, "prepare baseline");
  check(sqlite3_step(stmt), db, "baseline");
  if (sqlite3_column_int64(stmt, 0) < 0) std::exit(1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

size_t load(const std::string& path, Ros2Adapter::MessageReading reading) {
  auto record = Ros2Adapter(nullptr, reading).read(path);
  if (!record) {
    std::fprintf(stderr, "%s\n", vantorel::adapters::ros2::error_text(record.error()).c_str());
    std::exit(1);
  }
  return record->events.size();
}

double seconds_of(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

struct PeakGrowth {
  double beyond_events_mib = -1;
  double events_mib = -1;  // what the events held take
  double positions = -1;   // the events, every repeat counted
};

// Peak resident memory that one load adds, measured in a child process.
PeakGrowth peak_growth(const std::string& path, Ros2Adapter::MessageReading reading) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) std::exit(1);
  pid_t child = fork();
  if (child == 0) {
    malloc_trim(0);                                 // hand back what earlier work freed
    std::ofstream("/proc/self/clear_refs") << "5";  // peak := current
    long before = status_kib("VmRSS:");
    auto record = Ros2Adapter(nullptr, reading).read(path);
    long peak = status_kib("VmHWM:");
    double events_kib = record ? static_cast<double>(record->events.distinct().size() *
                                                     sizeof(vantorel::core::MissionEvent)) /
                                     1024.0
                               : 0.0;
    const PeakGrowth growth{
        .beyond_events_mib = (static_cast<double>(peak - before) - events_kib) / 1024.0,
        .events_mib = events_kib / 1024.0,
        .positions = record ? static_cast<double>(record->events.size()) : 0.0};
    if (write(pipe_ends[1], &growth, sizeof growth) != sizeof growth) _exit(1);
    _exit(record ? 0 : 1);
  }
  PeakGrowth growth;
  if (read(pipe_ends[0], &growth, sizeof growth) != sizeof growth) growth = PeakGrowth{};
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  return growth;
}

struct Bag {
  const char* title;
  std::string path;
  double payload_mib;
  bool per_topic_too;  // the reference reading takes minutes on the others
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path directory;
  if (argc > 1) {
    directory = argv[1];
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "load-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    directory = pattern;
  }

  std::vector<std::string> twenty_topics;
  const char* words[] = {
      "/scan", "/camera/image_raw", "/imu/data",     "/odom",        "/robot_pose",
      "/tf",   "/cmd_vel",          "/lidar/points", "/diagnostics", "/battery"};
  for (int i = 0; i < 20; ++i) twenty_topics.push_back(words[i % 10] + std::to_string(i / 10));
  std::vector<std::string> many_topics;
  for (int i = 0; i < 3000; ++i) many_topics.push_back(words[i % 10] + std::to_string(i / 10));
  const Bag bags[] = {
      {"1M messages, 20 topics, 32 B each", (directory / "small_messages.db3").string(),
       1e6 * 32 / 1048576.0, true},
      {"1 GB, 100 kB camera frames", (directory / "camera_frames.db3").string(),
       1e4 * 1e5 / 1048576.0, true},
      {"junk row, 3000 topics, 300k messages", (directory / "junk_topics.db3").string(),
       3e5 * 32 / 1048576.0, false},
      {"junk row, three 100 MB payloads", (directory / "junk_payloads.db3").string(),
       3e8 / 1048576.0, false},
      {"one topic in 1000 rows, 100k messages", (directory / "repeated_rows.db3").string(),
       1e5 * 32 / 1048576.0, false},
  };
  std::printf("writing bags in %s\n", directory.c_str());
  write_bag(bags[0].path, twenty_topics, 1'000'000, 32, 1'000'000);
  write_bag(bags[1].path, {"/camera/image_raw"}, 10'000, 100'000, 33'000'000);
  write_bag(bags[2].path, many_topics, 300'000, 32, 1'000'000, true);
  write_bag(bags[3].path, {"/camera/image_raw"}, 3, 100'000'000, 33'000'000, true);
  write_bag(bags[4].path, {"/scan"}, 100'000, 32, 10'000'000, false, 1000);

  std::printf("\n%-36s %14s %14s %22s\n", "peak memory beyond the events", "MiB", "/ payload",
              "per-topic MiB");
  PeakGrowth repeated;
  for (const Bag& bag : bags) {
    const PeakGrowth fast = peak_growth(bag.path, Ros2Adapter::MessageReading::kOnePass);
    double per_topic =
        bag.per_topic_too
            ? peak_growth(bag.path, Ros2Adapter::MessageReading::kPerTopic).beyond_events_mib
            : std::nan("");
    std::printf("%-36s %14.1f %14.4f %22.1f\n", bag.title, fast.beyond_events_mib,
                fast.beyond_events_mib / bag.payload_mib, per_topic);
    if (&bag == &bags[4]) repeated = fast;
  }
  const double one_by_one_mib =
      repeated.positions * sizeof(vantorel::core::MissionEvent) / 1048576.0;
  std::printf("%-36s %14.1f MiB for %.0f events: %.5f of the %.0f MiB they take held one by one\n",
              "  with its events", repeated.beyond_events_mib + repeated.events_mib,
              repeated.positions,
              (repeated.beyond_events_mib + repeated.events_mib) / one_by_one_mib, one_by_one_mib);
  constexpr int kRounds = 5;
  std::printf("\n%-36s %12s %14s %14s\n", "bag", "baseline s", "load / base", "per-topic / base");
  for (const Bag& bag : bags) {
    baseline_pass(bag.path);  // warm the page cache
    std::vector<double> base, fast, per_topic;
    for (int round = 0; round < kRounds; ++round) {
      base.push_back(seconds_of([&] { baseline_pass(bag.path); }));
      fast.push_back(seconds_of([&] { load(bag.path, Ros2Adapter::MessageReading::kOnePass); }));
      if (bag.per_topic_too) {
        per_topic.push_back(
            seconds_of([&] { load(bag.path, Ros2Adapter::MessageReading::kPerTopic); }));
      }
    }
    double b = median(base);
    std::printf("%-36s %12.4f %13.2fx %13.2fx\n", bag.title, b, median(fast) / b,
                per_topic.empty() ? std::nan("") : median(per_topic) / b);
  }

  std::printf(
      "\ntargets: load within 1.5x of the baseline, a junk row included; under 32 MiB beyond the "
      "events on the 1 GB bag and on the 300 MB bag with a junk row; the repeated rows' load in "
      "memory and time of its distinct messages\n");
  if (argc <= 1) std::filesystem::remove_all(directory);
  return 0;
}
