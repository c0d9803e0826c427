// Steps on the recording itself, which come before any check on the robot: replaying the
// incident's window and asking for its evidence. "{BAG}" stands for the bag's path, which the
// package fills in (shell-quoted) where it knows it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/incidents/analysis.h"

namespace vantorel::core::incidents {

inline constexpr std::string_view kBagToken = "{BAG}";
inline constexpr int64_t kReplayMargin = 2'000'000'000;  // before and after the incident

// "replay: ros2 bag play {BAG} --start-offset S --playback-duration D --topics T..." over the
// incident with kReplayMargin either side, then "evidence: vantorel why {BAG} TIME".
void add_recording_steps(const Analysis& a, int64_t start, int64_t end,
                         std::span<const std::string_view> topics,
                         std::vector<std::string>& actions);

// "on the robot: STEP".
std::string on_robot(std::string_view step);

// Log lines at WARN and above between the times, each as "NODE: message" (at most `limit`).
std::vector<std::string> log_lines(const Analysis& a, int64_t from, int64_t to, size_t limit);

}  // namespace vantorel::core::incidents
