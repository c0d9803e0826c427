// Helpers every incident rule shares: times, ids, positions, and the words and steps that
// name the topics and nodes of a recording.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.h"
#include "core/incidents.h"

namespace vantorel::core::incidents {

inline double to_seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }
// Sums and differences of times held at the ends of int64: a hostile recording's times may lie
// anywhere in it.
inline int64_t plus(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}
inline int64_t minus(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return difference;
}
inline int64_t multiplied(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max()
                              : std::numeric_limits<int64_t>::min();
  }
  return product;
}
// |v|, the most negative value held at the largest.
inline int64_t magnitude(int64_t v) {
  return v == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                  : (v < 0 ? -v : v);
}
// How far apart two times are, exactly.
inline uint64_t apart_ns(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}
// Seconds from one time to another, however far apart.
inline double seconds_between(int64_t from, int64_t to) {
  return static_cast<double>(static_cast<Int128>(to) - from) / 1e9;
}
int64_t event_ns(const MissionEvent& event);
std::string seconds_text(int64_t ns, int decimals = 2);
// A name or a text as one shell word, quoted as Python's shlex.quote quotes it (as it is when
// it has only safe characters), so that a step can be pasted into a shell whatever the name.
std::string shell_word(std::string_view text);

// FNV-1a over the parts, each followed by a zero byte so that ("ab","c") differs from ("a","bc").
uint64_t stable_hash(std::initializer_list<std::string_view> parts);
std::string hex16(uint64_t value);

// Topics whose silence is a sensor's: event kinds but poses, and satellite fixes.
bool is_sensor(const TopicTimeline& topic);
std::string_view lower_severity(std::string_view severity);

size_t index_at_or_after(std::span<const int64_t> times, int64_t t);
size_t index_after(std::span<const int64_t> times, int64_t t);
uint64_t count_in(std::span<const int64_t> times, int64_t from, int64_t to);  // [from, to]
// The median of the gaps between ascending times; 0 with fewer than two.
int64_t median_period(std::span<const int64_t> times);

// The recording's first receive time; none when no topic has a message.
std::optional<int64_t> first_time_ns(const IncidentContext& context);

struct Position {
  double x = 0, y = 0;
};
double length(double x, double y);
double distance(Position a, Position b);
// The position an odometry or pose event holds.
std::optional<Position> position_of(const MissionEvent& event);

// Per robot (robots numbered in first-seen order, robot_of_topic filled): the topic its
// position comes from (first odometry topic, else first pose topic).
std::vector<std::optional<uint32_t>> position_topics(const IncidentContext& context,
                                                     std::vector<uint32_t>& robot_of_topic);

class Words {
 public:
  Words(const IncidentContext& context, const IncidentSettings& settings);

  std::string_view topic_name(std::optional<uint32_t> topic) const;
  // A logger name as the node's name: "robot_1.lidar" is /robot_1/lidar.
  static std::string node_name(std::string_view logger);
  // Nodes of /rosout that complained around the span or whose names share a word with the
  // topic or the kind's usual nodes; at most three, in first-seen order.
  std::vector<std::string> related_nodes(std::string_view topic, int64_t start, int64_t end,
                                         std::initializer_list<std::string_view> keywords) const;
  // A topic of the bag that carries velocity commands, preferring the robot's own.
  std::optional<std::string_view> command_topic(std::string_view robot) const;
  std::vector<std::string_view> topics_of_kind(EventKind kind, std::string_view robot) const;
  bool has_topic(std::string_view name) const;

 private:
  const IncidentContext& context_;
  const IncidentSettings& settings_;
  std::vector<std::string> nodes_;
};

void add_node_steps(std::vector<std::string>& actions, const std::vector<std::string>& nodes);

}  // namespace vantorel::core::incidents
