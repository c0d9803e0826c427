// Event-driven topics judged where their context says they must speak:
// - velocity commands (a topic classed "velocity commands") while a plan of the same robot is
//   being followed: a silence of the commands longer than their gap threshold (as a periodic
//   topic's, on the commands' own median period while they speak) through which one plan topic
//   kept its own rhythm (judged alike), sending two plans or more inside it. A robot waiting at
//   a waypoint has no plan during its pause, only the next goal's first one;
// - a localizer's pose (classed "localizer pose") while the robot moves: between two poses, the
//   robot's odometry got farther than localizer_max_travel_m (and 2.5 of the localizer's usual
//   steps, the median of those distances) from where it was at the first: a distance from
//   there, not a path's length, which a standing robot's noise would grow.
// Topics with fewer than min_rhythm_messages messages are not judged.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "core/incidents/analysis.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

std::optional<Rhythm> speaking_rhythm(std::span<const int64_t> times,
                                      const IncidentSettings& settings) {
  if (times.size() < settings.min_rhythm_messages) return std::nullopt;
  const int64_t period = median_period(times);
  if (period <= 0) return std::nullopt;
  Rhythm rhythm;
  rhythm.period_ns = period;
  const int64_t beats = multiplied(2 * settings.gap_missed_beats + 1, period / 2);
  rhythm.gap_ns = std::max(beats, settings.gap_floor_ns);
  rhythm.window_ns =
      std::max(settings.rate_window_floor_ns, multiplied(settings.rate_window_periods, period));
  return rhythm;
}

Silence context_silence(uint32_t topic, int64_t start, int64_t end, std::string why) {
  Silence s;
  s.topic = topic;
  s.start_ns = start;
  s.end_ns = end;
  s.context = std::move(why);
  return s;
}

// The plan topic followed through the silence (from, to) of the commands: one that sent at least
// two plans inside it and kept its own rhythm across it (no interval from its last plan at or
// before `from` to its first at or after `to` above its gap threshold); of several, the one with
// the most plans inside.
std::optional<uint32_t> followed_through(const IncidentContext& context,
                                         const std::vector<uint32_t>& plans,
                                         const std::vector<std::optional<Rhythm>>& rhythms,
                                         int64_t from, int64_t to) {
  std::optional<uint32_t> chosen;
  size_t most = 1;
  for (size_t p = 0; p < plans.size(); ++p) {
    const std::span<const int64_t> times = context.topics[plans[p]].times_ns;
    if (!rhythms[p]) continue;
    const size_t first = index_after(times, from);
    const size_t last = index_at_or_after(times, to);  // the first at or after `to`
    if (first == 0 || last >= times.size() || last - first <= most) continue;
    bool steady = true;
    for (size_t i = first; i <= last && steady; ++i) {
      steady = minus(times[i], times[i - 1]) <= rhythms[p]->gap_ns;
    }
    if (!steady) continue;
    chosen = plans[p];
    most = last - first;
  }
  return chosen;
}

}  // namespace

void add_context_silences(const IncidentContext& context, const IncidentSettings& settings,
                          TimingFindings& found) {
  std::vector<uint32_t> robot_of_topic;
  const std::vector<std::optional<uint32_t>> position_topic =
      position_topics(context, robot_of_topic);
  const std::vector<std::string_view>& reasons = found.event_reasons;
  const auto of_robot = [&](uint32_t robot, std::string_view reason) {
    std::vector<uint32_t> topics;
    for (uint32_t t = 0; t < context.topics.size(); ++t) {
      if (robot_of_topic[t] == robot && reasons[t] == reason) topics.push_back(t);
    }
    return topics;
  };
  for (uint32_t robot = 0; robot < position_topic.size(); ++robot) {
    // Velocity commands while a plan is followed.
    const std::vector<uint32_t> plans = of_robot(robot, "plan");
    std::vector<std::optional<Rhythm>> plan_rhythms;
    for (uint32_t plan : plans) {
      plan_rhythms.push_back(speaking_rhythm(context.topics[plan].times_ns, settings));
    }
    for (uint32_t command : of_robot(robot, "velocity commands")) {
      const std::span<const int64_t> times = context.topics[command].times_ns;
      const std::optional<Rhythm> rhythm = speaking_rhythm(times, settings);
      if (!rhythm || plans.empty()) continue;
      bool any = false;
      for (size_t i = 1; i < times.size(); ++i) {
        if (minus(times[i], times[i - 1]) <= rhythm->gap_ns) continue;
        const std::optional<uint32_t> plan =
            followed_through(context, plans, plan_rhythms, times[i - 1], times[i]);
        if (!plan) continue;
        found.silences.push_back(context_silence(
            command, times[i - 1], times[i],
            "while " + std::string(context.topics[*plan].name) + " was being followed"));
        any = true;
      }
      if (any) found.judged[command] = rhythm;
    }
    // A localizer's pose while the robot moves.
    const std::vector<uint32_t> localizers = of_robot(robot, "localizer pose");
    if (!position_topic[robot] || localizers.empty()) continue;
    const uint32_t odometry = *position_topic[robot];
    if (context.topics[odometry].kind != EventKind::kOdometryUpdate) continue;
    std::vector<std::pair<int64_t, Position>> track;
    for (size_t i = 0; i < context.events.size() && i < context.event_topics.size(); ++i) {
      if (context.event_topics[i] != odometry) continue;
      if (auto p = position_of(context.events[i]))
        track.emplace_back(event_ns(context.events[i]), *p);
    }
    if (track.size() < 2) continue;
    for (uint32_t localizer : localizers) {
      const std::span<const int64_t> times = context.topics[localizer].times_ns;
      const std::optional<Rhythm> rhythm = speaking_rhythm(times, settings);
      if (!rhythm) continue;
      // How far the robot got between consecutive poses: moved[i] between poses i - 1 and i.
      std::vector<double> moved(times.size(), 0.0);
      auto it = track.begin();
      for (size_t i = 1; i < times.size(); ++i) {
        // From the last odometry at or before the earlier pose.
        it = std::upper_bound(it, track.end(), times[i - 1],
                              [](int64_t t, const auto& point) { return t < point.first; });
        if (it != track.begin()) --it;
        for (auto step = it + 1; step < track.end() && step->first <= times[i]; ++step) {
          const double d = distance(it->second, step->second);
          if (std::isfinite(d)) moved[i] = std::max(moved[i], d);
        }
      }
      // A localizer that updates every so many metres (AMCL's update_min_d) misses two of its
      // own steps before it is silent, as a periodic topic misses two beats.
      std::vector<double> steps(moved.begin() + 1, moved.end());
      std::nth_element(steps.begin(), steps.begin() + static_cast<ptrdiff_t>(steps.size() / 2),
                       steps.end());
      const double usual_step = steps[steps.size() / 2];
      const double beyond =
          std::max(settings.localizer_max_travel_m,
                   (static_cast<double>(settings.gap_missed_beats) + 0.5) * usual_step);
      bool any = false;
      for (size_t i = 1; i < times.size(); ++i) {
        if (minus(times[i], times[i - 1]) <= settings.gap_floor_ns || !(moved[i] > beyond)) {
          continue;
        }
        found.silences.push_back(context_silence(localizer, times[i - 1], times[i],
                                                 "while the robot moved " +
                                                     number::reading(moved[i], 2) + " m on " +
                                                     std::string(context.topics[odometry].name)));
        any = true;
      }
      if (any) found.judged[localizer] = rhythm;
    }
  }
}

}  // namespace vantorel::core::incidents
