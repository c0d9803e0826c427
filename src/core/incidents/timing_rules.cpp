// The timing rules: topic_gap, topic_stopped, rate_drop and communication_loss, read from the
// timing of every topic with a rhythm (Analysis::timing).
#include <algorithm>
#include <span>
#include <string>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"

namespace vantorel::core::incidents {

namespace {

void rhythm_evidence(Incident& incident, const Rhythm& rhythm) {
  incident.evidence["expected_period_s"] = to_seconds(rhythm.period_ns);
  incident.evidence["median_rate_hz"] = 1e9 / static_cast<double>(rhythm.period_ns);
  incident.evidence["threshold_s"] = to_seconds(rhythm.gap_ns);
}

uint64_t missed_messages(int64_t silent_ns, const Rhythm& rhythm) {
  const int64_t periods = plus(silent_ns, rhythm.period_ns / 2) / rhythm.period_ns;
  return static_cast<uint64_t>(std::max<int64_t>(1, periods - 1));
}

// The window replayed first, with the topics that show the fault and the drivers' own log
// lines, then the checks on the robot.
void timing_steps(const Analysis& a, Incident& incident, bool doctor,
                  std::span<const uint32_t> topics) {
  std::vector<std::string_view> replayed;
  for (uint32_t t : topics) replayed.push_back(a.words().topic_name(t));
  if (!replayed.empty() && a.words().has_topic("/rosout")) replayed.push_back("/rosout");
  add_recording_steps(a, incident.start_ns, incident.end_ns, replayed, incident.actions);
  const std::string name = a.topic_text(incident.topic);
  incident.actions.push_back(on_robot("ros2 topic hz " + shell_word(name)));
  incident.actions.push_back(on_robot("ros2 topic info " + shell_word(name) + " --verbose"));
  add_node_steps(incident.actions,
                 a.words().related_nodes(name, incident.start_ns, incident.end_ns, {}));
  if (doctor) incident.actions.push_back(on_robot("ros2 doctor --report"));
}

// The topics a silence concerns: those silenced with it, else its own.
std::span<const uint32_t> silent_topics(const Silence& s) {
  return s.together.empty() ? std::span<const uint32_t>(&s.topic, 1) : s.together;
}

// "/a", "/a and /b", "/a, /b and /c".
std::string names_text(const Analysis& a, std::span<const uint32_t> topics) {
  std::string text;
  for (size_t i = 0; i < topics.size(); ++i) {
    if (i > 0) text += i + 1 == topics.size() ? " and " : ", ";
    text += a.topic_text(topics[i]);
  }
  return text;
}

// The topics silenced with the incident's, named in its evidence.
void together_evidence(const Analysis& a, Incident& incident, const Silence& s) {
  if (s.together.empty()) return;
  JsonValue::Array names;
  for (uint32_t t : s.together) names.emplace_back(a.topic_text(t));
  incident.evidence["silent_topics"] = std::move(names);
}

std::string silent_subject(const Analysis& a, const Silence& s) {
  if (s.together.empty()) return a.topic_text(s.topic);
  return names_text(a, s.together);
}

Incident gap(const Analysis& a, const Silence& s, const Rhythm& rhythm) {
  Incident incident = a.make("topic_gap", s.topic, s.start_ns, s.end_ns);
  const int64_t silent = minus(s.end_ns, s.start_ns);
  const bool sensor = is_sensor(*a.timeline(s.topic));
  const std::string_view severity = silent >= a.settings().long_gap_ns ? "high" : "medium";
  incident.severity = std::string(sensor ? severity : lower_severity(severity));
  incident.count = missed_messages(silent, rhythm);
  incident.evidence["gap_s"] = to_seconds(silent);
  rhythm_evidence(incident, rhythm);
  incident.evidence["missed_messages"] = static_cast<int64_t>(incident.count);
  if (s.merged > 0) incident.evidence["pauses"] = static_cast<int64_t>(s.merged + 1);
  together_evidence(a, incident, s);
  const std::string name = a.topic_text(s.topic);
  incident.summary = silent_subject(a, s) + " silent for " + seconds_text(silent) +
                     " s (expected every " + seconds_text(rhythm.period_ns, 3) + " s)";
  if (s.merged > 0) {
    incident.summary += ", in " + std::to_string(s.merged + 1) + " pauses close together";
  }
  if (!s.context.empty()) {
    incident.summary =
        silent_subject(a, s) + " silent for " + seconds_text(silent) + " s " + s.context;
    incident.evidence["context"] = s.context;
    incident.explanation =
        name + " speaks only when something happens, but here it had to: it was silent for " +
        seconds_text(silent) + " s " + s.context +
        ". Look at the node that publishes it (a controller or localizer that stalled, crashed "
        "or lost its inputs) and at what it reads.";
    timing_steps(a, incident, false, silent_topics(s));
    return incident;
  }
  incident.explanation =
      "No message arrived on " + name + " for " + seconds_text(silent) + " s, " +
      number::fixed(static_cast<double>(silent) / static_cast<double>(rhythm.period_ns), 1) +
      " times its usual period, while most topics went on. A pause of one topic alone "
      "usually points at its driver (a hang or a restart), its device or cable, or a QoS "
      "mismatch that drops messages before the recorder sees them; when a few topics paused "
      "together, look at what they share.";
  timing_steps(a, incident, true, silent_topics(s));
  return incident;
}

Incident stopped(const Analysis& a, const Silence& s, const Rhythm& rhythm) {
  Incident incident = a.make("topic_stopped", s.topic, s.start_ns, s.end_ns);
  const int64_t silent = minus(s.end_ns, s.start_ns);
  incident.severity = is_sensor(*a.timeline(s.topic)) ? "high" : "medium";
  incident.count = static_cast<uint64_t>(std::max<int64_t>(1, silent / rhythm.period_ns));
  incident.evidence["silent_s"] = to_seconds(silent);
  rhythm_evidence(incident, rhythm);
  incident.evidence["missed_messages"] = static_cast<int64_t>(incident.count);
  together_evidence(a, incident, s);
  const std::string name = a.topic_text(s.topic);
  const std::string_view held = a.context().sliced ? "slice" : "recording";
  incident.summary = silent_subject(a, s) + " stopped " + seconds_text(silent) +
                     " s before the end of the " + std::string(held) + " (expected every " +
                     seconds_text(rhythm.period_ns, 3) + " s)";
  incident.explanation =
      "The last message on " + name + " came " + seconds_text(silent) + " s before the " +
      std::string(held) +
      " ended, while other topics went on. A topic that stops for "
      "good usually means its node crashed or was shut down, its device disconnected, or "
      "its publisher was left behind after a restart.";
  timing_steps(a, incident, true, silent_topics(s));
  return incident;
}

void build_silences(const Analysis& a, std::vector<Incident>& out, bool stopped_ones) {
  const TimingFindings& timing = a.timing();
  for (const Silence& s : timing.silences) {
    if (s.folded || s.grouped || s.stopped != stopped_ones) continue;
    const Rhythm& rhythm = *timing.judged[s.topic];
    out.push_back(s.stopped ? stopped(a, s, rhythm) : gap(a, s, rhythm));
  }
}

Incident rate_drop(const Analysis& a, const RateDrop& drop, const Rhythm& rhythm) {
  Incident incident = a.make("rate_drop", drop.topic, drop.start_ns, drop.end_ns);
  const int64_t span = minus(drop.end_ns, drop.start_ns);
  incident.severity = is_sensor(*a.timeline(drop.topic)) ? "medium" : "low";
  incident.count = drop.messages;
  const double median_hz = 1e9 / static_cast<double>(rhythm.period_ns);
  const double rate_hz = span > 0 ? static_cast<double>(drop.messages) / to_seconds(span) : 0;
  const double lowest_hz = static_cast<double>(drop.lowest_count) / to_seconds(rhythm.window_ns);
  incident.evidence["duration_s"] = to_seconds(span);
  incident.evidence["expected_period_s"] = to_seconds(rhythm.period_ns);
  incident.evidence["median_rate_hz"] = median_hz;
  incident.evidence["rate_hz"] = rate_hz;
  incident.evidence["lowest_window_rate_hz"] = lowest_hz;
  incident.evidence["window_s"] = to_seconds(rhythm.window_ns);
  incident.evidence["messages"] = static_cast<int64_t>(drop.messages);
  const std::string name = a.topic_text(drop.topic);
  incident.summary = name + " fell to " + number::fixed(rate_hz, 1) + " Hz for " +
                     seconds_text(span) + " s (usually " + number::fixed(median_hz, 1) + " Hz)";
  incident.explanation =
      name + " kept publishing, but at less than half of its usual " + number::fixed(median_hz, 1) +
      " Hz for " + seconds_text(span) +
      " s. A slower stream usually means an overloaded computer (CPU or bandwidth), a "
      "driver that drops frames, or messages lost on a congested or lossy link.";
  timing_steps(a, incident, false, std::span<const uint32_t>(&drop.topic, 1));
  return incident;
}

Incident communication_loss(const Analysis& a, const SharedSilence& stretch) {
  Incident incident = a.make("communication_loss", std::nullopt, stretch.start_ns, stretch.end_ns);
  const int64_t span = minus(stretch.end_ns, stretch.start_ns);
  const size_t rhythmic = stretch.judged;
  incident.severity = "high";
  incident.count = stretch.topics.size();
  JsonValue::Array silent;
  std::string listed;  // names up to about 60 characters, then "..."
  size_t named = 0;
  for (uint32_t t : stretch.topics) {
    silent.emplace_back(a.topic_text(t));
    if (listed.size() < 60) {
      listed += (listed.empty() ? "" : ", ") + a.topic_text(t);
      ++named;
    }
  }
  if (named < stretch.topics.size()) listed += ", ...";
  incident.robot = std::string(stretch.robot);
  incident.evidence["duration_s"] = to_seconds(span);
  incident.evidence["silent_topics"] = std::move(silent);
  incident.evidence["silent_topic_count"] = static_cast<int64_t>(stretch.topics.size());
  incident.evidence["topics_with_rhythm"] = static_cast<int64_t>(rhythmic);
  const std::string who =
      stretch.robot.empty() ? std::string("every robot: ") : std::string(stretch.robot) + ": ";
  incident.summary = who + std::to_string(stretch.topics.size()) + " of " +
                     std::to_string(rhythmic) + " periodic topics silent together for " +
                     seconds_text(span) + " s (" + listed + ")";
  // Said only of what the recording holds: other robots, and whether any topic kept going.
  const bool other_robots = std::ranges::any_of(
      a.context().topics, [&](const TopicTimeline& t) { return t.robot != stretch.robot; });
  const std::string share = stretch.topics.size() == rhythmic ? "All" : "Most";
  incident.explanation =
      (stretch.robot.empty()
           ? "The periodic topics of every robot paused at the same time for "
           : share + " periodic topics of " + std::string(stretch.robot) +
                 (other_robots ? " paused at the same time, while the other robots went on, for "
                               : " paused at the same time for ")) +
      seconds_text(span) +
      " s. When many independent drivers pause together, the cause is usually shared: the "
      "network link or DDS discovery, the recorder falling behind (disk, CPU), or the whole "
      "computer stalling, rather than any one sensor.";
  // Every topic replayed: what kept going matters as much as what paused.
  add_recording_steps(a, stretch.start_ns, stretch.end_ns, {}, incident.actions);
  incident.actions.push_back(on_robot("ros2 doctor --report"));
  incident.actions.push_back(on_robot("ros2 multicast receive"));
  for (size_t i = 0; i < stretch.topics.size() && i < 3; ++i) {
    incident.actions.push_back(
        on_robot("ros2 topic hz " + shell_word(a.topic_text(stretch.topics[i]))));
  }
  incident.actions.push_back(on_robot("ros2 node list"));
  return incident;
}

}  // namespace

const Rule& topic_gap_rule() {
  static const AnalysisRule rule(
      "topic_gap",
      "high for a sensor silent for long_gap or more, else medium; one level lower for a topic "
      "that is not a sensor",
      [](const Analysis& a, std::vector<Incident>& out) { build_silences(a, out, false); });
  return rule;
}

const Rule& topic_stopped_rule() {
  static const AnalysisRule rule(
      "topic_stopped", "high for a sensor, else medium",
      [](const Analysis& a, std::vector<Incident>& out) { build_silences(a, out, true); });
  return rule;
}

const Rule& rate_drop_rule() {
  static const AnalysisRule rule("rate_drop", "medium for a sensor, else low",
                                 [](const Analysis& a, std::vector<Incident>& out) {
                                   const TimingFindings& timing = a.timing();
                                   for (const RateDrop& drop : timing.drops) {
                                     out.push_back(rate_drop(a, drop, *timing.rhythms[drop.topic]));
                                   }
                                 });
  return rule;
}

const Rule& communication_loss_rule() {
  static const AnalysisRule rule("communication_loss",
                                 "high: the data of every topic involved is lost for its span",
                                 [](const Analysis& a, std::vector<Incident>& out) {
                                   const TimingFindings& timing = a.timing();
                                   for (const SharedSilence& stretch : timing.shared) {
                                     out.push_back(communication_loss(a, stretch));
                                   }
                                 });
  return rule;
}

}  // namespace vantorel::core::incidents
