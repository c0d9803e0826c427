#include "core/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace vantorel::core {
namespace {

UtcTimestamp at_millis(int64_t millis) { return UtcTimestamp::from_unix_nanos(millis * 1'000'000); }

// 2024-03-01T12:00:00Z
constexpr int64_t kNoonMillis = 1709294400000;

MissionEvent bag_lidar(UtcTimestamp t) {
  return MissionEvent::make(
      t, kind::LidarScan{
             "robot_1",
             LidarData{
                 {}, std::nullopt, "laser_frame", -3.14159265f, 3.14159265f, 0.01f, 0.0f, 30.0f}});
}

TEST(MissionEventTest, IsSmallBecauseBodiesAreShared) { EXPECT_LE(sizeof(MissionEvent), 32u); }

TEST(MissionEventTest, VocabularyFollowsTheKind) {
  struct Case {
    MissionEvent event;
    std::string_view event_type;
    std::optional<std::string_view> sensor;
    std::optional<std::string_view> robot;
  };
  const UtcTimestamp t = at_millis(kNoonMillis);
  const Case cases[] = {
      {bag_lidar(t), "lidar_scan", "lidar", "robot_1"},
      {MissionEvent::make(t, kind::IMUData{"r2", {}}), "imu_data", "imu", "r2"},
      {MissionEvent::make(t, kind::CostmapUpdate{"r3", {}}), "costmap_update", "costmap", "r3"},
      {MissionEvent::make(t, kind::RobotPose{"r4", {}, 0.5f}), "robot_pose", std::nullopt, "r4"},
      {MissionEvent::make(t, kind::CommunicationEvent{"a", "b", "x", std::nullopt}),
       "communication_event", std::nullopt, std::nullopt},
      {MissionEvent::make(t, kind::ResourceMetric{std::nullopt, "cpu", 1.0f, "%", {}, {}}),
       "resource_metric", std::nullopt, std::nullopt},
      {MissionEvent::make(t, kind::ResourceMetric{"r5", "cpu", 1.0f, "%", {}, {}}),
       "resource_metric", std::nullopt, "r5"},
      {MissionEvent::make(t, kind::ParameterValidationEvent{"p", "1", {}, "low", "m"}),
       "parameter_validation_event", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_type);
    EXPECT_EQ(event_type_text(c.event.kind()), c.event_type);
    EXPECT_EQ(sensor_text(c.event.kind()), c.sensor);
    EXPECT_EQ(c.event.robot_id(), c.robot);
  }
}

TEST(MissionRecordTest, SortIsStableByTimestamp) {
  // t2, t1, t2, t0, t1 told apart by their kinds.
  MissionRecord record;
  auto pose = [](int64_t ms) { return MissionEvent::make(at_millis(ms), kind::RobotPose{}); };
  auto imu = [](int64_t ms) { return MissionEvent::make(at_millis(ms), kind::IMUData{}); };
  record.events = {pose(2), pose(1), imu(2), imu(0), imu(1)};
  record.sort_by_timestamp();
  std::vector<std::pair<int64_t, EventKind>> got;
  for (const auto& e : record.events) {
    got.emplace_back(e.timestamp().nanos() / 1'000'000, e.kind());
  }
  const std::vector<std::pair<int64_t, EventKind>> want = {{0, EventKind::kIMUData},
                                                           {1, EventKind::kRobotPose},
                                                           {1, EventKind::kIMUData},
                                                           {2, EventKind::kRobotPose},
                                                           {2, EventKind::kIMUData}};
  EXPECT_EQ(got, want);
}

// Runs of repeats against the same events held one by one: every position, every way of
// reaching it, and the searches the analyses make.
struct RepeatedEvents {
  EventSequence runs;
  std::vector<MissionEvent> one_by_one;

