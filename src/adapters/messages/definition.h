// Message definitions as bags carry them: the `.msg` grammar of ROS 1 and ROS 2 (constants,
// fixed, bounded and unbounded arrays, bounded strings, nested and package-qualified types,
// defaults), bundles of a type and its dependencies separated by `===` lines with `MSG: name`
// headers, and the subset of OMG IDL that ROS 2 generates from them.
//
// A Schema is the definitions compiled for decoding: every nested type resolved once, so that
// the decoders never look up a name.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::adapters::messages {

struct Error {
  std::string reason;  // one line
};

template <class T>
using Result = std::expected<T, Error>;

// Built-in field types. Time and Duration of ROS 1 are messages of two fields once compiled.
enum class Primitive : uint8_t {
  kBool,
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kMessage,  // a nested type
};

size_t primitive_size(Primitive primitive);  // 0 for strings and messages
std::string_view primitive_name(Primitive primitive);

enum class Dialect : uint8_t { kRos2, kRos1 };

enum class ArrayKind : uint8_t { kNone, kFixed, kUnbounded, kBounded };

struct FieldDefinition {
  std::string name;
  std::string type;  // as written: "float64", "Point", "geometry_msgs/Point", "time"
  ArrayKind array = ArrayKind::kNone;
  uint32_t array_size = 0;    // kFixed: the size; kBounded: the bound
  uint32_t string_bound = 0;  // string<=N: N; 0 for none
  std::string default_value;  // as written, "" for none
};

struct ConstantDefinition {
  std::string name;
  std::string type;
  std::string value;  // as written (a string constant verbatim, comments included)
};

struct MessageDefinition {
  std::string name;  // "pkg/msg/Type" or "pkg/Type", as the bag names it
  std::vector<FieldDefinition> fields;
  std::vector<ConstantDefinition> constants;
};

// One `.msg` text; `name` is the type it defines.
Result<MessageDefinition> parse_msg(std::string_view name, std::string_view text);

// A type and its dependencies: the main text first, then sections after lines of `=`, each
// headed `MSG: pkg/Type` (or `IDL: ...` in an IDL bundle). Returns the main type first.
Result<std::vector<MessageDefinition>> parse_msg_bundle(std::string_view name,
                                                        std::string_view text);
// An IDL bundle as ROS 2 writes ros2idl schemas: modules, structs, constants, typedefs.
Result<std::vector<MessageDefinition>> parse_idl_bundle(std::string_view name,
                                                        std::string_view text);

// "pkg/msg/Type", "pkg/Type" -> "pkg/Type": the name types are matched by.
std::string canonical_type_name(std::string_view name);

// --- Compiled for decoding -------------------------------------------------------------------

struct Type;

struct Field {
  std::string name;
  Primitive primitive = Primitive::kMessage;
  ArrayKind array = ArrayKind::kNone;
  uint32_t array_size = 0;
  uint32_t string_bound = 0;
  uint32_t type = 0;  // kMessage: the nested type's position in Schema::types()
};

struct Constant {
  std::string name;
  Primitive primitive = Primitive::kInt32;
  std::string value;
};

struct Type {
  std::string name;  // as the definitions name it
  std::vector<Field> fields;
  std::vector<Constant> constants;
  size_t min_size = 0;  // the fewest bytes a serialised value takes, padding aside
};

class Schema {
 public:
  // Compiles `root` with the definitions it needs, looked up in `definitions` first, then in
  // `fallback` (the built-in table), by canonical name. Fails on a type nobody defines or a
  // type that contains itself.
  static Result<std::shared_ptr<const Schema>> build(
      std::string_view root, Dialect dialect, const std::vector<MessageDefinition>& definitions,
      const std::vector<MessageDefinition>* fallback = nullptr);

  Dialect dialect() const { return dialect_; }
  const std::vector<Type>& types() const { return types_; }
  const Type& root() const { return types_[0]; }

 private:
  Dialect dialect_ = Dialect::kRos2;
  std::vector<Type> types_;  // the root first
};

}  // namespace vantorel::adapters::messages
