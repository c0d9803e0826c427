#include "adapters/messages/standard_interfaces.h"

#include <cstdlib>
#include <string_view>

namespace vantorel::adapters::messages {

const std::vector<MessageDefinition>& standard_interfaces() {
  static const std::vector<MessageDefinition> definitions = [] {
    constexpr std::string_view kText =
#include "adapters/messages/standard_interfaces.inc"
        ;
    auto parsed = parse_msg_bundle("", kText);
    // The table is the project's own data, checked by its tests: a failure is a build fault.
    if (!parsed) std::abort();
    parsed->erase(parsed->begin());  // the heading comment
    return std::move(*parsed);
  }();
  return definitions;
}

}  // namespace vantorel::adapters::messages
