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

namespace {

// Reads the text left to right; each step fails with "premature end of input" when the text
// stops and with "input contains invalid characters" when a byte does not fit.
class Rfc3339Cursor {
 public:
  explicit Rfc3339Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return position_ == text_.size(); }
  std::optional<char> peek() const {
    if (at_end()) return std::nullopt;
    return text_[position_];
  }
  void skip() { ++position_; }

  std::expected<uint32_t, TimeParseError> digits(size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
      auto digit = next_digit();
      if (!digit) return std::unexpected(digit.error());
      value = value * 10 + *digit;
    }
    return value;
  }

  std::expected<uint32_t, TimeParseError> field(size_t count, uint32_t min, uint32_t max) {
    auto value = digits(count);
    if (value && (*value < min || *value > max))
      return std::unexpected(TimeParseError::kOutOfRange);
    return value;
  }

  // Succeeds when the next byte is one of `accepted`, and returns it.
  std::expected<char, TimeParseError> one_of(std::string_view accepted) {
    if (at_end()) return std::unexpected(TimeParseError::kTooShort);
    const char c = text_[position_];
    if (accepted.find(c) == std::string_view::npos) {
      return std::unexpected(TimeParseError::kInvalid);
    }
    ++position_;
    return c;
  }

  std::expected<uint32_t, TimeParseError> next_digit() {
    if (at_end()) return std::unexpected(TimeParseError::kTooShort);
    const char c = text_[position_];
    if (c < '0' || c > '9') return std::unexpected(TimeParseError::kInvalid);
    ++position_;
    return static_cast<uint32_t>(c - '0');
  }

 private:
  std::string_view text_;
  size_t position_ = 0;
};

constexpr bool is_leap_year(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned days_in_month(int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Nanoseconds from the digits after ".": at least one digit; digits past the ninth are
// dropped (truncation, so that a fraction never carries into the seconds).
std::expected<uint32_t, TimeParseError> read_fraction(Rfc3339Cursor& cursor) {
  auto first = cursor.next_digit();
  if (!first) return first;
  uint32_t nanos = *first;
  uint32_t digits = 1;
  while (true) {
    const auto c = cursor.peek();
    if (!c || *c < '0' || *c > '9') break;
    cursor.skip();
    if (digits < 9) {
      nanos = nanos * 10 + static_cast<uint32_t>(*c - '0');
      ++digits;
    }
  }
  for (; digits < 9; ++digits) nanos *= 10;
  return nanos;
}

// Seconds east of UTC.
std::expected<int64_t, TimeParseError> read_offset(Rfc3339Cursor& cursor) {
  auto designator = cursor.one_of("Zz+-");
  if (!designator) return std::unexpected(designator.error());
  if (*designator == 'Z' || *designator == 'z') return 0;
  auto hours = cursor.field(2, 0, 23);
  if (!hours) return std::unexpected(hours.error());
  if (auto colon = cursor.one_of(":"); !colon) return std::unexpected(colon.error());
  auto minutes = cursor.field(2, 0, 59);
  if (!minutes) return std::unexpected(minutes.error());
  const int64_t magnitude = int64_t{*hours} * 3600 + int64_t{*minutes} * 60;
  return *designator == '-' ? -magnitude : magnitude;
}

}  // namespace

// Leniencies and the choice of failure:
// - "t" or a space in place of "T", and "z" in place of "Z", are accepted (RFC 3339 allows
//   both for readability).
// - Any number of fraction digits is accepted; those past the ninth are dropped. "." needs at
//   least one digit after it.
// - Second 60 is accepted in any minute as a leap second: it becomes second 59 plus one
//   second of nanoseconds, which stays at second 59 once a whole-minute offset is applied.
// - Offsets reach from -23:59 to +23:59; "-00:00" is UTC. A larger offset hour or minute is
//   "input is out of range", like any other field beyond its range.
// - Field ranges (month 1-12, day 1-31, hour 0-23, minute 0-59, second 0-60) are checked as
//   each field is read, so the first fault from the left decides. A day past the end of its
//   month (February 30) is checked once the whole text has been read, and is "input is out of
//   range" too: it is a field beyond the range that its month allows.
// - The exact widths are required: a fifth year digit sits where "-" belongs and is "input
//   contains invalid characters"; so is a compact offset such as "+0100".
// - An instant outside 0001-01-01T00:00:00Z..9999-12-31T23:59:59.999999999Z once the offset
//   is applied is "input is out of range".
std::expected<UtcTimestamp, TimeParseError> parse_rfc3339(std::string_view text) {
  Rfc3339Cursor cursor(text);
  const auto fail = [](TimeParseError error) { return std::unexpected(error); };

  auto year = cursor.digits(4);
  if (!year) return fail(year.error());
  if (auto dash = cursor.one_of("-"); !dash) return fail(dash.error());
  auto month = cursor.field(2, 1, 12);
  if (!month) return fail(month.error());
  if (auto dash = cursor.one_of("-"); !dash) return fail(dash.error());
  auto day = cursor.field(2, 1, 31);
  if (!day) return fail(day.error());
  if (auto separator = cursor.one_of("Tt "); !separator) return fail(separator.error());
  auto hour = cursor.field(2, 0, 23);
  if (!hour) return fail(hour.error());
  if (auto colon = cursor.one_of(":"); !colon) return fail(colon.error());
  auto minute = cursor.field(2, 0, 59);
  if (!minute) return fail(minute.error());
  if (auto colon = cursor.one_of(":"); !colon) return fail(colon.error());
  auto second = cursor.field(2, 0, 60);
  if (!second) return fail(second.error());
  uint32_t nanos = 0;
  if (cursor.peek() == '.') {
    cursor.skip();
    auto fraction = read_fraction(cursor);
    if (!fraction) return fail(fraction.error());
    nanos = *fraction;
  }
  auto offset = read_offset(cursor);
  if (!offset) return fail(offset.error());
  if (!cursor.at_end()) return fail(TimeParseError::kTooLong);

  if (*day > days_in_month(*year, *month)) return fail(TimeParseError::kOutOfRange);
  uint32_t second_of_minute = *second;
  if (second_of_minute == 60) {
    second_of_minute = 59;
    nanos += kLeapMarker;
  }
  const int64_t local_seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                                int64_t{*hour} * 3600 + int64_t{*minute} * 60 +
                                int64_t{second_of_minute};
  auto instant = UtcTimestamp::from_parts(local_seconds - *offset, nanos);
  if (!instant) return fail(TimeParseError::kOutOfRange);
  return *instant;
}

}  // namespace vantorel::core
