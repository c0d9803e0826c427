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

// A source value as each kind of target reads it.
struct Number {
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};
Number from_signed(int64_t value) {
  return {value, static_cast<uint64_t>(value), static_cast<double>(value)};
}
Number from_unsigned(uint64_t value) {
  return {static_cast<int64_t>(value), value, static_cast<double>(value)};
}
Number from_real(double value) {
  // Casting a value past int64 (or NaN) is undefined: an integer target reads it as 0.
  constexpr double kPast = 9223372036854775808.0;  // 2^63
  const int64_t i = value >= -kPast && value < kPast ? static_cast<int64_t>(value) : 0;
  return {i, static_cast<uint64_t>(i), value};
}

enum class Shape : uint8_t { kNumber, kString, kMessage };
Shape shape(Primitive primitive) {
  return primitive == Primitive::kString    ? Shape::kString
         : primitive == Primitive::kMessage ? Shape::kMessage
                                            : Shape::kNumber;
}
bool is_integer(Primitive primitive) {
  return primitive != Primitive::kBool && primitive != Primitive::kFloat32 &&
         primitive != Primitive::kFloat64 && shape(primitive) == Shape::kNumber;
}

// Messages nested deeper than this fail to decode.
constexpr size_t kDeepest = 64;
// A pair unfolds its nested messages up to this many steps: a type of many nested copies of
// many nested copies stays a tree of steps.
constexpr size_t kMostUnfolded = 1024;
// A block of numbers this long is left out of a start (an image's pixels).
constexpr size_t kLongBlock = 4096;

size_t depth(const Schema& schema, uint32_t type, std::vector<size_t>& known) {
  if (known[type] != 0) return known[type];
  size_t deepest = 0;
  for (const Field& field : schema.types()[type].fields) {
    if (field.primitive == Primitive::kMessage) {
      deepest = std::max(deepest, depth(schema, field.type, known));
    }
  }
  return known[type] = deepest + 1;
}

}  // namespace

