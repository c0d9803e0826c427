#include "adapters/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "adapters/compression.h"
#include "adapters/file_locks.h"
#include "adapters/mcap/mcap_storage.h"
#include "adapters/memory_budget.h"
#include "adapters/ros1/ros1_storage.h"
#include "adapters/sqlite/sqlite_storage.h"

namespace vantorel::adapters {
namespace {

constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";
// What a file compressed whole adds to its storage's suffix.
constexpr std::string_view kWholeFileSuffix = ".zstd";

// One line per storage format.
constexpr const StorageFormat* kFormats[] = {
    &sqlite::kSqliteFormat,
    &mcap::kMcapFormat,
    &ros1::kRos1Format,
};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// What the first bytes of a file say it is.
struct Probe {
  const StorageFormat* format = nullptr;  // null: no format's magic
  bool empty = false;
  bool zstd = false;  // compressed whole
  bool cut = false;   // shorter than the smallest file of its format, or than its magic
};

Result<Probe> probe_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(
        Status::from_errno(errno, errno == ENOENT || errno == ENOTDIR
                                      ? "Bag file not found: " + path
                                      : "cannot read " + path + ": " + std::strerror(errno)));
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(Status::not_a_bag("a folder, not a bag file: " + path));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(Status::not_a_bag("not a regular file: " + path));
  }
  Probe probe;
  if (info.st_size == 0) {
    probe.empty = true;
    return probe;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(
        Status::from_errno(errno, "cannot open " + path + ": " + std::strerror(errno)));
  }
  std::array<char, 16> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  const int read_error = errno;
  close_sparing_locks(fd);
  if (got < 0) {
    return std::unexpected(
        Status::from_errno(read_error, "cannot read " + path + ": " + std::strerror(read_error)));
  }
  const std::string_view start(head.data(), static_cast<size_t>(got));
  if (start.starts_with(kZstdMagic)) {
    probe.zstd = true;
    return probe;
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  for (const StorageFormat* format : kFormats) {
    if (start.starts_with(format->magic)) {
      probe.format = format;
      probe.cut = size < format->smallest_file;
      return probe;
    }
    // A file that stops inside a magic was cut short.
    if (start.size() < format->magic.size() && format->magic.starts_with(start)) {
      probe.format = format;
      probe.cut = true;
      return probe;
    }
  }
  return probe;
}

// What the reader of a temporary copy says, said of the bag.
std::string of_the_bag(std::string text, const std::string& temporary, const std::string& bag) {
  for (size_t at = text.find(temporary); at != std::string::npos;
       at = text.find(temporary, at + bag.size())) {
    text.replace(at, temporary.size(), bag);
  }
  return text;
}

// A read's failure or notes as said of the bag rather than of its temporary copy.
Result<ReadNotes> of_the_bag(Result<ReadNotes> notes, const std::string& temporary,
                             const std::string& bag) {
  if (!notes) {
    return std::unexpected(
        notes.error().with_message(of_the_bag(notes.error().message(), temporary, bag)));
  }
  for (std::string& warning : notes->warnings) {
    warning = of_the_bag(std::move(warning), temporary, bag);
  }
  return notes;
}

// A read in parts of a storage that another one wraps: the same parts, read through it.
class WrappedPartedRead : public PartedRead {
 public:
  explicit WrappedPartedRead(std::unique_ptr<PartedRead> inner) : inner_(std::move(inner)) {}
  size_t part_count() const override { return inner_->part_count(); }
  size_t reader_count() const override { return inner_->reader_count(); }
  bool copies_payloads() const override { return inner_->copies_payloads(); }
  size_t largest_part_bytes() const override { return inner_->largest_part_bytes(); }

