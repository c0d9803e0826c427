#include "adapters/ros1/ros1_storage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/compression.h"
#include "adapters/mcap/mapped_file.h"

namespace vantorel::adapters::ros1 {
namespace {

constexpr std::string_view kMagic = "#ROSBAG V2.0\n";
constexpr uint8_t kMessageData = 0x02, kBagHeader = 0x03, kChunk = 0x05, kChunkInfo = 0x06,
                  kConnection = 0x07;
// A chunk may not claim more than this when it is decompressed.
constexpr uint64_t kLargestChunk = uint64_t{4} << 30;

// The output a chunk's buffer starts with: its stated size, unless that is both larger than
// chunks are written (a few MB) and far more than its compressed bytes hint at. A larger size
// read from the file is never allocated up front; the buffer grows as the codec fills it.
// Regular readings compress more than 16 times: believing their chunks' sizes saves copying
// a buffer outgrown.
uint64_t first_guess(uint64_t compressed_size, uint64_t stated_size) {
  constexpr uint64_t kRatio = 16;
  constexpr uint64_t kBelieved = uint64_t{16} << 20;
  return std::min(stated_size, std::max(kBelieved, compressed_size * kRatio + (uint64_t{1} << 16)));
}

uint32_t u32_at(std::span<const std::byte> bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;  // little-endian machines only: the bag's order
}

// One record: its header fields and its data. Records hold a handful of fields: a small array,
// no allocation per message, filled only as far as `field_count`.
struct Record {
  static constexpr size_t kMostFields = 16;
  std::array<std::pair<std::string_view, std::span<const std::byte>>, kMostFields> fields;
  size_t field_count = 0;
  std::span<const std::byte> data;
  size_t end = 0;  // the offset after it
  // The first "op", "conn" and "time" fields, which every message asks for; -1 none.
  int op_at = -1, conn_at = -1, time_at = -1;

