// Hand-built MCAP files for what the writers used in the Python tests never write: records of
// unknown opcodes, summaries that contradict the data, undeclared channels, unknown
// compressions and damaged chunks.
#include "adapters/mcap/mcap_storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapters/mcap/crc32.h"

namespace vantorel::adapters::mcap {
namespace {

class Bytes {
 public:
  Bytes& u8(uint8_t value) { return little_endian(value, 1); }
  Bytes& u16(uint16_t value) { return little_endian(value, 2); }
  Bytes& u32(uint32_t value) { return little_endian(value, 4); }
  Bytes& u64(uint64_t value) { return little_endian(value, 8); }
  Bytes& raw(std::string_view text) {
    for (char c : text) data_.push_back(static_cast<std::byte>(c));
    return *this;
  }
  Bytes& raw(const Bytes& other) {
    data_.insert(data_.end(), other.data_.begin(), other.data_.end());
    return *this;
  }
  Bytes& str(std::string_view text) { return u32(static_cast<uint32_t>(text.size())).raw(text); }
  Bytes& record(uint8_t opcode, const Bytes& content) {
    return u8(opcode).u64(content.size()).raw(content);
  }
  size_t size() const { return data_.size(); }
  const std::vector<std::byte>& data() const { return data_; }

 private:
  Bytes& little_endian(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) data_.push_back(static_cast<std::byte>(value >> (8 * i)));
    return *this;
  }
  std::vector<std::byte> data_;
};

constexpr std::string_view kMagicText = "\x89MCAP0\r\n";

Bytes schema(uint16_t id, std::string_view name) {
  return Bytes().u16(id).str(name).str("ros2msg").str("int32 data");
}
Bytes channel(uint16_t id, uint16_t schema_id, std::string_view topic) {
  return Bytes().u16(id).u16(schema_id).str(topic).str("cdr").u32(0);
}
Bytes message(uint16_t channel_id, uint64_t time, std::string_view data) {
  return Bytes().u16(channel_id).u32(0).u64(time).u64(time).raw(data);
}
Bytes chunk(const Bytes& records, std::string_view compression = "", uint32_t crc = 0) {
  return Bytes()
      .u64(0)
      .u64(0)
      .u64(records.size())
      .u32(crc)
      .str(compression)
      .u64(records.size())
      .raw(records);
}
Bytes chunk_index(uint64_t offset, uint64_t length) {
  return Bytes().u64(0).u64(0).u64(offset).u64(length).u32(0).u64(0).str("").u64(0).u64(0);
}
Bytes statistics(uint64_t messages, uint32_t channels) {
  return Bytes().u64(messages).u16(1).u32(channels).u32(0).u32(0).u32(1).u64(0).u64(0).u32(0);
}

// A file: magic, header, `data`, data end, `summary` (if any), footer, magic.
Bytes file(const Bytes& data, const Bytes* summary = nullptr) {
  Bytes out;
  out.raw(kMagicText).record(0x01, Bytes().str("ros2").str("test")).raw(data);
  out.record(0x0F, Bytes().u32(0));
  const uint64_t summary_start = summary != nullptr ? out.size() : 0;
  if (summary != nullptr) out.raw(*summary);
  out.record(0x02, Bytes().u64(summary_start).u64(0).u32(0)).raw(kMagicText);
  return out;
}

// The header's end: where the data of file() starts.
constexpr size_t kDataStart = 8 + 9 + 4 + 4 + 4 + 4;

struct Seen {
  uint32_t topic;
  int64_t time_ns;
  std::string payload;
  uint64_t size;
  bool operator==(const Seen&) const = default;
};

class Collector final : public MessageVisitor {
 public:
  void visit(const StoredMessage& message) override {
    seen.push_back(
        {message.topic, message.time_ns,
         std::string(reinterpret_cast<const char*>(message.payload.data()), message.payload.size()),
         message.size});
  }
  std::vector<Seen> seen;
};

class StopAfterFirstAsk final : public Interruption {
 public:
  bool requested() const override { return true; }
};

class McapStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mcap-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string write(const Bytes& bytes) {
    const std::string path = (folder_ / "test.mcap").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data().data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  struct Read {
    std::vector<StoredTopic> topics;
    std::vector<Seen> seen;
    ReadNotes notes;
  };
  Read read_all(const Bytes& bytes) {
    auto storage = open_mcap_storage(write(bytes));
    EXPECT_TRUE(storage) << storage.error().message();
    if (!storage) return {};
    const std::vector<StoredTopic>& topics = (*storage)->topics();
    const auto wants = std::make_unique<bool[]>(topics.size());
    for (size_t i = 0; i < topics.size(); ++i) wants[i] = true;
    Collector collector;
    auto notes =
        (*storage)->read(std::span<const bool>(wants.get(), topics.size()), collector, nullptr);
    EXPECT_TRUE(notes) << notes.error().message();
    return {topics, collector.seen, notes ? *notes : ReadNotes{}};
  }
  std::string read_error(const Bytes& bytes) {
    auto storage = open_mcap_storage(write(bytes));
    if (!storage) return storage.error().message();
    Collector collector;
    auto notes = (*storage)->read({}, collector, nullptr);
    return notes ? std::string() : notes.error().message();
  }

