#include "adapters/read_ahead.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace vantorel::adapters {
namespace {

// A message's fields and the bytes of its payload as one line.
std::string line_of(const StoredMessage& message) {
  uint64_t hash = 1469598103934665603ULL;
  for (std::byte b : message.payload) hash = (hash ^ static_cast<uint8_t>(b)) * 1099511628211ULL;
  return std::to_string(message.topic) + " " + std::to_string(message.time_ns) + " " +
         std::to_string(message.size) + " " + std::to_string(message.payload.size()) + " " +
         std::to_string(hash);
}

// Yields `count` messages on two topics, payload sizes cycling through small, batch-filling
// and lent ones; topic 1's payloads only when wanted. With `readers`, it also reads in parts
// of uneven sizes, some of them empty.
class ScriptedStorage final : public MessageStorage {
 public:
  explicit ScriptedStorage(size_t count, size_t readers = 0) : count_(count), readers_(readers) {
    for (size_t begin = 0, part = 0; begin < count; ++part) {
      const size_t size = part % 5 == 2 ? 0 : 150 + (part % 3) * 200;
      parts_.emplace_back(begin, std::min(count, begin + size));
      begin += size;
    }
  }

  std::optional<size_t> fail_after;    // then an error
  std::optional<size_t> silent_after;  // then no message, only interruption checks, for 10 s
  std::atomic<size_t> visited{0};
  size_t readers_asked = 0;

  std::string_view storage_id() const override { return "scripted"; }
  const std::vector<StoredTopic>& topics() const override { return topics_; }

  Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    if (auto read = read_range(0, count_, wants_payload, visitor, interruption); !read) {
      return std::unexpected(read.error());
    }
    return notes();
  }

  std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> wants_payload,
                                            size_t readers) override;

  Result<void> read_range(size_t begin, size_t end, std::span<const bool> wants_payload,
                          MessageVisitor& visitor, const Interruption* interruption) {
    static constexpr size_t kSizes[] = {0, 1, 700, 60'000, 3'000};
    std::vector<std::byte> payload;
    for (size_t i = begin; i < end; ++i) {
      if (i % 64 == 0 && interruption != nullptr && interruption->requested()) {
        return std::unexpected(Status::interrupted());
      }
      if (fail_after && i == *fail_after) {
        return std::unexpected(Status::corrupt("row " + std::to_string(i) + " is broken"));
      }
      if (silent_after && i == *silent_after) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
          if (interruption != nullptr && interruption->requested()) {
            return std::unexpected(Status::interrupted());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      size_t size = kSizes[i % std::size(kSizes)];
      if (i % 1000 == 500) size = 900'000;                // fills most of a batch
      if (i % 1000 == 999) size = (size_t{2} << 20) + 5;  // lent, not copied
      payload.assign(size, std::byte{0});
      for (size_t k = 0; k < size; k += 97) payload[k] = static_cast<std::byte>(i + k);
      StoredMessage message;
      message.topic = static_cast<uint32_t>(i % 2);
      message.time_ns = static_cast<int64_t>(i * 1000);
      message.size = size;
      if (wants_payload[message.topic]) message.payload = payload;
      visitor.visit(message);
      ++visited;
    }
    return {};
  }

  static ReadNotes notes() {
    ReadNotes notes;
    notes.warnings.push_back("a note");
    return notes;
  }

  const std::vector<std::pair<size_t, size_t>>& parts() const { return parts_; }

 private:
  size_t count_;
  size_t readers_;
  std::vector<std::pair<size_t, size_t>> parts_;
  std::vector<StoredTopic> topics_{{"/a", "t", "cdr"}, {"/b", "t", "cdr"}};
};

class ScriptedParts final : public PartedRead {
 public:
  ScriptedParts(ScriptedStorage& storage, std::span<const bool> wants, size_t readers)
      : storage_(storage), wants_(wants), busy_(readers) {}

  size_t part_count() const override { return storage_.parts().size(); }
  size_t reader_count() const override { return busy_.size(); }
  Result<void> read_part(size_t reader, size_t part, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    // A reader serves one thread at a time.
    EXPECT_FALSE(busy_[reader].exchange(true));
    auto [begin, end] = storage_.parts()[part];
    auto read = storage_.read_range(begin, end, wants_, visitor, interruption);
    busy_[reader] = false;
    return read;
  }
  Result<ReadNotes> finish() override { return ScriptedStorage::notes(); }

 private:
  ScriptedStorage& storage_;
  std::span<const bool> wants_;
  std::vector<std::atomic<bool>> busy_;
};

std::unique_ptr<PartedRead> ScriptedStorage::read_in_parts(std::span<const bool> wants_payload,
                                                           size_t readers) {
  readers_asked = readers;
  if (readers_ == 0) return nullptr;
  return std::make_unique<ScriptedParts>(*this, wants_payload, std::min(readers, readers_));
}

class DirectLines final : public MessageVisitor {
 public:
  void visit(const StoredMessage& message) override { lines.push_back(line_of(message)); }
  std::vector<std::string> lines;
};

class PreparedLines final : public PreparedBatch {
 public:
  std::vector<std::string> lines;
};

