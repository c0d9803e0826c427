#include "adapters/mcap/mcap_storage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "adapters/compression.h"
#include "adapters/mcap/crc32.h"
#include "adapters/mcap/mapped_file.h"
#include "adapters/mcap/records.h"
#include "adapters/memory_budget.h"

namespace vantorel::adapters::mcap {
namespace {

constexpr uint32_t kNoTopic = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kInterruptionInterval = 4096;
// A chunk's stated uncompressed size bounds its output but is not trusted to allocate up front:
// the first buffer is at most this many times the compressed size, and grows with real output.
// ROS data compresses well (zero covariances, empty intensities); a guess that falls short
// costs a second pass and a window buffer.
constexpr uint64_t kFirstGuessRatio = 256;
// A read in parts: a few parts per reader, so that they share the work evenly, none much
// smaller than a few batches of small messages nor larger than kLargestPartBytes inflated.
constexpr size_t kPartsPerReader = 8;
constexpr size_t kFewestPartBytes = size_t{64} << 10;
// A message record is its opcode and length, channel id, sequence, log and publish times, data.
constexpr uint64_t kMessageRecordOverhead = kRecordPrefixSize + 2 + 4 + 8 + 8;
// Writers declare a channel in the chunk open when it is added, mostly the first one: a file
// whose declarations are not all met within this many chunks inflates every chunk it reads.
constexpr size_t kMostChunksHoldingDeclarations = 8;

bool is(const Record& record, Opcode opcode) {
  return record.opcode == static_cast<uint8_t>(opcode);
}

// Records a summary never holds: one that does starts before the data section ends.
bool data_section_only(const Record& record) {
  for (const Opcode opcode :
       {Opcode::kHeader, Opcode::kFooter, Opcode::kMessage, Opcode::kChunk, Opcode::kMessageIndex,
        Opcode::kAttachment, Opcode::kMetadata, Opcode::kDataEnd}) {
    if (is(record, opcode)) return true;
  }
  return false;
}

uint64_t first_guess(uint64_t compressed_size, uint64_t stated_size) {
  return std::min(stated_size, compressed_size * kFirstGuessRatio + (uint64_t{1} << 16));
}

// The most these compressed bytes can inflate to: a zstd RLE block turns 4 bytes into 128 KiB,
// an lz4 sequence gains at most 255 bytes a byte. A chunk stating more lies about its size, so
// the buffer reserves no more than this (it still grows if a codec ever does better).
uint64_t largest_inflation(std::string_view compression, uint64_t compressed_size) {
  constexpr uint64_t kZstdRatio = 32768;
  constexpr uint64_t kLz4Ratio = 256;
  const uint64_t ratio = compression == "lz4" ? kLz4Ratio : kZstdRatio;
  if (compressed_size > std::numeric_limits<uint64_t>::max() / ratio) {
    return std::numeric_limits<uint64_t>::max();
  }
  return compressed_size * ratio;
}

// A name read from the file, fit for a one-line message: short, and anything but printable
// ASCII written as \xNN.
std::string shown(std::string_view name) {
  constexpr size_t kLongest = 40;
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (const char c : name.substr(0, kLongest)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
  }
  if (name.size() > kLongest) out += "...";
  return out;
}

std::string at_byte(size_t offset) { return " at byte " + std::to_string(offset); }

// Asks the interruption every few thousand records of any kind and after every chunk: a file
// of records that are not messages takes as long to walk as one of messages.
class Asker {
 public:
  explicit Asker(const Interruption* interruption) : interruption_(interruption) {}
  bool stop_after_record() { return ++records_ % kInterruptionInterval == 0 && stop_now(); }
  bool stop_now() const { return interruption_ != nullptr && interruption_->requested(); }
  void set(const Interruption* interruption) { interruption_ = interruption; }

 private:
  const Interruption* interruption_;
  uint64_t records_ = 0;
};

// Channel ids declared again as something else: each is read as first declared, and one
// warning names the first of them and counts them all.
class Redeclarations {
 public:
  void note(uint16_t id, std::string what) {
    if (ids_.insert(id).second && first_.empty()) first_ = std::move(what);
  }
  void merge(const Redeclarations& other) {
    if (first_.empty()) first_ = other.first_;
    ids_.insert(other.ids_.begin(), other.ids_.end());
  }
  void warn(const std::string& path, std::vector<std::string>& warnings) const {
    if (ids_.empty()) return;
    std::string line = path + ": " + first_;
    if (ids_.size() > 1)
      line += " (" + std::to_string(ids_.size()) + " channels are declared twice)";
    warnings.push_back(line + "; each is read as first declared");
  }

 private:
  std::set<uint16_t> ids_;
  std::string first_;
};

// The schemas and channels a file declares, turned into topics. Channels of the same topic, type
// and encoding (several publishers) are one topic; topics are ordered by their first channel id,
// so that a file read through its summary and the same file read linearly agree.
class Catalog {
 public:
  void add(const Schema& schema) {
    if (schema.id != 0) {
      schema_names_.try_emplace(schema.id, schema.name);
      definitions_.try_emplace(
          schema.id, std::string(schema.encoding),
          std::string(reinterpret_cast<const char*>(schema.data.data()), schema.data.size()));
    }
  }
  void add(const Channel& channel) {
    const auto [it, added] = channels_.try_emplace(
        channel.id, ChannelEntry{channel.schema_id, std::string(channel.topic),
                                 std::string(channel.message_encoding),
                                 std::string(channel.offered_qos_profiles)});
    if (!added) check(channel, redeclared_);
  }
  const Redeclarations& redeclared() const { return redeclared_; }
  // A channel record met again (a chunk repeating what the summary declared) must say the same.
  void check(const Channel& channel, Redeclarations& redeclared) const {
    const auto it = channels_.find(channel.id);
    if (it == channels_.end()) return;
    const ChannelEntry& first = it->second;
    if (first.topic == channel.topic && first.schema_id == channel.schema_id &&
        first.encoding == channel.message_encoding) {
      return;
    }
    std::string what = "channel " + std::to_string(channel.id) + " is declared as '" +
                       shown(first.topic) + "' and again as '" + shown(channel.topic) + "'";
    if (first.topic == channel.topic) {
      what += " with another " +
              std::string(first.schema_id != channel.schema_id ? "schema" : "encoding");
    }
    redeclared.note(channel.id, std::move(what));
  }
  bool has_channel(uint16_t id) const { return channels_.contains(id); }
  // A channel names a schema not declared yet (a summary may repeat channels only).
  bool lacks_schemas() const {
    return std::ranges::any_of(channels_, [&](const auto& entry) {
      return entry.second.schema_id != 0 && !schema_names_.contains(entry.second.schema_id);
    });
  }
  size_t channel_count() const { return channels_.size(); }
  // Every schema and channel id declared, with schemas as (id | 0x10000) beside channels.
  std::set<uint32_t> declared_ids() const {
    std::set<uint32_t> ids;
    for (const auto& [id, name] : schema_names_) ids.insert(kSchemaIdBit | id);
    for (const auto& [id, channel] : channels_) ids.insert(id);
    return ids;
  }
  static constexpr uint32_t kSchemaIdBit = 0x10000;

  void build(std::vector<StoredTopic>& topics, std::vector<uint32_t>& topic_of_channel) const {
    std::map<std::tuple<std::string, std::string, std::string>, uint32_t> topic_by_key;
    topic_of_channel.assign(channels_.empty() ? 0 : size_t{channels_.rbegin()->first} + 1,
                            kNoTopic);
    for (const auto& [id, channel] : channels_) {
      const auto schema = schema_names_.find(channel.schema_id);
      std::string type = schema == schema_names_.end() ? std::string() : schema->second;
      auto key = std::make_tuple(channel.topic, type, channel.encoding);
      auto [it, inserted] = topic_by_key.try_emplace(std::move(key), topics.size());
      if (inserted) {
        topics.push_back({channel.topic, std::move(type), channel.encoding, {}, {}, {}});
        if (const auto definition = definitions_.find(channel.schema_id);
            definition != definitions_.end()) {
          topics.back().definition_encoding = definition->second.first;
          topics.back().definition = definition->second.second;
        }
      }
      // Several publishers' channels of one topic: the first that states its profiles.
      std::string& profiles = topics[it->second].offered_qos_profiles;
      if (profiles.empty()) profiles = channel.qos;
      topic_of_channel[id] = it->second;
    }
  }

