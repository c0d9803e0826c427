#include "core/time_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace vantorel::core {
namespace {

int64_t nanos_of(const MissionEvent& event) {
  return static_cast<int64_t>(event.timestamp().total_nanos());
}

// The position of the last element whose time is at or before `time_ns`.
template <class TimeOf>
std::optional<uint32_t> last_at_or_before(std::span<const uint32_t> positions, int64_t time_ns,
                                          TimeOf time_of) {
  const auto after =
      std::upper_bound(positions.begin(), positions.end(), time_ns,
                       [&](int64_t time, uint32_t position) { return time < time_of(position); });
  if (after == positions.begin()) return std::nullopt;
  return *(after - 1);
}

double yaw_of(double qx, double qy, double qz, double qw) {
  return std::atan2(2.0 * (qw * qz + qx * qy), 1.0 - 2.0 * (qy * qy + qz * qz));
}

// Cells are costs 0..255 (occupancy scaled to it, unknown cells 0): above 128 the cell is more
// likely occupied than not.
uint64_t occupied_of(const Costmap& map) {
  return static_cast<uint64_t>(std::ranges::count_if(map.data, [](uint8_t c) { return c > 128; }));
}

struct ValidRange {
  float lower, upper;
  bool operator()(float r) const { return r >= lower && r <= upper; }  // NaN fails both
};
ValidRange valid_range(const LidarData& scan) {
  const float lower =
      scan.range_min > 0.0f ? scan.range_min : std::numeric_limits<float>::denorm_min();
  const bool has_max = std::isfinite(scan.range_max) && scan.range_max > scan.range_min;
  return {lower, has_max ? scan.range_max : std::numeric_limits<float>::max()};
}

struct ScanSummary {
  uint64_t valid = 0;
  double minimum = std::nan(""), maximum = std::nan(""), mean = std::nan("");
};
ScanSummary summary_of(const LidarData& scan) {
  const ValidRange valid = valid_range(scan);
  ScanSummary s;
  double sum = 0;
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (float r : scan.ranges) {
    if (!valid(r)) continue;
    ++s.valid;
    sum += r;
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  if (s.valid > 0) {
    s.minimum = lo;
    s.maximum = hi;
    s.mean = sum / static_cast<double>(s.valid);
  }
  return s;
}

// The nearest valid return alone, in eight running minima side by side that the compiler keeps
// in one vector register: the series of a scan's minimum reads every ray of every scan.
double valid_minimum_of(const LidarData& scan) {
  const ValidRange valid = valid_range(scan);
  constexpr float kNone = std::numeric_limits<float>::infinity();
  std::array<float, 8> lanes;
  lanes.fill(kNone);
  const std::vector<float>& ranges = scan.ranges;
  size_t i = 0;
  for (; i + lanes.size() <= ranges.size(); i += lanes.size()) {
    for (size_t k = 0; k < lanes.size(); ++k) {
      const float r = ranges[i + k];
      lanes[k] = std::min(lanes[k], valid(r) ? r : kNone);
    }
  }
  for (; i < ranges.size(); ++i)
    lanes[0] = std::min(lanes[0], valid(ranges[i]) ? ranges[i] : kNone);
  const float minimum = *std::min_element(lanes.begin(), lanes.end());
  return minimum == kNone ? std::nan("") : static_cast<double>(minimum);
}

double bearing_of(const LidarData& scan, size_t index) {
  return static_cast<double>(scan.min_angle) +
         static_cast<double>(index) * static_cast<double>(scan.angle_increment);
}

JsonValue::Object pose_reading(const Pose& p) {
  return {{"x", p.x},   {"y", p.y},   {"z", p.z},   {"qx", p.qx},
          {"qy", p.qy}, {"qz", p.qz}, {"qw", p.qw}, {"yaw", yaw_of(p.qx, p.qy, p.qz, p.qw)}};
}

JsonValue triple(const Triple& t) { return JsonValue::Array{t[0], t[1], t[2]}; }

// ---- Series fields ----------------------------------------------------------------------

template <class K, auto Read>
double read_field(const MissionEvent& event) {
  const K* body = event.get_if<K>();
  return body != nullptr ? static_cast<double>(Read(*body)) : std::nan("");
}

struct FieldEntry {
  EventKind kind;
  std::string_view path;
  FieldReader read;
};

template <class K, auto Read>
constexpr FieldEntry field(std::string_view path) {
  return {kind_of_body<K>, path, &read_field<K, Read>};
}

using kind::CameraFrame;
using kind::CostmapUpdate;
using kind::IMUData;
using kind::LidarScan;
using kind::OdometryUpdate;
using kind::RobotPose;

double orientation_part(const std::optional<Quadruple>& q, size_t i) {
  return q ? (*q)[i] : std::nan("");
}

// Paths as the message types spell them; odometry's and covariance poses' nested ones also in
// the short form ("twist.linear.x" for "twist.twist.linear.x").
constexpr std::array kFields = {
    field<LidarScan, [](const LidarScan& s) { return valid_minimum_of(s.data); }>("ranges.min"),
    field<LidarScan, [](const LidarScan& s) { return summary_of(s.data).maximum; }>("ranges.max"),
    field<LidarScan, [](const LidarScan& s) { return summary_of(s.data).mean; }>("ranges.mean"),
    field<LidarScan, [](const LidarScan& s) { return summary_of(s.data).valid; }>("ranges.valid"),
    field<LidarScan, [](const LidarScan& s) { return s.data.ranges.size(); }>("ranges.count"),
    field<LidarScan,
          [](const LidarScan& s) {
            const auto i = closest_return(s.data);
            return i ? bearing_of(s.data, *i) : std::nan("");
          }>("closest.bearing"),
    field<LidarScan, [](const LidarScan& s) { return s.data.min_angle; }>("angle_min"),
    field<LidarScan, [](const LidarScan& s) { return s.data.max_angle; }>("angle_max"),
    field<LidarScan, [](const LidarScan& s) { return s.data.angle_increment; }>("angle_increment"),
    field<LidarScan, [](const LidarScan& s) { return s.data.range_min; }>("range_min"),
    field<LidarScan, [](const LidarScan& s) { return s.data.range_max; }>("range_max"),

    field<IMUData, [](const IMUData& m) { return m.data.linear_acceleration[0]; }>(
        "linear_acceleration.x"),
    field<IMUData, [](const IMUData& m) { return m.data.linear_acceleration[1]; }>(
        "linear_acceleration.y"),
    field<IMUData, [](const IMUData& m) { return m.data.linear_acceleration[2]; }>(
        "linear_acceleration.z"),
    field<IMUData, [](const IMUData& m) { return m.data.angular_velocity[0]; }>(
        "angular_velocity.x"),
    field<IMUData, [](const IMUData& m) { return m.data.angular_velocity[1]; }>(
        "angular_velocity.y"),
    field<IMUData, [](const IMUData& m) { return m.data.angular_velocity[2]; }>(
        "angular_velocity.z"),
    field<IMUData, [](const IMUData& m) { return orientation_part(m.data.orientation, 0); }>(
        "orientation.x"),
    field<IMUData, [](const IMUData& m) { return orientation_part(m.data.orientation, 1); }>(
        "orientation.y"),
    field<IMUData, [](const IMUData& m) { return orientation_part(m.data.orientation, 2); }>(
        "orientation.z"),
    field<IMUData, [](const IMUData& m) { return orientation_part(m.data.orientation, 3); }>(
        "orientation.w"),
    field<IMUData,
          [](const IMUData& m) {
            const auto& q = m.data.orientation;
            return q ? yaw_of((*q)[0], (*q)[1], (*q)[2], (*q)[3]) : std::nan("");
          }>("yaw"),

    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.pose.x; }>(
        "pose.pose.position.x"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.pose.y; }>(
        "pose.pose.position.y"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.pose.z; }>(
        "pose.pose.position.z"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.pose.qx; }>(
        "pose.pose.orientation.x"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.pose.qy; }>(
        "pose.pose.orientation.y"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.pose.qz; }>(
        "pose.pose.orientation.z"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.pose.qw; }>(
        "pose.pose.orientation.w"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.twist_linear[0]; }>(
        "twist.twist.linear.x"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.twist_linear[1]; }>(
        "twist.twist.linear.y"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.twist_linear[2]; }>(
        "twist.twist.linear.z"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.twist_angular[0]; }>(
        "twist.twist.angular.x"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.twist_angular[1]; }>(
        "twist.twist.angular.y"),
    field<OdometryUpdate, [](const OdometryUpdate& o) { return o.data.twist_angular[2]; }>(
        "twist.twist.angular.z"),
    field<OdometryUpdate,
          [](const OdometryUpdate& o) {
            const Pose& p = o.data.pose;
            return yaw_of(p.qx, p.qy, p.qz, p.qw);
          }>("yaw"),
    field<OdometryUpdate,
          [](const OdometryUpdate& o) {
            return std::hypot(o.data.twist_linear[0], o.data.twist_linear[1]);
          }>("speed"),

    field<RobotPose, [](const RobotPose& p) { return p.pose.x; }>("pose.position.x"),
    field<RobotPose, [](const RobotPose& p) { return p.pose.y; }>("pose.position.y"),
    field<RobotPose, [](const RobotPose& p) { return p.pose.z; }>("pose.position.z"),
    field<RobotPose, [](const RobotPose& p) { return p.pose.qx; }>("pose.orientation.x"),
    field<RobotPose, [](const RobotPose& p) { return p.pose.qy; }>("pose.orientation.y"),
    field<RobotPose, [](const RobotPose& p) { return p.pose.qz; }>("pose.orientation.z"),
    field<RobotPose, [](const RobotPose& p) { return p.pose.qw; }>("pose.orientation.w"),
    field<RobotPose,
          [](const RobotPose& p) { return yaw_of(p.pose.qx, p.pose.qy, p.pose.qz, p.pose.qw); }>(
        "yaw"),
    field<RobotPose,
          [](const RobotPose& p) {
            return p.confidence ? static_cast<double>(*p.confidence) : std::nan("");
          }>("confidence"),

    field<CostmapUpdate, [](const CostmapUpdate& c) { return c.data.resolution; }>(
        "info.resolution"),
    field<CostmapUpdate, [](const CostmapUpdate& c) { return c.data.width; }>("info.width"),
    field<CostmapUpdate, [](const CostmapUpdate& c) { return c.data.height; }>("info.height"),
    field<CostmapUpdate, [](const CostmapUpdate& c) { return c.data.origin.x; }>(
        "info.origin.position.x"),
    field<CostmapUpdate, [](const CostmapUpdate& c) { return c.data.origin.y; }>(
        "info.origin.position.y"),
    field<CostmapUpdate, [](const CostmapUpdate& c) { return occupied_of(c.data); }>("occupied"),

    field<CameraFrame, [](const CameraFrame& c) { return c.data.width; }>("width"),
    field<CameraFrame, [](const CameraFrame& c) { return c.data.height; }>("height"),
};

// Short forms of nested paths: the prefix removed, for the kinds whose messages nest them.
std::string_view short_form(EventKind kind, std::string_view path, std::string& scratch) {
  const auto expand = [&](std::string_view head, std::string_view nested) {
    if (path.starts_with(head)) {
      scratch = std::string(nested) + std::string(path.substr(head.size()));
      return true;
    }
    return false;
  };
  if (kind == EventKind::kOdometryUpdate) {
    if (expand("pose.position.", "pose.pose.position.") ||
        expand("pose.orientation.", "pose.pose.orientation.") ||
        expand("twist.linear.", "twist.twist.linear.") ||
        expand("twist.angular.", "twist.twist.angular.")) {
      return scratch;
    }
  } else if (kind == EventKind::kRobotPose) {
    if (expand("pose.pose.position.", "pose.position.") ||
        expand("pose.pose.orientation.", "pose.orientation.")) {
      return scratch;
    }
  }
  return path;
}

template <class T>
struct ObservationField {
  std::string_view path;
  double (*read)(const T&);
};

// A battery's fields as sensor_msgs/msg/BatteryState names them (percentage a fraction 0..1).
constexpr std::array<ObservationField<BatteryReading>, 4> kBatteryFields = {{
    {"percentage", [](const BatteryReading& b) { return static_cast<double>(b.percentage); }},
    {"voltage", [](const BatteryReading& b) { return static_cast<double>(b.voltage); }},
    {"power_supply_status",
     [](const BatteryReading& b) { return static_cast<double>(b.power_supply_status); }},
    {"power_supply_health",
     [](const BatteryReading& b) { return static_cast<double>(b.power_supply_health); }},
}};

// A command's, as Twist names them; TwistStamped's "twist." prefix may be given too.
constexpr std::array<ObservationField<VelocityCommand>, 3> kCommandFields = {{
    {"linear.x", [](const VelocityCommand& v) { return v.linear_x; }},
    {"linear.y", [](const VelocityCommand& v) { return v.linear_y; }},
    {"angular.z", [](const VelocityCommand& v) { return v.angular_z; }},
}};

template <class T, size_t N>
bool read_observations(const std::array<ObservationField<T>, N>& fields,
                       const std::vector<T>& items, std::span<const uint32_t> positions,
                       std::string_view path, std::vector<int64_t>& times,
                       std::vector<double>& values) {
  const auto field = std::ranges::find(fields, path, &ObservationField<T>::path);
  if (field == fields.end()) return false;
  times.resize(positions.size());
  values.resize(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    times[i] = items[positions[i]].time_ns;
    values[i] = field->read(items[positions[i]]);
  }
  return true;
}

// Positions in `items` of each topic's, in their order (the observations are sorted by time).
template <class T>
std::vector<std::vector<uint32_t>> by_topic(const std::vector<T>& items, size_t topics) {
  std::vector<std::vector<uint32_t>> positions(topics);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].topic < topics) positions[items[i].topic].push_back(static_cast<uint32_t>(i));
  }
  return positions;
}