  std::optional<std::span<const std::byte>> field(std::string_view name) const {
    for (size_t i = 0; i < field_count; ++i) {
      if (fields[i].first == name) return fields[i].second;
    }
    return {};
  }
  std::optional<std::span<const std::byte>> field_at(int at) const {
    if (at < 0) return {};
    return fields[static_cast<size_t>(at)].second;
  }
  std::optional<uint8_t> op() const {
    const auto found = field_at(op_at);
    if (!found || found->size() != 1) return {};
    return static_cast<uint8_t>((*found)[0]);
  }
  std::optional<uint32_t> conn() const { return u32(field_at(conn_at)); }
  std::optional<uint64_t> time() const { return u64(field_at(time_at)); }
  std::optional<uint32_t> u32(std::string_view name) const { return u32(field(name)); }
  static std::optional<uint32_t> u32(std::optional<std::span<const std::byte>> found) {
    if (!found || found->size() != 4) return {};
    return u32_at(*found, 0);
  }
  std::optional<uint64_t> u64(std::string_view name) const { return u64(field(name)); }
  static std::optional<uint64_t> u64(std::optional<std::span<const std::byte>> found) {
    if (!found || found->size() != 8) return {};
    uint64_t value;
    std::memcpy(&value, found->data(), 8);
    return value;
  }
  std::string_view text(std::string_view name) const {
    const auto found = field(name);
    if (!found) return {};
    return {reinterpret_cast<const char*>(found->data()), found->size()};
  }
};

// The record at `at` into `record`; false when it does not fit in `bytes` (a file cut short).
bool record_at(std::span<const std::byte> bytes, size_t at, Record& record) {
  if (bytes.size() < at || bytes.size() - at < 4) return false;
  const uint32_t header_size = u32_at(bytes, at);
  if (bytes.size() - at - 4 < header_size || bytes.size() - at - 4 - header_size < 4) return false;
  record.field_count = 0;
  record.op_at = record.conn_at = record.time_at = -1;
  const auto header = bytes.subspan(at + 4, header_size);
  size_t position = 0;
  while (position < header.size()) {
    if (header.size() - position < 4) return false;
    const uint32_t size = u32_at(header, position);
    position += 4;
    if (header.size() - position < size) return false;
    const auto field = header.subspan(position, size);
    position += size;
    const auto* text = reinterpret_cast<const char*>(field.data());
    // Names are a few letters: a loop finds the '=' sooner than a call would.
    size_t name_size = 0;
    while (name_size < field.size() && text[name_size] != '=') ++name_size;
    if (name_size == field.size()) return false;
    if (record.field_count == Record::kMostFields) return false;
    const int index = static_cast<int>(record.field_count);
    const std::string_view name(text, name_size);
    if (name == "op" && record.op_at < 0) record.op_at = index;
    if (name == "conn" && record.conn_at < 0) record.conn_at = index;
    if (name == "time" && record.time_at < 0) record.time_at = index;
    record.fields[record.field_count++] = {name, field.subspan(name_size + 1)};
  }
  const size_t data_at = at + 4 + header_size;
  const uint32_t data_size = u32_at(bytes, data_at);
  if (bytes.size() - data_at - 4 < data_size) return false;
  record.data = bytes.subspan(data_at + 4, data_size);
  record.end = data_at + 4 + data_size;
  return true;
}

// Calls `visit(record, offset)` for each record from `at` on while it returns true; returns the
// offset where the walk stopped (the end of `bytes` when every record read).
template <class Visit>
size_t each_record(std::span<const std::byte> bytes, size_t at, Visit&& visit) {
  Record record;
  while (true) {
    if (!record_at(bytes, at, record)) return at;
    // The next header's bytes come from memory while this record is visited.
    if (record.end < bytes.size()) __builtin_prefetch(bytes.data() + record.end);
    if (!visit(std::as_const(record), at)) return at;
    at = record.end;
  }
}

// The `key=value` fields of a connection record's data.
std::map<std::string, std::string> connection_fields(std::span<const std::byte> data) {
  std::map<std::string, std::string> out;
  size_t position = 0;
  while (data.size() - position >= 4) {
    const uint32_t size = u32_at(data, position);
    position += 4;
    if (data.size() - position < size) break;
    const std::string_view field(reinterpret_cast<const char*>(data.data() + position), size);
    position += size;
    const size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      out.emplace(std::string(field.substr(0, equals)), std::string(field.substr(equals + 1)));
    }
  }
  return out;
}

// The chunks a reader is done with, their pages dropped in runs of a few megabytes: each
// release makes every core running the process flush its TLB, so that one a chunk costs more
// than inflating the chunk. Runs follow the reader forwards over its own records; a jump (to
// its next part) ends one. The run left at the end stays mapped until the file is: never
// released after it might be. A page dropped too soon is only read again from the page cache.
class Releases {
 public:
  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;

  // An inflated chunk's bytes: done with.
  void add(std::span<const std::byte> chunk) {
    const std::byte* begin = chunk.data();
    if (begin_ != nullptr && (begin < end_ || begin - end_ > kLongestGap)) flush();
    if (begin_ == nullptr) begin_ = begin;
    end_ = begin + chunk.size();
    if (end_ - begin_ >= kRun) flush();
  }

  // An uncompressed chunk: the decoders read its payloads where they lie, at most the
  // read-ahead's few batches of a megabyte behind this reader. A chunk this far behind is
  // done with (dropped sooner, a cloud's points were mapped twice).
  void hold(std::span<const std::byte> chunk) {
    held_.push_back(chunk);
    held_bytes_ += chunk.size();
    while (held_bytes_ > kReleaseLag) {
      add(held_.front());
      held_bytes_ -= held_.front().size();
      held_.pop_front();
    }
  }

 private:
  static constexpr ptrdiff_t kRun = ptrdiff_t{4} << 20;
  static constexpr ptrdiff_t kLongestGap = ptrdiff_t{1} << 20;  // a chunk's index records
  static constexpr size_t kReleaseLag = size_t{16} << 20;

  void flush() {
    if (begin_ != nullptr) mcap::MappedFile::release({begin_, end_});
    begin_ = end_ = nullptr;
  }

  const std::byte* begin_ = nullptr;
  const std::byte* end_ = nullptr;
  std::deque<std::span<const std::byte>> held_;
  size_t held_bytes_ = 0;
};

class Ros1Storage final : public MessageStorage {
 public:
  Ros1Storage(std::string path, mcap::MappedFile file)
      : path_(std::move(path)), file_(std::move(file)) {}

