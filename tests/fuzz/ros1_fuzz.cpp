// The ROS 1 storage on arbitrary files (mutated ROS 1 bags), checked as storage_fuzz.h says;
// then each message of a topic of a standard type is written as its ROS 2 form's CDR straight
// from its bytes and through the decoded tree: both refuse it, or both give the same bytes (and
// a start written alone is their first bytes, a long block left in place is cut out of them).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "adapters/messages/decoder.h"
#include "adapters/messages/standard_interfaces.h"
#include "adapters/messages/topic_schema.h"
#include "adapters/messages/transcode.h"
#include "adapters/ros1/ros1_storage.h"
#include "storage_fuzz.h"

namespace {

namespace messages = vantorel::adapters::messages;
using vantorel::fuzz::require;

class Transcoding final : public vantorel::adapters::MessageVisitor {
 public:
  explicit Transcoding(std::vector<std::unique_ptr<messages::Transcoder>> transcoders)
      : transcoders_(std::move(transcoders)) {}
  void visit(const vantorel::adapters::StoredMessage& message) override {
    if (!transcoders_[message.topic]) return;  // its payload is not asked for
    const messages::Transcoder& t = *transcoders_[message.topic];
    const bool decodes =
        messages::decode_ros1_into(*t.source(), message.payload, tree_).has_value();
    const auto direct = t.write_ros1(message.payload, direct_);
    require(direct.has_value() == (decodes && t.streams()),
            "the straight copy refuses what the tree refuses", "");
    uint64_t whole_size = 0;
    const auto start = t.write_ros1(message.payload, start_, &whole_size);
    require(start.has_value() == direct.has_value(), "a start refuses what the whole refuses", "");
    if (!direct) return;
    require(whole_size == direct->size() && start->size() <= direct->size() &&
                std::ranges::equal(*start, direct->first(start->size())),
            "a start is the whole's first bytes and knows its size", "");
    // A long block left in place is the payload's, cut out of the whole (the padding after
    // it may differ).
    std::span<const std::byte> in_place;
    const auto placed = t.write_ros1(message.payload, placed_, nullptr, &in_place);
    require(placed.has_value() &&
                (in_place.empty() ? std::ranges::equal(*placed, *direct)
                                  : in_place.data() >= message.payload.data() &&
                                        in_place.data() + in_place.size() <=
                                            message.payload.data() + message.payload.size() &&
                                        placed->size() + in_place.size() <= direct->size() + 7),
            "a block left in place is the payload's and cut out of the whole", "");
    const auto through_tree = t.write(tree_, tree_bytes_);
    require(std::ranges::equal(*direct, through_tree), "the straight copy writes the tree's bytes",
            "");
  }

 private:
  std::vector<std::unique_ptr<messages::Transcoder>> transcoders_;
  messages::DecodedMessage tree_;
  std::vector<std::byte> direct_, start_, placed_, tree_bytes_;
};

void check_transcoding(const std::string& path) {
  auto storage = vantorel::adapters::ros1::open_ros1_storage(path);
  if (!storage) return;
  const auto& topics = (*storage)->topics();
  std::vector<std::unique_ptr<messages::Transcoder>> transcoders;
  auto wants = std::make_unique<bool[]>(topics.size());
  for (size_t i = 0; i < topics.size(); ++i) {
    const auto source = messages::topic_schema(topics[i]).schema;
    const std::string ros2 =
        topics[i].type == "rosgraph_msgs/Log" ? "rcl_interfaces/msg/Log" : topics[i].type;
    const auto target = messages::Schema::build(ros2, messages::Dialect::kRos2, {},
                                                &messages::standard_interfaces());
    wants[i] = source != nullptr && target.has_value();
    transcoders.push_back(wants[i] ? std::make_unique<messages::Transcoder>(source, *target)
                                   : nullptr);
  }
  Transcoding visitor(std::move(transcoders));
  (void)(*storage)->read(std::span<const bool>(wants.get(), topics.size()), visitor, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vantorel::fuzz::InputFile input("run.bag");
  vantorel::fuzz::check_storage(&vantorel::adapters::ros1::open_ros1_storage, input, data, size);
  try {
    check_transcoding(input.write(data, size));
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
