// Decodes every payload of a payload file, several times, and prints the best pass:
//
//   decode_bench FILE [passes, default 5]
//   -> "decoded 156000 messages (2 failed) in 0.012345 s"
//
// FILE holds groups of one type: u32 name length, the type name, u32 payload count, then each
// payload as u32 length and bytes (all little-endian). bench/decode_bench.py writes it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "adapters/ros2/message_decoders.h"

namespace {

namespace ros2 = vantorel::adapters::ros2;

struct Message {
  ros2::MessageType type;
  std::span<const std::byte> payload;
};

class Input {
 public:
  explicit Input(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}

  bool u32(uint32_t& value) {
    if (bytes_.size() - at_ < 4) return false;
    std::memcpy(&value, bytes_.data() + at_, 4);
    at_ += 4;
    return true;
  }
  bool take(size_t size, std::span<const std::byte>& out) {
    if (bytes_.size() - at_ < size) return false;
    out = std::span<const std::byte>(bytes_).subspan(at_, size);
    at_ += size;
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::vector<std::byte> bytes_;
  size_t at_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: decode_bench FILE [passes]\n");
    return 2;
  }
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::ifstream file(argv[1], std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  Input input(std::move(bytes));

  std::vector<Message> messages;
  while (!input.done()) {
    uint32_t name_size = 0, count = 0;
    std::span<const std::byte> name;
    if (!input.u32(name_size) || !input.take(name_size, name) || !input.u32(count)) {
      std::fprintf(stderr, "decode_bench: malformed file\n");
      return 2;
    }
    const ros2::MessageType type = ros2::message_type(
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t size = 0;
      std::span<const std::byte> payload;
      if (type == ros2::MessageType::kUnknown || !input.u32(size) || !input.take(size, payload)) {
        std::fprintf(stderr, "decode_bench: malformed file\n");
        return 2;
      }
      messages.push_back({type, payload});
    }
  }

  double best = 1e300;
  size_t failed = 0;
  for (int pass = 0; pass < passes; ++pass) {
    failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const Message& message : messages) {
      failed += !ros2::decode_message(message.type, message.payload).has_value();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  std::printf("decoded %zu messages (%zu failed) in %.6f s\n", messages.size(), failed, best);
  return failed == 0 ? 0 : 1;
}
