// ROS 1 bags (format 2.0) as a MessageStorage: chunks uncompressed, bz2 or lz4, connection
// records with their message definitions. A closed bag's connections are read from its index
// section; an unclosed one (index position 0) is walked chunk by chunk, and a file cut short
// yields every message of its intact chunks, its unread tail counted in ReadNotes. Topics are
// serialised as "ros1" with "ros1msg" definitions.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "adapters/storage.h"

namespace vantorel::adapters::ros1 {

Result<std::unique_ptr<MessageStorage>> open_ros1_storage(const std::string& path);

extern const StorageFormat kRos1Format;

}  // namespace vantorel::adapters::ros1
