// A message decoded from one definition written again as CDR under another, field by field by
// name: how a ROS 1 message reaches the decoders of the analysed ROS 2 types. Numbers are cast
// to the target's types, fields the source lacks are zero or empty, a field missing at the top
// is looked for in the source's header (ROS 1's Log keeps its stamp there).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "adapters/messages/decoder.h"

namespace vantorel::adapters::messages {

class Transcoder {
 public:
  Transcoder(std::shared_ptr<const Schema> source, std::shared_ptr<const Schema> target);

  // CDR in the machine's byte order, its encapsulation header included, into `out`.
  void write(const DecodedMessage& message, std::vector<std::byte>& out) const;
  const std::shared_ptr<const Schema>& source() const { return source_; }

 private:
  struct Mapping {
    std::vector<int> source_field;  // per target field: the source field, -1 none
    std::vector<int> header_field;  // per target field: the field in the source's header
    int header = -1;                // the source's header field
  };
  const Mapping& mapping(uint32_t source_type, uint32_t target_type);
  // The mapping of a pair, or null: a flat table, as every message looks its pairs up.
  const Mapping* find(uint32_t source_type, uint32_t target_type) const {
    const int at = mapping_at_[source_type * target_->types().size() + target_type];
    return at < 0 ? nullptr : &mappings_[static_cast<size_t>(at)];
  }

  std::shared_ptr<const Schema> source_, target_;
  std::vector<Mapping> mappings_;
  std::vector<int> mapping_at_;  // by source type * target types + target type
  std::vector<bool> is_log_;     // by target type: ROS 2's Log, whose levels differ
  friend class CdrEncoder;
};

}  // namespace vantorel::adapters::messages
