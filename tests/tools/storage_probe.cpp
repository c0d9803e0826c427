// Opens a bag file as a MessageStorage and prints, as one JSON object, its storage id, topics,
// every message as [topic, time_ns, size, payload bytes seen, CRC-32 of the payload] and the
// read's notes; or {"error": ...} and exit status 1.
//
//   storage_probe [--no-payload] [--decompress-file] [--parts] FILE
//     --no-payload       ask for no payload (sizes are still reported)
//     --decompress-file  FILE is a whole MCAP file compressed with zstd: read a temporary copy
//     --parts            read in parts for three readers where the storage can, one part after
//                        another, each by the next reader in turn; "parts" says how many (0:
//                        the storage read in one pass)
//     --slice FROM TO    read the messages received from FROM up to TO only (nanoseconds, "-"
//                        for no bound), as a load of a slice reads them
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "adapters/compression.h"
#include "adapters/mcap/crc32.h"
#include "adapters/mcap/mcap_storage.h"
#include "adapters/storage.h"
#include "core/json_writer.h"
#include "parts_in_turn.h"

namespace {

namespace adapters = vantorel::adapters;
namespace json = vantorel::core::json;

class Printer final : public adapters::MessageVisitor {
 public:
  explicit Printer(std::string& out) : messages_(out) {}
  void visit(const adapters::StoredMessage& message) override {
    std::string& out = messages_.element();
    json::ArrayWriter fields(out);
    json::append_integer(fields.element(), uint64_t{message.topic});
    json::append_integer(fields.element(), message.time_ns);
    json::append_integer(fields.element(), message.size);
    json::append_integer(fields.element(), uint64_t{message.payload.size()});
    json::append_integer(fields.element(), uint64_t{adapters::mcap::crc32(message.payload)});
    fields.close();
  }
  void close() { messages_.close(); }

 private:
  json::ArrayWriter messages_;
};

int fail(const adapters::Status& error) {
  std::string out;
  json::ObjectWriter object(out);
  json::append_string(object.member("error"), error.message());
  object.close();
  std::puts(out.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool payloads = true;
  bool decompress_file = false;
  bool in_parts = false;
  std::optional<adapters::ReadSlice> slice;
  std::string path;
  const auto bound = [](std::string_view text) -> std::optional<int64_t> {
    if (text == "-") return std::nullopt;
    return std::strtoll(std::string(text).c_str(), nullptr, 10);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--slice" && i + 2 < argc) {
      slice = adapters::ReadSlice{{}, bound(argv[i + 1]), bound(argv[i + 2])};
      i += 2;
    } else if (argument == "--no-payload") {
      payloads = false;
    } else if (argument == "--decompress-file") {
      decompress_file = true;
    } else if (argument == "--parts") {
      in_parts = true;
    } else {
      path = argument;
    }
  }
  if (path.empty()) {
    std::fputs(
        "usage: storage_probe [--no-payload] [--decompress-file] [--parts] [--slice FROM TO] "
        "FILE\n",
        stderr);
    return 2;
  }
  std::optional<adapters::TemporaryCopy> temporary;
  if (decompress_file) {
    auto decompressed = adapters::zstd_decompress_file_to_temporary(path);
    if (!decompressed) return fail(decompressed.error());
    temporary.emplace(std::move(*decompressed));
  }
  auto storage = adapters::mcap::open_mcap_storage(temporary ? temporary->path() : path);
  if (temporary) temporary->remove();  // the mapping keeps the file
  if (!storage) return fail(storage.error());
  if (slice) {
    slice->topics.assign((*storage)->topics().size(), true);
    *storage = adapters::sliced(std::move(*storage), std::move(*slice));
  }

  std::string out;
  json::ObjectWriter object(out);
  json::append_string(object.member("storage_id"), (*storage)->storage_id());
  {
    json::ArrayWriter topics(object.member("topics"));
    for (const adapters::StoredTopic& topic : (*storage)->topics()) {
      json::ObjectWriter entry(topics.element());
      json::append_string(entry.member("name"), topic.name);
      json::append_string(entry.member("type"), topic.type);
      json::append_string(entry.member("serialization_format"), topic.serialization_format);
      entry.close();
    }
    topics.close();
  }
  const size_t topic_count = (*storage)->topics().size();
  const auto wants = std::make_unique<bool[]>(topic_count);
  for (size_t i = 0; i < topic_count; ++i) wants[i] = payloads;
  const std::span<const bool> wants_payload(wants.get(), topic_count);
  constexpr size_t kReaders = 3;
  auto parted = in_parts ? (*storage)->read_in_parts(wants_payload, kReaders) : nullptr;
  if (in_parts) {
    json::append_integer(object.member("parts"), uint64_t{parted ? parted->part_count() : 0});
  }
  Printer printer(object.member("messages"));
  auto notes = parted ? adapters::read_parts_in_turn(*parted, printer)
                      : (*storage)->read(wants_payload, printer, nullptr);
  if (!notes) return fail(notes.error());
  printer.close();
  json::append_integer(object.member("unread_tail_bytes"), notes->unread_tail_bytes);
  {
    json::ArrayWriter warnings(object.member("warnings"));
    for (const std::string& warning : notes->warnings) {
      json::append_string(warnings.element(), warning);
    }
    warnings.close();
  }
  object.close();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
