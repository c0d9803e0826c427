// diagnostic_error: a /diagnostics status (by name) at ERROR or STALE for at least
// diagnostic_error_ns, or at WARN for at least diagnostic_warn_ns, from its first bad report to
// its first report back at OK (its last report when none is). One incident per episode and
// status name. A status at WARN from the recording's start and never OK stands at WARN: no
// incident for it, a warning of the recording, and only ERROR or STALE of it is an episode, to its
// first report back at WARN. Severity "high" for ERROR, "medium" for STALE, "low" for WARN only.
#include <algorithm>
#include <map>
#include <set>

#include "core/incidents/replay.h"
#include "core/incidents/rule.h"

namespace vantorel::core::incidents {

namespace {

constexpr uint8_t kWarn = 1, kError = 2, kStale = 3;

std::string_view level_text(uint8_t level) {
  switch (level) {
    case kWarn:
      return "WARN";
    case kError:
      return "ERROR";
    case kStale:
      return "STALE";
    default:
      return "OK";
  }
}

struct Episode {
  int64_t start_ns = 0, end_ns = 0;
  uint64_t reports = 0;
  uint8_t worst = 0;  // ERROR above STALE above WARN
  std::string message, hardware_id;
  bool recovered = false;
};

int rank(uint8_t level) {
  return level == kError ? 3 : level == kStale ? 2 : level == kWarn ? 1 : 0;
}

std::optional<uint32_t> diagnostics_topic(const Analysis& a) {
  for (uint32_t t = 0; t < a.topic_count(); ++t) {
    if (a.timeline(t)->became == "diagnostics") return t;
  }
  return std::nullopt;
}

void build(const Analysis& a, std::optional<uint32_t> topic, const std::string& name,
           const Episode& e, std::vector<Incident>& out) {
  const IncidentSettings& s = a.settings();
  const int64_t needed = e.worst == kWarn ? s.diagnostic_warn_ns : s.diagnostic_error_ns;
  if (minus(e.end_ns, e.start_ns) < needed) return;
  Incident incident = a.make("diagnostic_error", topic, e.start_ns, e.end_ns);
  // Statuses of one topic going bad at once are incidents of their own: the name tells them apart.
  incident.id = "diagnostic_error_" +
                hex16(stable_hash({a.context().recording_id, incident.id, std::string_view(name)}));
  incident.severity = e.worst == kError ? "high" : e.worst == kStale ? "medium" : "low";
  incident.count = e.reports;
  const std::string level(level_text(e.worst));
  incident.evidence["status"] = name;
  incident.evidence["level"] = level;
  incident.evidence["message"] = e.message;
  incident.evidence["hardware_id"] = e.hardware_id;
  incident.evidence["recovered"] = e.recovered;
  const std::string duration = seconds_text(minus(e.end_ns, e.start_ns), 1);
  incident.summary = std::string("diagnostic \"") + name + "\" at " + level + " for " + duration +
                     " s" + (e.message.empty() ? "" : std::string(": ") + e.message);
  incident.explanation =
      std::string("The diagnostic status \"") + name + "\"" +
      (e.hardware_id.empty() ? "" : std::string(" (hardware ") + e.hardware_id + ")") +
      " reported " + level + (e.message.empty() ? "" : std::string(" (\"") + e.message + "\")") +
      " for " + duration + " s" +
      (e.recovered ? " before it was OK again." : ", until the recording ends.");
  const std::vector<std::string> logs = log_lines(a, minus(e.start_ns, 1'000'000'000), e.end_ns, 2);
  if (!logs.empty()) {
    incident.explanation += " Logged meanwhile:";
    for (const std::string& line : logs) incident.explanation += std::string(" \"") + line + "\"";
    incident.explanation += ".";
  }
  std::vector<std::string_view> topics;
  if (topic) topics.push_back(a.words().topic_name(topic));
  add_recording_steps(a, e.start_ns, e.end_ns, topics, incident.actions);
  if (topic) {
    incident.actions.push_back(
        on_robot(std::string("ros2 topic echo ") + shell_word(a.words().topic_name(topic))));
  }
  out.push_back(std::move(incident));
}

// Statuses at WARN from their first report, made with the recording's first diagnostics, and
// never OK in it: the robot's standing state (a weak signal, an uncalibrated sensor), which the
// recording shows no change of. Their WARN is their usual level; only a worse one is an episode.
std::map<std::string, std::string, std::less<>> standing_warnings(const Analysis& a) {
  std::map<std::string, std::string, std::less<>> standing;
  const auto& diagnostics = a.context().observations->diagnostics;
  if (diagnostics.empty()) return standing;
  const int64_t first = diagnostics.front().time_ns;
  std::set<std::string_view> seen, ok;
  for (const DiagnosticStatus& status : diagnostics) {
    if (status.level == 0) ok.insert(status.name);
    if (!seen.insert(status.name).second) continue;
    if (status.level == kWarn && minus(status.time_ns, first) <= a.settings().diagnostic_warn_ns) {
      standing.emplace(status.name, status.message);
    }
  }
  std::erase_if(standing, [&](const auto& entry) { return ok.contains(entry.first); });
  return standing;
}

class Scan final : public RuleScan {
 public:
  explicit Scan(const Analysis& a) : a_(a) {}

  void finish(std::vector<Incident>& out) override {
    const Observations* observations = a_.context().observations;
    if (observations == nullptr) return;
    standing_ = standing_warnings(a_);
    const std::optional<uint32_t> topic = diagnostics_topic(a_);
    std::map<std::string, Episode, std::less<>> open;
    for (const DiagnosticStatus& status : observations->diagnostics) {
      const auto found = open.find(status.name);
      if (status.level != 0 && rank(status.level) == 0) continue;  // not a level diagnostics define
      if (status.level == 0 || (status.level == kWarn && standing_.contains(status.name))) {
        if (found != open.end()) {
          found->second.end_ns = status.time_ns;
          found->second.recovered = true;
          build(a_, topic, found->first, found->second, out);
          open.erase(found);
        }
        continue;
      }
      Episode& e = found != open.end() ? found->second : open[status.name];
      if (e.reports == 0) e.start_ns = status.time_ns;
      e.end_ns = status.time_ns;
      ++e.reports;
      if (rank(status.level) > rank(e.worst)) {
        e.worst = status.level;
        e.message = status.message;
        e.hardware_id = status.hardware_id;
      }
    }
    for (const auto& [name, e] : open) build(a_, topic, name, e, out);
  }

  void warn(std::vector<std::string>& out) const override {
    for (const auto& [name, message] : standing_) {
      out.push_back("diagnostic \"" + name + "\" was at WARN through the recording" +
                    (message.empty() ? "" : " (" + message + ")") +
                    ": the robot's standing state, not a diagnostic_error; only a worse level "
                    "of it is one");
    }
  }

 private:
  const Analysis& a_;
  std::map<std::string, std::string, std::less<>> standing_;  // name -> its WARN message
};

}  // namespace

const Rule& diagnostic_error_rule() {
  static const EventRule<Scan> rule("diagnostic_error",
                                    "high for ERROR, medium for STALE, low for WARN");
  return rule;
}

}  // namespace vantorel::core::incidents