// Makes each line while preparing and checks it again when committing, so that a payload
// that went away between the two shows.
class BatchLines final : public BatchVisitor {
 public:
  std::unique_ptr<PreparedBatch> prepare(std::span<const StoredMessage> messages) const override {
    if (throw_at && lines_seen + messages.size() > *throw_at) {
      throw std::runtime_error("prepare failed");
    }
    if (uneven && messages.front().time_ns % 3000 == 0) {
      // Batches that take longer than the next ones: decoders are added and finish out of order.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    auto prepared = std::make_unique<PreparedLines>();
    for (const StoredMessage& message : messages) prepared->lines.push_back(line_of(message));
    return prepared;
  }
  void commit(std::span<const StoredMessage> messages, PreparedBatch* prepared) override {
    const auto& made = static_cast<PreparedLines*>(prepared)->lines;
    ASSERT_EQ(made.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(made[i], line_of(messages[i]));
      lines.push_back(made[i]);
    }
    lines_seen = lines.size();
  }

  std::optional<size_t> throw_at;
  bool uneven = false;
  std::atomic<size_t> lines_seen{0};
  std::vector<std::string> lines;
};

class AfterLines final : public Interruption {
 public:
  AfterLines(const BatchLines& visitor, size_t lines) : visitor_(visitor), lines_(lines) {}
  bool requested() const override { return visitor_.lines_seen >= lines_; }

 private:
  const BatchLines& visitor_;
  size_t lines_;
};

class Always final : public Interruption {
 public:
  bool requested() const override { return true; }
};

constexpr bool kBoth[] = {true, true};
constexpr bool kFirstOnly[] = {true, false};

// Storages read in one pass, and in parts by up to three readers.
constexpr size_t kReaderCounts[] = {0, 3};

TEST(ReadAhead, GivesWhatTheStorageGivesInItsOrder) {
  for (std::span<const bool> wants :
       {std::span<const bool>(kBoth), std::span<const bool>(kFirstOnly)}) {
    ScriptedStorage direct_storage(5000);
    DirectLines direct;
    ASSERT_TRUE(direct_storage.read(wants, direct, nullptr));

    // cores 1: everything on the calling thread, whatever the storage offers; 2: one reader.
    for (auto [uneven, readers, cores] :
         {std::tuple(false, 0, 0u), std::tuple(true, 0, 0u), std::tuple(false, 3, 0u),
          std::tuple(true, 3, 0u), std::tuple(true, 3, 1u), std::tuple(true, 3, 2u)}) {
      ScriptedStorage storage(5000, static_cast<size_t>(readers));
      BatchLines visitor;
      visitor.uneven = uneven;
      auto notes = read_ahead(storage, wants, visitor, nullptr, cores);
      if (cores == 1) {
        EXPECT_EQ(storage.readers_asked, 0u);  // never asked for parts
      } else if (cores == 2) {
        EXPECT_EQ(storage.readers_asked, 1u);
      }
      ASSERT_TRUE(notes) << notes.error().message();
      EXPECT_EQ(notes->warnings, std::vector<std::string>{"a note"});
      EXPECT_EQ(visitor.lines, direct.lines);
    }
  }
}

TEST(ReadAhead, AStorageErrorComesAfterTheMessagesBeforeIt) {
  for (auto [readers, cores] :
       {std::pair(size_t{0}, 0u), std::pair(size_t{3}, 0u), std::pair(size_t{3}, 1u)}) {
    ScriptedStorage direct_storage(5000);
    DirectLines direct;
    ASSERT_TRUE(direct_storage.read(kBoth, direct, nullptr));
    // Later parts are read meanwhile by the other readers; none of them may show.
    ScriptedStorage storage(5000, readers);
    storage.fail_after = 1234;
    BatchLines visitor;
    auto notes = read_ahead(storage, kBoth, visitor, nullptr, cores);
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error().message(), Status::corrupt("row 1234 is broken").message());
    direct.lines.resize(1234);
    EXPECT_EQ(visitor.lines, direct.lines);
  }
}

TEST(ReadAhead, AnInterruptionStopsTheStorageToo) {
  for (size_t readers : kReaderCounts) {
    ScriptedStorage storage(200'000, readers);
    BatchLines visitor;
    const AfterLines interruption(visitor, 3000);
    auto notes = read_ahead(storage, kFirstOnly, visitor, &interruption);
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error().code(), Status::Code::kInterrupted);
    EXPECT_LT(storage.visited, 200'000u);
  }
}

TEST(ReadAhead, AnInterruptionIsAskedWhileTheStorageYieldsNothing) {
  ScriptedStorage storage(1000);
  storage.silent_after = 10;
  BatchLines visitor;
  const Always interruption;
  auto notes = read_ahead(storage, kBoth, visitor, &interruption);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().code(), Status::Code::kInterrupted);
  EXPECT_EQ(storage.visited, 10u);  // stopped in its silence, not after it
}

TEST(ReadAhead, AnExceptionWhilePreparingReachesTheCaller) {
  ScriptedStorage storage(200'000);
  BatchLines visitor;
  visitor.throw_at = 4000;
  EXPECT_THROW(read_ahead(storage, kFirstOnly, visitor, nullptr), std::runtime_error);
  EXPECT_LT(storage.visited, 200'000u);
}

// Reads keep their threads for the next read; a child of fork() has none of them and starts
// its own. Each read of the parent leaves idle threads behind it first.
TEST(ReadAhead, AReadAfterForkIsNotLeftWaitingForTheParentsThreads) {
  const auto read_all = [] {
    ScriptedStorage storage(5000, 3);
    BatchLines visitor;
    auto notes = read_ahead(storage, kBoth, visitor, nullptr, 8);
    return notes.has_value() && visitor.lines.size() == 5000;
  };
  ASSERT_TRUE(read_all());
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(60);  // a child left waiting fails rather than hangs
    ::_exit(read_all() && read_all() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(read_all());
}

}  // namespace
}  // namespace vantorel::adapters