  std::filesystem::path folder_;
};

TEST_F(McapStorageTest, UnknownRecordsAreSkippedInsideAndOutsideChunks) {
  Bytes inner;
  inner.record(0x03, schema(1, "std_msgs/msg/Int32"))
      .record(0x04, channel(3, 1, "/b"))
      .record(0x90, Bytes().raw("extension"))
      .record(0x05, message(3, 20, "two"));
  Bytes data;
  data.record(0x03, schema(1, "std_msgs/msg/Int32"))
      .record(0x04, channel(7, 1, "/a"))
      .record(0x80, Bytes().u64(123456))
      .record(0x05, message(7, 10, "one"))
      .record(0x06, chunk(inner, "", crc32(inner.data())))
      .record(0x0C, Bytes().str("meta").u32(0))
      .record(0x05, message(7, 5, "three"));
  const Read read = read_all(file(data));
  ASSERT_EQ(read.topics.size(), 2u);
  // Ordered by channel id: /b (3) before /a (7).
  EXPECT_EQ(read.topics[0].name, "/b");
  EXPECT_EQ(read.topics[1].name, "/a");
  EXPECT_EQ(read.topics[1].type, "std_msgs/msg/Int32");
  EXPECT_EQ(read.topics[1].serialization_format, "cdr");
  const std::vector<Seen> expected = {{1, 10, "one", 3}, {0, 20, "two", 3}, {1, 5, "three", 5}};
  EXPECT_EQ(read.seen, expected);
  EXPECT_TRUE(read.notes.warnings.empty());
  EXPECT_EQ(read.notes.unread_tail_bytes, 0u);
}

TEST_F(McapStorageTest, ASummaryThatContradictsTheDataIsSetAsideWithAWarning) {
  Bytes inner;
  inner.record(0x03, schema(1, "std_msgs/msg/Int32"))
      .record(0x04, channel(1, 1, "/data"))
      .record(0x05, message(1, 1, "x"));
  Bytes data;
  data.record(0x06, chunk(inner));
  const uint64_t chunk_length = data.size();
  Bytes declarations;
  declarations.record(0x03, schema(1, "std_msgs/msg/Int32")).record(0x04, channel(1, 1, "/data"));

  struct Case {
    const char* name;
    Bytes summary;
    std::string_view warning;
  };
  const Case cases[] = {
      {"chunk index off by one",
       Bytes().raw(declarations).record(0x08, chunk_index(kDataStart + 1, chunk_length)),
       "points at no chunk"},
      {"chunk index with a wrong length",
       Bytes().raw(declarations).record(0x08, chunk_index(kDataStart, chunk_length + 1)),
       "points at no chunk"},
      {"a record cut by the footer", Bytes().raw(declarations).u8(0x04).u64(1000),
       "summary is cut short"},
      {"a malformed channel", Bytes().record(0x04, Bytes().u16(1)), "malformed record"},
  };
  for (const Case& c : cases) {
    const Read read = read_all(file(data, &c.summary));
    ASSERT_EQ(read.topics.size(), 1u) << c.name;
    EXPECT_EQ(read.topics[0].name, "/data") << c.name;
    EXPECT_EQ(read.seen.size(), 1u) << c.name;
    ASSERT_EQ(read.notes.warnings.size(), 1u) << c.name;
    EXPECT_NE(read.notes.warnings[0].find(c.warning), std::string::npos)
        << c.name << ": " << read.notes.warnings[0];
    EXPECT_EQ(read.notes.unread_tail_bytes, 0u) << c.name;
  }

  // A consistent summary, and one whole but without the channels (writers may leave them out),
  // say nothing.
  Bytes good;
  good.raw(declarations)
      .record(0x08, chunk_index(kDataStart, chunk_length))
      .record(0x0B, statistics(1, 1));
  Bytes without_channels;
  without_channels.record(0x08, chunk_index(kDataStart, chunk_length))
      .record(0x0B, statistics(1, 1));
  for (const Bytes* summary : {&good, &without_channels}) {
    const Read read = read_all(file(data, summary));
    ASSERT_EQ(read.topics.size(), 1u);
    EXPECT_EQ(read.seen.size(), 1u);
    EXPECT_TRUE(read.notes.warnings.empty());
  }
}

TEST_F(McapStorageTest, ReadsDisagreeingWithTheFilesOwnCountsAreReported) {
  Bytes data;
  data.record(0x03, schema(1, "std_msgs/msg/Int32"))
      .record(0x04, channel(1, 1, "/data"))
      .record(0x05, message(1, 1, "a"))
      .record(0x05, message(9, 2, "on a channel never declared"));
  Bytes summary;
  summary.record(0x03, schema(1, "std_msgs/msg/Int32"))
      .record(0x04, channel(1, 1, "/data"))
      .record(0x0B, statistics(5, 1));
  const Read read = read_all(file(data, &summary));
  EXPECT_EQ(read.seen.size(), 1u);
  ASSERT_EQ(read.notes.warnings.size(), 2u);
  EXPECT_NE(read.notes.warnings[0].find("1 messages name a channel"), std::string::npos);
  EXPECT_NE(read.notes.warnings[1].find("counts 5 messages, 1 were read"), std::string::npos);
}

TEST_F(McapStorageTest, DamagedDataIsAnErrorOfOneLine) {
  Bytes inner;
  inner.record(0x04, channel(1, 0, "/data")).record(0x05, message(1, 1, "payload"));
  Bytes cut_inner = inner;
  cut_inner.u8(0x05).u64(50).raw("short");
  struct Case {
    const char* name;
    Bytes file;
    std::string_view error;
  };
  const Case cases[] = {
      {"bad magic", Bytes().raw("\x89MCAP9\r\n").record(0x01, Bytes().str("").str("")),
       "bad magic"},
      {"no header first", Bytes().raw(kMagicText).record(0x04, channel(1, 0, "/x")),
       "without a valid header"},
      {"empty", Bytes(), "empty"},
      {"unknown compression", file(Bytes().record(0x06, chunk(inner, "brotli"))),
       "unknown compression 'brotli'"},
      {"a compression name of two lines", file(Bytes().record(0x06, chunk(inner, "zstd\nx"))),
       "unknown compression 'zstd\\x0ax'"},
      {"CRC mismatch", file(Bytes().record(0x06, chunk(inner, "", crc32(inner.data()) ^ 1))),
       "fails its CRC check"},
      {"records cut inside a chunk", file(Bytes().record(0x06, chunk(cut_inner))),
       "malformed chunk"},
      {"a message shorter than its fields",
       file(Bytes().record(0x04, channel(1, 0, "/x")).record(0x05, Bytes().u16(1).u32(0))),
       "malformed message"},
      {"a record running past the data section",
       file(Bytes().record(0x04, channel(1, 0, "/x")).u8(0x05).u64(1 << 20)), "malformed record"},
      {"garbage as zstd", file(Bytes().record(0x06, chunk(inner, "zstd"))), "does not decompress"},
  };
  for (const Case& c : cases) {
    const std::string error = read_error(c.file);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
  }
}

TEST_F(McapStorageTest, AnEmptyRecordingHasNoTopicsAndNothingToSay) {
  const Read read = read_all(file(Bytes()));
  EXPECT_TRUE(read.topics.empty());
  EXPECT_TRUE(read.seen.empty());
  EXPECT_TRUE(read.notes.warnings.empty());
}

TEST_F(McapStorageTest, AnInterruptionStopsTheRead) {
  Bytes data;
  data.record(0x04, channel(1, 0, "/data"));
  for (int i = 0; i < 10000; ++i) data.record(0x05, message(1, static_cast<uint64_t>(i), "m"));
  auto storage = open_mcap_storage(write(file(data)));
  ASSERT_TRUE(storage);
  const bool wants[] = {false};
  Collector collector;
  StopAfterFirstAsk stop;
  auto notes = (*storage)->read(wants, collector, &stop);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().code(), Status::Code::kInterrupted);
  EXPECT_LT(collector.seen.size(), 10000u);
  EXPECT_EQ(collector.seen.front().payload, "");
  EXPECT_EQ(collector.seen.front().size, 1u);
}

