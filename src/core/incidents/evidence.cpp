// The evidence around an incident or a time (why), and what the rules could check.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/incidents/analysis.h"
#include "core/incidents/common.h"
#include "core/incidents/rule.h"
#include "core/number_format.h"
#include "core/positions.h"

namespace vantorel::core {

using namespace incidents;

// ---- Evidence around a time -----------------------------------------------------------------

namespace {

struct RecordingSpan {
  std::optional<int64_t> first, last;
};
RecordingSpan recording_span(const IncidentContext& context) {
  RecordingSpan span;
  for (const TopicTimeline& topic : context.topics) {
    if (topic.times_ns.empty()) continue;
    span.first = std::min(span.first.value_or(topic.times_ns.front()), topic.times_ns.front());
    span.last = std::max(span.last.value_or(topic.times_ns.back()), topic.times_ns.back());
  }
  return span;
}

// Messages per second over [from, to), clipped to the recording; null when nothing is left.
JsonValue rate_between(std::span<const int64_t> times, int64_t from, int64_t to,
                       const RecordingSpan& span, bool closed_at_start) {
  from = std::max(from, *span.first);
  to = std::min(to, *span.last);
  if (to <= from) return nullptr;
  const size_t begin = closed_at_start ? index_at_or_after(times, from) : index_after(times, from);
  const size_t end = closed_at_start ? index_at_or_after(times, to) : index_after(times, to);
  return static_cast<double>(end - begin) / seconds_between(from, to);
}

std::string level_text(uint8_t level) {
  if (level >= 50) return "FATAL";
  if (level >= 40) return "ERROR";
  if (level >= 30) return "WARN";
  if (level >= 20) return "INFO";
  return "DEBUG";
}
std::string diagnostic_level_text(uint8_t level) {
  switch (level) {
    case 0:
      return "OK";
    case 1:
      return "WARN";
    case 2:
      return "ERROR";
    case 3:
      return "STALE";
    default:
      return std::to_string(level);
  }
}

struct Ranked {
  int score;
  std::string text;
};

class Evidencer {
 public:
  explicit Evidencer(const IncidentContext& context)
      : context_(context),
        settings_(context.settings != nullptr ? *context.settings : default_settings()) {}

