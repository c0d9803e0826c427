#include "adapters/messages/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace vantorel::adapters::messages {
namespace {

constexpr size_t kCdrHeader = 4;

template <class T>
T byteswap_value(T value) {
  if constexpr (sizeof(T) == 1) {
    return value;
  } else {
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    return std::bit_cast<T>(std::byteswap(std::bit_cast<Bits>(value)));
  }
}

void swap_in_place(std::byte* data, size_t count, size_t size) {
  for (size_t i = 0; i < count; ++i) std::reverse(data + i * size, data + (i + 1) * size);
}

// Cdr: the ROS 2 form; else ROS 1.
template <bool Cdr>
class Decoder {
 public:
  Decoder(const Schema& schema, std::span<const std::byte> payload, size_t start, bool swap,
          DecodedMessage& out)
      : schema_(schema), payload_(payload), position_(start), swap_(swap), out_(out) {}

  Result<void> run() {
    out_.nodes.reserve(16 + schema_.root().fields.size());
    out_.nodes.emplace_back();
    if (!message(0, 0)) {
      std::string path;
      for (auto part = trail_.rbegin(); part != trail_.rend(); ++part) {
        if (!path.empty() && !part->starts_with('[')) path += '.';
        path += *part;
      }
      return std::unexpected(
          Error{schema_.root().name + (path.empty() ? "" : "." + path) + ": " + reason_});
    }
    const size_t left = payload_.size() - position_;
    // CDR writers may pad the end to a multiple of four.
    if (left > (Cdr ? 3 : 0)) {
      return std::unexpected(Error{schema_.root().name + ": " + std::to_string(left) +
                                   " bytes are left after the message (a different definition?)"});
    }
    return {};
  }

 private:
  size_t aligned(size_t size) const {
    if constexpr (!Cdr) {
      return position_;
    } else {
      const size_t offset = position_ - kCdrHeader;
      return kCdrHeader + ((offset + size - 1) & ~(size - 1));
    }
  }
  size_t left_at(size_t at) const { return at <= payload_.size() ? payload_.size() - at : 0; }

  bool ends(size_t at, uint64_t count, std::string_view what) {
    reason_ = "the payload ends at byte " + std::to_string(payload_.size()) + " while reading " +
              (count == 1 ? std::string(what) : std::to_string(count) + " " + std::string(what)) +
              " at byte " + std::to_string(at);
    return false;
  }

  template <class T>
  bool read(T& value, std::string_view what) {
    const size_t at = aligned(sizeof(T));
    if (left_at(at) < sizeof(T)) return ends(at, 1, what);
    std::memcpy(&value, payload_.data() + at, sizeof(T));
    if (swap_) value = byteswap_value(value);
    position_ = at + sizeof(T);
    return true;
  }
  // The same for a field's value, named only when it does not fit.
  template <class T>
  bool read(T& value, Primitive primitive) {
    const size_t at = aligned(sizeof(T));
    if (left_at(at) < sizeof(T)) return ends(at, 1, primitive_name(primitive));
    std::memcpy(&value, payload_.data() + at, sizeof(T));
    if (swap_) value = byteswap_value(value);
    position_ = at + sizeof(T);
    return true;
  }

  bool read_count(uint32_t& count, size_t min_element, const Field& field) {
    if (!read(count, "a sequence count")) return false;
    if (field.array == ArrayKind::kBounded && count > field.array_size) {
      reason_ = std::to_string(count) + " elements exceed the bound of " +
                std::to_string(field.array_size);
      return false;
    }
    // An element of no bytes (an empty ROS 1 message) still costs a node.
    const uint64_t limit = std::max<uint64_t>(left_at(position_) / std::max<size_t>(min_element, 1),
                                              min_element == 0 ? 65536 : 0);
    if (count > limit) {
      reason_ = "a count of " + std::to_string(count) + " does not fit in the " +
                std::to_string(left_at(position_)) + " bytes left";
      return false;
    }
    return true;
  }