Transcoder::Transcoder(std::shared_ptr<const Schema> source, std::shared_ptr<const Schema> target)
    : source_(std::move(source)), target_(std::move(target)) {
  mapping_at_.assign(source_->types().size() * target_->types().size(), -1);
  for (const Type& type : target_->types())
    is_log_.push_back(type.name == "rcl_interfaces/msg/Log");
  mapping(0, 0);
  // The ROS 1 reader takes the machine's order for the bag's little-endian one.
  std::vector<size_t> depths(source_->types().size(), 0);
  streams_ = std::endian::native == std::endian::little && source_->dialect() == Dialect::kRos1 &&
             depth(*source_, 0, depths) <= kDeepest;
  steps_.resize(mappings_.size());
  built_.assign(mappings_.size(), 0);
  for (uint32_t s = 0; s < source_->types().size(); ++s) {
    for (uint32_t t = 0; t < target_->types().size(); ++t) {
      const int at = mapping_index(s, t);
      if (at >= 0 && !build_steps(static_cast<size_t>(at), s, t)) streams_ = false;
    }
  }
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

bool Transcoder::build_steps(size_t at, uint32_t source_type, uint32_t target_type) {
  if (built_[at] != 0) return built_[at] == 1;
  built_[at] = 2;
  const Type& from = source_->types()[source_type];
  const Type& to = target_->types()[target_type];
  const Mapping& map = mappings_[at];
  // ROS 1 writes a nested message as its fields in a row: a header lending fields to the top
  // is read as its fields in its place.
  bool open_header = false;
  for (size_t i = 0; i < to.fields.size(); ++i) {
    open_header = open_header || (map.source_field[i] < 0 && map.header_field[i] >= 0);
  }
  std::vector<const Field*> row;
  std::vector<size_t> place(from.fields.size());  // of a source field in the row
  size_t header_at = 0;
  for (size_t i = 0; i < from.fields.size(); ++i) {
    const Field& field = from.fields[i];
    place[i] = row.size();
    if (open_header && static_cast<int>(i) == map.header) {
      if (field.array != ArrayKind::kNone) return false;
      header_at = row.size();
      for (const Field& inner : source_->types()[field.type].fields) row.push_back(&inner);
    } else {
      row.push_back(&field);
    }
  }
  std::vector<Step> out;
  size_t next = 0;  // the first field of the row not read yet
  for (size_t i = 0; i < to.fields.size(); ++i) {
    const Field& target = to.fields[i];
    std::optional<size_t> source;
    if (const int s = map.source_field[i]; s >= 0) {
      if (open_header && s == map.header) return false;
      source = place[static_cast<size_t>(s)];
    } else if (const int h = map.header_field[i]; h >= 0) {
      source = header_at + static_cast<size_t>(h);
    }
    if (!source) {
      out.push_back({Step::Kind::kZero, nullptr, &target});
      continue;
    }
    if (*source < next) return false;  // read out of order
    for (; next < *source; ++next) out.push_back({Step::Kind::kSkip, row[next], nullptr});
    const Field& field = *row[next++];
    if (is_log_[target_type] && target.name == "level") {
      if (field.array != ArrayKind::kNone || !is_integer(field.primitive) ||
          target.array != ArrayKind::kNone || shape(target.primitive) != Shape::kNumber) {
        return false;
      }
      out.push_back({Step::Kind::kLevel, &field, &target});
      continue;
    }
    if ((field.array == ArrayKind::kNone) != (target.array == ArrayKind::kNone) ||
        shape(field.primitive) != shape(target.primitive)) {
      return false;
    }
    if (target.array == ArrayKind::kNone && target.primitive == Primitive::kMessage) {
      // Both orders read a nested message as its fields in a row, the target's aligned each.
      const auto nested = static_cast<size_t>(mapping_index(field.type, target.type));
      if (!build_steps(nested, field.type, target.type)) return false;
      const std::vector<Step>& inner = steps_[nested];
      if (out.size() + inner.size() <= kMostUnfolded) {
        if (target_->types()[target.type].fields.empty()) {
          out.push_back({Step::Kind::kOctet, nullptr, nullptr});
        }
        out.insert(out.end(), inner.begin(), inner.end());
        continue;
      }
    }
    out.push_back({Step::Kind::kCopy, &field, &target});
  }
  for (; next < row.size(); ++next) out.push_back({Step::Kind::kSkip, row[next], nullptr});
  // Numbers of one size in a row, on both sides, are the same bytes: integers cast to another
  // integer of their size keep their bits.
  const auto copies_bytes = [](const Step& step) {
    if (step.kind != Step::Kind::kCopy || step.from->array != ArrayKind::kNone ||
        step.to->array != ArrayKind::kNone) {
      return false;
    }
    const Primitive a = step.from->primitive, b = step.to->primitive;
    return a == b ? a != Primitive::kBool && shape(a) == Shape::kNumber
                  : is_integer(a) && is_integer(b) && primitive_size(a) == primitive_size(b);
  };
  std::vector<Step> merged;
  for (const Step& step : out) {
    if (step.kind != Step::Kind::kBlock && !copies_bytes(step)) {
      merged.push_back(step);
    } else if (!merged.empty() && merged.back().kind == Step::Kind::kBlock &&
               primitive_size(merged.back().to->primitive) == primitive_size(step.to->primitive)) {
      merged.back().count += step.count;
    } else {
      merged.push_back(step);
      merged.back().kind = Step::Kind::kBlock;
    }
  }
  steps_[at] = std::move(merged);
  built_[at] = 1;
  return true;
}

// CDR as both ways in write it.
class CdrWriter {
 public:
  CdrWriter(const Schema& target, std::vector<std::byte>& out) : target_(target), out_(out) {
    // The buffer keeps its size from one message to the next: growing it is the only fill.
    if (out_.size() < 256) out_.resize(256);
    size_ = 4;
    std::memset(out_.data(), 0, 4);
    out_[1] = std::byte{std::endian::native == std::endian::little ? uint8_t{1} : uint8_t{0}};
  }
  std::span<const std::byte> written() const { return {out_.data(), counting_ ? kept_ : size_}; }
  size_t whole_size() const { return size_; }

 protected:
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
    if (counting_) {
      size_ += padding;
    } else if (padding != 0) {
      std::memset(extend(padding), 0, padding);
    }
  }
  template <class T>
  void put(T value) {
    align(sizeof(T));
    if (counting_) {
      size_ += sizeof(T);
      return;
    }
    std::memcpy(extend(sizeof(T)), &value, sizeof(T));
  }
  // `count` values of `size` bytes, already in the target's type.
  void block(const std::byte* values, size_t count, size_t size) {
    align(size);
    if (counting_) {
      size_ += count * size;
      return;
    }
    std::memcpy(extend(count * size), values, count * size);
  }
  // From here on only the size is kept.
  void stop_writing() {
    if (!counting_) kept_ = size_;
    counting_ = true;
  }
  bool counting_ = false;
  void scalar(Primitive to, const Number& n) {
    switch (to) {
      case Primitive::kBool:
        put(static_cast<uint8_t>(n.u != 0 ? 1 : 0));
        break;
      case Primitive::kInt8:
        put(static_cast<int8_t>(n.i));
        break;
      case Primitive::kUint8:
        put(static_cast<uint8_t>(n.u));
        break;
      case Primitive::kInt16:
        put(static_cast<int16_t>(n.i));
        break;
      case Primitive::kUint16:
        put(static_cast<uint16_t>(n.u));
        break;
      case Primitive::kInt32:
        put(static_cast<int32_t>(n.i));
        break;
      case Primitive::kUint32:
        put(static_cast<uint32_t>(n.u));
        break;
      case Primitive::kInt64:
        put(n.i);
        break;
      case Primitive::kUint64:
        put(n.u);
        break;
      case Primitive::kFloat32:
        put(static_cast<float>(n.f));
        break;
      case Primitive::kFloat64:
        put(n.f);
        break;
      case Primitive::kString:
      case Primitive::kMessage:
        break;
    }
  }
  void text(std::string_view s) {
    put(static_cast<uint32_t>(s.size() + 1));
    if (counting_) {
      size_ += s.size() + 1;
      return;
    }
    std::byte* at = extend(s.size() + 1);
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    at[s.size()] = std::byte{0};
  }
  // A target field with nothing to fill it: zero, empty, no elements.
  void zero(const Field& to) {
    uint32_t count = 1;
    if (to.array == ArrayKind::kFixed) {
      count = to.array_size;
    } else if (to.array != ArrayKind::kNone) {
      count = 0;
      put(count);
    }
    for (uint32_t k = 0; k < count; ++k) {
      if (to.primitive == Primitive::kMessage) {
        zero_message(to.type);
      } else if (to.primitive == Primitive::kString) {
        text({});
      } else {
        scalar(to.primitive, {});
      }
    }
  }
  void zero_message(uint32_t type) {
    const Type& to = target_.types()[type];
    if (to.fields.empty()) put(uint8_t{0});
    for (const Field& field : to.fields) zero(field);
  }

  const Schema& target_;

 private:
  std::vector<std::byte>& out_;
  size_t size_ = 0;  // of out_ written, or counted once `counting_`
  size_t kept_ = 0;  // of out_ written before `counting_`
};