 private:
  struct ChannelEntry {
    uint16_t schema_id;
    std::string topic;
    std::string encoding;
    std::string qos;
  };
  std::map<uint16_t, std::string> schema_names_;
  std::map<uint16_t, std::pair<std::string, std::string>> definitions_;  // encoding, text
  std::map<uint16_t, ChannelEntry> channels_;
  Redeclarations redeclared_;
};

// Gives the records of chunks, decompressed into one buffer that every chunk reuses.
// A chunk decompressed may hold at most `largest` bytes (its stated size is checked before
// anything is decompressed, its output never exceeds it).
class ChunkDecoder {
 public:
  ChunkDecoder(const std::string& path, uint64_t largest) : path_(path), largest_(largest) {}

  Result<std::span<const std::byte>> records(const Chunk& chunk, size_t offset, bool check_crc,
                                             const Interruption* interruption) {
    std::span<const std::byte> records;
    if (chunk.compression.empty()) {
      records = chunk.records;
    } else if (chunk.uncompressed_size == 0) {
      // Nothing to decompress: an empty chunk is empty whatever its compression.
    } else {
      if (chunk.uncompressed_size > largest_) {
        return std::unexpected(Status::unsupported(
            "the chunk" + at_byte(offset) + " of " + path_ + " inflates to " +
            size_text(chunk.uncompressed_size) + ", more than the " + size_text(largest_) +
            " a load may decompress at once (raise max_memory to read it)"));
      }
      const uint64_t guess = first_guess(chunk.records.size(), chunk.uncompressed_size);
      // Address space only, within the budget just checked: the buffer then grows in place,
      // never holding an old copy beside the new one, and pages count once written.
      buffer_.reserve(static_cast<size_t>(std::min(
          chunk.uncompressed_size, largest_inflation(chunk.compression, chunk.records.size()))));
      std::expected<void, Status> done;
      if (chunk.compression == "zstd") {
        done =
            zstd_.decompress(chunk.records, buffer_, guess, chunk.uncompressed_size, interruption);
      } else if (chunk.compression == "lz4") {
        done = lz4_decompress(chunk.records, buffer_, guess, chunk.uncompressed_size, interruption);
      } else {
        return std::unexpected(Status::unsupported("the chunk" + at_byte(offset) + " of " + path_ +
                                                   " uses an unknown compression '" +
                                                   shown(chunk.compression) + "'"));
      }
      if (!done && done.error().code() == Status::Code::kInterrupted) {
        return std::unexpected(std::move(done.error()));
      }
      if (!done) {
        return std::unexpected(done.error().within("the chunk" + at_byte(offset) + " of " + path_ +
                                                   " does not decompress: "));
      }
      records = buffer_;
    }
    if (records.size() != chunk.uncompressed_size) {
      return std::unexpected(
          Status::corrupt("the chunk" + at_byte(offset) + " of " + path_ + " holds " +
                          std::to_string(records.size()) + " bytes of records, not the " +
                          std::to_string(chunk.uncompressed_size) + " it states"));
    }
    if (check_crc && chunk.uncompressed_crc != 0 && crc32(records) != chunk.uncompressed_crc) {
      return std::unexpected(Status::corrupt("the chunk" + at_byte(offset) + " of " + path_ +
                                             " fails its CRC check (the file is corrupt)"));
    }
    return records;
  }

 private:
  const std::string& path_;
  uint64_t largest_;
  ZstdDecompressor zstd_;
  std::vector<std::byte> buffer_;
};

// Pages of the mapped file a reader is done with, dropped in runs of a few megabytes: each
// release makes every core running the process flush its TLB, so that one a chunk costs more
// than reading the chunk. Runs follow the reader forwards over its own records; a jump (to
// its next part) ends one. A page dropped too soon is only read again from the page cache.
class ReleaseRun {
 public:
  ReleaseRun() = default;
  ReleaseRun(const ReleaseRun&) = delete;
  ReleaseRun& operator=(const ReleaseRun&) = delete;
  // The run left at the end stays mapped until the file is: never released after it might be.
  ~ReleaseRun() = default;

  void add(std::span<const std::byte> range) {
    const std::byte* begin = range.data();
    if (begin_ != nullptr && (begin < end_ || begin - end_ > kLongestGap)) flush();
    if (begin_ == nullptr) begin_ = begin;
    end_ = begin + range.size();
    if (end_ - begin_ >= kRun) flush();
  }

 private:
  static constexpr ptrdiff_t kRun = ptrdiff_t{4} << 20;
  static constexpr ptrdiff_t kLongestGap = ptrdiff_t{1} << 20;  // a chunk's message indexes

  void flush() {
    if (begin_ != nullptr) MappedFile::release({begin_, end_});
    begin_ = end_ = nullptr;
  }

