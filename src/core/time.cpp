#include "core/time.h"

#include <time.h>

#include <array>
#include <cmath>
#include <limits>

namespace vantorel::core {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

struct FloorDivision {
  int64_t quotient;
  int64_t remainder;  // 0 <= remainder < divisor
};

constexpr FloorDivision floor_divide(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  int64_t remainder = value % divisor;
  if (remainder < 0) {
    remainder += divisor;
    quotient -= 1;
  }
  return {quotient, remainder};
}

constexpr bool day_in_range(int64_t day) { return day >= kMinDay && day <= kMaxDay; }

constexpr uint32_t kLeapMarker = static_cast<uint32_t>(kNanosPerSecond);

constexpr bool is_valid(int64_t seconds, uint32_t nanos) {
  const auto [day, second_of_day] = floor_divide(seconds, kSecondsPerDay);
  if (!day_in_range(day)) return false;
  if (nanos < kLeapMarker) return true;
  return nanos < 2 * kLeapMarker && second_of_day % 60 == 59;
}

}  // namespace

// Day counting over 400-year eras of the proleptic Gregorian calendar, with years starting on
// 1 March so that the leap day ends the year.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

// REQUIRES: days <= INT64_MAX - 719468 (every day of a 64-bit count of seconds qualifies).
CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t day_of_era = z - era * 146'097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::optional<UtcTimestamp> UtcTimestamp::from_parts(int64_t seconds, uint32_t nanos) {
  if (!is_valid(seconds, nanos)) return std::nullopt;
  return UtcTimestamp(seconds, nanos);
}

std::optional<UtcTimestamp> UtcTimestamp::from_unix_seconds_f64(double t) {
  // 2^63 is exact as a double; every double below it and at or above -2^63 fits in int64.
  constexpr double kTwoPow63 = 9'223'372'036'854'775'808.0;
  int64_t seconds = 0;
  if (!std::isnan(t)) {
    const double whole = std::floor(t);
    if (whole >= kTwoPow63) {
      seconds = std::numeric_limits<int64_t>::max();
    } else if (whole < -kTwoPow63) {
      seconds = std::numeric_limits<int64_t>::min();
    } else {
      seconds = static_cast<int64_t>(whole);
    }
  }
  const double fraction_nanos = (t - static_cast<double>(seconds)) * 1e9;
  uint32_t nanos = 0;
  if (fraction_nanos >= 4'294'967'295.0) {
    nanos = std::numeric_limits<uint32_t>::max();
  } else if (fraction_nanos > 0) {  // false for NaN
    nanos = static_cast<uint32_t>(fraction_nanos);
  }
  return from_parts(seconds, nanos);
}

UtcTimestamp UtcTimestamp::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTimestamp(static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec));
}

double UtcTimestamp::unix_seconds_f64() const {
  return static_cast<double>(seconds_) + static_cast<double>(nanos_) / 1e9;
}

namespace {

constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> digits{};
  for (size_t i = 0; i < 100; ++i) {
    digits[2 * i] = static_cast<char>('0' + i / 10);
    digits[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return digits;
}();

inline char* write_two(char* p, uint32_t value) {
  p[0] = kTwoDigits[2 * value];
  p[1] = kTwoDigits[2 * value + 1];
  return p + 2;
}

// Years outside 0..9999 only arise from unchecked parts; they are written with a sign so that
// the text stays unambiguous.
char* write_year(char* p, int64_t year) {
  if (year >= 0 && year <= 9999) {
    const auto y = static_cast<uint32_t>(year);
    return write_two(write_two(p, y / 100), y % 100);
  }
  *p++ = year < 0 ? '-' : '+';
  uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  char reversed[20];
  size_t count = 0;
  while (magnitude != 0 || count < 4) {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  while (count != 0) *p++ = reversed[--count];
  return p;
}

// Longest text: a signed 20-digit year, "-MM-DDTHH:MM:SS.nnnnnnnnn" and "+00:00".
constexpr size_t kMaxTextLength = 21 + 25 + 6;

// Writes the date, time and fraction without the offset; returns the end.
char* write_date_time(char* p, UtcTimestamp t) {
  const auto [day, second_of_day] = floor_divide(t.seconds(), kSecondsPerDay);
  const CivilDate date = civil_from_days(day);
  // A leap second shows as second 60 of its minute.
  const uint32_t extra_seconds = t.nanos() / kLeapMarker;
  const uint32_t fraction = t.nanos() % kLeapMarker;
  const auto seconds = static_cast<uint32_t>(second_of_day);

  p = write_year(p, date.year);
  *p++ = '-';
  p = write_two(p, date.month);
  *p++ = '-';
  p = write_two(p, date.day);
  *p++ = 'T';
  p = write_two(p, seconds / 3600);
  *p++ = ':';
  p = write_two(p, seconds / 60 % 60);
  *p++ = ':';
  p = write_two(p, seconds % 60 + extra_seconds);
  if (fraction == 0) return p;

  *p++ = '.';
  uint32_t digits = 9;
  uint32_t value = fraction;
  if (fraction % 1'000'000 == 0) {
    digits = 3;
    value = fraction / 1'000'000;
  } else if (fraction % 1'000 == 0) {
    digits = 6;
    value = fraction / 1'000;
  }
  for (uint32_t i = digits; i-- > 0;) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + digits;
}

}  // namespace

void append_utc_z(std::string& out, UtcTimestamp t) {
  char buffer[kMaxTextLength];
  char* end = write_date_time(buffer, t);
  *end++ = 'Z';
  out.append(buffer, static_cast<size_t>(end - buffer));
}

std::string format_utc_z(UtcTimestamp t) {
  std::string out;
  append_utc_z(out, t);
  return out;
}

void append_utc_offset(std::string& out, UtcTimestamp t) {
  char buffer[kMaxTextLength];
  char* end = write_date_time(buffer, t);
  constexpr std::string_view kUtcOffset = "+00:00";
  for (char c : kUtcOffset) *end++ = c;
  out.append(buffer, static_cast<size_t>(end - buffer));
}

std::string format_utc_offset(UtcTimestamp t) {
  std::string out;
  append_utc_offset(out, t);
  return out;
}

std::string_view message(TimeParseError error) {
  switch (error) {
    case TimeParseError::kOutOfRange:
      return "input is out of range";
    case TimeParseError::kImpossible:
      return "no possible date and time matching input";
    case TimeParseError::kNotEnough:
      return "input is not enough for unique date and time";
    case TimeParseError::kInvalid:
      return "input contains invalid characters";
    case TimeParseError::kTooShort:
      return "premature end of input";
    case TimeParseError::kTooLong:
      return "trailing input";
    case TimeParseError::kBadFormat:
      return "bad or unsupported format string";
  }
  return "bad or unsupported format string";
}

}  // namespace vantorel::core
