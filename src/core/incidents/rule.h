// One incident kind is one rule: its kind, what it reads, its scan over a recording and how it
// builds its incidents. The engine (find_incidents) prepares what the rules share once (the
// Analysis), walks the events once handing each scan the kinds it asked for, then lets every
// scan build its incidents.
//
// Adding a kind: a file defining `const Rule& NAME_rule()` and one line in rule_list.h.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.h"
#include "core/incidents.h"
#include "core/incidents/analysis.h"
#include "core/incidents/common.h"

namespace vantorel::core::incidents {

// One event as a scan sees it, in time order.
struct EventView {
  size_t index = 0;   // in context.events
  uint32_t slot = 0;  // its topic, or topic_count() for events without a known topic
  const MissionEvent& event;
  int64_t time_ns = 0;
  // The latest position of the event's robot before this event (see position_topics).
  std::optional<Position> robot_position;
};

// A rule's pass over one recording.
class RuleScan {
 public:
  virtual ~RuleScan() = default;
  virtual void on_event(const EventView& view) { (void)view; }
  // Builds the incidents; the engine sorts them and drops the ignored ones.
  virtual void finish(std::vector<Incident>& out) = 0;
  // After finish: what the scan noticed that is no incident, one line each, for the
  // recording's warnings.
  virtual void warn(std::vector<std::string>& out) const { (void)out; }
};

class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string_view kind() const = 0;
  // How its severity is chosen, in a sentence.
  virtual std::string_view severity() const = 0;
  // The event kinds its scan is handed; none: it reads only the Analysis.
  virtual std::span<const EventKind> events() const { return {}; }
  virtual std::unique_ptr<RuleScan> scan(const Analysis& analysis) const = 0;
};

// A rule that reads only the Analysis: its incidents come from one function.
class AnalysisRule : public Rule {
 public:
  using Build = void (*)(const Analysis& analysis, std::vector<Incident>& out);
  AnalysisRule(std::string_view kind, std::string_view severity, Build build)
      : kind_(kind), severity_(severity), build_(build) {}
  std::string_view kind() const override { return kind_; }
  std::string_view severity() const override { return severity_; }
  std::unique_ptr<RuleScan> scan(const Analysis& analysis) const override;

 private:
  std::string_view kind_, severity_;
  Build build_;
};

// A rule whose scan, Scan(const Analysis&), is handed the events of the kinds listed.
template <class Scan, EventKind... Kinds>
class EventRule final : public Rule {
 public:
  EventRule(std::string_view kind, std::string_view severity) : kind_(kind), severity_(severity) {}
  std::string_view kind() const override { return kind_; }
  std::string_view severity() const override { return severity_; }
  std::span<const EventKind> events() const override { return kEvents; }
  std::unique_ptr<RuleScan> scan(const Analysis& analysis) const override {
    return std::make_unique<Scan>(analysis);
  }

 private:
  static constexpr std::array<EventKind, sizeof...(Kinds)> kEvents = {Kinds...};
  std::string_view kind_, severity_;
};

// Every rule, in the order of rule_list.h.
std::span<const Rule* const> rules();

}  // namespace vantorel::core::incidents