  const std::byte* begin_ = nullptr;
  const std::byte* end_ = nullptr;
};

// Where the messages are and what the file declares, found when the file is opened.
struct Layout {
  size_t data_start = 0;  // the first record after the Header
  // Indexed files: the data section ends where the summary starts, and the summary's
  // statistics say how many messages to expect.
  std::optional<size_t> summary_start;
  size_t summary_end = 0;
  std::optional<uint64_t> stated_message_count;
  // A file whose footer and closing magic are whole was not cut short, whatever its summary.
  bool footer_whole = false;
  uint64_t chunk_budget = 0;  // the bytes of every reader's decompressed chunk together
  std::vector<std::string> warnings;
};

std::unexpected<Status> malformed(const std::string& path, std::string_view what, size_t offset) {
  return std::unexpected(
      Status::corrupt("malformed " + std::string(what) + at_byte(offset) + " of " + path));
}

// Reads the footer and the summary it points to into `catalog`; nullopt (and the reason, when
// the file has a summary that does not hold) when the file must be read linearly.
std::optional<size_t> read_summary(const MappedFile& mapped, Layout& layout, Catalog& catalog,
                                   std::string& unusable) {
  const std::span<const std::byte> file = mapped.bytes();
  const size_t data_start = layout.data_start;
  constexpr size_t kFooterRecordSize = kRecordPrefixSize + kFooterContentSize;
  if (file.size() < data_start + kFooterRecordSize + kMagic.size()) return std::nullopt;
  const auto tail_magic = file.last(kMagic.size());
  if (!std::ranges::equal(tail_magic, kMagic)) return std::nullopt;
  const size_t footer_start = file.size() - kMagic.size() - kFooterRecordSize;
  Record footer_record;
  RecordWalker footer_walker(file.first(file.size() - kMagic.size()), footer_start);
  if (footer_walker.next(footer_record) != RecordWalker::Step::kRecord ||
      !is(footer_record, Opcode::kFooter) || footer_record.content.size() != kFooterContentSize) {
    unusable = "its footer is malformed";
    return std::nullopt;
  }
  const Footer footer = *parse_footer(footer_record.content);
  layout.footer_whole = true;
  if (footer.summary_start == 0) return std::nullopt;  // written without a summary
  if (footer.summary_start < data_start || footer.summary_start > footer_start ||
      (footer.summary_offset_start != 0 && (footer.summary_offset_start < footer.summary_start ||
                                            footer.summary_offset_start > footer_start))) {
    unusable = "its footer points outside the file";
    return std::nullopt;
  }
  const auto summary_start = static_cast<size_t>(footer.summary_start);
  if (footer.summary_crc != 0) {
    // Covers the summary, the summary offsets and the footer up to its CRC field.
    const size_t covered_end = footer_start + kRecordPrefixSize + 8 + 8;
    if (crc32(file.subspan(summary_start, covered_end - summary_start)) != footer.summary_crc) {
      unusable = "its summary fails its CRC check";
      return std::nullopt;
    }
  }
  const size_t summary_end = footer.summary_offset_start != 0
                                 ? static_cast<size_t>(footer.summary_offset_start)
                                 : footer_start;
  layout.summary_end = summary_end;
  RecordWalker walker(file.first(summary_end), summary_start);
  Record record;
  std::vector<ChunkIndex> chunk_indexes;
  std::optional<Statistics> statistics;
  RecordWalker::Step step = RecordWalker::Step::kEnd;
  while ((step = walker.next(record)) == RecordWalker::Step::kRecord) {
    if (data_section_only(record)) {
      unusable = "its footer says the summary starts" + at_byte(summary_start) +
                 ", inside the data section";
      return std::nullopt;
    }
    bool parsed = true;
    if (is(record, Opcode::kSchema)) {
      const auto schema = parse_schema(record.content);
      if (schema) catalog.add(*schema);
      parsed = schema.has_value();
    } else if (is(record, Opcode::kChannel)) {
      const auto channel = parse_channel(record.content);
      if (channel) catalog.add(*channel);
      parsed = channel.has_value();
    } else if (is(record, Opcode::kChunkIndex)) {
      auto index = parse_chunk_index(record.content);
      if (index) chunk_indexes.push_back(*index);
      parsed = index.has_value();
    } else if (is(record, Opcode::kStatistics)) {
      statistics = parse_statistics(record.content);
      parsed = statistics.has_value();
    }
    if (!parsed) {
      unusable = "its summary holds a malformed record";
      return std::nullopt;
    }
  }
  if (step == RecordWalker::Step::kCut) {
    unusable = "its summary is cut short";
    return std::nullopt;
  }
  // The chunk indexes must point at chunks of the data section. A summary that does not
  // repeat every channel (writers may leave them out) is whole but cannot name the topics.
  // Each chunk's prefix is read, not mapped: a fault there maps the pages around it too, which
  // costs a slice more than the chunks it reads.
  // With the prefix come the chunk's own times, which a slice skips it by: an index stating
  // others would leave out messages a full read gives.
  constexpr size_t kTimes = 16;
  for (const ChunkIndex& index : chunk_indexes) {
    const uint64_t start = index.chunk_start_offset;
    std::array<std::byte, kRecordPrefixSize + kTimes> prefix{};
    const bool inside = start >= data_start && start <= summary_start &&
                        summary_start - start >= prefix.size() &&
                        mapped.copy_out(static_cast<size_t>(start), prefix);
    Cursor fields(prefix);
    const uint8_t opcode = fields.u8();
    const uint64_t length = fields.u64();
    if (!inside || opcode != static_cast<uint8_t>(Opcode::kChunk) ||
        length > summary_start - start - kRecordPrefixSize ||
        length + kRecordPrefixSize != index.chunk_length || length < kTimes) {
      unusable = "a chunk index points at no chunk";
      return std::nullopt;
    }
    const uint64_t first = fields.u64(), last = fields.u64();
    if ((index.message_start_time != 0 || index.message_end_time != 0) &&
        (index.message_start_time != first || index.message_end_time != last)) {
      unusable = "a chunk index states other times than its chunk";
      return std::nullopt;
    }
    for (size_t at = 0; at < index.message_index_offsets.size(); at += 10) {
      Cursor entry(index.message_index_offsets.subspan(at, 10));
      if (!catalog.has_channel(entry.u16())) return std::nullopt;
    }
  }
  if (statistics) {
    if (statistics->channel_count != catalog.channel_count()) return std::nullopt;
    layout.stated_message_count = statistics->message_count;
  }
  if (catalog.channel_count() == 0 && (!statistics || statistics->message_count != 0)) {
    return std::nullopt;  // a summary without channels cannot name the topics
  }
  return summary_start;
}

// Collects the schemas and channels of a file read linearly: those of the data section and
// of its chunks, up to where the file ends or is cut. `until_named`: stops once every channel
// has its schema (a summary gave the channels).
Result<void> scan_declarations(std::span<const std::byte> file, size_t data_start,
                               const std::string& path, Catalog& catalog,
                               const Interruption* interruption, uint64_t chunk_budget,
                               bool until_named = false) {
  ChunkDecoder decoder(path, chunk_budget);
  Asker asker(interruption);
  bool named = false;
  auto declare = [&](const Record& record) {
    if (is(record, Opcode::kSchema)) {
      if (const auto schema = parse_schema(record.content)) catalog.add(*schema);
      named = until_named && !catalog.lacks_schemas();
    } else if (is(record, Opcode::kChannel)) {
      if (const auto channel = parse_channel(record.content)) catalog.add(*channel);
    }
  };
  RecordWalker walker(file, data_start);
  Record record;
  while (!named && walker.next(record) == RecordWalker::Step::kRecord) {
    if (asker.stop_after_record()) return std::unexpected(Status::interrupted());
    if (is(record, Opcode::kDataEnd) || is(record, Opcode::kFooter)) break;
    if (!is(record, Opcode::kChunk)) {
      declare(record);
      continue;
    }
    const auto chunk = parse_chunk(record.content);
    if (!chunk) return malformed(path, "chunk", record.offset);
    auto records = decoder.records(*chunk, record.offset, /*check_crc=*/false, interruption);
    if (!records) return std::unexpected(std::move(records.error()));
    if (asker.stop_now()) return std::unexpected(Status::interrupted());
    RecordWalker inner(*records);
    Record inner_record;
    while (!named && inner.next(inner_record) == RecordWalker::Step::kRecord) {
      if (asker.stop_after_record()) return std::unexpected(Status::interrupted());
      declare(inner_record);
    }
  }
  return {};
}

class McapStorage final : public MessageStorage {
 public:
  McapStorage(std::string path, MappedFile file, Layout layout, Catalog catalog,
              const Interruption* interruption)
      : path_(std::move(path)),
        file_(std::move(file)),
        layout_(std::move(layout)),
        catalog_(std::move(catalog)),
        opening_interruption_(interruption) {
    catalog_.build(topics_, topic_of_channel_);
  }

  std::string_view storage_id() const override { return "mcap"; }
  const std::vector<StoredTopic>& topics() const override { return topics_; }

