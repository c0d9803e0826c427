// The Failure and Action classes and the Mission methods that detect, explain and remediate.
#include <string>

#include "binding/classes.h"
#include "core/number_format.h"
#include "core/time.h"
#include "mission/analysis/anomaly_detector.h"
#include "mission/analysis/explanation.h"
#include "mission/analysis/failure_actions.h"

namespace vantorel::binding {
namespace {

// ---- Failure ---------------------------------------------------------------------------------

const std::string& failure_id(const core::Failure& failure) { return failure.id; }
const std::string& failure_type(const core::Failure& failure) { return failure.failure_type; }
double failure_timestamp(const core::Failure& failure) { return failure.unix_seconds(); }
float failure_confidence(const core::Failure& failure) { return failure.confidence; }
const std::string& failure_severity(const core::Failure& failure) { return failure.severity; }
const std::string& failure_description(const core::Failure& failure) { return failure.description; }
const std::vector<std::string>& affected_systems(const core::Failure& failure) {
  return failure.affected_systems;
}
PyRef evidence(const core::Failure& failure) { return dict_of(failure.evidence); }

std::string failure_repr(const core::Failure& failure) {
  std::string out = "Failure(type='";
  out += failure.failure_type;
  out += "', timestamp=";
  core::number::append_fixed(out, failure.unix_seconds(), 2);
  out += ", confidence=";
  core::number::append_fixed(out, failure.confidence, 2);
  out += ", severity='";
  out += failure.severity;
  out += "')";
  return out;
}

// clang-format off
constexpr char kDocId[] = "Get failure ID";
constexpr char kDocFailureType[] = "Get failure type (e.g., \"near_collision\", \"localization_loss\")";
constexpr char kDocTimestamp[] = "Get timestamp when failure was detected";
constexpr char kDocConfidence[] = "Get confidence score (0.0-1.0)";
constexpr char kDocSeverity[] = "Get severity level (critical, high, medium, low)";
constexpr char kDocDescription[] = "Get human-readable description";
constexpr char kDocAffectedSystems[] = "Get list of affected systems";
constexpr char kDocEvidence[] = "Get evidence that triggered this failure detection";
// clang-format on

PyMethodDef kFailureMethods[] = {
    method<core::Failure, "Failure.get_id", &failure_id>(kDocId),
    method<core::Failure, "Failure.get_failure_type", &failure_type>(kDocFailureType),
    method<core::Failure, "Failure.get_timestamp", &failure_timestamp>(kDocTimestamp),
    method<core::Failure, "Failure.get_confidence", &failure_confidence>(kDocConfidence),
    method<core::Failure, "Failure.get_severity", &failure_severity>(kDocSeverity),
    method<core::Failure, "Failure.get_description", &failure_description>(kDocDescription),
    method<core::Failure, "Failure.get_affected_systems", &affected_systems>(kDocAffectedSystems),
    method<core::Failure, "Failure.get_evidence", &evidence>(kDocEvidence),
    kEndOfMethods,
};

// ---- Action ----------------------------------------------------------------------------------

const std::string& priority(const core::Action& action) { return action.priority; }
const std::string& action_description(const core::Action& action) { return action.description; }
const std::string& impact(const core::Action& action) { return action.impact; }
const std::string& complexity(const core::Action& action) { return action.complexity; }
const std::string& implementation(const core::Action& action) { return action.implementation; }

std::string action_repr(const core::Action& action) {
  return "Action(" + action.description + ", priority=" + action.priority +
         ", impact=" + action.impact + ")";
}

// clang-format off
constexpr char kDocPriority[] = "Get priority level (P0, P1, or P2)";
constexpr char kDocActionDescription[] = "Get action description";
constexpr char kDocImpact[] = "Get expected impact (high, medium, or low)";
constexpr char kDocComplexity[] = "Get implementation complexity (easy, medium, or hard)";
constexpr char kDocImplementation[] = "Get detailed implementation steps";
// clang-format on

PyMethodDef kActionMethods[] = {
    method<core::Action, "Action.get_priority", &priority>(kDocPriority),
    method<core::Action, "Action.get_description", &action_description>(kDocActionDescription),
    method<core::Action, "Action.get_impact", &impact>(kDocImpact),
    method<core::Action, "Action.get_complexity", &complexity>(kDocComplexity),
    method<core::Action, "Action.get_implementation", &implementation>(kDocImplementation),
    kEndOfMethods,
};

// ---- The failure nearest to a caller's time -------------------------------------------------

PyResult<core::Failure> failure_nearest_to(const MissionState& mission, double timestamp) {
  const auto target = core::UtcTimestamp::from_unix_seconds_f64(timestamp);
  if (!target) return fail(value_error("Invalid timestamp"));
  std::vector<core::Failure> failures = core::AnomalyDetector(mission.events()).detect_all();
  const auto nearest = core::nearest_by_time(
      failures, *target, [](const core::Failure& failure) { return failure.timestamp_utc; });
  if (!nearest) return fail(value_error("No failure found near the specified timestamp"));
  return std::move(failures[*nearest]);
}

}  // namespace

const ClassSpec& failure_class() {
  static const ClassSpec spec =
      class_spec<core::Failure>("Failure", "Python wrapper for a detected failure/anomaly",
                                kFailureMethods, repr<core::Failure, &failure_repr>());
  return spec;
}

const ClassSpec& action_class() {
  static const ClassSpec spec = class_spec<core::Action>(
      "Action", "Python wrapper for a recommended action to mitigate a failure", kActionMethods,
      repr<core::Action, &action_repr>());
  return spec;
}

PyResult<PyRef> detect_failures(const MissionState& mission) {
  const std::vector<core::Failure> failures = core::AnomalyDetector(mission.events()).detect_all();
  return list_of(failures, [](const core::Failure& failure) { return wrap(failure); });
}

PyResult<PyRef> answering_failures(AnyObject failures) {
  PyRef items = PyRef::steal(PySequence_Fast(failures.object, "expected a sequence of Failure"));
  if (!items) return fail(already_set());
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<core::Failure> copies;
  copies.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!detail::check_instance(item, class_object<core::Failure>, "Failure")) {
      return fail(already_set());
    }
    copies.push_back(unwrap<core::Failure>(item));
  }
  return to_python(core::answering_failures(copies));
}

PyResult<PyRef> explain_failure(const MissionState& mission, double timestamp) {
  auto failure = failure_nearest_to(mission, timestamp);
  if (!failure) return fail(std::move(failure.error()));
  return to_python(core::ExplanationGenerator::explain(*failure));
}

PyResult<PyRef> recommend_actions(const MissionState& mission, double timestamp) {
  auto failure = failure_nearest_to(mission, timestamp);
  if (!failure) return fail(std::move(failure.error()));
  return list_of(core::ActionRecommender::recommend(*failure),
                 [](const core::Action& action) { return wrap(action); });
}

}  // namespace vantorel::binding
