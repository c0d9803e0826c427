// Random version 4 UUIDs from the operating system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vantorel::core {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  static Uuid random_v4();
  static Uuid from_bytes(const std::array<uint8_t, 16>& bytes) { return Uuid(bytes); }

  // 36 characters: lower-case hexadecimal in groups of 8, 4, 4, 4 and 12.
  std::string to_string() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace vantorel::core