template <class T>
std::optional<uint32_t> latest_of(const std::vector<std::vector<uint32_t>>& of_topic,
                                  const std::vector<T>& items, uint32_t topic, int64_t time_ns) {
  return last_at_or_before(of_topic[topic], time_ns, [&](uint32_t i) { return items[i].time_ns; });
}

}  // namespace

TimeIndex::TimeIndex(const IncidentContext& context)
    : events_(context.events),
      observations_(context.observations),
      topic_events_(context.topics.size()),
      stale_after_(context.topics.size()),
      fixes_of_topic_(context.topics.size()) {
  std::vector<size_t> counts(context.topics.size(), 0);
  for (uint32_t topic : context.event_topics) ++counts[topic];
  for (size_t t = 0; t < counts.size(); ++t) topic_events_[t].reserve(counts[t]);
  for (size_t i = 0; i < context.event_topics.size(); ++i) {
    topic_events_[context.event_topics[i]].push_back(static_cast<uint32_t>(i));
  }
  for (size_t t = 0; t < context.topics.size(); ++t) {
    stale_after_[t] = gap_after_ns(context.topics[t].times_ns);
  }
  if (observations_ == nullptr) return;
  const size_t topics = context.topics.size();
  fixes_of_topic_ = by_topic(observations_->gnss, topics);
  batteries_of_topic_ = by_topic(observations_->batteries, topics);
  commands_of_topic_ = by_topic(observations_->velocity_commands, topics);
  const auto& batteries = observations_->batteries;
  status_since_.resize(batteries.size());
  for (const std::vector<uint32_t>& readings : batteries_of_topic_) {
    for (size_t k = 0; k < readings.size(); ++k) {
      const BatteryReading& b = batteries[readings[k]];
      const bool continues =
          k > 0 && batteries[readings[k - 1]].power_supply_status == b.power_supply_status;
      status_since_[readings[k]] = continues ? status_since_[readings[k - 1]] : b.time_ns;
    }
  }
  const auto& statuses = observations_->diagnostics;
  std::map<std::string_view, uint32_t> name_slot;
  name_of_status_.resize(statuses.size());
  for (size_t i = 0; i < statuses.size(); ++i) {
    const auto [slot, added] =
        name_slot.try_emplace(statuses[i].name, static_cast<uint32_t>(statuses_of_name_.size()));
    if (added) statuses_of_name_.emplace_back();
    statuses_of_name_[slot->second].push_back(static_cast<uint32_t>(i));
    name_of_status_[i] = slot->second;
  }
  std::vector<int64_t> times;
  for (const std::vector<uint32_t>& of_name : statuses_of_name_) {
    times.clear();
    for (uint32_t i : of_name) times.push_back(statuses[i].time_ns);
    name_stale_after_.push_back(gap_after_ns(times));
  }
}

