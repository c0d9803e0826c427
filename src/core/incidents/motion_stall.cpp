// motion_stall: the robot is commanded to move and does not. A velocity command asks for
// motion when its speed is at least stall_command_m_s (or, turning in place, its yaw rate at
// least stall_turn_rad_s); it holds for command_hold_ns. At each odometry sample of the robot
// under such a command, the measured speed (the odometry's twist where the driver fills it in,
// else its track over speed_span_ns) and yaw rate (the odometry's twist and the IMU's over the
// last 0.1 s, the larger) are compared with what was asked: under stall_measured_fraction of it is
// a stall. Stalled samples in a row are one episode, reported from min_stall_ns on. Severity
// "high".
#include <algorithm>
#include <cmath>
#include <map>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

// The IMU's samples this close before an odometry sample count for it: the largest rate of a
// few samples, so that one noisy reading neither makes nor hides a stall.
constexpr int64_t kImuSpan = 100'000'000;

struct Sample {
  int64_t time_ns = 0;
  double x = 0, y = 0;
  double speed = 0, yaw_rate = 0;  // from the twist
};

struct RobotMotion {
  std::optional<uint32_t> odometry_topic;
  std::vector<Sample> odometry;
  std::vector<std::pair<int64_t, double>> imu_yaw_rate;
  bool twist_reported = false;  // some sample's twist is not zero: the driver fills it in
};

// The robot's command topic: the one named .../cmd_vel, else the busiest.
std::optional<uint32_t> command_topic(const Analysis& a, std::string_view robot) {
  std::optional<uint32_t> chosen;
  for (uint32_t t = 0; t < a.topic_count(); ++t) {
    const TopicTimeline& topic = *a.timeline(t);
    if (topic.became != "velocity_command" || topic.robot != robot) continue;
    const bool named = topic.name.ends_with("/cmd_vel");
    const bool chosen_named = chosen && a.timeline(*chosen)->name.ends_with("/cmd_vel");
    if (!chosen || (named && !chosen_named) ||
        (named == chosen_named && topic.times_ns.size() > a.timeline(*chosen)->times_ns.size())) {
      chosen = t;
    }
  }
  return chosen;
}

double imu_rate_near(const RobotMotion& m, int64_t t, int64_t span) {
  const auto from = std::lower_bound(
      m.imu_yaw_rate.begin(), m.imu_yaw_rate.end(), minus(t, span),
      [](const std::pair<int64_t, double>& sample, int64_t at) { return sample.first < at; });
  double largest = 0;
  for (auto it = from; it != m.imu_yaw_rate.end() && it->first <= t; ++it) {
    largest = std::max(largest, std::abs(it->second));
  }
  return largest;
}

struct Stall {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t samples = 0;
  double asked_speed = 0, asked_turn = 0, measured_speed = 0, measured_turn = 0;
};

