#include "core/incidents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::core {
namespace {

constexpr int64_t kBase = int64_t{1'700'000'000} * kNanosPerSecond;
constexpr int64_t kMs = 1'000'000;

int64_t at_ms(int64_t ms) { return kBase + ms * kMs; }

// Times from `from` (inclusive) to `to` (exclusive) every `period` ms, without those inside
// the open interval (skip_from, skip_to).
std::vector<int64_t> every(int64_t from, int64_t to, int64_t period, int64_t skip_from = 0,
                           int64_t skip_to = 0) {
  std::vector<int64_t> times;
  for (int64_t t = from; t < to; t += period) {
    if (t > skip_from && t < skip_to) continue;
    times.push_back(at_ms(t));
  }
  return times;
}

// A deterministic jitter in [-1, 1].
double jitter(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
}

struct TopicSpec {
  std::string name;
  std::string type;
  std::optional<EventKind> kind;
  std::vector<int64_t> times;
  bool decoded = true;
  std::string robot = "robot_1";
};

// A recording: topics with their times; events are added with their topic.
class Scenario {
 public:
  uint32_t topic(std::string name, std::string type, std::optional<EventKind> kind,
                 std::vector<int64_t> times = {}) {
    topics_.push_back({std::move(name), std::move(type), kind, std::move(times)});
    return static_cast<uint32_t>(topics_.size() - 1);
  }
  TopicSpec& spec(uint32_t t) { return topics_[t]; }

  template <class Body>
  void event(uint32_t topic, int64_t ns, Body body) {
    if constexpr (requires { body.robot_id; }) body.robot_id = topics_[topic].robot;
    pending_.push_back({ns, topic, MissionEvent::make(UtcTimestamp::from_unix_nanos(ns), body)});
    topics_[topic].times.push_back(ns);
  }
  void log(int64_t ns, uint8_t level, std::string node, std::string message) {
    observations_.logs.push_back({ns, level, std::move(node), std::move(message)});
  }
  void diagnostic(int64_t ns, uint8_t level, std::string name, std::string message) {
    observations_.diagnostics.push_back({ns, level, std::move(name), std::move(message), "hw"});
  }

  const IncidentContext& context(std::string recording_id = "rec-1") {
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.ns < b.ns; });
    events_.clear();
    event_topics_.clear();
    for (const Pending& p : pending_) {
      events_.push_back(p.event);
      event_topics_.push_back(p.topic);
    }
    timelines_.clear();
    for (TopicSpec& spec : topics_) {
      std::sort(spec.times.begin(), spec.times.end());
      timelines_.push_back({spec.name, spec.type, spec.robot, spec.kind, spec.times,
                            spec.kind ? "sensor" : "skipped", spec.kind && spec.decoded});
    }
    recording_id_ = std::move(recording_id);
    context_ = {recording_id_, timelines_, events_, event_topics_, &observations_};
    return context_;
  }

 private:
  struct Pending {
    int64_t ns;
    uint32_t topic;
    MissionEvent event;
  };
  std::vector<TopicSpec> topics_;
  std::vector<Pending> pending_;
  std::vector<MissionEvent> events_;
  std::vector<uint32_t> event_topics_;
  std::vector<TopicTimeline> timelines_;
  Observations observations_;
  std::string recording_id_;
  IncidentContext context_;
};

kind::LidarScan scan_with(std::vector<float> ranges, float range_min = 0.1f,
                          float range_max = 30.0f) {
  kind::LidarScan scan;
  scan.data.ranges = std::move(ranges);
  scan.data.range_min = range_min;
  scan.data.range_max = range_max;
  return scan;
}
kind::OdometryUpdate odometry_at(double x, double y, double speed = 0) {
  kind::OdometryUpdate odometry;
  odometry.data.pose.x = x;
  odometry.data.pose.y = y;
  odometry.data.twist_linear = {speed, 0, 0};
  return odometry;
}
kind::RobotPose pose_with(std::optional<float> confidence) {
  kind::RobotPose pose;
  pose.confidence = confidence;
  return pose;
}

const JsonValue& field(const JsonValue::Object& object, const std::string& key) {
  static const JsonValue missing;
  const auto found = object.find(key);
  return found == object.end() ? missing : found->second;
}
double number_of(const JsonValue::Object& object, const std::string& key) {
  const JsonValue& value = field(object, key);
  if (const auto* d = std::get_if<double>(&value.storage())) return *d;
  if (const auto* i = std::get_if<int64_t>(&value.storage())) return static_cast<double>(*i);
  ADD_FAILURE() << key << " is not a number";
  return std::nan("");
}
const JsonValue::Object& object_of(const JsonValue& value) {
  return std::get<JsonValue::Object>(value.storage());
}
const JsonValue::Array& array_of(const JsonValue& value) {
  return std::get<JsonValue::Array>(value.storage());
}
std::vector<std::string> texts_of(const JsonValue& value) {
  std::vector<std::string> texts;
  for (const JsonValue& item : array_of(value))
    texts.push_back(std::get<std::string>(item.storage()));
  return texts;
}

// Every step is a ROS 2 or vantorel command (steps on the recording and on the robot labelled
// so), and every topic it names is one of the recording's.
void expect_steps_name_the_bag(const IncidentContext& context,
                               const std::vector<Incident>& incidents) {
  const std::regex topic_step("ros2 topic (hz|info|echo) (\\S+).*");
  for (const Incident& incident : incidents) {
    EXPECT_FALSE(incident.actions.empty()) << incident.kind;
    for (std::string action : incident.actions) {
      for (std::string_view label : {"replay: ", "evidence: ", "on the robot: "}) {
        if (action.starts_with(label)) action.erase(0, label.size());
      }
      EXPECT_TRUE(action.starts_with("ros2 ") || action.starts_with("vantorel ")) << action;
      std::smatch match;
      if (!std::regex_match(action, match, topic_step)) continue;
      EXPECT_TRUE(std::any_of(context.topics.begin(), context.topics.end(),
                              [&](const TopicTimeline& t) { return t.name == match[2].str(); }))
          << action;
    }
  }
}

std::vector<std::string> kinds_of(const std::vector<Incident>& incidents) {
  std::vector<std::string> kinds;
  for (const Incident& i : incidents) kinds.push_back(i.kind);
  return kinds;
}

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  std::string name = param.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
  return name;
}

// ---- Timing ---------------------------------------------------------------------------------

struct TimingCase {
  const char* name;
  std::vector<TopicSpec> topics;
  std::vector<std::string> kinds;                // expected, in order
  int64_t start_ms = 0, end_ms = 0;              // of the first incident
  std::optional<uint32_t> topic = std::nullopt;  // of the first incident
  uint64_t count = 0;
};

