// MCAP files as a MessageStorage: the ROS 2 profile (ros2msg schemas, cdr channels), chunks
// uncompressed, zstd or lz4. The file is mapped, never copied; one decompressed chunk is alive
// at a time. Indexed files are read through their summary section; files without a summary,
// or whose summary does not hold, are read linearly, and a file cut short yields every message
// of its intact chunks, its unread tail counted in ReadNotes.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/storage.h"

namespace vantorel::adapters::mcap {

// `message_compression`: metadata.yaml's compression_format for a bag compressed per message
// ("zstd"), empty otherwise; such payloads are decompressed before the visit, and sizes are
// those of the decompressed messages.
std::expected<std::unique_ptr<MessageStorage>, AdapterError> open_mcap_storage(
    const std::string& path, std::string_view message_compression = {});

}  // namespace vantorel::adapters::mcap
