// Diagnostic records of the mission sources go to Python's logging, to the logger named by
// the record's category. Nothing is formatted or printed unless a user enabled that logger.
#pragma once

#include "adapters/mission_adapter.h"
#include "lib/py_ref.h"

namespace vantorel::lib {

class PythonLoggingSink final : public adapters::DiagnosticSink {
 public:
  bool enabled(Level level) const override;
  void emit(Level level, std::string_view category, std::string_view message) const override;

 private:
  PyObject* logger(std::string_view category) const;
  mutable PyRef logger_;
  mutable std::string logger_category_;
};

}  // namespace vantorel::lib