  bool scalar(Primitive primitive, Node& node) {
    node.primitive = primitive;
    const Primitive what = primitive;
    switch (primitive) {
      case Primitive::kBool: {
        uint8_t value = 0;
        if (!read(value, what)) return false;
        if (value > 1) {
          reason_ = "a bool holds " + std::to_string(value);
          return false;
        }
        node.kind = NodeKind::kBool;
        node.boolean = value != 0;
        return true;
      }
#define VANTOREL_SCALAR(P, T, KIND, MEMBER) \
  case Primitive::P: {                      \
    T value{};                              \
    if (!read(value, what)) return false;   \
    node.kind = NodeKind::KIND;             \
    node.MEMBER = value;                    \
    return true;                            \
  }
        VANTOREL_SCALAR(kInt8, int8_t, kInt, integer)
        VANTOREL_SCALAR(kUint8, uint8_t, kUint, unsigned_integer)
        VANTOREL_SCALAR(kInt16, int16_t, kInt, integer)
        VANTOREL_SCALAR(kUint16, uint16_t, kUint, unsigned_integer)
        VANTOREL_SCALAR(kInt32, int32_t, kInt, integer)
        VANTOREL_SCALAR(kUint32, uint32_t, kUint, unsigned_integer)
        VANTOREL_SCALAR(kInt64, int64_t, kInt, integer)
        VANTOREL_SCALAR(kUint64, uint64_t, kUint, unsigned_integer)
        VANTOREL_SCALAR(kFloat32, float, kFloat, real)
        VANTOREL_SCALAR(kFloat64, double, kFloat, real)
#undef VANTOREL_SCALAR
      case Primitive::kString:
      case Primitive::kMessage:
        break;
    }
    reason_ = "not a primitive";
    return false;
  }

  bool string(uint32_t bound, Node& node) {
    uint32_t length = 0;
    if (!read(length, "a string length")) return false;
    if (left_at(position_) < length) return ends(position_, length, "string bytes");
    const std::byte* bytes = payload_.data() + position_;
    position_ += length;
    if constexpr (Cdr) {
      if (length > 0) {
        if (bytes[length - 1] != std::byte{0}) {
          reason_ = "a string is not NUL-terminated";
          return false;
        }
        --length;
      }
    }
    if (bound != 0 && length > bound) {
      reason_ = "a string of " + std::to_string(length) + " bytes exceeds its bound of " +
                std::to_string(bound);
      return false;
    }
    node.kind = NodeKind::kString;
    node.primitive = Primitive::kString;
    node.count = length;
    node.offset = out_.data.size();
    out_.data.insert(out_.data.end(), bytes, bytes + length);
    return true;
  }

  bool numbers(Primitive primitive, uint32_t count, Node& node) {
    const size_t size = primitive_size(primitive);
    node.kind = NodeKind::kNumbers;
    node.primitive = primitive;
    node.count = count;
    node.offset = (out_.data.size() + 7) & ~size_t{7};
    if (count == 0) return true;
    const size_t at = aligned(size);
    if (left_at(at) / size < count) return ends(at, count, primitive_name(primitive));
    const std::byte* from = payload_.data() + at;
    if (primitive == Primitive::kBool) {
      for (uint32_t i = 0; i < count; ++i) {
        if (from[i] > std::byte{1}) {
          reason_ = "a bool holds " + std::to_string(static_cast<unsigned>(from[i]));
          return false;
        }
      }
    }
    out_.data.resize(node.offset + count * size);
    std::memcpy(out_.data.data() + node.offset, from, count * size);
    if (swap_ && size > 1) swap_in_place(out_.data.data() + node.offset, count, size);
    position_ = at + count * size;
    return true;
  }

  // One element of `field` (not an array) into nodes[at].
  bool element(const Field& field, size_t at) {
    if (field.primitive == Primitive::kMessage) return message(field.type, at);
    if (field.primitive == Primitive::kString) return string(field.string_bound, out_.nodes[at]);
    return scalar(field.primitive, out_.nodes[at]);
  }

