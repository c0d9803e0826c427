// Any message of a recording for the package's `Recording.messages`: the stored messages read
// again for a range, decoded one at a time from their definitions into trees that Python
// builds its read-only objects from, field by field, as they are asked.
#pragma once

#include <memory>

#include "adapters/message_stream.h"
#include "adapters/messages/decoder.h"
#include "binding/binding.h"
#include "binding/py_recording.h"

namespace vantorel::binding {

struct MessageStreamState {
  std::shared_ptr<const adapters::Recording> recording;
  std::shared_ptr<const adapters::MessageStream> stream;
  mutable size_t next = 0;  // methods run under the interpreter lock
};

struct MessageTreeState {
  std::shared_ptr<const adapters::messages::DecodedMessage> message;
};

const ClassSpec& message_stream_class();
const ClassSpec& message_tree_class();

// For each topic: (source, error, types or None); types as schema_types gives them.
PyRef recording_definitions(const RecordingState& state);
// topics: positions of the recording's topics; start, end: None or Unix nanoseconds.
// None, or an int of Unix nanoseconds; a TypeError naming `what` otherwise.
PyResult<std::optional<int64_t>> optional_time(AnyObject object, const char* what);
PyResult<PyRef> recording_read_messages(const RecordingState& state, AnyObject topics,
                                        AnyObject start, AnyObject end);

}  // namespace vantorel::binding
