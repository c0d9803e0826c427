// clock_jump: the recording computer's clock stepped (an NTP or chrony step) while the header
// stamps went on. Per topic whose messages carry header stamps (at least min_rhythm_messages),
// in stamp order, the offset receive time - stamp steps by at least clock_jump_min between two
// messages and stays there (the median of the next clock_jump_window offsets differs from the
// median of the previous ones by as much, and all but one offset of each side lie within
// clock_jump_tolerance of its median). A step seen on at least two such topics within
// clock_jump_tolerance of each other (in stamp time and in size) is a jump; a topic whose offsets
// go on across it says the step was its sensor's, and there is no jump. The incident spans the
// receive times the step made ambiguous (from the earlier to the later of the receive times
// around it). Severity "medium": no data is lost, but receive times around it are out of order.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

struct Step {
  uint32_t topic = 0;
  int64_t stamp_before_ns = 0;          // of the last message before it
  int64_t stamp_ns = 0;                 // of the first message after it
  int64_t before_ns = 0, after_ns = 0;  // receive times around it
  int64_t size_ns = 0;                  // positive: the clock went forward
};

int64_t median_of(std::vector<int64_t> values) {
  const auto mid = values.begin() + static_cast<ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

std::vector<Step> steps_of(uint32_t topic, const TopicTimeline& timeline,
                           const IncidentSettings& settings) {
  std::vector<Step> steps;
  std::vector<std::pair<int64_t, int64_t>> by_stamp;  // (stamp, receive)
  for (size_t i = 0; i < timeline.stamps_ns.size() && i < timeline.times_ns.size(); ++i) {
    if (timeline.stamps_ns[i] != std::numeric_limits<int64_t>::min()) {
      by_stamp.emplace_back(timeline.stamps_ns[i], timeline.times_ns[i]);
    }
  }
  if (by_stamp.size() < settings.min_rhythm_messages) return steps;
  std::stable_sort(by_stamp.begin(), by_stamp.end());
  const size_t w = settings.clock_jump_window;
  const auto offset = [&](size_t i) { return minus(by_stamp[i].second, by_stamp[i].first); };
  for (size_t k = 1; k < by_stamp.size(); ++k) {
    if (magnitude(minus(offset(k), offset(k - 1))) < settings.clock_jump_min_ns) continue;
    std::vector<int64_t> before, after;
    for (size_t i = k >= w ? k - w : 0; i < k; ++i) before.push_back(offset(i));
    for (size_t i = k; i < by_stamp.size() && i < k + w; ++i) after.push_back(offset(i));
    const int64_t level_before = median_of(before), level_after = median_of(after);
    const int64_t size = minus(level_after, level_before);
    if (magnitude(size) < settings.clock_jump_min_ns) continue;
    // One step that stays: all but one offset on each side at its level. Two eras of stamps
    // laid over each other (a simulator's time reset, its stamps starting again) alternate
    // between the levels in stamp order instead.
    const auto steady = [&](const std::vector<int64_t>& side, int64_t level) {
      const auto off = std::ranges::count_if(side, [&](int64_t o) {
        return magnitude(minus(o, level)) > settings.clock_jump_tolerance_ns;
      });
      return off <= 1;
    };
    if (!steady(before, level_before) || !steady(after, level_after)) continue;
    steps.push_back({topic, by_stamp[k - 1].first, by_stamp[k].first, by_stamp[k - 1].second,
                     by_stamp[k].second, size});
  }
  return steps;
}

}  // namespace

