// The ROS 1 storage on arbitrary files (mutated ROS 1 bags), checked as storage_fuzz.h says.
#include <cstddef>
#include <cstdint>

#include "adapters/ros1/ros1_storage.h"
#include "storage_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vantorel::fuzz::InputFile input("run.bag");
  vantorel::fuzz::check_storage(&vantorel::adapters::ros1::open_ros1_storage, input, data, size);
  return 0;
}