// A footer whose summary start lies inside the data section would end the data there: the file
// is read from the start, every message, with a warning.
TEST_F(McapStorageTest, ASummaryStartInsideTheDataSectionIsReadAsAWholeFile) {
  Bytes declarations;
  declarations.record(0x03, schema(1, "std_msgs/msg/Int32")).record(0x04, channel(1, 1, "/data"));
  Bytes messages;
  for (int i = 0; i < 4; ++i) messages.record(0x05, message(1, static_cast<uint64_t>(i), "m"));
  for (const size_t into : {size_t{0}, declarations.size() + 2 * (9 + 22 + 1)}) {
    Bytes whole;
    whole.raw(kMagicText).record(0x01, Bytes().str("ros2").str("test"));
    whole.raw(declarations).raw(messages).record(0x0F, Bytes().u32(0));
    whole.raw(declarations).record(0x0B, statistics(4, 1));
    whole.record(0x02, Bytes().u64(kDataStart + into).u64(0).u32(0)).raw(kMagicText);
    const Read read = read_all(whole);
    EXPECT_EQ(read.seen.size(), 4u) << into;
    ASSERT_EQ(read.notes.warnings.size(), 1u) << into;
    EXPECT_NE(read.notes.warnings[0].find("inside the data section; read from the start instead"),
              std::string::npos)
        << read.notes.warnings[0];
  }
}

