#include "mission/reader/ros2_adapter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <sstream>

#include "adapters/sqlite/bag_database.h"
#include "bag_fixture.h"
#include "mission/reader/bag_reader.h"

namespace vantorel::adapters::ros2 {
namespace {

using sqlite::BagDatabase;

using core::EventKind;
using testing::blob;
using testing::kLooseSchema;
using testing::kStandardSchema;
using testing::Null;
using testing::SqliteFile;
using testing::summary;
using testing::TempDir;

constexpr int64_t kSecond = 1'000'000'000;
constexpr Ros2Adapter::MessageReading kBothReadings[] = {
    Ros2Adapter::MessageReading::kOnePass,
    Ros2Adapter::MessageReading::kPerTopic,
};

std::string read_summary(const std::string& path, Ros2Adapter::MessageReading reading) {
  return summary(Ros2Adapter(nullptr, reading).read(path));
}

// The outcome of both readings, which must agree.
std::string read_both(const std::string& path) {
  std::string one_pass = read_summary(path, kBothReadings[0]);
  EXPECT_EQ(one_pass, read_summary(path, kBothReadings[1])) << path;
  return one_pass;
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Runs in `directory` as the current directory, then returns to the previous one.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& directory)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

void loose_bag(const std::string& path, const std::function<void(SqliteFile&)>& fill) {
  SqliteFile file(path);
  file.exec(kLooseSchema);
  fill(file);
}

void scan_bag(const std::string& path) {
  SqliteFile file(path);
  file.exec(kStandardSchema);
  file.topic(int64_t{1}, std::string("/scan"));
  file.message(int64_t{1}, int64_t{5} * kSecond);
}

// An empty WAL bag, closed cleanly: no log beside it.
void wal_bag(const std::string& path) {
  SqliteFile f(path);
  f.exec("COMMIT; PRAGMA journal_mode=WAL;");
  f.exec(std::string(kStandardSchema));
}

// An IMU message at 7 ns that only the log holds, as a recorder that died leaves it.
void write_rows_only_in_the_log(const std::string& path) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
  sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(writer,
                         "INSERT INTO topics VALUES (1, '/imu', 't', 'cdr', '');"
                         "INSERT INTO messages(topic_id, timestamp, data) VALUES (1, 7, x'00')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);
}

// ---- Failures ---------------------------------------------------------------------------

struct FailureCase {
  std::string_view title;
  std::string_view file_name;
  std::function<void(const std::string&)> make;  // nothing: the path does not exist
  std::string_view expected;                     // "{path}" stands for the full path
};

void loose_messages(const std::string& path, testing::SqlValue timestamp, testing::SqlValue data) {
  loose_bag(path, [&](SqliteFile& f) {
    f.topic(int64_t{1}, std::string("/scan"));
    f.message(int64_t{1}, int64_t{1}, blob(4));
    f.message(int64_t{1}, timestamp, data);
  });
}

void loose_topic(const std::string& path, testing::SqlValue id, testing::SqlValue name,
                 testing::SqlValue type) {
  loose_bag(path, [&](SqliteFile& f) { f.topic(id, name, type); });
}

const std::string kText = "text";

const FailureCase kFailureCases[] = {
    {"missing bag", "nope.db3", nullptr, "Failed to read file: Bag file not found: {path}"},
    {"missing file of another extension", "nope.txt", nullptr,
     "Failed to read file: Bag file not found: {path}"},
    {"wrong extension", "mission.txt", [](auto& p) { write_file(p, ""); },
     "Invalid format: Expected .bag or .db3 file"},
    {"upper-case extension", "mission.DB3", [](auto& p) { write_file(p, ""); },
     "Invalid format: Expected .bag or .db3 file"},
    {"ROS 1 bag", "old.bag",
     [](auto& p) { write_file(p, "#ROSBAG V2.0\n" + std::string(4096, '\0')); },
     "Failed to parse data: file is not a database"},
    {"empty file", "empty.db3", [](auto& p) { write_file(p, ""); },
     "Failed to parse data: no such table: topics"},
    {"directory", "dir.db3", [](auto& p) { std::filesystem::create_directory(p); },
     "Failed to parse data: unable to open database file"},
    {"one topic, no messages table", "one.db3",
     [](auto& p) {
       SqliteFile f(p);
       f.exec("CREATE TABLE topics(id, name, type)");
       f.topic(int64_t{1}, std::string("/tf"));
     },
     "Failed to parse data: no such table: messages"},
    {"topics without a type column", "cols.db3",
     [](auto& p) { SqliteFile(p).exec("CREATE TABLE topics(id, name)"); },
     "Failed to parse data: no such column: type"},
    {"messages without a data column", "nodata.db3",
     [](auto& p) {
       SqliteFile f(p);
       f.exec("CREATE TABLE topics(id, name, type); CREATE TABLE messages(topic_id, timestamp)");
       f.topic(int64_t{1}, std::string("/scan"));
     },
     "Failed to parse data: no such column: data"},
    {"NULL topic id", "t.db3", [](auto& p) { loose_topic(p, Null{}, kText, kText); },
     "Failed to parse data: expected INTEGER in topics.id, found NULL"},
    {"REAL topic id", "t.db3", [](auto& p) { loose_topic(p, 1.0, kText, kText); },
     "Failed to parse data: expected INTEGER in topics.id, found REAL"},
    {"TEXT topic id", "t.db3", [](auto& p) { loose_topic(p, std::string("1"), kText, kText); },
     "Failed to parse data: expected INTEGER in topics.id, found TEXT"},
    {"BLOB topic name", "t.db3", [](auto& p) { loose_topic(p, int64_t{1}, blob(3), kText); },
     "Failed to parse data: expected TEXT in topics.name, found BLOB"},
    {"INTEGER topic name", "t.db3", [](auto& p) { loose_topic(p, int64_t{1}, int64_t{7}, kText); },
     "Failed to parse data: expected TEXT in topics.name, found INTEGER"},
    {"NULL topic type", "t.db3", [](auto& p) { loose_topic(p, int64_t{1}, kText, Null{}); },
     "Failed to parse data: expected TEXT in topics.type, found NULL"},
    {"NULL timestamp", "m.db3", [](auto& p) { loose_messages(p, Null{}, blob(4)); },
     "Failed to parse data: expected INTEGER in messages.timestamp, found NULL"},
    {"REAL timestamp", "m.db3", [](auto& p) { loose_messages(p, 2.5, blob(4)); },
     "Failed to parse data: expected INTEGER in messages.timestamp, found REAL"},
    {"TEXT timestamp", "m.db3", [](auto& p) { loose_messages(p, std::string("2"), blob(4)); },
     "Failed to parse data: expected INTEGER in messages.timestamp, found TEXT"},
    {"NULL payload", "m.db3", [](auto& p) { loose_messages(p, int64_t{2}, Null{}); },
     "Failed to parse data: expected BLOB in messages.data, found NULL"},
    {"TEXT payload", "m.db3", [](auto& p) { loose_messages(p, int64_t{2}, kText); },
     "Failed to parse data: expected BLOB in messages.data, found TEXT"},
    {"INTEGER payload", "m.db3", [](auto& p) { loose_messages(p, int64_t{2}, int64_t{0}); },
     "Failed to parse data: expected BLOB in messages.data, found INTEGER"},
    {"messages as a view", "v.db3",
     [](auto& p) {
       SqliteFile f(p);
       f.exec(
           "CREATE TABLE topics(id, name, type); CREATE TABLE raw(topic_id, timestamp, data);"
           "CREATE VIEW messages AS SELECT * FROM raw");
       f.topic(int64_t{1}, std::string("/scan"));
     },
     "Failed to parse data: messages is a view; a bag's topics and messages must be ordinary "
     "tables, and views and virtual tables are refused"},
    {"topics as a virtual table", "v.db3",
     [](auto& p) { SqliteFile(p).exec("CREATE VIRTUAL TABLE topics USING fts5(id, name, type)"); },
     "Failed to parse data: topics is a virtual table; a bag's topics and messages must be "
     "ordinary tables, and views and virtual tables are refused"},
    {"NULL payload of a topic that yields no events", "m.db3",
     [](auto& p) {
       loose_bag(p, [](SqliteFile& f) {
         f.topic(int64_t{1}, std::string("/scan"));
         f.topic(int64_t{2}, std::string("/tf"));
         f.message(int64_t{1}, int64_t{1});
         f.message(int64_t{2}, int64_t{1}, Null{});
       });
     },
     "Failed to parse data: expected BLOB in messages.data, found NULL"},
};

TEST(Ros2AdapterFailures, GiveTheExactDisplayTextInBothReadings) {
  for (const FailureCase& c : kFailureCases) {
    TempDir dir;
    std::string path = dir.path(c.file_name);
    if (c.make) c.make(path);
    std::string expected(c.expected);
    if (auto at = expected.find("{path}"); at != std::string::npos) {
      expected.replace(at, 6, path);
    }
    for (auto reading : kBothReadings) {
      EXPECT_EQ(read_summary(path, reading), "error: " + expected) << c.title;
    }
  }
}

TEST(Ros2AdapterFailures, KindsOfTheErrors) {
  TempDir dir;
  write_file(dir.path("a.txt"), "");
  write_file(dir.path("a.db3"), "");
  Ros2Adapter adapter;
  EXPECT_EQ(adapter.read(dir.path("none.db3")).error().code(), Status::Code::kNotFound);
  EXPECT_EQ(adapter.read(dir.path("a.txt")).error().code(), Status::Code::kNotABag);
  EXPECT_EQ(adapter.read(dir.path("a.db3")).error().code(), Status::Code::kCorrupt);
}

TEST(Ros2AdapterFailures, ShortPathsFailTheExtensionTest) {
  TempDir dir;
  InDirectory inside(dir.root());
  for (std::string_view name : {"a.b", "db3", "bag", "x"}) {
    write_file(std::string(name), "");
    EXPECT_EQ(read_summary(std::string(name), kBothReadings[0]),
              "error: Invalid format: Expected .bag or .db3 file")
        << name;
  }
}

TEST(Ros2AdapterFailures, PathWithNulByteNamesNoFile) {
  TempDir dir;
  write_file(dir.path("real.txt"), "");
  std::string path = dir.path("real.txt") + std::string(1, '\0') + ".db3";
  EXPECT_EQ(read_summary(path, kBothReadings[0]),
            "error: Failed to read file: Bag file not found: " + path);
}

// ---- Loading ------------------------------------------------------------------------------

TEST(Ros2AdapterLoading, BagsWithoutMessagesGiveEmptyRecords) {
  TempDir dir;
  {
    SqliteFile f(dir.path("quiet.db3"));
    f.exec(kStandardSchema);
    f.topic(int64_t{1}, std::string("/scan"));
    f.topic(int64_t{2}, std::string("/imu"));
  }
  SqliteFile(dir.path("bare.db3")).exec("CREATE TABLE topics(id, name, type)");
  for (const char* name : {"quiet.db3", "bare.db3"}) {
    for (auto reading : kBothReadings) {
      auto record = Ros2Adapter(nullptr, reading).read(dir.path(name));
      ASSERT_TRUE(record) << adapters::ros2::error_text(record.error());
      EXPECT_TRUE(record->events.empty()) << name;
      EXPECT_FALSE(record->duration().has_value()) << name;
    }
  }
}

TEST(Ros2AdapterLoading, KindByTopicNameInRuleOrder) {
  const std::pair<std::string_view, std::optional<EventKind>> cases[] = {
      {"/scan", EventKind::kLidarScan},
      {"/lidar/points", EventKind::kLidarScan},
      {"/front_camera/image_raw", EventKind::kCameraFrame},
      {"/image", EventKind::kCameraFrame},
      {"/imu/data", EventKind::kIMUData},
      {"/odom", EventKind::kOdometryUpdate},
      {"/odometry/filtered", EventKind::kOdometryUpdate},
      {"/robot_pose", EventKind::kRobotPose},
      {"/camera/imu", EventKind::kCameraFrame},
      {"/scan_pose", EventKind::kLidarScan},
      {"/imu_pose", EventKind::kIMUData},
      {"/tf", std::nullopt},
      {"/cmd_vel", std::nullopt},
      {"/IMU", std::nullopt},
      {"/Scan", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind_for_topic(name), kind) << name;
}

TEST(Ros2AdapterLoading, PlaceholderContentSharedPerKind) {
  TempDir dir;
  std::string path = dir.path("all.db3");
  {
    SqliteFile f(path);
    f.exec(kStandardSchema);
    const char* names[] = {"/scan", "/camera", "/imu", "/odom", "/pose", "/lidar"};
    for (int64_t id = 1; id <= 6; ++id) {
      f.topic(id, std::string(names[id - 1]));
      f.message(id, id * kSecond);
    }
  }
  auto record = Ros2Adapter().read(path);
  ASSERT_TRUE(record) << adapters::ros2::error_text(record.error());
  ASSERT_EQ(record->events.size(), 6u);
  const auto& events = record->events;
  for (const auto& event : events) EXPECT_EQ(event.robot_id(), "robot_1");

  const auto* lidar = events[0].get_if<core::kind::LidarScan>();
  ASSERT_NE(lidar, nullptr);
  EXPECT_TRUE(lidar->data.ranges.empty());
  EXPECT_FALSE(lidar->data.intensities.has_value());
  EXPECT_EQ(lidar->data.frame_id, "laser_frame");
  EXPECT_EQ(lidar->data.min_angle, -std::numbers::pi_v<float>);
  EXPECT_EQ(lidar->data.max_angle, std::numbers::pi_v<float>);
  EXPECT_EQ(lidar->data.angle_increment, 0.01f);
  EXPECT_EQ(lidar->data.range_min, 0.0f);
  EXPECT_EQ(lidar->data.range_max, 30.0f);
  // Both LiDAR topics share one body.
  EXPECT_EQ(events[0].shared_body().get(), events[5].shared_body().get());

  const auto* camera = events[1].get_if<core::kind::CameraFrame>();
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->data.sensor_id, "camera_1");
  EXPECT_EQ(camera->data.frame_id, "camera_frame");
  EXPECT_EQ(camera->data.width, 640u);
  EXPECT_EQ(camera->data.height, 480u);
  EXPECT_EQ(camera->data.encoding, "rgb8");
  EXPECT_TRUE(camera->data.image_data.empty());
  EXPECT_FALSE(camera->data.camera_info.has_value());

  const auto* imu = events[2].get_if<core::kind::IMUData>();
  ASSERT_NE(imu, nullptr);
  EXPECT_EQ(imu->data.frame_id, "imu_frame");
  EXPECT_EQ(imu->data.linear_acceleration, (core::Triple{0, 0, 0}));
  EXPECT_EQ(imu->data.angular_velocity, (core::Triple{0, 0, 0}));
  EXPECT_FALSE(imu->data.magnetometer.has_value());
  EXPECT_FALSE(imu->data.orientation.has_value());

  const auto* odometry = events[3].get_if<core::kind::OdometryUpdate>();
  ASSERT_NE(odometry, nullptr);
  EXPECT_EQ(odometry->data.frame_id, "odom");
  EXPECT_EQ(odometry->data.child_frame_id, "base_link");
  EXPECT_EQ(odometry->data.pose.qw, 1.0);
  EXPECT_EQ(odometry->data.pose.x + odometry->data.pose.qx + odometry->data.pose.qz, 0.0);
  EXPECT_EQ(odometry->data.twist_linear, (core::Triple{0, 0, 0}));
  EXPECT_EQ(odometry->data.twist_angular, (core::Triple{0, 0, 0}));

  const auto* pose = events[4].get_if<core::kind::RobotPose>();
  ASSERT_NE(pose, nullptr);
  EXPECT_EQ(pose->pose.qw, 1.0);
  EXPECT_EQ(pose->pose.y + pose->pose.z + pose->pose.qy, 0.0);
  EXPECT_EQ(pose->confidence, 0.95f);
}

TEST(Ros2AdapterLoading, SortsStablyByTimeWithTopicOrderOnTies) {
  TempDir dir;
  std::string path = dir.path("sort.db3");
  {
    SqliteFile f(path);
    f.exec(kStandardSchema);
    f.topic(int64_t{1}, std::string("/scan"));
    f.topic(int64_t{2}, std::string("/odom"));
    f.message(int64_t{1}, 3 * kSecond);
    f.message(int64_t{1}, 1 * kSecond);
    f.message(int64_t{2}, 2 * kSecond);
  }
  EXPECT_EQ(read_both(path),
            "LidarScan 1970-01-01T00:00:01Z, OdometryUpdate 1970-01-01T00:00:02Z, "
            "LidarScan 1970-01-01T00:00:03Z");

  // The order of the topics statement decides ties, not the topic ids or message rows.
  for (bool lidar_first : {true, false}) {
    std::string tied = dir.path(lidar_first ? "lidar_first.db3" : "imu_first.db3");
    loose_bag(tied, [&](SqliteFile& f) {
      if (lidar_first) f.topic(int64_t{7}, std::string("/lidar"));
      f.topic(int64_t{3}, std::string("/imu"));
      if (!lidar_first) f.topic(int64_t{7}, std::string("/lidar"));
      f.message(int64_t{3}, 4 * kSecond);
      f.message(int64_t{7}, 4 * kSecond);
      f.message(int64_t{3}, 4 * kSecond);
    });
    EXPECT_EQ(read_both(tied), lidar_first ? "LidarScan 1970-01-01T00:00:04Z, "
                                             "IMUData 1970-01-01T00:00:04Z, "
                                             "IMUData 1970-01-01T00:00:04Z"
                                           : "IMUData 1970-01-01T00:00:04Z, "
                                             "IMUData 1970-01-01T00:00:04Z, "
                                             "LidarScan 1970-01-01T00:00:04Z");
  }
}

TEST(Ros2AdapterLoading, TimestampsAreUnixNanoseconds) {
  TempDir dir;
  std::string path = dir.path("time.db3");
  {
    SqliteFile f(path);
    f.exec(kStandardSchema);
    f.topic(int64_t{1}, std::string("/imu"));
    for (int64_t t : {int64_t{1700000000123456789}, int64_t{-1}, int64_t{0},
                      std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
      f.message(int64_t{1}, t);
    }
  }
  EXPECT_EQ(read_both(path),
            "IMUData 1677-09-21T00:12:43.145224192Z, IMUData 1969-12-31T23:59:59.999999999Z, "
            "IMUData 1970-01-01T00:00:00Z, IMUData 2023-11-14T22:13:20.123456789Z, "
            "IMUData 2262-04-11T23:47:16.854775807Z");
}

TEST(Ros2AdapterLoading, TopicsReadTheirMessagesOnly) {
  TempDir dir;
  std::string path = dir.path("odd.db3");
  loose_bag(path, [](SqliteFile& f) {
    // A topic id listed twice reads its messages twice, once per name.
    f.topic(int64_t{1}, std::string("/scan"));
    f.topic(int64_t{1}, std::string("/imu"));
    f.topic(int64_t{2}, std::string("/tf"));
    f.message(int64_t{1}, 2 * kSecond);
    f.message(int64_t{1}, 1 * kSecond);
    // Messages of no topic are never read, whatever they hold.
    f.message(int64_t{9}, Null{}, Null{});
    f.message(int64_t{2}, 1 * kSecond, blob(0));  // an empty payload is still a BLOB
  });
  EXPECT_EQ(read_both(path),
            "LidarScan 1970-01-01T00:00:01Z, IMUData 1970-01-01T00:00:01Z, "
            "LidarScan 1970-01-01T00:00:02Z, IMUData 1970-01-01T00:00:02Z");
}

TEST(Ros2AdapterLoading, TopicIdsListedTwiceShareTheirTimestamps) {
  TempDir dir;
  std::string path = dir.path("twice.db3");
  loose_bag(path, [](SqliteFile& f) {
    for (const char* name : {"/scan", "/imu", "/scan_again"})
      f.topic(int64_t{4}, std::string(name));
    f.topic(int64_t{5}, std::string("/odom"));
    for (int64_t t = 0; t < 100; ++t) f.message(int64_t{4 + t % 2}, t);
  });
  auto database = BagDatabase::open(path);
  ASSERT_TRUE(database);
  auto topics = get_topics(database->connection());
  auto messages =
      read_messages_in_one_pass(database->connection(), *topics, ReadDiagnostics(nullptr));
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->shared_timestamps.size(), 2u);  // memory follows the distinct topic ids
  EXPECT_EQ(&messages->timestamps(0), &messages->timestamps(2));
  EXPECT_EQ(messages->timestamps(1).size(), 50u);
  auto record = Ros2Adapter().read(path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->events.size(), 200u);
}

// Says yes from its `after`th question on.
class InterruptAfter final : public Interruption {
 public:
  explicit InterruptAfter(int after) : after_(after) {}
  bool requested() const override { return ++asked_ >= after_; }
  int asked() const { return asked_; }

