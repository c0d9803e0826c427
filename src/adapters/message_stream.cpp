#include "adapters/message_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "adapters/compression.h"

namespace vantorel::adapters {
namespace {

class Collector final : public MessageVisitor {
 public:
  Collector(const MessageRange& range, std::vector<uint32_t> positions, bool zstd_messages,
            MessageStream& out)
      : range_(range), positions_(std::move(positions)), zstd_(zstd_messages), out_(out) {}

  void visit(const StoredMessage& message) override {
    if (!failure_.empty() || message.topic >= positions_.size()) return;
    const uint32_t topic = positions_[message.topic];
    if (topic >= range_.topics.size() || !range_.topics[topic]) return;
    if (range_.start_ns && message.time_ns < *range_.start_ns) return;
    if (range_.end_ns && message.time_ns >= *range_.end_ns) return;
    std::span<const std::byte> payload = message.payload;
    if (zstd_) {
      if (auto inflated = inflater_.decompress(message.payload, scratch_, 0, uint64_t{1} << 32);
          !inflated) {
        failure_ = "a compressed message does not decompress: " + inflated.error().message();
        return;
      }
      payload = scratch_;
    } else if (message.payload_lasts) {
      kept_mapped_ = true;
      out_.messages.push_back({message.time_ns, topic, payload.data(), payload.size()});
      return;
    }
    out_.messages.push_back({message.time_ns, topic, copy(payload), payload.size()});
  }

  // Whether a payload points into the storage's own bytes, which must then stay.
  bool kept_mapped() const { return kept_mapped_; }
  const std::string& failure() const { return failure_; }

 private:
  const std::byte* copy(std::span<const std::byte> payload) {
    constexpr size_t kBlock = size_t{4} << 20;
    if (payload.size() > block_left_) {
      const size_t size = std::max(kBlock, payload.size());
      out_.blocks.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
      block_at_ = out_.blocks.back().get();
      block_left_ = size;
    }
    std::byte* at = block_at_;
    if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
    block_at_ += payload.size();
    block_left_ -= payload.size();
    return at;
  }

  const MessageRange& range_;
  std::vector<uint32_t> positions_;
  std::byte* block_at_ = nullptr;
  size_t block_left_ = 0;
  bool kept_mapped_ = false;
  bool zstd_;
  MessageStream& out_;
  ZstdDecompressor inflater_;
  std::vector<std::byte> scratch_;
  std::string failure_;
};

}  // namespace

Result<MessageStream> read_messages(const Recording& recording, const MessageRange& range,
                                    const Interruption* interruption) {
  std::map<std::pair<std::string, std::string>, uint32_t> position_of;
  for (size_t i = 0; i < recording.topics.size(); ++i) {
    position_of.try_emplace({recording.topics[i].name, recording.topics[i].type},
                            static_cast<uint32_t>(i));
  }
  // A sliced recording holds nothing outside its window.
  MessageRange within = range;
  if (recording.slice && recording.slice->start_ns) {
    within.start_ns = std::max(range.start_ns.value_or(INT64_MIN), *recording.slice->start_ns);
  }
  if (recording.slice && recording.slice->end_ns) {
    within.end_ns = std::min(range.end_ns.value_or(INT64_MAX), *recording.slice->end_ns);
  }
  MessageStream out;
  for (const BagFile& file : recording.files) {
    auto storage = open_storage(file.path);
    if (!storage) return std::unexpected(std::move(storage.error()));
    const auto& topics = (*storage)->topics();
    std::vector<uint32_t> positions;
    const auto wants = std::make_unique<bool[]>(topics.size());
    for (size_t t = 0; t < topics.size(); ++t) {
      const auto found = position_of.find({topics[t].name, topics[t].type});
      positions.push_back(found == position_of.end() ? UINT32_MAX : found->second);
      wants[t] = found != position_of.end() && found->second < range.topics.size() &&
                 range.topics[found->second];
    }
    ReadSlice slice{std::vector<bool>(wants.get(), wants.get() + topics.size()), within.start_ns,
                    within.end_ns};
    auto reader = sliced(std::move(*storage), std::move(slice));
    Collector collector(within, std::move(positions), file.message_compression == "zstd", out);
    auto read =
        reader->read(std::span<const bool>(wants.get(), topics.size()), collector, interruption);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!collector.failure().empty()) {
      return std::unexpected(Status::corrupt(file.path + ": " + collector.failure()));
    }
    if (collector.kept_mapped()) out.storages.push_back(std::move(reader));
  }
  std::ranges::stable_sort(out.messages, {}, &StreamedMessage::time_ns);
  return out;
}

}  // namespace vantorel::adapters
