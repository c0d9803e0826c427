// A storage on arbitrary files (mutated bag files). Each input is written to a file and read
// twice: every payload asked for, and none. The two must agree message for message and on the
// notes or the error, unless the read without payloads took chunks from their message indexes
// (it then never saw those chunks' records, so it cannot see their damage); every message names a
// listed topic, a payload asked for has its stated size, and an error is one line that names the
// file. The first read also takes the storage's summary. Crashes, hangs (-timeout) and leaks are
// the sanitizers' and libFuzzer's to report.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/storage.h"
#include "fuzz_check.h"

namespace vantorel::fuzz {

using adapters::MessageStorage;
using adapters::MessageVisitor;
using adapters::Result;
using adapters::Status;
using adapters::StoredMessage;

class InputFile {
 public:
  explicit InputFile(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantorel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) property_failed("mkdtemp", pattern);
    directory_ = pattern;
    path_ = directory_ + "/" + name;
  }
  ~InputFile() {
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }

  const std::string& write(const uint8_t* data, size_t size) const {
    write_input(path_, data, size);
    return path_;
  }

 private:
  std::string directory_;
  std::string path_;
};

using Seen = std::tuple<uint32_t, int64_t, uint64_t>;

class Checker final : public MessageVisitor {
 public:
  Checker(size_t topics, bool payloads) : topics_(topics), payloads_(payloads) {}
  void visit(const StoredMessage& message) override {
    require(message.topic < topics_, "a message names a listed topic", "");
    if (!payloads_) {
      require(message.payload.empty(), "an unwanted payload is not given", "");
    } else {
      require(message.payload.size() == message.size, "a payload has its stated size", "");
    }
    // Touch the payload: out-of-bounds views are the sanitizer's to see.
    volatile std::byte sink{};
    for (std::byte b : message.payload) sink = sink ^ b;
    seen.emplace_back(message.topic, message.time_ns, message.size);
  }
  std::vector<Seen> seen;

 private:
  size_t topics_;
  bool payloads_;
};

// A caller shows the message as it is, so it must say which file it is about.
inline void require_one_line_naming(const Status& error, const std::string& path) {
  const std::string& text = error.message();
  require(text.find('\n') == std::string::npos, "an error is one line", text);
  require(error.code() != Status::Code::kInterrupted, "nothing asked the read to stop", text);
  require(text.find(path) != std::string::npos, "an error names the file", text);
}

struct Outcome {
  bool allocation_failed = false;
  std::string error;  // empty: the read succeeded
  std::vector<Seen> seen;
  uint64_t unread_tail_bytes = 0;
  std::vector<std::string> warnings;
  uint64_t chunks_taken_from_indexes = 0;
  bool operator==(const Outcome&) const = default;
};

using Opener = Result<std::unique_ptr<MessageStorage>> (*)(const std::string& path);

inline Outcome read(Opener open_storage, const std::string& path, bool payloads) {
  Outcome outcome;
  try {
    auto storage = open_storage(path);
    if (!storage) {
      require_one_line_naming(storage.error(), path);
      outcome.error = storage.error().message();
      return outcome;
    }
    const size_t topics = (*storage)->topics().size();
    if (payloads) {
      // What `info` reads of the file's indexes, sizes included: any file, no crash.
      if (const auto summary = (*storage)->summary()) {
        require(summary->topics.size() == topics, "the summary lists every topic", "");
      }
    }
    const auto wants = std::make_unique<bool[]>(topics);
    for (size_t i = 0; i < topics; ++i) wants[i] = payloads;
    Checker checker(topics, payloads);
    auto notes = (*storage)->read(std::span<const bool>(wants.get(), topics), checker, nullptr);
    outcome.seen = std::move(checker.seen);
    outcome.chunks_taken_from_indexes = (*storage)->chunks_taken_from_indexes();
    if (!notes) {
      require_one_line_naming(notes.error(), path);
      outcome.error = notes.error().message();
      return outcome;
    }
    for (const std::string& warning : notes->warnings) {
      require(warning.find('\n') == std::string::npos, "a warning is one line", warning);
    }
    outcome.unread_tail_bytes = notes->unread_tail_bytes;
    outcome.warnings = std::move(notes->warnings);
  } catch (const std::bad_alloc&) {
    outcome.allocation_failed = true;
  }
  return outcome;
}

// The whole check of one input, read from the file `input` holds.
inline void check_storage(Opener open_storage, const InputFile& input, const uint8_t* data,
                          size_t size) {
  const std::string& path = input.write(data, size);
  const Outcome with_payloads = read(open_storage, path, true);
  const Outcome without_payloads = read(open_storage, path, false);
  if (with_payloads.allocation_failed || without_payloads.allocation_failed) return;
  if (without_payloads.chunks_taken_from_indexes != 0) {
    // What fails without payloads fails in a chunk both reads inflate.
    require(without_payloads.error.empty() || !with_payloads.error.empty(),
            "a read that inflates more fails where one inflating less does",
            without_payloads.error);
  } else {
    require(with_payloads == without_payloads, "payloads asked for or not, the read is the same",
            with_payloads.error + " / " + without_payloads.error);
  }
}

}  // namespace vantorel::fuzz
