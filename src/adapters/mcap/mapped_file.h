// A whole file mapped read-only into memory: the pages come from the page cache on demand,
// nothing is copied. Another process shortening the file while it is mapped makes reads past
// the new end fault; bags being read are not written.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "adapters/status.h"

namespace vantorel::adapters::mcap {

class MappedFile {
 public:
  // The error is one line naming the file and the system's reason.
  static Result<MappedFile> open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {data_, size_}; }

  // Drops the whole pages inside `range` (a part of bytes()) from the process's resident
  // memory; they stay in the page cache and a later read maps them again. A load releases
  // each chunk once read, so its memory stays flat whatever the file's size.
  static void release(std::span<const std::byte> range);

 private:
  MappedFile(const std::byte* data, size_t size) : data_(data), size_(size) {}
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vantorel::adapters::mcap
