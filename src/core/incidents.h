// Incidents: what went wrong, on which topic, from when to when. Each kind comes from an
// explicit rule measured on a topic's own rhythm (its median period), never on merged streams;
// findings on decoded data are grouped into episodes.
//
// Rhythm. A topic has a rhythm when it has at least kMinRhythmMessages messages, its median
// period (over its own consecutive receive times) is positive, and the middle half of its
// periods spans at most a factor kMaxRhythmSpread (third quartile <= spread x first quartile),
// and its mean period is at most kMaxBurstiness median periods. Event-driven topics (/rosout,
// parameter events, bursts) fail the last two tests: their pauses are not faults. Timing rules
// only look at topics with a rhythm.
//
// Timing rules, per topic with a rhythm of median period P:
// - topic_gap: two consecutive messages more than max(kGapPeriods x P, kGapFloor) apart; from
//   the last message before to the first after. count: messages missed (gap / P, rounded,
//   minus one, at least 1). Severity "high" from kLongGap on, else "medium"; one level lower
//   for a topic that is not a sensor (a sensor: its messages became events or satellite
//   fixes).
// - topic_stopped: the topic's last message is followed by more than that silence until the
//   recording's end (the last message of any topic with a rhythm, so that log lines written
//   during a shutdown do not count); from that message to the end. count: messages missed
//   (silence / P, at least 1). Severity "high" ("medium" for a topic that is not a sensor).
// - rate_drop: the count of messages in a window of W = max(kRateWindowFloor,
//   kRateWindowPeriods x P) ending at t stays below half the W / P expected, for window ends t
//   inside the topic's life (from its first message + W to its last). The incident runs from
//   the first to the last widened interval (> 2 P) of that stretch; it is reported when it
//   lasts at least kMinRateDrop once the topic's gaps inside it are taken out (otherwise the
//   gaps explain it). count: messages in it. Severity "medium" ("low" for a non-sensor).
// - communication_loss: more than half of the topics with a rhythm, and at least 2, silent
//   together (each inside a topic_gap or topic_stopped span of its own) for at least
//   kGapFloor; one incident for the shared stretch, topic none. The silences of the topics
//   involved that lie mostly (half or more) inside the stretch are folded into it. count:
//   topics silent. Severity "critical" when every topic with a rhythm was silent, else "high".
//
// Decoded-data rules, per topic; findings of one kind and topic closer than kEpisodeGap are one
// episode (one incident from the first finding to the last, with its count and worst value):
// - near_collision: a LiDAR scan whose smallest valid reading is below kCollisionRange. Valid:
//   finite, positive, within [range_min, range_max] (range_max only when the scan sets it
//   above range_min): 0, inf, NaN and out-of-band readings are "no return", not obstacles.
//   Severity "critical" below kCriticalRange, else "high". count: scans.
// - localization_loss: a pose whose confidence is below kLowConfidence (absent or NaN: no
//   finding). Severity "high". count: poses.
// - oscillation: direction reversals of the odometry track larger than its noise. The track is
//   cut into steps of at least h = max(kMinReversalStep, min(2 x noise, kMaxNoiseFloor)), where
//   noise is the median length of the track's second differences (jitter shows there, smooth
//   motion does not); a reversal is a step pointing back (negative dot product) from the one
//   before. Reversals closer than kReversalGap form an episode, reported from
//   kMinReversals reversals on, from the first reversal to the last. Severity "medium".
// - costmap_anomaly: the occupied cells of a costmap change by more than kCostmapJump of the
//   previous update's count (previous count not 0, same size, at least kMinCostmapCellChange
//   cells). Occupied: a cost above 128 (the events hold costs 0..255, occupancy grids scaled
//   to them and unknown cells as 0). Severity "low". count: updates.
// - navigation_deadlock: kDeadlockDecisions consecutive decisions of one topic while its robot's
//   position (its first odometry topic, else its first pose topic) moved less than
//   kDeadlockProgress; consecutive qualifying decisions are one incident, from the first
//   decision of the first such run. Without a position nothing is judged. Severity "high".
//
// Everything is deterministic: ids hash the recording id, kind, topic and start ("{kind}_" and
// 16 hex digits); incidents are sorted by start, kind, topic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.h"
#include "core/json_value.h"
#include "core/observations.h"

