#include "adapters/messages/topic_schema.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "adapters/messages/standard_interfaces.h"

namespace vantorel::adapters::messages {
namespace {

TopicSchema compile(const StoredTopic& topic) {
  TopicSchema out;
  const bool ros1 = topic.serialization_format == "ros1";
  if (topic.serialization_format != "cdr" && !ros1) {
    out.error = "messages serialised as '" + topic.serialization_format + "' are not decoded";
    return out;
  }
  const Dialect dialect = ros1 ? Dialect::kRos1 : Dialect::kRos2;
  const auto* fallback = ros1 ? nullptr : &standard_interfaces();
  // An empty .msg text defines a message without fields (rosbag2 says "unknown" for a type it
  // found no definition of); a standard type's own table still goes first.
  const bool msg_text =
      topic.definition_encoding == "ros2msg" || topic.definition_encoding == "ros1msg";
  const bool empty_message =
      topic.definition.empty() && msg_text &&
      !(fallback != nullptr && Schema::build(topic.type, dialect, {}, fallback));
  if (!topic.definition.empty() || empty_message) {
    Result<std::vector<MessageDefinition>> parsed = std::unexpected(
        Error{"definitions encoded as '" + topic.definition_encoding + "' are not read"});
    if (msg_text) {
      parsed = parse_msg_bundle(topic.type, topic.definition);
    } else if (topic.definition_encoding == "ros2idl") {
      parsed = parse_idl_bundle(topic.type, topic.definition);
    }
    if (parsed) {
      auto schema = Schema::build(topic.type, dialect, *parsed, fallback);
      if (schema) return {std::move(*schema), "bag", {}};
      out.error = schema.error().reason;
    } else {
      out.error = parsed.error().reason;
    }
  }
  if (fallback != nullptr) {
    if (auto schema = Schema::build(topic.type, dialect, {}, fallback)) {
      out.schema = std::move(*schema);
      out.source = "standard";
    } else if (out.error.empty()) {
      out.error = "the bag holds no definition of " + topic.type + " and it is not a standard type";
    }
  } else if (out.error.empty()) {
    out.error = "the bag holds no definition of " + topic.type;
  }
  return out;
}

// Bags opened one after another (slices of one recording, the files of a split, a fleet's
// robots) mostly state the same few types: each is compiled once in the process. Schemas are
// immutable and shared; the texts kept are bounded, beyond that the memo starts afresh.
class Memo {
 public:
  TopicSchema of(const StoredTopic& topic) {
    std::string key = topic.serialization_format;
    for (const std::string* part : {&topic.type, &topic.definition_encoding, &topic.definition}) {
      key += '\0';
      key += *part;
    }
    {
      const std::lock_guard lock(mutex_);
      if (const auto found = schemas_.find(key); found != schemas_.end()) return found->second;
    }
    TopicSchema compiled = compile(topic);
    const std::lock_guard lock(mutex_);
    if (key.size() > kMostKeptBytes) return compiled;
    if (kept_bytes_ + key.size() > kMostKeptBytes) {
      schemas_.clear();
      kept_bytes_ = 0;
    }
    kept_bytes_ += key.size();
    schemas_.try_emplace(std::move(key), compiled);
    return compiled;
  }

 private:
  static constexpr size_t kMostKeptBytes = size_t{16} << 20;
  std::mutex mutex_;
  std::unordered_map<std::string, TopicSchema> schemas_;
  size_t kept_bytes_ = 0;
};

}  // namespace

TopicSchema topic_schema(const StoredTopic& topic) {
  // Never destroyed: a load on another thread at exit may still ask it.
  static Memo& memo = *new Memo;
  return memo.of(topic);
}

}  // namespace vantorel::adapters::messages