TopicSpec timed(std::string name, std::optional<EventKind> kind, std::vector<int64_t> times) {
  return {std::move(name), "", kind, std::move(times)};
}
constexpr auto kLidar = EventKind::kLidarScan;
constexpr auto kOdom = EventKind::kOdometryUpdate;
constexpr auto kImu = EventKind::kIMUData;
constexpr auto kCamera = EventKind::kCameraFrame;

std::vector<int64_t> concat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

class TimingRules : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingRules, FindExactSpans) {
  const TimingCase& c = GetParam();
  Scenario s;
  for (const TopicSpec& t : c.topics) s.topic(t.name, t.type, t.kind, t.times);
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(kinds_of(incidents), c.kinds);
  expect_steps_name_the_bag(s.context(), incidents);
  if (incidents.empty()) return;
  EXPECT_EQ(incidents[0].start_ns, at_ms(c.start_ms));
  EXPECT_EQ(incidents[0].end_ns, at_ms(c.end_ms));
  EXPECT_EQ(incidents[0].topic, c.topic);
  EXPECT_EQ(incidents[0].count, c.count);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Incidents, TimingRules,
    ::testing::Values(
        // The 10 s silence of one LiDAR in the middle of the run.
        TimingCase{"gap",
                   {timed("/scan", kLidar, every(0, 30'000, 100, 10'000, 20'000)),
                    timed("/odom", kOdom, every(0, 30'000, 20))},
                   {"topic_gap"}, 10'000, 20'000, 0, 99},
        // max(5 x 0.1 s, 0.5 s): 0.5 s is no gap, 0.6 s is.
        TimingCase{"gap at the threshold",
                   {timed("/scan", kLidar, every(0, 10'000, 100, 5'000, 5'500)),
                    timed("/odom", kOdom, every(0, 10'000, 20))}, {}},
        TimingCase{"gap just above the threshold",
                   {timed("/scan", kLidar, every(0, 10'000, 100, 5'000, 5'600)),
                    timed("/odom", kOdom, every(0, 10'000, 20))},
                   {"topic_gap"}, 5'000, 5'600, 0, 5},
        // A slow topic's threshold is five of its periods.
        TimingCase{"slow topic gap",
                   {timed("/gps", std::nullopt, every(0, 60'000, 1'000, 10'000, 16'000)),
                    timed("/odom", kOdom, every(0, 60'000, 20))},
                   {"topic_gap"}, 10'000, 16'000, 0, 5},
        TimingCase{"slow topic missing four beats",
                   {timed("/gps", std::nullopt, every(0, 60'000, 1'000, 10'000, 15'000)),
                    timed("/odom", kOdom, every(0, 60'000, 20))},
                   {"topic_gap"}, 10'000, 15'000, 0, 4},
        TimingCase{"0.2 Hz topic missing two beats",
                   {timed("/battery", std::nullopt, every(0, 120'000, 5'000, 50'000, 65'000)),
                    timed("/odom", kOdom, every(0, 120'000, 20))},
                   {"topic_gap"}, 50'000, 65'000, 0, 2},
        TimingCase{"slow topic missing one beat",
                   {timed("/gps", std::nullopt, every(0, 60'000, 1'000, 10'000, 12'000)),
                    timed("/odom", kOdom, every(0, 60'000, 20))}, {}},
        TimingCase{"10 Hz hiccup of 300 ms",
                   {timed("/scan", kLidar, every(0, 30'000, 100, 10'000, 10'300)),
                    timed("/odom", kOdom, every(0, 30'000, 20))}, {}},
        TimingCase{"stopped",
                   {timed("/scan", kLidar, every(0, 20'001, 100)),
                    timed("/odom", kOdom, every(0, 30'001, 20))},
                   {"topic_stopped"}, 20'000, 30'000, 0, 100},
        // Nodes shut down before the recorder: only their log lines go on.
        TimingCase{"log lines after the shutdown",
                   {timed("/scan", kLidar, every(0, 20'001, 100)),
                    timed("/odom", kOdom, every(0, 20'001, 20)),
                    timed("/rosout", std::nullopt,
                          concat(every(0, 5, 1), every(24'000, 24'010, 1)))},
                   {}},
        // 10 Hz down to 2 Hz from 10 s to 20 s.
        TimingCase{"rate drop",
                   {timed("/camera", kCamera,
                          concat(every(0, 10'001, 100),
                                 concat(every(10'500, 20'000, 500), every(20'000, 30'000, 100)))),
                    timed("/odom", kOdom, every(0, 30'000, 20))},
                   {"rate_drop"}, 10'000, 20'000, 0, 21},
        // A drop shorter than 2 s is nothing.
        TimingCase{"short rate drop",
                   {timed("/camera", kCamera,
                          concat(every(0, 10'001, 100),
                                 concat(every(10'300, 11'500, 300), every(11'500, 30'000, 100)))),
                    timed("/odom", kOdom, every(0, 30'000, 20))}, {}},
        // Three topics pause together (each in its own phase), the IMU goes on.
        TimingCase{"communication loss",
                   {timed("/scan", kLidar, every(0, 30'000, 100, 10'000, 13'000)),
                    timed("/odom", kOdom, every(5, 30'000, 20, 10'005, 13'005)),
                    timed("/camera", kCamera, every(10, 30'000, 33, 10'000, 13'000)),
                    timed("/imu", kImu, every(0, 30'000, 10))},
                   {"communication_loss"}, 10'005, 13'000, std::nullopt, 3},
        // Unrelated gaps that barely overlap are separate.
        TimingCase{"separate gaps",
                   {timed("/scan", kLidar, every(0, 30'000, 100, 5'000, 10'000)),
                    timed("/odom", kOdom, every(0, 30'000, 20, 9'800, 15'000)),
                    timed("/imu", kImu, every(0, 30'000, 10))},
                   {"topic_gap", "topic_gap"}, 5'000, 10'000, 0, 49},
        // ---- Healthy recordings stay silent.
        TimingCase{"synchronised rig",
                   {timed("/scan", kLidar, every(0, 30'000, 100)),
                    timed("/left/image", kCamera, every(0, 30'000, 100)),
                    timed("/right/image", kCamera, every(0, 30'000, 100)),
                    timed("/odom", kOdom, every(0, 30'000, 100))}, {}},
        TimingCase{"1 Hz beside 1 kHz",
                   {timed("/gps", std::nullopt, every(0, 20'000, 1'000)),
                    timed("/imu", kImu, every(0, 20'000, 1))}, {}},
        TimingCase{"slow topic inside the first and last period",
                   {timed("/gps", std::nullopt, every(700, 59'400, 1'000)),
                    timed("/imu", kImu, every(0, 60'000, 10))}, {}},
        TimingCase{"too few messages for a rhythm",
                   {timed("/goal", std::nullopt, {at_ms(0), at_ms(100), at_ms(200), at_ms(29'000)}),
                    timed("/imu", kImu, every(0, 30'000, 10))}, {}},
        // Log bursts have no rhythm: their pauses are no gaps.
        TimingCase{"event-driven bursts",
                   {timed("/rosout", std::nullopt,
                          concat(every(1'000, 1'010, 1),
                                 concat(every(9'000, 9'020, 1), every(20'000, 20'005, 1)))),
                    timed("/imu", kImu, every(0, 30'000, 10))}, {}}),
    case_name<TimingCase>);
// clang-format on

TEST(TimingRulesTest, JitteredStreamsStaySilent) {
  uint64_t state = 7;
  std::vector<int64_t> camera, scan;
  for (int64_t i = 0; i < 900; ++i) {
    camera.push_back(at_ms(i * 33) + static_cast<int64_t>(jitter(state) * 10 * kMs));
    if (i < 297) scan.push_back(at_ms(i * 100) + static_cast<int64_t>(jitter(state) * 30 * kMs));
  }
  std::sort(camera.begin(), camera.end());
  std::sort(scan.begin(), scan.end());
  Scenario s;
  s.topic("/camera", "", kCamera, camera);
  s.topic("/scan", "", kLidar, scan);
  const std::vector<Incident> incidents = find_incidents(s.context());
  EXPECT_TRUE(incidents.empty()) << incidents[0].summary;
}

TEST(TimingRulesTest, GapIncidentReadsAsAUserExpects) {
  Scenario s;
  s.topic("/scan", "sensor_msgs/msg/LaserScan", kLidar, every(0, 30'000, 100, 10'000, 20'000));
  s.topic("/odom", "nav_msgs/msg/Odometry", kOdom, every(0, 30'000, 20));
  s.topic("/rosout", "rcl_interfaces/msg/Log", std::nullopt);
  s.log(at_ms(9'500), 40, "lidar_driver", "device timeout");
  s.log(at_ms(9'600), 20, "planner_server", "planning");
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(incidents.size(), 1u);
  const Incident& gap = incidents[0];
  EXPECT_EQ(gap.summary, "/scan silent for 10.00 s (expected every 0.100 s)");
  EXPECT_EQ(gap.severity, "high");
  EXPECT_EQ(gap.robot, "robot_1");
  EXPECT_DOUBLE_EQ(number_of(gap.evidence, "gap_s"), 10.0);
  EXPECT_DOUBLE_EQ(number_of(gap.evidence, "expected_period_s"), 0.1);
  EXPECT_DOUBLE_EQ(number_of(gap.evidence, "median_rate_hz"), 10.0);
  EXPECT_TRUE(std::holds_alternative<int64_t>(field(gap.evidence, "missed_messages").storage()));
  // The gap replayed first (2 s either side, with the drivers' log lines), then the robot.
  EXPECT_EQ(
      gap.actions,
      (std::vector<std::string>{
          "replay: ros2 bag play {BAG} --start-offset 8.0 --playback-duration 14.0 "
          "--topics /scan /rosout",
          "evidence: vantorel why {BAG} 1700000010.000", "on the robot: ros2 topic hz /scan",
          "on the robot: ros2 topic info /scan --verbose",
          "on the robot: ros2 node info /lidar_driver", "on the robot: ros2 doctor --report"}));
  EXPECT_TRUE(std::regex_match(gap.id, std::regex("topic_gap_[0-9a-f]{16}")));
  // Stable across runs, specific to the recording.
  EXPECT_EQ(find_incidents(s.context())[0].id, gap.id);
  EXPECT_NE(find_incidents(s.context("rec-2"))[0].id, gap.id);
}

TEST(TimingRulesTest, CommunicationLossNamesItsTopicsAndFoldsTheirGaps) {
  Scenario s;
  s.topic("/scan", "", kLidar, every(0, 30'000, 100, 10'000, 13'000));
  s.topic("/odom", "", kOdom, every(0, 30'000, 20, 10'000, 13'000));
  s.topic("/camera", "", kCamera, every(0, 30'000, 50, 10'000, 13'000));
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(kinds_of(incidents), std::vector<std::string>{"communication_loss"});
  const Incident& loss = incidents[0];
  EXPECT_EQ(loss.severity, "high");
  // The recording's only robot: no other robot to have gone on.
  EXPECT_EQ(loss.explanation.find("other robots"), std::string::npos) << loss.explanation;
  EXPECT_EQ(loss.start_ns, at_ms(10'000));
  EXPECT_EQ(loss.end_ns, at_ms(13'000));
  EXPECT_EQ(texts_of(field(loss.evidence, "silent_topics")),
            (std::vector<std::string>{"/scan", "/odom", "/camera"}));
  EXPECT_EQ(loss.summary,
            "robot_1: 3 of 3 periodic topics silent together for 3.00 s (/scan, /odom, /camera)");
}

// The bundled demo's timing: every stream pauses from 2.0 s to 3.2 s, the LiDAR stops after
// 4.9 s while the others go on to 8 s.
TEST(TimingRulesTest, DemoRecordingGivesOneLossAndOneStop) {
  Scenario s;
  const std::vector<std::pair<std::string, int64_t>> streams = {
      {"/scan", 10},      {"/camera/image_raw", 15}, {"/odom", 20},
      {"/imu/data", 100}, {"/robot_pose", 10},       {"/tf", 10}};
  for (const auto& [name, rate] : streams) {
    const int64_t end = name == "/scan" ? 4'950'000'000 : 8'000'000'001;
    std::vector<int64_t> times;
    for (int64_t i = 0, t = 0; (t = i * kNanosPerSecond / rate) < end; ++i) {
      if (t < 2'000'000'000 || t >= 3'200'000'000) times.push_back(kBase + t);
    }
    s.topic(name, "", name == "/tf" ? std::nullopt : std::optional(kLidar), times);
  }
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(kinds_of(incidents), (std::vector<std::string>{"communication_loss", "topic_stopped"}));
  EXPECT_EQ(incidents[0].start_ns, kBase + 1'933'333'333);  // the fourth topic falls silent
  EXPECT_EQ(incidents[0].end_ns, kBase + 3'200'000'000);
  EXPECT_EQ(incidents[0].severity, "high");
  EXPECT_EQ(incidents[0].summary,
            "robot_1: 6 of 6 periodic topics silent together for 1.27 s (/scan, /camera/image_raw, "
            "/odom, "
            "/imu/data, /robot_pose, /tf)");
  EXPECT_EQ(incidents[1].summary,
            "/scan stopped 3.10 s before the end of the recording (expected every 0.100 s)");
  EXPECT_EQ(incidents[1].start_ns, kBase + 4'900'000'000);
  EXPECT_EQ(incidents[1].end_ns, kBase + 8'000'000'000);
}

// Random recordings: topics at random rates with jitter, some with an injected silence or a
// stretch at a third of their rate. Every incident is well formed, every injected fault is
// reported (a silence alone or in a loss), and nothing is reported on a healthy topic.
TEST(TimingRulesTest, RandomRecordingsReportEveryInjectedFaultAndNothingElse) {
  uint64_t state = 2024;
  const auto uniform = [&](double low, double high) {
    return low + (high - low) * (jitter(state) + 1) / 2;
  };
  enum class Fault { kNone, kSilent, kSlow };
  struct Injected {
    uint32_t topic;
    Fault fault;
    int64_t from, to;  // ms
  };
  for (int run = 0; run < 200; ++run) {
    Scenario s;
    std::vector<Injected> injected;
    const int topics = 3 + run % 4;
    for (int t = 0; t < topics; ++t) {
      const double period_ms = uniform(1, 200);
      const double pick = uniform(0, 1);
      const Fault fault = pick < 0.3 ? Fault::kSilent : (pick < 0.5 ? Fault::kSlow : Fault::kNone);
      const int64_t from = static_cast<int64_t>(uniform(5'000, 40'000));
      const int64_t to = from + static_cast<int64_t>(uniform(3'000, 8'000));
      const auto inside = [&](double ms) {
        return ms > static_cast<double>(from) && ms < static_cast<double>(to);
      };
      std::vector<int64_t> times;
      for (double ms = 0; ms < 60'000;) {
        const double noisy = ms + period_ms * 0.2 * jitter(state);
        if (!(fault == Fault::kSilent && inside(noisy))) {
          times.push_back(kBase + static_cast<int64_t>(noisy * 1e6));
        }
        ms += fault == Fault::kSlow && inside(ms) ? 3 * period_ms : period_ms;
      }
      std::sort(times.begin(), times.end());
      if (fault != Fault::kNone) injected.push_back({static_cast<uint32_t>(t), fault, from, to});
      s.topic("/t" + std::to_string(t), "", kImu, std::move(times));
    }
    const std::vector<Incident> incidents = find_incidents(s.context());
    std::set<std::string> ids;
    for (size_t i = 0; i < incidents.size(); ++i) {
      const Incident& incident = incidents[i];
      EXPECT_LE(incident.start_ns, incident.end_ns);
      EXPECT_TRUE(ids.insert(incident.id).second) << incident.id;
      if (i > 0) {
        EXPECT_LE(incidents[i - 1].start_ns, incident.start_ns);
      }
      if (incident.kind == "topic_gap") {
        EXPECT_DOUBLE_EQ(number_of(incident.evidence, "gap_s"),
                         static_cast<double>(incident.end_ns - incident.start_ns) / 1e9);
        EXPECT_GT(number_of(incident.evidence, "gap_s"),
                  number_of(incident.evidence, "threshold_s"));
      }
      if (!incident.topic) continue;
      EXPECT_TRUE(std::any_of(injected.begin(), injected.end(),
                              [&](const Injected& f) { return f.topic == *incident.topic; }))
          << "run " << run << ": " << incident.summary;
    }
    for (const Injected& fault : injected) {
      const int64_t middle = at_ms((fault.from + fault.to) / 2);
      const bool reported = std::any_of(incidents.begin(), incidents.end(), [&](const Incident& i) {
        const bool kind = fault.fault == Fault::kSlow
                              ? i.kind == "rate_drop" && i.topic == fault.topic
                              : i.topic == fault.topic || i.kind == "communication_loss";
        return kind && i.start_ns <= middle && middle <= i.end_ns;
      });
      EXPECT_TRUE(reported) << "run " << run << ": "
                            << (fault.fault == Fault::kSlow ? "slow" : "silent") << " /t"
                            << fault.topic << " at " << fault.from << " ms";
    }
  }
}

// ---- Decoded data ---------------------------------------------------------------------------

TEST(DecodedRulesTest, NearCollisionIsOneEpisodeWithTheWorstValidReading) {
  Scenario s;
  const uint32_t lidar = s.topic("/scan", "sensor_msgs/msg/LaserScan", kLidar);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // No-return readings (0, inf, NaN, below range_min, above range_max) are not obstacles.
  for (int64_t i = 0; i < 100; ++i) {
    const bool close = i >= 30 && i < 50;
    const float nearest = close ? (i == 40 ? 0.24f : 0.30f) : 2.0f;
    s.event(lidar, at_ms(i * 100), scan_with({0.0f, inf, nan, 0.05f, 40.0f, nearest, 0.3f + 3}));
  }
  // After a pause, one close scan alone, however sudden, is no incident.
  s.event(lidar, at_ms(5'900), scan_with({0.25f}));
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(kinds_of(incidents), (std::vector<std::string>{"near_collision"}));
  expect_steps_name_the_bag(s.context(), incidents);
  const Incident& first = incidents[0];
  EXPECT_EQ(first.start_ns, at_ms(3'000));
  EXPECT_EQ(first.end_ns, at_ms(4'900));
  EXPECT_EQ(first.count, 20u);
  EXPECT_EQ(first.severity, "high");
  EXPECT_DOUBLE_EQ(number_of(first.evidence, "min_range_m"), static_cast<double>(0.24f));
  EXPECT_EQ(first.summary,
            "/scan: an obstacle 0.02 m beyond the footprint (0.24 m ahead) for 1.90 s");
}

TEST(DecodedRulesTest, ScansWithoutRealCloseReturnsAreSilent) {
  Scenario s;
  const uint32_t lidar = s.topic("/scan", "", kLidar);
  for (int64_t i = 0; i < 20; ++i) {
    s.event(lidar, at_ms(i * 100), scan_with({0.0f, 0.08f, 0.6f}));  // 0.08 < range_min 0.1
    s.event(lidar, at_ms(i * 100 + 50), scan_with({}));
  }
  EXPECT_TRUE(find_incidents(s.context()).empty());
}

TEST(DecodedRulesTest, TheRobotsOwnBodyIsAWarningNotANearCollision) {
  Scenario s;
  const uint32_t lidar = s.topic("/scan", "", kLidar);
  const uint32_t odom = s.topic("/odom", "", kOdom);
  // A mast 0.15 m from the scanner on every scan while the robot drives 3 m.
  for (int64_t ms = 0; ms < 10'000; ms += 100) s.event(lidar, at_ms(ms), scan_with({0.15f, 3}));
  for (int64_t ms = 0; ms < 10'000; ms += 20) {
    s.event(odom, at_ms(ms), odometry_at(0.3 * static_cast<double>(ms) / 1000.0, 0.0, 0.3));
  }
  std::vector<std::string> warnings;
  IncidentContext context = s.context();
  EXPECT_TRUE(find_incidents(context, &warnings).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(
      warnings[0].rfind("/scan: a return 0.15 m ahead of the scanner stayed with the robot", 0), 0u)
      << warnings[0];
  // Ignored on the topic: neither an incident nor a warning.
  IncidentSettings settings;
  settings.ignored_topics["near_collision"] = {"/scan"};
  context.settings = &settings;
  warnings.clear();
  EXPECT_TRUE(find_incidents(context, &warnings).empty());
  EXPECT_TRUE(warnings.empty());
}

TEST(DecodedRulesTest, LocalizationLossKeepsTheWorstConfidence) {
  Scenario s;
  const uint32_t pose = s.topic("/amcl_pose", "", EventKind::kRobotPose);
  const std::vector<std::optional<float>> confidences = {0.9f, 0.4f,         0.2f, 0.45f,
                                                         0.5f, std::nullopt, 0.9f};
  for (size_t i = 0; i < confidences.size(); ++i) {
    s.event(pose, at_ms(static_cast<int64_t>(i) * 500), pose_with(confidences[i]));
  }
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(kinds_of(incidents), std::vector<std::string>{"localization_loss"});
  expect_steps_name_the_bag(s.context(), incidents);
  EXPECT_EQ(incidents[0].start_ns, at_ms(500));
  EXPECT_EQ(incidents[0].end_ns, at_ms(2'000));  // the first recovered pose
  EXPECT_EQ(incidents[0].count, 3u);
  EXPECT_DOUBLE_EQ(number_of(incidents[0].evidence, "worst_confidence"), static_cast<double>(0.2f));
}

struct TrackCase {
  const char* name;
  int64_t period_ms;
  size_t samples;
  double (*x)(size_t i, uint64_t& state);
  double (*y)(size_t i, uint64_t& state);
  size_t reversals;  // 0: no incident
};

class Tracks : public ::testing::TestWithParam<TrackCase> {};

TEST_P(Tracks, OscillationNeedsReversalsAboveTheNoise) {
  const TrackCase& c = GetParam();
  Scenario s;
  const uint32_t odom = s.topic("/odom", "", kOdom);
  uint64_t state = 11;
  for (size_t i = 0; i < c.samples; ++i) {
    const double x = c.x(i, state);
    const double y = c.y(i, state);
    s.event(odom, at_ms(static_cast<int64_t>(i) * c.period_ms), odometry_at(x, y));
  }
  const std::vector<Incident> incidents = find_incidents(s.context());
  if (c.reversals == 0) {
    EXPECT_TRUE(incidents.empty()) << incidents[0].summary;
    return;
  }
  ASSERT_EQ(kinds_of(incidents), std::vector<std::string>{"oscillation"});
  expect_steps_name_the_bag(s.context(), incidents);
  EXPECT_EQ(incidents[0].count, c.reversals);
}

INSTANTIATE_TEST_SUITE_P(
    Incidents, Tracks,
    ::testing::Values(
        // x alternates 0, 1, 0, 1, ... once a second: 28 reversals of 30 positions.
        TrackCase{"alternating metre", 1'000, 30,
                  [](size_t i, uint64_t&) { return static_cast<double>(i % 2); },
                  [](size_t, uint64_t&) { return 0.0; }, 28},
        // 3 cm swings at 1 Hz sampled at 50 Hz: two reversals a second for 10 s.
        TrackCase{"small swings", 20, 500,
                  [](size_t i, uint64_t&) {
                    return 0.03 * std::sin(2 * std::numbers::pi * static_cast<double>(i) / 50.0);
                  },
                  [](size_t, uint64_t&) { return 0.0; }, 20},
        // A robot standing still with millimetre jitter.
        TrackCase{"still with jitter", 50, 1'200,
                  [](size_t, uint64_t& st) { return 0.003 * jitter(st); },
                  [](size_t, uint64_t& st) { return 0.003 * jitter(st); }, 0},
        TrackCase{"driving with jitter", 50, 1'200,
                  [](size_t i, uint64_t& st) {
                    return 0.025 * static_cast<double>(i) + 0.003 * jitter(st);
                  },
                  [](size_t, uint64_t& st) { return 0.003 * jitter(st); }, 0},
        // A three-point turn is not an oscillation.
        TrackCase{"three-point turn", 100, 90,
                  [](size_t i, uint64_t&) {
                    const double k = static_cast<double>(i);
                    return i < 30 ? 0.02 * k : (i < 60 ? 0.6 - 0.02 * (k - 30) : 0.02 * (k - 60));
                  },
                  [](size_t, uint64_t&) { return 0.0; }, 0}),
    case_name<TrackCase>);

// 1000 cells: `count` of `value`, then `more` of `other`, the rest free.
kind::CostmapUpdate costmap_with(size_t count, uint8_t value, size_t more = 0, uint8_t other = 0) {
  kind::CostmapUpdate map;
  map.data.width = 1000;
  map.data.height = 1;
  map.data.data.assign(1000, 0);
  std::fill_n(map.data.data.begin(), count, value);
  std::fill_n(map.data.data.begin() + static_cast<ptrdiff_t>(count), more, other);
  return map;
}

TEST(DecodedRulesTest, CostmapJumpsAreMeasuredPerTopic) {
  Scenario s;
  const uint32_t local =
      s.topic("/local_costmap/costmap", "nav2_msgs/msg/Costmap", EventKind::kCostmapUpdate);
  const uint32_t grid = s.topic("/map", "nav_msgs/msg/OccupancyGrid", EventKind::kCostmapUpdate);
  // Counts 0, 500, 50 on the local costmap: one jump (500 -> 50); 129 is occupied, 128 not.
  s.event(local, at_ms(0), costmap_with(0, 254, 300, 128));
  s.event(local, at_ms(1'000), costmap_with(500, 129));
  s.event(local, at_ms(2'000), costmap_with(50, 254, 300, 128));
  // The grid between them never compares with them (0, 100, 500, 100, 50 would jump at 1 s).
  s.event(grid, at_ms(500), costmap_with(100, 255));
  s.event(grid, at_ms(1'500), costmap_with(100, 255));
  // A resized map is no jump.
  s.event(grid, at_ms(1'600), [] {
    kind::CostmapUpdate bigger = costmap_with(900, 255);
    bigger.data.width = 500;
    bigger.data.height = 2;
    return bigger;
  }());
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(kinds_of(incidents), std::vector<std::string>{"costmap_anomaly"});
  expect_steps_name_the_bag(s.context(), incidents);
  EXPECT_EQ(incidents[0].topic, local);
  EXPECT_EQ(incidents[0].start_ns, at_ms(2'000));
  EXPECT_EQ(incidents[0].summary,
            "/local_costmap/costmap occupied cells jumped from 500 to 50 (90% change)");
}

struct DeadlockCase {
  const char* name;
  double speed;  // m/s of the robot during the decisions
  bool with_odometry;
  uint64_t decisions;  // 0: no incident
};

class Deadlocks : public ::testing::TestWithParam<DeadlockCase> {};

TEST_P(Deadlocks, ReplansWithoutProgress) {
  const DeadlockCase& c = GetParam();
  Scenario s;
  const uint32_t plan = s.topic("/plan", "nav_msgs/msg/Path", EventKind::kNavigationDecision);
  const uint32_t odom = s.topic("/odom", "", kOdom);
  for (int64_t ms = 0; ms < 40'000; ms += 1'000) {
    s.event(plan, at_ms(ms + 500), kind::NavigationDecision{"", "plan", std::nullopt});
  }
  if (c.with_odometry) {
    for (int64_t ms = 0; ms < 40'000; ms += 100) {
      s.event(odom, at_ms(ms), odometry_at(c.speed * static_cast<double>(ms) / 1000.0, 0));
    }
  }
  const std::vector<Incident> incidents = find_incidents(s.context());
  if (c.decisions == 0) {
    EXPECT_TRUE(incidents.empty()) << incidents[0].summary;
    return;
  }
  ASSERT_EQ(kinds_of(incidents), std::vector<std::string>{"navigation_deadlock"});
  expect_steps_name_the_bag(s.context(), incidents);
  EXPECT_EQ(incidents[0].start_ns, at_ms(500));
  EXPECT_EQ(incidents[0].end_ns, at_ms(39'500));
  EXPECT_EQ(incidents[0].count, c.decisions);
}

INSTANTIATE_TEST_SUITE_P(Incidents, Deadlocks,
                         ::testing::Values(DeadlockCase{"stuck", 0.0, true, 40},
                                           DeadlockCase{"crawling", 0.001, true, 40},
                                           DeadlockCase{"driving", 0.5, true, 0},
                                           DeadlockCase{"no odometry", 0.0, false, 0}),
                         case_name<DeadlockCase>);

// Times every `period` ms inside each [from, to) stretch.
std::vector<int64_t> during(std::vector<std::pair<int64_t, int64_t>> stretches, int64_t period) {
  std::vector<int64_t> times;
  for (auto [from, to] : stretches) {
    const std::vector<int64_t> some = every(from, to, period);
    times.insert(times.end(), some.begin(), some.end());
  }
  return times;
}

// A navigating robot idles between goals: its commands, plans, goals and localizer poses speak
// only during goals, logs and parameter events now and then. None of it is a fault.
TEST(RhythmClassTest, EventDrivenTopicsIdleBetweenGoalsAreNoFault) {
  const std::vector<std::pair<int64_t, int64_t>> goals = {{10'000, 30'000}, {70'000, 95'000}};
  Scenario s;
  s.topic("/scan", "sensor_msgs/msg/LaserScan", kLidar, every(0, 120'000, 100));
  s.topic("/odom", "nav_msgs/msg/Odometry", kOdom, every(0, 120'000, 20));
  s.topic("/tf", "tf2_msgs/msg/TFMessage", std::nullopt, every(0, 120'000, 50));
  s.topic("/cmd_vel", "geometry_msgs/msg/Twist", std::nullopt, during(goals, 50));
  s.topic("/plan", "nav_msgs/msg/Path", std::nullopt, during(goals, 1'000));
  s.topic("/local_plan", "nav_msgs/msg/Path", std::nullopt, during(goals, 100));
  s.topic("/goal_pose", "geometry_msgs/msg/PoseStamped", std::nullopt,
          {at_ms(10'000), at_ms(70'000)});
  s.topic("/amcl_pose", "geometry_msgs/msg/PoseWithCovarianceStamped", std::nullopt,
          during(goals, 500));
  s.topic("/parameter_events", "rcl_interfaces/msg/ParameterEvent", std::nullopt,
          {at_ms(100), at_ms(200), at_ms(300), at_ms(400), at_ms(500), at_ms(60'000)});
  s.topic("/rosout", "rcl_interfaces/msg/Log", std::nullopt,
          during({{0, 2'000}, {69'000, 71'000}}, 100));
  s.topic("/custom/status", "my_msgs/msg/Status", std::nullopt, during(goals, 100));
  const std::vector<Incident> incidents = find_incidents(s.context());
  EXPECT_TRUE(incidents.empty()) << incidents.front().summary;
}

// Robots are judged one at a time: one robot's link drop is one loss of that robot listing its
// topics; every robot silent at once is one loss of the recording.
TEST(TimingRulesTest, CommunicationLossIsDecidedPerRobot) {
  const auto recording = [](bool both) {
    Scenario s;
    for (const char* robot : {"robot_1", "robot_2"}) {
      const bool lost = both || std::string(robot) == "robot_2";
      const int64_t from = std::string(robot) == "robot_1" ? 20'000 : 20'050;
      for (auto [topic, period] : {std::pair{"/scan", 100}, {"/odom", 20}, {"/imu", 10}}) {
        const uint32_t t =
            s.topic(std::string("/") + robot + topic, "", kImu,
                    lost ? every(0, 60'000, period, from, 26'000) : every(0, 60'000, period));
        s.spec(t).robot = robot;
      }
    }
    return find_incidents(s.context());
  };
  const std::vector<Incident> one = recording(false);
  ASSERT_EQ(kinds_of(one), std::vector<std::string>{"communication_loss"});
  EXPECT_EQ(one[0].robot, "robot_2");
  EXPECT_EQ(one[0].start_ns, at_ms(20'040));  // its second topic falls silent
  EXPECT_EQ(one[0].end_ns, at_ms(26'000));
  EXPECT_EQ(texts_of(field(one[0].evidence, "silent_topics")),
            (std::vector<std::string>{"/robot_2/scan", "/robot_2/odom", "/robot_2/imu"}));
  EXPECT_TRUE(one[0].explanation.starts_with(
      "All periodic topics of robot_2 paused at the same time, while the other robots went on"));
  const std::vector<Incident> all = recording(true);
  ASSERT_EQ(kinds_of(all), std::vector<std::string>{"communication_loss"});
  EXPECT_EQ(all[0].robot, "");
  EXPECT_EQ(all[0].start_ns, at_ms(20'000));
  EXPECT_EQ(all[0].end_ns, at_ms(26'000));
  EXPECT_EQ(field(all[0].evidence, "silent_topic_count"), JsonValue(int64_t{6}));
}

// One fault silencing a driver's topics is one incident naming them all; topics of another
// driver pausing at another time stay apart.
TEST(TimingRulesTest, TopicsSilencedTogetherAreOneIncident) {
  Scenario s;
  s.topic("/camera/image_raw/compressed", "sensor_msgs/msg/CompressedImage", kCamera,
          every(0, 40'000, 33, 0, 0));
  s.spec(0).times = every(0, 30'000, 33);
  s.topic("/camera/camera_info", "sensor_msgs/msg/CameraInfo", std::nullopt, every(10, 30'010, 33));
  s.topic("/scan", "sensor_msgs/msg/LaserScan", kLidar, every(0, 40'000, 100, 12'000, 14'000));
  s.topic("/odom", "nav_msgs/msg/Odometry", kOdom, every(0, 40'000, 20));
  s.topic("/imu", "sensor_msgs/msg/Imu", kImu, every(0, 40'000, 5));
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(kinds_of(incidents), (std::vector<std::string>{"topic_gap", "topic_stopped"}));
  EXPECT_EQ(incidents[0].topic, 2u);
  const Incident& stop = incidents[1];
  // Led by the sensor, whose severity it takes.
  EXPECT_EQ(texts_of(field(stop.evidence, "silent_topics")),
            (std::vector<std::string>{"/camera/image_raw/compressed", "/camera/camera_info"}));
  EXPECT_EQ(stop.topic, 0u);
  EXPECT_EQ(stop.severity, "high");
  EXPECT_EQ(stop.start_ns, at_ms(29'997));
  EXPECT_EQ(stop.end_ns, at_ms(39'995));
  EXPECT_TRUE(
      stop.summary.starts_with("/camera/image_raw/compressed and /camera/camera_info stopped"))
      << stop.summary;
}

// What a caller sets reaches the rules: a kind or every kind ignored on a topic, a topic forced
// event-driven, a topic's own gap threshold, a rule's threshold.
TEST(IncidentSettingsTest, OverridesReachTheRules) {
  Scenario s;
  s.topic("/scan", "", kLidar, every(0, 30'000, 100, 10'000, 11'000));
  s.topic("/odom", "", kOdom, every(0, 30'000, 20));
  const IncidentContext plain = s.context();
  ASSERT_EQ(find_incidents(plain).size(), 1u);
  struct Case {
    const char* what;
    void (*set)(IncidentSettings&);
    size_t incidents;
  };
  const Case cases[] = {
      {"gap ignored on the topic",
       [](IncidentSettings& c) { c.ignored_topics["topic_gap"] = {"/scan"}; }, 0},
      {"every kind ignored", [](IncidentSettings& c) { c.ignored_topics["*"] = {"/scan"}; }, 0},
      {"another topic ignored",
       [](IncidentSettings& c) { c.ignored_topics["topic_gap"] = {"/odom"}; }, 1},
      {"another kind ignored",
       [](IncidentSettings& c) { c.ignored_topics["rate_drop"] = {"/scan"}; }, 1},
      {"forced event-driven",
       [](IncidentSettings& c) { c.rhythm_class["/scan"] = RhythmClass::kEventDriven; }, 0},
      {"its own gap threshold",
       [](IncidentSettings& c) { c.gap_threshold_ns["/scan"] = 2'000'000'000; }, 0},
      {"a higher floor for all", [](IncidentSettings& c) { c.gap_floor_ns = 1'500'000'000; }, 0},
  };
  for (const Case& c : cases) {
    IncidentSettings settings;
    c.set(settings);
    IncidentContext context = plain;
    context.settings = &settings;
    EXPECT_EQ(find_incidents(context).size(), c.incidents) << c.what;
  }
}

TEST(IncidentsTest, SortedByStartThenKind) {
  Scenario s;
  const uint32_t lidar = s.topic("/scan", "", kLidar);
  const uint32_t odom = s.topic("/odom", "", kOdom, every(0, 30'000, 20));
  for (int64_t ms = 0; ms < 30'000; ms += 100) {
    if (ms > 10'000 && ms < 20'000) continue;
    s.event(lidar, at_ms(ms), scan_with({ms >= 20'000 && ms < 21'500 ? 0.3f : 3.0f}));
  }
  (void)odom;
  const std::vector<Incident> incidents = find_incidents(s.context());
  ASSERT_EQ(kinds_of(incidents), (std::vector<std::string>{"topic_gap", "near_collision"}));
  EXPECT_EQ(incidents[1].start_ns, at_ms(20'000));
  EXPECT_EQ(incidents[1].end_ns, at_ms(21'400));
}

TEST(IncidentsTest, TiesAtOneStartGoByTopicNameNotPosition) {
  Scenario s;
  // One start, two ends: two faults, not one silencing both.
  s.topic("/z_scan", "", kLidar, every(0, 30'000, 100, 10'000, 25'000));
  s.topic("/a_scan", "", kLidar, every(0, 30'000, 100, 10'000, 20'000));
  s.topic("/odom", "", kOdom, every(0, 30'000, 20));
  s.topic("/imu", "", kImu, every(0, 30'000, 10));
  const std::vector<Incident> incidents = find_incidents(s.context());
  std::vector<std::string> topics;
  for (const Incident& incident : incidents) {
    if (incident.kind == "topic_gap" && incident.topic) {
      topics.emplace_back(s.context().topics[*incident.topic].name);
    }
  }
  EXPECT_EQ(topics, (std::vector<std::string>{"/a_scan", "/z_scan"}));
}

// ---- Why ------------------------------------------------------------------------------------

class WhyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.topic("/scan", "", kLidar, every(0, 30'000, 100, 10'000, 20'000));
    const uint32_t odom = s.topic("/odom", "", kOdom);
    s.topic("/imu", "", kImu, every(0, 30'000, 10));
    for (int64_t ms = 0; ms < 30'000; ms += 20) {
      s.event(odom, at_ms(ms), odometry_at(0.5 * static_cast<double>(ms) / 1000.0, 1.0, 0.5));
    }
    s.log(at_ms(2'000), 40, "lidar_driver", "long before");
    s.log(at_ms(9'000), 40, "lidar_driver", "device timeout");
    s.log(at_ms(9'500), 30, "robot_1.lidar_driver", "retrying");
    s.log(at_ms(9'900), 20, "lidar_driver", "info only");
    s.diagnostic(at_ms(8'000), 0, "lidar: status", "ok");
    s.diagnostic(at_ms(9'800), 2, "lidar: status", "no data");
    s.diagnostic(at_ms(9'900), 2, "lidar: status", "no data");
  }
  Scenario s;
};

TEST_F(WhyTest, OneDriverPausedWhileTheOthersWentOn) {
  const IncidentContext& context = s.context();
  const std::vector<Incident> incidents = find_incidents(context);
  ASSERT_EQ(kinds_of(incidents), std::vector<std::string>{"topic_gap"});
  const JsonValue::Object why_gap = object_of(why(context, incidents[0]));
  EXPECT_EQ(texts_of(field(why_gap, "paused")), std::vector<std::string>{"/scan"});
  EXPECT_EQ(texts_of(field(why_gap, "kept_publishing")),
            (std::vector<std::string>{"/odom", "/imu"}));
  const JsonValue::Array& findings = array_of(field(why_gap, "findings"));
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(std::get<std::string>(field(object_of(findings[0]), "text").storage()),
            "only /scan paused; 2 other topics kept publishing: one driver, device or link, not "
            "the whole system");

  const JsonValue::Array& topics = array_of(field(why_gap, "topics"));
  ASSERT_EQ(topics.size(), 3u);
  const JsonValue::Object& scan = object_of(topics[0]);
  EXPECT_EQ(std::get<std::string>(field(scan, "topic").storage()), "/scan");
  EXPECT_DOUBLE_EQ(number_of(scan, "rate_before_hz"), 10.0);
  EXPECT_DOUBLE_EQ(number_of(scan, "rate_after_hz"), 10.0);
  EXPECT_EQ(number_of(scan, "messages_during"), 0);

  // Warnings and errors from five seconds before: not the old one, not the info line.
  const JsonValue::Array& logs = array_of(field(why_gap, "logs"));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(field(object_of(logs[0]), "message").storage()),
            "device timeout");
  // One change of status, not its repetition.
  const JsonValue::Array& diagnostics = array_of(field(why_gap, "diagnostics"));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(std::get<std::string>(field(object_of(diagnostics[0]), "level_text").storage()),
            "ERROR");

  const JsonValue::Object& robot = object_of(field(why_gap, "robot"));
  EXPECT_DOUBLE_EQ(number_of(robot, "speed_m_s"), 0.5);
  EXPECT_DOUBLE_EQ(number_of(object_of(field(robot, "position")), "x"), 5.0);
}

TEST_F(WhyTest, AnyTimeGetsTheNearestIncidentOrTheEvidenceThere) {
  const IncidentContext& context = s.context();
  const std::vector<Incident> incidents = find_incidents(context);
  for (int64_t ms : {15'000, 0, 29'000}) {
    const JsonValue::Object at = object_of(why_at(context, incidents, at_ms(ms)));
    EXPECT_EQ(std::get<std::string>(field(object_of(field(at, "incident")), "id").storage()),
              incidents[0].id);
    const double s_at = static_cast<double>(ms) / 1000.0;
    const double expected = ms < 10'000 ? 10.0 - s_at : std::max(0.0, s_at - 20.0);
    EXPECT_DOUBLE_EQ(number_of(at, "distance_s"), expected);
  }
  const JsonValue::Object none = object_of(why_at(context, {}, at_ms(5'000)));
  EXPECT_EQ(field(none, "incident"), JsonValue(nullptr));
  EXPECT_EQ(array_of(field(none, "topics")).size(), 3u);
  EXPECT_DOUBLE_EQ(number_of(object_of(field(none, "robot")), "speed_m_s"), 0.5);

  EXPECT_EQ(nearest_incident({}, at_ms(0)), std::nullopt);
  std::vector<Incident> two(2);
  two[0].start_ns = two[0].end_ns = 100;
  two[1].start_ns = 300;
  two[1].end_ns = 400;
  EXPECT_EQ(nearest_incident(two, 200), 0u);  // ties go to the earlier
  EXPECT_EQ(nearest_incident(two, 350), 1u);
  EXPECT_EQ(nearest_incident(two, 900), 1u);
}

TEST(WhyContentTest, ATopicThatKeptPublishingIsNotPausedAndMovingPositionsAreMotion) {
  Scenario s;
  const uint32_t lidar = s.topic("/scan", "", kLidar);
  const uint32_t odom = s.topic("/odom", "", kOdom);
  for (int64_t ms = 0; ms < 10'000; ms += 100) {
    s.event(lidar, at_ms(ms), scan_with({ms >= 4'000 && ms < 5'500 ? 0.3f : 3.0f}));
  }
  // A driver that leaves the twist empty while the pose moves at 0.2 m/s.
  for (int64_t ms = 0; ms < 10'000; ms += 20) {
    s.event(odom, at_ms(ms), odometry_at(0.2 * static_cast<double>(ms) / 1000.0, 0.0, 0.0));
  }
  const IncidentContext& context = s.context();
  const std::vector<Incident> incidents = find_incidents(context);
  ASSERT_EQ(kinds_of(incidents), std::vector<std::string>{"near_collision"});
  const JsonValue::Object why_near = object_of(why(context, incidents[0]));
  EXPECT_TRUE(texts_of(field(why_near, "paused")).empty());
  for (const JsonValue& finding : array_of(field(why_near, "findings"))) {
    const auto& text = std::get<std::string>(field(object_of(finding), "text").storage());
    EXPECT_EQ(text.find("paused"), std::string::npos) << text;
    EXPECT_EQ(text.find("standing still"), std::string::npos) << text;
  }
  EXPECT_NEAR(number_of(object_of(field(why_near, "robot")), "speed_m_s"), 0.2, 1e-9);
}

// ---- What was checked -----------------------------------------------------------------------

TEST(CheckedSummaryTest, SaysWhatWasCheckedOrWhyNothingCould) {
  Scenario healthy;
  healthy.topic("/scan", "", kLidar, every(0, 1'000, 100));
  healthy.topic("/odom", "", kOdom, every(0, 1'000, 20));
  healthy.topic("/tf", "tf2_msgs/msg/TFMessage", std::nullopt, every(0, 1'000, 20));
  const JsonValue::Object summary = object_of(checked_summary(healthy.context()));
  EXPECT_EQ(std::get<std::string>(field(summary, "text").storage()),
            "checked 3 topics, 2 decoded sensors");
  EXPECT_EQ(field(summary, "nothing_checked"), JsonValue(false));

  Scenario skipped;
  skipped.topic("/test/a", "test_msgs/msg/Arrays", std::nullopt, {at_ms(0), at_ms(5)});
  skipped.topic("/test/b", "test_msgs/msg/BasicTypes", std::nullopt, {at_ms(1)});
  const JsonValue::Object none = object_of(checked_summary(skipped.context()));
  EXPECT_EQ(std::get<std::string>(field(none, "text").storage()),
            "nothing could be checked: all 2 topics were skipped (message types not read: "
            "test_msgs/msg/Arrays, test_msgs/msg/BasicTypes)");
  EXPECT_EQ(field(none, "nothing_checked"), JsonValue(true));

  Scenario empty;
  EXPECT_EQ(
      std::get<std::string>(field(object_of(checked_summary(empty.context())), "text").storage()),
      "nothing could be checked: the recording has no messages");
}

}  // namespace
}  // namespace vantorel::core