namespace vantorel::core {

namespace incident_rules {
inline constexpr size_t kMinRhythmMessages = 5;
inline constexpr int64_t kMaxRhythmSpread = 4;
inline constexpr int64_t kMaxBurstiness = 20;
inline constexpr int64_t kGapPeriods = 5;
inline constexpr int64_t kGapFloor = 500'000'000;  // ns
inline constexpr int64_t kLongGap = 2'000'000'000;
inline constexpr int64_t kRateWindowFloor = 2'000'000'000;
inline constexpr int64_t kRateWindowPeriods = 10;
inline constexpr int64_t kMinRateDrop = 2'000'000'000;
inline constexpr int64_t kEpisodeGap = 1'000'000'000;
inline constexpr float kCollisionRange = 0.5f;  // m
inline constexpr float kCriticalRange = 0.25f;
inline constexpr float kLowConfidence = 0.5f;
inline constexpr double kMinReversalStep = 0.005;  // m
inline constexpr double kMaxNoiseFloor = 0.05;     // m
inline constexpr int64_t kReversalGap = 3'000'000'000;
inline constexpr size_t kMinReversals = 5;
inline constexpr double kCostmapJump = 0.8;
inline constexpr uint64_t kMinCostmapCellChange = 10;
inline constexpr size_t kDeadlockDecisions = 21;
inline constexpr double kDeadlockProgress = 0.2;      // m
inline constexpr int64_t kWhyWindow = 5'000'000'000;  // evidence before and after
inline constexpr int64_t kSpeedSpan = 500'000'000;    // the track a speed is measured over
inline constexpr double kStandingStill = 0.01;        // m/s
}  // namespace incident_rules

struct TopicTimeline {
  std::string_view name;
  std::string_view type;
  std::string_view robot;
  std::optional<EventKind> kind;      // what its messages became; none: not a sensor event
  std::span<const int64_t> times_ns;  // ascending
  std::string_view became;  // "lidar_scan", ..., "gnss", "log", "diagnostics" or "skipped"
  bool decoded = false;     // its content was read (not timing only)
};

struct IncidentContext {
  std::string_view recording_id;  // ids derive from it
  std::span<const TopicTimeline> topics;
  std::span<const MissionEvent> events;    // ascending time
  std::span<const uint32_t> event_topics;  // topic of each event
  const Observations* observations = nullptr;
};

struct Incident {
  std::string id;    // stable: derived from the recording id and the incident
  std::string kind;  // "topic_gap", "topic_stopped", "rate_drop", "communication_loss", ...
  std::optional<uint32_t> topic;  // none when it concerns several
  std::string robot;              // empty when the topics involved belong to several robots
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  uint64_t count = 0;
  std::string severity;  // "critical", "high", "medium", "low"
  JsonValue::Object evidence;
  std::string summary;
  std::string explanation;
  std::vector<std::string> actions;
};

// Sorted by start, then kind, then topic.
std::vector<Incident> find_incidents(const IncidentContext& context);

// The evidence around an incident, most telling first: "findings" (ranked sentences),
// "topics" (each topic's rate in the kWhyWindow before and after, and whether it paused with
// the incident), "paused" and "kept_publishing" (topic names), "logs" (/rosout at warning and
// above from kWhyWindow before the start to the end), "diagnostics" (status level changes in
// the same span), "robot" (position and speed at the start), "incident" (its id, kind, topic,
// span, summary).
JsonValue why(const IncidentContext& context, const Incident& incident);

// The incident whose span holds the time (the first in order), else the nearest by distance to
// its span (the earlier on ties); none only when there are no incidents.
std::optional<size_t> nearest_incident(std::span<const Incident> incidents, int64_t time_ns);

// why() of the nearest incident with "asked_ns" and "distance_s" added; without incidents, the
// same evidence around the time itself ("incident": null).
JsonValue why_at(const IncidentContext& context, std::span<const Incident> incidents,
                 int64_t time_ns);

// What was checked: "text" ("checked 9 topics, 5 decoded sensors", or why nothing could be
// checked), "nothing_checked", the counts and the topics each rule looked at.
JsonValue checked_summary(const IncidentContext& context);

// The silence after which a topic of these receive times is in a gap (max(kGapPeriods x P,
// kGapFloor)); none when the topic has no rhythm.
std::optional<int64_t> gap_after_ns(std::span<const int64_t> times_ns);

}  // namespace vantorel::core
