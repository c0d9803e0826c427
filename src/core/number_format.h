// Text forms of 32- and 64-bit floats. Every form starts from the shortest digits that read
// back to the same value of the float's own width (std::to_chars); a float is never widened
// before its digits are taken.
//
//   plain   "{}"     shortest, never an exponent, no decimal point when integral (2.0 -> "2")
//   fixed   "{:.N}"  exactly N decimals of the exact binary value, ties to even
//   debug            shortest with at least one decimal ("1.0"); scientific without "+" when
//                    non-zero and |v| < 1e-4 or |v| >= 1e16 ("1e16", "1.5e-7")
//   json             shortest; fixed for decimal exponents -5..15 (f64) or -6..12 (f32) with
//                    ".0" on integral values, else scientific with a signed exponent
//                    ("1e+16", "1e-6"); NaN and infinities are "null"
//   reading          for the package's own texts: fixed N decimals below 1e15 in magnitude,
//                    else N decimals of scientific ("1.00e+300"), where a fixed text of a
//                    wild reading would run to hundreds of digits
// Non-finite values in the other forms: "NaN", "inf", "-inf".
#pragma once

#include <string>

namespace vantorel::core::number {

void append_plain(std::string& out, double value);
void append_plain(std::string& out, float value);
void append_fixed(std::string& out, double value, int decimals);
void append_fixed(std::string& out, float value, int decimals);
void append_reading(std::string& out, double value, int decimals);
void append_reading(std::string& out, float value, int decimals);
void append_debug(std::string& out, double value);
void append_debug(std::string& out, float value);
void append_json(std::string& out, double value);
void append_json(std::string& out, float value);

template <class T>
std::string plain(T value) {
  std::string out;
  append_plain(out, value);
  return out;
}
template <class T>
std::string fixed(T value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}
template <class T>
std::string reading(T value, int decimals) {
  std::string out;
  append_reading(out, value, decimals);
  return out;
}
template <class T>
std::string debug(T value) {
  std::string out;
  append_debug(out, value);
  return out;
}
template <class T>
std::string json(T value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace vantorel::core::number
