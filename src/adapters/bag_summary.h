// A bag's facts from its files' own indexes (MCAP's summary, SQLite's rows grouped by topic),
// without reading a message: what `info` shows in a blink.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/mission_adapter.h"
#include "adapters/recording.h"
#include "adapters/status.h"
#include "adapters/storage.h"

namespace vantorel::adapters {

struct BagSummary {
  struct Topic {
    StoredTopic stored;
    uint64_t count = 0;
    std::optional<uint64_t> bytes;
  };
  std::string storage_id;
  std::vector<Topic> topics;  // in the order they first appear, file after file
  StorageSummary totals;      // its topics left empty; the rest summed over the files
};

// None where a file keeps no index that holds every count; the caller then reads the bag.
Result<std::optional<BagSummary>> summarize_bag(std::span<const BagFile> files,
                                                const Interruption* interruption);

}  // namespace vantorel::adapters
