// The seam between bag storage formats and everything above them. A storage names its topics,
// then yields its messages as (topic, time, payload view), whatever the file format: SQLite
// bags, MCAP files, compressed forms of both. Decoding and event building never see a format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/memory_budget.h"
#include "adapters/mission_adapter.h"

namespace vantorel::adapters {

struct StoredTopic {
  std::string name;                  // "/scan"
  std::string type;                  // "sensor_msgs/msg/LaserScan"
  std::string serialization_format;  // "cdr"; anything else is not decoded
  // The message definition the file holds for the type, if any: "ros2msg", "ros2idl" or
  // "ros1msg", and its text (the type's and its dependencies').
  std::string definition_encoding{};
  std::string definition{};
  // The QoS profiles its publishers offered, as the recorder wrote them (a YAML list), or empty.
  std::string offered_qos_profiles{};
};

struct StoredMessage {
  uint32_t topic = 0;   // position in MessageStorage::topics()
  int64_t time_ns = 0;  // receive (log) time, nanoseconds since the Unix epoch
  // The serialised message, valid only during the visit. Empty when the topic's payload was
  // not asked for; `size` is still the stored size.
  std::span<const std::byte> payload;
  uint64_t size = 0;
  // The payload stays valid as long as the storage does (a mapped file's own bytes), so it
  // need not be copied to outlive the visit.
  bool payload_lasts = false;
};

// How much of a topic's payloads its decoder reads.
struct PayloadStartLimit {
  uint64_t most = 0;  // never more than this
  // True when a shorter start already holds all the decoder reads; may be empty.
  std::function<bool(std::span<const std::byte>)> is_enough;
};

// Asked between messages; true ends the read with Status kind kInterrupted's caller
// deciding what to raise (a pending Ctrl-C, say).
class Interruption {
 public:
  virtual ~Interruption() = default;
  virtual bool requested() const = 0;
};

// A read of some topics only, within a window of receive times.
struct ReadSlice {
  std::vector<bool> topics;         // by topics() position; one past its end is not read
  std::optional<int64_t> start_ns;  // from here on
  std::optional<int64_t> end_ns;    // up to and excluding this
  bool keeps(uint32_t topic, int64_t time_ns) const {
    return topic < topics.size() && topics[topic] && keeps_time(time_ns);
  }
  bool keeps_time(int64_t time_ns) const {
    return (!start_ns || time_ns >= *start_ns) && (!end_ns || time_ns < *end_ns);
  }
  // Whether messages timed from `first_ns` to `last_ns` (inclusive) may hold one inside.
  bool overlaps(int64_t first_ns, int64_t last_ns) const {
    return (!start_ns || last_ns >= *start_ns) && (!end_ns || first_ns < *end_ns);
  }
};

class MessageVisitor {
 public:
  virtual ~MessageVisitor() = default;
  virtual void visit(const StoredMessage& message) = 0;
};

// What a read could not take in although it did not fail.
struct ReadNotes {
  uint64_t unread_tail_bytes = 0;     // bytes at the end of a file cut short
  std::string chunk_compression;      // "zstd chunks", "lz4 chunks" or "" (MCAP)
  std::vector<std::string> warnings;  // one line each
};

// What a storage's own index says of it, read without its messages: what `info` shows.
struct StorageSummary {
  struct Topic {
    uint64_t count = 0;
    std::optional<uint64_t> bytes;  // payload bytes, where the index keeps them
  };
  struct Chunks {
    std::string compression;  // "" for uncompressed chunks
    uint64_t count = 0;
    uint64_t compressed_bytes = 0;
    uint64_t uncompressed_bytes = 0;
  };
  struct Attachment {
    std::string name;
    std::string media_type;
    int64_t time_ns = 0;
    uint64_t bytes = 0;
  };
  struct Metadata {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  uint64_t message_count = 0;
  std::optional<int64_t> start_ns, end_ns;  // receive times; none without messages
  std::vector<Topic> topics;                // as MessageStorage::topics()
  std::string library, profile;             // MCAP's header
  std::vector<Chunks> chunks;               // by compression
  std::vector<Attachment> attachments;
  std::vector<Metadata> metadata;
};

// The records a part of a read holds, decompressed, at most (but one record): what a reader
// may hold in batches ahead of the part being committed, so that every reader works at once
// rather than waiting for its turn after a few batches.
inline constexpr size_t kLargestPartBytes = size_t{4} << 20;

// One read split into consecutive parts that several threads read at once. Reading every
// part in turn visits the messages read() visits, in the same order, and finish() then gives
// the notes read() gives.
class PartedRead {
 public:
  virtual ~PartedRead() = default;
  virtual size_t part_count() const = 0;
  virtual size_t reader_count() const = 0;
  // False where every payload lasts (StoredMessage::payload_lasts): holding many of them in
  // flight then costs no memory.
  virtual bool copies_payloads() const { return true; }
  // The bytes of records, decompressed, of the largest part; 0 where unknown.
  virtual size_t largest_part_bytes() const { return 0; }
  // Reads part `part` with reader `reader`; a reader serves one thread at a time, any part.
  // After a failure the read is over: its error is the read's error.
  virtual Result<void> read_part(size_t reader, size_t part, MessageVisitor& visitor,
                                 const Interruption* interruption) = 0;
  // Once every part was read, on any one thread.
  virtual Result<ReadNotes> finish() = 0;
};

class MessageStorage {
 public:
  virtual ~MessageStorage() = default;
  // "sqlite3" or "mcap", as metadata.yaml names storage identifiers.
  virtual std::string_view storage_id() const = 0;
  virtual const std::vector<StoredTopic>& topics() const = 0;
  // Visits every message once, in the file's order (not necessarily time order).
  // `wants_payload[topic]` false: the payload is never fetched where the format allows it.
  // `interruption` (may be null) is asked at least every few thousand messages; when it says
  // yes the read stops with Status::interrupted().
  virtual Result<ReadNotes> read(std::span<const bool> wants_payload, MessageVisitor& visitor,
                                 const Interruption* interruption) = 0;
  // The reader needs only the start of the topic's payloads (its decoder stops there): a
  // storage may then give that start alone, `size` still the whole. A hint; the default gives
  // whole payloads.
  virtual void limit_payload(uint32_t /*topic*/, PayloadStartLimit /*limit*/) {}
  // The same read as read(wants_payload, ...) in parts for up to `readers` threads, instead of
  // read(); null when this storage or file is read in one pass only.
  virtual std::unique_ptr<PartedRead> read_in_parts(std::span<const bool> /*wants_payload*/,
                                                    size_t /*readers*/) {
    return nullptr;
  }
  // What the file's own index says, without reading its messages; none where it keeps no
  // index that holds every count.
  virtual std::optional<StorageSummary> summary() const { return std::nullopt; }
  // Later reads may leave out what falls outside `slice`: whole chunks, rows an index passes
  // over. A hint: what is left in is for the caller to drop (sliced() does).
  virtual void skip_outside(const ReadSlice& /*slice*/) {}
  // Whether read_in_parts() after skip_outside() leaves out what the slice skips, as read()
  // does: a sliced read is then read in parts too (sliced() drops what is left in).
  virtual bool reads_slice_in_parts() const { return false; }
  // Compressed chunks the last read() took from their message indexes without inflating them,
  // whether it succeeded or not: their records, and any damage in them, went unseen.
  virtual uint64_t chunks_taken_from_indexes() const { return 0; }
};

// A storage format: how its files are recognised and opened. Each format's own file defines
// its entry; the table of storage.cpp lists them, one line each.
struct StorageFormat {
  std::string_view id;      // "sqlite3", "mcap": as metadata.yaml's storage_identifier
  std::string_view name;    // "SQLite", "MCAP": as errors name it
  std::string_view magic;   // the first bytes of each of its files
  std::string_view suffix;  // ".db3"; a file with it but without the magic is named so
  size_t smallest_file;     // a file with the magic that is shorter is cut short
  Result<std::unique_ptr<MessageStorage>> (*open)(const std::string& path,
                                                  const Interruption* interruption,
                                                  const DecompressionBudget& budget);
};

// Every storage format, in the order files are probed.
std::span<const StorageFormat* const> storage_formats();
// The suffix of each storage's files, then each compressed whole (".db3.zstd"): the names a
// search for bag files looks for.
std::vector<std::string> bag_file_suffixes();

// `storage` read through `slice`: its reads visit the messages inside it only, and let the
// storage skip the rest where its format allows. One pass, never in parts.
std::unique_ptr<MessageStorage> sliced(std::unique_ptr<MessageStorage> storage, ReadSlice slice);

// Opens the bag file at `path` by its content: an SQLite bag, an MCAP file, or either one
// compressed as a whole with zstd (decompressed to a temporary file that is removed when the
// storage is destroyed). Payloads come as stored: compressed one by one where the bag is.
// Errors name the real problem in one line: an empty file, a bad magic, an unknown format.
// `interruption` (may be null) is asked while the file is opened and planned for a read in parts:
// it must outlive the storage. `max_memory` bounds what decompression may hold (0: the
// machine's, memory_budget.h).
Result<std::unique_ptr<MessageStorage>> open_storage(const std::string& path,
                                                     const Interruption* interruption = nullptr,
                                                     uint64_t max_memory = 0);

}  // namespace vantorel::adapters