  Result<void> start() {
    const auto bytes = file_.bytes();
    Record header;
    if (!record_at(bytes, kMagic.size(), header) || header.op() != kBagHeader) {
      return std::unexpected(Status::corrupt(path_ + ": the ROS 1 bag header does not read"));
    }
    data_start_ = header.end;
    const uint64_t index = header.u64("index_pos").value_or(0);
    if (index != 0 && index < bytes.size()) {
      // A closed bag lists its connections after the chunks, then its chunks' infos. One cut
      // before its infos (a recorder that died closing it) may lack some: the chunks say.
      bool infos = false;
      const size_t stop = each_record(bytes, index, [&](const Record& record, size_t) {
        if (record.op() == kConnection) add_connection(record);
        infos = infos || record.op() == kChunkInfo;
        return true;
      });
      if (!topics_.empty() && (infos || stop == bytes.size())) return {};
    }
    // An unclosed bag: its connections are inside the chunks.
    std::vector<std::byte> buffer;
    each_record(bytes, data_start_, [&](const Record& record, size_t) {
      if (record.op() == kConnection) add_connection(record);
      if (record.op() != kChunk) return true;
      auto records = chunk_records(record, buffer);
      if (!records) return false;
      each_record(*records, 0, [&](const Record& inner, size_t) {
        if (inner.op() == kConnection) add_connection(inner);
        return true;
      });
      return true;
    });
    return {};
  }

  std::string_view storage_id() const override { return "ros1"; }
  const std::vector<StoredTopic>& topics() const override { return topics_; }

  Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    ReadNotes notes;
    const auto bytes = file_.bytes();
    Reader reader;
    Walk walk = read_records(data_start_, bytes.size(), wants_payload, visitor, interruption,
                             reader, &notes.chunk_compression);
    if (walk.failure) return std::unexpected(std::move(*walk.failure));
    // A closed bag's index section reads to the end; whatever does not was cut short.
    if (walk.stop < bytes.size()) notes.unread_tail_bytes = bytes.size() - walk.stop;
    return notes;
  }

