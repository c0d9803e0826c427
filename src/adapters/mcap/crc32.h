// CRC-32 as MCAP (and zlib) compute it: the reflected polynomial 0xEDB88320, initial value and
// final xor all ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantorel::adapters::mcap {

// `previous` is the CRC of the bytes before `data`, so a CRC can be computed piecewise.
uint32_t crc32(std::span<const std::byte> data, uint32_t previous = 0);

}  // namespace vantorel::adapters::mcap
