// Every incident rule over a small recording made from the input: a few topics of known kinds
// and robots, their messages at times anywhere in int64 (duplicates, steps back, the ends of
// the range), decoded readings whose numbers may be NaN, infinite or huge, header stamps that
// jump, and the observations (velocity commands, batteries, diagnostics, logs). The rules run
// with the defaults and with per-robot and per-topic settings as a rules file can give them.
// Every incident spans start <= end, its texts are single lines without a non-finite number
// written out, and a second run gives the same incidents. Overflows and other undefined
// behaviour are the sanitizers' to report.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.h"
#include "core/incidents.h"
#include "core/json_writer.h"
#include "core/observations.h"
#include "fuzz_check.h"

namespace {

namespace core = vantorel::core;
using core::EventKind;
using vantorel::fuzz::require;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kBase = int64_t{1'700'000'000} * 1'000'000'000;

// What a topic carries. Names follow the conventions the rhythm classes read.
enum class Carries : uint8_t {
  kScan,
  kOdometry,
  kImu,
  kLocalizerPose,
  kPose,
  kPlan,
  kCostmap,
  kCamera,
  kCommands,
  kBattery,
  kDiagnostics,
  kLogs,
  kOther,
};
struct TopicKind {
  std::string_view name, type;
  std::optional<EventKind> kind;
  std::string_view became;
  Carries carries;
};
constexpr std::array kTopicKinds = {
    TopicKind{"scan", "sensor_msgs/msg/LaserScan", EventKind::kLidarScan, "lidar_scan",
              Carries::kScan},
    TopicKind{"odom", "nav_msgs/msg/Odometry", EventKind::kOdometryUpdate, "odometry_update",
              Carries::kOdometry},
    TopicKind{"imu", "sensor_msgs/msg/Imu", EventKind::kIMUData, "imu_data", Carries::kImu},
    TopicKind{"amcl_pose", "geometry_msgs/msg/PoseWithCovarianceStamped", EventKind::kRobotPose,
              "robot_pose", Carries::kLocalizerPose},
    TopicKind{"pose", "geometry_msgs/msg/PoseStamped", EventKind::kRobotPose, "robot_pose",
              Carries::kPose},
    TopicKind{"plan", "nav_msgs/msg/Path", EventKind::kNavigationDecision, "navigation_decision",
              Carries::kPlan},
    TopicKind{"local_costmap/costmap", "nav_msgs/msg/OccupancyGrid", EventKind::kCostmapUpdate,
              "costmap_update", Carries::kCostmap},
    TopicKind{"camera/image_raw", "sensor_msgs/msg/Image", EventKind::kCameraFrame, "camera_frame",
              Carries::kCamera},
    TopicKind{"cmd_vel", "geometry_msgs/msg/Twist", std::nullopt, "velocity_command",
              Carries::kCommands},
    TopicKind{"battery_state", "sensor_msgs/msg/BatteryState", std::nullopt, "battery",
              Carries::kBattery},
    TopicKind{"diagnostics", "diagnostic_msgs/msg/DiagnosticArray", std::nullopt, "diagnostics",
              Carries::kDiagnostics},
    TopicKind{"rosout", "rcl_interfaces/msg/Log", std::nullopt, "log", Carries::kLogs},
    TopicKind{"chatter", "std_msgs/msg/String", std::nullopt, "skipped", Carries::kOther},
};
constexpr std::array<std::string_view, 3> kRobots = {"robot", "robot_1", "robot_2"};
constexpr size_t kMaxTopics = 8;
constexpr size_t kMaxMessages = 4096;

double pick_double(FuzzedDataProvider& in) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  static constexpr std::array<double, 14> kValues = {0.0,
                                                     1.0,
                                                     -1.0,
                                                     0.5,
                                                     0.05,
                                                     -0.3,
                                                     1e-300,
                                                     1e300,
                                                     -1e300,
                                                     kInf,
                                                     -kInf,
                                                     std::numeric_limits<double>::quiet_NaN(),
                                                     std::numeric_limits<double>::max(),
                                                     std::numeric_limits<double>::denorm_min()};
  const uint8_t choice = in.ConsumeIntegral<uint8_t>();
  if (choice < kValues.size()) return kValues[choice];
  if (choice < 200) return (static_cast<double>(choice) - 150.0) / 20.0;  // -7.5 .. 2.45
  return in.ConsumeFloatingPoint<double>();
}
// A double as a float, out-of-range values going to the infinities as a decoder's would.
float to_float(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (value > kLargest) return std::numeric_limits<float>::infinity();
  if (value < -kLargest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}
float pick_float(FuzzedDataProvider& in) { return to_float(pick_double(in)); }

int64_t plus(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

// The next receive time: mostly a step forward, sometimes none, back, or anywhere.
int64_t next_time(FuzzedDataProvider& in, int64_t now) {
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  switch (mode % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return plus(now, int64_t{(mode >> 4) + 1} * 10'000'000);
    case 4:
      return plus(now, int64_t{in.ConsumeIntegral<uint16_t>()} * 1'000'000);
    case 5:
      return now;
    case 6:
      return plus(now, -int64_t{in.ConsumeIntegral<uint16_t>()} * 1'000'000);
    case 7: {
      static constexpr std::array<int64_t, 9> kTimes = {
          kMin, kMin + 1, kMax, kMax - 1, 0, -1, int64_t{1} << 62, -(int64_t{1} << 62), kBase};
      return kTimes[(mode >> 4) % kTimes.size()];
    }
    case 8:
      return plus(now, in.ConsumeIntegral<int64_t>());
    default:
      return in.ConsumeIntegral<int64_t>();
  }
}

struct Message {
  int64_t time_ns = 0;
  int64_t stamp_ns = kMin;
  std::optional<core::MissionEvent> event;
};

struct Topic {
  std::string name;
  const TopicKind* kind = nullptr;
  std::string_view robot;
  bool decoded = true;
  bool stamped = false;
  std::vector<Message> messages;
  // Filled once the messages are sorted.
  std::vector<int64_t> times, stamps;
};

core::Pose pick_pose(FuzzedDataProvider& in) {
  core::Pose pose;
  pose.x = pick_double(in);
  pose.y = pick_double(in);
  if (in.ConsumeBool()) {
    pose.qz = pick_double(in);
    pose.qw = pick_double(in);
  } else {
    pose.qw = 1;
  }
  return pose;
}

// The reading a message of the topic holds, moved along by `moved` in a run of messages, its
// twists of the sign given.
std::optional<core::MissionEvent> reading(FuzzedDataProvider& in, const Topic& topic,
                                          int64_t time_ns, double moved, double sign) {
  const auto at = core::UtcTimestamp::from_unix_nanos(time_ns);
  const std::string robot(topic.robot);
  switch (topic.kind->carries) {
    case Carries::kScan: {
      core::kind::LidarScan scan{robot, {}};
      const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
      for (size_t r = 0; r < n; ++r) scan.data.ranges.push_back(pick_float(in));
      scan.data.range_min = pick_float(in);
      scan.data.range_max = pick_float(in);
      scan.data.min_angle = pick_float(in);
      scan.data.angle_increment = pick_float(in);
      scan.data.max_angle = scan.data.min_angle + scan.data.angle_increment * static_cast<float>(n);
      scan.data.frame_id = "base_scan";
      for (float& r : scan.data.ranges) r = to_float(static_cast<double>(r) - moved);
      return core::MissionEvent::make(at, std::move(scan));
    }
    case Carries::kOdometry: {
      core::kind::OdometryUpdate odometry{robot, {}};
      odometry.data.frame_id = "odom";
      odometry.data.child_frame_id = "base_link";
      odometry.data.pose = pick_pose(in);
      odometry.data.pose.x += moved * sign;
      odometry.data.twist_linear = {pick_double(in) * sign, pick_double(in) * sign, 0};
      odometry.data.twist_angular = {0, 0, pick_double(in) * sign};
      return core::MissionEvent::make(at, std::move(odometry));
    }
    case Carries::kImu: {
      core::kind::IMUData imu{robot, {}};
      imu.data.frame_id = "imu_link";
      imu.data.angular_velocity = {0, 0, pick_double(in) * sign};
      imu.data.linear_acceleration = {pick_double(in), 0, 9.8};
      if (in.ConsumeBool()) imu.data.orientation = core::Quadruple{0, 0, pick_double(in), 1};
      return core::MissionEvent::make(at, std::move(imu));
    }
    case Carries::kLocalizerPose:
    case Carries::kPose: {
      core::kind::RobotPose pose{robot, pick_pose(in), std::nullopt};
      pose.pose.x += moved;
      // A decoder's confidence lies in [0, 1].
      if (in.ConsumeBool()) pose.confidence = std::clamp(pick_float(in), 0.0f, 1.0f);
      return core::MissionEvent::make(at, std::move(pose));
    }
    case Carries::kPlan: {
      core::kind::NavigationDecision decision{robot, "global_plan", std::nullopt};
      if (in.ConsumeBool()) decision.rationale = "3 poses";
      return core::MissionEvent::make(at, std::move(decision));
    }
    case Carries::kCostmap: {
      core::kind::CostmapUpdate costmap{robot, {}};
      costmap.data.frame_id = in.ConsumeBool() ? "odom" : "map";
      costmap.data.width = in.ConsumeIntegralInRange<uint32_t>(0, 12);
      costmap.data.height = in.ConsumeIntegralInRange<uint32_t>(0, 12);
      costmap.data.resolution = pick_float(in);
      costmap.data.origin = pick_pose(in);
      costmap.data.origin.x += moved;
      size_t cells = size_t{costmap.data.width} * costmap.data.height;
      if (in.ConsumeIntegral<uint8_t>() == 0) cells = cells / 2;  // a grid cut short
      // Regions of one cost, so that whole blocks turn occupied or free.
      while (costmap.data.data.size() < cells) {
        const size_t run = in.ConsumeIntegralInRange<size_t>(1, 64);
        const uint8_t cost = in.ConsumeIntegral<uint8_t>();
        costmap.data.data.resize(std::min(cells, costmap.data.data.size() + run), cost);
      }
      return core::MissionEvent::make(at, std::move(costmap));
    }
    case Carries::kCamera: {
      core::kind::CameraFrame frame{robot, {}};
      frame.data.sensor_id = "camera";
      frame.data.encoding = "mono8";
      return core::MissionEvent::make(at, std::move(frame));
    }
    default:
      return std::nullopt;
  }
}

struct Recording {
  std::vector<Topic> topics;
  core::Observations observations;
  core::IncidentSettings settings;
  // The context's spans point into these.
  std::vector<core::TopicTimeline> timelines;
  std::vector<core::MissionEvent> events;
  std::vector<uint32_t> event_topics;
};

// One message (or a run of them) on a topic, with its observation when the topic carries one.
void add_messages(FuzzedDataProvider& in, Recording& r, int64_t& now, std::vector<int64_t>& skew) {
  const auto t = in.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(r.topics.size() - 1));
  Topic& topic = r.topics[t];
  const bool run = in.ConsumeBool();
  const size_t count = run ? in.ConsumeIntegralInRange<size_t>(2, 80) : 1;
  const int64_t period = int64_t{in.ConsumeIntegralInRange<uint16_t>(0, 2000)} * 1'000'000;
  const double step = run ? pick_double(in) : 0;
  const bool swing = in.ConsumeBool();
  if (in.ConsumeIntegral<uint8_t>() < 16) skew[t] = next_time(in, skew[t]);  // the clock steps
  now = next_time(in, now);
  // One reading for a run, read afresh for each of its messages, which move along from it.
  const std::vector<uint8_t> payload =
      in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 96));
  for (size_t i = 0; i < count && topic.messages.size() < kMaxMessages; ++i) {
    FuzzedDataProvider values(payload.data(), payload.size());
    const int64_t at = plus(now, static_cast<int64_t>(i) * period);
    const double moved = step * static_cast<double>(i);
    const double sign = swing && i % 2 == 1 ? -1.0 : 1.0;
    Message message;
    message.time_ns = at;
    if (topic.stamped) message.stamp_ns = plus(at, skew[t]);
    if (topic.kind->kind) message.event = reading(values, topic, at, moved, sign);
    const auto level = static_cast<uint8_t>(values.ConsumeIntegralInRange<int>(0, 3));
    switch (topic.kind->carries) {
      case Carries::kCommands:
        r.observations.velocity_commands.push_back(
            {at, t, pick_double(values), pick_double(values), pick_double(values) * sign});
        break;
      case Carries::kBattery: {
        // As the decoder leaves them: a positive finite voltage and a charge in [0, 1], or NaN.
        float voltage = pick_float(values);
        if (!(voltage > 0) || !std::isfinite(voltage)) voltage = std::nanf("");
        float percentage = to_float(pick_double(values) - moved);
        if (!(percentage >= 0 && percentage <= 1)) percentage = std::nanf("");
        const auto status = static_cast<uint8_t>(values.ConsumeIntegralInRange<int>(0, 4));
        const auto health = static_cast<uint8_t>(values.ConsumeIntegralInRange<int>(0, 8));
        r.observations.batteries.push_back(
            {at, t, voltage, percentage, status, health, !values.ConsumeBool()});
        break;
      }
      case Carries::kDiagnostics:
        r.observations.diagnostics.push_back({at, static_cast<uint8_t>(swing ? (i % 2) * 2 : level),
                                              i % 3 == 0 ? "lidar: driver" : "motor_controller",
                                              "status", "hw1"});
        break;
      case Carries::kLogs:
        r.observations.logs.push_back({at, static_cast<uint8_t>((level + 1) * 10),
                                       std::string(topic.robot) + ".controller",
                                       "timeout waiting for scan"});
        break;
      default:
        break;
    }
    topic.messages.push_back(std::move(message));
  }
}

