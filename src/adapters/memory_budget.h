// How much memory the decompression of one load may hold at once, so that no chunk, message or
// file a bag states can make a load take the machine: the user's max_memory, else a quarter of
// what the machine gives this process (its memory, its cgroup's limit, its address-space limit).
#pragma once

#include <cstdint>
#include <string>

namespace vantorel::adapters {

struct DecompressionBudget {
  uint64_t total = 0;
  // The chunks that the readers of a load hold decompressed, together.
  uint64_t chunks() const { return total / 2; }
  // One message inflated: the decoders of a load inflate up to this many at once.
  static constexpr uint64_t kInflatedAtOnce = 16;
  uint64_t message() const { return total / 2 / kInflatedAtOnce; }
};

// The bytes of memory this process may use: the least of the machine's physical memory, the
// cgroup's memory.max and the address-space and data limits.
uint64_t usable_memory();

// `max_memory` 0: a quarter of usable_memory().
DecompressionBudget decompression_budget(uint64_t max_memory);

// "1.5 GB", "640 MB", "12 kB", "100 bytes": sizes in the messages about the budget.
std::string size_text(uint64_t bytes);

}  // namespace vantorel::adapters
