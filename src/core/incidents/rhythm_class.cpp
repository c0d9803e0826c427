// Which topics must keep a rhythm. One table of ROS 2 conventions, first match wins: names
// before types, so that /tf_static (a TFMessage like /tf) or /goal_pose (a PoseStamped) read
// as what they are. A topic the table does not name is judged by what it did: periodic when it
// has a steady rhythm and was idle (silent above its gap threshold) for less than
// max_idle_share of its life, event-driven otherwise (bursts and idle stretches). A class the
// rules set wins over both; a topic they declare periodic keeps its median period as its rhythm
// even where its spread or bursts would deny it one.
#include <array>
#include <string_view>

#include "core/incidents/analysis.h"

namespace vantorel::core::incidents {

namespace {

enum class Match : uint8_t { kName, kNamePrefix, kNameContains, kType, kTypeSuffix };

struct Convention {
  Match match;
  std::string_view pattern;  // names: the topic's last segment, or a part of its full name
  RhythmClass rhythm;
  std::string_view reason;
};

constexpr auto E = RhythmClass::kEventDriven;
constexpr auto P = RhythmClass::kPeriodic;

// clang-format off
constexpr std::array kConventions = {
    Convention{Match::kNameContains, "/_action/", E, "action topic"},
    Convention{Match::kNameContains, "/_service_event", E, "service topic"},
    Convention{Match::kName, "rosout", E, "log lines"},
    Convention{Match::kName, "parameter_events", E, "parameter events"},
    Convention{Match::kName, "tf_static", E, "latched transforms"},
    Convention{Match::kNamePrefix, "cmd_vel", E, "velocity commands"},
    Convention{Match::kName, "plan", E, "plan"},
    Convention{Match::kName, "local_plan", E, "plan"},
    Convention{Match::kName, "global_plan", E, "plan"},
    Convention{Match::kName, "received_global_plan", E, "plan"},
    Convention{Match::kName, "transformed_global_plan", E, "plan"},
    Convention{Match::kName, "unsmoothed_plan", E, "plan"},
    Convention{Match::kName, "goal_pose", E, "goal"},
    Convention{Match::kName, "goal", E, "goal"},
    Convention{Match::kName, "initialpose", E, "goal"},
    Convention{Match::kName, "clicked_point", E, "goal"},
    Convention{Match::kName, "amcl_pose", E, "localizer pose"},
    Convention{Match::kName, "map", E, "latched map"},
    Convention{Match::kName, "map_metadata", E, "latched map"},
    Convention{Match::kName, "map_updates", E, "map updates"},
    Convention{Match::kName, "speed_limit", E, "on change"},
    Convention{Match::kName, "behavior_tree_log", E, "on change"},
    Convention{Match::kName, "transition_event", E, "on change"},
    Convention{Match::kName, "bond", E, "heartbeat of a lifecycle bond"},
    Convention{Match::kType, "rcl_interfaces/msg/Log", E, "log lines"},
    Convention{Match::kType, "rcl_interfaces/msg/ParameterEvent", E, "parameter events"},
    Convention{Match::kType, "geometry_msgs/msg/Twist", E, "velocity commands"},
    Convention{Match::kType, "geometry_msgs/msg/TwistStamped", E, "velocity commands"},
    Convention{Match::kType, "nav_msgs/msg/Path", E, "plan"},
    Convention{Match::kType, "geometry_msgs/msg/PoseWithCovarianceStamped", E, "localizer pose"},
    Convention{Match::kType, "action_msgs/msg/GoalStatusArray", E, "action topic"},
    Convention{Match::kTypeSuffix, "_FeedbackMessage", E, "action topic"},
    Convention{Match::kTypeSuffix, "_Event", E, "service topic"},
    Convention{Match::kType, "lifecycle_msgs/msg/TransitionEvent", E, "on change"},
    Convention{Match::kTypeSuffix, "/MarkerArray", E, "visualization"},
    Convention{Match::kTypeSuffix, "/Marker", E, "visualization"},
    Convention{Match::kType, "sensor_msgs/msg/LaserScan", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/PointCloud2", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/Imu", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/Image", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/CompressedImage", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/CameraInfo", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/NavSatFix", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/MagneticField", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/Range", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/Temperature", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/FluidPressure", P, "sensor driver"},
    Convention{Match::kType, "sensor_msgs/msg/JointState", P, "joint states"},
    Convention{Match::kType, "sensor_msgs/msg/BatteryState", P, "battery"},
    Convention{Match::kType, "nav_msgs/msg/Odometry", P, "odometry"},
    Convention{Match::kType, "tf2_msgs/msg/TFMessage", P, "transforms"},
    Convention{Match::kType, "diagnostic_msgs/msg/DiagnosticArray", P, "diagnostics"},
    Convention{Match::kType, "rosgraph_msgs/msg/Clock", P, "clock"},
};
// clang-format on

std::string_view last_segment(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

const Convention* convention_of(const TopicTimeline& topic) {
  const std::string_view segment = last_segment(topic.name);
  for (const Convention& c : kConventions) {
    bool hit = false;
    switch (c.match) {
      case Match::kName:
        hit = segment == c.pattern;
        break;
      case Match::kNamePrefix:
        hit = segment.starts_with(c.pattern);
        break;
      case Match::kNameContains:
        hit = topic.name.find(c.pattern) != std::string_view::npos;
        break;
      case Match::kType:
        hit = topic.type == c.pattern;
        break;
      case Match::kTypeSuffix:
        hit = topic.type.ends_with(c.pattern);
        break;
    }
    if (hit) return &c;
  }
  return nullptr;
}

// The share of the topic's life spent silent above its gap threshold.
double idle_share(std::span<const int64_t> times, const Rhythm& rhythm) {
  // Exact: the times may lie anywhere in int64.
  const Int128 span = static_cast<Int128>(times.back()) - times.front();
  if (span <= 0) return 0;
  Int128 idle = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    const Int128 interval = static_cast<Int128>(times[i]) - times[i - 1];
    if (interval > rhythm.gap_ns) idle += interval;
  }
  return static_cast<double>(idle) / static_cast<double>(span);
}

// A type the table does not name may still have become a sensor's events.
const Convention* convention_of_events(const TopicTimeline& topic) {
  static constexpr Convention kSensor{Match::kType, "", P, "sensor driver"};
  static constexpr Convention kPlans{Match::kType, "", E, "plan"};
  if (topic.became == "gnss") return &kSensor;
  if (!topic.kind) return nullptr;
  switch (*topic.kind) {
    case EventKind::kLidarScan:
    case EventKind::kCameraFrame:
    case EventKind::kIMUData:
    case EventKind::kOdometryUpdate:
      return &kSensor;
    case EventKind::kNavigationDecision:
      return &kPlans;
    default:
      return nullptr;
  }
}

}  // namespace

TopicJudgement judge_topic(const TopicTimeline& topic, std::vector<int64_t>& scratch,
                           const IncidentSettings& settings) {
  TopicJudgement judged;
  judged.rhythm = measure_rhythm(topic.times_ns, scratch, settings);
  const std::optional<RhythmClass> forced = settings.class_override(topic.name);
  if (!judged.rhythm && forced == RhythmClass::kPeriodic) {
    // Declared periodic: its median period is its rhythm however irregular it ran, so that a
    // silence of it is found where the measured behaviour alone would not trust one.
    IncidentSettings unbounded = settings;
    unbounded.max_rhythm_spread = 0;
    unbounded.max_burstiness = 0;
    judged.rhythm = measure_rhythm(topic.times_ns, scratch, unbounded);
  }
  if (judged.rhythm) {
    if (auto threshold = settings.gap_threshold(topic.name)) judged.rhythm->gap_ns = *threshold;
  }
  if (forced) {
    judged.rhythm_class = *forced;
    judged.reason = "set by the rules";
  } else if (const Convention* c = convention_of(topic); c || (c = convention_of_events(topic))) {
    judged.rhythm_class = c->rhythm;
    judged.reason = c->reason;
  } else if (judged.rhythm &&
             idle_share(topic.times_ns, *judged.rhythm) < settings.max_idle_share) {
    judged.rhythm_class = RhythmClass::kPeriodic;
    judged.reason = "steady rhythm";
  } else {
    judged.rhythm_class = RhythmClass::kEventDriven;
    judged.reason = judged.rhythm ? "idle stretches" : "no steady rhythm";
  }
  return judged;
}

std::optional<Rhythm> topic_rhythm(const TopicTimeline& topic, std::vector<int64_t>& scratch,
                                   const IncidentSettings& settings) {
  TopicJudgement judged = judge_topic(topic, scratch, settings);
  if (judged.rhythm_class != RhythmClass::kPeriodic) return std::nullopt;
  return judged.rhythm;
}

}  // namespace vantorel::core::incidents

namespace vantorel::core {

std::vector<TopicRhythm> topic_rhythms(const IncidentContext& context) {
  const IncidentSettings& settings =
      context.settings != nullptr ? *context.settings : incidents::default_settings();
  std::vector<int64_t> scratch;
  std::vector<TopicRhythm> rows;
  rows.reserve(context.topics.size());
  for (const TopicTimeline& topic : context.topics) {
    const incidents::TopicJudgement judged = incidents::judge_topic(topic, scratch, settings);
    TopicRhythm& row = rows.emplace_back(judged.rhythm_class, judged.reason);
    if (judged.rhythm) {
      row.period_ns = judged.rhythm->period_ns;
      row.silent_share = incidents::idle_share(topic.times_ns, *judged.rhythm);
    }
  }
  return rows;
}

}  // namespace vantorel::core