 protected:
  std::unique_ptr<PartedRead> inner_;
};

class CopyPartedRead final : public WrappedPartedRead {
 public:
  CopyPartedRead(std::unique_ptr<PartedRead> inner, std::string temporary, std::string bag)
      : WrappedPartedRead(std::move(inner)),
        temporary_(std::move(temporary)),
        bag_(std::move(bag)) {}
  Result<void> read_part(size_t reader, size_t part, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    auto done = inner_->read_part(reader, part, visitor, interruption);
    if (done) return done;
    return std::unexpected(
        done.error().with_message(of_the_bag(done.error().message(), temporary_, bag_)));
  }
  Result<ReadNotes> finish() override { return of_the_bag(inner_->finish(), temporary_, bag_); }

 private:
  std::string temporary_;
  std::string bag_;
};

// A storage read from a decompressed temporary copy, which goes with it; what its reads say
// names the bag. A mapped MCAP copy needs no name: it is removed as soon as it is open.
// SQLite opens its file again by name for each reader, so that copy keeps its name while it
// is read, and a locked descriptor (TemporaryCopy) lets a later run remove it after a kill.
class TemporaryCopyStorage final : public MessageStorage {
 public:
  TemporaryCopyStorage(std::unique_ptr<MessageStorage> inner, TemporaryCopy copy,
                       std::string bag_path)
      : copy_(std::move(copy)),
        temporary_path_(copy_.path()),
        inner_(std::move(inner)),
        bag_path_(std::move(bag_path)) {
    if (inner_->storage_id() == "mcap") copy_.remove();
  }
  ~TemporaryCopyStorage() override { inner_.reset(); }
  TemporaryCopyStorage(const TemporaryCopyStorage&) = delete;
  TemporaryCopyStorage& operator=(const TemporaryCopyStorage&) = delete;

  std::string_view storage_id() const override { return inner_->storage_id(); }
  const std::vector<StoredTopic>& topics() const override { return inner_->topics(); }
  Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    return of_the_bag(inner_->read(wants_payload, visitor, interruption), temporary_path_,
                      bag_path_);
  }
  void limit_payload(uint32_t topic, PayloadStartLimit limit) override {
    inner_->limit_payload(topic, std::move(limit));
  }
  std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> wants_payload,
                                            size_t readers) override {
    auto parted = inner_->read_in_parts(wants_payload, readers);
    if (!parted) return nullptr;
    return std::make_unique<CopyPartedRead>(std::move(parted), temporary_path_, bag_path_);
  }
  std::optional<StorageSummary> summary() const override { return inner_->summary(); }
  void skip_outside(const ReadSlice& slice) override { inner_->skip_outside(slice); }
  bool reads_slice_in_parts() const override { return inner_->reads_slice_in_parts(); }

 private:
  TemporaryCopy copy_;  // outlives inner_, which reads it
  std::string temporary_path_;
  std::unique_ptr<MessageStorage> inner_;
  std::string bag_path_;
};

class SlicedStorage final : public MessageStorage {
 public:
  SlicedStorage(std::unique_ptr<MessageStorage> inner, ReadSlice slice)
      : inner_(std::move(inner)), slice_(std::move(slice)) {
    inner_->skip_outside(slice_);
  }

  std::string_view storage_id() const override { return inner_->storage_id(); }
  const std::vector<StoredTopic>& topics() const override { return inner_->topics(); }
  Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    Filter filter(slice_, visitor);
    return inner_->read(wants_payload, filter, interruption);
  }
  void limit_payload(uint32_t topic, PayloadStartLimit limit) override {
    inner_->limit_payload(topic, std::move(limit));
  }
  std::optional<StorageSummary> summary() const override { return inner_->summary(); }
  std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> wants_payload,
                                            size_t readers) override {
    if (!inner_->reads_slice_in_parts()) return nullptr;
    auto parted = inner_->read_in_parts(wants_payload, readers);
    if (!parted) return nullptr;
    return std::make_unique<Parts>(std::move(parted), slice_);
  }

 private:
  class Filter final : public MessageVisitor {
   public:
    Filter(const ReadSlice& slice, MessageVisitor& to) : slice_(slice), to_(to) {}
    void visit(const StoredMessage& message) override {
      if (slice_.keeps(message.topic, message.time_ns)) to_.visit(message);
    }

   private:
    const ReadSlice& slice_;
    MessageVisitor& to_;
  };

  class Parts final : public WrappedPartedRead {
   public:
    Parts(std::unique_ptr<PartedRead> inner, const ReadSlice& slice)
        : WrappedPartedRead(std::move(inner)), slice_(slice) {}
    Result<void> read_part(size_t reader, size_t part, MessageVisitor& visitor,
                           const Interruption* interruption) override {
      Filter filter(slice_, visitor);
      return inner_->read_part(reader, part, filter, interruption);
    }
    Result<ReadNotes> finish() override { return inner_->finish(); }

   private:
    const ReadSlice& slice_;
  };

  std::unique_ptr<MessageStorage> inner_;
  ReadSlice slice_;
};

