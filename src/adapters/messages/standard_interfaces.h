// The definitions of the standard ROS 2 interface packages, for bags that carry none.
#pragma once

#include <vector>

#include "adapters/messages/definition.h"

namespace vantorel::adapters::messages {

// Parsed once, on first use; never changes.
const std::vector<MessageDefinition>& standard_interfaces();

}  // namespace vantorel::adapters::messages
