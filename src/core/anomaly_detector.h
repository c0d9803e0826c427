// Detected failures and the detector that finds them in a mission's events.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.h"
#include "core/time.h"

namespace vantorel::core {

// Text-to-text map that iterates in first-insertion order, so the same mission always gives
// the same output; inserting an existing key replaces its value.
class Evidence {
 public:
  void insert(std::string key, std::string value);
  const std::string* find(std::string_view key) const;
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Failure {
  std::string id;  // "{failure_type}_{uuid v4}"
  std::string failure_type;
  double timestamp = 0;  // Unix seconds of timestamp_utc
  UtcTimestamp timestamp_utc;
  float confidence = 0;
  std::string severity;
  std::string description;
  std::vector<std::string> affected_systems;
  Evidence evidence;

  static Failure make(std::string failure_type, UtcTimestamp timestamp_utc, std::string severity,
                      std::string description, float confidence);
};

// |current - previous| / previous in 32-bit floats, for the occupied-cell counts of two
// successive costmaps. The difference is taken in 64 bits so that no count can overflow it.
float occupied_change(uint64_t current, uint64_t previous);

// Reads the mission's events through a view; the events must outlive the detector.
class AnomalyDetector {
 public:
  explicit AnomalyDetector(std::span<const MissionEvent> events) : events_(events) {}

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

  float collision_threshold() const { return collision_threshold_; }

 private:
  std::span<const MissionEvent> events_;
  float collision_threshold_ = 0.5f;
};

}  // namespace vantorel::core