  std::optional<StorageSummary> summary() const override {
    if (!layout_.summary_start) return std::nullopt;
    const std::span<const std::byte> bytes = file_.bytes();
    StorageSummary summary;
    summary.topics.resize(topics_.size());
    RecordWalker header_walker(bytes, kMagic.size());
    Record record;
    if (header_walker.next(record) == RecordWalker::Step::kRecord && is(record, Opcode::kHeader)) {
      if (const auto header = parse_header(record.content)) {
        summary.library = header->library;
        summary.profile = header->profile;
      }
    }
    std::optional<Statistics> statistics;
    std::vector<MetadataIndex> metadata_indexes;
    std::vector<ChunkIndex> chunk_indexes;
    RecordWalker walker(bytes.first(layout_.summary_end), *layout_.summary_start);
    while (walker.next(record) == RecordWalker::Step::kRecord) {
      if (is(record, Opcode::kStatistics)) {
        statistics = parse_statistics(record.content);
      } else if (is(record, Opcode::kChunkIndex)) {
        const auto index = parse_chunk_index(record.content);
        if (!index) return std::nullopt;
        chunk_indexes.push_back(*index);
        auto chunks = std::ranges::find(summary.chunks, index->compression,
                                        &StorageSummary::Chunks::compression);
        if (chunks == summary.chunks.end()) {
          chunks = summary.chunks.insert(summary.chunks.end(),
                                         {std::string(index->compression), 0, 0, 0});
        }
        ++chunks->count;
        chunks->compressed_bytes += index->compressed_size;
        chunks->uncompressed_bytes += index->uncompressed_size;
      } else if (is(record, Opcode::kAttachmentIndex)) {
        if (const auto index = parse_attachment_index(record.content)) {
          summary.attachments.push_back({std::string(index->name), std::string(index->media_type),
                                         static_cast<int64_t>(index->log_time), index->data_size});
        }
      } else if (is(record, Opcode::kMetadataIndex)) {
        if (const auto index = parse_metadata_index(record.content)) {
          metadata_indexes.push_back(*index);
        }
      }
    }
    // Every count must come from the statistics, and add up to its total.
    if (!statistics || !statistics->has_times) return std::nullopt;
    uint64_t counted = 0;
    for (const auto& [channel, count] : statistics->channel_message_counts) {
      if (channel >= topic_of_channel_.size() || topic_of_channel_[channel] == kNoTopic) {
        return std::nullopt;
      }
      summary.topics[topic_of_channel_[channel]].count += count;
      counted += count;
    }
    if (counted != statistics->message_count) return std::nullopt;
    summary.message_count = statistics->message_count;
    if (summary.message_count != 0) {
      summary.start_ns = static_cast<int64_t>(statistics->message_start_time);
      summary.end_ns = static_cast<int64_t>(statistics->message_end_time);
    }
    if (auto sizes = indexed_sizes(chunk_indexes, *statistics)) {
      for (size_t topic = 0; topic < topics_.size(); ++topic) {
        summary.topics[topic].bytes = (*sizes)[topic];
      }
    }
    for (const MetadataIndex& index : metadata_indexes) {
      if (index.offset >= bytes.size()) continue;
      RecordWalker at(bytes, static_cast<size_t>(index.offset));
      if (at.next(record) != RecordWalker::Step::kRecord || !is(record, Opcode::kMetadata)) {
        continue;
      }
      if (const auto metadata = parse_metadata(record.content)) {
        auto& entry = summary.metadata.emplace_back();
        entry.name = metadata->name;
        for (const auto& [key, value] : metadata->entries) entry.entries.emplace_back(key, value);
      }
    }
    return summary;
  }

  // Each topic's payload bytes from the message indexes, as a read that wants no payload
  // takes them: a message runs to the next one indexed in its chunk (the last to the chunk's
  // end), less its record's header. The chunks up to the last declaration are walked, as
  // they may hold declarations between messages. None where the indexes miss a message the
  // statistics count or do not tile a chunk as messages alone would.
  std::optional<std::vector<uint64_t>> indexed_sizes(std::span<const ChunkIndex> chunks,
                                                     const Statistics& statistics) const {
    std::vector<uint64_t> sizes(topics_.size(), 0);
    std::map<uint16_t, uint64_t> indexed_counts;
    const auto add = [&](uint16_t channel, uint64_t bytes) {
      if (channel >= topic_of_channel_.size() || topic_of_channel_[channel] == kNoTopic) {
        return false;
      }
      sizes[topic_of_channel_[channel]] += bytes;
      return true;
    };
    bool known = true;
    const auto declared = declarations_end([&](const Record& record) {
      if (!is(record, Opcode::kMessage)) return;
      const auto message = parse_message(record.content);
      known = known && message && add(message->channel_id, message->data.size());
    });
    if (!declared || !known) return std::nullopt;
    std::vector<std::pair<uint64_t, uint16_t>> messages;  // offset in the chunk, channel
    std::vector<std::byte> indexes;
    for (const ChunkIndex& chunk : chunks) {
      messages.clear();
      // A chunk's message indexes follow it: one read each rather than a page fault or two
      // of the mapping for every chunk (35 ms for 3,000 chunks, most of it mapping pages).
      const uint64_t first = chunk.chunk_start_offset + chunk.chunk_length;
      indexes.resize(chunk.message_index_length < (uint64_t{1} << 24)
                         ? static_cast<size_t>(chunk.message_index_length)
                         : 0);
      if (first < chunk.chunk_start_offset || !file_.copy_out(first, indexes)) indexes.clear();
      bool whole = true;
      for_each_index_of(chunk, [&](uint16_t channel, uint64_t offset) {
        const auto index = offset >= first && offset - first < indexes.size()
                               ? message_index_in(indexes, offset - first, channel)
                               : message_index_at(offset, channel);
        whole = whole && index.has_value();
        if (!index) return;
        indexed_counts[channel] += index->entries.size() / 16;
        for (size_t at = 8; at + 8 <= index->entries.size(); at += 16) {
          Cursor entry(index->entries.subspan(at, 8));
          messages.emplace_back(entry.u64(), channel);
        }
      });
      if (!whole) return std::nullopt;
      if (chunk.chunk_start_offset < *declared || messages.empty()) continue;  // walked
      std::ranges::sort(messages);
      for (size_t i = 0; i < messages.size(); ++i) {
        const uint64_t start = messages[i].first;
        const uint64_t end =
            i + 1 < messages.size() ? messages[i + 1].first : chunk.uncompressed_size;
        if ((i == 0 && start != 0) || end < start || end - start < kMessageRecordOverhead ||
            !add(messages[i].second, end - start - kMessageRecordOverhead)) {
          return std::nullopt;
        }
      }
    }
    if (!counts_agree(statistics, std::move(indexed_counts))) return std::nullopt;
    return sizes;
  }

  Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    plan_indexed_chunks(wants_payload);
    chunks_taken_from_indexes_.store(0, std::memory_order_relaxed);
    Reading reading(wants_payload, &visitor, interruption, path_, layout_.chunk_budget);
    ReadNotes notes;
    notes.warnings = layout_.warnings;
    const std::span<const std::byte> bytes = file_.bytes();
    const std::span<const std::byte> data =
        layout_.summary_start ? bytes.first(*layout_.summary_start) : bytes;
    RecordWalker walker(data, layout_.data_start);
    Record record;
    RecordWalker::Step step = RecordWalker::Step::kEnd;
    bool data_ended = false;
    StopFinder stops(slice_ ? std::span<const SeekStop>(seek_stops_) : std::span<const SeekStop>());
    while (!data_ended) {
      const SeekStop* at_chunk = stops.at(walker.position());
      if (at_chunk != nullptr && !at_chunk->read) {
        walker.seek(static_cast<size_t>(at_chunk->resume));
        continue;
      }
      if ((step = walker.next(record)) != RecordWalker::Step::kRecord) break;
      data_ended = is(record, Opcode::kDataEnd) || is(record, Opcode::kFooter);
      auto done = dispatch(reading, record);
      if (!done) return std::unexpected(std::move(done.error()));
      if (at_chunk != nullptr) walker.seek(static_cast<size_t>(at_chunk->resume));
    }
    if (layout_.footer_whole) {
      // A whole file whose records run past the data section is damaged, not cut short.
      if (!data_ended && step == RecordWalker::Step::kCut) {
        return malformed(path_, "record", walker.position());
      }
    } else {
      note_unread_tail(walker, data_ended ? std::optional<Record>(record) : std::nullopt, notes);
    }
    notes.chunk_compression = std::move(reading.chunk_compression);
    note_counts(reading.messages, reading.unknown_channel_messages, reading.redeclared, notes);
    return notes;
  }

  std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> wants_payload,
                                            size_t readers) override;

  bool reads_slice_in_parts() const override { return true; }

  uint64_t chunks_taken_from_indexes() const override {
    return chunks_taken_from_indexes_.load(std::memory_order_relaxed);
  }

