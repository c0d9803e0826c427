// Any JSON datum. Objects keep their members in ascending byte order of the keys, which is
// the order in which they are written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vantorel::core {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;  // std::string orders bytes as unsigned
  using Storage =
      std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object>;

  JsonValue() : value_(nullptr) {}
  template <class T>
    requires std::is_constructible_v<Storage, T&&>
  JsonValue(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design
  JsonValue(const char* text) : value_(std::string(text)) {}

  const Storage& storage() const { return value_; }

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  Storage value_;
};

}  // namespace vantorel::core