 private:
  int after_;
  mutable int asked_ = 0;
};

TEST(Ros2AdapterLoading, InterruptionEndsTheRead) {
  TempDir dir;
  std::string path = dir.path("long.db3");
  {
    SqliteFile f(path);
    f.exec(kStandardSchema);
    f.topic(int64_t{1}, std::string("/scan"));
    for (int64_t t = 0; t < 200'000; ++t) f.message(int64_t{1}, t, blob(0));
  }
  for (auto reading : kBothReadings) {
    InterruptAfter during_the_scan(1);
    auto record = Ros2Adapter(nullptr, reading, &during_the_scan).read(path);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().code(), Status::Code::kInterrupted);

    InterruptAfter never(std::numeric_limits<int>::max());
    ASSERT_TRUE(Ros2Adapter(nullptr, reading, &never).read(path));
    EXPECT_GT(never.asked(), 3);  // asked while reading, not only once
  }
}

TEST(Ros2AdapterLoading, NamedAfterStemAndLoadTimeWithFreshId) {
  TempDir dir;
  std::string path = dir.path("run_42.db3");
  scan_bag(path);
  auto before = core::UtcTimestamp::now();
  auto first = Ros2Adapter().read(path);
  auto second = Ros2Adapter().read(path);
  auto after = core::UtcTimestamp::now();
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(first->name.starts_with("run_42 (") && first->name.ends_with(")")) << first->name;
  int64_t seconds = std::stoll(first->name.substr(8, first->name.size() - 9));
  EXPECT_GE(seconds, before.seconds());
  EXPECT_LE(seconds, after.seconds());
  EXPECT_GE(first->created_at, before);
  EXPECT_LE(first->created_at, after);
  EXPECT_GE(first->created_at.seconds(), seconds);

  EXPECT_EQ(first->id.bytes()[6] >> 4, 4);
  EXPECT_EQ(first->id.bytes()[8] >> 6, 2);
  EXPECT_NE(first->id, second->id);
}

TEST(Ros2AdapterLoading, StemRule) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/data/run_42.db3", "run_42"},
      {"run.tar.db3", "run.tar"},
      {".db3", ".db3"},
      {"/x/.db3", ".db3"},
      {"..db3", "."},
      {"a.b/c.bag", "c"},
      {"noext", "noext"},
      {"", "ros2_mission"},
      {"dir/", "ros2_mission"},
      {"dir/..", "ros2_mission"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(mission_stem(path), stem) << path;
}

// ---- Diagnostics --------------------------------------------------------------------------

TEST(Ros2AdapterDiagnostics, ThreeRecordsInReadOrder) {
  TempDir dir;
  std::string path = dir.path("diag.db3");
  {
    SqliteFile f(path);
    f.exec(kStandardSchema);
    f.topic(int64_t{1}, std::string("/scan"));
    f.topic(int64_t{2}, std::string("/tf"));
    f.message(int64_t{1}, 1);
    f.message(int64_t{1}, 2);
    f.message(int64_t{2}, 3);
  }
  for (auto reading : kBothReadings) {
    testing::RecordingSink all;
    ASSERT_TRUE(Ros2Adapter(&all, reading).read(path));
    EXPECT_EQ(all.records(), (std::vector<std::string>{
                                 "info vantorel::adapters::ros2: Found 2 topics in bag",
                                 "debug vantorel::adapters::ros2: Topic /scan: found 2 messages",
                                 "debug vantorel::adapters::ros2: Topic /tf: found 1 messages",
                                 "info vantorel::adapters::ros2: Parsed 2 events from bag file",
                             }));
    testing::RecordingSink info_only(/*debug=*/false, /*info=*/true);
    ASSERT_TRUE(Ros2Adapter(&info_only, reading).read(path));
    EXPECT_EQ(info_only.records().size(), 2u);
    testing::RecordingSink none(false, false);
    ASSERT_TRUE(Ros2Adapter(&none, reading).read(path));
    EXPECT_TRUE(none.records().empty());
  }
}

TEST(Ros2AdapterDiagnostics, FailedReadStopsAfterTheTopicsRead) {
  TempDir dir;
  std::string path = dir.path("bad.db3");
  loose_bag(path, [](SqliteFile& f) {
    f.topic(int64_t{1}, std::string("/scan"));
    f.topic(int64_t{2}, std::string("/imu"));
    f.topic(int64_t{3}, std::string("/odom"));
    f.message(int64_t{1}, 1);
    f.message(int64_t{2}, 1, Null{});
    f.message(int64_t{3}, 1);
  });
  for (auto reading : kBothReadings) {
    testing::RecordingSink sink;
    EXPECT_FALSE(Ros2Adapter(&sink, reading).read(path));
    EXPECT_EQ(sink.records(), (std::vector<std::string>{
                                  "info vantorel::adapters::ros2: Found 3 topics in bag",
                                  "debug vantorel::adapters::ros2: Topic /scan: found 1 messages",
                              }));
  }
}

// ---- Opening exactly the file that was found ------------------------------------------------

TEST(Ros2AdapterSafeOpen, NamesThatLookLikeUrisAreFileNames) {
  TempDir dir;
  InDirectory inside(dir.root());
  for (std::string_view name : {"file:x.db3", "file:%78.db3", "file:y.db3?vfs=none&x=.db3",
                                "file:z.db3#.db3", "file://localhost/w.db3", "a%20b.db3"}) {
    if (name.find('/') != std::string_view::npos) {
      std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    }
    scan_bag(dir.path(name));  // absolute: this SQLite reads "file:" names as URIs by default
    auto before = testing::entries(dir.root());
    EXPECT_EQ(read_both(std::string(name)), "LidarScan 1970-01-01T00:00:05Z") << name;
    EXPECT_EQ(testing::entries(dir.root()), before) << name;
  }
}

TEST(Ros2AdapterSafeOpen, LongPathsAndNamesThatAreNotUtf8) {
  TempDir dir;
  std::filesystem::path long_folder = dir.root();
  while (long_folder.string().size() < 700) long_folder /= std::string(120, 'd');
  std::filesystem::create_directories(long_folder);
  const std::string undecodable = "run\xff\xfe.db3";
  for (const std::filesystem::path& folder : {dir.root(), long_folder}) {
    // SQLite cannot create the bag at the long path itself: it is written beside and moved.
    std::string written = dir.path("written.db3");
    scan_bag(written);
    std::filesystem::rename(written, folder / undecodable);
    auto before = testing::entries(folder);
    EXPECT_EQ(read_both((folder / undecodable).string()), "LidarScan 1970-01-01T00:00:05Z");
    EXPECT_EQ(testing::entries(folder), before);
  }

  // Through the log and its index at the long path: rows only in the log are read.
  std::string written = dir.path("wal.db3");
  wal_bag(written);
  write_rows_only_in_the_log(written);
  std::string moved = (long_folder / "wal.db3").string();
  for (std::string suffix : {"", "-wal"}) std::filesystem::rename(written + suffix, moved + suffix);
  EXPECT_EQ(read_both(moved), "IMUData 1970-01-01T00:00:00.000000007Z");
}

TEST(Ros2AdapterSafeOpen, WriterAppearingDuringAnImmutableReadIsNoticed) {
  TempDir dir;
  std::string path = dir.path("wal.db3");
  wal_bag(path);
  auto database = BagDatabase::open(path);  // no log beside it: read as immutable
  ASSERT_TRUE(database);
  EXPECT_FALSE(database->changed_since_open());
  write_rows_only_in_the_log(path);
  EXPECT_TRUE(database->changed_since_open());
  // Read again, through the log now there.
  EXPECT_EQ(read_both(path), "IMUData 1970-01-01T00:00:00.000000007Z");
}

TEST(Ros2AdapterSafeOpen, VanishedFileIsNotCreated) {
  TempDir dir;
  auto connection = BagDatabase::open(dir.path("gone.db3"));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "unable to open database file");
  EXPECT_TRUE(testing::entries(dir.root()).empty());

