// What the rules of one recording share, prepared once: the settings in force, the words that
// name things, each robot's position topic, and the timing of every topic (rhythms, silences,
// rate drops, shared silences), measured on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/incidents.h"
#include "core/incidents/common.h"

namespace vantorel::core::incidents {

struct Rhythm {
  int64_t period_ns = 0;  // median period
  int64_t gap_ns = 0;     // silence above this is a gap
  int64_t window_ns = 0;  // rate window
};

// The topic's rhythm (see the header of core/incidents.h); `scratch` is reused across topics.
std::optional<Rhythm> measure_rhythm(std::span<const int64_t> times, std::vector<int64_t>& scratch,
                                     const IncidentSettings& settings);

// A topic's class (see rhythm_class.cpp) and its measured rhythm, if any.
struct TopicJudgement {
  RhythmClass rhythm_class = RhythmClass::kEventDriven;
  std::string_view reason;       // "sensor driver", "velocity commands", "steady rhythm", ...
  std::optional<Rhythm> rhythm;  // the gap threshold as the settings set it for the topic
};
TopicJudgement judge_topic(const TopicTimeline& topic, std::vector<int64_t>& scratch,
                           const IncidentSettings& settings);

// The rhythm the timing rules judge the topic by: none unless it is periodic.
std::optional<Rhythm> topic_rhythm(const TopicTimeline& topic, std::vector<int64_t>& scratch,
                                   const IncidentSettings& settings);

struct Silence {
  uint32_t topic = 0;
  int64_t start_ns = 0, end_ns = 0;
  bool stopped = false;            // until the recording's end
  bool folded = false;             // part of a communication loss
  bool grouped = false;            // silenced together with another topic's, which holds it
  uint32_t merged = 0;             // earlier silences of the topic merged into it
  std::vector<uint32_t> together;  // the topics silenced with it (itself first), or empty
  // An event-driven topic silent where its context says it must speak: why it had to.
  std::string context;
};

struct RateDrop {
  uint32_t topic = 0;
  int64_t start_ns = 0, end_ns = 0;
  uint64_t messages = 0;
  uint64_t lowest_count = 0;  // fewest messages in one window
};

struct SharedSilence {
  int64_t start_ns = 0, end_ns = 0;
  std::vector<uint32_t> topics;  // ascending
  std::string_view robot;        // empty: every robot of the recording
  size_t judged = 0;             // periodic topics of the robot (or of the recording)
};

struct TimingFindings {
  std::vector<std::optional<Rhythm>> rhythms;  // per topic: periodic topics only
  // Per topic: the rhythm a silence is measured against (periodic topics, and event-driven
  // topics judged in their context).
  std::vector<std::optional<Rhythm>> judged;
  std::vector<std::string_view> event_reasons;  // per topic: why it is event-driven, or empty
  size_t rhythmic = 0;                          // periodic topics with a rhythm
  std::vector<Silence> silences;
  std::vector<RateDrop> drops;
  std::vector<SharedSilence> shared;
};

TimingFindings find_timing(const IncidentContext& context, const IncidentSettings& settings);

// Event-driven topics silent where their context says they must speak (context_silences.cpp):
// velocity commands while a plan is being followed, a localizer's pose while odometry shows the
// robot moving. Adds to found.silences and found.judged.
void add_context_silences(const IncidentContext& context, const IncidentSettings& settings,
                          TimingFindings& found);

// A step of the receive clock (clock_jump.cpp).
struct ClockJump {
  int64_t start_ns = 0, end_ns = 0;  // the receive times it made ambiguous
  int64_t stamp_ns = 0;              // header-stamp time of the step
  int64_t size_ns = 0;               // negative: the clock went back
  std::vector<uint32_t> topics;      // the stamped topics that showed it
};
std::vector<ClockJump> find_clock_jumps(const IncidentContext& context,
                                        const IncidentSettings& settings);

class Analysis {
 public:
  explicit Analysis(const IncidentContext& context);
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  const IncidentContext& context() const { return context_; }
  const IncidentSettings& settings() const { return settings_; }
  const Words& words() const { return words_; }
  size_t topic_count() const { return context_.topics.size(); }
  const TopicTimeline* timeline(uint32_t topic) const {
    return topic < context_.topics.size() ? &context_.topics[topic] : nullptr;
  }
  std::string topic_text(std::optional<uint32_t> topic) const {
    return std::string(words_.topic_name(topic));
  }
  // Robots numbered in first-seen order; each one's position topic.
  uint32_t robot_of(uint32_t topic) const { return robot_of_topic_[topic]; }
  std::span<const std::optional<uint32_t>> position_topics() const { return position_topic_; }

  const TimingFindings& timing() const;

  // A new incident of the kind, its id derived from the recording, kind, topic and start.
  Incident make(std::string_view kind, std::optional<uint32_t> topic, int64_t start,
                int64_t end) const;

 private:
  const IncidentContext& context_;
  const IncidentSettings& settings_;
  Words words_;
  std::vector<uint32_t> robot_of_topic_;
  std::vector<std::optional<uint32_t>> position_topic_;
  mutable std::optional<TimingFindings> timing_;
};

const IncidentSettings& default_settings();

}  // namespace vantorel::core::incidents