  // Chunks are skipped by their times (the chunk's own, or its index's) and, where the summary
  // lists the channels of each chunk, by their topics.
  void skip_outside(const ReadSlice& slice) override {
    slice_ = slice;
    skipped_chunks_.clear();
    seek_stops_.clear();
    if (!layout_.summary_start) return;
    std::vector<ChunkIndex> chunks;
    bool all_parsed = true;
    RecordWalker walker(file_.bytes().first(layout_.summary_end), *layout_.summary_start);
    Record record;
    while (walker.next(record) == RecordWalker::Step::kRecord) {
      if (!is(record, Opcode::kChunkIndex)) continue;
      const auto index = parse_chunk_index(record.content);
      all_parsed = all_parsed && index.has_value();
      if (!index) continue;
      chunks.push_back(*index);
      bool wanted = index->message_index_offsets.empty();  // channels unknown: read it
      for (size_t at = 0; !wanted && at < index->message_index_offsets.size(); at += 10) {
        const uint16_t channel = Cursor(index->message_index_offsets.subspan(at, 10)).u16();
        wanted = channel < topic_of_channel_.size() && topic_of_channel_[channel] != kNoTopic &&
                 topic_of_channel_[channel] < slice.topics.size() &&
                 slice.topics[topic_of_channel_[channel]];
      }
      if (!wanted || misses(index->message_start_time, index->message_end_time)) {
        skipped_chunks_.insert(index->chunk_start_offset);
      }
    }
    if (all_parsed) plan_seek(std::move(chunks));
  }

 private:
  // Stated times that say no message of a chunk falls inside the slice. Both 0 says nothing.
  bool misses(uint64_t first, uint64_t last) const {
    if (!slice_ || (first == 0 && last == 0) || first > last) return false;
    return !slice_->overlaps(static_cast<int64_t>(first), static_cast<int64_t>(last));
  }

  // Where a sliced read jumps: from a chunk's start (read or not) to `resume`, the next chunk
  // where only the chunk's message indexes lie between, else the chunk's end. The records
  // jumped over are those a walk would pass without reading, and none of their pages is
  // touched; what else lies between chunks is walked as ever.
  struct SeekStop {
    uint64_t start;
    uint64_t resume;
    bool read;
  };

  // The stop where a walk going forwards stands, if any.
  class StopFinder {
   public:
    explicit StopFinder(std::span<const SeekStop> stops) : stops_(stops) {}
    const SeekStop* at(size_t position) {
      while (next_ < stops_.size() && stops_[next_].start < position) ++next_;
      if (next_ == stops_.size() || stops_[next_].start != position) return nullptr;
      return &stops_[next_];
    }

   private:
    std::span<const SeekStop> stops_;
    size_t next_ = 0;  // the first stop not behind the walk
  };

