// Any message decoded from its definition into a tree of nodes: CDR as ROS 2 writes it (either
// byte order, each primitive aligned to its size from the end of the encapsulation header) and
// the ROS 1 serialisation (little-endian, unaligned, u32 lengths and counts).
//
// The tree is flat: a message's fields are consecutive nodes, as are the elements of an array of
// strings or messages; arrays of numbers are one node over a block of native-order values. Every
// read is checked against the payload's end and fails as a value naming the field; a count that
// cannot fit in the bytes left fails before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "adapters/messages/definition.h"

namespace vantorel::adapters::messages {

enum class NodeKind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,   // `offset`, `count` bytes in DecodedMessage::data, as stored
  kNumbers,  // a fixed or variable array of primitives: `count` values at `offset`
  kList,     // strings or messages: `count` nodes from `first`
  kMessage,  // `count` fields from `first`
};

struct Node {
  NodeKind kind = NodeKind::kMessage;
  Primitive primitive = Primitive::kMessage;  // of the value, or of a kNumbers' elements
  uint32_t count = 0;
  union {
    bool boolean;
    int64_t integer;
    uint64_t unsigned_integer;
    double real;
    uint64_t offset;
    uint64_t first;
  };
  Node() : unsigned_integer(0) {}
};

struct DecodedMessage {
  std::shared_ptr<const Schema> schema;
  std::vector<Node> nodes;      // nodes[0] is the message, of type schema->root()
  std::vector<std::byte> data;  // string bytes and arrays of numbers (8-byte aligned blocks)

  std::string_view text(const Node& node) const {
    return {reinterpret_cast<const char*>(data.data() + node.offset), node.count};
  }
  std::span<const std::byte> bytes(const Node& node) const {
    return {data.data() + node.offset, node.count * primitive_size(node.primitive)};
  }
};

// `payload` holds the encapsulation header. The result never refers to `payload`.
Result<DecodedMessage> decode_cdr(const std::shared_ptr<const Schema>& schema,
                                  std::span<const std::byte> payload);
Result<DecodedMessage> decode_ros1(const std::shared_ptr<const Schema>& schema,
                                   std::span<const std::byte> payload);
// The same into `out`, whose buffers are reused from one message to the next; its schema is
// left as it is.
Result<void> decode_cdr_into(const Schema& schema, std::span<const std::byte> payload,
                             DecodedMessage& out);
Result<void> decode_ros1_into(const Schema& schema, std::span<const std::byte> payload,
                              DecodedMessage& out);
// Whichever the schema's dialect says.
Result<DecodedMessage> decode(const std::shared_ptr<const Schema>& schema,
                              std::span<const std::byte> payload);

}  // namespace vantorel::adapters::messages
