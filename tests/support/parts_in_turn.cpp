#include "parts_in_turn.h"

#include <cstddef>
#include <utility>

namespace vantorel::adapters {

Result<ReadNotes> read_parts_in_turn(PartedRead& parted, MessageVisitor& visitor) {
  for (size_t part = 0; part < parted.part_count(); ++part) {
    auto read = parted.read_part(part % parted.reader_count(), part, visitor, nullptr);
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return parted.finish();
}

}  // namespace vantorel::adapters
