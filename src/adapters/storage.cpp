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

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::string_view kMcapMagic = "\x89MCAP0\r\n";
constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";
constexpr std::string_view kRos1Magic = "#ROSBAG V";

enum class Format { kEmpty, kSqlite, kMcap, kZstd, kRos1, kUnknown };

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

Result<Format> probe_format(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(Status::not_found("Bag file not found: " + path));
  }
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(Status::not_a_bag("a folder, not a bag file: " + path));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(Status::not_a_bag("not a regular file: " + path));
  }
  if (info.st_size == 0) return Format::kEmpty;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::unexpected(
        Status::from_errno(errno, "cannot open " + path + ": " + std::strerror(errno)));
  }
  std::array<char, 16> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  close_sparing_locks(fd);
  if (got < 0) {
    return std::unexpected(
        Status::from_errno(errno, "cannot read " + path + ": " + std::strerror(errno)));
  }
  const std::string_view start(head.data(), static_cast<size_t>(got));
  if (start.starts_with(kSqliteMagic)) return Format::kSqlite;
  if (start.starts_with(kMcapMagic)) return Format::kMcap;
  if (start.starts_with(kZstdMagic)) return Format::kZstd;
  if (start.starts_with(kRos1Magic)) return Format::kRos1;
  return Format::kUnknown;
}

// What the reader of a temporary copy says, said of the bag.
std::string of_the_bag(std::string text, const std::string& temporary, const std::string& bag) {
  for (size_t at = text.find(temporary); at != std::string::npos;
       at = text.find(temporary, at + bag.size())) {
    text.replace(at, temporary.size(), bag);
  }
  return text;
}

// A storage read from a decompressed temporary copy, which goes with it. A mapped MCAP copy
// needs no name: it is removed as soon as it is open.
class TemporaryCopyStorage final : public MessageStorage {
 public:
  TemporaryCopyStorage(std::unique_ptr<MessageStorage> inner, std::string temporary_path,
                       std::string bag_path)
      : inner_(std::move(inner)),
        temporary_path_(std::move(temporary_path)),
        bag_path_(std::move(bag_path)) {
    if (inner_->storage_id() == "mcap") remove();
  }
  ~TemporaryCopyStorage() override {
    inner_.reset();
    remove();
  }
  TemporaryCopyStorage(const TemporaryCopyStorage&) = delete;
  TemporaryCopyStorage& operator=(const TemporaryCopyStorage&) = delete;

  std::string_view storage_id() const override { return inner_->storage_id(); }
  const std::vector<StoredTopic>& topics() const override { return inner_->topics(); }
  Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    auto notes = inner_->read(wants_payload, visitor, interruption);
    if (!notes) {
      return std::unexpected(notes.error().with_message(
          of_the_bag(notes.error().message(), temporary_path_, bag_path_)));
    }
    for (std::string& warning : notes->warnings) {
      warning = of_the_bag(std::move(warning), temporary_path_, bag_path_);
    }
    return notes;
  }
  void limit_payload(uint32_t topic, PayloadStartLimit limit) override {
    inner_->limit_payload(topic, std::move(limit));
  }
  std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> wants_payload,
                                            size_t readers) override {
    return inner_->read_in_parts(wants_payload, readers);
  }

 private:
  void remove() {
    if (!removed_) ::unlink(temporary_path_.c_str());
    removed_ = true;
  }

  std::unique_ptr<MessageStorage> inner_;
  std::string temporary_path_;
  std::string bag_path_;
  bool removed_ = false;
};

Result<std::unique_ptr<MessageStorage>> open_by_format(Format format, const std::string& path,
                                                       const std::string& shown_path,
                                                       const Interruption* interruption,
                                                       const DecompressionBudget& budget) {
  switch (format) {
    case Format::kEmpty:
      return std::unexpected(Status::empty("the bag file is empty: " + shown_path));
    case Format::kSqlite:
      return ros2::open_sqlite_storage(path);
    case Format::kMcap:
      return mcap::open_mcap_storage(path, interruption, budget.chunks());
    case Format::kRos1:
      return ros1::open_ros1_storage(path);
    case Format::kZstd:
    case Format::kUnknown:
      break;
  }
  if (ends_with(shown_path, ".mcap")) {
    return std::unexpected(Status::not_a_bag("not an MCAP file (bad magic): " + shown_path));
  }
  return std::unexpected(
      Status::not_a_bag("not a ROS 2 bag (neither SQLite nor MCAP): " + shown_path));
}

}  // namespace

Result<std::unique_ptr<MessageStorage>> open_storage(const std::string& path,
                                                     const Interruption* interruption,
                                                     uint64_t max_memory) {
  const DecompressionBudget budget = decompression_budget(max_memory);
  auto format = probe_format(path);
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format != Format::kZstd) return open_by_format(*format, path, path, interruption, budget);

  auto temporary = zstd_decompress_file_to_temporary(path, UINT64_MAX, interruption);
  if (!temporary && temporary.error().code() == Status::Code::kInterrupted) {
    return std::unexpected(std::move(temporary.error()));
  }
  if (!temporary) {
    return std::unexpected(temporary.error().within("cannot decompress " + path + ": "));
  }
  auto inner_format = probe_format(*temporary);
  Result<std::unique_ptr<MessageStorage>> inner =
      inner_format
          ? open_by_format(*inner_format == Format::kZstd ? Format::kUnknown : *inner_format,
                           *temporary, path, interruption, budget)
          : std::unexpected(std::move(inner_format.error()));
  if (!inner) {
    ::unlink(temporary->c_str());
    return std::unexpected(
        inner.error().with_message(of_the_bag(inner.error().message(), *temporary, path)));
  }
  return std::make_unique<TemporaryCopyStorage>(std::move(*inner), std::move(*temporary), path);
}

}  // namespace vantorel::adapters
