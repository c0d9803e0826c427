#include "mission/analysis/failure.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "core/uuid.h"

namespace vantorel::core {

void Evidence::insert(std::string key, std::string value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* Evidence::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Failure Failure::make(std::string failure_type, UtcTimestamp timestamp_utc, std::string severity,
                      std::string description, float confidence) {
  const Uuid uuid = Uuid::random_v4();
  Failure failure;
  failure.id = failure_type + "_" + uuid.to_string();
  failure.failure_type = std::move(failure_type);
  failure.timestamp_utc = timestamp_utc;
  failure.confidence = confidence;
  failure.severity = std::move(severity);
  failure.description = std::move(description);
  return failure;
}

namespace {

// The smallest value in any range of positions after one O(n log n) preparation.
class RangeMinimum {
 public:
  explicit RangeMinimum(std::vector<size_t> values) {
    levels_.push_back(std::move(values));
    for (size_t width = 1; 2 * width <= levels_[0].size(); width *= 2) {
      const std::vector<size_t>& below = levels_.back();
      std::vector<size_t> level(below.size() - width);
      for (size_t i = 0; i < level.size(); ++i) level[i] = std::min(below[i], below[i + width]);
      levels_.push_back(std::move(level));
    }
  }
  // REQUIRES: begin < end <= size.
  size_t of(size_t begin, size_t end) const {
    const size_t level = static_cast<size_t>(std::bit_width(end - begin)) - 1;
    return std::min(levels_[level][begin], levels_[level][end - (size_t{1} << level)]);
  }

 private:
  std::vector<std::vector<size_t>> levels_;
};

}  // namespace

std::vector<size_t> answering_failures(std::span<const Failure> failures) {
  const size_t count = failures.size();
  std::vector<size_t> by_time(count);
  std::iota(by_time.begin(), by_time.end(), size_t{0});
  std::stable_sort(by_time.begin(), by_time.end(), [&](size_t a, size_t b) {
    return failures[a].timestamp_utc < failures[b].timestamp_utc;
  });
  std::vector<Int128> times(count);
  for (size_t i = 0; i < count; ++i) times[i] = failures[by_time[i]].timestamp_utc.total_nanos();
  const RangeMinimum first_of(by_time);

  constexpr Int128 kMilli = 1'000'000;
  std::vector<size_t> answers(count);
  for (size_t i = 0; i < count; ++i) {
    // The time the caller passes back, read as any caller's float is read.
    const auto asked = UtcTimestamp::from_unix_seconds_f64(failures[i].unix_seconds());
    const Int128 target = asked ? asked->total_nanos() : failures[i].timestamp_utc.total_nanos();
    const auto whole_millis = [&](Int128 time) {
      const Int128 distance = time < target ? target - time : time - target;
      return distance / kMilli;
    };
    const size_t after =
        static_cast<size_t>(std::lower_bound(times.begin(), times.end(), target) - times.begin());
    Int128 nearest = -1;
    if (after < count) nearest = whole_millis(times[after]);
    if (after > 0 && (nearest < 0 || whole_millis(times[after - 1]) < nearest)) {
      nearest = whole_millis(times[after - 1]);
    }
    // Every time at that whole-millisecond distance lies in one run around the target.
    const Int128 reach = (nearest + 1) * kMilli;
    const size_t begin = static_cast<size_t>(
        std::upper_bound(times.begin(), times.end(), target - reach) - times.begin());
    const size_t end = static_cast<size_t>(
        std::lower_bound(times.begin(), times.end(), target + reach) - times.begin());
    answers[i] = first_of.of(begin, end);
  }
  return answers;
}

}  // namespace vantorel::core
