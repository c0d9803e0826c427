#include "adapters/compression.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#if VANTOREL_HAVE_ZSTD
#include <zstd.h>
#endif
#if VANTOREL_HAVE_LZ4
#include <lz4frame.h>
#endif

namespace vantorel::adapters {
namespace {

constexpr size_t kInitialGuess = size_t{1} << 16;
[[maybe_unused]] constexpr std::string_view kZstdMissing =
    "zstd: this build has no libzstd; install libzstd-dev (Debian) and reinstall vantorel";
[[maybe_unused]] constexpr std::string_view kLz4Missing =
    "lz4: this build has no liblz4; install liblz4-dev (Debian) and reinstall vantorel";

std::unexpected<CompressionError> failure(std::string_view reason) {
  return std::unexpected(CompressionError{std::string(reason)});
}

std::unexpected<CompressionError> too_large(std::string_view codec, uint64_t max_size) {
  return failure(std::string(codec) + ": decompressed data exceeds " + std::to_string(max_size) +
                 " bytes");
}

// The first size to give the output: the expected size when known, else a guess; never more
// than the caller allows.
size_t first_capacity(uint64_t size_hint, uint64_t max_size) {
  const uint64_t wanted = size_hint != 0 ? size_hint : kInitialGuess;
  return static_cast<size_t>(std::min<uint64_t>({wanted, max_size, SIZE_MAX / 2}));
}

// Grows a full output geometrically up to `max_size`; false when it is already that large.
bool grow(std::vector<std::byte>& out, uint64_t max_size) {
  const uint64_t current = out.size();
  if (current >= max_size) return false;
  const uint64_t doubled = std::max<uint64_t>(current * 2, kInitialGuess);
  out.resize(static_cast<size_t>(std::min<uint64_t>(doubled, max_size)));
  return true;
}

// Runs `step(input, output)` over the whole input, which reports consumed and produced bytes
// and whether a frame is complete. The output grows up to `max_size`; the result is trimmed.
template <class Step>
std::expected<void, CompressionError> decompress_all(std::string_view codec,
                                                     std::span<const std::byte> input,
                                                     std::vector<std::byte>& out,
                                                     uint64_t size_hint, uint64_t max_size,
                                                     Step step) {
  // resize() keeps the capacity of a reused buffer: no allocation once it fits a chunk.
  out.resize(first_capacity(size_hint, max_size));
  size_t read = 0;
  size_t written = 0;
  bool frame_done = false;
  while (read < input.size() || !frame_done) {
    if (written == out.size() && !grow(out, max_size)) {
      out.clear();
      return too_large(codec, max_size);
    }
    size_t consumed = 0;
    size_t produced = 0;
    auto status = step(input.subspan(read), std::span(out).subspan(written), consumed, produced);
    if (!status) {
      out.clear();
      return std::unexpected(std::move(status.error()));
    }
    frame_done = *status;
    read += consumed;
    written += produced;
    if (!frame_done && consumed == 0 && produced == 0 && written < out.size()) {
      out.clear();
      return failure(std::string(codec) + ": truncated input");
    }
  }
  out.resize(written);
  return {};
}

#if VANTOREL_HAVE_ZSTD
struct ZstdContextDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using ZstdContext = std::unique_ptr<ZSTD_DCtx, ZstdContextDeleter>;

std::expected<ZstdContext, CompressionError> new_zstd_context() {
  ZstdContext context(ZSTD_createDCtx());
  if (!context) return failure("zstd: cannot create a decompression context");
  return context;
}

// One call of the streaming decompressor; true when it ended a frame.
std::expected<bool, CompressionError> zstd_step(ZSTD_DCtx* context,
                                                std::span<const std::byte> input,
                                                std::span<std::byte> output, size_t& consumed,
                                                size_t& produced) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  ZSTD_outBuffer out{output.data(), output.size(), 0};
  const size_t status = ZSTD_decompressStream(context, &out, &in);
  if (ZSTD_isError(status)) return failure(std::string("zstd: ") + ZSTD_getErrorName(status));
  consumed = in.pos;
  produced = out.pos;
  return status == 0;
}
#endif

#if VANTOREL_HAVE_LZ4
struct Lz4ContextDeleter {
  void operator()(LZ4F_dctx* context) const { LZ4F_freeDecompressionContext(context); }
};
#endif

std::string system_error_text(int error) { return std::system_category().message(error); }

// A file descriptor that closes itself.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting what close says (a delayed write error shows here).
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<size_t>(wrote));
  }
  return true;
}

