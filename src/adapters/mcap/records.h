// MCAP records: a file is magic, then records of (opcode u8, content length u64, content), then
// magic again. Integers are little-endian; strings and byte arrays carry a u32 length (a chunk's
// records a u64 one). Parsers take a record's content and return nullopt when it is shorter
// than its fields say; fields added after the known ones are ignored, as the format asks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::adapters::mcap {

enum class Opcode : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachment = 0x09,
  kAttachmentIndex = 0x0A,
  kStatistics = 0x0B,
  kMetadata = 0x0C,
  kMetadataIndex = 0x0D,
  kSummaryOffset = 0x0E,
  kDataEnd = 0x0F,
};

inline constexpr std::array<std::byte, 8> kMagic = {std::byte{0x89}, std::byte{'M'}, std::byte{'C'},
                                                    std::byte{'A'},  std::byte{'P'}, std::byte{'0'},
                                                    std::byte{'\r'}, std::byte{'\n'}};
inline constexpr size_t kRecordPrefixSize = 9;           // opcode + content length
inline constexpr size_t kFooterContentSize = 8 + 8 + 4;  // the footer never grows

struct Record {
  uint8_t opcode = 0;
  size_t offset = 0;  // of the opcode, within the walked bytes
  std::span<const std::byte> content;
};

// Walks the records of a byte range, never past its end.
class RecordWalker {
 public:
  enum class Step { kRecord, kEnd, kCut };  // kCut: the next record does not fit

  explicit RecordWalker(std::span<const std::byte> bytes, size_t position = 0)
      : bytes_(bytes), position_(position) {}

  Step next(Record& record);
  size_t position() const { return position_; }
  // Goes on from `position`, which must be where a record starts.
  void seek(size_t position) { position_ = position; }

 private:
  std::span<const std::byte> bytes_;
  size_t position_;
};

// Reads fields front to back. A read past the end fails once and for all: every later read
// gives zero or empty, and ok() says false.
class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}

  uint8_t u8() { return static_cast<uint8_t>(little_endian(1)); }
  uint16_t u16() { return static_cast<uint16_t>(little_endian(2)); }
  uint32_t u32() { return static_cast<uint32_t>(little_endian(4)); }
  uint64_t u64() { return little_endian(8); }
  std::span<const std::byte> bytes(uint64_t size);
  std::span<const std::byte> bytes_u32() { return bytes(u32()); }
  std::span<const std::byte> bytes_u64() { return bytes(u64()); }
  std::string_view string();
  std::span<const std::byte> rest();
  bool ok() const { return ok_; }
  bool at_end() const { return position_ >= bytes_.size(); }

 private:
  uint64_t little_endian(size_t width);
  std::span<const std::byte> bytes_;
  size_t position_ = 0;
  bool ok_ = true;
};

struct Header {
  std::string_view profile;
  std::string_view library;
};

struct Footer {
  uint64_t summary_start = 0;
  uint64_t summary_offset_start = 0;
  uint32_t summary_crc = 0;
};

struct Schema {
  uint16_t id = 0;
  std::string_view name;
  std::string_view encoding;
  std::span<const std::byte> data;  // the message definition
};

struct Channel {
  uint16_t id = 0;
  uint16_t schema_id = 0;
  std::string_view topic;
  std::string_view message_encoding;
  std::string_view offered_qos_profiles;  // from its metadata, where the recorder put them
};

struct Message {
  uint16_t channel_id = 0;
  uint64_t log_time = 0;
  std::span<const std::byte> data;
};

struct Chunk {
  uint64_t message_start_time = 0, message_end_time = 0;  // both 0 where the writer left them
  uint64_t uncompressed_size = 0;
  uint32_t uncompressed_crc = 0;
  std::string_view compression;
  std::span<const std::byte> records;
};

struct ChunkIndex {
  uint64_t message_start_time = 0, message_end_time = 0;
  uint64_t chunk_start_offset = 0;
  uint64_t chunk_length = 0;                         // of the whole record
  std::span<const std::byte> message_index_offsets;  // (u16 channel, u64 offset) pairs
  uint64_t message_index_length = 0;                 // of its records after the chunk
  std::string_view compression;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
};

// Where each message of one channel lies in its chunk's records, and its log time.
struct MessageIndex {
  uint16_t channel_id = 0;
  std::span<const std::byte> entries;  // (u64 log time, u64 offset) pairs
};

struct Statistics {
  uint64_t message_count = 0;
  uint32_t channel_count = 0;
  uint32_t chunk_count = 0;
  uint32_t attachment_count = 0;
  uint32_t metadata_count = 0;
  bool has_times = false;  // and the counts by channel
  uint64_t message_start_time = 0;
  uint64_t message_end_time = 0;
  std::vector<std::pair<uint16_t, uint64_t>> channel_message_counts;
};

struct AttachmentIndex {
  uint64_t log_time = 0;
  uint64_t data_size = 0;
  std::string_view name;
  std::string_view media_type;
};

struct MetadataIndex {
  uint64_t offset = 0;  // of its Metadata record
  uint64_t length = 0;
};

struct Metadata {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> entries;
};

std::optional<Header> parse_header(std::span<const std::byte> content);
std::optional<Footer> parse_footer(std::span<const std::byte> content);
std::optional<Schema> parse_schema(std::span<const std::byte> content);
std::optional<Channel> parse_channel(std::span<const std::byte> content);
std::optional<Chunk> parse_chunk(std::span<const std::byte> content);
std::optional<ChunkIndex> parse_chunk_index(std::span<const std::byte> content);
std::optional<MessageIndex> parse_message_index(std::span<const std::byte> content);
std::optional<Statistics> parse_statistics(std::span<const std::byte> content);
std::optional<AttachmentIndex> parse_attachment_index(std::span<const std::byte> content);
std::optional<MetadataIndex> parse_metadata_index(std::span<const std::byte> content);
std::optional<Metadata> parse_metadata(std::span<const std::byte> content);

// Messages are the hot path: no cursor.
inline std::optional<Message> parse_message(std::span<const std::byte> content) {
  constexpr size_t kFixed = 2 + 4 + 8 + 8;  // channel, sequence, log and publish times
  if (content.size() < kFixed) return std::nullopt;
  Message message;
  message.channel_id = static_cast<uint16_t>(std::to_integer<uint16_t>(content[0]) |
                                             (std::to_integer<uint16_t>(content[1]) << 8));
  for (size_t i = 0; i < 8; ++i) {
    message.log_time |= std::to_integer<uint64_t>(content[6 + i]) << (8 * i);
  }
  message.data = content.subspan(kFixed);
  return message;
}

}  // namespace vantorel::adapters::mcap
