// The stored messages of a loaded recording read again, payload and all, for the topics and the
// time range asked: what `Recording.messages` iterates and decodes one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "adapters/recording.h"
#include "adapters/status.h"
#include "adapters/storage.h"

namespace vantorel::adapters {

struct MessageRange {
  std::vector<bool> topics;         // by the recording's topic positions
  std::optional<int64_t> start_ns;  // from here on
  std::optional<int64_t> end_ns;    // up to and excluding this
};

struct StreamedMessage {
  int64_t time_ns = 0;
  uint32_t topic = 0;               // the recording's topic position
  const std::byte* data = nullptr;  // the payload, decompressed: in a block or a mapped file
  uint64_t size = 0;
  std::span<const std::byte> payload() const { return {data, size}; }
};

struct MessageStream {
  std::vector<StreamedMessage> messages;  // ascending time; the files' order within a time
  // Copies of the payloads that do not last beyond their visit, block after block: a block
  // never moves, so neither do the payloads in it.
  std::vector<std::unique_ptr<std::byte[]>> blocks;
  // The storages whose mapped bytes the other payloads are.
  std::vector<std::unique_ptr<MessageStorage>> storages;
};

Result<MessageStream> read_messages(const Recording& recording, const MessageRange& range,
                                    const Interruption* interruption);

}  // namespace vantorel::adapters