// A temporary file removed on destruction unless kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  std::string keep() { return std::exchange(path_, std::string()); }

 private:
  std::string path_;
};

}  // namespace

std::expected<void, CompressionError> zstd_decompress(std::span<const std::byte> input,
                                                      std::vector<std::byte>& out,
                                                      uint64_t size_hint, uint64_t max_size) {
#if VANTOREL_HAVE_ZSTD
  auto context = new_zstd_context();
  if (!context) return std::unexpected(std::move(context.error()));
  return decompress_all(
      "zstd", input, out, size_hint, max_size,
      [&](std::span<const std::byte> in, std::span<std::byte> output, size_t& consumed,
          size_t& produced) { return zstd_step(context->get(), in, output, consumed, produced); });
#else
  (void)input, (void)out, (void)size_hint, (void)max_size;
  return failure(kZstdMissing);
#endif
}

std::optional<uint64_t> zstd_content_size(std::span<const std::byte> input) {
#if VANTOREL_HAVE_ZSTD
  uint64_t total = 0;
  while (!input.empty()) {
    const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    const size_t frame_size = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (ZSTD_isError(frame_size) || frame_size > input.size() || size > UINT64_MAX - total) {
      return std::nullopt;
    }
    total += size;
    input = input.subspan(frame_size);
  }
  return total;
#else
  (void)input;
  return std::nullopt;
#endif
}

std::expected<void, CompressionError> lz4_decompress(std::span<const std::byte> input,
                                                     std::vector<std::byte>& out,
                                                     uint64_t size_hint, uint64_t max_size) {
#if VANTOREL_HAVE_LZ4
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return failure("lz4: cannot create a decompression context");
  }
  std::unique_ptr<LZ4F_dctx, Lz4ContextDeleter> context(raw);
  return decompress_all(
      "lz4", input, out, size_hint, max_size,
      [&](std::span<const std::byte> in, std::span<std::byte> output, size_t& consumed,
          size_t& produced) -> std::expected<bool, CompressionError> {
        consumed = in.size();
        produced = output.size();
        const size_t status =
            LZ4F_decompress(context.get(), output.data(), &produced, in.data(), &consumed, nullptr);
        if (LZ4F_isError(status)) return failure(std::string("lz4: ") + LZ4F_getErrorName(status));
        return status == 0;
      });
#else
  (void)input, (void)out, (void)size_hint, (void)max_size;
  return failure(kLz4Missing);
#endif
}

std::expected<std::string, CompressionError> zstd_decompress_file_to_temporary(
    const std::string& source) {
#if VANTOREL_HAVE_ZSTD
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (input.get() < 0) return failure("cannot open " + source + ": " + system_error_text(errno));

  std::error_code folder_error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(folder_error);
  if (folder_error) return failure("no temporary folder: " + folder_error.message());
  std::string pattern = (folder / "vantorel-XXXXXX").string();
  FileDescriptor output(::mkstemp(pattern.data()));
  if (output.get() < 0) {
    return failure("cannot create a temporary file in " + folder.string() + ": " +
                   system_error_text(errno));
  }
  TemporaryFile temporary(pattern);

  auto context = new_zstd_context();
  if (!context) return std::unexpected(std::move(context.error()));
  std::vector<std::byte> in_buffer(ZSTD_DStreamInSize());
  std::vector<std::byte> out_buffer(ZSTD_DStreamOutSize());
  bool frame_done = false;
  bool any_input = false;
  for (;;) {
    const ssize_t got = ::read(input.get(), in_buffer.data(), in_buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure("cannot read " + source + ": " + system_error_text(errno));
    }
    if (got == 0) break;
    any_input = true;
    std::span<const std::byte> pending(in_buffer.data(), static_cast<size_t>(got));
    // Drain the decompressor fully for this input, including output it still holds.
    do {
      size_t consumed = 0;
      size_t produced = 0;
      auto status = zstd_step(context->get(), pending, out_buffer, consumed, produced);
      if (!status) return std::unexpected(std::move(status.error()));
      frame_done = *status;
      pending = pending.subspan(consumed);
      if (!write_all(output.get(), std::span(out_buffer).first(produced))) {
        return failure("cannot write " + temporary.path() + ": " + system_error_text(errno));
      }
      if (pending.empty() && produced < out_buffer.size()) break;
    } while (true);
  }
  if (!any_input || !frame_done) return failure("zstd: truncated input");
  if (output.close() != 0) {
    return failure("cannot write " + temporary.path() + ": " + system_error_text(errno));
  }
  return temporary.keep();
#else
  (void)source;
  return failure(kZstdMissing);
#endif
}

}  // namespace vantorel::adapters
