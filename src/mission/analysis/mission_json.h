// The mission document: a whole MissionRecord as one line of compact JSON, every event and
// payload with all of its fields in field order, absent optional fields as null.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/event.h"

namespace vantorel::core {

std::string mission_to_json(const MissionRecord& record);

// The same text handed to `write` in pieces of about `piece_bytes` or more, each ending on a
// whole UTF-8 character, so that the whole document is never held at once. Stops and returns
// false as soon as `write` does.
bool write_mission_json(const MissionRecord& record, size_t piece_bytes,
                        const std::function<bool(std::string_view)>& write);

// One event as {"Kind":{...fields...}}, appended to `out`.
void append_event_json(std::string& out, const MissionEvent& event);

}  // namespace vantorel::core
