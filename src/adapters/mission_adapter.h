// A source of mission records.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/event.h"

namespace vantorel::adapters {

class AdapterError {
 public:
  // kInterrupted: the caller's Interruption asked to stop; the caller knows why.
  enum class Kind { kFileRead, kParse, kInvalidFormat, kTimestamp, kIo, kInterrupted };

  static AdapterError file_read(std::string detail) { return {Kind::kFileRead, std::move(detail)}; }
  static AdapterError parse(std::string detail) { return {Kind::kParse, std::move(detail)}; }
  static AdapterError invalid_format(std::string detail) {
    return {Kind::kInvalidFormat, std::move(detail)};
  }
  static AdapterError io(std::string detail) { return {Kind::kIo, std::move(detail)}; }
  static AdapterError interrupted() { return {Kind::kInterrupted, "interrupted"}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The kind's prefix followed by the detail, e.g. "Failed to parse data: no such table: topics".
  std::string display() const;

 private:
  AdapterError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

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
  virtual std::expected<core::MissionRecord, AdapterError> read(std::string_view path) const = 0;
};

}  // namespace vantorel::adapters
