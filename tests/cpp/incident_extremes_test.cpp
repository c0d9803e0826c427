// Incident rules on recordings a hostile or broken writer makes: times at the ends of int64 and
// readings that are not finite. Each case once gave a wrong incident or a wrapped number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/incidents.h"
#include "core/incidents/common.h"

namespace vantorel::core {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kBase = int64_t{1'700'000'000} * kNanosPerSecond;
constexpr int64_t kMs = 1'000'000;
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(IncidentTimeArithmetic, SaturatesAtTheEndsOfInt64) {
  using namespace incidents;
  struct Case {
    int64_t got, want;
  };
  const Case cases[] = {
      {plus(kMax, 1), kMax},
      {plus(kMin, -1), kMin},
      {plus(kBase, -kBase), 0},
      {minus(kMin, 2'000'000'000), kMin},
      {minus(kMax, kMin), kMax},
      {minus(kMin, kMax), kMin},
      {minus(kBase, kBase - 5), 5},
      {multiplied(3, kMax / 2), kMax},
      {multiplied(-3, kMax / 2), kMin},
      {multiplied(kMin, -1), kMax},
      {magnitude(kMin), kMax},
      {magnitude(-7), 7},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
  EXPECT_EQ(apart_ns(kMin, kMax), std::numeric_limits<uint64_t>::max());
  EXPECT_DOUBLE_EQ(seconds_between(kMin, kMax), 18446744073.709551615);
}

// A small recording: topics, their events and the observations beside them.
class Recording {
 public:
  uint32_t topic(std::string name, std::string type, std::optional<EventKind> kind,
                 std::string became) {
    names_.push_back({std::move(name), std::move(type), kind, std::move(became), {}});
    return static_cast<uint32_t>(names_.size() - 1);
  }
  template <class Body>
  void event(uint32_t topic, int64_t ns, Body body) {
    body.robot_id = "robot";
    events_.push_back(MissionEvent::make(UtcTimestamp::from_unix_nanos(ns), body));
    event_topics_.push_back(topic);
    names_[topic].times.push_back(ns);
  }
  void time(uint32_t topic, int64_t ns) { names_[topic].times.push_back(ns); }
  Observations observations;

  // Events and times are added in ascending time.
  std::vector<Incident> incidents() {
    timelines_.clear();
    for (const Topic& t : names_) {
      timelines_.push_back(
          {t.name, t.type, "robot", t.kind, t.times, t.became, t.kind.has_value()});
    }
    context_ = {"rec", timelines_, events_, event_topics_, &observations};
    return find_incidents(context_);
  }
  const IncidentContext& context() const { return context_; }

 private:
  struct Topic {
    std::string name, type;
    std::optional<EventKind> kind;
    std::string became;
    std::vector<int64_t> times;
  };
  std::vector<Topic> names_;
  std::vector<MissionEvent> events_;
  std::vector<uint32_t> event_topics_;
  std::vector<TopicTimeline> timelines_;
  IncidentContext context_;
};

kind::OdometryUpdate odometry(double x, double yaw_rate = 0) {
  kind::OdometryUpdate o;
  o.data.frame_id = "odom";
  o.data.pose.x = x;
  o.data.pose.qw = 1;
  o.data.twist_angular = {0, 0, yaw_rate};
  return o;
}

uint32_t odometry_topic(Recording& r) {
  return r.topic("/odom", "nav_msgs/msg/Odometry", EventKind::kOdometryUpdate, "odometry_update");
}

std::vector<std::string> kinds_of(const std::vector<Incident>& incidents) {
  std::vector<std::string> kinds;
  for (const Incident& i : incidents) kinds.push_back(i.kind);
  return kinds;
}

// Broken readings are no evidence: each recording would, read as numbers, make an incident.
struct BrokenCase {
  const char* name;
  std::function<void(Recording&)> make;
};

TEST(IncidentExtremes, NonFiniteReadingsMakeNoIncident) {
  const BrokenCase cases[] = {
      {"a yaw rate flipping between the infinities",
       [](Recording& r) {
         const uint32_t odom = odometry_topic(r);
         for (int64_t ms = 0; ms < 3'000; ms += 100) {
           r.event(odom, kBase + ms * kMs, odometry(0, (ms / 100) % 2 ? -kInf : kInf));
         }
       }},
      {"commands of an infinite speed to a robot standing still",
       [](Recording& r) {
         const uint32_t odom = odometry_topic(r);
         const uint32_t cmd =
             r.topic("/cmd_vel", "geometry_msgs/msg/Twist", std::nullopt, "velocity_command");
         for (int64_t ms = 0; ms < 5'000; ms += 100) {
           r.event(odom, kBase + ms * kMs, odometry(0));
           r.time(cmd, kBase + ms * kMs + 10 * kMs);
           r.observations.velocity_commands.push_back(
               {kBase + ms * kMs + 10 * kMs, cmd, kInf, 0, 0});
         }
       }},
  };
  for (const BrokenCase& c : cases) {
    Recording r;
    c.make(r);
    EXPECT_EQ(kinds_of(r.incidents()), std::vector<std::string>{}) << c.name;
  }
}

// A gap in a steady topic of a recording whose other topic spoke once at the start of int64:
// the replay step's offsets stay the distances they are, not wrapped negative.
TEST(IncidentExtremes, ReplayStepsOfTimesFarApartDoNotWrap) {
  Recording r;
  const uint32_t far = r.topic("/chatter", "std_msgs/msg/String", std::nullopt, "skipped");
  const uint32_t odom = odometry_topic(r);
  r.time(far, kMin + 1);
  for (int64_t ms = 0; ms < 20'000; ms += 100) {
    if (ms > 8'000 && ms < 12'000) continue;
    r.event(odom, kBase + ms * kMs, odometry(0));
  }
  const std::vector<Incident> incidents = r.incidents();
  ASSERT_EQ(kinds_of(incidents), std::vector<std::string>{"topic_gap"});
  bool replayed = false;
  for (const std::string& action : incidents[0].actions) {
    if (!action.starts_with("replay: ")) continue;
    replayed = true;
    EXPECT_NE(action.find("--start-offset 10923372042.9 --playback-duration 8.0 "),
              std::string::npos)
        << action;
  }
  EXPECT_TRUE(replayed);
  // The evidence around it measures the same distances.
  const JsonValue evidence = why(r.context(), incidents[0]);
  EXPECT_TRUE(std::holds_alternative<JsonValue::Object>(evidence.storage()));
}

}  // namespace
}  // namespace vantorel::core