TEST_F(McapStorageTest, AnEmptyCompressedChunkIsEmpty) {
  Bytes data;
  data.record(0x04, channel(1, 0, "/data"));
  for (const char* compression : {"zstd", "lz4"}) data.record(0x06, chunk(Bytes(), compression));
  data.record(0x05, message(1, 7, "after"));
  const Read read = read_all(file(data));
  ASSERT_EQ(read.seen.size(), 1u);
  EXPECT_EQ(read.seen[0].payload, "after");
  EXPECT_TRUE(read.notes.warnings.empty());
}

// A channel id declared again as another topic is read as first declared, and said so with the
// channel and both topics named, whether the file is read linearly or through its summary.
TEST_F(McapStorageTest, AChannelDeclaredAgainAsAnotherTopicIsNamed) {
  Bytes first;
  first.record(0x04, channel(1, 0, "/first")).record(0x04, channel(2, 0, "/two"));
  Bytes again;
  again.record(0x04, channel(1, 0, "/second")).record(0x04, channel(2, 0, "/two\xff"));
  Bytes data;
  data.raw(first).record(0x06, chunk(Bytes().raw(again).record(0x05, message(1, 1, "x"))));
  Bytes summary = first;
  const Bytes linear = file(data);
  const Bytes indexed = file(data, &summary);
  for (const Bytes* bytes : {&linear, &indexed}) {
    const Read read = read_all(*bytes);
    ASSERT_EQ(read.topics.size(), 2u);
    EXPECT_EQ(read.topics[0].name, "/first");
    ASSERT_EQ(read.seen.size(), 1u);
    ASSERT_EQ(read.notes.warnings.size(), 1u);
    EXPECT_NE(read.notes.warnings[0].find(
                  "channel 1 is declared as '/first' and again as '/second' (2 channels are "
                  "declared twice); each is read as first declared"),
              std::string::npos)
        << read.notes.warnings[0];
  }
}

// Records that are not messages are walked as long as messages are: the walk asks too, whether
// it scans the declarations, reads, or plans a read in parts.
TEST_F(McapStorageTest, AnInterruptionStopsAWalkOfRecordsThatAreNotMessages) {
  Bytes data;
  data.record(0x04, channel(1, 0, "/data"));
  for (int i = 0; i < 20000; ++i) data.record(0x0C, Bytes().str("meta").u32(0));
  data.record(0x05, message(1, 1, "m"));
  const std::string path = write(file(data));
  StopAfterFirstAsk stop;
  auto scanned = open_mcap_storage(path, &stop);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().code(), Status::Code::kInterrupted);

  auto storage = open_mcap_storage(path);
  ASSERT_TRUE(storage);
  const bool wants[] = {true};
  Collector collector;
  auto notes = (*storage)->read(wants, collector, &stop);
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().code(), Status::Code::kInterrupted);
  EXPECT_TRUE(collector.seen.empty());
}

