// A read in parts done on one thread, for comparing it with a read in one pass.
#pragma once

#include <expected>

#include "adapters/storage.h"

namespace vantorel::adapters {

// Reads every part in order, each by the next reader in turn, then finishes the read: the
// messages, notes or error the storage's read() gives.
Result<ReadNotes> read_parts_in_turn(PartedRead& parted, MessageVisitor& visitor);

}  // namespace vantorel::adapters