// From the tree.
class CdrEncoder final : public CdrWriter {
 public:
  CdrEncoder(const Transcoder& transcoder, const DecodedMessage& message,
             std::vector<std::byte>& out)
      : CdrWriter(*transcoder.target_, out), t_(transcoder), m_(message) {}

  void run() { message(0, &m_.nodes[0], 0); }

 private:
  static Number number(const Node* from) {
    if (from == nullptr) return {};
    switch (from->kind) {
      case NodeKind::kBool:
        return from_signed(from->boolean ? 1 : 0);
      case NodeKind::kInt:
        return from_signed(from->integer);
      case NodeKind::kUint:
        return from_unsigned(from->unsigned_integer);
      case NodeKind::kFloat:
        return from_real(from->real);
      default:
        return {};
    }
  }
  void text(const Node* from) {
    CdrWriter::text(from != nullptr && from->kind == NodeKind::kString ? m_.text(*from)
                                                                       : std::string_view{});
  }
  // One element of a target field from a source node (null: zero).
  void element(const Field& to, const Node* from, uint32_t source_type) {
    if (to.primitive == Primitive::kMessage) {
      message(to.type, from != nullptr && from->kind == NodeKind::kMessage ? from : nullptr,
              source_type);
    } else if (to.primitive == Primitive::kString) {
      text(from);
    } else {
      scalar(to.primitive, number(from));
    }
  }
  void numbers(const Field& to, const Node& from, uint32_t count) {
    const size_t size = primitive_size(to.primitive);
    const uint32_t have = std::min(count, from.count);
    if (have > 0 && from.primitive == to.primitive) {
      block(m_.bytes(from).data(), have, size);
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
        scalar(to.primitive, number(&value));
      }
    }
    for (uint32_t k = have; k < count; ++k) scalar(to.primitive, {});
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
        for (uint32_t k = 0; k < count; ++k) scalar(to.primitive, {});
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
    const Type& to = target_.types()[target_type];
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
        const uint64_t level = node->kind == NodeKind::kInt ? static_cast<uint64_t>(node->integer)
                                                            : node->unsigned_integer;
        scalar(to.fields[i].primitive, from_unsigned(ros2_log_level(level)));
        continue;
      }
      field(to.fields[i], node, node_field);
    }
  }

  const Transcoder& t_;
  const DecodedMessage& m_;
};