std::vector<ClockJump> find_clock_jumps(const IncidentContext& context,
                                        const IncidentSettings& settings) {
  std::vector<Step> steps;
  std::vector<uint32_t> stamped;
  for (uint32_t t = 0; t < context.topics.size(); ++t) {
    if (context.topics[t].stamps_ns.size() < settings.min_rhythm_messages) continue;
    stamped.push_back(t);
    for (const Step& s : steps_of(t, context.topics[t], settings)) steps.push_back(s);
  }
  std::sort(steps.begin(), steps.end(),
            [](const Step& a, const Step& b) { return a.stamp_ns < b.stamp_ns; });
  std::vector<ClockJump> jumps;
  std::vector<uint8_t> used(steps.size(), 0);
  const int64_t tolerance = settings.clock_jump_tolerance_ns;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (used[i]) continue;
    ClockJump jump;
    jump.size_ns = steps[i].size_ns;
    // Forward: from the latest receive time before it to the earliest after; back: the receive
    // times it repeated, from the earliest after it to the latest before.
    int64_t latest_before = steps[i].before_ns, earliest_after = steps[i].after_ns;
    jump.stamp_ns = steps[i].stamp_ns;
    std::vector<uint32_t> topics = {steps[i].topic};
    // The step happened between the stamps around it on every topic that showed it.
    int64_t low = steps[i].stamp_before_ns, high = steps[i].stamp_ns;
    for (size_t j = i + 1; j < steps.size(); ++j) {
      if (used[j] || magnitude(minus(steps[j].size_ns, steps[i].size_ns)) > tolerance) continue;
      if (steps[j].stamp_ns < minus(low, tolerance) ||
          steps[j].stamp_before_ns > plus(high, tolerance)) {
        continue;
      }
      if (std::find(topics.begin(), topics.end(), steps[j].topic) != topics.end()) continue;
      low = std::max(low, steps[j].stamp_before_ns);
      high = std::min(high, steps[j].stamp_ns);
      used[j] = 1;
      topics.push_back(steps[j].topic);
      latest_before = std::max(latest_before, steps[j].before_ns);
      earliest_after = std::min(earliest_after, steps[j].after_ns);
    }
    // Every stamped topic that spoke on both sides of it must have stepped too.
    bool shared = topics.size() >= 2;
    for (uint32_t t : stamped) {
      if (!shared) break;
      const auto stamps = context.topics[t].stamps_ns;
      const bool before = std::any_of(stamps.begin(), stamps.end(), [&](int64_t s) {
        return s != std::numeric_limits<int64_t>::min() && s < minus(jump.stamp_ns, tolerance);
      });
      const bool after = std::any_of(stamps.begin(), stamps.end(),
                                     [&](int64_t s) { return s > plus(jump.stamp_ns, tolerance); });
      if (before && after && std::find(topics.begin(), topics.end(), t) == topics.end()) {
        shared = false;
      }
    }
    if (!shared) continue;
    jump.start_ns = std::min(earliest_after, latest_before);
    jump.end_ns = std::max(earliest_after, latest_before);
    std::sort(topics.begin(), topics.end());
    jump.topics = std::move(topics);
    jumps.push_back(std::move(jump));
  }
  return jumps;
}

namespace {

Incident build(const Analysis& a, const ClockJump& jump) {
  Incident incident = a.make("clock_jump", std::nullopt, jump.start_ns, jump.end_ns);
  incident.severity = "medium";
  incident.count = jump.topics.size();
  JsonValue::Array names;
  for (uint32_t t : jump.topics) names.emplace_back(a.topic_text(t));
  const double size_s = to_seconds(jump.size_ns);
  incident.evidence["size_s"] = size_s;
  incident.evidence["stamp_ns"] = jump.stamp_ns;
  incident.evidence["stamped_topics"] = std::move(names);
  const std::string way = jump.size_ns < 0 ? "back" : "forward";
  incident.summary = "the recording computer's clock stepped " + way + " " +
                     number::fixed(std::abs(size_s), 2) + " s while the header stamps of " +
                     std::to_string(jump.topics.size()) + " topics went on";
  incident.explanation =
      "Receive times stepped " + way + " by " + number::fixed(std::abs(size_s), 2) +
      " s at once on every topic that carries header stamps, while the stamps themselves "
      "continued at their usual rhythm: the clock of the computer that recorded was set (an "
      "NTP or chrony step), not the sensors. Receive times around it are out of order; the "
      "timing and motion findings there are left out. Configure the time service to slew "
      "rather than step while recording.";
  std::vector<std::string_view> replayed;
  for (uint32_t t : jump.topics) replayed.push_back(a.words().topic_name(t));
  add_recording_steps(a, jump.start_ns, jump.end_ns, replayed, incident.actions);
  incident.actions.push_back(on_robot("chronyc tracking"));
  incident.actions.push_back(on_robot("timedatectl timesync-status"));
  incident.actions.push_back(
      on_robot("ros2 topic echo " + shell_word(replayed.front()) + " --field header.stamp"));
  return incident;
}

}  // namespace

const Rule& clock_jump_rule() {
  static const AnalysisRule rule(
      "clock_jump", "medium: no data is lost, but receive times around it are out of order",
      [](const Analysis& a, std::vector<Incident>& out) {
        for (const ClockJump& jump : find_clock_jumps(a.context(), a.settings())) {
          out.push_back(build(a, jump));
        }
      });
  return rule;
}

}  // namespace vantorel::core::incidents

namespace vantorel::core {

std::vector<std::string> clock_jump_warnings(const IncidentContext& context) {
  const IncidentSettings& settings =
      context.settings != nullptr ? *context.settings : incidents::default_settings();
  std::vector<std::string> warnings;
  const std::optional<int64_t> first = incidents::first_time_ns(context);
  for (const incidents::ClockJump& jump : incidents::find_clock_jumps(context, settings)) {
    warnings.push_back(
        "the recording computer's clock stepped " +
        std::string(jump.size_ns < 0 ? "back " : "forward ") +
        number::fixed(std::abs(incidents::to_seconds(jump.size_ns)), 2) + " s at +" +
        number::fixed(incidents::seconds_between(first.value_or(0), jump.start_ns), 2) +
        " s while header stamps went on: receive times around it are out of order, and the "
        "incidents there leave out what that order would have invented");
  }
  return warnings;
}

}  // namespace vantorel::core