int64_t TimeIndex::time_of(uint32_t event) const { return nanos_of(events_[event]); }

std::optional<uint32_t> TimeIndex::latest(uint32_t topic, int64_t time_ns) const {
  return last_at_or_before(topic_events_[topic], time_ns,
                           [&](uint32_t e) { return nanos_of(events_[e]); });
}

std::optional<uint32_t> TimeIndex::latest_fix(uint32_t topic, int64_t time_ns) const {
  if (observations_ == nullptr) return std::nullopt;
  return latest_of(fixes_of_topic_, observations_->gnss, topic, time_ns);
}

std::optional<uint32_t> TimeIndex::latest_battery(uint32_t topic, int64_t time_ns) const {
  if (observations_ == nullptr) return std::nullopt;
  return latest_of(batteries_of_topic_, observations_->batteries, topic, time_ns);
}

std::optional<uint32_t> TimeIndex::latest_command(uint32_t topic, int64_t time_ns) const {
  if (observations_ == nullptr) return std::nullopt;
  return latest_of(commands_of_topic_, observations_->velocity_commands, topic, time_ns);
}

std::vector<std::string_view> TimeIndex::observation_fields(uint32_t topic) const {
  std::vector<std::string_view> paths;
  if (observations_ == nullptr) return paths;
  if (!batteries_of_topic_[topic].empty()) {
    for (const auto& field : kBatteryFields) paths.push_back(field.path);
  } else if (!commands_of_topic_[topic].empty()) {
    for (const auto& field : kCommandFields) paths.push_back(field.path);
  }
  return paths;
}

