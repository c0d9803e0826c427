#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <variant>

#include "core/number_format.h"

namespace vantorel::core::json {
namespace {

// For each byte: 0 when it is copied as it is, else the letter after the backslash ('u' for
// the \u00XX form).
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> letters{};
  for (size_t c = 0; c < 0x20; ++c) letters[c] = 'u';
  letters['\b'] = 'b';
  letters['\t'] = 't';
  letters['\n'] = 'n';
  letters['\f'] = 'f';
  letters['\r'] = 'r';
  letters['"'] = '"';
  letters['\\'] = '\\';
  return letters;
}();

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Exact for "some byte of the word": a byte below 0x20, a quotation mark or a backslash.
// Bytes from 0x80 up never match (the ~word term clears their high bit).
constexpr bool word_needs_escape(uint64_t word) {
  const uint64_t control = (word - kEveryByte * 0x20) & ~word;
  const uint64_t quote = word ^ (kEveryByte * '"');
  const uint64_t backslash = word ^ (kEveryByte * '\\');
  const uint64_t quote_zero = (quote - kEveryByte) & ~quote;
  const uint64_t backslash_zero = (backslash - kEveryByte) & ~backslash;
  return ((control | quote_zero | backslash_zero) & kHighBits) != 0;
}

bool needs_escape(char c) { return kEscapeLetter[static_cast<unsigned char>(c)] != 0; }

void append_escape(std::string& out, char c) {
  const char letter = kEscapeLetter[static_cast<unsigned char>(c)];
  if (letter != 'u') {
    const char escape[2] = {'\\', letter};
    out.append(escape, 2);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto code = static_cast<unsigned char>(c);
  const char escape[6] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
  out.append(escape, 6);
}

// "0," .. "255,": the digits of each byte value with the separator that follows it.
struct ByteText {
  char text[4];
  uint8_t length;
};
constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> texts{};
  for (unsigned value = 0; value < 256; ++value) {
    ByteText& entry = texts[value];
    uint8_t length = 0;
    if (value >= 100) entry.text[length++] = static_cast<char>('0' + value / 100);
    if (value >= 10) entry.text[length++] = static_cast<char>('0' + value / 10 % 10);
    entry.text[length++] = static_cast<char>('0' + value % 10);
    entry.text[length++] = ',';
    entry.length = length;
  }
  return texts;
}();

template <class Integer>
void append_decimal(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  const char* run = cursor;  // start of the bytes not yet copied
  while (true) {
    for (uint64_t word; end - cursor >= 8; cursor += 8) {
      std::memcpy(&word, cursor, sizeof word);
      if (word_needs_escape(word)) break;
    }
    const char* const limit = end - cursor >= 8 ? cursor + 8 : end;
    while (cursor < limit && !needs_escape(*cursor)) ++cursor;
    if (cursor == end) break;
    if (cursor == limit) continue;
    out.append(run, static_cast<size_t>(cursor - run));
    append_escape(out, *cursor);
    run = ++cursor;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

void append_number(std::string& out, double value) { number::append_json(out, value); }
void append_number(std::string& out, float value) { number::append_json(out, value); }

void append_integer(std::string& out, uint64_t value) { append_decimal(out, value); }
void append_integer(std::string& out, int64_t value) { append_decimal(out, value); }

void append_bytes(std::string& out, std::span<const uint8_t> bytes) {
  out.push_back('[');
  if (!bytes.empty()) {
    const size_t start = out.size();
    // Every entry is copied as four bytes and advanced by its length; the last separator is
    // dropped by the returned size.
    out.resize_and_overwrite(start + 4 * bytes.size(), [&](char* text, size_t) {
      char* cursor = text + start;
      for (uint8_t byte : bytes) {
        const ByteText& entry = kByteTexts[byte];
        std::memcpy(cursor, entry.text, 4);
        cursor += entry.length;
      }
      return static_cast<size_t>(cursor - text) - 1;
    });
  }
  out.push_back(']');
}

void append_value(std::string& out, const JsonValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          append_integer(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          append_number(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string(out, v);
        } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
          ArrayWriter array(out);
          for (const JsonValue& element : v) append_value(array.element(), element);
          array.close();
        } else {
          static_assert(std::is_same_v<T, JsonValue::Object>);
          ObjectWriter object(out);
          for (const auto& [key, member] : v) append_value(object.member(key), member);
          object.close();
        }
      },
      value.storage());
}

}  // namespace vantorel::core::json
