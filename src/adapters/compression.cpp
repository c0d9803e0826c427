#include "adapters/compression.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <sys/statvfs.h>

#include "adapters/codec_libraries.h"
#include "adapters/memory_budget.h"
#include "adapters/storage.h"

namespace vantorel::adapters {
namespace {

// Without a stated size the output starts at a few times the input and doubles: a small
// message never costs a large buffer.
constexpr uint64_t kGuessPerInputByte = 4;
constexpr uint64_t kSmallestGuess = 4096;
// A size stated inside the compressed data is trusted to allocate up front only up to this
// many times the input's size.
constexpr uint64_t kLargestStatedRatio = 256;
using codecs::ZstdContext;

std::unexpected<Status> failure(std::string_view reason) {
  return std::unexpected(Status::corrupt(std::string(reason)));
}

std::unexpected<Status> missing(std::string_view codec) {
  return std::unexpected(Status::needs_codec(codecs::missing_library(codec)));
}

bool asked_to_stop(const Interruption* interruption) {
  return interruption != nullptr && interruption->requested();
}

std::unexpected<Status> too_large(std::string_view codec, uint64_t max_size) {
  return failure(std::string(codec) + ": decompressed data exceeds " + std::to_string(max_size) +
                 " bytes");
}

// The first size to give the output: the expected size when known, else a guess; never more
// than the caller allows.
size_t first_capacity(uint64_t size_hint, size_t input_size, uint64_t max_size) {
  const uint64_t wanted =
      size_hint != 0 ? size_hint : std::max(kSmallestGuess, input_size * kGuessPerInputByte);
  return static_cast<size_t>(std::min<uint64_t>({wanted, max_size, SIZE_MAX / 2}));
}

// Grows a full output geometrically up to `max_size`; false when it is already that large.
bool grow(std::vector<std::byte>& out, uint64_t max_size) {
  const uint64_t current = out.size();
  if (current >= max_size) return false;
  const uint64_t doubled = std::max<uint64_t>(current * 2, kSmallestGuess);
  out.resize(static_cast<size_t>(std::min<uint64_t>(doubled, max_size)));
  return true;
}

// Runs `step(input, output)` over the whole input, which reports consumed and produced bytes
// and whether a frame is complete. The output grows up to `max_size`; the result is trimmed.
template <class Step>
std::expected<void, Status> decompress_all(std::string_view codec, std::span<const std::byte> input,
                                           std::vector<std::byte>& out, uint64_t size_hint,
                                           uint64_t max_size, const Interruption* interruption,
                                           Step step) {
  // resize() keeps the capacity of a reused buffer: no allocation once it fits a chunk.
  out.resize(first_capacity(size_hint, input.size(), max_size));
  size_t read = 0;
  size_t written = 0;
  bool frame_done = false;
  while (read < input.size() || !frame_done) {
    if (written == out.size() && !grow(out, max_size)) {
      out.clear();
      return too_large(codec, max_size);
    }
    if (asked_to_stop(interruption)) {
      out.clear();
      return std::unexpected(Status::interrupted());
    }
    size_t consumed = 0;
    size_t produced = 0;
    std::span<std::byte> output = std::span(out).subspan(written);
    if (interruption != nullptr)
      output = output.first(std::min(output.size(), kInterruptibleSlice));
    auto status = step(input.subspan(read), output, consumed, produced);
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

struct ZstdContextDeleter {
  void operator()(ZstdContext* context) const { codecs::zstd()->free_context(context); }
};
using OwnedZstdContext = std::unique_ptr<ZstdContext, ZstdContextDeleter>;

std::expected<OwnedZstdContext, Status> new_zstd_context(const codecs::Zstd& zstd) {
  OwnedZstdContext context(zstd.create_context());
  if (!context) return failure("zstd: cannot create a decompression context");
  return context;
}

// One call of the streaming decompressor; true when it ended a frame.
std::expected<bool, Status> zstd_step(const codecs::Zstd& zstd, ZstdContext* context,
                                      std::span<const std::byte> input, std::span<std::byte> output,
                                      size_t& consumed, size_t& produced) {
  codecs::ZstdInBuffer in{input.data(), input.size(), 0};
  codecs::ZstdOutBuffer out{output.data(), output.size(), 0};
  const size_t status = zstd.decompress_stream(context, &out, &in);
  if (zstd.is_error(status)) return failure(std::string("zstd: ") + zstd.error_name(status));
  consumed = in.pos;
  produced = out.pos;
  return status == 0;
}

struct Lz4ContextDeleter {
  void operator()(codecs::Lz4Context* context) const { codecs::lz4()->free_context(context); }
};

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
  int release() { return std::exchange(fd_, -1); }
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

constexpr std::string_view kCopyPrefix = "vantorel-copy-";
// A copy younger than this is never swept: its maker may not hold its lock yet.
constexpr auto kYoungestAbandoned = std::chrono::minutes(1);

// Removes the copies in `folder` that no process holds (their maker died without removing
// them). Only this user's regular files of our own name are looked at; any doubt keeps one.
void remove_abandoned_copies(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kCopyPrefix) || name.size() != kCopyPrefix.size() + 6) continue;
    FileDescriptor fd(
        ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    struct stat held{};
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid()) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(held.st_mtim.tv_sec) + std::chrono::nanoseconds(held.st_mtim.tv_nsec));
    if (now - modified < kYoungestAbandoned) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
    struct stat named{};
    if (::lstat(entry.path().c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      ::unlink(entry.path().c_str());
    }
  }
}

}  // namespace

