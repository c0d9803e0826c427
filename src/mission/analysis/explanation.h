// Plain-English explanation of a detected failure: what happened, why it matters, and how
// severe it is.
#pragma once

#include <string>

#include "mission/analysis/failure.h"

namespace vantorel::core {

class ExplanationGenerator {
 public:
  // The paragraph of the failure's type filled from its evidence (a fixed text for each
  // missing key), a space, then the sentence of its severity (empty when unrecognised).
  static std::string explain(const Failure& failure);
};

}  // namespace vantorel::core
