// A source of mission records.
#pragma once

#include <string_view>

#include "adapters/status.h"
#include "core/event.h"

namespace vantorel::adapters {

// Where a source's diagnostic records go. Sources ask `enabled` with the category they will
// emit under first, so that a record nobody collects costs nothing to format.
class DiagnosticSink {
 public:
  enum class Level { kDebug, kInfo };
  virtual ~DiagnosticSink() = default;
  virtual bool enabled(Level level, std::string_view category) const = 0;
  virtual void emit(Level level, std::string_view category, std::string_view message) const = 0;
};

class MissionAdapter {
 public:
  virtual ~MissionAdapter() = default;
  virtual Result<core::MissionRecord> read(std::string_view path) const = 0;
};

}  // namespace vantorel::adapters
