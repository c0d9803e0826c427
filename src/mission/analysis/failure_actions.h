// Remediation actions for a detected failure, three per failure type, most urgent first.
#pragma once

#include <string>
#include <vector>

#include "mission/analysis/failure.h"

namespace vantorel::core {

struct Action {
  std::string priority;  // "P0" (highest), "P1", "P2"
  std::string description;
  std::string impact;      // "high", "medium", "low"
  std::string complexity;  // "easy", "medium", "hard"
  std::string implementation;

  friend bool operator==(const Action&, const Action&) = default;
};

class ActionRecommender {
 public:
  // The actions of the failure's type (exact, case-sensitive), P0 first; none for a type
  // without actions.
  static std::vector<Action> recommend(const Failure& failure);
};

}  // namespace vantorel::core