  // Chunk indexes that overlap or repeat a chunk leave the read to the walk.
  void plan_seek(std::vector<ChunkIndex> chunks) {
    std::ranges::sort(chunks, {}, &ChunkIndex::chunk_start_offset);
    std::vector<SeekStop> stops;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const ChunkIndex& chunk = chunks[i];
      const uint64_t end = chunk.chunk_start_offset + chunk.chunk_length;
      const uint64_t next = i + 1 < chunks.size() ? chunks[i + 1].chunk_start_offset : end;
      if (next < end) return;
      uint64_t first_index = std::numeric_limits<uint64_t>::max();
      bool inside = true;
      for_each_index_of(chunk, [&](uint16_t, uint64_t offset) {
        first_index = std::min(first_index, offset);
        inside = inside && offset >= end && offset < next;
      });
      const bool indexes_alone =
          next == end || (first_index == end && inside && chunk.message_index_length == next - end);
      stops.push_back({chunk.chunk_start_offset, indexes_alone ? next : end,
                       !skipped_chunks_.contains(chunk.chunk_start_offset)});
    }
    seek_stops_ = std::move(stops);
  }

  class Parts;
  friend class Parts;

  struct IndexedMessage {
    uint64_t offset;  // in the chunk's records
    uint64_t time_ns;
    uint16_t channel;
  };

  struct Reading {
    Reading(std::span<const bool> wants, MessageVisitor* to, const Interruption* asked,
            const std::string& path, uint64_t largest_chunk)
        : wants_payload(wants),
          visitor(to),
          interruption(asked),
          asker(asked),
          decoder(path, largest_chunk) {}
    std::span<const bool> wants_payload;
    MessageVisitor* visitor;
    const Interruption* interruption;
    Asker asker;
    ChunkDecoder decoder;
    uint64_t messages = 0;
    uint64_t unknown_channel_messages = 0;
    std::string chunk_compression;  // of the first compressed chunk
    Redeclarations redeclared;      // in the data section, against the summary
    // The messages of a chunk taken from its indexes, ordered by their offset there.
    std::vector<IndexedMessage> indexed;
    // Uncompressed chunks read, whose payloads decoders may still be reading in place.
    std::deque<std::span<const std::byte>> held;
    uint64_t held_bytes = 0;
    ReleaseRun released;
  };

  // A message index of the data section, at `offset`, for `channel`; none if it is not one.
  std::optional<MessageIndex> message_index_at(uint64_t offset, uint16_t channel) const {
    const std::span<const std::byte> data = file_.bytes().first(*layout_.summary_start);
    if (offset < layout_.data_start || offset >= data.size()) return std::nullopt;
    return message_index_in(data, static_cast<size_t>(offset), channel);
  }

  // The message index for `channel` at `position` of `bytes`; none if it is not one.
  static std::optional<MessageIndex> message_index_in(std::span<const std::byte> bytes,
                                                      size_t position, uint16_t channel) {
    RecordWalker walker(bytes, position);
    Record record;
    if (walker.next(record) != RecordWalker::Step::kRecord || !is(record, Opcode::kMessageIndex)) {
      return std::nullopt;
    }
    auto index = parse_message_index(record.content);
    if (!index || index->channel_id != channel) return std::nullopt;
    return index;
  }

  // Whether the message indexes count, channel by channel, what the statistics count.
  static bool counts_agree(const Statistics& statistics,
                           std::map<uint16_t, uint64_t> indexed_counts) {
    for (const auto& [channel, count] : statistics.channel_message_counts) {
      const auto it = indexed_counts.find(channel);
      if (count != (it == indexed_counts.end() ? 0 : it->second)) return false;
      if (it != indexed_counts.end()) indexed_counts.erase(it);
    }
    return indexed_counts.empty();  // else indexed channels the statistics do not count
  }

  static void for_each_index_of(const ChunkIndex& chunk, auto&& take) {
    for (size_t at = 0; at < chunk.message_index_offsets.size(); at += 10) {
      Cursor entry(chunk.message_index_offsets.subspan(at, 10));
      const uint16_t channel = entry.u16();
      take(channel, entry.u64());
    }
  }

  // Which compressed chunks hold messages only, each of them in the chunk's message indexes:
  // a read that wants none of their payloads takes their times there, and their sizes from
  // the distance to the next message's offset, without inflating them. Writers put a channel
  // into the chunk open when it is added, so the chunks up to where the last of the file's
  // declarations lies (found by inflating the first chunks) are read whole; so is every chunk
  // of a file whose indexes do not add up to the counts of its summary.
  void plan_indexed_chunks(std::span<const bool> wants_payload) {
    const bool wants_all = wants_payload.size() >= topics_.size() &&
                           std::ranges::all_of(wants_payload, [](bool wanted) { return wanted; });
    if (indexes_planned_ || wants_all) return;
    indexes_planned_ = true;
    if (!layout_.summary_start || !may_take_from_indexes(wants_payload)) return;
    const std::span<const std::byte> bytes = file_.bytes();
    std::map<uint64_t, ChunkIndex> compressed;
    std::map<uint16_t, uint64_t> indexed_counts;
    std::optional<Statistics> statistics;
    RecordWalker summary(bytes.first(layout_.summary_end), *layout_.summary_start);
    Record record;
    while (summary.next(record) == RecordWalker::Step::kRecord) {
      if (is(record, Opcode::kStatistics)) statistics = parse_statistics(record.content);
      if (!is(record, Opcode::kChunkIndex)) continue;
      const auto index = parse_chunk_index(record.content);
      if (!index) return;
      bool whole = true;
      for_each_index_of(*index, [&](uint16_t channel, uint64_t offset) {
        const auto message_index = message_index_at(offset, channel);
        whole = whole && message_index.has_value();
        if (message_index) indexed_counts[channel] += message_index->entries.size() / 16;
      });
      if (!whole) return;
      if (!index->compression.empty() && !index->message_index_offsets.empty()) {
        compressed.emplace(index->chunk_start_offset, *index);
      }
    }
    if (compressed.empty() || !statistics || !statistics->has_times) return;
    if (!counts_agree(*statistics, std::move(indexed_counts))) return;

    const auto declared = declarations_end([](const Record&) {});
    if (!declared) return;
    compressed.erase(compressed.begin(), compressed.lower_bound(*declared));
    indexed_chunks_ = std::move(compressed);
  }

  // Walks the data section from its start until every declaration of the summary was met,
  // outside chunks or in the first chunks (inflated), handing `inside` each record of those
  // chunks; the position after the last chunk walked. None where a chunk holds records other
  // than messages and declarations, or the declarations are not all met within the first
  // kMostChunksHoldingDeclarations chunks.
  std::optional<size_t> declarations_end(auto&& inside) const {
    std::set<uint32_t> undeclared = catalog_.declared_ids();
    auto declare = [&](const Record& declaration) {
      if (is(declaration, Opcode::kSchema)) {
        if (const auto schema = parse_schema(declaration.content)) {
          undeclared.erase(Catalog::kSchemaIdBit | schema->id);
        }
      } else if (is(declaration, Opcode::kChannel)) {
        if (const auto channel = parse_channel(declaration.content)) undeclared.erase(channel->id);
      }
    };
    const std::span<const std::byte> bytes = file_.bytes();
    ChunkDecoder decoder(path_, layout_.chunk_budget);
    size_t chunks_inflated = 0;
    Record record;
    RecordWalker walker(bytes.first(*layout_.summary_start), layout_.data_start);
    while (!undeclared.empty() && walker.next(record) == RecordWalker::Step::kRecord) {
      if (is(record, Opcode::kDataEnd)) return std::nullopt;
      if (!is(record, Opcode::kChunk)) {
        declare(record);
        continue;
      }
      const auto chunk = parse_chunk(record.content);
      if (!chunk || ++chunks_inflated > kMostChunksHoldingDeclarations) return std::nullopt;
      const auto records = decoder.records(*chunk, record.offset, /*check_crc=*/true, nullptr);
      if (!records) return std::nullopt;
      RecordWalker inner(*records);
      Record inner_record;
      while (inner.next(inner_record) == RecordWalker::Step::kRecord) {
        // Anything else in a chunk would be counted in a message's size.
        if (!is(inner_record, Opcode::kMessage) && !is(inner_record, Opcode::kSchema) &&
            !is(inner_record, Opcode::kChannel)) {
          return std::nullopt;
        }
        declare(inner_record);
        inside(inner_record);
      }
    }
    if (!undeclared.empty()) return std::nullopt;
    return walker.position();
  }

  // Whether a compressed chunk the read does not skip holds none of the payloads it wants: the
  // checks of plan_indexed_chunks() touch every message index of the file, which costs a slice
  // more than its own chunks.
  bool may_take_from_indexes(std::span<const bool> wants_payload) const {
    RecordWalker summary(file_.bytes().first(layout_.summary_end), *layout_.summary_start);
    Record record;
    while (summary.next(record) == RecordWalker::Step::kRecord) {
      if (!is(record, Opcode::kChunkIndex)) continue;
      const auto index = parse_chunk_index(record.content);
      if (!index) return false;
      if (!index->compression.empty() && !index->message_index_offsets.empty() &&
          !(slice_ && skipped_chunks_.contains(index->chunk_start_offset)) &&
          !wants_any_payload(wants_payload, *index)) {
        return true;
      }
    }
    return false;
  }

  // A channel of no topic counts as wanted: the chunk is then read whole, as it counts those.
  bool wants_any_payload(std::span<const bool> wants_payload, const ChunkIndex& chunk) const {
    bool wanted = false;
    for_each_index_of(chunk, [&](uint16_t channel, uint64_t) {
      const uint32_t topic =
          channel < topic_of_channel_.size() ? topic_of_channel_[channel] : kNoTopic;
      wanted =
          wanted || topic == kNoTopic || (topic < wants_payload.size() && wants_payload[topic]);
    });
    return wanted;
  }

  // Visits the messages of `chunk` from its message indexes; false (nothing visited) when
  // they do not tile the chunk's records as messages alone would.
  Result<bool> deliver_indexed(Reading& reading, const ChunkIndex& index, const Chunk& chunk) {
    std::vector<IndexedMessage>& messages = reading.indexed;
    messages.clear();
    bool whole = true;
    for_each_index_of(index, [&](uint16_t channel, uint64_t offset) {
      const auto message_index = message_index_at(offset, channel);
      if (!message_index) {
        whole = false;
        return;
      }
      Cursor entries(message_index->entries);
      while (!entries.at_end()) {
        const uint64_t time = entries.u64();
        messages.push_back({entries.u64(), time, channel});
      }
    });
    if (!whole || messages.empty()) return false;
    std::ranges::sort(messages, {}, &IndexedMessage::offset);
    const bool timed = chunk.message_start_time != 0 || chunk.message_end_time != 0;
    for (size_t i = 0; i < messages.size(); ++i) {
      const uint64_t end =
          i + 1 < messages.size() ? messages[i + 1].offset : chunk.uncompressed_size;
      if ((i == 0 && messages[i].offset != 0) || end < messages[i].offset ||
          end - messages[i].offset < kMessageRecordOverhead ||
          (timed && (messages[i].time_ns < chunk.message_start_time ||
                     messages[i].time_ns > chunk.message_end_time))) {
        return false;
      }
    }
    for (size_t i = 0; i < messages.size(); ++i) {
      const IndexedMessage& message = messages[i];
      const uint64_t end =
          i + 1 < messages.size() ? messages[i + 1].offset : chunk.uncompressed_size;
      if (reading.asker.stop_after_record()) return std::unexpected(Status::interrupted());
      StoredMessage stored;
      stored.topic = topic_of_channel_[message.channel];
      stored.time_ns = static_cast<int64_t>(message.time_ns);
      stored.size = end - message.offset - kMessageRecordOverhead;
      reading.visitor->visit(stored);
      ++reading.messages;
    }
    return true;
  }

  // The decoders read an uncompressed chunk's payloads where they lie, at most the read-ahead's
  // few batches of a megabyte behind this reader; a chunk this far behind is done with and
  // its pages can go (were one read again, it would only be mapped again).
  static constexpr uint64_t kReleaseLag = uint64_t{16} << 20;

  static void hold_until_decoded(Reading& reading, std::span<const std::byte> chunk) {
    reading.held.push_back(chunk);
    reading.held_bytes += chunk.size();
    while (reading.held_bytes > kReleaseLag) {
      reading.released.add(reading.held.front());
      reading.held_bytes -= reading.held.front().size();
      reading.held.pop_front();
    }
  }

  // One record of the data section or of a chunk; the end of the data is the caller's.
  Result<void> dispatch(Reading& reading, const Record& record) {
    if (is(record, Opcode::kMessage)) return deliver(reading, record);
    if (is(record, Opcode::kChunk)) return read_chunk(reading, record);
    if (is(record, Opcode::kChannel)) check_channel(reading, record);
    if (reading.asker.stop_after_record()) return std::unexpected(Status::interrupted());
    return {};
  }

  // A file read through its summary meets the channels again in its data: they must agree.
  void check_channel(Reading& reading, const Record& record) const {
    if (!layout_.summary_start) return;  // the declarations were read from these very records
    if (const auto channel = parse_channel(record.content)) {
      catalog_.check(*channel, reading.redeclared);
    }
  }

  Result<void> deliver(Reading& reading, const Record& record) {
    const auto message = parse_message(record.content);
    if (!message) return malformed(path_, "message", record.offset);  // within its chunk
    const uint32_t topic = message->channel_id < topic_of_channel_.size()
                               ? topic_of_channel_[message->channel_id]
                               : kNoTopic;
    if (reading.asker.stop_after_record()) return std::unexpected(Status::interrupted());
    if (topic == kNoTopic) {
      ++reading.unknown_channel_messages;
      return {};
    }
    StoredMessage stored;
    stored.topic = topic;
    stored.time_ns = static_cast<int64_t>(message->log_time);
    stored.size = message->data.size();
    if (topic < reading.wants_payload.size() && reading.wants_payload[topic]) {
      stored.payload = message->data;
      const std::span<const std::byte> file = file_.bytes();
      stored.payload_lasts =
          !message->data.empty() && message->data.data() >= file.data() &&
          message->data.data() + message->data.size() <= file.data() + file.size();
    }
    reading.visitor->visit(stored);
    ++reading.messages;
    return {};
  }

  Result<void> read_chunk(Reading& reading, const Record& record) {
    const auto chunk = parse_chunk(record.content);
    if (!chunk) return malformed(path_, "chunk", record.offset);
    if (reading.chunk_compression.empty() && !chunk->compression.empty()) {
      reading.chunk_compression = std::string(chunk->compression) + " chunks";
    }
    if (slice_ && (skipped_chunks_.contains(record.offset) ||
                   misses(chunk->message_start_time, chunk->message_end_time))) {
      return {};
    }
    if (const auto indexed = indexed_chunks_.find(record.offset);
        indexed != indexed_chunks_.end() && !chunk->compression.empty() &&
        !wants_any_payload(reading.wants_payload, indexed->second)) {
      auto taken = deliver_indexed(reading, indexed->second, *chunk);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken) {
        chunks_taken_from_indexes_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
    }
    auto records =
        reading.decoder.records(*chunk, record.offset, /*check_crc=*/true, reading.interruption);
    if (!records) return std::unexpected(std::move(records.error()));
    if (reading.asker.stop_now()) return std::unexpected(Status::interrupted());
    RecordWalker inner(*records);
    Record inner_record;
    RecordWalker::Step step = RecordWalker::Step::kEnd;
    while ((step = inner.next(inner_record)) == RecordWalker::Step::kRecord) {
      // A chunk inside a chunk is not read as one.
      auto done =
          is(inner_record, Opcode::kChunk) ? Result<void>() : dispatch(reading, inner_record);
      if (!done) return done;
    }
    if (step == RecordWalker::Step::kCut) return malformed(path_, "chunk", record.offset);
    if (chunk->compression.empty()) {
      hold_until_decoded(reading, record.content);
    } else {
      reading.released.add(record.content);  // its payloads were copied out of the buffer
    }
    return {};
  }

  void note_counts(uint64_t messages, uint64_t unknown_channel_messages,
                   const Redeclarations& redeclared, ReadNotes& notes) const {
    redeclared.warn(path_, notes.warnings);
    if (unknown_channel_messages != 0) {
      notes.warnings.push_back(path_ + ": " + std::to_string(unknown_channel_messages) +
                               " messages name a channel the file never declares; not read");
    }
    // A slice reads fewer messages than the file holds.
    if (layout_.stated_message_count && !slice_ &&
        *layout_.stated_message_count != messages + unknown_channel_messages) {
      notes.warnings.push_back(path_ + ": the summary counts " +
                               std::to_string(*layout_.stated_message_count) + " messages, " +
                               std::to_string(messages) + " were read");
    }
  }

  // A file read linearly ends with its summary, footer and magic; where they stop early the file
  // was cut short, and the bytes of the record that does not fit were not read.
  void note_unread_tail(RecordWalker& walker, std::optional<Record> data_end,
                        ReadNotes& notes) const {
    const std::span<const std::byte> bytes = file_.bytes();
    std::string_view where = "the data section";
    Record record;
    bool footer_seen = data_end && is(*data_end, Opcode::kFooter);
    if (data_end && !footer_seen) {
      where = "the summary";
      while (walker.next(record) == RecordWalker::Step::kRecord) {
        if (is(record, Opcode::kFooter)) {
          footer_seen = true;
          break;
        }
      }
    }
    size_t read_end = walker.position();
    if (footer_seen) {
      const auto rest = bytes.subspan(read_end);
      if (rest.size() >= kMagic.size() && std::ranges::equal(rest.first(kMagic.size()), kMagic)) {
        return;
      }
      where = "the closing magic";
    } else if (read_end < bytes.size()) {
      const auto opcode = std::to_integer<uint8_t>(bytes[read_end]);
      if (opcode == static_cast<uint8_t>(Opcode::kHeader)) where = "the header";
      if (opcode == static_cast<uint8_t>(Opcode::kChunk)) where = "a chunk";
      if (opcode == static_cast<uint8_t>(Opcode::kFooter)) where = "the footer";
    }
    notes.unread_tail_bytes = bytes.size() - read_end;
    if (notes.unread_tail_bytes == 0) {
      notes.warnings.push_back(path_ + " is cut short after " + std::string(where) +
                               ": it ends without its footer");
    } else {
      notes.warnings.push_back(path_ + " is cut short inside " + std::string(where) +
                               ": its last " + std::to_string(notes.unread_tail_bytes) +
                               " bytes were not read");
    }
  }

  std::string path_;
  MappedFile file_;
  Layout layout_;
  Catalog catalog_;
  const Interruption* opening_interruption_;  // asked while the parts are planned
  std::vector<StoredTopic> topics_;
  std::vector<uint32_t> topic_of_channel_;
  std::optional<ReadSlice> slice_;
  std::set<uint64_t> skipped_chunks_;  // their offsets
  std::vector<SeekStop> seek_stops_;   // by offset; none: a sliced read walks every record
  // Compressed chunks whose messages their indexes hold, by offset (plan_indexed_chunks()).
  std::map<uint64_t, ChunkIndex> indexed_chunks_;
  std::atomic<uint64_t> chunks_taken_from_indexes_ = 0;
  bool indexes_planned_ = false;
};

