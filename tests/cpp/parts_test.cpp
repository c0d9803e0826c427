#include "core/parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace vantorel::core {
namespace {

TEST(InParts, CoversEveryItemOnceWhateverTheCount) {
  for (const size_t count : std::vector<size_t>{0, 1, 9, 10, 11, 39, 40, 41, 79, 80, 81, 1000}) {
    std::vector<std::atomic<int>> seen(count);
    std::atomic<int> calls = 0;
    in_parts(
        count,
        [&](size_t first, size_t last) {
          ++calls;
          EXPECT_LE(first, last);
          for (size_t i = first; i < last; ++i) ++seen[i];
        },
        10);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << "item " << i << " of " << count;
    // Never more parts than items allow, nor than the most.
    EXPECT_LE(calls,
              static_cast<int>(std::max<size_t>(1, std::min<size_t>(count / 10, kMostParts))))
        << count;
  }
}

}  // namespace
}  // namespace vantorel::core
