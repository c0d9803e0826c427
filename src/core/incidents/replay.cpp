#include "core/incidents/replay.h"

#include <algorithm>

#include "core/incidents/common.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

void add_recording_steps(const Analysis& a, int64_t start, int64_t end,
                         std::span<const std::string_view> topics,
                         std::vector<std::string>& actions) {
  int64_t first = first_time_ns(a.context()).value_or(start);
  if (a.context().bag_start_ns) first = std::min(first, *a.context().bag_start_ns);
  const int64_t from = std::max(first, minus(start, kReplayMargin));
  std::string replay = std::string("replay: ros2 bag play ") + std::string(kBagToken) +
                       " --start-offset " + number::fixed(seconds_between(first, from), 1) +
                       " --playback-duration " +
                       number::fixed(seconds_between(from, plus(end, kReplayMargin)), 1);
  if (!topics.empty()) {
    replay += " --topics";
    for (std::string_view topic : topics) replay += std::string(" ") + shell_word(topic);
  }
  actions.push_back(std::move(replay));
  actions.push_back(std::string("evidence: vantorel why ") + std::string(kBagToken) + " " +
                    number::fixed(to_seconds(start), 3));
}

std::string on_robot(std::string_view step) {
  return std::string("on the robot: ") + std::string(step);
}

std::vector<std::string> log_lines(const Analysis& a, int64_t from, int64_t to, size_t limit) {
  std::vector<std::string> lines;
  const Observations* observations = a.context().observations;
  if (observations == nullptr) return lines;
  const auto& logs = observations->logs;
  auto it = std::lower_bound(logs.begin(), logs.end(), from,
                             [](const LogEntry& log, int64_t t) { return log.time_ns < t; });
  for (; it != logs.end() && it->time_ns <= to && lines.size() < limit; ++it) {
    if (it->level < 30) continue;
    std::string line = Words::node_name(it->node) + ": " + it->message;
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  return lines;
}

}  // namespace vantorel::core::incidents