  // A dangling link fails the existence check and its target is not created either.
  std::filesystem::create_symlink(dir.path("target.db3"), dir.path("link.db3"));
  EXPECT_EQ(read_summary(dir.path("link.db3"), kBothReadings[0]),
            "error: Failed to read file: Bag file not found: " + dir.path("link.db3"));
  EXPECT_EQ(testing::entries(dir.root()), std::vector<std::string>{"link.db3"});
}

TEST(Ros2AdapterSafeOpen, FifosAndDevicesAreRefusedWithoutBlocking) {
  TempDir dir;
  std::string fifo = dir.path("run.db3");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string device = dir.path("zero.db3");
  std::filesystem::create_symlink("/dev/zero", device);
  for (const std::string& path : {fifo, device}) {
    auto record = Ros2Adapter().read(path);
    ASSERT_FALSE(record);
    EXPECT_EQ(adapters::ros2::error_text(record.error()),
              "Failed to parse data: not a regular file: " + path);
  }
}

TEST(Ros2AdapterSafeOpen, ReadingWritesNothing) {
  TempDir dir;
  std::string plain = dir.path("plain.db3");
  scan_bag(plain);
  std::string bytes = file_bytes(plain);
  EXPECT_EQ(read_both(plain), "LidarScan 1970-01-01T00:00:05Z");
  EXPECT_TRUE(file_bytes(plain) == bytes) << "the file changed";
  EXPECT_EQ(testing::entries(dir.root()), std::vector<std::string>{"plain.db3"});

  // A WAL database closed cleanly has no log; the one that reading creates goes again.
  std::string wal = dir.path("wal.db3");
  wal_bag(wal);
  std::filesystem::remove(plain);
  std::string clean_bytes = file_bytes(wal);
  EXPECT_EQ(read_both(wal), "");
  EXPECT_TRUE(file_bytes(wal) == clean_bytes) << "the file changed";
  EXPECT_EQ(testing::entries(dir.root()), std::vector<std::string>{"wal.db3"});

  // A log that still holds the messages: the last connection to close would normally copy it
  // into the file.
  write_rows_only_in_the_log(wal);
  ASSERT_TRUE(std::filesystem::exists(wal + "-wal"));
  std::string main_bytes = file_bytes(wal);
  EXPECT_EQ(read_both(wal), "IMUData 1970-01-01T00:00:00.000000007Z");
  EXPECT_TRUE(file_bytes(wal) == main_bytes) << "the log was copied into the file";
  EXPECT_TRUE(std::filesystem::exists(wal + "-wal"));
}

}  // namespace
}  // namespace vantorel::adapters::ros2
