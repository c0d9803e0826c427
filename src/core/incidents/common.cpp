#include "core/incidents/common.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/incidents/replay.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

int64_t event_ns(const MissionEvent& event) {
  const Int128 total = event.timestamp().total_nanos();
  constexpr Int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr Int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(total, kMin, kMax));
}

std::string seconds_text(int64_t ns, int decimals) {
  return number::fixed(to_seconds(ns), decimals);
}

uint64_t stable_hash(std::initializer_list<std::string_view> parts) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::string_view part : parts) {
    for (char c : part) {
      hash ^= static_cast<uint8_t>(c);
      hash *= 0x100000001b3ULL;
    }
    hash ^= 0;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (size_t i = 16; i-- > 0; value >>= 4) out[i] = kDigits[value & 0xf];
  return out;
}

std::optional<int64_t> first_time_ns(const IncidentContext& context) {
  std::optional<int64_t> first;
  for (const TopicTimeline& topic : context.topics) {
    if (!topic.times_ns.empty())
      first = std::min(first.value_or(topic.times_ns.front()), topic.times_ns.front());
  }
  return first;
}

bool is_sensor(const TopicTimeline& topic) {
  // A pose is a localizer's estimate, made when its inputs allow: not a measurement.
  return (topic.kind.has_value() && *topic.kind != EventKind::kRobotPose) || topic.became == "gnss";
}

std::string_view lower_severity(std::string_view severity) {
  if (severity == "critical") return "high";
  if (severity == "high") return "medium";
  return "low";
}

size_t index_at_or_after(std::span<const int64_t> times, int64_t t) {
  return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}
size_t index_after(std::span<const int64_t> times, int64_t t) {
  return static_cast<size_t>(std::upper_bound(times.begin(), times.end(), t) - times.begin());
}
uint64_t count_in(std::span<const int64_t> times, int64_t from, int64_t to) {
  if (to < from) return 0;
  return index_after(times, to) - index_at_or_after(times, from);
}

int64_t median_period(std::span<const int64_t> times) {
  if (times.size() < 2) return 0;
  std::vector<int64_t> periods;
  periods.reserve(times.size() - 1);
  for (size_t i = 1; i < times.size(); ++i) periods.push_back(minus(times[i], times[i - 1]));
  const auto middle = periods.begin() + static_cast<ptrdiff_t>(periods.size() / 2);
  std::nth_element(periods.begin(), middle, periods.end());
  return *middle;
}

double length(double x, double y) { return std::sqrt(x * x + y * y); }
double distance(Position a, Position b) { return length(a.x - b.x, a.y - b.y); }

std::optional<Position> position_of(const MissionEvent& event) {
  if (const auto* odometry = event.get_if<kind::OdometryUpdate>()) {
    return Position{odometry->data.pose.x, odometry->data.pose.y};
  }
  if (const auto* pose = event.get_if<kind::RobotPose>())
    return Position{pose->pose.x, pose->pose.y};
  return std::nullopt;
}

std::vector<std::optional<uint32_t>> position_topics(const IncidentContext& context,
                                                     std::vector<uint32_t>& robot_of_topic) {
  std::vector<std::string_view> robots;
  robot_of_topic.assign(context.topics.size(), 0);
  for (size_t t = 0; t < context.topics.size(); ++t) {
    const std::string_view robot = context.topics[t].robot;
    auto found = std::find(robots.begin(), robots.end(), robot);
    if (found == robots.end()) found = robots.insert(robots.end(), robot);
    robot_of_topic[t] = static_cast<uint32_t>(found - robots.begin());
  }
  std::vector<std::optional<uint32_t>> chosen(robots.size());
  for (EventKind kind : {EventKind::kOdometryUpdate, EventKind::kRobotPose}) {
    for (size_t t = 0; t < context.topics.size(); ++t) {
      auto& slot = chosen[robot_of_topic[t]];
      if (!slot && context.topics[t].kind == kind) slot = static_cast<uint32_t>(t);
    }
  }
  return chosen;
}

// ---- Words ----------------------------------------------------------------------------------

