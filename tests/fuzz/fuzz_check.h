// A failed property stops the fuzzer with the input that broke it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vantorel::fuzz {

[[noreturn]] inline void property_failed(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property failed: %s: %.*s\n", property, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void require(bool holds, const char* property, std::string_view detail) {
  if (!holds) property_failed(property, detail);
}

// The input as the whole of the file at `path`, which the harness then reads as a bag.
inline void write_input(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "create the input file", path);
  for (size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd, data + written, size - written);
    require(n > 0, "write the input file", path);
    written += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace vantorel::fuzz
