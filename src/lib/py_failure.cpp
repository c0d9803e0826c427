// In progress: the classes exist with their docstrings; methods arrive with their subsystem.
#include "lib/classes.h"

namespace vantorel::lib {
namespace {

struct FailureView {};
PyMethodDef kFailureViewMethods[] = {kEndOfMethods};

struct ActionView {};
PyMethodDef kActionViewMethods[] = {kEndOfMethods};

PyError not_yet() { return runtime_error("not available in this build yet"); }

}  // namespace

const ClassSpec& failure_class() {
  static const ClassSpec spec = class_spec<FailureView>(
      "Failure", "Python wrapper for a detected failure/anomaly", kFailureViewMethods);
  return spec;
}

const ClassSpec& action_class() {
  static const ClassSpec spec = class_spec<ActionView>(
      "Action", "Python wrapper for a recommended action to mitigate a failure",
      kActionViewMethods);
  return spec;
}

PyResult<PyRef> detect_failures(const MissionState&) { return fail(not_yet()); }
PyResult<PyRef> explain_failure(const MissionState&, double) { return fail(not_yet()); }
PyResult<PyRef> recommend_actions(const MissionState&, double) { return fail(not_yet()); }

}  // namespace vantorel::lib
