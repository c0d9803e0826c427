#include "core/incidents/analysis.h"

#include <string>

namespace vantorel::core::incidents {

const IncidentSettings& default_settings() {
  static const IncidentSettings defaults;
  return defaults;
}

Analysis::Analysis(const IncidentContext& context)
    : context_(context),
      settings_(context.settings != nullptr ? *context.settings : default_settings()),
      words_(context, settings_),
      position_topic_(incidents::position_topics(context, robot_of_topic_)) {}

const TimingFindings& Analysis::timing() const {
  if (!timing_) timing_ = find_timing(context_, settings_);
  return *timing_;
}

Incident Analysis::make(std::string_view kind, std::optional<uint32_t> topic, int64_t start,
                        int64_t end) const {
  Incident incident;
  incident.kind = std::string(kind);
  incident.topic = topic;
  incident.start_ns = start;
  incident.end_ns = end;
  const std::string_view name = topic ? words_.topic_name(topic) : std::string_view();
  incident.id = incident.kind + "_" +
                hex16(stable_hash({context_.recording_id, kind, name, std::to_string(start)}));
  if (topic && *topic < context_.topics.size()) {
    incident.robot = std::string(context_.topics[*topic].robot);
  }
  return incident;
}

}  // namespace vantorel::core::incidents
