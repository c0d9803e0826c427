// Compact JSON appended to one growing text, without building a document tree first.
//
// Strings escape only what JSON requires: the quotation mark, the backslash and the control
// characters below U+0020 (\b \t \n \f \r by letter, the others as \u00XX in lowercase).
// Everything else, U+007F and all non-ASCII bytes included, is copied unchanged, and "/" is
// not escaped. Floats take the JSON number forms of core/number_format.h at their own width.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace vantorel::core::json {

void append_string(std::string& out, std::string_view text);
void append_number(std::string& out, double value);
void append_number(std::string& out, float value);
void append_integer(std::string& out, uint64_t value);
void append_integer(std::string& out, int64_t value);
// An array of decimal numbers, one per byte: [0,100,255].
void append_bytes(std::string& out, std::span<const uint8_t> bytes);
void append_value(std::string& out, const JsonValue& value);

// Writes one object: '{' on construction, then each member's key with its separator, then
// '}' on close(). The caller appends each member's value right after member().
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  std::string& member(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_string(out_, key);
    out_.push_back(':');
    return out_;
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Writes one array: '[' on construction, the separator before every element but the first,
// ']' on close().
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  std::string& element() {
    if (!first_) out_.push_back(',');
    first_ = false;
    return out_;
  }
  void close() { out_.push_back(']'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace vantorel::core::json
