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

// A storage read from a decompressed temporary copy, which goes with it.
class TemporaryCopyStorage final : public MessageStorage {
 public:
  TemporaryCopyStorage(std::unique_ptr<MessageStorage> inner, std::string temporary_path)
      : inner_(std::move(inner)), temporary_path_(std::move(temporary_path)) {}
  ~TemporaryCopyStorage() override {
    inner_.reset();
    ::unlink(temporary_path_.c_str());
  }
  TemporaryCopyStorage(const TemporaryCopyStorage&) = delete;
  TemporaryCopyStorage& operator=(const TemporaryCopyStorage&) = delete;

  std::string_view storage_id() const override { return inner_->storage_id(); }
  const std::vector<StoredTopic>& topics() const override { return inner_->topics(); }
  Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    return inner_->read(wants_payload, visitor, interruption);
  }
  void limit_payload(uint32_t topic, PayloadStartLimit limit) override {
    inner_->limit_payload(topic, std::move(limit));
  }
  std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> wants_payload,
                                            size_t readers) override {
    return inner_->read_in_parts(wants_payload, readers);
  }

 private:
  std::unique_ptr<MessageStorage> inner_;
  std::string temporary_path_;
};

Result<std::unique_ptr<MessageStorage>> open_by_format(Format format, const std::string& path,
                                                       const std::string& shown_path,
                                                       const Interruption* interruption) {
  switch (format) {
    case Format::kEmpty:
      return std::unexpected(Status::empty("the bag file is empty: " + shown_path));
    case Format::kSqlite:
      return ros2::open_sqlite_storage(path);
    case Format::kMcap:
      return mcap::open_mcap_storage(path, interruption);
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
                                                     const Interruption* interruption) {
  auto format = probe_format(path);
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format != Format::kZstd) return open_by_format(*format, path, path, interruption);

  auto temporary = zstd_decompress_file_to_temporary(path);
  if (!temporary) {
    return std::unexpected(temporary.error().within("cannot decompress " + path + ": "));
  }
  auto inner_format = probe_format(*temporary);
  Result<std::unique_ptr<MessageStorage>> inner =
      inner_format
          ? open_by_format(*inner_format == Format::kZstd ? Format::kUnknown : *inner_format,
                           *temporary, path, interruption)
          : std::unexpected(std::move(inner_format.error()));
  if (!inner) {
    ::unlink(temporary->c_str());
    return std::unexpected(std::move(inner.error()));
  }
  return std::make_unique<TemporaryCopyStorage>(std::move(*inner), std::move(*temporary));
}

}  // namespace vantorel::adapters