struct ZstdDecompressor::State {
  OwnedZstdContext context;
};

ZstdDecompressor::ZstdDecompressor() : state_(std::make_unique<State>()) {}
ZstdDecompressor::~ZstdDecompressor() = default;
ZstdDecompressor::ZstdDecompressor(ZstdDecompressor&&) noexcept = default;
ZstdDecompressor& ZstdDecompressor::operator=(ZstdDecompressor&&) noexcept = default;

std::expected<void, Status> ZstdDecompressor::decompress(std::span<const std::byte> input,
                                                         std::vector<std::byte>& out,
                                                         uint64_t size_hint, uint64_t max_size,
                                                         const Interruption* interruption) {
  const codecs::Zstd* zstd = codecs::zstd();
  if (zstd == nullptr) return missing("zstd");
  if (!state_->context) {
    auto context = new_zstd_context(*zstd);
    if (!context) return std::unexpected(std::move(context.error()));
    state_->context = std::move(*context);
  }
  ZstdContext* context = state_->context.get();
  if (input.empty()) {
    out.clear();
    return failure("zstd: truncated input");
  }
  if (size_hint == 0) {
    // Most frames state their size: decompress them in one call, within reason.
    const uint64_t bound = input.size() * kLargestStatedRatio + kSmallestGuess;
    size_hint = std::min(zstd_content_size(input).value_or(0), bound);
  }
  // In one call where it is quick; in slices where the caller may ask to stop.
  const bool one_call = interruption == nullptr || size_hint <= kInterruptibleSlice;
  if (one_call && size_hint != 0 && size_hint <= max_size) {
    out.resize(static_cast<size_t>(size_hint));
    const size_t size =
        zstd->decompress(context, out.data(), out.size(), input.data(), input.size());
    if (!zstd->is_error(size)) {
      out.resize(size);
      return {};
    }
    if (zstd->error_code(size) != codecs::kZstdErrorDstSizeTooSmall) {
      out.clear();
      return failure(std::string("zstd: ") + zstd->error_name(size));
    }
  }
  // The size is unknown or larger than hinted: stream, growing the output.
  zstd->reset(context, codecs::kZstdResetSessionOnly);
  return decompress_all(
      "zstd", input, out, size_hint, max_size, interruption,
      [&](std::span<const std::byte> in, std::span<std::byte> output, size_t& consumed,
          size_t& produced) { return zstd_step(*zstd, context, in, output, consumed, produced); });
}