Result<std::unique_ptr<MessageStorage>> open_probed(const Probe& probe, const std::string& path,
                                                    const std::string& shown_path,
                                                    const Interruption* interruption,
                                                    const DecompressionBudget& budget) {
  if (probe.empty) return std::unexpected(Status::empty("the bag file is empty: " + shown_path));
  if (probe.format != nullptr && probe.cut) {
    return std::unexpected(Status::truncated("the " + std::string(probe.format->id) +
                                             " file is cut short: " + shown_path));
  }
  if (probe.format != nullptr) return probe.format->open(path, interruption, budget);
  for (const StorageFormat* format : kFormats) {
    if (ends_with(shown_path, format->suffix)) {
      return std::unexpected(
          Status::not_a_bag("not " + std::string(format->name) + " (bad magic): " + shown_path));
    }
  }
  std::string names;
  for (const StorageFormat* format : kFormats) {
    names += names.empty() ? "" : ", ";
    names += format->name;
  }
  return std::unexpected(Status::not_a_bag("not a bag (none of " + names + "): " + shown_path));
}

}  // namespace

std::span<const StorageFormat* const> storage_formats() { return kFormats; }

std::vector<std::string> bag_file_suffixes() {
  std::vector<std::string> suffixes;
  for (const StorageFormat* format : kFormats) suffixes.emplace_back(format->suffix);
  for (const StorageFormat* format : kFormats) {
    suffixes.push_back(std::string(format->suffix) + std::string(kWholeFileSuffix));
  }
  return suffixes;
}

Result<std::unique_ptr<MessageStorage>> open_storage(const std::string& path,
                                                     const Interruption* interruption,
                                                     uint64_t max_memory) {
  const DecompressionBudget budget = decompression_budget(max_memory);
  auto probe = probe_file(path);
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (!probe->zstd) return open_probed(*probe, path, path, interruption, budget);

  auto temporary = zstd_decompress_file_to_temporary(path, UINT64_MAX, interruption);
  if (!temporary && temporary.error().code() == Status::Code::kInterrupted) {
    return std::unexpected(std::move(temporary.error()));
  }
  if (!temporary) {
    return std::unexpected(temporary.error().within("cannot decompress " + path + ": "));
  }
  // Compressed twice is no bag.
  const std::string& copy = temporary->path();
  auto inner_probe = probe_file(copy);
  if (inner_probe && inner_probe->zstd) *inner_probe = Probe{};
  Result<std::unique_ptr<MessageStorage>> inner =
      inner_probe ? open_probed(*inner_probe, copy, path, interruption, budget)
                  : std::unexpected(std::move(inner_probe.error()));
  if (!inner) {
    return std::unexpected(
        inner.error().with_message(of_the_bag(inner.error().message(), copy, path)));
  }
  return std::make_unique<TemporaryCopyStorage>(std::move(*inner), std::move(*temporary), path);
}

std::unique_ptr<MessageStorage> sliced(std::unique_ptr<MessageStorage> storage, ReadSlice slice) {
  return std::make_unique<SlicedStorage>(std::move(storage), std::move(slice));
}

}  // namespace vantorel::adapters