void make_recording(FuzzedDataProvider& in, Recording& r) {
  const size_t topic_count = in.ConsumeIntegralInRange<size_t>(1, kMaxTopics);
  for (size_t t = 0; t < topic_count; ++t) {
    Topic topic;
    topic.kind = &kTopicKinds[in.ConsumeIntegralInRange<size_t>(0, kTopicKinds.size() - 1)];
    topic.robot = kRobots[in.ConsumeIntegralInRange<size_t>(0, kRobots.size() - 1)];
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    topic.decoded = (flags & 1) == 0;
    topic.stamped = (flags & 2) != 0;
    topic.name = topic.robot == "robot" ? "/" : "/" + std::string(topic.robot) + "/";
    topic.name += topic.kind->name;
    if (std::any_of(r.topics.begin(), r.topics.end(),
                    [&](const Topic& other) { return other.name == topic.name; })) {
      topic.name += "_" + std::to_string(t);
    }
    r.topics.push_back(std::move(topic));
  }
  int64_t now = kBase;
  std::vector<int64_t> skew(r.topics.size(), 0);
  for (size_t step = 0; step < 64 && in.remaining_bytes() > 0; ++step)
    add_messages(in, r, now, skew);

  // As a storage hands them over: each topic's messages and every event by receive time.
  struct Pending {
    int64_t time_ns;
    uint32_t topic;
    const core::MissionEvent* event;
  };
  std::vector<Pending> pending;
  for (uint32_t t = 0; t < r.topics.size(); ++t) {
    Topic& topic = r.topics[t];
    std::stable_sort(topic.messages.begin(), topic.messages.end(),
                     [](const Message& a, const Message& b) { return a.time_ns < b.time_ns; });
    for (const Message& m : topic.messages) {
      topic.times.push_back(m.time_ns);
      if (topic.stamped) topic.stamps.push_back(m.stamp_ns);
      if (m.event && topic.decoded) pending.push_back({m.time_ns, t, &*m.event});
    }
    if (topic.kind->carries == Carries::kLocalizerPose || topic.kind->carries == Carries::kPose) {
      r.observations.pose_frames.push_back({t, (t % 2) == 0 ? "map" : "odom"});
    }
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.time_ns < b.time_ns; });
  for (const Pending& p : pending) {
    r.events.push_back(*p.event);
    r.event_topics.push_back(p.topic);
  }
  const auto by_time = [](const auto& a, const auto& b) { return a.time_ns < b.time_ns; };
  std::stable_sort(r.observations.velocity_commands.begin(), r.observations.velocity_commands.end(),
                   by_time);
  std::stable_sort(r.observations.batteries.begin(), r.observations.batteries.end(), by_time);
  std::stable_sort(r.observations.diagnostics.begin(), r.observations.diagnostics.end(), by_time);
  std::stable_sort(r.observations.logs.begin(), r.observations.logs.end(), by_time);
  for (const Topic& topic : r.topics) {
    r.timelines.push_back({topic.name, topic.kind->type, topic.robot, topic.kind->kind, topic.times,
                           topic.kind->became, topic.kind->kind && topic.decoded, topic.stamps});
  }

  // Overrides as a rules file sets them: positive gap thresholds, positive finite radii,
  // non-negative finite margins, classes and ignored kinds.
  static constexpr std::array<double, 6> kLengths = {
      1e-300, 0.0, 0.22, 5.0, 1e300, std::numeric_limits<double>::max()};
  static constexpr std::array<int64_t, 5> kThresholds = {1, 1000, 500'000'000, kMax - 1, kMax};
  static constexpr std::array<std::string_view, 4> kIgnored = {"*", "topic_gap", "rate_drop",
                                                               "near_collision"};
  const size_t overrides = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t o = 0; o < overrides; ++o) {
    const std::string robot(kRobots[in.ConsumeIntegralInRange<size_t>(0, kRobots.size() - 1)]);
    const std::string& topic =
        r.topics[in.ConsumeIntegralInRange<size_t>(0, r.topics.size() - 1)].name;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        r.settings.footprint_radius_m[robot] =
            std::max(kLengths[in.ConsumeIntegralInRange<size_t>(0, kLengths.size() - 1)], 1e-9);
        break;
      case 1:
        r.settings.near_clearance_by_robot_m[robot] =
            kLengths[in.ConsumeIntegralInRange<size_t>(0, kLengths.size() - 1)];
        break;
      case 2:
        r.settings.gap_threshold_ns[topic] =
            kThresholds[in.ConsumeIntegralInRange<size_t>(0, kThresholds.size() - 1)];
        break;
      case 3:
        r.settings.rhythm_class[topic] =
            in.ConsumeBool() ? core::RhythmClass::kPeriodic : core::RhythmClass::kEventDriven;
        break;
      default:
        r.settings.ignored_topics[std::string(kIgnored[in.ConsumeIntegralInRange<size_t>(0, 3)])]
            .insert(topic);
        break;
    }
  }
}

