#include "adapters/messages/transcode.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

namespace vantorel::adapters::messages {

namespace {

int find_field(const Type& type, std::string_view name) {
  for (size_t i = 0; i < type.fields.size(); ++i) {
    if (type.fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// ROS 1's log levels are powers of two, ROS 2's multiples of ten.
uint64_t ros2_log_level(uint64_t level) {
  switch (level) {
    case 1:
      return 10;
    case 2:
      return 20;
    case 4:
      return 30;
    case 8:
      return 40;
    case 16:
      return 50;
    default:
      return level;
  }
}

}  // namespace

Transcoder::Transcoder(std::shared_ptr<const Schema> source, std::shared_ptr<const Schema> target)
    : source_(std::move(source)), target_(std::move(target)) {
  mapping_at_.assign(source_->types().size() * target_->types().size(), -1);
  for (const Type& type : target_->types())
    is_log_.push_back(type.name == "rcl_interfaces/msg/Log");
  mapping(0, 0);
}

const Transcoder::Mapping& Transcoder::mapping(uint32_t source_type, uint32_t target_type) {
  if (const Mapping* found = find(source_type, target_type)) return *found;
  const Type& from = source_->types()[source_type];
  const Type& to = target_->types()[target_type];
  Mapping made;
  made.header = find_field(from, "header");
  const Type* header =
      made.header >= 0 &&
              from.fields[static_cast<size_t>(made.header)].primitive == Primitive::kMessage
          ? &source_->types()[from.fields[static_cast<size_t>(made.header)].type]
          : nullptr;
  for (const Field& field : to.fields) {
    made.source_field.push_back(find_field(from, field.name));
    made.header_field.push_back(header != nullptr ? find_field(*header, field.name) : -1);
  }
  const size_t at = mappings_.size();
  mapping_at_[source_type * target_->types().size() + target_type] = static_cast<int>(at);
  mappings_.push_back(made);
  // Nested pairs are mapped up front, so that writing only reads the table.
  for (size_t i = 0; i < to.fields.size(); ++i) {
    if (to.fields[i].primitive != Primitive::kMessage) continue;
    const int s = made.source_field[i];
    if (s >= 0 && from.fields[static_cast<size_t>(s)].primitive == Primitive::kMessage) {
      mapping(from.fields[static_cast<size_t>(s)].type, to.fields[i].type);
    } else if (made.header_field[i] >= 0) {
      const Field& in_header = header->fields[static_cast<size_t>(made.header_field[i])];
      if (in_header.primitive == Primitive::kMessage) mapping(in_header.type, to.fields[i].type);
    }
  }
  return mappings_[at];
}

class CdrEncoder {
 public:
  CdrEncoder(const Transcoder& transcoder, const DecodedMessage& message,
             std::vector<std::byte>& out)
      : t_(transcoder), m_(message), out_(out) {}

  void run() {
    // Written through a size of its own over a buffer grown ahead: no per-value resize.
    out_.resize(std::max<size_t>(out_.capacity(), 256));
    size_ = 4;
    std::memset(out_.data(), 0, 4);
    out_[1] = std::byte{std::endian::native == std::endian::little ? uint8_t{1} : uint8_t{0}};
    message(0, &m_.nodes[0], 0);
    out_.resize(size_);
  }

 private:
  // Where a value of `size` bytes goes: aligned from the end of the encapsulation header.
  size_t padded(size_t size) const { return 4 + ((size_ - 4 + size - 1) & ~(size - 1)); }
  // Room for `more` bytes after what is written.
  std::byte* extend(size_t more) {
    if (out_.size() - size_ < more) out_.resize(std::max(out_.size() * 2, size_ + more));
    std::byte* at = out_.data() + size_;
    size_ += more;
    return at;
  }
  void align(size_t size) {
    const size_t padding = padded(size) - size_;
    if (padding != 0) std::memset(extend(padding), 0, padding);
  }
  template <class T>
  void put(T value) {
    align(sizeof(T));
    std::memcpy(extend(sizeof(T)), &value, sizeof(T));
  }
  void scalar(Primitive to, const Node* from) {
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    if (from != nullptr) {
      switch (from->kind) {
        case NodeKind::kBool:
          i = from->boolean ? 1 : 0;
          u = static_cast<uint64_t>(i);
          f = static_cast<double>(i);
          break;
        case NodeKind::kInt:
          i = from->integer;
          u = static_cast<uint64_t>(i);
          f = static_cast<double>(i);
          break;
        case NodeKind::kUint:
          u = from->unsigned_integer;
          i = static_cast<int64_t>(u);
          f = static_cast<double>(u);
          break;
        case NodeKind::kFloat:
          f = from->real;
          i = static_cast<int64_t>(f);
          u = static_cast<uint64_t>(i);
          break;
        default:
          break;
      }
    }
    switch (to) {
      case Primitive::kBool:
        put(static_cast<uint8_t>(u != 0 ? 1 : 0));
        break;
      case Primitive::kInt8:
        put(static_cast<int8_t>(i));
        break;
      case Primitive::kUint8:
        put(static_cast<uint8_t>(u));
        break;
      case Primitive::kInt16:
        put(static_cast<int16_t>(i));
        break;
      case Primitive::kUint16:
        put(static_cast<uint16_t>(u));
        break;
      case Primitive::kInt32:
        put(static_cast<int32_t>(i));
        break;
      case Primitive::kUint32:
        put(static_cast<uint32_t>(u));
        break;
      case Primitive::kInt64:
        put(i);
        break;
      case Primitive::kUint64:
        put(u);
        break;
      case Primitive::kFloat32:
        put(static_cast<float>(f));
        break;
      case Primitive::kFloat64:
        put(f);
        break;
      case Primitive::kString:
      case Primitive::kMessage:
        break;
    }
  }
  void text(const Node* from) {
    const std::string_view s =
        from != nullptr && from->kind == NodeKind::kString ? m_.text(*from) : std::string_view{};
    put(static_cast<uint32_t>(s.size() + 1));
    const auto* raw = reinterpret_cast<const std::byte*>(s.data());
    std::byte* at = extend(s.size() + 1);
    if (!s.empty()) std::memcpy(at, raw, s.size());
    at[s.size()] = std::byte{0};
  }
  // One element of a target field from a source node (null: zero).
  void element(const Field& to, const Node* from, uint32_t source_type) {
    if (to.primitive == Primitive::kMessage) {
      message(to.type, from != nullptr && from->kind == NodeKind::kMessage ? from : nullptr,
              source_type);
    } else if (to.primitive == Primitive::kString) {
      text(from);
    } else {
      scalar(to.primitive, from);
    }
  }
  void numbers(const Field& to, const Node& from, uint32_t count) {
    const size_t size = primitive_size(to.primitive);
    const uint32_t have = std::min(count, from.count);
    if (have > 0 && from.primitive == to.primitive) {
      align(size);
      const auto bytes = m_.bytes(from);
      std::memcpy(extend(have * size), bytes.data(), have * size);
    } else {
      const size_t from_size = primitive_size(from.primitive);
      for (uint32_t k = 0; k < have; ++k) {
        Node value;
        const std::byte* at = m_.data.data() + from.offset + k * from_size;
        switch (from.primitive) {
#define VANTOREL_ELEMENT(P, T, KIND, MEMBER) \
  case Primitive::P: {                       \
    T v;                                     \
    std::memcpy(&v, at, sizeof(T));          \
    value.kind = NodeKind::KIND;             \
    value.MEMBER = v;                        \
    break;                                   \
  }
          VANTOREL_ELEMENT(kBool, bool, kBool, boolean)
          VANTOREL_ELEMENT(kInt8, int8_t, kInt, integer)
          VANTOREL_ELEMENT(kUint8, uint8_t, kUint, unsigned_integer)
          VANTOREL_ELEMENT(kInt16, int16_t, kInt, integer)
          VANTOREL_ELEMENT(kUint16, uint16_t, kUint, unsigned_integer)
          VANTOREL_ELEMENT(kInt32, int32_t, kInt, integer)
          VANTOREL_ELEMENT(kUint32, uint32_t, kUint, unsigned_integer)
          VANTOREL_ELEMENT(kInt64, int64_t, kInt, integer)
          VANTOREL_ELEMENT(kUint64, uint64_t, kUint, unsigned_integer)
          VANTOREL_ELEMENT(kFloat32, float, kFloat, real)
          VANTOREL_ELEMENT(kFloat64, double, kFloat, real)
#undef VANTOREL_ELEMENT
          default:
            break;
        }
        scalar(to.primitive, &value);
      }
    }
    for (uint32_t k = have; k < count; ++k) scalar(to.primitive, nullptr);
  }
  void field(const Field& to, const Node* from, const Field* from_field) {
    if (to.array == ArrayKind::kNone) {
      element(to, from, from_field != nullptr ? from_field->type : 0);
      return;
    }
    uint32_t count = 0;
    if (from != nullptr && (from->kind == NodeKind::kNumbers || from->kind == NodeKind::kList)) {
      count = from->count;
    }
    if (to.array == ArrayKind::kFixed) {
      count = to.array_size;
    } else {
      if (to.array == ArrayKind::kBounded) count = std::min(count, to.array_size);
      put(count);
    }
    const bool is_number =
        to.primitive != Primitive::kMessage && to.primitive != Primitive::kString;
    if (is_number) {
      if (from != nullptr && from->kind == NodeKind::kNumbers) {
        numbers(to, *from, count);
      } else {
        for (uint32_t k = 0; k < count; ++k) scalar(to.primitive, nullptr);
      }
      return;
    }
    const bool listed = from != nullptr && from->kind == NodeKind::kList;
    for (uint32_t k = 0; k < count; ++k) {
      const Node* item = listed && k < from->count ? &m_.nodes[from->first + k] : nullptr;
      element(to, item, from_field != nullptr ? from_field->type : 0);
    }
  }
  void message(uint32_t target_type, const Node* from, uint32_t source_type) {
    const Type& to = t_.target_->types()[target_type];
    if (to.fields.empty()) {
      put(uint8_t{0});
      return;
    }
    const Type& source = t_.source_->types()[source_type];
    const Transcoder::Mapping* found = t_.find(source_type, target_type);
    const bool log = t_.is_log_[target_type];
    for (size_t i = 0; i < to.fields.size(); ++i) {
      const Node* node = nullptr;
      const Field* node_field = nullptr;
      if (from != nullptr && found != nullptr) {
        const auto& map = *found;
        if (const int s = map.source_field[i]; s >= 0) {
          node = &m_.nodes[from->first + static_cast<size_t>(s)];
          node_field = &source.fields[static_cast<size_t>(s)];
        } else if (const int h = map.header_field[i]; h >= 0) {
          const Node& header = m_.nodes[from->first + static_cast<size_t>(map.header)];
          const Field& header_field = source.fields[static_cast<size_t>(map.header)];
          node = &m_.nodes[header.first + static_cast<size_t>(h)];
          node_field = &t_.source_->types()[header_field.type].fields[static_cast<size_t>(h)];
        }
      }
      if (log && to.fields[i].name == "level" && node != nullptr) {
        Node level = *node;
        level.kind = NodeKind::kUint;
        level.unsigned_integer =
            ros2_log_level(node->kind == NodeKind::kInt ? static_cast<uint64_t>(node->integer)
                                                        : node->unsigned_integer);
        scalar(to.fields[i].primitive, &level);
        continue;
      }
      field(to.fields[i], node, node_field);
    }
  }

  const Transcoder& t_;
  const DecodedMessage& m_;
  std::vector<std::byte>& out_;
  size_t size_ = 0;  // of out_ written
};

void Transcoder::write(const DecodedMessage& message, std::vector<std::byte>& out) const {
  CdrEncoder(*this, message, out).run();
}

}  // namespace vantorel::adapters::messages