std::expected<void, Status> zstd_decompress(std::span<const std::byte> input,
                                            std::vector<std::byte>& out, uint64_t size_hint,
                                            uint64_t max_size) {
  // Creating a context costs fifty times more than inflating a small message: each thread
  // keeps one.
  thread_local ZstdDecompressor decompressor;
  return decompressor.decompress(input, out, size_hint, max_size);
}

std::optional<uint64_t> zstd_content_size(std::span<const std::byte> input) {
  const codecs::Zstd* zstd = codecs::zstd();
  if (zstd == nullptr) return std::nullopt;
  uint64_t total = 0;
  while (!input.empty()) {
    const unsigned long long size = zstd->frame_content_size(input.data(), input.size());
    if (size == codecs::kZstdContentSizeUnknown || size == codecs::kZstdContentSizeError) {
      return std::nullopt;
    }
    const size_t frame_size = zstd->frame_compressed_size(input.data(), input.size());
    if (zstd->is_error(frame_size) || frame_size > input.size() || size > UINT64_MAX - total) {
      return std::nullopt;
    }
    total += size;
    input = input.subspan(frame_size);
  }
  return total;
}

std::expected<void, Status> lz4_decompress(std::span<const std::byte> input,
                                           std::vector<std::byte>& out, uint64_t size_hint,
                                           uint64_t max_size, const Interruption* interruption) {
  const codecs::Lz4* lz4 = codecs::lz4();
  if (lz4 == nullptr) return missing("lz4");
  codecs::Lz4Context* raw = nullptr;
  if (lz4->is_error(lz4->create_context(&raw, codecs::kLz4FrameVersion))) {
    return failure("lz4: cannot create a decompression context");
  }
  std::unique_ptr<codecs::Lz4Context, Lz4ContextDeleter> context(raw);
  return decompress_all("lz4", input, out, size_hint, max_size, interruption,
                        [&](std::span<const std::byte> in, std::span<std::byte> output,
                            size_t& consumed, size_t& produced) -> std::expected<bool, Status> {
                          consumed = in.size();
                          produced = output.size();
                          const size_t status =
                              lz4->decompress(context.get(), output.data(), &produced, in.data(),
                                              &consumed, nullptr);
                          if (lz4->is_error(status))
                            return failure(std::string("lz4: ") + lz4->error_name(status));
                          return status == 0;
                        });
}

std::expected<void, Status> bz2_decompress(std::span<const std::byte> input,
                                           std::vector<std::byte>& out, uint64_t size_hint,
                                           uint64_t max_size) {
  const codecs::Bz2* bz2 = codecs::bz2();
  if (bz2 == nullptr) return missing("bz2");
  codecs::Bz2Stream stream{};
  bool open = false;
  struct Closer {
    const codecs::Bz2& bz2;
    codecs::Bz2Stream& stream;
    bool& open;
    ~Closer() {
      if (open) bz2.decompress_end(&stream);
    }
  } closer{*bz2, stream, open};
  // The library counts in unsigned int: large inputs and outputs go in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  return decompress_all("bz2", input, out, size_hint, max_size, nullptr,
                        [&](std::span<const std::byte> in, std::span<std::byte> output,
                            size_t& consumed, size_t& produced) -> std::expected<bool, Status> {
                          if (!open) {
                            if (bz2->decompress_init(&stream, 0, 0) != codecs::kBz2Ok) {
                              return failure("bz2: cannot create a decompression context");
                            }
                            open = true;
                          }
                          in = in.first(std::min(in.size(), kSlice));
                          output = output.first(std::min(output.size(), kSlice));
                          // The library never writes through next_in.
                          stream.next_in =
                              const_cast<char*>(reinterpret_cast<const char*>(in.data()));
                          stream.avail_in = static_cast<unsigned>(in.size());
                          stream.next_out = reinterpret_cast<char*>(output.data());
                          stream.avail_out = static_cast<unsigned>(output.size());
                          const int status = bz2->decompress(&stream);
                          consumed = in.size() - stream.avail_in;
                          produced = output.size() - stream.avail_out;
                          if (status == codecs::kBz2StreamEnd) {
                            // A following stream starts afresh.
                            bz2->decompress_end(&stream);
                            open = false;
                            return true;
                          }
                          if (status == codecs::kBz2Ok) return false;
                          if (status == codecs::kBz2DataErrorMagic)
                            return failure("bz2: not bz2 data");
                          if (status == codecs::kBz2DataError) return failure("bz2: corrupt data");
                          if (status == codecs::kBz2MemError) return failure("bz2: out of memory");
                          return failure("bz2: error " + std::to_string(status));
                        });
}