bool TimeIndex::observation_series(uint32_t topic, std::string_view path,
                                   std::vector<int64_t>& times, std::vector<double>& values) const {
  if (observations_ == nullptr) return false;
  if (!batteries_of_topic_[topic].empty()) {
    return read_observations(kBatteryFields, observations_->batteries, batteries_of_topic_[topic],
                             path, times, values);
  }
  if (path.starts_with("twist.")) path.remove_prefix(6);
  return !commands_of_topic_[topic].empty() &&
         read_observations(kCommandFields, observations_->velocity_commands,
                           commands_of_topic_[topic], path, times, values);
}

std::optional<int64_t> TimeIndex::diagnostic_stale_after_ns(uint32_t status) const {
  return name_stale_after_[name_of_status_[status]];
}

size_t TimeIndex::logs_until(int64_t time_ns) const {
  if (observations_ == nullptr) return 0;
  const auto& logs = observations_->logs;
  return static_cast<size_t>(
      std::upper_bound(logs.begin(), logs.end(), time_ns,
                       [](int64_t time, const LogEntry& log) { return time < log.time_ns; }) -
      logs.begin());
}

std::vector<uint32_t> TimeIndex::diagnostics_at(int64_t time_ns) const {
  std::vector<uint32_t> found;
  for (const std::vector<uint32_t>& statuses : statuses_of_name_) {
    const auto last = last_at_or_before(
        statuses, time_ns, [&](uint32_t i) { return observations_->diagnostics[i].time_ns; });
    if (last) found.push_back(*last);
  }
  return found;
}

