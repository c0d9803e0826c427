#include "lib/diagnostics.h"

#include <string>

#include "adapters/ros2/bag_reader.h"

namespace vantorel::lib {
namespace {

int python_level(adapters::DiagnosticSink::Level level) {
  return level == adapters::DiagnosticSink::Level::kDebug ? 10 : 20;  // logging.DEBUG, INFO
}

}  // namespace

PyObject* PythonLoggingSink::logger(std::string_view category) const {
  if (logger_ && logger_category_ == category) return logger_.get();
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return nullptr;
  std::string name(category);
  logger_ = PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
  logger_category_ = std::move(name);
  return logger_.get();
}

bool PythonLoggingSink::enabled(Level level) const {
  // The bag reader is the only source of records, so its logger decides.
  PyObject* log = logger(adapters::ros2::kDiagnosticCategory);
  PyRef answer =
      log ? PyRef::steal(PyObject_CallMethod(log, "isEnabledFor", "i", python_level(level)))
          : PyRef();
  int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  // Logging must never change a load's outcome.
  if (truth < 0) PyErr_Clear();
  return truth > 0;
}

void PythonLoggingSink::emit(Level level, std::string_view category,
                             std::string_view message) const {
  PyObject* log = logger(category);
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyRef result;
  if (log && text) {
    // The message is passed as the format with no arguments, so a '%' in it is kept as is.
    result = PyRef::steal(PyObject_CallMethod(log, "log", "iO", python_level(level), text.get()));
  }
  if (!result) PyErr_Clear();
}

}  // namespace vantorel::lib
