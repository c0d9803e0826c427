// A failure found in a mission's events, as detection reports it and explanation, remediation
// and export read it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  UtcTimestamp timestamp_utc;
  float confidence = 0;
  std::string severity;
  std::string description;
  std::vector<std::string> affected_systems;
  Evidence evidence;

  // The instant as Unix seconds in a double, as the module reports it.
  double unix_seconds() const { return timestamp_utc.unix_seconds_f64(); }

  static Failure make(std::string failure_type, UtcTimestamp timestamp_utc, std::string severity,
                      std::string description, float confidence);
};

// For each failure, the position of the failure that a question about its reported time
// (unix_seconds(), as a caller passes it back) is answered with: the nearest in whole
// milliseconds, the first in the list among equals, as nearest_by_time chooses. One sort
// instead of a search per failure.
std::vector<size_t> answering_failures(std::span<const Failure> failures);

}  // namespace vantorel::core
