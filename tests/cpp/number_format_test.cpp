#include "core/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantorel::core::number {
namespace {

template <class Float>
struct Case {
  Float value;
  std::string text;
};

template <class Float>
Float below(Float value) {
  return std::nextafter(value, Float{0});
}

template <class Float, class Form>
void expect_texts(const std::vector<Case<Float>>& cases, Form form) {
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(form(value), text) << "value " << value;
  }
}

constexpr double kInf64 = std::numeric_limits<double>::infinity();
constexpr float kInf32 = std::numeric_limits<float>::infinity();
constexpr double kNan64 = std::numeric_limits<double>::quiet_NaN();
constexpr float kNan32 = std::numeric_limits<float>::quiet_NaN();

TEST(NumberJson, F64NotationFollowsTheDecimalExponent) {
  expect_texts<double>(
      {
          {0.0, "0.0"},
          {-0.0, "-0.0"},
          {1.0, "1.0"},
          {30.0, "30.0"},
          {0.01, "0.01"},
          {0.5, "0.5"},
          {-2.75, "-2.75"},
          {1e15, "1000000000000000.0"},
          {below(1e16), "9999999999999998.0"},
          {1e16, "1e+16"},
          {-1e16, "-1e+16"},
          {1.2345678901234568e+17, "1.2345678901234568e+17"},
          {1e23, "1e+23"},
          {1e-5, "0.00001"},
          {1.5e-5, "0.000015"},
          {below(1e-5), "9.999999999999999e-6"},
          {0.000001, "1e-6"},
          {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
          {std::numeric_limits<double>::denorm_min(), "5e-324"},
          {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
          {kNan64, "null"},
          {kInf64, "null"},
          {-kInf64, "null"},
      },
      json<double>);
}

TEST(NumberJson, F32UsesItsOwnDigitsAndRange) {
  expect_texts<float>(
      {
          {0.0f, "0.0"},
          {-0.0f, "-0.0"},
          {0.95f, "0.95"},
          {0.1f, "0.1"},
          {-3.14159265f, "-3.1415927"},
          {0.01f, "0.01"},
          {16777216.0f, "16777216.0"},
          {0.000001f, "0.000001"},
          {below(0.000001f), "9.999999e-7"},
          {1e-7f, "1e-7"},
          {below(1e13f), "9999999000000.0"},
          {1e13f, "1e+13"},
          {std::numeric_limits<float>::max(), "3.4028235e+38"},
          {std::numeric_limits<float>::denorm_min(), "1e-45"},
          {kNan32, "null"},
          {-kInf32, "null"},
      },
      json<float>);
}

TEST(NumberDebug, AtLeastOneDecimalOrExponentWithoutPlus) {
  expect_texts<double>(
      {
          {0.0, "0.0"},
          {-0.0, "-0.0"},
          {1.0, "1.0"},
          {0.01, "0.01"},
          {30.0, "30.0"},
          {3.141592653589793, "3.141592653589793"},
          {0.0001, "0.0001"},
          {below(0.0001), "9.999999999999999e-5"},
          {1.5e-7, "1.5e-7"},
          {below(1e16), "9999999999999998.0"},
          {1e16, "1e16"},
          {-1.25e20, "-1.25e20"},
          {std::numeric_limits<double>::denorm_min(), "5e-324"},
          {kNan64, "NaN"},
          {kInf64, "inf"},
          {-kInf64, "-inf"},
      },
      debug<double>);
  expect_texts<float>(
      {
          {0.0f, "0.0"},
          {-0.0f, "-0.0"},
          {30.0f, "30.0"},
          {0.01f, "0.01"},
          {-3.14159265f, "-3.1415927"},
          {0.95f, "0.95"},
          {0.0001f, "0.0001"},
          {below(0.0001f), "9.999999e-5"},
          {1.5e-7f, "1.5e-7"},
          {below(1e16f), "9999999000000000.0"},
          {1e16f, "1e16"},
          {kNan32, "NaN"},
          {kInf32, "inf"},
      },
      debug<float>);
}

TEST(NumberPlain, ShortestDigitsNeverAnExponent) {
  expect_texts<double>(
      {
          {2.0, "2"},
          {0.0, "0"},
          {-0.0, "-0"},
          {-7.5, "-7.5"},
          {1709294400.25, "1709294400.25"},
          {1709294400.0, "1709294400"},
          {1e16, "10000000000000000"},
          // The shortest digits padded with zeros, not the exact binary integer.
          {1e23, "100000000000000000000000"},
          {1.5e-7, "0.00000015"},
          {kNan64, "NaN"},
          {-kInf64, "-inf"},
      },
      plain<double>);
  expect_texts<float>(
      {
          {0.8f, "0.8"},
          {0.1f, "0.1"},
          {2.0f, "2"},
          {1e13f, "10000000000000"},
          {1e-7f, "0.0000001"},
          {kInf32, "inf"},
      },
      plain<float>);
}

TEST(NumberPlain, ExtremeMagnitudesAreWrittenInFull) {
  const std::string largest = plain(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_EQ(largest.substr(0, 17), "17976931348623157");
  EXPECT_EQ(largest.find_first_not_of('0', 17), std::string::npos);

  const std::string smallest = plain(-std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(smallest, "-0." + std::string(323, '0') + "5");
}

TEST(NumberFixed, RoundsTheExactBinaryValueTiesToEven) {
  struct FixedCase {
    double value;
    int decimals;
    std::string text;
  };
  const std::vector<FixedCase> cases = {
      {0.125, 2, "0.12"},  // exact tie, down to even
      {0.375, 2, "0.38"},  // exact tie, up to even
      {0.3, 2, "0.30"},
      {1.005, 2, "1.00"},  // exactly 1.00499999999999989...
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.5, 0, "0"},
      {-1.5, 0, "-2"},
      {-0.001, 2, "-0.00"},
      {1234.5678, 3, "1234.568"},
      {1e20, 1, "100000000000000000000.0"},
      {1e23, 0, "99999999999999991611392"},
      {7.0, -3, "7"},
      {kNan64, 2, "NaN"},
      {-kInf64, 2, "-inf"},
  };
  for (const auto& [value, decimals, text] : cases) {
    EXPECT_EQ(fixed(value, decimals), text) << value << " with " << decimals;
  }
}

TEST(NumberFixed, F32UsesItsExactValue) {
  EXPECT_EQ(fixed(2.5f, 2), "2.50");
  EXPECT_EQ(fixed(0.39999998f, 2), "0.40");
  EXPECT_EQ(fixed(0.1f, 10), "0.1000000015");
  EXPECT_EQ(fixed(0.1f, 1), "0.1");
  EXPECT_EQ(fixed(kInf32, 1), "inf");
}

TEST(NumberFixed, ManyDecimalsAreExactThenZeros) {
  const std::string text = fixed(std::numeric_limits<double>::denorm_min(), 1100);
  ASSERT_EQ(text.size(), 1102u);
  EXPECT_EQ(text.substr(0, 326), "0." + std::string(323, '0') + "4");
  EXPECT_EQ(text.substr(1072, 4), "5625");  // the last digits of 2^-1074, decimal 1074
  EXPECT_EQ(text.find_first_not_of('0', 1076), std::string::npos);
}

// A reading is the fixed form up to 1e15, so ordinary texts (and Unix times) read as before;
// past it a wild value stays a few characters instead of up to 309 digits.
TEST(NumberReading, FixedBelowAMagnitudeScientificBeyond) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {1700000000.25, 2, "1700000000.25"},
      {999999999999999.9, 1, "999999999999999.9"},
      {-0.004, 2, "-0.00"},
      {1e15, 2, "1.00e+15"},
      {1e300, 2, "1.00e+300"},
      {-1.7976931348623157e308, 3, "-1.798e+308"},
      {2.5e17, 0, "2e+17"},
      {0x1p100, 40, "1.26765060022822940e+30"},  // decimals stop at 17, all a double has
      {kNan64, 2, "NaN"},
      {-kInf64, 1, "-inf"},
  };
  for (const auto& [value, decimals, text] : cases) {
    EXPECT_EQ(reading(value, decimals), text) << value << " with " << decimals;
  }
  EXPECT_EQ(reading(3e38f, 2), "3.00e+38");
  EXPECT_EQ(reading(0.8f, 1), fixed(0.8f, 1));
}

TEST(NumberAppend, AppendsAfterExistingText) {
  std::string out = "[";
  append_json(out, 0.5);
  out += ',';
  append_json(out, 0.95f);
  out += ',';
  append_debug(out, 1e16);
  out += ',';
  append_plain(out, 2.0f);
  out += ',';
  append_fixed(out, 0.125, 2);
  out += ',';
  append_json(out, kNan64);
  out += ']';
  EXPECT_EQ(out, "[0.5,0.95,1e16,2,0.12,null]");
}

}  // namespace
}  // namespace vantorel::core::number
