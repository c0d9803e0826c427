// Opens an SQLite bag file as a MessageStorage and prints one line per topic and message, tab
// separated: "topic NAME TYPE FORMAT", "message TOPIC TIME_NS SIZE PAYLOAD_HEX", then
// "warning TEXT" lines; or "error TEXT" and exit status 1.
//
//   sqlite_storage_probe [--no-payload] FILE
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/ros2/sqlite_storage.h"

namespace {

namespace adapters = vantorel::adapters;

class LinePrinter final : public adapters::MessageVisitor {
 public:
  void visit(const adapters::StoredMessage& message) override {
    std::printf("message\t%u\t%lld\t%llu\t", message.topic, static_cast<long long>(message.time_ns),
                static_cast<unsigned long long>(message.size));
    for (std::byte b : message.payload) std::printf("%02x", static_cast<unsigned>(b));
    std::putchar('\n');
  }
};

int fail(const adapters::AdapterError& error) {
  std::printf("error\t%s\n", error.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const bool payloads = std::erase(arguments, "--no-payload") == 0;
  if (arguments.size() != 1) {
    std::fputs("usage: sqlite_storage_probe [--no-payload] FILE\n", stderr);
    return 2;
  }
  const std::string path(arguments.front());
  auto storage = adapters::ros2::open_sqlite_storage(path);
  if (!storage) return fail(storage.error());
  const size_t count = (*storage)->topics().size();
  for (const adapters::StoredTopic& topic : (*storage)->topics()) {
    std::printf("topic\t%s\t%s\t%s\n", topic.name.c_str(), topic.type.c_str(),
                topic.serialization_format.c_str());
  }
  auto wants = std::make_unique<bool[]>(count);
  for (size_t i = 0; i < count; ++i) wants[i] = payloads;
  LinePrinter printer;
  auto notes = (*storage)->read(std::span<const bool>(wants.get(), count), printer, nullptr);
  if (!notes) return fail(notes.error());
  for (const std::string& warning : notes->warnings) std::printf("warning\t%s\n", warning.c_str());
  return 0;
}
