// UTC instants with nanosecond resolution, their exact differences, text forms and the
// RFC 3339 parser.
//
// An instant is whole seconds since 1970-01-01T00:00:00Z (rounded toward negative infinity)
// plus a nanosecond-of-second. The representable range is 0001-01-01T00:00:00Z to
// 9999-12-31T23:59:59.999999999Z. A nanosecond value of 1e9 or more (below 2e9) marks a
// leap second and is only allowed when the second of the minute is 59; no event carries one,
// such instants only come from outside input and take part in differences linearly.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::core {

__extension__ typedef __int128 Int128;

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days from 1970-01-01 of 0001-01-01 and of 9999-12-31.
inline constexpr int64_t kMinDay = -719162;
inline constexpr int64_t kMaxDay = 2932896;

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(int64_t days);

class UtcTimestamp {
 public:
  constexpr UtcTimestamp() = default;

  // Every 64-bit nanosecond count is representable.
  static constexpr UtcTimestamp from_unix_nanos(int64_t nanos) {
    int64_t seconds = nanos / kNanosPerSecond;
    int64_t rest = nanos % kNanosPerSecond;
    if (rest < 0) {
      rest += kNanosPerSecond;
      seconds -= 1;
    }
    return UtcTimestamp(seconds, static_cast<uint32_t>(rest));
  }

  // REQUIRES: nanos < 1e9, or nanos < 2e9 with the second of the minute 59; seconds in range.
  static constexpr UtcTimestamp from_parts_unchecked(int64_t seconds, uint32_t nanos) {
    return UtcTimestamp(seconds, nanos);
  }

  // Returns nothing when the instant is outside the range or the nanoseconds are not allowed.
  static std::optional<UtcTimestamp> from_parts(int64_t seconds, uint32_t nanos);

  // Convention for times given by Python callers as float Unix seconds: whole seconds by
  // floor (saturating, NaN gives 0), nanoseconds by truncation of the fraction; nothing when
  // the result is invalid (infinite, too large, ...).
  static std::optional<UtcTimestamp> from_unix_seconds_f64(double t);

  static UtcTimestamp now();

  constexpr int64_t seconds() const { return seconds_; }
  constexpr uint32_t nanos() const { return nanos_; }

  // Whole seconds plus the fraction, as the failure records report their time.
  double unix_seconds_f64() const;

  constexpr Int128 total_nanos() const {
    return static_cast<Int128>(seconds_) * kNanosPerSecond + nanos_;
  }

  friend constexpr bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;
  friend constexpr std::strong_ordering operator<=>(const UtcTimestamp& a, const UtcTimestamp& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  constexpr UtcTimestamp(int64_t seconds, uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

// Exact signed differences a - b, truncated toward zero.
constexpr Int128 nanos_between(UtcTimestamp a, UtcTimestamp b) {
  return a.total_nanos() - b.total_nanos();
}
constexpr int64_t whole_millis_between(UtcTimestamp a, UtcTimestamp b) {
  return static_cast<int64_t>(nanos_between(a, b) / 1'000'000);
}
constexpr int64_t whole_seconds_between(UtcTimestamp a, UtcTimestamp b) {
  return static_cast<int64_t>(nanos_between(a, b) / kNanosPerSecond);
}

// "2024-03-01T12:00:00.250Z": fraction only when non-zero, 3, 6 or 9 digits (the fewest that
// show it exactly); a leap second is written as second 60.
std::string format_utc_z(UtcTimestamp t);
void append_utc_z(std::string& out, UtcTimestamp t);
// The same with the offset written "+00:00".
std::string format_utc_offset(UtcTimestamp t);
void append_utc_offset(std::string& out, UtcTimestamp t);

// The seven failure descriptions of the RFC 3339 parser.
enum class TimeParseError {
  kOutOfRange,  // "input is out of range"
  kImpossible,  // "no possible date and time matching input"
  kNotEnough,   // "input is not enough for unique date and time"
  kInvalid,     // "input contains invalid characters"
  kTooShort,    // "premature end of input"
  kTooLong,     // "trailing input"
  kBadFormat,   // "bad or unsupported format string"
};
std::string_view message(TimeParseError error);

// Full date, "T", time, optional fraction, then "Z" or a signed hh:mm offset; the result is
// the UTC instant that the text denotes.
std::expected<UtcTimestamp, TimeParseError> parse_rfc3339(std::string_view text);

// Index of the item nearest to `target` by whole-millisecond distance (first wins on ties),
// or nothing for an empty range.
template <class Range, class TimeOf>
std::optional<size_t> nearest_by_time(const Range& items, UtcTimestamp target, TimeOf time_of) {
  std::optional<size_t> best;
  Int128 best_distance = 0;
  size_t index = 0;
  for (const auto& item : items) {
    Int128 distance = nanos_between(time_of(item), target);
    if (distance < 0) distance = -distance;
    distance /= 1'000'000;
    if (!best || distance < best_distance) {
      best = index;
      best_distance = distance;
    }
    ++index;
  }
  return best;
}

}  // namespace vantorel::core