  std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> wants_payload,
                                            size_t readers) override;

 private:
  class Parts;
  struct Walk {
    size_t stop = 0;  // where the records stopped reading
    std::optional<Status> failure;
  };
  // What one reading thread keeps from one part to the next.
  struct Reader {
    std::vector<std::byte> buffer;  // chunks are decompressed here
    Releases releases;
  };

  // Visits the messages of the records from `begin` up to `end`, one after the other, each
  // chunk decompressed into the reader's buffer; `compression` (may be null) is told the first
  // compressed chunk's kind.
  Walk read_records(size_t begin, size_t end, std::span<const bool> wants_payload,
                    MessageVisitor& visitor, const Interruption* interruption, Reader& reader,
                    std::string* compression) const {
    const auto bytes = file_.bytes();
    const auto visit_records = [&](std::span<const std::byte> records) {
      // Records of an uncompressed chunk are the file's own bytes, valid as long as it is.
      const bool lasts = records.data() >= bytes.data() &&
                         records.data() + records.size() <= bytes.data() + bytes.size();
      each_record(records, 0, [&](const Record& r, size_t) {
        if (r.op() != kMessageData) return true;
        const auto conn = r.conn();
        const auto time = r.time();
        if (!conn || !time) return true;
        const uint32_t topic = topic_of(*conn);
        if (topic >= wants_payload.size()) return true;
        const uint64_t sec = *time & 0xffffffffu, nsec = *time >> 32;
        StoredMessage message;
        message.topic = topic;
        message.time_ns = static_cast<int64_t>(sec * 1'000'000'000ULL + nsec);
        message.size = r.data.size();
        if (wants_payload[topic]) {
          message.payload = r.data;
          message.payload_lasts = lasts;
        }
        visitor.visit(message);
        return true;
      });
    };
    Walk walk;
    walk.stop = each_record(bytes.first(end), begin, [&](const Record& record, size_t at) {
      if (interruption != nullptr && interruption->requested()) {
        walk.failure = Status::interrupted();
        return false;
      }
      const auto op = record.op();
      if (op == kChunk) {
        const std::string_view kind = record.text("compression");
        if (compression != nullptr && kind != "none" && compression->empty()) {
          *compression = std::string(kind) + " chunks";
        }
        auto records = chunk_records(record, reader.buffer);
        if (!records) {
          walk.failure = std::move(records.error());
          return false;
        }
        visit_records(*records);
        if (records->data() == record.data.data()) {
          reader.releases.hold(record.data);
        } else {
          reader.releases.add(record.data);
        }
      } else if (op == kMessageData) {
        visit_records(bytes.subspan(at, record.end - at));
      }
      return true;
    });
    return walk;
  }

  Result<std::span<const std::byte>> chunk_records(const Record& chunk,
                                                   std::vector<std::byte>& buffer) const {
    const std::string_view kind = chunk.text("compression");
    if (kind == "none") return chunk.data;
    const auto stated_size = chunk.u32("size");
    const uint64_t stated = stated_size.value_or(0);
    const uint64_t guess = first_guess(chunk.data.size(), stated);
    // A chunk inflates to the size it states (recorders write it exactly): a kilobyte of bz2
    // stating 100 bytes inflated to gigabytes of zeros before.
    constexpr uint64_t kSlack = uint64_t{1} << 20;
    const uint64_t most = stated_size ? std::min(kLargestChunk, stated + kSlack) : kLargestChunk;
    std::expected<void, Status> done;
    if (kind == "bz2") {
      done = bz2_decompress(chunk.data, buffer, guess, most);
    } else if (kind == "lz4") {
      done = lz4_decompress(chunk.data, buffer, guess, most);
    } else {
      return std::unexpected(Status::unsupported(path_ + ": chunks compressed as '" +
                                                 std::string(kind) + "' are not read"));
    }
    if (!done) {
      return std::unexpected(done.error().within(path_ + ": a " + std::string(kind) + " chunk: "));
    }
    return std::span<const std::byte>(buffer);
  }

  void add_connection(const Record& record) {
    const auto conn = record.conn();
    if (!conn || topic_of_connection_.contains(*conn)) return;
    auto fields = connection_fields(record.data);
    std::string topic =
        fields.contains("topic") ? fields["topic"] : std::string(record.text("topic"));
    const std::string& type = fields["type"];
    const auto key = std::pair(topic, type);
    auto [it, inserted] = topic_by_key_.try_emplace(key, static_cast<uint32_t>(topics_.size()));
    if (inserted) {
      topics_.push_back(
          {std::move(topic), type, "ros1", "ros1msg", fields["message_definition"], {}});
    }
    topic_of_connection_[*conn] = it->second;
    if (*conn < kMostListedConnections) {
      if (topic_by_connection_.size() <= *conn) topic_by_connection_.resize(*conn + 1, kNoTopic);
      topic_by_connection_[*conn] = it->second;
    }
  }

  // Every message looks its connection up: a list for the small ids recorders give.
  static constexpr uint32_t kMostListedConnections = 1 << 16;
  static constexpr uint32_t kNoTopic = UINT32_MAX;
  uint32_t topic_of(uint32_t conn) const {
    if (conn < topic_by_connection_.size()) return topic_by_connection_[conn];
    if (conn < kMostListedConnections) return kNoTopic;
    const auto found = topic_of_connection_.find(conn);
    return found == topic_of_connection_.end() ? kNoTopic : found->second;
  }

  std::string path_;
  mcap::MappedFile file_;
  size_t data_start_ = 0;
  std::vector<StoredTopic> topics_;
  std::map<std::pair<std::string, std::string>, uint32_t> topic_by_key_;
  std::map<uint32_t, uint32_t> topic_of_connection_;
  std::vector<uint32_t> topic_by_connection_;  // by connection id below kMostListedConnections
};

// Runs of the file's records read by several threads at once: each reader decompresses its
// chunks into a buffer of its own and drops the pages it is done with.
class Ros1Storage::Parts final : public PartedRead {
 public:
  Parts(const Ros1Storage& storage, std::span<const bool> wants_payload, size_t readers,
        std::vector<std::pair<size_t, size_t>> ranges, size_t largest_part_bytes, ReadNotes ending)
      : storage_(storage),
        largest_part_bytes_(largest_part_bytes),
        wants_(std::make_unique<bool[]>(wants_payload.size())),
        wants_size_(wants_payload.size()),
        readers_(std::make_unique<Reader[]>(readers)),
        reader_count_(readers),
        ranges_(std::move(ranges)),
        ending_(std::move(ending)) {
    std::ranges::copy(wants_payload, wants_.get());
  }

