#include "mission/analysis/anomaly_detector.h"

#include "core/number_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::core {
namespace {

constexpr int64_t kBaseSeconds = 1'700'000'000;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Instants as milliseconds after a fixed base time.
UtcTimestamp at_ms(int64_t ms) {
  return UtcTimestamp::from_unix_nanos(kBaseSeconds * kNanosPerSecond + ms * 1'000'000);
}

MissionEvent scan(int64_t ms, std::vector<float> ranges = {}) {
  kind::LidarScan body;
  body.data.ranges = std::move(ranges);
  return MissionEvent::make(at_ms(ms), std::move(body));
}
MissionEvent camera(int64_t ms) { return MissionEvent::make(at_ms(ms), kind::CameraFrame{}); }
MissionEvent imu(int64_t ms) { return MissionEvent::make(at_ms(ms), kind::IMUData{}); }
MissionEvent odometry(int64_t ms, double x = 0, double y = 0) {
  kind::OdometryUpdate body;
  body.data.pose.x = x;
  body.data.pose.y = y;
  return MissionEvent::make(at_ms(ms), std::move(body));
}
MissionEvent pose(int64_t ms, std::optional<float> confidence) {
  kind::RobotPose body;
  body.confidence = confidence;
  return MissionEvent::make(at_ms(ms), std::move(body));
}
MissionEvent decision(int64_t ms) {
  return MissionEvent::make(at_ms(ms), kind::NavigationDecision{"robot", "replan", std::nullopt});
}
MissionEvent costmap(int64_t ms, Bytes cells) {
  kind::CostmapUpdate body;
  body.data.data = std::move(cells);
  return MissionEvent::make(at_ms(ms), std::move(body));
}
MissionEvent costmap_with_occupied(int64_t ms, size_t occupied) {
  Bytes cells(occupied, 200);
  cells.resize(occupied + 7, 0);  // free cells do not count
  return costmap(ms, std::move(cells));
}
MissionEvent kernel(int64_t ms) { return MissionEvent::make(at_ms(ms), kind::KernelEvent{}); }

std::vector<std::pair<std::string, std::string>> entries(const Evidence& evidence) {
  return {evidence.begin(), evidence.end()};
}
using Entries = std::vector<std::pair<std::string, std::string>>;
using Systems = std::vector<std::string>;

std::vector<std::string> types_of(const std::vector<Failure>& failures) {
  std::vector<std::string> types;
  for (const Failure& f : failures) types.push_back(f.failure_type);
  return types;
}

// ---- Failure record and evidence ------------------------------------------------------------

TEST(FailureTest, MakeFillsTheIdFromTheTypeAndAFreshV4Uuid) {
  const UtcTimestamp t = at_ms(0);
  Failure a = Failure::make("near_collision", t, "high", "text", 0.4f);
  Failure b = Failure::make("near_collision", t, "high", "text", 0.4f);
  const std::regex id(
      "near_collision_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
      "[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.id, id)) << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.failure_type, "near_collision");
  EXPECT_EQ(a.timestamp_utc, t);
  EXPECT_EQ(a.severity, "high");
  EXPECT_EQ(a.description, "text");
  EXPECT_EQ(a.confidence, 0.4f);
  EXPECT_TRUE(a.affected_systems.empty());
  EXPECT_TRUE(a.evidence.empty());
}

TEST(FailureTest, TimestampIsUnixSecondsOfTheInstant) {
  const auto march =
      UtcTimestamp::from_parts(days_from_civil(2024, 3, 1) * 86400 + 12 * 3600, 250'000'000);
  EXPECT_EQ(Failure::make("x", *march, "low", "", 0).unix_seconds(), 1709294400.25);
  const auto before_epoch = UtcTimestamp::from_parts(-1, 500'000'000);
  EXPECT_EQ(Failure::make("x", *before_epoch, "low", "", 0).unix_seconds(), -0.5);
}

TEST(EvidenceTest, KeepsFirstInsertionOrderAndReplacesInPlace) {
  Evidence evidence;
  evidence.insert("b", "1");
  evidence.insert("a", "2");
  evidence.insert("b", "3");
  EXPECT_EQ(entries(evidence), (Entries{{"b", "3"}, {"a", "2"}}));
  ASSERT_NE(evidence.find("a"), nullptr);
  EXPECT_EQ(*evidence.find("a"), "2");
  EXPECT_EQ(evidence.find("c"), nullptr);
  EXPECT_EQ(evidence.size(), 2u);
}

// ---- Near collision -------------------------------------------------------------------------

struct RangeCase {
  std::vector<float> ranges;
  std::optional<std::string> min_range;  // nothing: no failure
  std::string severity;
};

TEST(NearCollisionTest, MinimumRangeAgainstTheThresholdAndSeverityBounds) {
  const std::vector<RangeCase> cases = {
      {{}, std::nullopt, ""},
      {{0.3f, 0.8f}, "0.30", "high"},
      {{0.0f, 0.3f}, std::nullopt, ""},  // 0 is not above 0
      {{-0.1f, 0.3f}, std::nullopt, ""},
      {{0.2f}, "0.20", "critical"},
      {{std::nextafter(0.25f, 0.0f)}, "0.25", "critical"},
      {{0.25f}, "0.25", "high"},
      {{std::nextafter(0.5f, 0.0f)}, "0.50", "high"},
      {{0.5f}, std::nullopt, ""},
      {{0.6f, 0.3f, 0.45f, 0.3f}, "0.30", "high"},
      {{std::numeric_limits<float>::infinity()}, std::nullopt, ""},
      // A NaN replaces the running minimum and is replaced by the next reading.
      {{kNan, 0.3f}, "0.30", "high"},
      {{0.1f, kNan, 0.4f}, "0.40", "high"},
      {{0.3f, kNan}, std::nullopt, ""},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ranges));
    std::vector<MissionEvent> events = {scan(0, c.ranges)};
    auto failures = AnomalyDetector(events).detect_near_collision();
    if (!c.min_range) {
      EXPECT_TRUE(failures.empty());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].severity, c.severity);
    EXPECT_EQ(*failures[0].evidence.find("min_range_m"), *c.min_range);
  }
}

