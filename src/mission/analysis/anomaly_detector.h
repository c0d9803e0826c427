// Detected failures and the detector that finds them in a mission's events.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.h"
#include "core/time.h"
#include "mission/analysis/failure.h"

namespace vantorel::core {

// |current - previous| / previous in 32-bit floats, for the occupied-cell counts of two
// successive costmaps. The difference is taken in 64 bits so that no count can overflow it.
float occupied_change(uint64_t current, uint64_t previous);

// Message kinds whose spacing shows the link's health (IMU runs on its own bus): the
// communication rule measures the gaps between consecutive messages of these kinds.
inline constexpr std::array<EventKind, 3> kLinkedMessageKinds = {
    EventKind::kLidarScan, EventKind::kCameraFrame, EventKind::kOdometryUpdate};

// A silence between two consecutive linked messages, in whole milliseconds as seconds.
struct LinkGap {
  UtcTimestamp from, to;
  double seconds = 0;
};

// Reads the mission's events through a view; the events must outlive the detector.
class AnomalyDetector {
 public:
  explicit AnomalyDetector(EventSpan events) : events_(events) {}

  std::vector<Failure> detect_near_collision() const;
  std::vector<Failure> detect_sensor_dropout() const;
  std::vector<Failure> detect_communication_loss() const;
  std::vector<Failure> detect_navigation_deadlock() const;
  std::vector<Failure> detect_localization_loss() const;
  std::vector<Failure> detect_oscillation() const;
  std::vector<Failure> detect_costmap_anomaly() const;

  // The seven steps above in this order, each step's failures in its own order; the steps
  // read the events side by side in one pass.
  std::vector<Failure> detect_all() const;

  // The first of the largest gaps as the communication rule measures them; nothing without
  // two linked messages.
  std::optional<LinkGap> largest_link_gap() const;

  float collision_threshold() const { return collision_threshold_; }

 private:
  EventSpan events_;
  float collision_threshold_ = 0.5f;
};

}  // namespace vantorel::core
