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

  // Copies the bytes at `offset` into `into` without mapping their pages in: a glance at a few
  // bytes far apart (the headers of chunks) then costs a read each, not a fault and the pages
  // around it. False where the file holds fewer bytes there.
  bool copy_out(size_t offset, std::span<std::byte> into) const;

  // Drops the whole pages inside `range` (a part of bytes()) from the process's resident
  // memory; they stay in the page cache and a later read maps them again. A load releases
  // each chunk once read, so its memory stays flat whatever the file's size.
  static void release(std::span<const std::byte> range);

 private:
  MappedFile(const std::byte* data, size_t size, int fd) : data_(data), size_(size), fd_(fd) {}
  const std::byte* data_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
};

}  // namespace vantorel::adapters::mcap