// The data section in runs of whole records, a few per reader, each read like the whole: the
// records before the data section ends or a record is cut, found by one walk over their
// headers. What the whole read notes at its end comes from that walk.
class McapStorage::Parts final : public PartedRead {
 public:
  struct Range {
    size_t begin;
    size_t end;
  };

  Parts(McapStorage& storage, std::span<const bool> wants_payload, size_t readers,
        std::vector<Range> ranges, size_t largest_part_bytes, ReadNotes ending,
        std::optional<Status> end_failure)
      : storage_(storage),
        largest_part_bytes_(largest_part_bytes),
        ranges_(std::move(ranges)),
        ending_(std::move(ending)),
        end_failure_(std::move(end_failure)) {
    for (size_t i = 0; i < readers; ++i) {
      readings_.push_back(std::make_unique<Reading>(wants_payload, nullptr, nullptr, storage.path_,
                                                    storage.layout_.chunk_budget / readers));
    }
  }

  size_t part_count() const override { return ranges_.size(); }
  size_t reader_count() const override { return readings_.size(); }
  // Only inflated payloads are copied.
  bool copies_payloads() const override { return !ending_.chunk_compression.empty(); }
  size_t largest_part_bytes() const override { return largest_part_bytes_; }

  Result<void> read_part(size_t reader, size_t part, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    Reading& reading = *readings_[reader];
    reading.visitor = &visitor;
    reading.interruption = interruption;
    reading.asker.set(interruption);
    const Range range = ranges_[part];
    RecordWalker walker(storage_.file_.bytes().first(range.end), range.begin);
    Record record;
    while (walker.next(record) == RecordWalker::Step::kRecord) {
      auto done = storage_.dispatch(reading, record);
      if (!done) return done;
    }
    return {};
  }

  Result<ReadNotes> finish() override {
    if (end_failure_) return std::unexpected(std::move(*end_failure_));
    uint64_t messages = 0;
    uint64_t unknown_channel_messages = 0;
    Redeclarations redeclared;
    for (const auto& reading : readings_) {
      messages += reading->messages;
      unknown_channel_messages += reading->unknown_channel_messages;
      redeclared.merge(reading->redeclared);
    }
    ReadNotes notes = std::move(ending_);
    storage_.note_counts(messages, unknown_channel_messages, redeclared, notes);
    return notes;
  }

