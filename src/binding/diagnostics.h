// What a bag load that runs without the interpreter lock asks of Python: its diagnostic
// records go to Python's logging (the logger named by the record's category; nothing is
// formatted unless a user enabled it), and between messages it checks for signals. Each
// call takes the lock for its own duration. The first exception raised there (a Ctrl-C, a
// failing log handler) is kept, ends the load, and is raised at the boundary.
#pragma once

#include <string>

#include "adapters/mission_adapter.h"
#include "adapters/storage.h"
#include "binding/binding.h"

namespace vantorel::binding {

class PythonLoadSession final : public adapters::DiagnosticSink, public adapters::Interruption {
 public:
  PythonLoadSession() = default;
  PythonLoadSession(const PythonLoadSession&) = delete;
  PythonLoadSession& operator=(const PythonLoadSession&) = delete;
  ~PythonLoadSession() override;

  bool enabled(Level level, std::string_view category) const override;
  void emit(Level level, std::string_view category, std::string_view message) const override;
  bool requested() const override;

  // With the lock held, after the load: raises the kept exception, or one from a signal that
  // came since the last check. False when there is none.
  bool raise_pending();

 private:
  PyObject* logger(std::string_view category) const;
  void keep_current_exception() const;

  mutable PyRef logger_;
  mutable std::string logger_category_;
  mutable PendingException pending_;
};

}  // namespace vantorel::binding
