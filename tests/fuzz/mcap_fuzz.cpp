// The MCAP storage on arbitrary files (mutated MCAP files), checked as storage_fuzz.h says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "adapters/mcap/mcap_storage.h"
#include "storage_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vantorel::fuzz::InputFile input("run.mcap");
  vantorel::fuzz::check_storage(
      [](const std::string& path) { return vantorel::adapters::mcap::open_mcap_storage(path); },
      input, data, size);
  return 0;
}
