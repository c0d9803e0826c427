#include "adapters/memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace vantorel::adapters {
namespace {

uint64_t cgroup_limit() {
  // cgroup v2, then v1; "max" and absurd v1 values mean no limit.
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream file(path);
    std::string text;
    if (file >> text && !text.empty() && text != "max") {
      try {
        return std::stoull(text);
      } catch (...) {
        // not a number: no limit known
      }
    }
  }
  return UINT64_MAX;
}

uint64_t resource_limit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

}  // namespace

uint64_t usable_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  uint64_t memory = pages > 0 && page_size > 0
                        ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                        : uint64_t{4} << 30;
  // Read once: every load asks, and two files of /sys cost more than a small slice's rows.
  static const uint64_t cgroup = cgroup_limit();
  memory = std::min({memory, cgroup, resource_limit(RLIMIT_AS), resource_limit(RLIMIT_DATA)});
  return memory;
}

DecompressionBudget decompression_budget(uint64_t max_memory) {
  return {max_memory != 0 ? max_memory : usable_memory() / 4};
}

std::string size_text(uint64_t bytes) {
  constexpr const char* kUnits[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.*f %s", value < 10 ? 1 : 0, value, kUnits[unit]);
  }
  return text;
}

}  // namespace vantorel::adapters
