#include "core/mission_json.h"

#include <array>
#include <optional>
#include <vector>

#include "core/json_writer.h"
#include "core/time.h"

namespace vantorel::core {
namespace {

void append_timestamp_string(std::string& out, UtcTimestamp instant) {
  out.push_back('"');
  append_utc_z(out, instant);
  out.push_back('"');
}

// Writes the fields that visit_fields describes as the members of one JSON object.
class JsonFieldWriter {
 public:
  explicit JsonFieldWriter(std::string& out) : object_(out) {}

  template <class T>
  void field(std::string_view name, const T& value) {
    write(object_.member(name), value);
  }
  void close() { object_.close(); }

 private:
  static void write(std::string& out, const std::string& text) { json::append_string(out, text); }
  static void write(std::string& out, double value) { json::append_number(out, value); }
  static void write(std::string& out, float value) { json::append_number(out, value); }
  static void write(std::string& out, uint32_t value) {
    json::append_integer(out, uint64_t{value});
  }
  static void write(std::string& out, uint64_t value) { json::append_integer(out, value); }
  static void write(std::string& out, const Bytes& bytes) { json::append_bytes(out, bytes); }
  static void write(std::string& out, const JsonValue& value) { json::append_value(out, value); }
  static void write(std::string& out, UtcTimestamp instant) {
    append_timestamp_string(out, instant);
  }
  template <class T>
  static void write(std::string& out, const std::optional<T>& value) {
    if (value) {
      write(out, *value);
    } else {
      out.append("null");
    }
  }
  template <class T>
  static void write(std::string& out, const std::vector<T>& items) {
    write_sequence(out, items);
  }
  template <class T, size_t N>
  static void write(std::string& out, const std::array<T, N>& items) {
    write_sequence(out, items);
  }
  template <class Record>
  requires requires(const Record& r) { record_name(r); }
  static void write(std::string& out, const Record& record) {
    JsonFieldWriter inner(out);
    visit_fields(record, inner);
    inner.close();
  }

  template <class Sequence>
  static void write_sequence(std::string& out, const Sequence& items) {
    json::ArrayWriter array(out);
    for (const auto& item : items) write(array.element(), item);
    array.close();
  }

  json::ObjectWriter object_;
};

}  // namespace

void append_event_json(std::string& out, const MissionEvent& event) {
  json::ObjectWriter wrapper(out);
  JsonFieldWriter fields(wrapper.member(kind_name(event.kind())));
  visit_fields(event, fields);
  fields.close();
  wrapper.close();
}

std::string mission_to_json(const MissionRecord& record) {
  std::string out;
  json::ObjectWriter document(out);
  json::append_string(document.member("id"), record.id.to_string());
  json::append_string(document.member("name"), record.name);
  append_timestamp_string(document.member("created_at"), record.created_at);
  json::ArrayWriter events(document.member("events"));
  for (const MissionEvent& event : record.events) append_event_json(events.element(), event);
  events.close();
  document.close();
  return out;
}

}  // namespace vantorel::core
