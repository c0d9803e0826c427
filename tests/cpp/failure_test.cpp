#include "mission/analysis/failure.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vantorel::core {
namespace {

// What a caller that asks about each failure's reported time one by one is told.
std::vector<size_t> asked_one_by_one(const std::vector<Failure>& failures) {
  std::vector<size_t> answers;
  for (const Failure& failure : failures) {
    const auto target = UtcTimestamp::from_unix_seconds_f64(failure.unix_seconds());
    answers.push_back(
        *nearest_by_time(failures, *target, [](const Failure& f) { return f.timestamp_utc; }));
  }
  return answers;
}

Failure at_nanos(int64_t nanos) {
  return Failure::make("x", UtcTimestamp::from_unix_nanos(nanos), "low", "", 0);
}

TEST(AnsweringFailuresTest, SameMillisecondGoesToTheFirstDetected) {
  const int64_t base = 1'709'294'400'000'000'000;
  // Out of time order, two within one millisecond of the third, one 0.9 ms after the first.
  std::vector<Failure> failures = {at_nanos(base + 5'000'000), at_nanos(base),
                                   at_nanos(base + 400'000), at_nanos(base + 900'000),
                                   at_nanos(base + 1'800'000)};
  EXPECT_EQ(answering_failures(failures), (std::vector<size_t>{0, 1, 1, 1, 3}));
  EXPECT_EQ(answering_failures(failures), asked_one_by_one(failures));
}

TEST(AnsweringFailuresTest, AgreesWithTheSearchForEachTime) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<Failure> failures;
    const size_t count = random() % 40;
    // Clustered times (many share a millisecond) and spread ones, before and after 1970.
    const int64_t spread = round % 2 == 0 ? 3'000'000 : 5'000'000'000;
    for (size_t i = 0; i < count; ++i) {
      failures.push_back(at_nanos(1'600'000'000'000'000'000 * (round % 3 == 0 ? -1 : 1) +
                                  static_cast<int64_t>(random() % static_cast<uint64_t>(spread))));
    }
    EXPECT_EQ(answering_failures(failures), asked_one_by_one(failures)) << "round " << round;
  }
}

}  // namespace
}  // namespace vantorel::core
