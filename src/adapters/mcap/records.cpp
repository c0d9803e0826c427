#include "adapters/mcap/records.h"

namespace vantorel::adapters::mcap {

RecordWalker::Step RecordWalker::next(Record& record) {
  if (position_ >= bytes_.size()) return Step::kEnd;
  const size_t left = bytes_.size() - position_;
  if (left < kRecordPrefixSize) return Step::kCut;
  Cursor prefix(bytes_.subspan(position_, kRecordPrefixSize));
  const uint8_t opcode = prefix.u8();
  const uint64_t length = prefix.u64();
  if (length > left - kRecordPrefixSize) return Step::kCut;
  record.opcode = opcode;
  record.offset = position_;
  record.content = bytes_.subspan(position_ + kRecordPrefixSize, static_cast<size_t>(length));
  position_ += kRecordPrefixSize + static_cast<size_t>(length);
  return Step::kRecord;
}

uint64_t Cursor::little_endian(size_t width) {
  if (!ok_ || bytes_.size() - position_ < width) {
    ok_ = false;
    return 0;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= std::to_integer<uint64_t>(bytes_[position_ + i]) << (8 * i);
  }
  position_ += width;
  return value;
}

std::span<const std::byte> Cursor::bytes(uint64_t size) {
  if (!ok_ || bytes_.size() - position_ < size) {
    ok_ = false;
    return {};
  }
  const auto result = bytes_.subspan(position_, static_cast<size_t>(size));
  position_ += static_cast<size_t>(size);
  return result;
}

std::string_view Cursor::string() {
  const auto text = bytes_u32();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::span<const std::byte> Cursor::rest() {
  const auto result = bytes_.subspan(position_);
  position_ = bytes_.size();
  return result;
}

namespace {

template <class T>
std::optional<T> if_ok(const Cursor& cursor, T value) {
  if (!cursor.ok()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Header> parse_header(std::span<const std::byte> content) {
  Cursor cursor(content);
  Header header;
  header.profile = cursor.string();
  header.library = cursor.string();
  return if_ok(cursor, header);
}

std::optional<Footer> parse_footer(std::span<const std::byte> content) {
  Cursor cursor(content);
  Footer footer;
  footer.summary_start = cursor.u64();
  footer.summary_offset_start = cursor.u64();
  footer.summary_crc = cursor.u32();
  return if_ok(cursor, footer);
}

std::optional<Schema> parse_schema(std::span<const std::byte> content) {
  Cursor cursor(content);
  Schema schema;
  schema.id = cursor.u16();
  schema.name = cursor.string();
  schema.encoding = cursor.string();
  schema.data = cursor.bytes_u32();
  return if_ok(cursor, schema);
}

std::optional<Channel> parse_channel(std::span<const std::byte> content) {
  Cursor cursor(content);
  Channel channel;
  channel.id = cursor.u16();
  channel.schema_id = cursor.u16();
  channel.topic = cursor.string();
  channel.message_encoding = cursor.string();
  // The metadata map: a bad one costs the channel only its QoS profiles.
  Cursor metadata(cursor.bytes_u32());
  while (metadata.ok() && !metadata.at_end()) {
    const std::string_view key = metadata.string();
    const std::string_view value = metadata.string();
    if (metadata.ok() && key == "offered_qos_profiles") channel.offered_qos_profiles = value;
  }
  if (!metadata.ok()) channel.offered_qos_profiles = {};
  return if_ok(cursor, channel);
}

std::optional<Chunk> parse_chunk(std::span<const std::byte> content) {
  Cursor cursor(content);
  Chunk chunk;
  chunk.message_start_time = cursor.u64();
  chunk.message_end_time = cursor.u64();
  chunk.uncompressed_size = cursor.u64();
  chunk.uncompressed_crc = cursor.u32();
  chunk.compression = cursor.string();
  chunk.records = cursor.bytes_u64();
  return if_ok(cursor, chunk);
}

std::optional<ChunkIndex> parse_chunk_index(std::span<const std::byte> content) {
  Cursor cursor(content);
  ChunkIndex index;
  index.message_start_time = cursor.u64();
  index.message_end_time = cursor.u64();
  index.chunk_start_offset = cursor.u64();
  index.chunk_length = cursor.u64();
  index.message_index_offsets = cursor.bytes_u32();
  index.message_index_length = cursor.u64();
  index.compression = cursor.string();
  index.compressed_size = cursor.u64();
  index.uncompressed_size = cursor.u64();
  if (index.message_index_offsets.size() % (2 + 8) != 0) return std::nullopt;
  return if_ok(cursor, index);
}

std::optional<MessageIndex> parse_message_index(std::span<const std::byte> content) {
  Cursor cursor(content);
  MessageIndex index;
  index.channel_id = cursor.u16();
  index.entries = cursor.bytes_u32();
  if (index.entries.size() % (8 + 8) != 0) return std::nullopt;
  return if_ok(cursor, index);
}

std::optional<Statistics> parse_statistics(std::span<const std::byte> content) {
  Cursor cursor(content);
  Statistics statistics;
  statistics.message_count = cursor.u64();
  cursor.u16();  // schema count
  statistics.channel_count = cursor.u32();
  statistics.attachment_count = cursor.u32();
  statistics.metadata_count = cursor.u32();
  statistics.chunk_count = cursor.u32();
  if (cursor.ok() && cursor.at_end()) return statistics;  // written before the times were
  statistics.has_times = true;
  statistics.message_start_time = cursor.u64();
  statistics.message_end_time = cursor.u64();
  Cursor counts(cursor.bytes_u32());
  while (counts.ok() && !counts.at_end()) {
    const uint16_t channel = counts.u16();
    const uint64_t count = counts.u64();
    if (counts.ok()) statistics.channel_message_counts.emplace_back(channel, count);
  }
  if (!counts.ok()) return std::nullopt;
  return if_ok(cursor, statistics);
}

std::optional<AttachmentIndex> parse_attachment_index(std::span<const std::byte> content) {
  Cursor cursor(content);
  AttachmentIndex index;
  cursor.u64();  // offset and length of the attachment record
  cursor.u64();
  index.log_time = cursor.u64();
  cursor.u64();  // create time
  index.data_size = cursor.u64();
  index.name = cursor.string();
  index.media_type = cursor.string();
  return if_ok(cursor, index);
}

std::optional<MetadataIndex> parse_metadata_index(std::span<const std::byte> content) {
  Cursor cursor(content);
  MetadataIndex index;
  index.offset = cursor.u64();
  index.length = cursor.u64();
  cursor.string();  // name, as the record says it
  return if_ok(cursor, index);
}

std::optional<Metadata> parse_metadata(std::span<const std::byte> content) {
  Cursor cursor(content);
  Metadata metadata;
  metadata.name = cursor.string();
  Cursor entries(cursor.bytes_u32());
  while (entries.ok() && !entries.at_end()) {
    const std::string_view key = entries.string();
    const std::string_view value = entries.string();
    if (entries.ok()) metadata.entries.emplace_back(key, value);
  }
  if (!entries.ok()) return std::nullopt;
  return if_ok(cursor, metadata);
}

}  // namespace vantorel::adapters::mcap