  bool field_value(const Field& field, size_t at) {
    if (field.array == ArrayKind::kNone) return element(field, at);
    uint32_t count = field.array_size;
    const size_t min_element =
        field.primitive == Primitive::kMessage  ? schema_.types()[field.type].min_size
        : field.primitive == Primitive::kString ? (Cdr ? 5 : 4)
                                                : primitive_size(field.primitive);
    if (field.array != ArrayKind::kFixed && !read_count(count, min_element, field)) return false;
    if (field.primitive != Primitive::kMessage && field.primitive != Primitive::kString) {
      return numbers(field.primitive, count, out_.nodes[at]);
    }
    if (field.array == ArrayKind::kFixed &&
        static_cast<uint64_t>(count) * std::max<size_t>(min_element, 1) > left_at(position_) &&
        min_element > 0) {
      return ends(position_, count, field.primitive == Primitive::kString ? "strings" : "messages");
    }
    const size_t first = out_.nodes.size();
    out_.nodes.resize(first + count);
    Node& list = out_.nodes[at];
    list.kind = NodeKind::kList;
    list.primitive = field.primitive;
    list.count = count;
    list.first = first;
    for (uint32_t i = 0; i < count; ++i) {
      if (!element(field, first + i)) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely of "[" + text.
        std::string index(1, '[');
        index.append(std::to_string(i)).push_back(']');
        trail_.push_back(std::move(index));
        return false;
      }
    }
    return true;
  }

  bool message(uint32_t type_index, size_t at) {
    if (++depth_ > 64) {
      reason_ = "messages nest too deeply";
      return false;
    }
    const Type& type = schema_.types()[type_index];
    if (type.fields.empty()) {
      // ROS 2 gives an empty structure one octet.
      if constexpr (Cdr) {
        uint8_t ignored = 0;
        if (!read(ignored, "the octet of an empty message")) return false;
      }
    }
    const size_t first = out_.nodes.size();
    out_.nodes.resize(first + type.fields.size());
    Node& node = out_.nodes[at];
    node.kind = NodeKind::kMessage;
    node.primitive = Primitive::kMessage;
    node.count = static_cast<uint32_t>(type.fields.size());
    node.first = first;
    for (size_t i = 0; i < type.fields.size(); ++i) {
      if (!field_value(type.fields[i], first + i)) {
        trail_.push_back(type.fields[i].name);
        return false;
      }
    }
    --depth_;
    return true;
  }

  const Schema& schema_;
  std::span<const std::byte> payload_;
  size_t position_;
  bool swap_;
  DecodedMessage& out_;
  std::string reason_;
  std::vector<std::string> trail_;
  int depth_ = 0;
};

}  // namespace

Result<void> decode_cdr_into(const Schema& schema, std::span<const std::byte> payload,
                             DecodedMessage& out) {
  out.nodes.clear();
  out.data.clear();
  if (payload.size() < kCdrHeader) {
    return std::unexpected(Error{"a CDR payload of " + std::to_string(payload.size()) +
                                 " bytes has no encapsulation header"});
  }
  const auto kind = static_cast<unsigned>(payload[1]);
  if (payload[0] != std::byte{0} || kind > 1) {
    return std::unexpected(Error{"encapsulation " +
                                 std::to_string(static_cast<unsigned>(payload[0])) + "/" +
                                 std::to_string(kind) + " is not plain CDR"});
  }
  const bool little = kind == 1;
  const bool swap = little != (std::endian::native == std::endian::little);
  return Decoder<true>(schema, payload, kCdrHeader, swap, out).run();
}

Result<void> decode_ros1_into(const Schema& schema, std::span<const std::byte> payload,
                              DecodedMessage& out) {
  out.nodes.clear();
  out.data.clear();
  const bool swap = std::endian::native != std::endian::little;
  return Decoder<false>(schema, payload, 0, swap, out).run();
}

Result<DecodedMessage> decode_cdr(const std::shared_ptr<const Schema>& schema,
                                  std::span<const std::byte> payload) {
  DecodedMessage out;
  out.schema = schema;
  if (auto done = decode_cdr_into(*schema, payload, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

Result<DecodedMessage> decode_ros1(const std::shared_ptr<const Schema>& schema,
                                   std::span<const std::byte> payload) {
  DecodedMessage out;
  out.schema = schema;
  if (auto done = decode_ros1_into(*schema, payload, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

Result<DecodedMessage> decode(const std::shared_ptr<const Schema>& schema,
                              std::span<const std::byte> payload) {
  return schema->dialect() == Dialect::kRos1 ? decode_ros1(schema, payload)
                                             : decode_cdr(schema, payload);
}

}  // namespace vantorel::adapters::messages