TEST(NearCollisionTest, OneFailurePerScanWithItsTextsAndConfidence) {
  std::vector<MissionEvent> events = {scan(100, {0.3f, 0.8f}), odometry(150), scan(200, {1.0f}),
                                      scan(300, {0.1f})};
  auto failures = AnomalyDetector(events).detect_near_collision();
  ASSERT_EQ(failures.size(), 2u);
  const Failure& first = failures[0];
  EXPECT_EQ(first.failure_type, "near_collision");
  EXPECT_EQ(first.timestamp_utc, at_ms(100));
  EXPECT_EQ(first.description, "LiDAR detected obstacle at 0.30m (threshold: 0.50m)");
  EXPECT_EQ(first.confidence, 1.0f - 0.3f / 0.5f);
  EXPECT_EQ(first.confidence, 0.39999998f);
  EXPECT_EQ(first.affected_systems, (Systems{"lidar", "planner"}));
  EXPECT_EQ(entries(first.evidence), (Entries{{"min_range_m", "0.30"}, {"threshold_m", "0.50"}}));
  EXPECT_EQ(failures[1].timestamp_utc, at_ms(300));
  EXPECT_EQ(failures[1].severity, "critical");
  EXPECT_EQ(failures[1].confidence, 1.0f - 0.1f / 0.5f);
}

// ---- Sensor dropout -------------------------------------------------------------------------

TEST(SensorDropoutTest, LagOfTwoWholeSecondsOrMoreIsReportedAtTheLatestTime) {
  std::vector<MissionEvent> events = {scan(0), odometry(100), scan(1000), odometry(6700)};
  auto failures = AnomalyDetector(events).detect_sensor_dropout();
  ASSERT_EQ(failures.size(), 1u);
  const Failure& f = failures[0];
  EXPECT_EQ(f.failure_type, "sensor_dropout");
  EXPECT_EQ(f.timestamp_utc, at_ms(6700));
  EXPECT_EQ(f.severity, "high");
  EXPECT_EQ(f.confidence, 0.8f);
  EXPECT_EQ(f.description, "lidar sensor stopped reporting 5.00s ago");
  EXPECT_EQ(f.affected_systems, (Systems{"lidar"}));
  EXPECT_EQ(entries(f.evidence), (Entries{{"sensor", "lidar"}, {"gap_seconds", "5.00"}}));
}