// A first chunk that declares the channel and holds one message, then a "zstd" chunk whose
// compressed bytes are no zstd at all, its two messages in the message indexes. A read that
// wants no payload takes that chunk from its indexes where they can be trusted, and otherwise
// inflates it, which fails; a read of the payloads always inflates it.
TEST_F(McapStorageTest, AChunkWithoutWantedPayloadsIsTimedFromItsIndexesOnlyWhereTheyHold) {
  struct Case {
    const char* name;
    uint64_t first_offset;         // of the zstd chunk's first message, as its index states
    uint64_t stated_messages;      // in the statistics
    bool declared_in_first_chunk;  // else only in the summary: the declaration is never met
    bool from_indexes;
  };
  const uint64_t second = 31 + 5;  // the first message record of the zstd chunk: 5 data bytes
  const Case cases[] = {
      {"indexes that hold", 0, 3, true, true},
      {"a record before the first message", 4, 3, true, false},
      {"indexes short of the statistics", 0, 4, true, false},
      {"a declaration never met", 0, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes inner;
    if (c.declared_in_first_chunk) {
      inner.record(0x03, schema(1, "std_msgs/msg/Int32")).record(0x04, channel(1, 1, "/data"));
    }
    const uint64_t first_message_offset = inner.size();
    inner.record(0x05, message(1, 1, "a"));
    Bytes data;
    data.record(0x06, chunk(inner));
    const uint64_t first_chunk_length = data.size();
    const uint64_t first_index_offset = kDataStart + data.size();
    data.record(0x07, Bytes().u16(1).u32(16).u64(1).u64(first_message_offset));
    const uint64_t zstd_chunk_offset = kDataStart + data.size();
    const uint64_t stated_size = second + 31 + 7;  // then a message of 7 data bytes
    const Bytes garbage = Bytes().raw("not zstd at all");
    data.record(
        0x06,
        Bytes().u64(0).u64(0).u64(stated_size).u32(0).str("zstd").u64(garbage.size()).raw(garbage));
    const uint64_t zstd_chunk_length = kDataStart + data.size() - zstd_chunk_offset;
    const uint64_t zstd_index_offset = kDataStart + data.size();
    data.record(
        0x07,
        Bytes().u16(1).u32(32).u64(3).u64(c.first_offset + second).u64(2).u64(c.first_offset));
    const auto index = [](uint64_t offset, uint64_t length, uint64_t message_index,
                          std::string_view compression) {
      return Bytes()
          .u64(0)
          .u64(0)
          .u64(offset)
          .u64(length)
          .u32(10)
          .u16(1)
          .u64(message_index)
          .u64(0)
          .str(compression)
          .u64(0)
          .u64(0);
    };
    Bytes summary;
    summary.record(0x03, schema(1, "std_msgs/msg/Int32"))
        .record(0x04, channel(1, 1, "/data"))
        .record(0x08, index(kDataStart, first_chunk_length, first_index_offset, ""))
        .record(0x08, index(zstd_chunk_offset, zstd_chunk_length, zstd_index_offset, "zstd"))
        .record(0x0B, Bytes()
                          .u64(c.stated_messages)
                          .u16(1)
                          .u32(1)
                          .u32(0)
                          .u32(0)
                          .u32(2)
                          .u64(1)
                          .u64(3)
                          .u32(10)
                          .u16(1)
                          .u64(c.stated_messages));
    const std::string path = write(file(data, &summary));
    for (const bool wanted : {false, true}) {
      auto storage = open_mcap_storage(path);
      ASSERT_TRUE(storage) << storage.error().message();
      const bool wants[] = {wanted};
      Collector collector;
      auto notes = (*storage)->read(wants, collector, nullptr);
      if (wanted || !c.from_indexes) {
        ASSERT_FALSE(notes);
        EXPECT_NE(notes.error().message().find("does not decompress"), std::string::npos)
            << notes.error().message();
        continue;
      }
      ASSERT_TRUE(notes) << notes.error().message();
      const std::vector<Seen> expected = {{0, 1, "", 1}, {0, 2, "", 5}, {0, 3, "", 7}};
      EXPECT_EQ(collector.seen, expected);
    }
  }
}

}  // namespace
}  // namespace vantorel::adapters::mcap