std::expected<TemporaryCopy, Status> zstd_decompress_file_to_temporary(
    const std::string& source, uint64_t max_size, const Interruption* interruption) {
  const codecs::Zstd* zstd = codecs::zstd();
  if (zstd == nullptr) return missing("zstd");
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (input.get() < 0) return failure("cannot open " + source + ": " + system_error_text(errno));

  std::error_code folder_error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(folder_error);
  if (folder_error) return failure("no temporary folder: " + folder_error.message());
  remove_abandoned_copies(folder);
  std::string pattern = (folder / (std::string(kCopyPrefix) + "XXXXXX")).string();
  FileDescriptor output(::mkostemp(pattern.data(), O_CLOEXEC));
  if (output.get() < 0) {
    return failure("cannot create a temporary file in " + folder.string() + ": " +
                   system_error_text(errno));
  }
  TemporaryFile temporary(pattern);
  // Shared: no other copy's sweep can take it while this process lives.
  ::flock(output.get(), LOCK_SH);
  // The copy never fills the folder it is written in (a tmpfs is memory).
  struct statvfs space{};
  if (::fstatvfs(output.get(), &space) == 0) {
    const uint64_t free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    max_size = std::min(max_size, free_bytes / 10 * 9);
  }
  uint64_t written = 0;
  uint64_t steps = 0;

  auto context = new_zstd_context(*zstd);
  if (!context) return std::unexpected(std::move(context.error()));
  std::vector<std::byte> in_buffer(zstd->stream_in_size());
  std::vector<std::byte> out_buffer(zstd->stream_out_size());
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
      auto status = zstd_step(*zstd, context->get(), pending, out_buffer, consumed, produced);
      if (!status) return std::unexpected(std::move(status.error()));
      frame_done = *status;
      pending = pending.subspan(consumed);
      written += produced;
      if (written > max_size) {
        return failure("it decompresses to more than " + size_text(max_size) +
                       ", more than a load may write to " + folder.string() +
                       " (the folder's free space)");
      }
      // About every 8 MB of output.
      if (++steps % 64 == 0 && asked_to_stop(interruption)) {
        return std::unexpected(Status::interrupted());
      }
      if (!write_all(output.get(), std::span(out_buffer).first(produced))) {
        return failure("cannot write " + temporary.path() + ": " + system_error_text(errno));
      }
      // A frame ended with every byte out: another step with no input would start the
      // next frame and say it is not done.
      if (pending.empty() && (frame_done || produced < out_buffer.size())) break;
    } while (true);
  }
  if (!any_input || !frame_done) return failure("zstd: truncated input");
  if (::fsync(output.get()) != 0) {
    return failure("cannot write " + temporary.path() + ": " + system_error_text(errno));
  }
  return TemporaryCopy(temporary.keep(), output.release());
}

TemporaryCopy::~TemporaryCopy() {
  remove();
  if (fd_ >= 0) ::close(fd_);
}

void TemporaryCopy::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace vantorel::adapters
