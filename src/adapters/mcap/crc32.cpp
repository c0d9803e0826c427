#include "adapters/mcap/crc32.h"

#include <array>

namespace vantorel::adapters::mcap {
namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Eight tables let the loop take eight bytes per step: table k gives the CRC contribution of
// a byte followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
    tables[0][byte] = crc;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t byte = 0; byte < 256; ++byte) {
      const uint32_t previous = tables[k - 1][byte];
      tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables kTables = make_tables();

uint32_t load_le32(const std::byte* data) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<uint32_t>(data[i]);
  return value;
}

}  // namespace

uint32_t crc32(std::span<const std::byte> data, uint32_t previous) {
  uint32_t crc = ~previous;
  const std::byte* at = data.data();
  size_t left = data.size();
  while (left >= 8) {
    const uint32_t low = load_le32(at) ^ crc;
    const uint32_t high = load_le32(at + 4);
    crc = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^
          kTables[5][(low >> 16) & 0xFFu] ^ kTables[4][low >> 24] ^ kTables[3][high & 0xFFu] ^
          kTables[2][(high >> 8) & 0xFFu] ^ kTables[1][(high >> 16) & 0xFFu] ^
          kTables[0][high >> 24];
    at += 8;
    left -= 8;
  }
  for (; left > 0; --left, ++at) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ std::to_integer<uint32_t>(*at)) & 0xFFu];
  }
  return ~crc;
}

}  // namespace vantorel::adapters::mcap
