// The Hypothesis and RootCauseAnalysis classes and Mission.analyze_failure.
#include <string>
#include <vector>

#include "binding/classes.h"
#include "core/number_format.h"
#include "core/time.h"
#include "mission/analysis/root_cause.h"

namespace vantorel::binding {
namespace {

struct HypothesisView {
  std::string description;
  std::vector<size_t> event_path;  // shown as "event_<index>" texts
  float confidence;
};

struct RootCauseAnalysisView {
  std::string primary_hypothesis;
  std::vector<HypothesisView> hypotheses;
  float diagnostic_confidence;
};

RootCauseAnalysisView view_of(core::RootCauseAnalysis analysis) {
  RootCauseAnalysisView view;
  view.primary_hypothesis =
      analysis.primary_hypothesis ? analysis.primary_hypothesis->description : "Unknown cause";
  view.hypotheses.reserve(analysis.hypotheses.size());
  for (core::RootCauseHypothesis& h : analysis.hypotheses) {
    view.hypotheses.push_back({std::move(h.description), std::move(h.event_path), h.confidence});
  }
  view.diagnostic_confidence = analysis.diagnostic_confidence;
  return view;
}

// ---- Hypothesis ------------------------------------------------------------------------------

const std::string& hypothesis_description(const HypothesisView& h) { return h.description; }
float hypothesis_confidence(const HypothesisView& h) { return h.confidence; }

PyRef causal_chain(const HypothesisView& h) {
  return list_of(h.event_path,
                 [](size_t index) { return to_python("event_" + std::to_string(index)); });
}

std::string hypothesis_repr(const HypothesisView& h) {
  std::string out = "Hypothesis(confidence=";
  core::number::append_fixed(out, h.confidence, 2);
  out += ", chain_length=" + std::to_string(h.event_path.size()) + ")";
  return out;
}

// clang-format off
constexpr char kDocDescription[] = "Get hypothesis description";
constexpr char kDocConfidence[] = "Get confidence score (0.0-1.0)";
constexpr char kDocCausalChain[] = "Get causal chain (event sequence)";
// clang-format on

PyMethodDef kHypothesisMethods[] = {
    method<HypothesisView, "Hypothesis.get_description", &hypothesis_description>(kDocDescription),
    method<HypothesisView, "Hypothesis.get_confidence", &hypothesis_confidence>(kDocConfidence),
    method<HypothesisView, "Hypothesis.get_causal_chain", &causal_chain>(kDocCausalChain),
    kEndOfMethods,
};

// ---- RootCauseAnalysis -----------------------------------------------------------------------

const std::string& primary_hypothesis(const RootCauseAnalysisView& a) {
  return a.primary_hypothesis;
}
float diagnostic_confidence(const RootCauseAnalysisView& a) { return a.diagnostic_confidence; }

PyRef hypotheses(const RootCauseAnalysisView& a) {
  return list_of(a.hypotheses, [](const HypothesisView& h) { return wrap(h); });
}

std::string analysis_repr(const RootCauseAnalysisView& a) {
  std::string out = "RootCauseAnalysis(confidence=";
  core::number::append_fixed(out, a.diagnostic_confidence, 2);
  out += ", hypotheses=" + std::to_string(a.hypotheses.size()) + ")";
  return out;
}

// clang-format off
constexpr char kDocPrimary[] = "Get primary (most likely) hypothesis";
constexpr char kDocHypotheses[] = "Get all ranked hypotheses";
constexpr char kDocDiagnosticConfidence[] = "Get diagnostic confidence (0.0-1.0)";
// clang-format on

PyMethodDef kRootCauseAnalysisMethods[] = {
    method<RootCauseAnalysisView, "RootCauseAnalysis.get_primary_hypothesis", &primary_hypothesis>(
        kDocPrimary),
    method<RootCauseAnalysisView, "RootCauseAnalysis.get_hypotheses", &hypotheses>(kDocHypotheses),
    method<RootCauseAnalysisView, "RootCauseAnalysis.get_diagnostic_confidence",
           &diagnostic_confidence>(kDocDiagnosticConfidence),
    kEndOfMethods,
};

}  // namespace

const ClassSpec& hypothesis_class() {
  static const ClassSpec spec =
      class_spec<HypothesisView>("Hypothesis", "Python wrapper for a root cause hypothesis",
                                 kHypothesisMethods, repr<HypothesisView, &hypothesis_repr>());
  return spec;
}

const ClassSpec& root_cause_analysis_class() {
  static const ClassSpec spec = class_spec<RootCauseAnalysisView>(
      "RootCauseAnalysis", "Python wrapper for root cause analysis result",
      kRootCauseAnalysisMethods, repr<RootCauseAnalysisView, &analysis_repr>());
  return spec;
}

// Only the failure's ancestors are visited, through the mission's own events: no graph of the
// whole mission and no copy of its events.
PyResult<PyRef> analyze_failure(const MissionState& mission, double timestamp) {
  const auto target = core::UtcTimestamp::from_unix_seconds_f64(timestamp);
  if (!target) return fail(value_error("Invalid timestamp"));
  const core::EventSpan events = mission.events();
  const auto failure = core::nearest_event(events, *target, mission.sorted_by_time);
  if (!failure) return fail(value_error("No events found near timestamp"));
  auto analysis = core::analyze_failure_on_demand(events, *failure, core::kAnalysisWindowMs,
                                                  mission.sorted_by_time);
  if (!analysis) return fail(value_error("Could not analyze failure at this timestamp"));
  return wrap(view_of(std::move(*analysis)));
}

}  // namespace vantorel::binding
