// Any message of a recording for the package's `Recording.messages`: the stored messages read
// again for a range, decoded one at a time from their definitions into trees that Python
// builds its read-only objects from, field by field, as they are asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapters/message_stream.h"
#include "adapters/messages/decoder.h"
#include "binding/binding.h"
#include "binding/py_recording.h"

namespace vantorel::binding {

// What a Message shows of each type of one schema, made once per read.
struct TypeLayout {
  PyRef name;                   // str
  PyRef fields;                 // tuple of str
  PyRef index;                  // dict: field name -> position
  PyRef constants;              // dict: constant name -> value
  std::vector<int32_t> nested;  // per field: the nested message's type, -1 for any other
  std::vector<bool> is_list;    // per field: an array
};
struct SchemaLayout {
  std::vector<TypeLayout> types;  // as Schema::types()
};

struct MessageStreamState {
  std::shared_ptr<const adapters::Recording> recording;
  std::shared_ptr<const adapters::MessageStream> stream;
  std::vector<PyRef> names;                                  // by topic position
  std::vector<std::shared_ptr<const SchemaLayout>> layouts;  // by topic position; null: not read
  bool skip = false;                                         // leave undecodable messages out
  PyRef error_class;                                         // raised for them otherwise
  mutable size_t next = 0;  // methods run under the interpreter lock
};

// One message, or a message nested in one: the fields from node `first` of `tree`.
struct MessageState {
  std::shared_ptr<const adapters::messages::DecodedMessage> tree;
  std::shared_ptr<const SchemaLayout> layout;
  uint32_t type = 0;
  uint64_t first = 0;
  mutable std::vector<PyRef> values{};  // by field, made when first asked for
};

const ClassSpec& message_stream_class();
const ClassSpec& message_class();

// For each topic: (source, error, types or None); types as schema_types gives them.
PyRef recording_definitions(const RecordingState& state);
// topics: positions of the recording's topics; start, end: None or Unix nanoseconds.
// None, or an int of Unix nanoseconds; a TypeError naming `what` otherwise.
PyResult<std::optional<int64_t>> optional_time(AnyObject object, const char* what);
// Iterates (topic, time_ns, Message); errors "skip" leaves undecodable messages out, "raise"
// raises `error_class` for them.
PyResult<PyRef> recording_read_messages(const RecordingState& state, AnyObject topics,
                                        AnyObject start, AnyObject end, std::string errors,
                                        AnyObject error_class);
// The class of messages, for isinstance().
PyRef message_class_object();

}  // namespace vantorel::binding