namespace {
std::vector<std::string_view> words_of(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kCommon = {
      "raw", "data", "msg", "msgs", "out", "topic", "node", "robot", "ros"};
  std::vector<std::string_view> words;
  size_t begin = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool separator =
        i == text.size() || text[i] == '/' || text[i] == '.' || text[i] == '_' || text[i] == '-';
    if (!separator) continue;
    const std::string_view word = text.substr(begin, i - begin);
    if (word.size() >= 3 && std::find(kCommon.begin(), kCommon.end(), word) == kCommon.end()) {
      words.push_back(word);
    }
    begin = i + 1;
  }
  return words;
}
}  // namespace

Words::Words(const IncidentContext& context, const IncidentSettings& settings)
    : context_(context), settings_(settings) {
  if (context.observations == nullptr) return;
  for (const LogEntry& log : context.observations->logs) {
    if (log.node.empty()) continue;
    if (std::find(nodes_.begin(), nodes_.end(), log.node) == nodes_.end()) {
      nodes_.push_back(log.node);
    }
  }
}

std::string_view Words::topic_name(std::optional<uint32_t> topic) const {
  if (!topic || *topic >= context_.topics.size()) return "(no topic)";
  return context_.topics[*topic].name;
}

std::string Words::node_name(std::string_view logger) {
  std::string name(logger);
  std::replace(name.begin(), name.end(), '.', '/');
  if (name.empty() || name.front() != '/') name.insert(name.begin(), '/');
  return name;
}

std::vector<std::string> Words::related_nodes(
    std::string_view topic, int64_t start, int64_t end,
    std::initializer_list<std::string_view> keywords) const {
  std::vector<std::string> chosen;
  const auto add = [&](const std::string& logger) {
    std::string name = node_name(logger);
    if (chosen.size() < 3 && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
      chosen.push_back(std::move(name));
    }
  };
  if (context_.observations != nullptr) {
    const auto& logs = context_.observations->logs;  // ascending time
    auto it = std::lower_bound(logs.begin(), logs.end(), minus(start, settings_.why_window_ns),
                               [](const LogEntry& log, int64_t t) { return log.time_ns < t; });
    for (; it != logs.end() && it->time_ns <= end; ++it) {
      if (it->level >= 30 && !it->node.empty()) add(it->node);
    }
  }
  const std::vector<std::string_view> topic_words = words_of(topic);
  for (const std::string& node : nodes_) {
    const std::vector<std::string_view> node_words = words_of(node);
    bool match = false;
    for (std::string_view w : node_words) {
      match = match || std::find(topic_words.begin(), topic_words.end(), w) != topic_words.end();
      for (std::string_view k : keywords) match = match || w == k;
    }
    if (match) add(node);
  }
  return chosen;
}

std::optional<std::string_view> Words::command_topic(std::string_view robot) const {
  std::optional<std::string_view> any;
  for (const TopicTimeline& topic : context_.topics) {
    const bool command = topic.type.ends_with("/Twist") || topic.type.ends_with("/TwistStamped") ||
                         topic.name.ends_with("cmd_vel");
    if (!command) continue;
    if (topic.robot == robot) return topic.name;
    if (!any) any = topic.name;
  }
  return any;
}

std::vector<std::string_view> Words::topics_of_kind(EventKind kind, std::string_view robot) const {
  std::vector<std::string_view> names;
  for (const TopicTimeline& topic : context_.topics) {
    if (topic.kind == kind && topic.robot == robot) names.push_back(topic.name);
  }
  return names;
}

bool Words::has_topic(std::string_view name) const {
  return std::any_of(context_.topics.begin(), context_.topics.end(),
                     [&](const TopicTimeline& t) { return t.name == name; });
}

std::string shell_word(std::string_view text) {
  const bool safe = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (safe) return std::string(text);
  std::string quoted(1, '\'');
  for (char c : text) {
    if (c == '\'') {
      quoted.append("'\"'\"'");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

void add_node_steps(std::vector<std::string>& actions, const std::vector<std::string>& nodes) {
  for (const std::string& node : nodes) {
    actions.push_back(on_robot("ros2 node info " + shell_word(node)));
  }
}

}  // namespace vantorel::core::incidents
