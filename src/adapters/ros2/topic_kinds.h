// What the messages of a topic become when only the topic's name is known: the kind chosen by
// the name, with fixed placeholder content. Every storage format shares these rules.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "core/event.h"

namespace vantorel::adapters::ros2 {

// The kind that messages of a topic become, by case-sensitive substrings of its name; nothing
// for a topic whose messages are skipped.
std::optional<core::EventKind> kind_for_topic(std::string_view name);

// One shared, immutable placeholder body for each kind that a bag yields.
class PlaceholderBodies {
 public:
  PlaceholderBodies();
  // REQUIRES: `kind` is one that kind_for_topic gives.
  const core::SharedBody& of(core::EventKind kind) const;

 private:
  std::array<std::optional<core::SharedBody>, core::kEventKindCount> bodies_;
};

}  // namespace vantorel::adapters::ros2