 private:
  McapStorage& storage_;
  size_t largest_part_bytes_;
  std::vector<Range> ranges_;
  ReadNotes ending_;
  std::optional<Status> end_failure_;
  std::vector<std::unique_ptr<Reading>> readings_;
};

std::unique_ptr<PartedRead> McapStorage::read_in_parts(std::span<const bool> wants_payload,
                                                       size_t readers) {
  if (readers < 2) return nullptr;
  plan_indexed_chunks(wants_payload);
  chunks_taken_from_indexes_.store(0, std::memory_order_relaxed);
  ReadNotes ending;
  ending.warnings = layout_.warnings;
  const std::span<const std::byte> bytes = file_.bytes();
  const std::span<const std::byte> data =
      layout_.summary_start ? bytes.first(*layout_.summary_start) : bytes;
  // A slice jumps over the chunks it skips as read() does: its parts hold the chunks it reads
  // (with the message indexes jumped over after each) and whatever lies between that a walk
  // meets, and what its walk touched is only what the readers read next.
  const std::span<const SeekStop> seek_stops =
      slice_ ? std::span<const SeekStop>(seek_stops_) : std::span<const SeekStop>();
  size_t read_bytes = data.size() - layout_.data_start;
  if (!seek_stops.empty()) {
    read_bytes = 0;
    for (const SeekStop& stop : seek_stops) {
      if (stop.read) read_bytes += static_cast<size_t>(stop.resume - stop.start);
    }
  }
  // Runs of records of about equal bytes (inflated), a few per reader and none much below a
  // batch, begun while the data section's records are walked.
  const size_t bytes_per_part =
      std::clamp(read_bytes / (readers * kPartsPerReader), kFewestPartBytes, kLargestPartBytes);
  std::vector<Parts::Range> ranges;
  RecordWalker walker(data, layout_.data_start);
  Record record;
  RecordWalker::Step step = RecordWalker::Step::kEnd;
  bool data_ended = false;
  uint64_t largest_chunk = 0;
  Asker asker(opening_interruption_);
  size_t part_bytes = 0;  // inflated
  size_t largest_part_bytes = 0;
  StopFinder stops(seek_stops);
  size_t range_end = layout_.data_start;  // where the last range's records end
  bool follows = true;                    // the next record starts at range_end
  while (!data_ended) {
    const SeekStop* at_chunk = stops.at(walker.position());
    if (at_chunk != nullptr && !at_chunk->read) {
      walker.seek(static_cast<size_t>(at_chunk->resume));
      follows = false;
      continue;
    }
    if ((step = walker.next(record)) != RecordWalker::Step::kRecord) break;
    // Interrupted, the file is read in one pass, which stops at its first ask.
    if (asker.stop_after_record()) return nullptr;
    data_ended = is(record, Opcode::kDataEnd) || is(record, Opcode::kFooter);
    if (data_ended) break;
    if (at_chunk != nullptr) walker.seek(static_cast<size_t>(at_chunk->resume));
    size_t record_bytes = record.content.size();
    if (is(record, Opcode::kChunk)) {
      const auto chunk = parse_chunk(record.content);
      if (chunk && !chunk->compression.empty()) {
        record_bytes = static_cast<size_t>(std::min<uint64_t>(chunk->uncompressed_size, SIZE_MAX));
        // As the whole read notes it: the first compressed chunk's compression.
        if (ending.chunk_compression.empty()) {
          ending.chunk_compression = std::string(chunk->compression) + " chunks";
        }
        largest_chunk = std::max(largest_chunk, chunk->uncompressed_size);
      }
    }
    if (ranges.empty() || !follows || part_bytes >= bytes_per_part ||
        (part_bytes != 0 && part_bytes + record_bytes > kLargestPartBytes)) {
      if (!ranges.empty()) ranges.back().end = range_end;
      ranges.push_back({record.offset, 0});
      part_bytes = 0;
    }
    part_bytes += record_bytes;
    largest_part_bytes = std::max(largest_part_bytes, part_bytes);
    range_end = walker.position();
    follows = true;
  }
  // Each reader holds a chunk decompressed: no more readers than the budget holds chunks, nor
  // than there are parts.
  if (largest_chunk != 0) {
    readers = std::min<size_t>(readers, layout_.chunk_budget / largest_chunk);
  }
  readers = std::min(readers, ranges.size());
  if (readers < 2) return nullptr;
  const size_t records_end = data_ended ? record.offset : walker.position();
  std::optional<Status> end_failure;
  if (layout_.footer_whole) {
    if (!data_ended && step == RecordWalker::Step::kCut) {
      end_failure = malformed(path_, "record", walker.position()).error();
    }
  } else {
    note_unread_tail(walker, data_ended ? std::optional<Record>(record) : std::nullopt, ending);
  }
  if (ranges.size() < 2) return nullptr;
  ranges.back().end = range_end;
  // The walk mapped the pages around every record's header (a fault maps its neighbours too):
  // a few percent of the file, resident until each reader passes. One release drops them all.
  if (seek_stops.empty()) {
    MappedFile::release(data.subspan(layout_.data_start, records_end - layout_.data_start));
  }
  return std::make_unique<Parts>(*this, wants_payload, readers, std::move(ranges),
                                 largest_part_bytes, std::move(ending), std::move(end_failure));
}

}  // namespace

Result<std::unique_ptr<MessageStorage>> open_mcap_storage(const std::string& path,
                                                          const Interruption* interruption,
                                                          uint64_t chunk_budget) {
  auto file = MappedFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const std::span<const std::byte> bytes = file->bytes();
  if (bytes.empty()) {
    return std::unexpected(Status::empty("the bag file is empty: " + path));
  }
  if (bytes.size() < kMagic.size() || !std::ranges::equal(bytes.first(kMagic.size()), kMagic)) {
    return std::unexpected(Status::not_a_bag("not an MCAP file (bad magic): " + path));
  }

  Layout layout;
  layout.data_start = kMagic.size();
  layout.chunk_budget = chunk_budget != 0 ? chunk_budget : decompression_budget(0).chunks();
  RecordWalker walker(bytes, kMagic.size());
  Record header;
  const RecordWalker::Step step = walker.next(header);
  if (step == RecordWalker::Step::kRecord) {
    if (!is(header, Opcode::kHeader) || !parse_header(header.content)) {
      return std::unexpected(Status::corrupt("an MCAP file without a valid header: " + path));
    }
    layout.data_start = walker.position();
  }

  Catalog catalog;
  std::string unusable;
  layout.summary_start = read_summary(*file, layout, catalog, unusable);
  if (!layout.summary_start) {
    layout.stated_message_count.reset();
    if (!unusable.empty()) {
      layout.warnings.push_back(path + ": " + unusable + "; read from the start instead");
    }
    catalog = Catalog();
    auto scanned = scan_declarations(bytes, layout.data_start, path, catalog, interruption,
                                     layout.chunk_budget);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
  } else if (catalog.lacks_schemas()) {
    // The summary repeats channels but not their schemas: those are in the data section.
    auto scanned = scan_declarations(bytes.first(*layout.summary_start), layout.data_start, path,
                                     catalog, interruption, layout.chunk_budget,
                                     /*until_named=*/true);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
  }
  catalog.redeclared().warn(path, layout.warnings);
  return std::make_unique<McapStorage>(path, std::move(*file), std::move(layout),
                                       std::move(catalog), interruption);
}

namespace {
Result<std::unique_ptr<MessageStorage>> open_format(const std::string& path,
                                                    const Interruption* interruption,
                                                    const DecompressionBudget& budget) {
  return open_mcap_storage(path, interruption, budget.chunks());
}
}  // namespace

// A file being recorded may hold its magic alone: it reads as nothing yet, its tail counted.
const StorageFormat kMcapFormat{"mcap",  "MCAP",        "\x89MCAP0\r\n",
                                ".mcap", kMagic.size(), &open_format};

}  // namespace vantorel::adapters::mcap
