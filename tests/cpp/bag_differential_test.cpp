// The one pass must give exactly the outcome of the per-topic reference on any database:
// the same events in the same order, the same failures with the same texts, the same
// diagnostic records.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "adapters/sqlite/bag_database.h"
#include "bag_fixture.h"
#include "mission/reader/bag_reader.h"
#include "mission/reader/ros2_adapter.h"

namespace vantorel::adapters::ros2 {
namespace {

using sqlite::BagDatabase;

using testing::blob;
using testing::Null;
using testing::SqliteFile;
using testing::SqlValue;

class RandomBag {
 public:
  explicit RandomBag(uint64_t seed) : rng_(seed) {}

  void write(const std::string& path) {
    SqliteFile file(path);
    odd_ = chance(0.4) ? 0.03 : 0.0;  // half of the bags hold only well-formed values
    orphan_odd_ = chance(0.5) ? 0.4 : 0.0;
    if (!chance(0.04)) write_topics(file);
    if (!chance(0.06)) write_messages(file);
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int64_t between(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(rng_);
  }
  template <class T>
  const T& pick(std::initializer_list<T> options) {
    return options.begin()[between(0, static_cast<int64_t>(options.size()) - 1)];
  }

  SqlValue odd_value() {
    return pick<SqlValue>(
        {Null{}, 1.0, 2.5, std::string("1"), std::string("x"), blob(2), int64_t{3}});
  }

  void write_topics(SqliteFile& file) {
    const std::string id_type = pick<std::string>({"INTEGER PRIMARY KEY", "INTEGER", ""});
    const bool unique_ids = id_type == "INTEGER PRIMARY KEY";
    file.exec("CREATE TABLE topics(id " + id_type + ", name" + (chance(0.03) ? ")" : ", type)"));
    const int64_t count = chance(0.08) ? 0 : between(1, 5);
    for (int64_t i = 0; i < count; ++i) {
      int64_t id = unique_ids ? i + pick<int64_t>({1, 1, 20, int64_t{1} << 40, -3}) : between(1, 4);
      SqlValue id_value = id;
      if (!unique_ids && chance(odd_)) id_value = odd_value();
      ids_.push_back(id);
      SqlValue name = pick<std::string>({"/scan", "/lidar/points", "/camera/image_raw", "/imu/data",
                                         "/odom", "/robot_pose", "/tf", "/cmd_vel", "/camera/imu",
                                         "/scan_pose", "/IMU"});
      if (chance(odd_)) name = pick<SqlValue>({Null{}, blob(3), int64_t{5}});
      SqlValue type = chance(odd_) ? SqlValue(Null{}) : SqlValue(std::string("pkg/msg/T"));
      // A failed insert (duplicate primary key, missing column) just leaves the row out.
      try {
        file.insert("INSERT INTO topics VALUES (?, ?, ?)", {id_value, name, type});
      } catch (const std::runtime_error&) {
        try {
          file.insert("INSERT INTO topics VALUES (?, ?)", {id_value, name});
        } catch (const std::runtime_error&) {
        }
      }
    }
  }

  void write_messages(SqliteFile& file) {
    const std::string topic_id_type = pick<std::string>(
        {"INTEGER", "INTEGER", "INTEGER NOT NULL", "", "", "NUMERIC", "TEXT", "REAL"});
    std::string columns = chance(0.5) ? "id INTEGER PRIMARY KEY, " : "";
    columns += "topic_id " + topic_id_type;
    const bool has_timestamp = !chance(0.03);
    const bool has_data = !chance(0.03);
    if (has_timestamp) columns += pick<std::string>({", timestamp INTEGER", ", timestamp"});
    if (has_data) columns += pick<std::string>({", data BLOB", ", data"});
    const bool as_view = chance(0.03);
    const std::string table = as_view ? "raw" : "messages";
    file.exec("CREATE TABLE " + table + "(" + columns + ")");
    if (as_view) file.exec("CREATE VIEW messages AS SELECT * FROM raw");
    if (has_timestamp && chance(0.5)) file.exec("CREATE INDEX ts ON " + table + "(timestamp)");
    if (chance(0.2)) file.exec("CREATE INDEX tid ON " + table + "(topic_id)");

    const int64_t count = between(0, 60);
    for (int64_t i = 0; i < count; ++i) {
      const bool orphan = ids_.empty() || chance(0.15);
      SqlValue topic_id = orphan ? pick<int64_t>({0, 99, -7, int64_t{1} << 41})
                                 : ids_[static_cast<size_t>(between(0, std::ssize(ids_) - 1))];
      if (chance(odd_ / 2)) topic_id = odd_value();
      const double odd = orphan ? orphan_odd_ : odd_;
      SqlValue timestamp = between(-3, 12) * 250'000'000;
      if (chance(0.03)) {
        timestamp = pick<int64_t>(
            {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()});
      }
      if (chance(odd)) timestamp = odd_value();
      SqlValue data = chance(0.03) ? blob(5000) : blob(static_cast<size_t>(between(0, 40)));
      if (chance(odd)) data = odd_value();

      std::string sql = "INSERT INTO " + table + "(topic_id";
      std::vector<SqlValue> values{topic_id};
      if (has_timestamp) sql += ", timestamp", values.push_back(timestamp);
      if (has_data) sql += ", data", values.push_back(data);
      sql += ") VALUES (?" + std::string(values.size() > 1 ? ", ?" : "") +
             std::string(values.size() > 2 ? ", ?" : "") + ")";
      try {
        file.insert(sql, values);
      } catch (const std::runtime_error&) {  // a NOT NULL column refused the value
      }
    }
  }

  std::mt19937_64 rng_;
  double odd_ = 0;
  double orphan_odd_ = 0;
  std::vector<int64_t> ids_;
};

// Steps 7 and 8 as written: every topic's events appended in topic order, then one stable
// sort. Checks the merge that both readings share.
std::string appended_then_sorted(const std::string& path) {
  auto database = BagDatabase::open(path);
  auto topics = get_topics(database->connection());
  auto messages =
      read_messages_per_topic(database->connection(), *topics, ReadDiagnostics(nullptr));
  const PlaceholderBodies bodies;
  core::MissionRecord record;
  for (size_t position = 0; position < topics->size(); ++position) {
    auto kind = kind_for_topic((*topics)[position].name);
    for (int64_t timestamp : messages->timestamps(position)) {
      record.events.push_back(core::MissionEvent::with_shared_body(
          core::UtcTimestamp::from_unix_nanos(timestamp), bodies.of(*kind)));
    }
  }
  record.sort_by_timestamp();
  return testing::summary(record);
}

TEST(BagDifferential, OnePassMatchesPerTopicReadingOnRandomDatabases) {
  constexpr int kBags = 1500;
  int loaded = 0;
  int failed = 0;
  int repeated = 0;
  testing::TempDir dir;
  for (int seed = 0; seed < kBags; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string path = dir.path("bag" + std::to_string(seed) + ".db3");
    RandomBag(static_cast<uint64_t>(seed)).write(path);

    testing::RecordingSink fast_records;
    testing::RecordingSink reference_records;
    auto fast = Ros2Adapter(&fast_records).read(path);
    auto reference =
        Ros2Adapter(&reference_records, Ros2Adapter::MessageReading::kPerTopic).read(path);
    ASSERT_EQ(testing::summary(fast), testing::summary(reference));
    ASSERT_EQ(fast_records.records(), reference_records.records());
    if (reference) {
      ASSERT_EQ(testing::summary(reference), appended_then_sorted(path));
    }

    failed += !reference;
    loaded += reference && !reference->events.empty();
    repeated += fast && fast->events.has_repeats();
    std::filesystem::remove(path);
  }
  // The databases cover loads with events and failures, and topic ids listed in several rows.
  EXPECT_GT(loaded, kBags / 4);
  EXPECT_GT(repeated, kBags / 20);
  EXPECT_GT(failed, kBags / 10);
}

}  // namespace
}  // namespace vantorel::adapters::ros2
