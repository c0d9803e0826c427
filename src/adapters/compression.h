// Decompression of what ROS 2 bags compress: zstd frames (per message, or a whole file) and the
// lz4 frames of MCAP chunks, with the system's libzstd and liblz4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantorel::adapters {

struct CompressionError {
  std::string reason;  // one line, e.g. "zstd: Unknown frame descriptor"
};

// Decompresses one complete zstd stream (one or more frames) into `out` (replacing its
// contents). `size_hint` (0: unknown) is the expected size; a result larger than `max_size`
// is an error rather than an allocation the input can make unbounded.
std::expected<void, CompressionError> zstd_decompress(std::span<const std::byte> input,
                                                      std::vector<std::byte>& out,
                                                      uint64_t size_hint, uint64_t max_size);
// The decompressed size that the zstd frames of `input` state in their headers, when all of them
// state it; nothing is decompressed.
std::optional<uint64_t> zstd_content_size(std::span<const std::byte> input);

// The same for an lz4 frame.
std::expected<void, CompressionError> lz4_decompress(std::span<const std::byte> input,
                                                     std::vector<std::byte>& out,
                                                     uint64_t size_hint, uint64_t max_size);

// Streams the zstd-compressed file at `source` into a new temporary file (in the system's
// temporary folder, never beside the bag) and returns its path; the caller removes it.
std::expected<std::string, CompressionError> zstd_decompress_file_to_temporary(
    const std::string& source);

}  // namespace vantorel::adapters
