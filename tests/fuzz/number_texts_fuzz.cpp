// The number texts on random bit patterns of f32 and f64. Each form is taken apart by its own
// grammar here and checked against the C library: the shortest forms read back to the same
// value and no decimal with one digit fewer does; the fixed form equals printf's exact
// rounding; each form's notation follows the value's decimal exponent.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/number_format.h"
#include "fuzz_check.h"

namespace {

namespace number = vantorel::core::number;
using vantorel::fuzz::require;

// A decimal text split into its parts: sign, significant digits without leading or trailing
// zeros, and the power of ten of the first of them.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
  bool has_point = false;
  bool scientific = false;
  bool exponent_plus = false;
  bool superfluous_zero = false;  // "0.10", "1.0e5"
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Positional "-123.45" / "0.001" / "100" or scientific "1.5e-7" / "1e+16"; nothing when the
// text is not one of these shapes (a leading zero before other integer digits, an empty
// fraction, a mantissa that is not one digit before the point, a zero-padded exponent).
std::optional<Decimal> split(const std::string& text) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  const size_t integer_begin = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::string integer = text.substr(integer_begin, i - integer_begin);
  if (integer.empty() || (integer.size() > 1 && integer[0] == '0')) return std::nullopt;
  std::string fraction;
  if (i < text.size() && text[i] == '.') {
    d.has_point = true;
    const size_t fraction_begin = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    fraction = text.substr(fraction_begin, i - fraction_begin);
    if (fraction.empty()) return std::nullopt;
  }
  int written_exponent = 0;
  if (i < text.size() && text[i] == 'e') {
    d.scientific = true;
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      d.exponent_plus = text[i] == '+';
      negative_exponent = text[i] == '-';
      ++i;
    }
    const size_t exponent_begin = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const std::string exponent = text.substr(exponent_begin, i - exponent_begin);
    if (exponent.empty() || exponent.size() > 4 || exponent[0] == '0') return std::nullopt;
    if (integer.size() != 1 || integer[0] == '0') return std::nullopt;
    written_exponent = std::stoi(exponent) * (negative_exponent ? -1 : 1);
  }
  if (i != text.size()) return std::nullopt;
  d.superfluous_zero =
      !fraction.empty() && fraction.back() == '0' && (fraction.size() > 1 || d.scientific);

  const std::string all = integer + fraction;
  const size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) return d;  // zero: no digits, exponent 0
  const size_t last = all.find_last_not_of('0');
  d.digits = all.substr(first, last - first + 1);
  d.exponent = static_cast<int>(integer.size()) - 1 - static_cast<int>(first) + written_exponent;
  return d;
}

template <class Float>
Float read_back(const char* text) {
  if constexpr (sizeof(Float) == 4) {
    return std::strtof(text, nullptr);
  } else {
    return std::strtod(text, nullptr);
  }
}

template <class Float>
bool same_bits(Float a, Float b) {
  if constexpr (sizeof(Float) == 4) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
  } else {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  }
}

// No decimal with `count` significant digits reads back to `value`. The two candidates that
// enclose the value are the correctly rounded one and its neighbours in the last digit.
template <class Float>
bool no_decimal_of_length(Float value, int count) {
  char rounded[64];
  std::snprintf(rounded, sizeof rounded, "%.*e", count - 1, static_cast<double>(std::fabs(value)));
  // rounded is "d.ddde±x": mantissa digits, then the exponent.
  uint64_t mantissa = 0;
  const char* p = rounded;
  for (; *p != 'e'; ++p) {
    if (*p != '.') mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
  }
  const int exponent = std::atoi(p + 1) - (count - 1);
  for (const uint64_t candidate : {mantissa - 1, mantissa, mantissa + 1}) {
    if (candidate == 0) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(candidate),
                  exponent);
    if (same_bits(read_back<Float>(text), std::fabs(value))) return false;
  }
  return true;
}

template <class Float>
void require_shortest(Float value, const std::string& text, const Decimal& d) {
  require(!d.superfluous_zero, "no superfluous zero", text);
  require(same_bits(read_back<Float>(text.c_str()), value), "reads back to the value", text);
  const int count = static_cast<int>(d.digits.size());
  if (count > 1) require(no_decimal_of_length(value, count - 1), "is the shortest", text);
}

template <class Float>
void check_plain(Float value) {
  const std::string text = number::plain(value);
  const auto d = split(text);
  require(d && !d->scientific, "plain form is positional", text);
  require(d->has_point == (value != std::trunc(value)), "plain form has a point iff fractional",
          text);
  require_shortest(value, text, *d);
}

template <class Float>
void check_fixed(Float value, int decimals) {
  const std::string text = number::fixed(value, decimals);
  char expected[400];
  std::snprintf(expected, sizeof expected, "%.*f", decimals, static_cast<double>(value));
  require(text == expected, "fixed form rounds the exact value like printf", text);
}

// Debug and JSON: at least one decimal in positional form; scientific outside the range of
// decimal exponents; JSON writes "+" on a positive exponent, debug does not.
template <class Float>
void check_with_decimal(Float value, const std::string& text, int lowest, int highest,
                        bool exponent_plus) {
  const auto d = split(text);
  require(d.has_value(), "well-formed decimal", text);
  const bool positional = value == 0 || (d->exponent >= lowest && d->exponent <= highest);
  require(d->scientific != positional, "notation follows the decimal exponent", text);
  if (positional) require(d->has_point, "positional form has a decimal", text);
  if (d->scientific && d->exponent >= 0) {
    require(d->exponent_plus == exponent_plus, "sign of a positive exponent", text);
  }
  require_shortest(value, text, *d);
}

template <class Float>
void check_non_finite(Float value) {
  const char* name = std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  require(number::plain(value) == name, "plain name of a non-finite value", name);
  require(number::fixed(value, 2) == name, "fixed name of a non-finite value", name);
  require(number::debug(value) == name, "debug name of a non-finite value", name);
  require(number::json(value) == "null", "json null for a non-finite value", name);
}

template <class Float>
void check(Float value, int decimals, int json_lowest, int json_highest) {
  if (!std::isfinite(value)) {
    check_non_finite(value);
    return;
  }
  check_plain(value);
  check_fixed(value, decimals);
  check_with_decimal(value, number::debug(value), -4, 15, false);
  check_with_decimal(value, number::json(value), json_lowest, json_highest, true);
}

}  // namespace

// Byte 0 picks the width (bit 0) and the decimals of the fixed form; the next 8 or 4 bytes are
// the bit pattern.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool narrow = (data[0] & 1) != 0;
  const int decimals = (data[0] >> 1) % 24;
  uint8_t bits[8] = {};
  std::memcpy(bits, data + 1, std::min<size_t>(size - 1, sizeof bits));
  if (narrow) {
    uint32_t pattern;
    std::memcpy(&pattern, bits, sizeof pattern);
    check(std::bit_cast<float>(pattern), decimals, -6, 12);
  } else {
    uint64_t pattern;
    std::memcpy(&pattern, bits, sizeof pattern);
    check(std::bit_cast<double>(pattern), decimals, -5, 15);
  }
  return 0;
}
