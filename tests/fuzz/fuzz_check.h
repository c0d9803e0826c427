// A failed property stops the fuzzer with the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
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

}  // namespace vantorel::fuzz