TEST(SensorDropoutTest, GapIsCountedInWholeSeconds) {
  struct Case {
    int64_t lag_ms;
    bool reported;
  };
  for (const Case& c : {Case{1900, false}, Case{1999, false}, Case{2000, true}, Case{0, false}}) {
    SCOPED_TRACE(c.lag_ms);
    std::vector<MissionEvent> events = {camera(0), imu(c.lag_ms)};
    EXPECT_EQ(AnomalyDetector(events).detect_sensor_dropout().size(), c.reported ? 1u : 0u);
  }
}

TEST(SensorDropoutTest, NothingForNoSensorsOrOneSensorKind) {
  std::vector<MissionEvent> none = {pose(0, 0.1f), kernel(5000)};
  EXPECT_TRUE(AnomalyDetector(none).detect_sensor_dropout().empty());
  std::vector<MissionEvent> one = {scan(0), scan(10'000), pose(90'000, 0.9f), costmap(90'000, {})};
  EXPECT_TRUE(AnomalyDetector(one).detect_sensor_dropout().empty());
}

TEST(SensorDropoutTest, LaggingSensorsComeInFirstSeenOrder) {
  std::vector<MissionEvent> events = {imu(0),        camera(500), scan(700),   odometry(9'000),
                                      camera(2'000), imu(3'000),  scan(1'000), odometry(10'000)};
  auto failures = AnomalyDetector(events).detect_sensor_dropout();
  std::vector<std::string> sensors;
  for (const Failure& f : failures) sensors.push_back(*f.evidence.find("sensor"));
  EXPECT_EQ(sensors, (std::vector<std::string>{"imu", "camera", "lidar"}));
  for (const Failure& f : failures) EXPECT_EQ(f.timestamp_utc, at_ms(10'000));
  EXPECT_EQ(failures[0].description, "imu sensor stopped reporting 7.00s ago");
  EXPECT_EQ(failures[2].description, "lidar sensor stopped reporting 9.00s ago");
}

TEST(SensorDropoutTest, LastSeenIsTheLastInStoredOrderNotTheLargest) {
  // The scan at 10 s is stored before the one at 2 s, so LiDAR was last seen at 2 s and lags the
  // odometry at 5 s; odometry does not lag 10 s.
  std::vector<MissionEvent> events = {scan(10'000), scan(2'000), odometry(5'000)};
  auto failures = AnomalyDetector(events).detect_sensor_dropout();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(*failures[0].evidence.find("sensor"), "lidar");
  EXPECT_EQ(*failures[0].evidence.find("gap_seconds"), "3.00");
  EXPECT_EQ(failures[0].timestamp_utc, at_ms(5'000));
}

// ---- Communication loss ---------------------------------------------------------------------

// Message times in stored order, the kinds taking turns among LiDAR, camera and odometry.
std::vector<MissionEvent> linked_messages(const std::vector<int64_t>& times_ms) {
  std::vector<MissionEvent> events;
  for (size_t i = 0; i < times_ms.size(); ++i) {
    switch (i % 3) {
      case 0:
        events.push_back(scan(times_ms[i]));
        break;
      case 1:
        events.push_back(camera(times_ms[i]));
        break;
      default:
        events.push_back(odometry(times_ms[i]));
    }
  }
  return events;
}

// Start at 0, then each gap in turn.
std::vector<int64_t> times_with_gaps(const std::vector<int64_t>& gaps_ms) {
  std::vector<int64_t> times = {0};
  for (int64_t gap : gaps_ms) times.push_back(times.back() + gap);
  return times;
}

TEST(CommunicationLossTest, LargestGapAboveThreeTimesTheMean) {
  auto events =
      linked_messages(times_with_gaps({100, 100, 100, 100, 2000, 100, 100, 100, 100, 100}));
  auto failures = AnomalyDetector(events).detect_communication_loss();
  ASSERT_EQ(failures.size(), 1u);
  const Failure& f = failures[0];
  EXPECT_EQ(f.failure_type, "communication_loss");
  EXPECT_EQ(f.timestamp_utc, at_ms(2900));
  EXPECT_EQ(f.severity, "high");
  EXPECT_EQ(f.confidence, 0.75f);
  EXPECT_EQ(f.description, "Communication dropout detected: max gap 2.000s (avg: 0.290s)");
  EXPECT_EQ(f.affected_systems, (Systems{"communication", "network"}));
  EXPECT_EQ(entries(f.evidence), (Entries{{"max_gap_s", "2.000"}, {"avg_gap_s", "0.290"}}));
}

TEST(CommunicationLossTest, ThresholdsAndGuards) {
  struct Case {
    const char* name;
    std::vector<int64_t> times_ms;
    std::optional<std::string> max_and_mean;
  };
  const std::vector<Case> cases = {
      {"ten messages are too few", times_with_gaps({100, 100, 100, 2000, 100, 100, 100, 100, 100}),
       std::nullopt},
      // Nine gaps of 0.7 s and one of g: reported when 7g > 18.9, that is g > 2.7.
      {"just above three times the mean",
       times_with_gaps({700, 700, 700, 700, 700, 700, 700, 700, 700, 2701}), "2.701 0.900"},
      {"just below three times the mean",
       times_with_gaps({700, 700, 700, 700, 700, 700, 700, 700, 700, 2699}), std::nullopt},
      {"one shared time", std::vector<int64_t>(11, 500), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = linked_messages(c.times_ms);
    auto failures = AnomalyDetector(events).detect_communication_loss();
    if (!c.max_and_mean) {
      EXPECT_TRUE(failures.empty());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(
        *failures[0].evidence.find("max_gap_s") + " " + *failures[0].evidence.find("avg_gap_s"),
        *c.max_and_mean);
  }
}

TEST(CommunicationLossTest, SubMillisecondPartsOfGapsAreDropped) {
  // Gaps of 100.9 ms and 2000.9 ms count as 0.100 and 2.000 s, also across a second boundary.
  std::vector<MissionEvent> events;
  int64_t nanos = kBaseSeconds * kNanosPerSecond + 999'500'000;
  for (int i = 0; i < 11; ++i) {
    events.push_back(MissionEvent::make(UtcTimestamp::from_unix_nanos(nanos), kind::LidarScan{}));
    nanos += (i == 0 ? 2'000'900'000 : 100'900'000);
  }
  auto failures = AnomalyDetector(events).detect_communication_loss();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(entries(failures[0].evidence),
            (Entries{{"max_gap_s", "2.000"}, {"avg_gap_s", "0.290"}}));
}

TEST(CommunicationLossTest, LargestLinkGapIsTheFirstLargestInWholeMilliseconds) {
  EXPECT_FALSE(AnomalyDetector(std::vector<MissionEvent>{scan(0), imu(5000)}).largest_link_gap());
  // 1000 ms and 1000.9 ms both count as 1.000 s: the first one is reported. IMU is no link.
  std::vector<MissionEvent> events = {scan(0), imu(100), camera(200), odometry(1200), imu(1300)};
  events.push_back(MissionEvent::make(
      UtcTimestamp::from_unix_nanos(kBaseSeconds * kNanosPerSecond + 2'200'900'000),
      kind::LidarScan{}));
  auto gap = AnomalyDetector(events).largest_link_gap();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->from, at_ms(200));
  EXPECT_EQ(gap->to, at_ms(1200));
  EXPECT_EQ(gap->seconds, 1.0);
  // Stored out of time order: measured after a stable sort by whole second.
  std::vector<MissionEvent> shuffled = {scan(3000), camera(0), odometry(500), scan(1000)};
  gap = AnomalyDetector(shuffled).largest_link_gap();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->from, at_ms(1000));
  EXPECT_EQ(gap->to, at_ms(3000));
}

TEST(CommunicationLossTest, GapsSpanningMillenniaAreExact) {
  // Ten scans 0.1 s apart in year 1 and one in year 9999.
  const UtcTimestamp first = *UtcTimestamp::from_parts(kMinDay * 86400, 23'456'789);
  const UtcTimestamp last = *UtcTimestamp::from_parts(kMaxDay * 86400 + 86399, 999'999'999);
  std::vector<MissionEvent> events;
  for (uint32_t i = 0; i < 10; ++i) {
    const UtcTimestamp t =
        UtcTimestamp::from_parts_unchecked(first.seconds(), first.nanos() + i * 100'000'000u);
    events.push_back(MissionEvent::make(t, kind::LidarScan{}));
  }
  events.push_back(MissionEvent::make(last, kind::CameraFrame{}));
  auto failures = AnomalyDetector(events).detect_communication_loss();
  ASSERT_EQ(failures.size(), 1u);
  const UtcTimestamp tenth = events[9].timestamp();
  const double largest = static_cast<double>(whole_millis_between(last, tenth)) / 1000.0;
  EXPECT_EQ(*failures[0].evidence.find("max_gap_s"), number::fixed(largest, 3));
  EXPECT_EQ(*failures[0].evidence.find("max_gap_s"), "315537897599.076");
}

TEST(CommunicationLossTest, ImuMessagesAreNotCollected) {
  std::vector<MissionEvent> imu_only;
  for (int64_t t : times_with_gaps({1, 1, 1, 1, 1, 9000, 1, 1, 1, 1, 1, 1}))
    imu_only.push_back(imu(t));
  EXPECT_TRUE(AnomalyDetector(imu_only).detect_communication_loss().empty());

  // Ten linked messages are too few however many IMU readings come between them.
  auto mixed = linked_messages(times_with_gaps({100, 100, 100, 100, 2000, 100, 100, 100, 100}));
  for (int64_t t = 0; t < 3000; t += 50) mixed.push_back(imu(t));
  EXPECT_TRUE(AnomalyDetector(mixed).detect_communication_loss().empty());
}

TEST(CommunicationLossTest, TimesAreSortedStablyByWholeSecond) {
  // One message per second 0..9 and one at 15 s, stored shuffled: the sorted gaps are nine of 1 s
  // and one of 6 s, and the failure is at the last sorted time, not the last stored.
  auto events = linked_messages({3000, 15000, 0, 9000, 1000, 7000, 2000, 5000, 4000, 8000, 6000});
  auto failures = AnomalyDetector(events).detect_communication_loss();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].timestamp_utc, at_ms(15000));
  EXPECT_EQ(entries(failures[0].evidence),
            (Entries{{"max_gap_s", "6.000"}, {"avg_gap_s", "1.500"}}));
}

TEST(CommunicationLossTest, BackwardStepsWithinOneSecondAreSkipped) {
  // 2.9 s is stored before 2.1 s; both stay in stored order (same second) and that backward
  // step is not a gap: the gaps are seven of 0.1, one of 0.2 and one of 2.0 s.
  auto events = linked_messages({2900, 2100, 2200, 2300, 2400, 2500, 2600, 2700, 2800, 3000, 5000});
  auto failures = AnomalyDetector(events).detect_communication_loss();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(entries(failures[0].evidence),
            (Entries{{"max_gap_s", "2.000"}, {"avg_gap_s", "0.322"}}));
  EXPECT_EQ(failures[0].timestamp_utc, at_ms(5000));

  // The same with an earlier second stored last, which needs the sort.
  auto unsorted =
      linked_messages({2900, 2100, 2200, 2300, 2400, 2500, 2600, 2700, 2800, 5000, 3000});
  auto sorted_failures = AnomalyDetector(unsorted).detect_communication_loss();
  ASSERT_EQ(sorted_failures.size(), 1u);
  EXPECT_EQ(entries(sorted_failures[0].evidence), entries(failures[0].evidence));
  EXPECT_EQ(sorted_failures[0].timestamp_utc, at_ms(5000));
}

// ---- Navigation deadlock --------------------------------------------------------------------

TEST(NavigationDeadlockTest, ReportedOnceAtTheTwentyFirstDecision) {
  struct Case {
    int decisions;
    bool reported;
  };
  for (const Case& c : {Case{20, false}, Case{21, true}, Case{100, true}}) {
    SCOPED_TRACE(c.decisions);
    std::vector<MissionEvent> events;
    for (int i = 0; i < c.decisions; ++i) {
      events.push_back(decision(i * 100));
      events.push_back(pose(i * 100 + 50, 0.9f));
    }
    auto failures = AnomalyDetector(events).detect_navigation_deadlock();
    if (!c.reported) {
      EXPECT_TRUE(failures.empty());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    const Failure& f = failures[0];
    EXPECT_EQ(f.failure_type, "navigation_deadlock");
    EXPECT_EQ(f.timestamp_utc, at_ms(2000));
    EXPECT_EQ(f.severity, "high");
    EXPECT_EQ(f.confidence, 0.75f);
    EXPECT_EQ(f.description, "Navigation deadlock: 21 replans detected");
    EXPECT_EQ(f.affected_systems, (Systems{"planner", "navigation"}));
    EXPECT_EQ(entries(f.evidence), (Entries{{"replan_count", "21"}}));
  }
}

// ---- Localization loss ----------------------------------------------------------------------

TEST(LocalizationLossTest, ConfidenceBelowHalfWithItsTexts) {
  struct Case {
    std::optional<float> confidence;
    std::optional<std::string> percent;  // nothing: no failure
    std::string evidence;
  };
  const std::vector<Case> cases = {
      {0.35f, "35.0", "0.35"},
      {0.5f, std::nullopt, ""},
      {std::nextafter(0.5f, 0.0f), "50.0", "0.50"},
      {std::nullopt, std::nullopt, ""},
      {kNan, std::nullopt, ""},
      {-0.1f, "-10.0", "-0.10"},
      {0.0f, "0.0", "0.00"},
      // The percentage is a 32-bit product: 0.0055f * 100 rounds up to 0.55f ("0.6"), where
      // the exact 64-bit product would round down.
      {0.0055f, "0.6", "0.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confidence ? std::to_string(*c.confidence) : "none");
    std::vector<MissionEvent> events = {pose(100, c.confidence)};
    auto failures = AnomalyDetector(events).detect_localization_loss();
    if (!c.percent) {
      EXPECT_TRUE(failures.empty());
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    const Failure& f = failures[0];
    EXPECT_EQ(f.description, "Localization confidence low: " + *c.percent + "%");
    EXPECT_EQ(entries(f.evidence), (Entries{{"confidence", c.evidence}}));
    EXPECT_EQ(f.failure_type, "localization_loss");
    EXPECT_EQ(f.timestamp_utc, at_ms(100));
    EXPECT_EQ(f.severity, "high");
    EXPECT_EQ(f.confidence, 0.8f);
    EXPECT_EQ(f.affected_systems, (Systems{"localization", "odometry"}));
  }
}

TEST(LocalizationLossTest, OneFailurePerLowPoseInEventOrder) {
  std::vector<MissionEvent> events = {pose(300, 0.1f), pose(100, 0.9f), pose(200, 0.2f),
                                      scan(250, {0.1f}), pose(50, 0.3f)};
  auto failures = AnomalyDetector(events).detect_localization_loss();
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].timestamp_utc, at_ms(300));
  EXPECT_EQ(failures[1].timestamp_utc, at_ms(200));
  EXPECT_EQ(failures[2].timestamp_utc, at_ms(50));
}

// ---- Oscillation ----------------------------------------------------------------------------

// `count` odometry positions spread evenly over `span_ms`, x alternating 0, 1, 0, ...
std::vector<MissionEvent> alternating_track(int count, int64_t span_ms) {
  std::vector<MissionEvent> events;
  for (int i = 0; i < count; ++i) {
    events.push_back(odometry(span_ms * i / (count - 1), i % 2, 5.0));
  }
  return events;
}

TEST(OscillationTest, AlternatingTrackOverThirtySeconds) {
  auto events = alternating_track(30, 29'000);
  auto failures = AnomalyDetector(events).detect_oscillation();
  ASSERT_EQ(failures.size(), 1u);
  const Failure& f = failures[0];
  EXPECT_EQ(f.failure_type, "oscillation");
  EXPECT_EQ(f.timestamp_utc, at_ms(29'000));
  EXPECT_EQ(f.severity, "medium");
  EXPECT_EQ(f.confidence, 0.7f);
  EXPECT_EQ(f.description, "Oscillating movement: 28 direction changes, velocity 0.03 m/s");
  EXPECT_EQ(f.affected_systems, (Systems{"navigation", "odometry"}));
  EXPECT_EQ(entries(f.evidence), (Entries{{"direction_changes", "28"}, {"velocity_m_s", "0.03"}}));
}

TEST(OscillationTest, NeedsMoreThanTwentyPositionsAndSixWholeSeconds) {
  struct Case {
    int count;
    int64_t span_ms;
    bool reported;
  };
  for (const Case& c : {Case{30, 5'000, false}, Case{30, 5'999, false}, Case{30, 6'000, true},
                        Case{20, 60'000, false}, Case{21, 20'000, true}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " positions over " << c.span_ms << " ms");
    auto events = alternating_track(c.count, c.span_ms);
    EXPECT_EQ(AnomalyDetector(events).detect_oscillation().size(), c.reported ? 1u : 0u);
  }
}

// 30 positions one second apart moving along x by +1 or -1, reversing after the given steps.
std::vector<MissionEvent> track_with_reversals(int reversals) {
  std::vector<MissionEvent> events;
  double x = 0, step = 1;
  for (int i = 0; i < 30; ++i) {
    events.push_back(odometry(i * 1000, x, 0));
    if (i >= 1 && i <= reversals) step = -step;
    x += step;
  }
  return events;
}

TEST(OscillationTest, DirectionChangesMustExceedAThirdOfThePositions) {
  auto ten = track_with_reversals(10);
  EXPECT_TRUE(AnomalyDetector(ten).detect_oscillation().empty());
  auto eleven = track_with_reversals(11);
  auto failures = AnomalyDetector(eleven).detect_oscillation();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(*failures[0].evidence.find("direction_changes"), "11");
}

TEST(OscillationTest, StandingStillAndSteadyProgressAreNotReversals) {
  std::vector<MissionEvent> pauses, forward;
  for (int i = 0; i < 40; ++i) {
    pauses.push_back(odometry(i * 1000, (i / 2) % 2, 0));  // 0, 0, 1, 1, 0, 0, ...
    forward.push_back(odometry(i * 1000, i * 0.5, i * 0.25));
  }
  EXPECT_TRUE(AnomalyDetector(pauses).detect_oscillation().empty());
  EXPECT_TRUE(AnomalyDetector(forward).detect_oscillation().empty());
}

TEST(OscillationTest, VelocityIsNetDisplacementOverDurationAndOtherKindsAreSkipped) {
  std::vector<MissionEvent> events;
  for (int i = 0; i < 29; ++i) {
    events.push_back(odometry(i * 1000, i % 2, 0));
    events.push_back(scan(i * 1000 + 500));
  }
  events.push_back(odometry(39'000, 3, 4));  // 5 m from the start, 39 s later
  auto failures = AnomalyDetector(events).detect_oscillation();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(*failures[0].evidence.find("velocity_m_s"), "0.13");
  EXPECT_EQ(failures[0].timestamp_utc, at_ms(39'000));
}

// ---- Costmap anomaly ------------------------------------------------------------------------

std::vector<Failure> costmap_failures(const std::vector<size_t>& occupied_counts) {
  std::vector<MissionEvent> events;
  for (size_t i = 0; i < occupied_counts.size(); ++i) {
    events.push_back(costmap_with_occupied(static_cast<int64_t>(i) * 100, occupied_counts[i]));
  }
  return AnomalyDetector(events).detect_costmap_anomaly();
}

TEST(CostmapAnomalyTest, SuddenChangeAgainstANonZeroPreviousCount) {
  auto failures = costmap_failures({0, 500, 50});
  ASSERT_EQ(failures.size(), 1u);
  const Failure& f = failures[0];
  EXPECT_EQ(f.failure_type, "costmap_anomaly");
  EXPECT_EQ(f.timestamp_utc, at_ms(200));
  EXPECT_EQ(f.severity, "low");
  EXPECT_EQ(f.confidence, 0.65f);
  EXPECT_EQ(f.description, "Costmap sudden change: 50 obstacles (was 500), 90% change");
  EXPECT_EQ(f.affected_systems, (Systems{"costmap", "perception"}));
  EXPECT_EQ(entries(f.evidence),
            (Entries{{"current_obstacles", "50"}, {"previous_obstacles", "500"}}));

  // The previous count follows every costmap, so after 0 nothing can be compared.
  auto drop = costmap_failures({500, 0, 800});
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].description, "Costmap sudden change: 0 obstacles (was 500), 100% change");
}

TEST(CostmapAnomalyTest, ChangeMustExceedEightyPercent) {
  EXPECT_TRUE(costmap_failures({100, 180}).empty());
  EXPECT_TRUE(costmap_failures({100, 20}).empty());
  ASSERT_EQ(costmap_failures({100, 181}).size(), 1u);
  EXPECT_EQ(costmap_failures({100, 181})[0].description,
            "Costmap sudden change: 181 obstacles (was 100), 81% change");
  EXPECT_EQ(costmap_failures({100, 19}).size(), 1u);
  EXPECT_EQ(costmap_failures({100, 300, 1000, 100}).size(), 3u);
}

TEST(CostmapAnomalyTest, OnlyCellsAbove128AreOccupied) {
  Bytes ten_occupied(10, 129);
  Bytes with_border_cells = ten_occupied;
  with_border_cells.insert(with_border_cells.end(), 100, 128);
  std::vector<MissionEvent> events = {costmap(0, ten_occupied), costmap(100, with_border_cells),
                                      costmap(200, Bytes(10, 255)), costmap(300, Bytes(19, 255))};
  auto failures = AnomalyDetector(events).detect_costmap_anomaly();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].timestamp_utc, at_ms(300));
  EXPECT_EQ(*failures[0].evidence.find("previous_obstacles"), "10");
}

TEST(CostmapAnomalyTest, ChangeOfCountsBeyondThe32BitRangeDoesNotOverflow) {
  EXPECT_EQ(occupied_change(3'000'000'000, 1'000'000'000), 2.0f);
  EXPECT_EQ(occupied_change(1'000'000'000, 3'000'000'000), 2.0f / 3.0f);
  EXPECT_EQ(occupied_change(50, 500), 0.9f);
}

// ---- The whole pass -------------------------------------------------------------------------

std::vector<MissionEvent> one_failure_of_each_step() {
  std::vector<MissionEvent> events = {pose(0, 0.2f), costmap_with_occupied(100, 500),
                                      costmap_with_occupied(200, 5)};
  for (int i = 0; i < 21; ++i) events.push_back(decision(300 + i));
  auto track = alternating_track(30, 29'000);
  events.insert(events.end(), track.begin(), track.end());
  // Scans at 0.1 s spacing then one 20 s later: a communication gap, and odometry lags.
  for (int i = 0; i < 10; ++i) events.push_back(scan(40'000 + i * 100));
  events.push_back(scan(60'000, {0.3f}));
  return events;
}

TEST(DetectAllTest, StepsInFixedOrderNotByTime) {
  auto events = one_failure_of_each_step();
  auto failures = AnomalyDetector(events).detect_all();
  EXPECT_EQ(types_of(failures),
            (std::vector<std::string>{"near_collision", "sensor_dropout", "communication_loss",
                                      "navigation_deadlock", "localization_loss", "oscillation",
                                      "costmap_anomaly"}));
  // The near collision is the latest failure and the localization loss the earliest.
  EXPECT_EQ(failures.front().timestamp_utc, at_ms(60'000));
  EXPECT_EQ(failures[4].timestamp_utc, at_ms(0));
}

// What a failure shows apart from its random id.
std::vector<std::string> shown(const std::vector<Failure>& failures) {
  std::vector<std::string> rows;
  for (const Failure& f : failures) {
    std::string row = f.failure_type + "|" + format_utc_z(f.timestamp_utc) + "|" + f.severity +
                      "|" + f.description + "|" + std::to_string(f.confidence);
    for (const auto& [key, value] : f.evidence) row += "|" + key + "=" + value;
    for (const auto& system : f.affected_systems) row += "|" + system;
    rows.push_back(row);
  }
  return rows;
}

TEST(DetectAllTest, GivesWhatEachStepGivesAlone) {
  auto in_order = one_failure_of_each_step();
  auto shuffled = in_order;
  std::mt19937 random(7);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  for (const auto* events : {&in_order, &shuffled}) {
    const AnomalyDetector detector(*events);
    std::vector<Failure> alone;
    for (auto step :
         {&AnomalyDetector::detect_near_collision, &AnomalyDetector::detect_sensor_dropout,
          &AnomalyDetector::detect_communication_loss, &AnomalyDetector::detect_navigation_deadlock,
          &AnomalyDetector::detect_localization_loss, &AnomalyDetector::detect_oscillation,
          &AnomalyDetector::detect_costmap_anomaly}) {
      for (Failure& f : (detector.*step)()) alone.push_back(std::move(f));
    }
    EXPECT_EQ(shown(detector.detect_all()), shown(alone));
  }
  EXPECT_NE(shown(AnomalyDetector(in_order).detect_all()),
            shown(AnomalyDetector(shuffled).detect_all()));
}

TEST(DetectAllTest, RunsAreEqualApartFromTheIds) {
  auto events = one_failure_of_each_step();
  const AnomalyDetector detector(events);
  auto first = detector.detect_all();
  auto second = detector.detect_all();
  EXPECT_EQ(shown(first), shown(second));
  for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i].id, second[i].id);
}

TEST(DetectAllTest, NothingWithoutEventsOrWithoutKindsTheStepsRead) {
  EXPECT_TRUE(AnomalyDetector({}).detect_all().empty());
  std::vector<MissionEvent> kernels = {kernel(0), kernel(10'000), kernel(20'000)};
  EXPECT_TRUE(AnomalyDetector(kernels).detect_all().empty());
  EXPECT_EQ(AnomalyDetector(kernels).collision_threshold(), 0.5f);
}

}  // namespace
}  // namespace vantorel::core
