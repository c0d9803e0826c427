#include "adapters/messages/topic_schema.h"

#include "adapters/messages/standard_interfaces.h"

namespace vantorel::adapters::messages {

TopicSchema topic_schema(const StoredTopic& topic) {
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

}  // namespace vantorel::adapters::messages
