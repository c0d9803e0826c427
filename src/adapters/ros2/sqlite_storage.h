// ROS 2 SQLite bags as a MessageStorage, opened read-only as untrusted files (the same safe
// open as the specified reader). A topic id listed in several rows is one topic (its first
// row). Payloads compressed per message (metadata.yaml's compression_mode MESSAGE) are
// decompressed before the visit; payloads nobody asked for are never fetched.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/storage.h"

namespace vantorel::adapters::ros2 {

// `message_compression`: "" (none) or "zstd".
std::expected<std::unique_ptr<MessageStorage>, AdapterError> open_sqlite_storage(
    const std::string& path, std::string_view message_compression);

}  // namespace vantorel::adapters::ros2
