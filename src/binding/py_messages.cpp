#include "binding/py_messages.h"

#include <cstring>
#include <string>
#include <unordered_map>

#include "binding/diagnostics.h"

namespace vantorel::binding {
namespace {

namespace messages = adapters::messages;
using messages::NodeKind;
using messages::Primitive;

// Each type: (name, [(field, primitive, nested type or -1, array kind, size)], [(constant,
// primitive, value text)]). The root is the first.
PyRef schema_types(const messages::Schema& schema) {
  return list_of(schema.types(), [](const messages::Type& type) {
    PyRef fields = list_of(type.fields, [](const messages::Field& field) {
      constexpr const char* kArrays[] = {"", "fixed", "sequence", "bounded"};
      PyRef parts[] = {
          to_python(field.name), to_python(messages::primitive_name(field.primitive)),
          to_python(field.primitive == Primitive::kMessage ? static_cast<long long>(field.type)
                                                           : -1LL),
          to_python(kArrays[static_cast<size_t>(field.array)]),
          to_python(static_cast<unsigned long long>(field.array_size))};
      return tuple_of(parts);
    });
    PyRef constants = list_of(type.constants, [](const messages::Constant& constant) {
      PyRef parts[] = {to_python(constant.name),
                       to_python(messages::primitive_name(constant.primitive)),
                       to_python(constant.value)};
      return tuple_of(parts);
    });
    PyRef parts[] = {to_python(type.name), std::move(fields), std::move(constants)};
    return tuple_of(parts);
  });
}

PyRef text_value(std::string_view text) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

template <class T>
PyRef numbers_tuple(const std::byte* data, uint32_t count) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
  if (!tuple) return {};
  for (uint32_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, data + i * sizeof(T), sizeof(T));
    PyRef item;
    if constexpr (std::is_same_v<T, bool>) {
      item = PyRef::borrow(value ? Py_True : Py_False);
    } else if constexpr (std::is_floating_point_v<T>) {
      item = to_python(static_cast<double>(value));
    } else if constexpr (std::is_signed_v<T>) {
      item = to_python(static_cast<long long>(value));
    } else {
      item = to_python(static_cast<unsigned long long>(value));
    }
    if (!item) return {};
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

PyRef numbers_value(const messages::DecodedMessage& message, const messages::Node& node) {
  const std::byte* data = message.data.data() + node.offset;
  switch (node.primitive) {
    case Primitive::kUint8:
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                                    static_cast<Py_ssize_t>(node.count)));
    case Primitive::kBool:
      return numbers_tuple<bool>(data, node.count);
    case Primitive::kInt8:
      return numbers_tuple<int8_t>(data, node.count);
    case Primitive::kInt16:
      return numbers_tuple<int16_t>(data, node.count);
    case Primitive::kUint16:
      return numbers_tuple<uint16_t>(data, node.count);
    case Primitive::kInt32:
      return numbers_tuple<int32_t>(data, node.count);
    case Primitive::kUint32:
      return numbers_tuple<uint32_t>(data, node.count);
    case Primitive::kInt64:
      return numbers_tuple<int64_t>(data, node.count);
    case Primitive::kUint64:
      return numbers_tuple<uint64_t>(data, node.count);
    case Primitive::kFloat32:
      return numbers_tuple<float>(data, node.count);
    case Primitive::kFloat64:
      return numbers_tuple<double>(data, node.count);
    case Primitive::kString:
    case Primitive::kMessage:
      break;
  }
  return none();
}

PyResult<const messages::Node*> node_at(const MessageTreeState& tree, long long index) {
  if (index < 0 || static_cast<size_t>(index) >= tree.message->nodes.size()) {
    return fail(value_error("no node at that position"));
  }
  return &tree.message->nodes[static_cast<size_t>(index)];
}

// The Python value of a leaf: a number, a str, a tuple of numbers (bytes for uint8), a tuple of
// str; None for a message or a list of messages.
PyResult<PyRef> tree_value(const MessageTreeState& tree, long long index) {
  auto node = node_at(tree, index);
  if (!node) return fail(std::move(node.error()));
  const messages::Node& n = **node;
  switch (n.kind) {
    case NodeKind::kBool:
      return PyRef::borrow(n.boolean ? Py_True : Py_False);
    case NodeKind::kInt:
      return to_python(static_cast<long long>(n.integer));
    case NodeKind::kUint:
      return to_python(static_cast<unsigned long long>(n.unsigned_integer));
    case NodeKind::kFloat:
      return to_python(n.real);
    case NodeKind::kString:
      return text_value(tree.message->text(n));
    case NodeKind::kNumbers:
      return numbers_value(*tree.message, n);
    case NodeKind::kList:
      if (n.primitive == Primitive::kString) {
        PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(n.count)));
        if (!tuple) return fail(already_set());
        for (uint32_t i = 0; i < n.count; ++i) {
          PyRef item = text_value(tree.message->text(tree.message->nodes[n.first + i]));
          if (!item) return fail(already_set());
          PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return tuple;
      }
      return none();
    case NodeKind::kMessage:
      return none();
  }
  return none();
}

// (first child, count) of a message or a list.
PyResult<PyRef> tree_children(const MessageTreeState& tree, long long index) {
  auto node = node_at(tree, index);
  if (!node) return fail(std::move(node.error()));
  PyRef parts[] = {to_python(static_cast<unsigned long long>((*node)->first)),
                   to_python(static_cast<unsigned long long>((*node)->count))};
  return tuple_of(parts);
}

