// The mission document: a whole MissionRecord as one line of compact JSON, every event and
// payload with all of its fields in field order, absent optional fields as null.
#pragma once

#include <string>

#include "core/event.h"

namespace vantorel::core {

std::string mission_to_json(const MissionRecord& record);

// One event as {"Kind":{...fields...}}, appended to `out`.
void append_event_json(std::string& out, const MissionEvent& event);

}  // namespace vantorel::core
