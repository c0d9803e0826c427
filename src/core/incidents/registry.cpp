#include <array>

#include "core/incidents/rule.h"

namespace vantorel::core::incidents {

namespace {
class AnalysisScan final : public RuleScan {
 public:
  AnalysisScan(const Analysis& analysis, AnalysisRule::Build build)
      : analysis_(analysis), build_(build) {}
  void finish(std::vector<Incident>& out) override { build_(analysis_, out); }

 private:
  const Analysis& analysis_;
  AnalysisRule::Build build_;
};
}  // namespace

std::unique_ptr<RuleScan> AnalysisRule::scan(const Analysis& analysis) const {
  return std::make_unique<AnalysisScan>(analysis, build_);
}

#define VANTOREL_INCIDENT_RULE(name) const Rule& name##_rule();
#include "core/incidents/rule_list.h"
#undef VANTOREL_INCIDENT_RULE

std::span<const Rule* const> rules() {
  static const auto all = std::to_array<const Rule*>({
#define VANTOREL_INCIDENT_RULE(name) &name##_rule(),
#include "core/incidents/rule_list.h"
#undef VANTOREL_INCIDENT_RULE
  });
  return all;
}

}  // namespace vantorel::core::incidents

namespace vantorel::core {

std::vector<IncidentKind> incident_kinds() {
  std::vector<IncidentKind> kinds;
  for (const incidents::Rule* rule : incidents::rules()) {
    kinds.push_back({rule->kind(), rule->severity()});
  }
  return kinds;
}

}  // namespace vantorel::core
