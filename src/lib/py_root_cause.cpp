// In progress: the classes exist with their docstrings; methods arrive with their subsystem.
#include "lib/classes.h"

namespace vantorel::lib {
namespace {

struct HypothesisView {};
PyMethodDef kHypothesisViewMethods[] = {kEndOfMethods};

struct RootCauseAnalysisView {};
PyMethodDef kRootCauseAnalysisViewMethods[] = {kEndOfMethods};

PyError not_yet() { return runtime_error("not available in this build yet"); }

}  // namespace

const ClassSpec& hypothesis_class() {
  static const ClassSpec spec = class_spec<HypothesisView>(
      "Hypothesis", "Python wrapper for a root cause hypothesis", kHypothesisViewMethods);
  return spec;
}

const ClassSpec& root_cause_analysis_class() {
  static const ClassSpec spec = class_spec<RootCauseAnalysisView>(
      "RootCauseAnalysis", "Python wrapper for root cause analysis result",
      kRootCauseAnalysisViewMethods);
  return spec;
}

PyResult<PyRef> analyze_failure(const MissionState&, double) { return fail(not_yet()); }

}  // namespace vantorel::lib