// Straight from a ROS 1 payload, following each pair's steps. Every read is checked as the
// ROS 1 decoder checks it; any failure gives up, and the tree says why.
class Ros1Streamer final : public CdrWriter {
 public:
  Ros1Streamer(const Transcoder& transcoder, std::span<const std::byte> payload,
               std::vector<std::byte>& out, bool start_only, std::span<const std::byte>* in_place)
      : CdrWriter(*transcoder.target_, out),
        t_(transcoder),
        payload_(payload),
        start_only_(start_only),
        in_place_(in_place) {}

  bool run() { return copy_message(0, 0) && position_ == payload_.size(); }

 private:
  size_t left() const { return payload_.size() - position_; }

  template <class T>
  bool read(T& value) {
    if (left() < sizeof(T)) return false;
    std::memcpy(&value, payload_.data() + position_, sizeof(T));
    position_ += sizeof(T);
    return true;
  }
  bool number(Primitive primitive, Number& n) {
    switch (primitive) {
      case Primitive::kBool: {
        uint8_t value = 0;
        if (!read(value) || value > 1) return false;
        n = from_signed(value);
        return true;
      }
#define VANTOREL_NUMBER(P, T, MAKE) \
  case Primitive::P: {              \
    T value{};                      \
    if (!read(value)) return false; \
    n = MAKE(value);                \
    return true;                    \
  }
        VANTOREL_NUMBER(kInt8, int8_t, from_signed)
        VANTOREL_NUMBER(kUint8, uint8_t, from_unsigned)
        VANTOREL_NUMBER(kInt16, int16_t, from_signed)
        VANTOREL_NUMBER(kUint16, uint16_t, from_unsigned)
        VANTOREL_NUMBER(kInt32, int32_t, from_signed)
        VANTOREL_NUMBER(kUint32, uint32_t, from_unsigned)
        VANTOREL_NUMBER(kInt64, int64_t, from_signed)
        VANTOREL_NUMBER(kUint64, uint64_t, from_unsigned)
        VANTOREL_NUMBER(kFloat32, float, from_real)
        VANTOREL_NUMBER(kFloat64, double, from_real)
#undef VANTOREL_NUMBER
      case Primitive::kString:
      case Primitive::kMessage:
        break;
    }
    return false;
  }
  bool string(const Field& field, std::string_view& out) {
    uint32_t length = 0;
    if (!read(length) || left() < length) return false;
    if (field.string_bound != 0 && length > field.string_bound) return false;
    out = {reinterpret_cast<const char*>(payload_.data() + position_), length};
    position_ += length;
    return true;
  }
  // The elements of an array field, as the decoder bounds them.
  bool count(const Field& field, uint32_t& count) {
    if (field.array == ArrayKind::kFixed) {
      count = field.array_size;
      return true;
    }
    if (!read(count)) return false;
    if (field.array == ArrayKind::kBounded && count > field.array_size) return false;
    const size_t min_element =
        field.primitive == Primitive::kMessage  ? t_.source_->types()[field.type].min_size
        : field.primitive == Primitive::kString ? 4
                                                : primitive_size(field.primitive);
    const uint64_t limit =
        std::max<uint64_t>(left() / std::max<size_t>(min_element, 1), min_element == 0 ? 65536 : 0);
    return count <= limit;
  }
  // `count` numbers at the read position, checked; the position moves past them.
  std::optional<const std::byte*> numbers(Primitive primitive, uint32_t count) {
    const size_t size = primitive_size(primitive);
    const std::byte* from = payload_.data() + position_;
    if (count == 0) return from;
    if (left() / size < count) return {};
    if (primitive == Primitive::kBool) {
      for (uint32_t i = 0; i < count; ++i) {
        if (from[i] > std::byte{1}) return {};
      }
    }
    position_ += count * size;
    return from;
  }

  bool skip_element(const Field& field) {
    if (field.primitive == Primitive::kMessage) return skip_message(field.type);
    if (field.primitive == Primitive::kString) {
      std::string_view ignored;
      return string(field, ignored);
    }
    Number ignored;
    return number(field.primitive, ignored);
  }
  bool skip(const Field& field) {
    if (field.array == ArrayKind::kNone) return skip_element(field);
    uint32_t n = 0;
    if (!count(field, n)) return false;
    if (shape(field.primitive) == Shape::kNumber) return numbers(field.primitive, n).has_value();
    for (uint32_t k = 0; k < n; ++k) {
      if (!skip_element(field)) return false;
    }
    return true;
  }
  bool skip_message(uint32_t type) {
    for (const Field& field : t_.source_->types()[type].fields) {
      if (!skip(field)) return false;
    }
    return true;
  }

