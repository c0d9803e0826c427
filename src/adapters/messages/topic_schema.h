// The definition a stored topic's messages are decoded with: the file's own (MCAP schemas,
// rosbag2's message_definitions table, ROS 1 connection records), else the built-in table of
// the standard interfaces.
#pragma once

#include <memory>
#include <string>

#include "adapters/messages/definition.h"
#include "adapters/storage.h"

namespace vantorel::adapters::messages {

struct TopicSchema {
  std::shared_ptr<const Schema> schema;  // null when no definition serves
  std::string source;                    // "bag", "standard" or ""
  std::string error;                     // why the bag's definition or none serves; one line
};

TopicSchema topic_schema(const StoredTopic& topic);

}  // namespace vantorel::adapters::messages