void report(const Analysis& a, uint32_t command, std::optional<uint32_t> odometry, const Stall& e,
            std::vector<Incident>& out) {
  const IncidentSettings& s = a.settings();
  if (minus(e.end_ns, e.start_ns) < s.min_stall_ns) return;
  Incident incident = a.make("motion_stall", odometry ? odometry : command, e.start_ns, e.end_ns);
  incident.severity = "high";
  incident.count = e.samples;
  incident.evidence["commanded_m_s"] = e.asked_speed;
  incident.evidence["commanded_rad_s"] = e.asked_turn;
  incident.evidence["measured_m_s"] = e.measured_speed;
  incident.evidence["measured_rad_s"] = e.measured_turn;
  const std::string command_name(a.words().topic_name(command));
  const bool turning = e.asked_speed < s.stall_command_m_s;
  const std::string asked = turning ? number::reading(e.asked_turn, 2) + " rad/s"
                                    : number::reading(e.asked_speed, 2) + " m/s";
  const std::string measured = turning ? number::reading(e.measured_turn, 2) + " rad/s"
                                       : number::reading(e.measured_speed, 2) + " m/s";
  const std::string duration = seconds_text(minus(e.end_ns, e.start_ns), 1);
  incident.summary = command_name + " asked for " + asked + " for " + duration +
                     " s while the robot measured at most " + measured;
  incident.explanation = std::string("The commands on ") + command_name + " asked the robot to " +
                         (turning ? "turn at " : "drive at ") + asked + ", but " +
                         (odometry ? a.topic_text(odometry) : std::string("the odometry")) +
                         " and the IMU measured at most " + measured + " for " + duration +
                         " s: the drive did not follow its commands.";
  std::vector<std::string> drive;
  if (const Observations* o = a.context().observations) {
    for (const DiagnosticStatus& d : o->diagnostics) {
      if (d.time_ns < minus(e.start_ns, 1'000'000'000) || d.time_ns > e.end_ns || d.level == 0)
        continue;
      std::string line = std::string("diagnostic \"") + d.name + "\" " +
                         (d.level == 1 ? "WARN" : "ERROR") +
                         (d.message.empty() ? "" : std::string(": ") + d.message);
      if (std::find(drive.begin(), drive.end(), line) == drive.end() && drive.size() < 2) {
        drive.push_back(std::move(line));
      }
    }
  }
  for (std::string& line : log_lines(a, minus(e.start_ns, 1'000'000'000), e.end_ns, 2)) {
    drive.push_back(std::string("log ") + line);
  }
  if (drive.empty()) {
    incident.explanation += " The bag holds no diagnostic or log line of the drive at that time.";
  } else {
    incident.explanation += " The bag says meanwhile:";
    for (const std::string& line : drive) incident.explanation += std::string(" ") + line + ";";
    incident.explanation.back() = '.';
    incident.evidence["drive"] = JsonValue::Array(drive.begin(), drive.end());
  }
  std::vector<std::string_view> topics{a.words().topic_name(command)};
  if (odometry) topics.push_back(a.words().topic_name(odometry));
  add_recording_steps(a, e.start_ns, e.end_ns, topics, incident.actions);
  incident.actions.push_back(on_robot("check the motor driver and its emergency stop"));
  if (odometry)
    incident.actions.push_back(
        on_robot(std::string("ros2 topic echo ") + shell_word(a.topic_text(odometry))));
  out.push_back(std::move(incident));
}

void find(const Analysis& a, std::vector<Incident>& out) {
  const IncidentContext& c = a.context();
  if (c.observations == nullptr || c.observations->velocity_commands.empty()) return;
  const IncidentSettings& s = a.settings();
  std::map<std::string_view, RobotMotion> robots;
  for (size_t i = 0; i < c.events.size() && i < c.event_topics.size(); ++i) {
    const uint32_t topic = c.event_topics[i];
    if (topic >= a.topic_count()) continue;
    RobotMotion& m = robots[a.timeline(topic)->robot];
    if (const auto* odom = c.events[i].get_if<kind::OdometryUpdate>()) {
      if (!m.odometry_topic) m.odometry_topic = topic;
      if (*m.odometry_topic != topic) continue;
      const Odometry& d = odom->data;
      m.odometry.push_back({event_ns(c.events[i]), d.pose.x, d.pose.y,
                            length(d.twist_linear[0], d.twist_linear[1]),
                            std::abs(d.twist_angular[2])});
      m.twist_reported =
          m.twist_reported || m.odometry.back().speed > 0 || m.odometry.back().yaw_rate > 0;
    } else if (const auto* imu = c.events[i].get_if<kind::IMUData>()) {
      m.imu_yaw_rate.emplace_back(event_ns(c.events[i]), imu->data.angular_velocity[2]);
    }
  }
  const auto& commands = c.observations->velocity_commands;
  for (auto& [robot, m] : robots) {
    const std::optional<uint32_t> command = command_topic(a, robot);
    if (!command || m.odometry.empty()) continue;
    std::vector<const VelocityCommand*> own;
    for (const VelocityCommand& v : commands) {
      // A command of no finite speed is a broken message, asking for nothing.
      const bool finite =
          std::isfinite(length(v.linear_x, v.linear_y)) && std::isfinite(v.angular_z);
      if (v.topic == *command && finite) own.push_back(&v);
    }
    std::optional<Stall> open;
    size_t next = 0, behind = 0;
    for (const Sample& sample : m.odometry) {
      while (next < own.size() && own[next]->time_ns <= sample.time_ns) ++next;
      while (m.odometry[behind].time_ns < minus(sample.time_ns, s.speed_span_ns)) ++behind;
      bool stalled = false;
      double asked_speed = 0, asked_turn = 0, speed = 0, turn = 0;
      if (next > 0 && minus(sample.time_ns, own[next - 1]->time_ns) <= s.command_hold_ns) {
        const VelocityCommand& v = *own[next - 1];
        asked_speed = length(v.linear_x, v.linear_y);
        asked_turn = std::abs(v.angular_z);
        const Sample& before = m.odometry[behind];
        const double span = seconds_between(before.time_ns, sample.time_ns);
        const double track_speed =
            span > 0 ? length(sample.x - before.x, sample.y - before.y) / span : 0.0;
        speed = m.twist_reported ? sample.speed : track_speed;
        turn = std::max(sample.yaw_rate, imu_rate_near(m, sample.time_ns, kImuSpan));
        const double f = s.stall_measured_fraction;
        if (asked_speed >= s.stall_command_m_s) {
          stalled = speed < f * asked_speed;
        } else if (asked_turn >= s.stall_turn_rad_s) {
          stalled = turn < f * asked_turn;
        }
      }
      if (!stalled) {
        if (open) report(a, *command, m.odometry_topic, *open, out);
        open.reset();
        continue;
      }
      if (!open) open = Stall{sample.time_ns, sample.time_ns, 0, 0, 0, 0, 0};
      open->end_ns = sample.time_ns;
      ++open->samples;
      open->asked_speed = std::max(open->asked_speed, asked_speed);
      open->asked_turn = std::max(open->asked_turn, asked_turn);
      open->measured_speed = std::max(open->measured_speed, speed);
      open->measured_turn = std::max(open->measured_turn, turn);
    }
    if (open) report(a, *command, m.odometry_topic, *open, out);
  }
}

}  // namespace

const Rule& motion_stall_rule() {
  static const AnalysisRule rule("motion_stall", "high", find);
  return rule;
}

}  // namespace vantorel::core::incidents
