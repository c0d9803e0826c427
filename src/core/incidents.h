// Incidents: what went wrong, on which topic, from when to when. Each kind comes from one
// explicit rule (core/incidents/, listed in rule_list.h) measured on a topic's own rhythm (its
// median period), never on merged streams; findings on decoded data are grouped into episodes.
// The thresholds named below are the fields of IncidentSettings (core/incidents/settings.h),
// with their defaults there; a caller may override them through the context.
//
// Rhythm. A topic is periodic or event-driven (core/incidents/rhythm_class.cpp: a table of ROS 2
// conventions, then its behaviour). It has a rhythm when it has at least min_rhythm_messages
// messages, its median period (over its own consecutive receive times) is positive, the middle
// half of its periods spans at most a factor max_rhythm_spread, and its mean period is at most
// max_burstiness median periods. Timing rules judge periodic topics with a rhythm, and
// event-driven topics only in their context (context_silences.cpp).
//
// Timing rules, per periodic topic with a rhythm of median period P:
// - topic_gap: two consecutive messages at least max((gap_missed_beats + 1/2) x P, gap_floor)
//   apart; from the last message before to the first after. Gaps of one topic fewer than
//   episode_periods x P apart are one; gaps of one robot's topics beginning and ending within
//   together_periods x P of each other are one, listing them ("silent_topics"); a low-rate
//   stretch holding min_stutter_gaps gaps is a rate_drop instead. count: messages missed.
//   Severity "high" from long_gap on, else "medium"; one level lower for a non-sensor
//   (poses included: a localizer's estimate is no measurement).
// - topic_stopped: the topic's last message is followed by more than that silence until the
//   recording's end (the last message of any periodic topic); from that message to the end.
//   Grouped like gaps. Two topics or more stopping within shutdown_ns of the end are the nodes
//   shutting down before the recorder, no stop. Severity "high" ("medium" for a topic that is
//   not a sensor).
// - rate_drop: the count of messages in a window of W = max(rate_window_floor,
//   rate_window_periods x P) ending at t stays below half the W / P expected, for window ends t
//   inside the topic's life. The incident runs from the first to the last widened interval
//   (> 2 P) of that stretch; it is reported when it lasts at least min_rate_drop once the
//   topic's gaps inside it are taken out; a stretch made mostly of gaps only where the topic was
//   below half its rate between them too. A drop lying mostly inside a communication loss of
//   its robot (or of every robot, or of any robot for a topic they share) is that loss.
//   count: messages in it. Severity "medium" ("low" for a non-sensor).
// - communication_loss: per robot, more than half of its periodic topics (at least 2) silent
//   together for at least gap_floor; the stretches every robot spent silent at once are one
//   loss of the recording (robot empty). The silences of the topics involved that lie mostly
//   inside are folded into it, and so are those of the robot's event-driven topics judged in
//   their context. count: topics silent. Severity "high".
// - clock_jump: see core/incidents/clock_jump.cpp. Severity "medium".
//
// Decoded-data rules, per topic; findings of one kind and topic closer than episode_gap are one
// episode (one incident from the first finding to the last, with its count and worst value):
// - near_collision: clearance is a scan's nearest valid range (finite, positive, within
//   [range_min, range_max], range_max only when the scan sets it above range_min: 0, inf, NaN
//   and out-of-band readings are "no return") less the robot's footprint radius. Scans under
//   near_clearance are an episode; reported when it lasts near_collision_ns or the robot closes
//   on the return at approach_m_s or more. Severity by the smallest clearance: "critical" at or
//   under 0, "high" under high_clearance, "medium" under medium_clearance, else "low". count:
//   scans. Evidence: the nearest range, its bearing, whether the robot moved toward it. An
//   episode whose nearest return stayed inside the footprint, or within body_drift of one place
//   in the scanner's frame through every scan of the topic, while the robot's position got
//   farther than its footprint's diameter from where the episode began, is the robot's own
//   body: no incident, one warning per topic. A scan with walls on both sides whose ranges
//   differ by less than the margin, a way open along them and neither within high_clearance, is
//   a passage passed through its middle, and an episode while the robot's battery reports
//   charging, closed on at under 0.3 m/s, is its dock: neither is an incident.
// - localization_loss: a pose whose confidence is below low_confidence (absent or NaN: no
//   finding); degraded poses fewer than loss_pause_periods of the topic's period apart are one
//   loss, from the first degraded pose to the first recovered one. Poses in an odom frame are
//   not judged. Severity "high". count: poses.
// - oscillation: direction reversals of the odometry track larger than its noise. The track is
//   cut into steps of at least h = max(min_reversal_step, min(2 x noise, max_noise_floor)), where
//   noise is the median length of the track's second differences (jitter shows there, smooth
//   motion does not); a reversal is a step pointing back (negative dot product) from the one
//   before. Reversals closer than reversal_gap form an episode, reported from
//   min_reversals reversals on, from the first reversal to the last. Also from the odometry's
//   yaw rate (twist.angular.z): a flip is a sample above yaw_rate_floor of the other sign than
//   the last such sample; from the first flip of min_yaw_flips within yaw_flip_window to the
//   last flip with that many in its window, flips further apart ending an episode; an episode
//   overlapping a track oscillation of the topic is that one. Severity "medium".
// - costmap_anomaly: two updates of a costmap laid over each other in world coordinates (origin
//   and resolution of each; grids of another frame, resolution or rotation, or without a
//   resolution and of another size, are not compared); over the cells both cover, the occupied
//   cells change by more than costmap_jump of the earlier count (not 0) and by at least
//   min_costmap_cell_change cells. A window moving with the robot or a map that grows is no
//   change. One incident from the jump to the first update back within those thresholds of the
//   grid before the jump (or to the last update judged, when it never comes back). Occupied: a
//   cost above 128 (the events hold costs 0..255, occupancy grids scaled to them and unknown
//   cells as 0). A map topic without a rhythm (a map server's, sent when a map is loaded) is
//   never judged, and a costmap's jump within two of its periods after it (not a local one's)
//   is the new map. Severity "low". count: updates away from the usual state.
// - navigation_deadlock: decisions of a global plan topic (named "plan", never "local") in a
//   row (pauses under deadlock_pause_periods of its period) for deadlock_ns and at least
//   deadlock_min_decisions while the robot's position moved less than deadlock_progress and its
//   heading turned less than deadlock_turn; one incident per run, from the first plan after the
//   last progress. Without a position nothing is judged. Severity "high".
//
// Everything is deterministic: ids hash the recording id, kind, topic and start (and a
// diagnostic's status name; "{kind}_" and 16 hex digits); incidents are sorted by start, kind,
// topic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.h"
#include "core/incidents/settings.h"
#include "core/json_value.h"
#include "core/observations.h"

