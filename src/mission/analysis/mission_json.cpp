#include "mission/analysis/mission_json.h"

#include <array>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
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
  // With `timestamp_gap`, a timestamp value is left out and the place where it belongs is
  // stored there instead.
  explicit JsonFieldWriter(std::string& out, size_t* timestamp_gap = nullptr)
      : object_(out), timestamp_gap_(timestamp_gap) {}

  template <class T>
  void field(std::string_view name, const T& value) {
    std::string& out = object_.member(name);
    if constexpr (std::is_same_v<T, UtcTimestamp>) {
      if (timestamp_gap_ != nullptr) {
        *timestamp_gap_ = out.size();
        return;
      }
    }
    write(out, value);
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
  size_t* timestamp_gap_;
};

void append_event_object(std::string& out, const MissionEvent& event, size_t* timestamp_gap) {
  json::ObjectWriter wrapper(out);
  JsonFieldWriter fields(wrapper.member(kind_name(event.kind())), timestamp_gap);
  visit_fields(event, fields);
  fields.close();
  wrapper.close();
}

// Events that share a body differ only in their timestamps (a bag's events of one kind all
// share one body), so the text of such a body is written once, with a gap for the timestamp.
// A few slots suffice: a bag has one body per sensor kind.
class SharedBodyTexts {
 public:
  void append_event(std::string& out, const MissionEvent& event) {
    const Entry& entry = entry_for(event);
    const std::string_view text = entry.text;
    out.append(text.substr(0, entry.timestamp_gap));
    append_timestamp_string(out, event.timestamp());
    out.append(text.substr(entry.timestamp_gap));
  }

 private:
  struct Entry {
    const void* body = nullptr;
    std::string text;
    size_t timestamp_gap = 0;
  };

  const Entry& entry_for(const MissionEvent& event) {
    const void* body = event.shared_body().get();
    for (const Entry& entry : entries_) {
      if (entry.body == body) return entry;
    }
    Entry& entry = entries_[next_replaced_];
    next_replaced_ = (next_replaced_ + 1) % entries_.size();
    entry.body = body;
    entry.text.clear();
    append_event_object(entry.text, event, &entry.timestamp_gap);
    return entry;
  }

  std::array<Entry, 8> entries_;
  size_t next_replaced_ = 0;
};

// After this many events the rest of the document is reserved by extrapolation, with some
// room for longer timestamps, so that the text is not copied on every doubling. The estimate
// is only a hint: when the first events are much larger than the rest it can exceed what the
// allocator grants, and then the text simply grows as it goes.
constexpr size_t kEventsBeforeReserving = 256;

void reserve_for_remaining(std::string& out, size_t events_start, size_t events_written,
                           size_t events_total) {
  const size_t per_event = (out.size() - events_start) / events_written + 1;
  const size_t remaining = events_total - events_written;
  const size_t room = out.max_size() - out.size();
  if (remaining > room / per_event / 2) return;
  const size_t estimate = remaining * per_event;
  try {
    out.reserve(out.size() + estimate + estimate / 8);
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void append_event_json(std::string& out, const MissionEvent& event) {
  append_event_object(out, event, nullptr);
}

namespace {

// Writes the document into `out`; after each event `after_event(out)` may take the text so far
// (and clear it), or return false to stop.
template <class AfterEvent>
bool write_document(const MissionRecord& record, std::string& out, bool reserve,
                    AfterEvent&& after_event) {
  json::ObjectWriter document(out);
  json::append_string(document.member("id"), record.id.to_string());
  json::append_string(document.member("name"), record.name);
  append_timestamp_string(document.member("created_at"), record.created_at);
  json::ArrayWriter events(document.member("events"));
  const size_t events_start = out.size();
  SharedBodyTexts shared_bodies;
  size_t written = 0;
  for (const MissionEvent& event : record.events) {
    if (reserve && written == kEventsBeforeReserving) {
      reserve_for_remaining(out, events_start, written, record.events.size());
    }
    ++written;
    if (event.shared_body().use_count() > 1) {
      shared_bodies.append_event(events.element(), event);
    } else {
      append_event_json(events.element(), event);
    }
    if (!after_event(out)) return false;
  }
  events.close();
  document.close();
  return true;
}

// The length of the longest prefix of `text` that ends on a whole UTF-8 character.
size_t whole_characters(std::string_view text) {
  size_t end = text.size();
  size_t back = 0;
  while (end > 0 && back < 4 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (end == 0) return text.size();
  const auto lead = static_cast<unsigned char>(text[end - 1]);
  const size_t length = lead < 0x80    ? 1
                        : lead >= 0xF0 ? 4
                        : lead >= 0xE0 ? 3
                        : lead >= 0xC0 ? 2
                                       : 1;
  return back + 1 >= length ? text.size() : end - 1;
}

}  // namespace

std::string mission_to_json(const MissionRecord& record) {
  std::string out;
  write_document(record, out, true, [](const std::string&) { return true; });
  return out;
}

bool write_mission_json(const MissionRecord& record, size_t piece_bytes,
                        const std::function<bool(std::string_view)>& write) {
  std::string out;
  const auto hand_over = [&](std::string& text, size_t length) {
    if (!write(std::string_view(text).substr(0, length))) return false;
    text.erase(0, length);
    return true;
  };
  const bool complete = write_document(record, out, false, [&](std::string& text) {
    return text.size() < piece_bytes || hand_over(text, whole_characters(text));
  });
  return complete && (out.empty() || hand_over(out, out.size()));
}

}  // namespace vantorel::core
