// Reading a storage while its messages are decoded: one thread steps through the file (or a
// few read its parts, where the storage reads in parts), a few decode batches of its messages,
// and the calling thread takes the results in the file's order. A load then costs about its
// slowest stage instead of the sum of all.
#pragma once

#include <expected>
#include <memory>
#include <span>

#include "adapters/storage.h"

namespace vantorel::adapters {

// What a BatchVisitor made of one batch, for its own commit.
class PreparedBatch {
 public:
  virtual ~PreparedBatch() = default;
};

// A visitor whose work splits into a part that may run on any thread and a part that runs on
// the calling thread, batch after batch in the storage's order. A batch is never empty.
class BatchVisitor {
 public:
  virtual ~BatchVisitor() = default;
  // Called on decoding threads, several batches at once: must not change shared state.
  virtual std::unique_ptr<PreparedBatch> prepare(std::span<const StoredMessage> messages) const = 0;
  // Called on the calling thread, with the batch's messages (still valid) and what prepare gave.
  virtual void commit(std::span<const StoredMessage> messages, PreparedBatch* prepared) = 0;
};

// Reads every message of the storage as storage.read(wants_payload, ...) would, giving them to
// the visitor in the same order, and returns the same notes and errors. `interruption` is asked
// on the calling thread only; the storage runs on another. `cores`: how many cores the read
// may keep busy (0: all of the machine's), which bounds its readers and decoders; with one,
// everything runs on the calling thread.
Result<ReadNotes> read_ahead(MessageStorage& storage, std::span<const bool> wants_payload,
                             BatchVisitor& visitor, const Interruption* interruption,
                             unsigned cores = 0);

}  // namespace vantorel::adapters
