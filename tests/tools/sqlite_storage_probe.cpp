// Opens an SQLite bag file as a MessageStorage and prints one line per topic and message, tab
// separated: "topic NAME TYPE FORMAT", "message TOPIC TIME_NS SIZE PAYLOAD_HEX", then
// "warning TEXT" lines; or "error TEXT" and exit status 1.
//
//   sqlite_storage_probe [--no-payload | --want TOPIC...] [--start TOPIC:BYTES...]
//                        [--parts READERS] FILE
//
// --want: only these topics' payloads (positions); --start: only the first BYTES of the
// topic's payloads. --parts: read in parts with up to READERS readers, one part after another
// and each by the next reader in turn, after a line "parts COUNT" (0: the storage reads in one
// pass, and did).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/sqlite/sqlite_storage.h"
#include "parts_in_turn.h"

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

int fail(const adapters::Status& error) {
  std::printf("error\t%s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  bool payloads = std::erase(arguments, "--no-payload") == 0;
  std::vector<size_t> wanted;
  std::vector<std::pair<uint32_t, uint64_t>> starts;
  size_t readers = 0;
  for (size_t i = 0; i + 1 < arguments.size();) {
    const std::string value(arguments[i + 1]);
    if (arguments[i] == "--want") {
      wanted.push_back(std::strtoull(value.c_str(), nullptr, 10));
    } else if (arguments[i] == "--start") {
      starts.emplace_back(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)),
                          std::strtoull(value.c_str() + value.find(':') + 1, nullptr, 10));
    } else if (arguments[i] == "--parts") {
      readers = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      ++i;
      continue;
    }
    arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                    arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2);
  }
  if (arguments.size() != 1) {
    std::fputs(
        "usage: sqlite_storage_probe [--no-payload | --want TOPIC...] "
        "[--start TOPIC:BYTES...] [--parts READERS] FILE\n",
        stderr);
    return 2;
  }
  const std::string path(arguments.front());
  auto storage = adapters::sqlite::open_sqlite_storage(path);
  if (!storage) return fail(storage.error());
  const size_t count = (*storage)->topics().size();
  for (const adapters::StoredTopic& topic : (*storage)->topics()) {
    std::printf("topic\t%s\t%s\t%s\n", topic.name.c_str(), topic.type.c_str(),
                topic.serialization_format.c_str());
  }
  auto wants = std::make_unique<bool[]>(count);
  for (size_t i = 0; i < count; ++i) wants[i] = payloads && wanted.empty();
  for (size_t topic : wanted) {
    if (topic < count) wants[topic] = true;
  }
  for (auto [topic, bytes] : starts) (*storage)->limit_payload(topic, {bytes, {}});
  const std::span<const bool> wants_payload(wants.get(), count);
  LinePrinter printer;
  auto parted = readers > 0 ? (*storage)->read_in_parts(wants_payload, readers) : nullptr;
  if (readers > 0) std::printf("parts\t%zu\n", parted ? parted->part_count() : 0);
  auto notes = parted ? adapters::read_parts_in_turn(*parted, printer)
                      : (*storage)->read(wants_payload, printer, nullptr);
  if (!notes) return fail(notes.error());
  for (const std::string& warning : notes->warnings) std::printf("warning\t%s\n", warning.c_str());
  return 0;
}
