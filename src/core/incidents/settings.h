// The thresholds of every incident rule, in one place, with their defaults. A caller may
// override any of them (a rules file fills this struct) and pass it in the IncidentContext;
// without one, the defaults below hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vantorel::core {

// How a topic's timing is judged: periodic topics must keep their rhythm; event-driven ones
// speak when something happens, and their pauses are not faults.
enum class RhythmClass : uint8_t { kPeriodic, kEventDriven };

struct IncidentSettings {
  // ---- Rhythm: a topic has one when it has at least min_rhythm_messages messages, a positive
  // median period, the middle half of its periods within a factor max_rhythm_spread, and a
  // mean period at most max_burstiness median periods (either 0: no bound).
  size_t min_rhythm_messages = 5;
  int64_t max_rhythm_spread = 4;
  int64_t max_burstiness = 20;

  // A topic no convention names is periodic only when idle for less than this share of its life.
  double max_idle_share = 0.25;

  // ---- topic_gap / topic_stopped: a periodic topic silent long enough to miss at least
  // gap_missed_beats beats ((beats + 1/2) x P) and at least gap_floor_ns.
  int64_t gap_missed_beats = 2;
  int64_t gap_floor_ns = 500'000'000;
  int64_t long_gap_ns = 2'000'000'000;  // a gap this long is "high" for a sensor
  // Two topics or more stopping within this of the recording's end are its nodes shutting down.
  int64_t shutdown_ns = 2'000'000'000;
  // Silences of one topic fewer than this many of its periods apart are one incident.
  int64_t episode_periods = 5;
  // Silences of one robot's topics that begin (and end) within this many periods of the
  // slower topic are one incident listing them.
  int64_t together_periods = 2;

  // ---- Event-driven topics judged in context: velocity commands while a plan is followed (a
  // plan topic kept its own rhythm through their silence, sending two plans or more inside it),
  // a localizer's pose while the robot's odometry gets farther than localizer_max_travel_m (and
  // than gap_missed_beats + 1/2 of the localizer's usual steps) from where it was at its last
  // pose.
  double localizer_max_travel_m = 1.0;

  // ---- rate_drop: windows of max(rate_window_floor_ns, rate_window_periods x P), reported
  // from min_rate_drop_ns of low rate once gaps are taken out.
  int64_t rate_window_floor_ns = 2'000'000'000;
  int64_t rate_window_periods = 10;
  int64_t min_rate_drop_ns = 2'000'000'000;
  // A low stretch holding this many short gaps of the topic is a rate drop, not gaps.
  size_t min_stutter_gaps = 3;

  // ---- clock_jump: receive time - header stamp steps by clock_jump_min_ns and stays, over
  // clock_jump_window messages each side, on two topics within clock_jump_tolerance_ns.
  int64_t clock_jump_min_ns = 500'000'000;
  size_t clock_jump_window = 5;
  int64_t clock_jump_tolerance_ns = 200'000'000;
  // Incidents of these kinds overlapping a clock jump (widened by clock_jump_margin_ns) were
  // made by its disorder and are left out.
  int64_t clock_jump_margin_ns = 1'000'000'000;

  // ---- Decoded findings closer than this are one episode.
  int64_t episode_gap_ns = 1'000'000'000;

  // ---- near_collision: clearance is a scan's nearest valid range less the robot's footprint
  // radius (footprint_radius_m below, else default_footprint_m). Clearance under the robot's
  // margin (near_clearance_by_robot_m below, else near_clearance_m) for near_collision_ns, or while
  // the robot closes on it at approach_m_s or more, is a near collision; "medium" under
  // medium_clearance_m, "high" under high_clearance_m, "critical" at or under 0 (touching), "low"
  // otherwise.
  double default_footprint_m = 0.22;
  double near_clearance_m = 0.10;
  double medium_clearance_m = 0.06;
  double high_clearance_m = 0.03;
  int64_t near_collision_ns = 1'000'000'000;
  double approach_m_s = 0.05;
  // A return that stays inside the footprint, or within body_drift_m of one place in the
  // scanner's frame through every scan of its topic, while the robot gets farther than its
  // footprint's diameter from where it was, travels with the robot: its own body (a mast, a
  // bumper, a cable), a warning.
  double body_drift_m = 0.05;

  // ---- localization_loss: a pose confidence below low_confidence; degraded poses fewer than
  // loss_pause_periods of the localizer's period (and episode_gap_ns) apart are one loss.
  float low_confidence = 0.5f;
  int64_t loss_pause_periods = 3;

