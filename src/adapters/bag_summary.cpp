#include "adapters/bag_summary.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace vantorel::adapters {

Result<std::optional<BagSummary>> summarize_bag(std::span<const BagFile> files,
                                                const Interruption* interruption) {
  BagSummary bag;
  std::map<std::tuple<std::string, std::string, std::string>, size_t> topic_at;
  for (const BagFile& file : files) {
    auto storage = open_storage(file.path, interruption);
    if (!storage) return std::unexpected(std::move(storage.error()));
    auto summary = (*storage)->summary();
    if (!summary) return std::optional<BagSummary>();
    if (bag.storage_id.empty()) bag.storage_id = (*storage)->storage_id();
    const std::vector<StoredTopic>& topics = (*storage)->topics();
    for (size_t i = 0; i < topics.size(); ++i) {
      const StoredTopic& stored = topics[i];
      const auto [at, added] = topic_at.try_emplace(
          {stored.name, stored.type, stored.serialization_format}, bag.topics.size());
      if (added) bag.topics.push_back({stored, 0, uint64_t{0}});
      BagSummary::Topic& topic = bag.topics[at->second];
      const StorageSummary::Topic& counted = summary->topics[i];
      topic.count += counted.count;
      topic.bytes = topic.bytes && counted.bytes ? std::optional(*topic.bytes + *counted.bytes)
                                                 : std::nullopt;
    }
    StorageSummary& totals = bag.totals;
    totals.message_count += summary->message_count;
    if (summary->start_ns) {
      totals.start_ns = std::min(totals.start_ns.value_or(*summary->start_ns), *summary->start_ns);
      totals.end_ns = std::max(totals.end_ns.value_or(*summary->end_ns), *summary->end_ns);
    }
    if (totals.library.empty()) totals.library = summary->library;
    if (totals.profile.empty()) totals.profile = summary->profile;
    for (const StorageSummary::Chunks& chunks : summary->chunks) {
      auto same = std::ranges::find(totals.chunks, chunks.compression,
                                    &StorageSummary::Chunks::compression);
      if (same == totals.chunks.end()) {
        totals.chunks.push_back(chunks);
      } else {
        same->count += chunks.count;
        same->compressed_bytes += chunks.compressed_bytes;
        same->uncompressed_bytes += chunks.uncompressed_bytes;
      }
    }
    std::ranges::move(summary->attachments, std::back_inserter(totals.attachments));
    std::ranges::move(summary->metadata, std::back_inserter(totals.metadata));
  }
  return std::optional(std::move(bag));
}

}  // namespace vantorel::adapters