// Up to `count` more messages: (topic, time_ns, tree, the root's first field node), or
// (topic, time_ns, the one-line error, -1).
PyResult<PyRef> stream_take(const MessageStreamState& state, long long count) {
  const auto& all = state.stream->messages;
  const size_t end = std::min(all.size(), state.next + static_cast<size_t>(std::max(count, 0LL)));
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(end - state.next)));
  if (!list) return fail(already_set());
  for (size_t i = state.next; i < end; ++i) {
    const adapters::StreamedMessage& message = all[i];
    const auto& schema = state.recording->topics[message.topic].definition.schema;
    auto decoded = messages::decode(
        schema, std::span(state.stream->data).subspan(message.offset, message.size));
    const long long first = decoded ? static_cast<long long>(decoded->nodes[0].first) : -1;
    PyRef tree = decoded ? wrap(MessageTreeState{std::make_shared<const messages::DecodedMessage>(
                               std::move(*decoded))})
                         : to_python(decoded.error().reason);
    PyRef parts[] = {to_python(static_cast<unsigned long long>(message.topic)),
                     to_python(static_cast<long long>(message.time_ns)), std::move(tree),
                     to_python(first)};
    PyRef item = tuple_of(parts);
    if (!item) return fail(already_set());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i - state.next), item.release());
  }
  state.next = end;
  return list;
}

unsigned long long stream_count(const MessageStreamState& state) {
  return state.stream->messages.size();
}

PyMethodDef kStreamMethods[] = {
    method<MessageStreamState, "MessageStream.take", &stream_take, "count">(
        "Up to count more (topic, time_ns, tree or error) in time order"),
    method<MessageStreamState, "MessageStream.count", &stream_count>("How many messages"),
    kEndOfMethods,
};

PyMethodDef kTreeMethods[] = {
    method<MessageTreeState, "MessageTree.value", &tree_value, "index">("A leaf's value"),
    method<MessageTreeState, "MessageTree.children", &tree_children, "index">(
        "(first, count) of a message's fields or a list's elements"),
    kEndOfMethods,
};

}  // namespace

const ClassSpec& message_stream_class() {
  static const ClassSpec spec = [] {
    ClassSpec made =
        class_spec<MessageStreamState>("MessageStream", "Messages read again", kStreamMethods);
    made.module_name = "vantorel._native";
    return made;
  }();
  return spec;
}

const ClassSpec& message_tree_class() {
  static const ClassSpec spec = [] {
    ClassSpec made =
        class_spec<MessageTreeState>("MessageTree", "One decoded message", kTreeMethods);
    made.module_name = "vantorel._native";
    return made;
  }();
  return spec;
}

PyResult<std::optional<int64_t>> optional_time(AnyObject object, const char* what) {
  if (object.object == Py_None) return std::optional<int64_t>();
  const long long value = PyLong_AsLongLong(object.object);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return fail(type_error(std::string(what) + " must be None or Unix nanoseconds"));
  }
  return std::optional<int64_t>(value);
}

PyRef recording_definitions(const RecordingState& state) {
  // Topics of one schema share its description: thousands of topics of a few types describe
  // a few schemas.
  std::unordered_map<const messages::Schema*, PyRef> described;
  return list_of(state.recording->topics, [&](const adapters::TopicRecord& topic) {
    const auto& definition = topic.definition;
    PyRef types = none();
    if (definition.schema) {
      auto [it, inserted] = described.try_emplace(definition.schema.get());
      if (inserted) it->second = schema_types(*definition.schema);
      types = PyRef::borrow(it->second.get());
    }
    if (!types) return PyRef();
    PyRef parts[] = {to_python(definition.source), to_python(definition.error), std::move(types)};
    return tuple_of(parts);
  });
}

PyResult<PyRef> recording_read_messages(const RecordingState& state, AnyObject topics,
                                        AnyObject start, AnyObject end) {
  adapters::MessageRange range;
  range.topics.assign(state.recording->topics.size(), false);
  PyRef items = PyRef::steal(PySequence_Fast(topics.object, "topics must be a sequence"));
  if (!items) return fail(already_set());
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    const long long position = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(items.get(), i));
    if (position == -1 && PyErr_Occurred()) return fail(already_set());
    if (position < 0 || static_cast<size_t>(position) >= range.topics.size() ||
        !state.recording->topics[static_cast<size_t>(position)].definition.schema) {
      return fail(value_error("no decodable topic at position " + std::to_string(position)));
    }
    range.topics[static_cast<size_t>(position)] = true;
  }
  auto first = optional_time(start, "start");
  if (!first) return fail(std::move(first.error()));
  auto last = optional_time(end, "end");
  if (!last) return fail(std::move(last.error()));
  range.start_ns = *first;
  range.end_ns = *last;

  PythonLoadSession session;
  auto stream = without_interpreter_lock(
      [&] { return adapters::read_messages(*state.recording, range, &session); });
  if (session.raise_pending()) return fail(already_set());
  if (!stream) {
    const adapters::Status& status = stream.error();
    if (status.code() == adapters::Status::Code::kInterrupted) {
      return fail(runtime_error(status.message()));
    }
    return fail(bag_error(status.message(), adapters::kind_text(status.code())));
  }
  return wrap(MessageStreamState{
      state.recording, std::make_shared<const adapters::MessageStream>(std::move(*stream)), 0});
}

}  // namespace vantorel::binding