  // `count` copies of one event.
  void add(const MissionEvent& event, uint64_t count) {
    runs.push_repeated(event, count);
    for (uint64_t i = 0; i < count; ++i) one_by_one.push_back(event);
  }
  void add_one(const MissionEvent& event) {
    runs.push_back(event);
    one_by_one.push_back(event);
  }
};

void expect_same_positions(EventSpan runs, std::span<const MissionEvent> one_by_one) {
  ASSERT_EQ(runs.size(), one_by_one.size());
  auto same = [](const MissionEvent& a, const MissionEvent& b) {
    return a.shared_body() == b.shared_body() && a.timestamp() == b.timestamp();
  };
  size_t forward = 0;
  for (const MissionEvent& event : runs) EXPECT_TRUE(same(event, one_by_one[forward++]));
  EXPECT_EQ(forward, one_by_one.size());
  size_t backward = one_by_one.size();
  for (auto it = runs.end(); it != runs.begin();) EXPECT_TRUE(same(*--it, one_by_one[--backward]));
  for (size_t i = 0; i < one_by_one.size(); ++i) {
    SCOPED_TRACE(i);
    const auto n = static_cast<std::ptrdiff_t>(i);
    EXPECT_TRUE(same(runs[i], one_by_one[i]));
    EXPECT_TRUE(same(*(runs.begin() + n), one_by_one[i]));
    EXPECT_TRUE(
        same(*(runs.end() - (static_cast<std::ptrdiff_t>(runs.size()) - n)), one_by_one[i]));
    EXPECT_TRUE(same(runs.begin()[n], one_by_one[i]));
    EXPECT_EQ((runs.begin() + n) - runs.begin(), n);
    // A step from a position reached by a jump lands where a walk lands.
    auto jumped = runs.begin() + n;
    if (i + 1 < one_by_one.size()) {
      EXPECT_TRUE(same(*++jumped, one_by_one[i + 1]));
    }
  }
  auto time_of = [](const MissionEvent& e) { return e.timestamp(); };
  for (int64_t ms = -1; ms <= 40; ++ms) {
    auto [first, last] = std::ranges::equal_range(runs, at_millis(ms), {}, time_of);
    auto [want_first, want_last] = std::ranges::equal_range(one_by_one, at_millis(ms), {}, time_of);
    EXPECT_EQ(first - runs.begin(), want_first - one_by_one.begin()) << ms;
    EXPECT_EQ(last - runs.begin(), want_last - one_by_one.begin()) << ms;
  }
  uint64_t counted = 0;
  runs.for_each_run([&](const MissionEvent&, uint64_t count) { counted += count; });
  EXPECT_EQ(counted, one_by_one.size());
}

TEST(EventSequenceTest, RepeatsHeldOnceReadAsEveryPosition) {
  const MissionEvent a = bag_lidar(at_millis(1));
  const MissionEvent b = bag_lidar(at_millis(5));
  // Same time and kind as b, but a body of its own: never joined to b.
  const MissionEvent b_own = bag_lidar(at_millis(5));
  const MissionEvent c = MissionEvent::make(at_millis(9), kind::IMUData{});
  RepeatedEvents events;
  events.add_one(a);
  events.add(a, 1);  // one more of the same: joins a's run
  events.add(b, 3);
  events.add(b, 2);
  events.add(b_own, 2);
  events.add(c, 0);
  events.add_one(c);
  events.add(c, 1000);
  events.add_one(a);
  EXPECT_TRUE(events.runs.has_repeats());
  EXPECT_EQ(events.runs.distinct().size(), 5u);
  expect_same_positions(events.runs, events.one_by_one);
  EXPECT_TRUE(is_sorted_by_time(events.runs) == is_sorted_by_time(events.one_by_one));

  MissionRecord record;
  record.events = std::move(events.runs);
  record.sort_by_timestamp();
  std::stable_sort(
      events.one_by_one.begin(), events.one_by_one.end(),
      [](const MissionEvent& x, const MissionEvent& y) { return x.timestamp() < y.timestamp(); });
  expect_same_positions(record.events, events.one_by_one);
  EXPECT_EQ(record.duration(), Int128{8'000'000});
}

TEST(EventSequenceTest, EventsAddedOneByOneAreHeldAsThemselves) {
  const MissionEvent a = bag_lidar(at_millis(1));
  RepeatedEvents events;
  events.add_one(a);
  events.add_one(a);  // the same event again is still a position of its own
  events.add(bag_lidar(at_millis(2)), 1);
  EXPECT_FALSE(events.runs.has_repeats());
  EXPECT_EQ(events.runs.distinct().size(), 3u);
  expect_same_positions(events.runs, events.one_by_one);
  EXPECT_EQ(events.runs.take_distinct().size(), 3u);
  EXPECT_TRUE(events.runs.empty());
}

TEST(MissionRecordTest, DurationIsLastMinusFirstByPosition) {
  MissionRecord record;
  EXPECT_FALSE(record.duration().has_value());
  record.events.push_back(bag_lidar(at_millis(10'000)));
  EXPECT_EQ(record.duration(), Int128{0});
  record.events.push_back(bag_lidar(at_millis(12'500)));
  EXPECT_EQ(record.duration(), Int128{2'500'000'000});
  record.events.push_back(bag_lidar(at_millis(9'000)));  // unsorted: may be negative
  EXPECT_EQ(record.duration(), Int128{-1'000'000'000});
}

TEST(DebugTextTest, BagLidarScanReadsAsOneLine) {
  EXPECT_EQ(debug_text(bag_lidar(at_millis(kNoonMillis + 250))),
            "LidarScan { robot_id: \"robot_1\", timestamp: 2024-03-01T12:00:00.250Z, data: "
            "LidarData { ranges: [], intensities: None, frame_id: \"laser_frame\", min_angle: "
            "-3.1415927, max_angle: 3.1415927, angle_increment: 0.01, range_min: 0.0, range_max: "
            "30.0 } }");
}

TEST(DebugTextTest, OptionalsSequencesAndNestedRecords) {
  const UtcTimestamp noon = at_millis(kNoonMillis);
  struct Case {
    MissionEvent event;
    std::string want;
  };
  const Case cases[] = {
      {MissionEvent::make(noon, kind::RobotPose{"r", Pose{1, 2, 0, 0, 0, 0, 1}, 0.95f}),
       "RobotPose { robot_id: \"r\", timestamp: 2024-03-01T12:00:00Z, pose: Pose { x: 1.0, y: "
       "2.0, z: 0.0, qx: 0.0, qy: 0.0, qz: 0.0, qw: 1.0 }, confidence: Some(0.95) }"},
      {MissionEvent::make(UtcTimestamp::from_unix_nanos(kNoonMillis * 1'000'000 + 1'000),
                          kind::RobotPose{"r", {}, std::nullopt}),
       "RobotPose { robot_id: \"r\", timestamp: 2024-03-01T12:00:00.000001Z, pose: Pose { x: "
       "0.0, y: 0.0, z: 0.0, qx: 0.0, qy: 0.0, qz: 0.0, qw: 0.0 }, confidence: None }"},
      {MissionEvent::make(noon, kind::CoordinationEvent{{"a", "b"}, "sync", std::nullopt}),
       "CoordinationEvent { timestamp: 2024-03-01T12:00:00Z, robots_involved: [\"a\", \"b\"], "
       "event_type: \"sync\", data: None }"},
      {MissionEvent::make(noon,
                          kind::CostmapUpdate{"r", Costmap{"map", 0.05f, 2, 1, {}, {0, 255}}}),
       "CostmapUpdate { robot_id: \"r\", timestamp: 2024-03-01T12:00:00Z, data: Costmap { "
       "frame_id: \"map\", resolution: 0.05, width: 2, height: 1, origin: Pose { x: 0.0, y: 0.0, "
       "z: 0.0, qx: 0.0, qy: 0.0, qz: 0.0, qw: 0.0 }, data: [0, 255] } }"},
      {MissionEvent::make(noon, kind::NetworkEvent{"up", "eth0", "low", 7, std::nullopt, 1ull << 40,
                                                   std::nullopt, std::nullopt}),
       "NetworkEvent { timestamp: 2024-03-01T12:00:00Z, event_type: \"up\", interface: \"eth0\", "
       "severity: \"low\", rx_packets: Some(7), tx_packets: None, rx_bytes: Some(1099511627776), "
       "tx_bytes: None, details: None }"},
      {MissionEvent::make(noon, kind::ResourceMetric{std::nullopt, "m", 1e-7f, "u", 1e16f, {}}),
       "ResourceMetric { timestamp: 2024-03-01T12:00:00Z, robot_id: None, metric_type: \"m\", "
       "value: 1e-7, unit: \"u\", threshold: Some(1e16), metadata: None }"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.event), c.want);
}

TEST(DebugTextTest, TextEscapes) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("nul\0tab\tcr\rlf\n", 14), R"("nul\0tab\tcr\rlf\n")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_debug_quoted(out, c.text);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace vantorel::core
