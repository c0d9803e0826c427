// Decompression of what bags compress: zstd frames (per message, or a whole file), the lz4
// frames of MCAP chunks and bz2 streams, with the system's libraries (codec_libraries.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "adapters/status.h"

namespace vantorel::adapters {

class Interruption;

// With an interruption, output is produced in slices of this size, asking between them; an
// interruption that says yes ends the call with Status::interrupted().
inline constexpr uint64_t kInterruptibleSlice = uint64_t{8} << 20;

// Errors are corrupt ("zstd: Unknown frame descriptor"), or needs_codec where the codec's
// library cannot be loaded on this machine.

// Decompresses one complete zstd stream (one or more frames) into `out` (replacing its
// contents). `size_hint` (0: unknown, then the size the frames state is used within reason) is
// the expected size; a result larger than `max_size` is an error rather than an allocation the
// input can make unbounded. Each calling thread keeps one decompression context.
std::expected<void, Status> zstd_decompress(std::span<const std::byte> input,
                                            std::vector<std::byte>& out, uint64_t size_hint,
                                            uint64_t max_size);
// The same, keeping its decompression context (and its window buffer) from one call to the
// next: a reader of many chunks or messages makes one. When `size_hint` is the real size the
// output is decompressed in one call, straight into `out`. Not for several threads at once.
class ZstdDecompressor {
 public:
  ZstdDecompressor();
  ~ZstdDecompressor();
  ZstdDecompressor(ZstdDecompressor&&) noexcept;
  ZstdDecompressor& operator=(ZstdDecompressor&&) noexcept;

  // `interruption` (may be null) is asked between slices of output.
  std::expected<void, Status> decompress(std::span<const std::byte> input,
                                         std::vector<std::byte>& out, uint64_t size_hint,
                                         uint64_t max_size,
                                         const Interruption* interruption = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The decompressed size that the zstd frames of `input` state in their headers, when all of them
// state it; nothing is decompressed.
std::optional<uint64_t> zstd_content_size(std::span<const std::byte> input);

// The same for an lz4 frame.
std::expected<void, Status> lz4_decompress(std::span<const std::byte> input,
                                           std::vector<std::byte>& out, uint64_t size_hint,
                                           uint64_t max_size, const Interruption* interruption);
inline std::expected<void, Status> lz4_decompress(std::span<const std::byte> input,
                                                  std::vector<std::byte>& out, uint64_t size_hint,
                                                  uint64_t max_size) {
  return lz4_decompress(input, out, size_hint, max_size, nullptr);
}

// The same for a bz2 stream (or several, one after the other).
std::expected<void, Status> bz2_decompress(std::span<const std::byte> input,
                                           std::vector<std::byte>& out, uint64_t size_hint,
                                           uint64_t max_size);

// A decompressed copy in the temporary folder, removed when it goes. Its descriptor holds a
// lock on it while it lives: the lock ends with the process however it ends (kill -9 too), so
// the next copy made by any process finds a copy nobody holds and removes it.
class TemporaryCopy {
 public:
  TemporaryCopy(std::string path, int locked_fd) : path_(std::move(path)), fd_(locked_fd) {}
  ~TemporaryCopy();
  TemporaryCopy(TemporaryCopy&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), fd_(std::exchange(other.fd_, -1)) {}
  TemporaryCopy& operator=(TemporaryCopy&&) = delete;
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;

  const std::string& path() const { return path_; }
  // Removes the name at once: what already has the file open reads on.
  void remove();

 private:
  std::string path_;
  int fd_;
};

// Streams the zstd-compressed file at `source` into a new temporary copy (in the system's
// temporary folder, never beside the bag). Output beyond `max_size` bytes, or beyond nine
// tenths of the temporary folder's free space, is an error; `interruption` (may be null) is
// asked every few megabytes. Copies left by processes that died are removed first.
std::expected<TemporaryCopy, Status> zstd_decompress_file_to_temporary(
    const std::string& source, uint64_t max_size = UINT64_MAX,
    const Interruption* interruption = nullptr);

}  // namespace vantorel::adapters