// A number written out as "nan" or "inf" (any case, signed or not), as a word of its own.
bool has_non_finite_word(std::string_view text) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  const auto is_letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i + 3 <= text.size(); ++i) {
    const std::string word{lower(text[i]), lower(text[i + 1]), lower(text[i + 2])};
    if (word != "nan" && word != "inf") continue;
    const bool starts = i == 0 || !is_letter(text[i - 1]);
    const bool ends = i + 3 == text.size() || !is_letter(text[i + 3]);
    if (starts && ends) return true;
  }
  return false;
}

void check_text(std::string_view text, const char* what) {
  require(text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos,
          "incident texts are one line", text);
  require(!has_non_finite_word(text), what, text);
}

// Everything an incident says, for comparing two runs.
std::string written(const core::Incident& incident) {
  std::string out = incident.id + '|' + incident.kind + '|' +
                    (incident.topic ? std::to_string(*incident.topic) : "-") + '|' +
                    incident.robot + '|' + std::to_string(incident.start_ns) + '|' +
                    std::to_string(incident.end_ns) + '|' + std::to_string(incident.count) + '|' +
                    incident.severity + '|' + incident.summary + '|' + incident.explanation;
  for (const std::string& action : incident.actions) out += '|' + action;
  core::json::append_value(out, core::JsonValue(incident.evidence));
  return out;
}

