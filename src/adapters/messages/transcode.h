// A message decoded from one definition written again as CDR under another, field by field by
// name: how a ROS 1 message reaches the decoders of the analysed ROS 2 types. Numbers are cast
// to the target's types, fields the source lacks are zero or empty, a field missing at the top
// is looked for in the source's header (ROS 1's Log keeps its stamp there).
//
// Where every pair of types reads its fields in the order the target writes them (the analysed
// types all do), a ROS 1 payload is copied straight into CDR, checked as its decoder checks it,
// without the tree in between.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "adapters/messages/decoder.h"

namespace vantorel::adapters::messages {

class Transcoder {
 public:
  Transcoder(std::shared_ptr<const Schema> source, std::shared_ptr<const Schema> target);

  // CDR in the machine's byte order, its encapsulation header included, into `out`; returns the
  // bytes written, at the start of `out` (which may be larger: its buffer is reused).
  std::span<const std::byte> write(const DecodedMessage& message,
                                   std::vector<std::byte>& out) const;
  // The same straight from a ROS 1 payload of the source's definition. Nothing when the pair
  // does not stream or the payload does not decode: the tree then says why. Given
  // `whole_size`, only the start is written for a decoder that reads no further: a block of
  // numbers of 4 KiB or more and all after it are left out (still checked), and `whole_size`
  // says what the whole would take. Given `in_place`, the first unbounded array of 4 KiB or
  // more whose numbers need no conversion (a cloud's data) is written empty and `*in_place`
  // views its bytes in the payload (still checked); it stays empty where there is none.
  std::optional<std::span<const std::byte>> write_ros1(
      std::span<const std::byte> payload, std::vector<std::byte>& out,
      uint64_t* whole_size = nullptr, std::span<const std::byte>* in_place = nullptr) const;
  bool streams() const { return streams_; }
  const std::shared_ptr<const Schema>& source() const { return source_; }

 private:
  struct Mapping {
    std::vector<int> source_field;  // per target field: the source field, -1 none
    std::vector<int> header_field;  // per target field: the field in the source's header
    int header = -1;                // the source's header field
  };
  // A pair's fields in the source's order: each read is skipped, or copied into the target
  // field whose turn it is; target fields without a source are zero. Nested messages are
  // unfolded into their fields, and runs of numbers of one size copied as one block.
  struct Step {
    enum class Kind : uint8_t { kSkip, kCopy, kZero, kLevel, kBlock, kOctet } kind;
    const Field* from = nullptr;  // kSkip, kCopy, kLevel, kBlock (its first)
    const Field* to = nullptr;    // kCopy, kZero, kLevel, kBlock (its first)
    uint32_t count = 1;           // kBlock: numbers in the run
  };
  const Mapping& mapping(uint32_t source_type, uint32_t target_type);
  int mapping_index(uint32_t source_type, uint32_t target_type) const {
    return mapping_at_[source_type * target_->types().size() + target_type];
  }
  // The mapping of a pair, or null: a flat table, as every message looks its pairs up.
  const Mapping* find(uint32_t source_type, uint32_t target_type) const {
    const int at = mapping_index(source_type, target_type);
    return at < 0 ? nullptr : &mappings_[static_cast<size_t>(at)];
  }
  // Fills steps_[at], and those of the pairs it unfolds; false when its fields cannot be read
  // in order.
  bool build_steps(size_t at, uint32_t source_type, uint32_t target_type);

  std::shared_ptr<const Schema> source_, target_;
  std::vector<Mapping> mappings_;
  std::vector<std::vector<Step>> steps_;  // by mapping
  std::vector<uint8_t> built_;            // by mapping: 0 not yet, 1 built, 2 does not stream
  std::vector<int> mapping_at_;           // by source type * target types + target type
  std::vector<bool> is_log_;              // by target type: ROS 2's Log, whose levels differ
  bool streams_ = false;
  friend class CdrEncoder;
  friend class Ros1Streamer;
};

}  // namespace vantorel::adapters::messages
