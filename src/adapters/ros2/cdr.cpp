#include "adapters/ros2/cdr.h"

#include <utility>

namespace vantorel::adapters::ros2::cdr {
namespace {

std::string hex16(unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x0000";
  for (int i = 5; i >= 2; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 15];
  return text;
}

std::string_view encapsulation_name(unsigned id) {
  switch (id) {
    case 0x0002:
    case 0x0003:
      return "parameter-list CDR";
    case 0x0006:
    case 0x0007:
    case 0x0008:
    case 0x0009:
    case 0x000a:
    case 0x000b:
      return "XCDR2";
    default:
      return "unknown";
  }
}

// The length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
    } else if (const size_t length = utf8_sequence_length(bytes, i); length != 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

Result<Cursor> Cursor::open(std::span<const std::byte> payload) {
  if (payload.size() < kHeaderSize) {
    return std::unexpected(Error{"payload of " + std::to_string(payload.size()) +
                                 " bytes has no 4-byte encapsulation header"});
  }
  const unsigned id = static_cast<unsigned>(payload[0]) << 8 | static_cast<unsigned>(payload[1]);
  if (id == 0x0000 || id == 0x0001) return Cursor(payload, id == 0x0001);
  return std::unexpected(Error{"encapsulation " + hex16(id) + " (" +
                               std::string(encapsulation_name(id)) +
                               ") is not supported, only plain CDR"});
}

Result<bool> Cursor::read_bool() {
  const size_t at = position_;
  auto value = read<uint8_t>();
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value > 1) {
    return std::unexpected(
        Error{"bool at byte " + std::to_string(at) + " holds " + std::to_string(*value)});
  }
  return *value == 1;
}

Result<std::string_view> Cursor::read_string_view() {
  const size_t at = aligned(4);
  auto length = read<uint32_t>();
  if (!length) return std::unexpected(std::move(length.error()));
  if (*length > available(position_)) {
    return std::unexpected(ends_while_reading(position_, *length, "string bytes"));
  }
  const char* text = reinterpret_cast<const char*>(payload_.data() + position_);
  position_ += *length;
  // Some writers give an empty string no NUL at all.
  if (*length == 0) return std::string_view();
  if (text[*length - 1] != '\0') {
    return std::unexpected(Error{"string at byte " + std::to_string(at) + " of length " +
                                 std::to_string(*length) + " does not end in NUL"});
  }
  return std::string_view(text, *length - 1);
}

Result<std::string> Cursor::read_string() {
  auto text = read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  return valid_utf8(*text);
}

Result<void> Cursor::skip_string() {
  auto text = read_string_view();
  if (!text) return std::unexpected(std::move(text.error()));
  return {};
}

Result<uint32_t> Cursor::read_count(size_t min_element_size, std::string_view what) {
  auto count = read<uint32_t>();
  if (!count) return std::unexpected(std::move(count.error()));
  if (uint64_t{*count} * min_element_size > available(position_)) {
    return std::unexpected(ends_while_reading(position_, *count, what));
  }
  return *count;
}

Result<std::span<const std::byte>> Cursor::take(size_t alignment, size_t count, size_t item_size,
                                                std::string_view what) {
  // Nothing to align to when there is nothing to read.
  const size_t at = count == 0 ? position_ : aligned(alignment);
  // count * item_size cannot overflow: the division is checked first.
  if (count > available(at) / item_size) {
    return std::unexpected(ends_while_reading(at, count, what));
  }
  position_ = at + count * item_size;
  return payload_.subspan(at, count * item_size);
}

Result<std::span<const std::byte>> Cursor::sequence_bytes(size_t item_size, std::string_view what) {
  auto count = read<uint32_t>();
  if (!count) return std::unexpected(std::move(count.error()));
  return take(item_size, *count, item_size, what);
}

Result<void> Cursor::finish() const {
  const size_t left = payload_.size() - position_;
  if (left <= 3) return {};
  return std::unexpected(Error{std::to_string(left) +
                               " bytes left after the message ends at byte " +
                               std::to_string(position_)});
}

Error Cursor::ends_while_reading(size_t at, uint64_t count, std::string_view what) const {
  std::string reason = "payload ends at byte " + std::to_string(payload_.size()) + ", reading ";
  if (count == 1 && what != "string bytes") {
    reason += what.starts_with('i') ? "an " : "a ";
  } else {
    reason += std::to_string(count);
    reason += ' ';
  }
  reason += what;
  reason += " at byte ";
  reason += std::to_string(at);
  return Error{std::move(reason)};
}

}  // namespace vantorel::adapters::ros2::cdr