  size_t part_count() const override { return ranges_.size(); }
  size_t reader_count() const override { return reader_count_; }
  // Only inflated payloads are copied.
  bool copies_payloads() const override { return !ending_.chunk_compression.empty(); }
  size_t largest_part_bytes() const override { return largest_part_bytes_; }

  Result<void> read_part(size_t reader, size_t part, MessageVisitor& visitor,
                         const Interruption* interruption) override {
    Walk walk = storage_.read_records(ranges_[part].first, ranges_[part].second,
                                      std::span<const bool>(wants_.get(), wants_size_), visitor,
                                      interruption, readers_[reader], nullptr);
    if (walk.failure) return std::unexpected(std::move(*walk.failure));
    return {};
  }

  Result<ReadNotes> finish() override { return std::move(ending_); }

 private:
  const Ros1Storage& storage_;
  size_t largest_part_bytes_;
  std::unique_ptr<bool[]> wants_;
  size_t wants_size_;
  std::unique_ptr<Reader[]> readers_;
  size_t reader_count_;
  std::vector<std::pair<size_t, size_t>> ranges_;
  ReadNotes ending_;
};

std::unique_ptr<PartedRead> Ros1Storage::read_in_parts(std::span<const bool> wants_payload,
                                                       size_t readers) {
  constexpr size_t kPartsPerReader = 8;
  constexpr size_t kFewestPartBytes = size_t{64} << 10;
  if (readers < 2) return nullptr;
  const auto bytes = file_.bytes();
  // Runs of records of about equal bytes (inflated), a few per reader and none beyond what a
  // reader may hold in batches, from a walk over the records' headers alone: no chunk is
  // decompressed here.
  const size_t bytes_per_part =
      std::clamp((bytes.size() - data_start_) / (readers * kPartsPerReader), kFewestPartBytes,
                 kLargestPartBytes);
  std::vector<std::pair<size_t, size_t>> ranges;
  ReadNotes ending;
  size_t part_bytes = 0;
  size_t largest_part_bytes = 0;
  const size_t stop = each_record(bytes, data_start_, [&](const Record& record, size_t at) {
    const std::string_view kind = record.op() == kChunk ? record.text("compression") : "none";
    size_t record_bytes = record.end - at;
    if (kind != "none") {
      record_bytes = record.u32("size").value_or(0);
      if (ending.chunk_compression.empty())
        ending.chunk_compression = std::string(kind) + " chunks";
    }
    if (ranges.empty() || part_bytes >= bytes_per_part ||
        (part_bytes != 0 && part_bytes + record_bytes > kLargestPartBytes)) {
      if (!ranges.empty()) ranges.back().second = at;
      ranges.emplace_back(at, 0);
      part_bytes = 0;
    }
    part_bytes += record_bytes;
    largest_part_bytes = std::max(largest_part_bytes, part_bytes);
    return true;
  });
  if (ranges.size() < 2) return nullptr;
  ranges.back().second = stop;
  // The walk mapped the pages around every record's header (a fault maps its neighbours too),
  // resident until each reader passes: one release drops them all.
  mcap::MappedFile::release(bytes.subspan(data_start_, stop - data_start_));
  if (stop < bytes.size()) ending.unread_tail_bytes = bytes.size() - stop;
  return std::make_unique<Parts>(*this, wants_payload, readers, std::move(ranges),
                                 largest_part_bytes, std::move(ending));
}

}  // namespace

Result<std::unique_ptr<MessageStorage>> open_ros1_storage(const std::string& path) {
  auto file = mcap::MappedFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto bytes = file->bytes();
  if (bytes.size() < kMagic.size() ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return std::unexpected(Status::ros1_bag(path + " is a ROS 1 bag of a format other than 2.0"));
  }
  auto storage = std::make_unique<Ros1Storage>(path, std::move(*file));
  if (auto started = storage->start(); !started) return std::unexpected(started.error());
  return storage;
}

namespace {
Result<std::unique_ptr<MessageStorage>> open_format(const std::string& path, const Interruption*,
                                                    const DecompressionBudget&) {
  return open_ros1_storage(path);
}
}  // namespace

const StorageFormat kRos1Format{"rosbag_v2", "ROS 1", "#ROSBAG V", ".bag", 0, &open_format};

}  // namespace vantorel::adapters::ros1