std::optional<size_t> closest_return(const LidarData& scan) {
  const ValidRange valid = valid_range(scan);
  std::optional<size_t> best;
  for (size_t i = 0; i < scan.ranges.size(); ++i) {
    if (valid(scan.ranges[i]) && (!best || scan.ranges[i] < scan.ranges[*best])) best = i;
  }
  return best;
}

JsonValue::Object reading_of(const MissionEvent& event) {
  if (const auto* scan = event.get_if<kind::LidarScan>()) {
    const LidarData& d = scan->data;
    const auto closest = closest_return(d);
    return {{"frame_id", d.frame_id},
            {"count", static_cast<uint64_t>(d.ranges.size())},
            {"angle_min", static_cast<double>(d.min_angle)},
            {"angle_max", static_cast<double>(d.max_angle)},
            {"angle_increment", static_cast<double>(d.angle_increment)},
            {"range_min", static_cast<double>(d.range_min)},
            {"range_max", static_cast<double>(d.range_max)},
            {"closest", closest ? JsonValue(static_cast<double>(d.ranges[*closest])) : nullptr},
            {"bearing", closest ? JsonValue(bearing_of(d, *closest)) : nullptr}};
  }
  if (const auto* odom = event.get_if<kind::OdometryUpdate>()) {
    const Odometry& d = odom->data;
    return {{"frame_id", d.frame_id},
            {"child_frame_id", d.child_frame_id},
            {"pose", pose_reading(d.pose)},
            {"linear", triple(d.twist_linear)},
            {"angular", triple(d.twist_angular)}};
  }
  if (const auto* pose = event.get_if<kind::RobotPose>()) {
    return {{"pose", pose_reading(pose->pose)},
            {"confidence",
             pose->confidence ? JsonValue(static_cast<double>(*pose->confidence)) : nullptr}};
  }
  if (const auto* imu = event.get_if<kind::IMUData>()) {
    const auto& d = imu->data;
    JsonValue orientation = nullptr;
    if (d.orientation) {
      const Quadruple& q = *d.orientation;
      orientation = JsonValue::Array{q[0], q[1], q[2], q[3]};
    }
    return {{"frame_id", d.frame_id},
            {"linear_acceleration", triple(d.linear_acceleration)},
            {"angular_velocity", triple(d.angular_velocity)},
            {"orientation", std::move(orientation)}};
  }
  if (const auto* costmap = event.get_if<kind::CostmapUpdate>()) {
    const Costmap& d = costmap->data;
    return {{"frame_id", d.frame_id},
            {"resolution", static_cast<double>(d.resolution)},
            {"width", static_cast<uint64_t>(d.width)},
            {"height", static_cast<uint64_t>(d.height)},
            {"origin", pose_reading(d.origin)},
            {"occupied", occupied_of(d)}};
  }
  if (const auto* camera = event.get_if<kind::CameraFrame>()) {
    const auto& d = camera->data;
    return {{"frame_id", d.frame_id},
            {"width", static_cast<uint64_t>(d.width)},
            {"height", static_cast<uint64_t>(d.height)},
            {"encoding", d.encoding}};
  }
  if (const auto* decision = event.get_if<kind::NavigationDecision>()) {
    return {{"decision_type", decision->decision_type}};
  }
  return {};
}

std::optional<FieldReader> series_field(EventKind kind, std::string_view path) {
  std::string scratch;
  const std::string_view wanted = short_form(kind, path, scratch);
  for (const FieldEntry& entry : kFields) {
    if (entry.kind == kind && entry.path == wanted) return entry.read;
  }
  return std::nullopt;
}

void read_series(std::span<const MissionEvent> events, std::span<const uint32_t> positions,
                 FieldReader read, double* out) {
  // Bodies live apart from their events: asking for the ones a few steps ahead keeps the walk
  // from waiting on each in turn.
  constexpr size_t kAhead = 16;
  const auto body_of = [&](size_t i) {
    return events[positions[i]].visit_body(
        [](const auto& body) { return static_cast<const void*>(&body); });
  };
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i + kAhead < positions.size()) __builtin_prefetch(body_of(i + kAhead));
    out[i] = read(events[positions[i]]);
  }
}

std::vector<std::string_view> series_fields(EventKind kind) {
  std::vector<std::string_view> paths;
  for (const FieldEntry& entry : kFields) {
    if (entry.kind == kind) paths.push_back(entry.path);
  }
  return paths;
}

}  // namespace vantorel::core
