// A bounds-checked cursor over a CDR payload as ROS 2 writes it: a 4-byte encapsulation header
// (0x00 0x01 little-endian, 0x00 0x00 big-endian), then the fields in declaration order, each
// primitive aligned to its own size counted from the end of the header. A string is a u32
// length that includes the terminating NUL, then its bytes; a sequence is a u32 count, then its
// elements; a fixed array has no count.
//
// Every read checks the payload's end first and fails as a value naming what it was reading and
// where; a count that cannot fit in the bytes left fails before anything is allocated.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vantorel::adapters::ros2::cdr {

struct Error {
  std::string reason;  // one line
};

template <class T>
using Result = std::expected<T, Error>;

template <class T>
concept Primitive = (std::integral<T> && !std::same_as<T, bool>) || std::same_as<T, float> ||
                    std::same_as<T, double>;

// "float32", "uint8", ... as error texts name them.
template <Primitive T>
constexpr std::string_view primitive_name() {
  if constexpr (std::same_as<T, float>) return "float32";
  if constexpr (std::same_as<T, double>) return "float64";
  if constexpr (std::signed_integral<T>) {
    constexpr std::string_view names[] = {"int8", "int16", "int32", "int64"};
    return names[std::countr_zero(sizeof(T))];
  } else {
    constexpr std::string_view names[] = {"uint8", "uint16", "uint32", "uint64"};
    return names[std::countr_zero(sizeof(T))];
  }
}

// Replaces each byte sequence that is not UTF-8 with U+FFFD, so that text taken from a payload
// is always valid UTF-8 downstream.
std::string valid_utf8(std::string_view bytes);

class Cursor {
 public:
  static constexpr size_t kHeaderSize = 4;

  // Checks the encapsulation header; only plain CDR (either byte order) is accepted.
  static Result<Cursor> open(std::span<const std::byte> payload);

  bool little_endian() const { return little_endian_; }
  // Offset from the start of the payload, header included.
  size_t position() const { return position_; }
  size_t size() const { return payload_.size(); }

  template <Primitive T>
  Result<T> read() {
    const size_t at = aligned(sizeof(T));
    if (sizeof(T) > available(at)) return std::unexpected(ends_while_reading(at, 1, name<T>()));
    T value;
    std::memcpy(&value, payload_.data() + at, sizeof(T));
    position_ = at + sizeof(T);
    return swapped(value);
  }

  // A bool octet: 0 or 1, anything else is not a bool.
  Result<bool> read_bool();

  // A fixed array of primitives into `out`.
  template <Primitive T>
  Result<void> read_array(std::span<T> out) {
    auto bytes = take(alignof_primitive<T>(), out.size(), sizeof(T), name<T>());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    copy_swapped(out, bytes->data());
    return {};
  }

  // `count` consecutive primitives (a fixed array, or fields nobody reads).
  template <Primitive T>
  Result<void> skip(size_t count = 1) {
    auto bytes = take(alignof_primitive<T>(), count, sizeof(T), name<T>());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return {};
  }

  // The text of a string, without its NUL, as a view into the payload.
  Result<std::string_view> read_string_view();
  // The same, with invalid UTF-8 replaced.
  Result<std::string> read_string();
  Result<void> skip_string();

  // A sequence count whose elements take at least `min_element_size` bytes each; fails when
  // that many cannot fit in what is left. `what` names the elements in the error.
  Result<uint32_t> read_count(size_t min_element_size, std::string_view what);

  // A sequence of primitives: one copy (one byte swap pass in the other byte order).
  template <Primitive T>
  Result<std::vector<T>> read_sequence() {
    auto bytes = sequence_bytes(sizeof(T), name<T>());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::vector<T> out(bytes->size() / sizeof(T));
    copy_swapped(std::span<T>(out), bytes->data());
    return out;
  }
  template <Primitive T>
  Result<void> skip_sequence() {
    auto bytes = sequence_bytes(sizeof(T), name<T>());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return {};
  }
  // A sequence of octets (uint8, int8, char, byte) as a view into the payload.
  Result<std::span<const std::byte>> read_byte_sequence() { return sequence_bytes(1, "bytes"); }

  // Fails when more is left than the up to 3 bytes of padding a writer may append.
  Result<void> finish() const;

 private:
  Cursor(std::span<const std::byte> payload, bool little_endian)
      : payload_(payload), position_(kHeaderSize), little_endian_(little_endian) {}

  template <Primitive T>
  static constexpr size_t alignof_primitive() {
    return sizeof(T);
  }
  template <Primitive T>
  static constexpr std::string_view name() {
    return primitive_name<T>();
  }

  // The position of the next item of `alignment` bytes; may lie past the end.
  size_t aligned(size_t alignment) const {
    const size_t offset = position_ - kHeaderSize;
    return kHeaderSize + ((offset + alignment - 1) & ~(alignment - 1));
  }
  size_t available(size_t at) const { return at <= payload_.size() ? payload_.size() - at : 0; }

  template <Primitive T>
  T swapped(T value) const {
    if constexpr (sizeof(T) == 1) {
      return value;
    } else {
      if (little_endian_ == (std::endian::native == std::endian::little)) return value;
      using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                      std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
      return std::bit_cast<T>(std::byteswap(std::bit_cast<Bits>(value)));
    }
  }
  template <Primitive T>
  void copy_swapped(std::span<T> out, const std::byte* from) const {
    if (out.empty()) return;
    std::memcpy(out.data(), from, out.size_bytes());
    if (little_endian_ != (std::endian::native == std::endian::little) && sizeof(T) > 1) {
      for (T& value : out) value = swapped(value);
    }
  }

  // `count` items of `item_size` bytes at the next position aligned to `alignment`.
  Result<std::span<const std::byte>> take(size_t alignment, size_t count, size_t item_size,
                                          std::string_view what);
  // The count of a sequence of primitives, then its elements.
  Result<std::span<const std::byte>> sequence_bytes(size_t item_size, std::string_view what);

  Error ends_while_reading(size_t at, uint64_t count, std::string_view what) const;

  std::span<const std::byte> payload_;
  size_t position_;
  bool little_endian_;
};

}  // namespace vantorel::adapters::ros2::cdr
