#include "binding/diagnostics.h"

#include <string>

namespace vantorel::binding {
namespace {

int python_level(adapters::DiagnosticSink::Level level) {
  return level == adapters::DiagnosticSink::Level::kDebug ? 10 : 20;  // logging.DEBUG, INFO
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Holds the interpreter lock for its lifetime, whether or not the thread held it already.
// At exit the interpreter ends a daemon thread that asks for the lock by unwinding its stack
// (here, or inside a Python call that gave the lock up): the thread then holds no lock, and
// releasing it would be fatal.
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  ~InterpreterLock() {
    if (PyGILState_Check()) PyGILState_Release(state_);
  }

 private:
  PyGILState_STATE state_;
};

}  // namespace

PythonLoadSession::~PythonLoadSession() {
  if (PyGILState_Check()) return;
  // A forced unwind ends the thread without the lock: the references are left to the
  // interpreter, which is shutting down.
  static_cast<void>(logger_.release());
  pending_.abandon();
}

PyObject* PythonLoadSession::logger(std::string_view category) const {
  if (logger_ && logger_category_ == category) return logger_.get();
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) return nullptr;
  std::string name(category);
  logger_ = PyRef::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", name.c_str()));
  logger_category_ = std::move(name);
  return logger_.get();
}

void PythonLoadSession::keep_current_exception() const {
  if (!pending_) {
    pending_ = PendingException::take();
  } else {
    PyErr_Clear();  // the first one ends the load; later ones are its consequences
  }
}

bool PythonLoadSession::enabled(Level level, std::string_view category) const {
  if (interpreter_finalizing()) return false;
  const InterpreterLock lock;
  if (pending_) return false;
  PyObject* log = logger(category);
  PyRef answer =
      log ? PyRef::steal(PyObject_CallMethod(log, "isEnabledFor", "i", python_level(level)))
          : PyRef();
  int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (truth < 0) keep_current_exception();
  return truth > 0;
}

void PythonLoadSession::emit(Level level, std::string_view category,
                             std::string_view message) const {
  if (interpreter_finalizing()) return;
  const InterpreterLock lock;
  if (pending_) return;
  PyObject* log = logger(category);
  PyRef text = log ? PyRef::steal(PyUnicode_DecodeUTF8(
                         message.data(), static_cast<Py_ssize_t>(message.size()), "replace"))
                   : PyRef();
  // The message is passed as the format with no arguments, so a '%' in it is kept as is.
  PyRef result =
      text ? PyRef::steal(PyObject_CallMethod(log, "log", "iO", python_level(level), text.get()))
           : PyRef();
  if (!result) keep_current_exception();
}

bool PythonLoadSession::requested() const {
  if (interpreter_finalizing()) return true;  // nobody waits for the result any more
  const InterpreterLock lock;
  if (!pending_ && PyErr_CheckSignals() < 0) keep_current_exception();
  return static_cast<bool>(pending_);
}

bool PythonLoadSession::raise_pending() {
  if (!pending_ && PyErr_CheckSignals() < 0) return true;
  if (!pending_) return false;
  pending_.restore();
  return true;
}

}  // namespace vantorel::binding