  bool copy_element(const Field& from, const Field& to) {
    switch (shape(to.primitive)) {
      case Shape::kMessage:
        return copy_message(from.type, to.type);
      case Shape::kString: {
        std::string_view s;
        if (!string(from, s)) return false;
        text(s);
        return true;
      }
      case Shape::kNumber: {
        Number n;
        if (!number(from.primitive, n)) return false;
        scalar(to.primitive, n);
        return true;
      }
    }
    return false;
  }
  bool copy(const Field& from, const Field& to) {
    if (to.array == ArrayKind::kNone) return copy_element(from, to);
    uint32_t n = 0;
    if (!count(from, n)) return false;
    uint32_t wanted = n;  // elements written
    if (to.array == ArrayKind::kBounded) wanted = std::min(n, to.array_size);
    if (to.array == ArrayKind::kFixed) wanted = to.array_size;
    // A long block that needs no conversion may stay where it is, its array written empty.
    const bool left_in_place =
        in_place_ != nullptr && in_place_->empty() && to.array == ArrayKind::kUnbounded &&
        from.primitive == to.primitive && shape(to.primitive) == Shape::kNumber &&
        uint64_t{n} * primitive_size(to.primitive) >= kLongBlock;
    if (to.array != ArrayKind::kFixed) put(left_in_place ? 0u : wanted);
    const uint32_t have = std::min(n, wanted);
    if (shape(to.primitive) == Shape::kNumber) {
      const auto values = numbers(from.primitive, n);
      if (!values) return false;
      if (left_in_place) {
        *in_place_ = {*values, size_t{n} * primitive_size(to.primitive)};
        return true;
      }
      if (start_only_ && have * primitive_size(to.primitive) >= kLongBlock) stop_writing();
      if (have > 0 && from.primitive == to.primitive) {
        block(*values, have, primitive_size(to.primitive));
      } else {
        // Each element converted, read again from the bytes just checked.
        const size_t end = position_;
        position_ = static_cast<size_t>(*values - payload_.data());
        for (uint32_t k = 0; k < have; ++k) copy_element(from, to);
        position_ = end;
      }
      for (uint32_t k = have; k < wanted; ++k) scalar(to.primitive, {});
      return true;
    }
    for (uint32_t k = 0; k < n; ++k) {
      if (!(k < wanted ? copy_element(from, to) : skip_element(from))) return false;
    }
    for (uint32_t k = n; k < wanted; ++k) {
      if (to.primitive == Primitive::kMessage) {
        zero_message(to.type);
      } else {
        text({});
      }
    }
    return true;
  }
  bool copy_message(uint32_t source_type, uint32_t target_type) {
    if (target_.types()[target_type].fields.empty()) put(uint8_t{0});
    const auto at = static_cast<size_t>(t_.mapping_index(source_type, target_type));
    for (const Transcoder::Step& step : t_.steps_[at]) {
      switch (step.kind) {
        case Transcoder::Step::Kind::kSkip:
          if (!skip(*step.from)) return false;
          break;
        case Transcoder::Step::Kind::kZero:
          zero(*step.to);
          break;
        case Transcoder::Step::Kind::kCopy:
          if (!copy(*step.from, *step.to)) return false;
          break;
        case Transcoder::Step::Kind::kBlock: {
          const size_t size = primitive_size(step.to->primitive);
          if (left() / size < step.count) return false;
          block(payload_.data() + position_, step.count, size);
          position_ += step.count * size;
          break;
        }
        case Transcoder::Step::Kind::kOctet:
          put(uint8_t{0});
          break;
        case Transcoder::Step::Kind::kLevel: {
          Number n;
          if (!number(step.from->primitive, n)) return false;
          scalar(step.to->primitive, from_unsigned(ros2_log_level(n.u)));
          break;
        }
      }
    }
    return true;
  }

  const Transcoder& t_;
  std::span<const std::byte> payload_;
  size_t position_ = 0;
  bool start_only_;
  std::span<const std::byte>* in_place_;
};

std::span<const std::byte> Transcoder::write(const DecodedMessage& message,
                                             std::vector<std::byte>& out) const {
  CdrEncoder encoder(*this, message, out);
  encoder.run();
  return encoder.written();
}

std::optional<std::span<const std::byte>> Transcoder::write_ros1(
    std::span<const std::byte> payload, std::vector<std::byte>& out, uint64_t* whole_size,
    std::span<const std::byte>* in_place) const {
  if (!streams_) return {};
  if (in_place != nullptr) *in_place = {};
  Ros1Streamer streamer(*this, payload, out, whole_size != nullptr, in_place);
  if (!streamer.run()) {
    if (in_place != nullptr) *in_place = {};
    return {};
  }
  if (whole_size != nullptr) *whole_size = streamer.whole_size();
  return streamer.written();
}

}  // namespace vantorel::adapters::messages
