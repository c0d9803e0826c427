#include "core/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace vantorel::core::number {
namespace {

// The shortest round-trip digits of a finite value: a sign, up to 17 significant digits and the
// power of ten of the first one. Zero is the single digit "0" with exponent 0.
struct ShortestDigits {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// std::to_chars in scientific form without a precision gives the shortest digits of the value's
// own width ("-1.2345e+17", "5e-324"); only its layout is taken apart here. The fixed form of
// to_chars is not usable for this: for large integers it prints the exact binary value.
template <class Float>
ShortestDigits shortest_digits(Float value) {
  char text[40];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const char* cursor = text;
  ShortestDigits shortest;
  if (*cursor == '-') {
    shortest.negative = true;
    ++cursor;
  }
  for (; *cursor != 'e'; ++cursor) {
    if (*cursor != '.') shortest.digits[shortest.count++] = *cursor;
  }
  ++cursor;  // 'e'
  const bool negative_exponent = *cursor == '-';
  ++cursor;  // exponent sign, always written
  int magnitude = 0;
  for (; cursor != result.ptr; ++cursor) magnitude = magnitude * 10 + (*cursor - '0');
  shortest.exponent = negative_exponent ? -magnitude : magnitude;
  return shortest;
}

// Largest text of a shortest form: sign, "0.", 323 zeros and 17 digits (f64 subnormals
// without an exponent), or sign, 309 integer digits and ".0".
constexpr std::size_t kMaxShortestText = 352;

class TextBuffer {
 public:
  void put(char c) { text_[size_++] = c; }
  void put(const char* begin, std::size_t length) {
    std::copy_n(begin, length, text_ + size_);
    size_ += length;
  }
  void put_zeros(std::size_t count) {
    std::fill_n(text_ + size_, count, '0');
    size_ += count;
  }
  void put_integer(int value) {
    size_ = static_cast<std::size_t>(std::to_chars(text_ + size_, text_ + sizeof text_, value).ptr -
                                     text_);
  }
  void append_to(std::string& out) const { out.append(text_, size_); }

 private:
  char text_[kMaxShortestText];
  std::size_t size_ = 0;
};

void put_positional(TextBuffer& text, const ShortestDigits& shortest, bool force_fraction) {
  if (shortest.negative) text.put('-');
  const auto count = static_cast<std::size_t>(shortest.count);
  if (shortest.exponent < 0) {
    text.put("0.", 2);
    text.put_zeros(static_cast<std::size_t>(-shortest.exponent - 1));
    text.put(shortest.digits, count);
    return;
  }
  const auto integer_digits = static_cast<std::size_t>(shortest.exponent) + 1;
  if (count <= integer_digits) {
    text.put(shortest.digits, count);
    text.put_zeros(integer_digits - count);
    if (force_fraction) text.put(".0", 2);
    return;
  }
  text.put(shortest.digits, integer_digits);
  text.put('.');
  text.put(shortest.digits + integer_digits, count - integer_digits);
}

void put_scientific(TextBuffer& text, const ShortestDigits& shortest, bool plus_on_exponent) {
  if (shortest.negative) text.put('-');
  text.put(shortest.digits[0]);
  if (shortest.count > 1) {
    text.put('.');
    text.put(shortest.digits + 1, static_cast<std::size_t>(shortest.count - 1));
  }
  text.put('e');
  if (shortest.exponent < 0) {
    text.put('-');
  } else if (plus_on_exponent) {
    text.put('+');
  }
  text.put_integer(std::abs(shortest.exponent));
}

template <class Float>
bool append_non_finite_name(std::string& out, Float value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
  } else {
    return false;
  }
  return true;
}

template <class Float>
void append_plain_form(std::string& out, Float value) {
  if (append_non_finite_name(out, value)) return;
  TextBuffer text;
  put_positional(text, shortest_digits(value), /*force_fraction=*/false);
  text.append_to(out);
}

// Decimal exponents (of the first shortest digit) that keep a positional text.
struct PositionalRange {
  int lowest;
  int highest;
  bool contains(int exponent) const { return exponent >= lowest && exponent <= highest; }
};

constexpr PositionalRange kDebugRange{-4, 15};
constexpr PositionalRange kJsonRangeF64{-5, 15};
constexpr PositionalRange kJsonRangeF32{-6, 12};

void put_with_at_least_one_decimal(TextBuffer& text, const ShortestDigits& shortest,
                                   PositionalRange positional, bool plus_on_exponent) {
  if (positional.contains(shortest.exponent)) {
    put_positional(text, shortest, /*force_fraction=*/true);
  } else {
    put_scientific(text, shortest, plus_on_exponent);
  }
}

template <class Float>
void append_debug_form(std::string& out, Float value) {
  if (append_non_finite_name(out, value)) return;
  TextBuffer text;
  put_with_at_least_one_decimal(text, shortest_digits(value), kDebugRange,
                                /*plus_on_exponent=*/false);
  text.append_to(out);
}

template <class Float>
void append_json_form(std::string& out, Float value, PositionalRange positional) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  TextBuffer text;
  put_with_at_least_one_decimal(text, shortest_digits(value), positional,
                                /*plus_on_exponent=*/true);
  text.append_to(out);
}

}  // namespace

void append_plain(std::string& out, double value) { append_plain_form(out, value); }
void append_plain(std::string& out, float value) { append_plain_form(out, value); }

// Fixed decimals of the exact binary value: to_chars with a precision rounds exactly, ties to
// even, and a float widened to double keeps its exact value.
void append_fixed(std::string& out, double value, int decimals) {
  if (append_non_finite_name(out, value)) return;
  const auto precision = std::max(decimals, 0);
  // Sign, 309 integer digits, the point and the decimals.
  const std::size_t longest = 312 + static_cast<std::size_t>(precision);
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + longest, [&](char* text, std::size_t size) {
    return static_cast<std::size_t>(
        std::to_chars(text + start, text + size, value, std::chars_format::fixed, precision).ptr -
        text);
  });
}
void append_fixed(std::string& out, float value, int decimals) {
  append_fixed(out, static_cast<double>(value), decimals);
}

// Beyond this magnitude a reading is written in scientific form: no unit of the package's texts
// (metres, seconds, volts) reaches it in a sane recording, and a Unix time still stays fixed.
constexpr double kReadingFixedBelow = 1e15;

void append_reading(std::string& out, double value, int decimals) {
  if (!std::isfinite(value) || std::abs(value) < kReadingFixedBelow) {
    append_fixed(out, value, decimals);
    return;
  }
  char text[40];  // "-d." 17 digits at most that matter, then "e+308"
  const auto precision = std::clamp(decimals, 0, 17);
  const auto end =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, precision).ptr;
  out.append(text, end);
}
void append_reading(std::string& out, float value, int decimals) {
  append_reading(out, static_cast<double>(value), decimals);
}

void append_debug(std::string& out, double value) { append_debug_form(out, value); }
void append_debug(std::string& out, float value) { append_debug_form(out, value); }

void append_json(std::string& out, double value) { append_json_form(out, value, kJsonRangeF64); }
void append_json(std::string& out, float value) { append_json_form(out, value, kJsonRangeF32); }

}  // namespace vantorel::core::number