void check_run(const core::IncidentContext& context) {
  std::vector<std::string> warnings;
  const std::vector<core::Incident> incidents = core::find_incidents(context, &warnings);
  for (const std::string& warning : warnings) check_text(warning, "a warning writes no NaN or inf");
  for (const core::Incident& incident : incidents) {
    require(incident.start_ns <= incident.end_ns, "an incident starts before it ends",
            written(incident));
    require(!incident.kind.empty(), "an incident has a kind", written(incident));
    check_text(incident.summary, "a summary writes no NaN or inf");
    check_text(incident.explanation, "an explanation writes no NaN or inf");
    for (const std::string& action : incident.actions) {
      check_text(action, "a step writes no NaN or inf");
    }
  }
  const std::vector<core::Incident> again = core::find_incidents(context);
  require(again.size() == incidents.size(), "a second run finds as many incidents",
          std::to_string(incidents.size()) + " then " + std::to_string(again.size()));
  for (size_t i = 0; i < incidents.size(); ++i) {
    const std::string first = written(incidents[i]);
    require(first == written(again[i]), "a second run finds the same incidents", first);
  }
  if (!incidents.empty()) {
    (void)core::why(context, incidents.front());
    (void)core::why(context, incidents.back());
  }
  for (const std::string& line : core::clock_jump_warnings(context)) {
    check_text(line, "a clock warning writes no NaN or inf");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Recording r;
  make_recording(in, r);
  core::IncidentContext context{"fuzz", r.timelines, r.events, r.event_topics, &r.observations};
  check_run(context);
  context.settings = &r.settings;
  check_run(context);
  return 0;
}