  JsonValue::Object around(int64_t start, int64_t end, const Incident* incident) const {
    JsonValue::Object out;
    std::vector<Ranked> findings;
    const RecordingSpan span = recording_span(context_);
    std::vector<uint32_t> involved;
    // An incident of another recording may name a topic this one lacks.
    const bool known_topic =
        incident && incident->topic && *incident->topic < context_.topics.size();
    if (known_topic) involved.push_back(*incident->topic);
    if (incident) {
      const auto found = incident->evidence.find("silent_topics");
      if (found != incident->evidence.end()) {
        if (const auto* names = std::get_if<JsonValue::Array>(&found->second.storage())) {
          for (const JsonValue& name : *names) {
            if (const auto* text = std::get_if<std::string>(&name.storage())) {
              for (uint32_t t = 0; t < context_.topics.size(); ++t) {
                if (context_.topics[t].name == *text) involved.push_back(t);
              }
            }
          }
        }
      }
    }
    // A rate drop's topic slowed down; it did not pause.
    const bool timing_incident =
        incident && (incident->kind == "topic_gap" || incident->kind == "topic_stopped" ||
                     incident->kind == "communication_loss");
    topics_section(out, findings, start, end, span, involved, timing_incident);
    logs_section(out, findings, start, end);
    diagnostics_section(out, findings, start, end);
    robot_section(out, findings, start, incident);

    std::stable_sort(findings.begin(), findings.end(),
                     [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
    JsonValue::Array ranked;
    for (size_t i = 0; i < findings.size(); ++i) {
      ranked.push_back(
          JsonValue::Object{{"rank", static_cast<int64_t>(i + 1)}, {"text", findings[i].text}});
    }
    out["findings"] = std::move(ranked);
    out["window_s"] = to_seconds(settings_.why_window_ns);
    out["start_ns"] = start;
    out["end_ns"] = end;
    if (incident) {
      out["incident"] = JsonValue::Object{
          {"id", incident->id},
          {"kind", incident->kind},
          {"topic", known_topic ? JsonValue(std::string(context_.topics[*incident->topic].name))
                                : JsonValue(nullptr)},
          {"start_ns", incident->start_ns},
          {"end_ns", incident->end_ns},
          {"severity", incident->severity},
          {"summary", incident->summary}};
    } else {
      out["incident"] = nullptr;
    }
    return out;
  }

 private:
  void topics_section(JsonValue::Object& out, std::vector<Ranked>& findings, int64_t start,
                      int64_t end, const RecordingSpan& span, const std::vector<uint32_t>& involved,
                      bool timing_incident) const {
    JsonValue::Array rows, paused, kept;
    std::map<std::string, JsonValue::Array> paused_by_robot, kept_by_robot;
    const auto publish = [&] {
      out["topics"] = std::move(rows);
      out["paused"] = std::move(paused);
      out["kept_publishing"] = std::move(kept);
      JsonValue::Object robots;
      std::set<std::string> names;
      for (const auto& [robot, _] : paused_by_robot) names.insert(robot);
      for (const auto& [robot, _] : kept_by_robot) names.insert(robot);
      for (const std::string& robot : names) {
        robots[robot] = JsonValue::Object{{"paused", std::move(paused_by_robot[robot])},
                                          {"kept_publishing", std::move(kept_by_robot[robot])}};
      }
      out["robots"] = std::move(robots);
    };
    if (!span.first) {
      publish();
      return;
    }
    std::vector<int64_t> scratch;
    struct Row {
      uint32_t topic;
      int order;
      JsonValue::Object fields;
    };
    std::vector<Row> ordered;
    for (uint32_t t = 0; t < context_.topics.size(); ++t) {
      const TopicTimeline& topic = context_.topics[t];
      if (topic.times_ns.empty()) continue;
      const std::optional<Rhythm> rhythm = topic_rhythm(topic, scratch, settings_);
      const uint64_t during = end > start ? count_in(topic.times_ns, start + 1, end - 1) : 0;
      // Silent in the window, or from within a few of its periods after the start on.
      const int64_t settled =
          rhythm ? plus(start, multiplied(settings_.paused_within_periods, rhythm->period_ns))
                 : start;
      const uint64_t after_settled = end > settled ? count_in(topic.times_ns, settled, end - 1) : 0;
      const bool is_involved = std::find(involved.begin(), involved.end(), t) != involved.end();
      // A slow topic the incident lists may have spoken last a little before its start.
      const bool alive = topic.times_ns.front() <= start &&
                         (topic.times_ns.back() >= start || (is_involved && timing_incident));
      JsonValue pause_state = nullptr;
      // An event-driven topic silent where it had to speak paused too.
      if ((rhythm || (is_involved && timing_incident)) && alive && end > start) {
        // A topic a timing incident names fell silent within it, by the incident's own rule, even
        // if its last message came after the incident's start; a topic whose content was at
        // fault (an obstacle in its scans) is judged by its messages like any other.
        const bool silent =
            (is_involved && timing_incident) ||
            (after_settled == 0 && minus(end, settled) > multiplied(2, rhythm->period_ns));
        // A slow topic with no message in a window too short to miss its beats is neither.
        if (silent || during > 0) {
          pause_state = silent;
          (silent ? paused : kept).emplace_back(std::string(topic.name));
          auto& by_robot = silent ? paused_by_robot : kept_by_robot;
          by_robot[std::string(topic.robot)].emplace_back(std::string(topic.name));
        }
      }
      JsonValue::Object row{
          {"topic", std::string(topic.name)},
          {"rate_before_hz",
           rate_between(topic.times_ns, minus(start, settings_.why_window_ns), start, span, true)},
          {"rate_during_hz",
           end > start ? JsonValue(static_cast<double>(during) / seconds_between(start, end))
                       : JsonValue(nullptr)},
          {"rate_after_hz",
           rate_between(topic.times_ns, end, plus(end, settings_.why_window_ns), span, false)},
          {"messages_during", static_cast<int64_t>(during)},
          {"median_rate_hz",
           rhythm ? JsonValue(1e9 / static_cast<double>(rhythm->period_ns)) : JsonValue(nullptr)},
          {"paused", pause_state},
          {"involved", is_involved}};
      const bool is_paused = pause_state == JsonValue(true);
      ordered.push_back({t, is_involved ? 0 : (is_paused ? 1 : 2), std::move(row)});
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Row& a, const Row& b) { return a.order < b.order; });
    for (Row& row : ordered) rows.emplace_back(std::move(row.fields));
    if (end > start && !paused.empty()) {
      const size_t judged = paused.size() + kept.size();
      // Per robot: a robot all of whose topics paused while others went on is its link.
      std::vector<std::string> silent_robots, going_robots;
      for (const auto& [robot, names] : paused_by_robot) {
        const auto kept_here = kept_by_robot.find(robot);
        if ((kept_here == kept_by_robot.end() || kept_here->second.empty()) && names.size() > 1) {
          silent_robots.push_back(robot);
        }
      }
      for (const auto& [robot, names] : kept_by_robot) {
        if (!names.empty()) going_robots.push_back(robot);
      }
      if (!silent_robots.empty() && !going_robots.empty()) {
        std::string text;
        for (const std::string& robot : silent_robots) {
          text += (text.empty() ? "" : ", ") + robot + ": all " +
                  std::to_string(array_of_size(paused_by_robot[robot])) + " topics paused";
        }
        text += "; ";
        for (size_t i = 0; i < going_robots.size(); ++i) {
          text += (i ? ", " : "") + going_robots[i] + ": " +
                  std::to_string(array_of_size(kept_by_robot[going_robots[i]])) +
                  " topics kept publishing";
        }
        findings.push_back({90, text + ": that robot's link or computer, not the recorder"});
      } else if (paused.size() <= 1 && !kept.empty()) {
        const std::string who =
            paused.empty() ? std::string("no topic") : std::get<std::string>(paused[0].storage());
        findings.push_back({90, "only " + who + " paused; " + std::to_string(kept.size()) +
                                    " other topics kept publishing: one driver, device or link, "
                                    "not the whole system"});
      } else if (2 * paused.size() > judged) {
        findings.push_back({90, std::to_string(paused.size()) + " of " + std::to_string(judged) +
                                    " topics paused together: the recorder, the network or the "
                                    "computer stalled, not one driver"});
      } else if (paused.size() > 1) {
        findings.push_back({80, std::to_string(paused.size()) + " of " + std::to_string(judged) +
                                    " topics paused together: look for what they share (one "
                                    "driver, one computer, one network link)"});
      }
    }
    publish();
  }

  static size_t array_of_size(const JsonValue::Array& names) { return names.size(); }

  void logs_section(JsonValue::Object& out, std::vector<Ranked>& findings, int64_t start,
                    int64_t end) const {
    JsonValue::Array logs;
    if (context_.observations != nullptr) {
      const auto& all = context_.observations->logs;
      const auto first =
          std::lower_bound(all.begin(), all.end(), minus(start, settings_.why_window_ns),
                           [](const LogEntry& log, int64_t t) { return log.time_ns < t; });
      std::vector<const LogEntry*> chosen;
      for (auto it = first; it != all.end() && it->time_ns <= std::max(start, end); ++it) {
        if (it->level >= 30) chosen.push_back(&*it);
      }
      constexpr size_t kMaxLogs = 50;
      if (chosen.size() > kMaxLogs) {
        chosen.erase(chosen.begin(), chosen.end() - static_cast<ptrdiff_t>(kMaxLogs));
      }
      std::vector<const LogEntry*> telling = chosen;
      std::stable_sort(telling.begin(), telling.end(), [&](const LogEntry* a, const LogEntry* b) {
        if (a->level != b->level) return a->level > b->level;
        return apart_ns(a->time_ns, start) < apart_ns(b->time_ns, start);
      });
      for (size_t i = 0; i < telling.size() && i < 3; ++i) {
        const LogEntry& log = *telling[i];
        findings.push_back({50 + log.level / 2, Words::node_name(log.node) + " logged " +
                                                    level_text(log.level) + " " +
                                                    when(log.time_ns, start) + ": " + log.message});
      }
      for (const LogEntry* log : chosen) {
        logs.push_back(JsonValue::Object{
            {"time_ns", log->time_ns},
            {"level", static_cast<int64_t>(log->level)},
            {"level_text", level_text(log->level)},
            {"node", log->node},
            {"message", log->message},
            {"seconds_from_recording_start", seconds_between(recording_start(), log->time_ns)},
            {"seconds_from_incident_start", seconds_between(start, log->time_ns)}});
      }
    }
    out["logs"] = std::move(logs);
  }

  void diagnostics_section(JsonValue::Object& out, std::vector<Ranked>& findings, int64_t start,
                           int64_t end) const {
    JsonValue::Array changes;
    if (context_.observations != nullptr) {
      std::map<std::string_view, uint8_t> previous;
      for (const DiagnosticStatus& status : context_.observations->diagnostics) {
        if (status.time_ns > std::max(start, end)) break;
        const auto found = previous.find(status.name);
        const bool changed =
            found == previous.end() ? status.level != 0 : found->second != status.level;
        if (changed && status.time_ns >= minus(start, settings_.why_window_ns)) {
          const JsonValue was = found == previous.end()
                                    ? JsonValue(nullptr)
                                    : JsonValue(diagnostic_level_text(found->second));
          changes.push_back(JsonValue::Object{
              {"time_ns", status.time_ns},
              {"name", status.name},
              {"level", static_cast<int64_t>(status.level)},
              {"level_text", diagnostic_level_text(status.level)},
              {"previous_level_text", was},
              {"message", status.message},
              {"hardware_id", status.hardware_id},
              {"seconds_from_recording_start", seconds_between(recording_start(), status.time_ns)},
              {"seconds_from_incident_start", seconds_between(start, status.time_ns)}});
          if (status.level != 0) {
            findings.push_back({60 + 5 * status.level, "diagnostic '" + status.name + "' went " +
                                                           diagnostic_level_text(status.level) +
                                                           " " + when(status.time_ns, start) +
                                                           ": " + status.message});
          }
        }
        previous[status.name] = status.level;
      }
    }
    out["diagnostics"] = std::move(changes);
  }

  void robot_section(JsonValue::Object& out, std::vector<Ranked>& findings, int64_t start,
                     const Incident* incident) const {
    std::string_view robot;
    if (incident && !incident->robot.empty()) {
      robot = incident->robot;
    } else if (incident && incident->topic && *incident->topic < context_.topics.size()) {
      robot = context_.topics[*incident->topic].robot;
    } else if (!context_.topics.empty()) {
      robot = context_.topics.front().robot;
    }
    std::vector<uint32_t> robot_of_topic;
    const auto position_topic = position_topics(context_, robot_of_topic);
    std::optional<uint32_t> source;
    for (uint32_t t = 0; t < context_.topics.size(); ++t) {
      if (context_.topics[t].robot == robot) {
        source = position_topic[robot_of_topic[t]];
        break;
      }
    }
    JsonValue::Object section{{"robot", std::string(robot)}};
    const std::optional<size_t> nearest = source ? nearest_event(*source, start) : std::nullopt;
    if (!nearest) {
      section["position"] = nullptr;
      section["speed_m_s"] = nullptr;
      out["robot"] = std::move(section);
      return;
    }
    const MissionEvent& event = context_.events[*nearest];
    const Position at = *position_of(event);
    // How far the positions moved over the last stretch of the track.
    std::optional<double> moved;
    if (auto before =
            nearest_event(*source, minus(event_ns(event), settings_.speed_span_ns), true)) {
      const double dt = seconds_between(event_ns(context_.events[*before]), event_ns(event));
      if (dt > 0) moved = distance(at, *position_of(context_.events[*before])) / dt;
    }
    std::optional<double> speed = moved;
    if (const auto* odometry = event.get_if<kind::OdometryUpdate>()) {
      speed = std::hypot(odometry->data.twist_linear[0], odometry->data.twist_linear[1]);
      // A driver that leaves the twist empty does not make a moving robot stand still.
      if (*speed < settings_.standing_still_m_s && moved && *moved >= settings_.standing_still_m_s)
        speed = moved;
    }
    // Where the recording places the robot in a map, its position there: the track's.
    Position shown = at;
    std::string frame;
    if (const RobotTrack* track = track_of(robot)) {
      if (auto point = track->nearest(event_ns(event))) shown = {point->x, point->y};
      frame = track->frame;
    }
    section["topic"] = std::string(context_.topics[*source].name);
    section["time_ns"] = event_ns(event);
    section["position"] = JsonValue::Object{{"x", shown.x}, {"y", shown.y}};
    section["frame"] = frame.empty() ? JsonValue(nullptr) : JsonValue(frame);
    section["speed_m_s"] = speed ? JsonValue(*speed) : JsonValue(nullptr);
    std::string text = std::string(robot.empty() ? "the robot" : robot);
    if (speed) {
      text += *speed < settings_.standing_still_m_s
                  ? " was standing still"
                  : " was moving at " + number::reading(*speed, 2) + " m/s";
    } else {
      text += " was";
    }
    text += " at (" + number::reading(shown.x, 2) + ", " + number::reading(shown.y, 2) + ")" +
            (frame.empty() ? "" : " in " + frame) + " (" +
            std::string(context_.topics[*source].name) + ")";
    const bool motion_kind =
        incident &&
        (incident->kind == "near_collision" || incident->kind == "oscillation" ||
         incident->kind == "navigation_deadlock" || incident->kind == "localization_loss");
    findings.push_back({motion_kind ? 85 : 30, std::move(text)});
    out["robot"] = std::move(section);
  }

  // The robot's track, in the best frame the recording holds; measured on first use.
  const RobotTrack* track_of(std::string_view robot) const {
    if (context_.observations == nullptr) return nullptr;
    if (!tracks_) {
      tracks_ = robot_tracks(context_.events, context_.event_topics, *context_.observations);
    }
    for (const RobotTrack& track : *tracks_) {
      if (track.robot == robot) return &track;
    }
    return nullptr;
  }

  // The event of the topic nearest in time to t (at or before t only, if asked); the earlier on
  // ties.
  std::optional<size_t> nearest_event(uint32_t topic, int64_t t, bool before_only = false) const {
    const auto& events = context_.events;
    const auto topic_of = [&](size_t i) {
      return i < context_.event_topics.size() ? context_.event_topics[i] : UINT32_MAX;
    };
    const size_t pivot = static_cast<size_t>(
        std::lower_bound(events.begin(), events.end(), t,
                         [](const MissionEvent& e, int64_t x) { return event_ns(e) < x; }) -
        events.begin());
    std::optional<size_t> below, above;
    for (size_t i = std::min(pivot + 1, events.size()); i-- > 0;) {
      if (topic_of(i) == topic && event_ns(events[i]) <= t) {
        below = i;
        break;
      }
    }
    if (!before_only) {
      for (size_t i = pivot; i < events.size(); ++i) {
        if (topic_of(i) == topic && event_ns(events[i]) >= t) {
          above = i;
          break;
        }
      }
    }
    if (!below) return above;
    if (!above) return below;
    return apart_ns(t, event_ns(events[*below])) <= apart_ns(event_ns(events[*above]), t) ? below
                                                                                          : above;
  }

  // "2.00 s before the incident's start (recording +35.20 s)".
  std::string when(int64_t t, int64_t start) const {
    const double delta = seconds_between(start, t);
    std::string text;
    if (t < start) {
      text = number::fixed(-delta, 2) + " s before the incident's start";
    } else if (t == start) {
      text = "at the incident's start";
    } else {
      text = number::fixed(delta, 2) + " s after the incident's start";
    }
    return text + " (recording +" + number::fixed(seconds_between(recording_start(), t), 2) + " s)";
  }

  int64_t recording_start() const { return recording_span(context_).first.value_or(0); }

  const IncidentContext& context_;
  const IncidentSettings& settings_;
  mutable std::optional<std::vector<RobotTrack>> tracks_;
};

}  // namespace

JsonValue why(const IncidentContext& context, const Incident& incident) {
  return Evidencer(context).around(incident.start_ns, incident.end_ns, &incident);
}

namespace {
int severity_rank(std::string_view severity) {
  if (severity == "critical") return 0;
  if (severity == "high") return 1;
  if (severity == "medium") return 2;
  return 3;
}

// The incidents whose span holds the time, most specific first: the shortest span, then the
// most severe, then the first in order.
std::vector<size_t> containing(std::span<const Incident> incidents, int64_t time_ns) {
  std::vector<size_t> found;
  for (size_t i = 0; i < incidents.size(); ++i) {
    if (incidents[i].start_ns <= time_ns && time_ns <= incidents[i].end_ns) found.push_back(i);
  }
  std::stable_sort(found.begin(), found.end(), [&](size_t a, size_t b) {
    const Int128 span_a = static_cast<Int128>(incidents[a].end_ns) - incidents[a].start_ns;
    const Int128 span_b = static_cast<Int128>(incidents[b].end_ns) - incidents[b].start_ns;
    if (span_a != span_b) return span_a < span_b;
    return severity_rank(incidents[a].severity) < severity_rank(incidents[b].severity);
  });
  return found;
}
}  // namespace

std::optional<size_t> nearest_incident(std::span<const Incident> incidents, int64_t time_ns) {
  if (const std::vector<size_t> inside = containing(incidents, time_ns); !inside.empty()) {
    return inside.front();
  }
  std::optional<size_t> best;
  Int128 best_distance = 0;
  for (size_t i = 0; i < incidents.size(); ++i) {
    const Incident& incident = incidents[i];
    Int128 d = 0;
    if (time_ns < incident.start_ns) d = static_cast<Int128>(incident.start_ns) - time_ns;
    if (time_ns > incident.end_ns) d = static_cast<Int128>(time_ns) - incident.end_ns;
    if (!best || d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

JsonValue why_at(const IncidentContext& context, std::span<const Incident> incidents,
                 int64_t time_ns) {
  const std::optional<size_t> nearest = nearest_incident(incidents, time_ns);
  const Evidencer evidencer(context);
  JsonValue::Object object =
      nearest ? evidencer.around(incidents[*nearest].start_ns, incidents[*nearest].end_ns,
                                 &incidents[*nearest])
              : evidencer.around(time_ns, time_ns, nullptr);
  object["asked_ns"] = time_ns;
  double distance_s = 0;
  if (nearest) {
    const Incident& incident = incidents[*nearest];
    // In doubles: a time asked at either end of int64 is still a distance.
    const auto apart = [](int64_t later, int64_t earlier) {
      return (static_cast<double>(later) - static_cast<double>(earlier)) / 1e9;
    };
    if (time_ns < incident.start_ns) distance_s = apart(incident.start_ns, time_ns);
    if (time_ns > incident.end_ns) distance_s = apart(time_ns, incident.end_ns);
  }
  object["distance_s"] = distance_s;
  JsonValue::Array holding;
  for (size_t i : containing(incidents, time_ns)) {
    const Incident& incident = incidents[i];
    holding.push_back(JsonValue::Object{{"id", incident.id},
                                        {"kind", incident.kind},
                                        {"start_ns", incident.start_ns},
                                        {"end_ns", incident.end_ns},
                                        {"severity", incident.severity},
                                        {"summary", incident.summary}});
  }
  object["containing"] = std::move(holding);
  return object;
}

JsonValue checked_summary(const IncidentContext& context) {
  const IncidentSettings& settings =
      context.settings != nullptr ? *context.settings : default_settings();
  std::vector<int64_t> scratch;
  JsonValue::Array timing, irregular, skipped;
  JsonValue::Object by_rule;
  std::map<std::string, JsonValue::Array> rule_topics;
  size_t with_messages = 0, decoded_sensors = 0, bookkeeping = 0;
  std::vector<std::string> skipped_types;
  for (const TopicTimeline& topic : context.topics) {
    const std::string name(topic.name);
    if (!topic.times_ns.empty()) ++with_messages;
    if (topic_rhythm(topic, scratch, settings)) {
      timing.emplace_back(name);
    } else if (!topic.times_ns.empty()) {
      irregular.push_back(JsonValue::Object{
          {"topic", name},
          {"messages", static_cast<int64_t>(topic.times_ns.size())},
          {"reason",
           topic.times_ns.size() < settings.min_rhythm_messages
               ? "fewer than " + std::to_string(settings.min_rhythm_messages) + " messages"
               : std::string("no steady rhythm")}});
    }
    if (topic.became == "transforms" || topic.became == "velocity_command" ||
        topic.became == "battery") {
      ++bookkeeping;  // read, but no sensor
    } else if (topic.became == "skipped" || (topic.became.empty() && !topic.kind)) {
      skipped.emplace_back(name);
      const std::string type(topic.type);
      if (std::find(skipped_types.begin(), skipped_types.end(), type) == skipped_types.end()) {
        skipped_types.push_back(type);
      }
    }
    if (!topic.kind || !topic.decoded) continue;
    ++decoded_sensors;
    for (const Rule* rule : rules()) {
      const std::span<const EventKind> kinds = rule->events();
      if (std::find(kinds.begin(), kinds.end(), *topic.kind) != kinds.end()) {
        rule_topics[std::string(rule->kind())].emplace_back(name);
      }
    }
  }
  const size_t timing_count = timing.size();
  rule_topics["timing"] = std::move(timing);
  for (auto& [rule, names] : rule_topics) by_rule[rule] = std::move(names);

  std::string text;
  bool nothing = false;
  if (with_messages == 0) {
    nothing = true;
    text = "nothing could be checked: the recording has no messages";
  } else if (skipped.size() == context.topics.size()) {
    std::string types;
    for (const std::string& type : skipped_types) types += (types.empty() ? "" : ", ") + type;
    const std::string all =
        (context.topics.size() == 1
             ? std::string("its one topic was")
             : "all " + std::to_string(context.topics.size()) + " topics were") +
        " skipped (message types not read: " + types + ")";
    if (timing_count == 0) {
      nothing = true;
      text = "nothing could be checked: " + all;
    } else {
      text = "no sensor could be checked: " + all + "; only the timing of " +
             std::to_string(timing_count) + (timing_count == 1 ? " topic" : " topics") +
             " was checked";
    }
  } else if (bookkeeping > 0 && skipped.size() + bookkeeping == context.topics.size()) {
    // Transforms, commands and battery states are read, yet none of them is a sensor.
    if (timing_count == 0) {
      nothing = true;
      text = "nothing could be checked: no topic holds a sensor";
    } else {
      text = "no sensor could be checked: no topic holds a sensor; only the timing of " +
             std::to_string(timing_count) + (timing_count == 1 ? " topic" : " topics") +
             " was checked";
    }
  } else {
    text = "checked " + std::to_string(with_messages) +
           (with_messages == 1 ? " topic, " : " topics, ") + std::to_string(decoded_sensors) +
           (decoded_sensors == 1 ? " decoded sensor" : " decoded sensors");
  }
  return JsonValue::Object{{"text", text},
                           {"nothing_checked", nothing},
                           {"topics", static_cast<int64_t>(with_messages)},
                           {"topics_with_rhythm", static_cast<int64_t>(timing_count)},
                           {"decoded_sensors", static_cast<int64_t>(decoded_sensors)},
                           {"skipped", std::move(skipped)},
                           {"without_rhythm", std::move(irregular)},
                           {"rules", std::move(by_rule)}};
}

}  // namespace vantorel::core