  // ---- oscillation: steps of at least max(min_reversal_step_m, min(2 x noise,
  // max_noise_floor_m)); reversals closer than reversal_gap_ns, from min_reversals on.
  double min_reversal_step_m = 0.005;
  double max_noise_floor_m = 0.05;
  int64_t reversal_gap_ns = 3'000'000'000;
  size_t min_reversals = 5;
  // Or the yaw rate flipping sign: samples above yaw_rate_floor (the standing
  // robot's noise stays under it), min_yaw_flips flips within yaw_flip_window_ns.
  double yaw_rate_floor = 0.1;
  size_t min_yaw_flips = 4;
  int64_t yaw_flip_window_ns = 3'000'000'000;
  // The same flips of the lateral speed (a holonomic base's twist) above lateral_speed_floor;
  // an IMU's yaw rate judged by its means over imu_mean_ns, for robots whose odometry tells
  // none.
  double lateral_speed_floor = 0.05;
  int64_t imu_mean_ns = 100'000'000;

  // ---- costmap_anomaly: occupied cells over the cells two updates both cover change by more
  // than costmap_jump of the earlier count, and by at least min_costmap_cell_change cells.
  double costmap_jump = 0.8;
  uint64_t min_costmap_cell_change = 10;

  // ---- navigation_deadlock: global plans (a plan topic, never a local one) arriving in a row
  // (no pause over deadlock_pause_periods of the topic's period, and 1 s) for deadlock_ns and
  // at least deadlock_min_decisions plans while the robot neither moved deadlock_progress_m nor
  // turned deadlock_turn_rad.
  double deadlock_progress_m = 0.2;
  double deadlock_turn_rad = 0.5236;  // 30 degrees
  int64_t deadlock_ns = 10'000'000'000;
  size_t deadlock_min_decisions = 5;
  int64_t deadlock_pause_periods = 3;

  // ---- motion_stall: commands asking for at least stall_command_m_s (or stall_turn_rad_s)
  // while the odometry and IMU measure under stall_measured_fraction of it, for
  // min_stall_ns; a command older than command_hold_ns asks for nothing.
  double stall_command_m_s = 0.05;
  double stall_turn_rad_s = 0.2;
  double stall_measured_fraction = 0.2;
  int64_t min_stall_ns = 2'000'000'000;
  int64_t command_hold_ns = 500'000'000;

  // ---- battery_low: a charge under battery_low_fraction ("critical" under
  // battery_critical_fraction), a voltage under battery_low_voltage_v (0: voltages not judged,
  // since a voltage says nothing without the pack), or a health of dead, overheat, cold or
  // failure.
  float battery_low_fraction = 0.15f;
  float battery_critical_fraction = 0.05f;
  float battery_low_voltage_v = 0.0f;

  // ---- diagnostic_error: a status at ERROR or STALE for diagnostic_error_ns, or at WARN for
  // diagnostic_warn_ns (a lower severity), from its first bad report to its first good one.
  int64_t diagnostic_error_ns = 1'000'000'000;
  int64_t diagnostic_warn_ns = 5'000'000'000;

  // ---- Evidence (why).
  int64_t why_window_ns = 5'000'000'000;  // before and after
  // A topic silent from within this many of its periods after an incident's start paused.
  int64_t paused_within_periods = 3;
  int64_t speed_span_ns = 500'000'000;  // the track a speed is measured over
  double standing_still_m_s = 0.01;

  // ---- Per-topic and per-robot overrides (names exactly as in the recording).
  std::map<std::string, RhythmClass, std::less<>> rhythm_class;  // topic -> forced class
  // kind -> topics whose incidents of that kind are dropped; kind "*" stands for every kind.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> ignored_topics;
  std::map<std::string, int64_t, std::less<>> gap_threshold_ns;   // topic -> silence above it
  std::map<std::string, double, std::less<>> footprint_radius_m;  // robot -> its radius
  std::map<std::string, double, std::less<>> near_clearance_by_robot_m;  // robot -> its margin

  bool ignores(std::string_view kind, std::string_view topic) const {
    for (std::string_view key : {kind, std::string_view("*")}) {
      const auto found = ignored_topics.find(key);
      if (found != ignored_topics.end() && found->second.contains(topic)) return true;
    }
    return false;
  }
  std::optional<RhythmClass> class_override(std::string_view topic) const {
    const auto found = rhythm_class.find(topic);
    if (found == rhythm_class.end()) return std::nullopt;
    return found->second;
  }
  std::optional<int64_t> gap_threshold(std::string_view topic) const {
    const auto found = gap_threshold_ns.find(topic);
    if (found == gap_threshold_ns.end()) return std::nullopt;
    return found->second;
  }
  std::optional<double> footprint_radius(std::string_view robot) const {
    const auto found = footprint_radius_m.find(robot);
    if (found == footprint_radius_m.end()) return std::nullopt;
    return found->second;
  }
  double near_clearance(std::string_view robot) const {
    const auto found = near_clearance_by_robot_m.find(robot);
    return found == near_clearance_by_robot_m.end() ? near_clearance_m : found->second;
  }
};

}  // namespace vantorel::core
