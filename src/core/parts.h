// Work over [0, count) in a few parts side by side, for walks that wait on memory rather than
// on arithmetic.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vantorel::core {

// Fewer items than this are one part: a thread costs about as much as walking them.
inline constexpr size_t kItemsPerPart = size_t{1} << 17;
inline constexpr size_t kMostParts = 8;

// Calls work(first, last) on consecutive ranges covering [0, count) exactly once, all but the
// first on threads of their own, never more parts than the machine has cores nor kMostParts; a
// part that cannot have a thread runs on the caller's. Returns when every part is done.
// REQUIRES: work may run on several ranges at once.
template <class Work>
void in_parts(size_t count, Work work, size_t items_per_part = kItemsPerPart) {
  const size_t cores = std::max<size_t>(std::thread::hardware_concurrency(), 1);
  const size_t parts = std::clamp<size_t>(count / std::max<size_t>(items_per_part, 1), 1,
                                          std::min(kMostParts, cores));
  const size_t step = (count + parts - 1) / parts;
  std::vector<std::thread> threads;
  for (size_t first = step; first < count; first += step) {
    const size_t last = std::min(count, first + step);
    try {
      threads.emplace_back(work, first, last);
    } catch (const std::system_error&) {
      work(first, last);
    }
  }
  work(0, std::min(step, count));
  for (std::thread& thread : threads) thread.join();
}

}  // namespace vantorel::core