namespace vantorel::core {

struct TopicTimeline {
  std::string_view name;
  std::string_view type;
  std::string_view robot;
  std::optional<EventKind> kind;      // what its messages became; none: not a sensor event
  std::span<const int64_t> times_ns;  // ascending
  std::string_view became;  // "lidar_scan", ..., "gnss", "log", "diagnostics" or "skipped"
  bool decoded = false;     // its content was read (not timing only)
  // The header stamp of each message of times_ns (INT64_MIN where it had none); empty when the
  // topic's messages carry none.
  std::span<const int64_t> stamps_ns = {};
};

struct IncidentContext {
  std::string_view recording_id;  // ids derive from it
  std::span<const TopicTimeline> topics;
  std::span<const MissionEvent> events;    // ascending time
  std::span<const uint32_t> event_topics;  // topic of each event
  const Observations* observations = nullptr;
  const IncidentSettings* settings = nullptr;  // none: the defaults
  // Where the events are a slice of a bag: its first message, from which a replay's offset
  // counts (none when unknown: the events' first).
  bool sliced = false;
  std::optional<int64_t> bag_start_ns = std::nullopt;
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

// An incident kind and how its severity is chosen; one per rule, in the rules' order.
struct IncidentKind {
  std::string_view kind;
  std::string_view severity;
};
std::vector<IncidentKind> incident_kinds();

// Every rule's incidents, without those the settings ignore; sorted by start, then kind, then
// topic. `warnings`, when given, receives what the rules noticed that is no incident (a return
// of the robot's own body), one line each, in the rules' order.
std::vector<Incident> find_incidents(const IncidentContext& context,
                                     std::vector<std::string>* warnings = nullptr);

// The evidence around an incident, most telling first: "findings" (ranked sentences),
// "topics" (each periodic topic's rate in the why_window before, during and after, and whether it
// paused: silent in the incident's window from within paused_within_periods of its start on),
// "paused" and "kept_publishing" (topic names) and "robots" (the same per robot), "logs"
// (/rosout at warning and above from why_window before the start to the end, each with its
// seconds from the recording's start and from the incident's), "diagnostics" (status level
// changes in the same span, timed alike), "robot" (position and speed at the start), "incident"
// (its id, kind, topic, span, summary).
JsonValue why(const IncidentContext& context, const Incident& incident);

// Of the incidents whose span holds the time, the most specific (the shortest span, then the
// most severe, then the first in order); else the nearest by distance to its span (the earlier
// on ties); none only when there are no incidents.
std::optional<size_t> nearest_incident(std::span<const Incident> incidents, int64_t time_ns);

// why() of nearest_incident() with "asked_ns", "distance_s" (0 inside it) and "containing" (every
// incident holding the time, most specific first) added; without incidents, the same evidence
// around the time itself ("incident": null).
JsonValue why_at(const IncidentContext& context, std::span<const Incident> incidents,
                 int64_t time_ns);

// One line per step of the recording computer's clock (see clock_jump), for the recording's
// warnings.
std::vector<std::string> clock_jump_warnings(const IncidentContext& context);

// Per topic, in order: its rhythm class, the reason (the convention or behaviour that decided
// it; static text), its median period and the share of its life spent in silences above its gap
// threshold (both none without a rhythm). Plain rows: a recording may hold 100,000s of topics.
struct TopicRhythm {
  RhythmClass rhythm = RhythmClass::kEventDriven;
  std::string_view reason;
  std::optional<int64_t> period_ns;
  std::optional<double> silent_share;
};
std::vector<TopicRhythm> topic_rhythms(const IncidentContext& context);

// What was checked: "text" ("checked 9 topics, 5 decoded sensors", or why nothing could be
// checked), "nothing_checked", the counts and the topics each rule looked at.
JsonValue checked_summary(const IncidentContext& context);

// The silence after which a topic of these receive times is in a gap (max((gap_missed_beats +
// 1/2) x P, gap_floor)); none when the topic has no rhythm.
std::optional<int64_t> gap_after_ns(std::span<const int64_t> times_ns);

}  // namespace vantorel::core
