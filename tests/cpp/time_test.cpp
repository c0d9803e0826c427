#include "core/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

namespace vantorel::core {
namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMinSecond = kMinDay * kSecondsPerDay;
constexpr int64_t kMaxSecond = kMaxDay * kSecondsPerDay + kSecondsPerDay - 1;
// 2024-03-01T12:00:00Z
constexpr int64_t kMarchNoon = 1'709'294'400;

UtcTimestamp at(int64_t seconds, uint32_t nanos = 0) {
  return UtcTimestamp::from_parts_unchecked(seconds, nanos);
}

TEST(CivilDate, KnownDays) {
  struct Case {
    int64_t days;
    int64_t year;
    unsigned month;
    unsigned day;
  };
  const Case cases[] = {
      {kMinDay, 1, 1, 1},   {kMaxDay, 9999, 12, 31}, {0, 1970, 1, 1},     {-1, 1969, 12, 31},
      {11016, 2000, 2, 29}, {-25508, 1900, 3, 1},    {19783, 2024, 3, 1}, {kMinDay - 1, 0, 12, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    const CivilDate date = civil_from_days(c.days);
    EXPECT_EQ(date.year, c.year);
    EXPECT_EQ(date.month, c.month);
    EXPECT_EQ(date.day, c.day);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days);
  }
}

// Every day of the range maps back to itself and follows its predecessor in the calendar.
TEST(CivilDate, EveryDayOfTheRangeIsConsecutive) {
  CivilDate previous = civil_from_days(kMinDay);
  for (int64_t days = kMinDay + 1; days <= kMaxDay; ++days) {
    const CivilDate date = civil_from_days(days);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
    const bool next_day =
        date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
    const bool next_month =
        date.year == previous.year && date.month == previous.month + 1 && date.day == 1;
    const bool next_year =
        date.year == previous.year + 1 && date.month == 1 && date.day == 1 && previous.month == 12;
    ASSERT_TRUE(next_day || next_month || next_year) << days;
    previous = date;
  }
}

TEST(UtcTimestamp, FromPartsValidity) {
  struct Case {
    int64_t seconds;
    uint32_t nanos;
    bool valid;
  };
  const Case cases[] = {
      {kMinSecond, 0, true},
      {kMinSecond - 1, 999'999'999, false},
      {kMaxSecond, 999'999'999, true},
      {kMaxSecond + 1, 0, false},
      {59, 1'000'000'000, true},  // leap second marker at second 59
      {59, 1'999'999'999, true},
      {59, 2'000'000'000, false},
      {58, 1'000'000'000, false},
      {-1, 1'500'000'000, true},  // 1969-12-31T23:59:59
      {std::numeric_limits<int64_t>::max(), 0, false},
      {std::numeric_limits<int64_t>::min(), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s " << c.nanos << " ns");
    const auto t = UtcTimestamp::from_parts(c.seconds, c.nanos);
    ASSERT_EQ(t.has_value(), c.valid);
    if (t) {
      EXPECT_EQ(*t, at(c.seconds, c.nanos));
    }
  }
}

TEST(UtcTimestamp, FromUnixNanosFloorsNegativeValues) {
  EXPECT_EQ(UtcTimestamp::from_unix_nanos(-1), at(-1, 999'999'999));
  EXPECT_EQ(UtcTimestamp::from_unix_nanos(1'700'000'000'123'456'789),
            at(1'700'000'000, 123'456'789));
  EXPECT_EQ(format_utc_z(UtcTimestamp::from_unix_nanos(std::numeric_limits<int64_t>::min())),
            "1677-09-21T00:12:43.145224192Z");
}

TEST(UtcTimestamp, Differences) {
  const UtcTimestamp a = at(kMarchNoon, 250'000'000);
  EXPECT_EQ(nanos_between(a, at(kMarchNoon)), 250'000'000);
  EXPECT_EQ(nanos_between(at(kMarchNoon), a), -250'000'000);

  // Truncation toward zero in both directions.
  const UtcTimestamp b = at(kMarchNoon + 2, 999'999'999);
  EXPECT_EQ(whole_seconds_between(b, at(kMarchNoon)), 2);
  EXPECT_EQ(whole_seconds_between(at(kMarchNoon), b), -2);
  EXPECT_EQ(whole_seconds_between(at(kMarchNoon, 500'000'000), at(kMarchNoon + 2)), -1);
  EXPECT_EQ(whole_millis_between(at(0, 1'999'999), at(0)), 1);
  EXPECT_EQ(whole_millis_between(at(0), at(0, 1'999'999)), -1);
  EXPECT_EQ(whole_millis_between(at(0), at(0, 999'999)), 0);

  // The full range is exact.
  const UtcTimestamp first = at(kMinSecond);
  const UtcTimestamp last = at(kMaxSecond, 999'999'999);
  EXPECT_EQ(nanos_between(last, first),
            static_cast<Int128>(kMaxSecond - kMinSecond) * kNanosPerSecond + 999'999'999);
  EXPECT_EQ(whole_seconds_between(last, first), kMaxSecond - kMinSecond);

  // A leap second counts linearly: 23:59:60.5 is 1.5 s after 23:59:59.
  EXPECT_EQ(nanos_between(at(59, 1'500'000'000), at(59)), 1'500'000'000);
}

TEST(UtcTimestamp, Ordering) {
  EXPECT_LT(at(-1, 999'999'999), at(0));
  EXPECT_LT(at(5, 1), at(5, 2));
  EXPECT_GT(at(6), at(5, 999'999'999));
}

TEST(TextForms, FractionDigitsAndOffsets) {
  struct Case {
    int64_t seconds;
    uint32_t nanos;
    const char* z_form;
  };
  const Case cases[] = {
      {kMarchNoon, 0, "2024-03-01T12:00:00Z"},
      {kMarchNoon, 250'000'000, "2024-03-01T12:00:00.250Z"},
      {kMarchNoon, 100'000'000, "2024-03-01T12:00:00.100Z"},
      {kMarchNoon, 1'000, "2024-03-01T12:00:00.000001Z"},
      {kMarchNoon, 120'000, "2024-03-01T12:00:00.000120Z"},
      {kMarchNoon, 1, "2024-03-01T12:00:00.000000001Z"},
      {kMarchNoon, 123'456'780, "2024-03-01T12:00:00.123456780Z"},
      {kMinSecond, 0, "0001-01-01T00:00:00Z"},
      {kMaxSecond, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
      {-1, 999'999'999, "1969-12-31T23:59:59.999999999Z"},
      {-1, 1'500'000'000, "1969-12-31T23:59:60.500Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const UtcTimestamp t = at(c.seconds, c.nanos);
    const std::string z_form = c.z_form;
    EXPECT_EQ(format_utc_z(t), z_form);
    EXPECT_EQ(format_utc_offset(t), z_form.substr(0, z_form.size() - 1) + "+00:00");
  }
}

TEST(TextForms, AppendKeepsExistingText) {
  std::string out = "[";
  append_utc_z(out, at(kMarchNoon, 250'000'000));
  append_utc_offset(out, at(kMarchNoon));
  EXPECT_EQ(out, "[2024-03-01T12:00:00.250Z2024-03-01T12:00:00+00:00");
}

// Unchecked parts outside the range still give an unambiguous text.
TEST(TextForms, YearsOutsideTheRangeAreSigned) {
  EXPECT_EQ(format_utc_z(at(kMinSecond - 1)), "0000-12-31T23:59:59Z");
  EXPECT_EQ(format_utc_z(at(days_from_civil(-1, 1, 1) * kSecondsPerDay)), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_z(at(kMaxSecond + 1)), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_z(at(std::numeric_limits<int64_t>::max())), "+292277026596-12-04T15:30:07Z");
}

TEST(UnixSecondsF64, FromDouble) {
  struct Case {
    double t;
    bool valid;
    int64_t seconds;
    uint32_t nanos;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {std::nan(""), true, 0, 0},
      {-std::nan(""), true, 0, 0},
      {inf, false, 0, 0},
      {-inf, false, 0, 0},
      {1e300, false, 0, 0},
      {-1e300, false, 0, 0},
      {9.3e18, false, 0, 0},  // beyond int64: saturates, then out of range
      {-0.5, true, -1, 500'000'000},
      {-0.0, true, 0, 0},
      {1709294400.25, true, kMarchNoon, 250'000'000},
      {static_cast<double>(kMinSecond), true, kMinSecond, 0},
      {static_cast<double>(kMinSecond) - 0.5, false, 0, 0},
      {static_cast<double>(kMaxSecond) + 0.5, true, kMaxSecond, 500'000'000},
      {static_cast<double>(kMaxSecond) + 1.0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const auto t = UtcTimestamp::from_unix_seconds_f64(c.t);
    ASSERT_EQ(t.has_value(), c.valid);
    if (t) {
      EXPECT_EQ(*t, at(c.seconds, c.nanos));
    }
  }
}

TEST(UnixSecondsF64, FractionIsTruncated) {
  // The fraction keeps the double's own error and drops what is below a nanosecond:
  // 1709294400.001 is 1709294400.000999927520...
  EXPECT_EQ(UtcTimestamp::from_unix_seconds_f64(1'709'294'400.001)->nanos(), 999'927u);
  EXPECT_EQ(UtcTimestamp::from_unix_seconds_f64(1'700'000'000.123)->nanos(), 122'999'906u);
}

TEST(UnixSecondsF64, ToDoubleAndRoundTrip) {
  EXPECT_EQ(at(kMarchNoon, 250'000'000).unix_seconds_f64(), 1709294400.25);
  EXPECT_EQ(at(-1, 500'000'000).unix_seconds_f64(), -0.5);
  EXPECT_EQ(at(0).unix_seconds_f64(), 0.0);

  const UtcTimestamp t = at(kMarchNoon, 250'000'000);
  EXPECT_EQ(UtcTimestamp::from_unix_seconds_f64(t.unix_seconds_f64()), t);
  const UtcTimestamp before_epoch = at(-1, 500'000'000);
  EXPECT_EQ(UtcTimestamp::from_unix_seconds_f64(before_epoch.unix_seconds_f64()), before_epoch);
}

TEST(UtcTimestamp, NowReadsTheSystemClock) {
  const auto reference = std::chrono::system_clock::now().time_since_epoch();
  const UtcTimestamp now = UtcTimestamp::now();
  const int64_t reference_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(reference).count();
  EXPECT_LE(std::llabs(now.seconds() - reference_seconds), 5);
  EXPECT_LT(now.nanos(), 1'000'000'000u);
}

TEST(NearestByTime, MillisecondDistanceFirstWins) {
  const auto nearest = [](const std::vector<UtcTimestamp>& items, UtcTimestamp target) {
    return nearest_by_time(items, target, [](UtcTimestamp t) { return t; });
  };
  const UtcTimestamp target = at(kMarchNoon);

  EXPECT_EQ(nearest({}, target), std::nullopt);
  // 1.9 ms and 1.1 ms both count as 1 ms: the first wins although the second is closer.
  EXPECT_EQ(nearest({at(kMarchNoon, 1'900'000), at(kMarchNoon, 1'100'000)}, target), 0u);
  // Equal distances on both sides of the target.
  EXPECT_EQ(nearest({at(kMarchNoon, 5'000'000), at(kMarchNoon - 1, 995'000'000)}, target), 0u);
  // A whole millisecond closer wins, however far away everything is.
  EXPECT_EQ(
      nearest({at(kMarchNoon + 100'000), at(kMarchNoon - 99'999), at(kMarchNoon + 99'999)}, target),
      1u);
  EXPECT_EQ(nearest({at(kMarchNoon + 3), at(kMarchNoon, 999'999), at(kMarchNoon)}, target), 1u);
}

struct ParseCase {
  const char* text;
  int64_t seconds;
  uint32_t nanos;
};

TEST(ParseRfc3339, ValidTexts) {
  const ParseCase cases[] = {
      {"2024-03-01T12:00:00Z", kMarchNoon, 0},
      {"2024-03-01T12:00:00+00:00", kMarchNoon, 0},
      {"2024-03-01T12:00:00-00:00", kMarchNoon, 0},
      {"2024-03-01T13:00:00+01:00", kMarchNoon, 0},
      {"2024-03-01T14:00:00+02:00", kMarchNoon, 0},
      {"2024-03-01T06:30:00-05:30", kMarchNoon, 0},
      {"2024-03-02T11:59:00+23:59", kMarchNoon, 0},
      {"2024-02-29T12:01:00-23:59", kMarchNoon, 0},
      {"2024-03-01T12:00:00.250Z", kMarchNoon, 250'000'000},
      {"2024-03-01T12:00:00.250+00:00", kMarchNoon, 250'000'000},
      {"2024-03-01T12:00:00.5Z", kMarchNoon, 500'000'000},
      {"2024-03-01T12:00:00.000000001Z", kMarchNoon, 1},
      {"2024-03-01T12:00:00.123456789999Z", kMarchNoon, 123'456'789},  // truncated past 9
      {"2024-03-01t12:00:00z", kMarchNoon, 0},
      {"2024-03-01 12:00:00Z", kMarchNoon, 0},
      {"2024-03-01T11:59:60Z", kMarchNoon - 1, 1'000'000'000},  // leap second
      {"2024-03-01T12:59:60.5+01:00", kMarchNoon - 1, 1'500'000'000},
      {"2000-02-29T00:00:00Z", 951'782'400, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
      {"0001-01-01T00:00:00Z", kMinSecond, 0},
      {"0001-01-01T00:59:00+00:59", kMinSecond, 0},
      {"9999-12-31T23:59:59.999999999Z", kMaxSecond, 999'999'999},
      {"9999-12-31T23:59:59+01:00", kMaxSecond - 3600, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << message(parsed.error());
    EXPECT_EQ(*parsed, at(c.seconds, c.nanos));
  }
}

TEST(ParseRfc3339, FormattedTextsReadBack) {
  for (const UtcTimestamp t : {at(kMarchNoon), at(kMarchNoon, 250'000'000), at(-1, 1),
                               at(kMinSecond), at(kMaxSecond, 999'999'999)}) {
    EXPECT_EQ(parse_rfc3339(format_utc_z(t)), t);
    EXPECT_EQ(parse_rfc3339(format_utc_offset(t)), t);
  }
}

TEST(ParseRfc3339, Failures) {
  struct Case {
    std::string_view text;
    TimeParseError error;
  };
  using enum TimeParseError;
  const Case cases[] = {
      {"", kTooShort},
      {"2024", kTooShort},
      {"2024-03-01", kTooShort},
      {"2024-03-01T", kTooShort},
      {"2024-03-01T12:00", kTooShort},
      {"2024-03-01T12:00:00", kTooShort},
      {"2024-03-01T12:00:00.", kTooShort},
      {"2024-03-01T12:00:00.25", kTooShort},
      {"2024-03-01T12:00:00+01", kTooShort},
      {"2024-03-01T12:00:00+01:0", kTooShort},
      {"2024-03-01T12:00:00ZZ", kTooLong},
      {"2024-03-01T12:00:00Z ", kTooLong},
      {"2024-03-01T12:00:00+01:00:00", kTooLong},
      {"2024-02-30T12:00:00Zx", kTooLong},  // structure before calendar
      {"x2024-03-01T12:00:00Z", kInvalid},
      {"now", kInvalid},
      {"24-03-01T12:00:00Z", kInvalid},
      {"02024-03-01T12:00:00Z", kInvalid},
      {"2024/03/01T12:00:00Z", kInvalid},
      {"2024-3-01T12:00:00Z", kInvalid},
      {"2024-03-01X12:00:00Z", kInvalid},
      {"2024-03-01T12:00:00.Z", kInvalid},
      {"2024-03-01T12:00:00,5Z", kInvalid},
      {"2024-03-01T12:00:00+0100", kInvalid},
      {"2024-03-01T12:00:00UTC", kInvalid},
      {"2024-03-01T12:00:00 Z", kInvalid},
      {"+2024-03-01T12:00:00Z", kInvalid},
      {std::string_view("2024-03-01T12:00:00\0Z", 21), kInvalid},
      {"2024-03-01T12:00:00\xC3\xA9", kInvalid},
      {"2024-13-01T12:00:00Z", kOutOfRange},
      {"2024-13-01", kOutOfRange},  // the first fault from the left decides
      {"2024-00-01T12:00:00Z", kOutOfRange},
      {"2024-03-00T12:00:00Z", kOutOfRange},
      {"2024-03-32T12:00:00Z", kOutOfRange},
      {"2024-02-30T12:00:00Z", kOutOfRange},
      {"2023-02-29T12:00:00Z", kOutOfRange},
      {"1900-02-29T12:00:00Z", kOutOfRange},
      {"2024-04-31T12:00:00Z", kOutOfRange},
      {"2024-03-01T24:00:00Z", kOutOfRange},
      {"2024-03-01T12:60:00Z", kOutOfRange},
      {"2024-03-01T12:00:61Z", kOutOfRange},
      {"2024-03-01T12:00:00+24:00", kOutOfRange},
      {"2024-03-01T12:00:00-12:60", kOutOfRange},
      {"0000-01-01T00:00:00Z", kOutOfRange},
      {"0001-01-01T00:00:00+00:01", kOutOfRange},
      {"9999-12-31T23:59:59-01:00", kOutOfRange},
      {"9999-12-31T23:59:59.999999999-00:01", kOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << format_utc_z(*parsed);
    EXPECT_EQ(message(parsed.error()), message(c.error));
  }
}

TEST(ParseRfc3339, Messages) {
  using enum TimeParseError;
  const std::pair<TimeParseError, std::string_view> cases[] = {
      {kOutOfRange, "input is out of range"},
      {kImpossible, "no possible date and time matching input"},
      {kNotEnough, "input is not enough for unique date and time"},
      {kInvalid, "input contains invalid characters"},
      {kTooShort, "premature end of input"},
      {kTooLong, "trailing input"},
      {kBadFormat, "bad or unsupported format string"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(message(error), text);
}

}  // namespace
}  // namespace vantorel::core
