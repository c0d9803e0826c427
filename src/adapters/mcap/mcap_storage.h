// MCAP files as a MessageStorage: the ROS 2 profile (ros2msg schemas, cdr channels), chunks
// uncompressed, zstd or lz4. The file is mapped, never copied; one decompressed chunk is alive
// at a time. Indexed files are read through their summary section; files without a summary,
// or whose summary does not hold, are read linearly, and a file cut short yields every message
// of its intact chunks, its unread tail counted in ReadNotes.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "adapters/storage.h"

namespace vantorel::adapters::mcap {

// Payloads are given as stored: messages compressed one by one are inflated above the storage.
// `interruption` (may be null) is asked while a file without a usable summary is scanned for
// its declarations and while a read in parts is planned: it must outlive the storage.
// A compressed chunk is decompressed only when the chunks of every reader fit in `chunk_budget`
// bytes together (0: the machine's, DecompressionBudget::chunks()).
Result<std::unique_ptr<MessageStorage>> open_mcap_storage(
    const std::string& path, const Interruption* interruption = nullptr, uint64_t chunk_budget = 0);

extern const StorageFormat kMcapFormat;

}  // namespace vantorel::adapters::mcap
