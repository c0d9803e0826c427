#include "binding/py_messages.h"

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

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

// The Python value of a leaf: a number, a str, a tuple of numbers (bytes for uint8), a tuple of
// str; None for a message or a list of messages.
PyRef leaf_value(const messages::DecodedMessage& tree, const messages::Node& n) {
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
      return text_value(tree.text(n));
    case NodeKind::kNumbers:
      return numbers_value(tree, n);
    case NodeKind::kList:
      if (n.primitive == Primitive::kString) {
        PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(n.count)));
        if (!tuple) return {};
        for (uint32_t i = 0; i < n.count; ++i) {
          PyRef item = text_value(tree.text(tree.nodes[n.first + i]));
          if (!item) return {};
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

// A constant's value as its type reads: an int, a float, a bool or the text itself.
PyRef constant_value(const messages::Constant& constant) {
  const std::string& text = constant.value;
  PyRef made;
  switch (constant.primitive) {
    case Primitive::kString:
      return to_python(text);
    case Primitive::kBool: {
      std::string word;
      for (char c : text) {
        if (c != ' ' && c != '\t') word.push_back(static_cast<char>(std::tolower(c)));
      }
      return PyRef::borrow(word == "true" || word == "1" ? Py_True : Py_False);
    }
    case Primitive::kFloat32:
    case Primitive::kFloat64: {
      PyRef str = to_python(text);
      if (str) made = PyRef::steal(PyFloat_FromString(str.get()));
      break;
    }
    default:
      made = PyRef::steal(PyLong_FromString(text.c_str(), nullptr, 0));
      break;
  }
  if (made) return made;
  PyErr_Clear();  // not a number of its type: the text as written
  return to_python(text);
}

PyResult<std::shared_ptr<const SchemaLayout>> schema_layout(const messages::Schema& schema) {
  auto layout = std::make_shared<SchemaLayout>();
  for (const messages::Type& type : schema.types()) {
    TypeLayout t;
    t.name = to_python(type.name);
    t.fields = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(type.fields.size())));
    t.index = PyRef::steal(PyDict_New());
    t.constants = PyRef::steal(PyDict_New());
    if (!t.name || !t.fields || !t.index || !t.constants) return fail(already_set());
    for (size_t i = 0; i < type.fields.size(); ++i) {
      const messages::Field& field = type.fields[i];
      PyObject* name = PyUnicode_InternFromString(field.name.c_str());
      if (name == nullptr) return fail(already_set());
      PyTuple_SET_ITEM(t.fields.get(), static_cast<Py_ssize_t>(i), name);
      PyRef position = to_python(static_cast<long long>(i));
      if (!position || PyDict_SetItem(t.index.get(), name, position.get()) < 0) {
        return fail(already_set());
      }
      t.nested.push_back(field.primitive == Primitive::kMessage ? static_cast<int32_t>(field.type)
                                                                : -1);
      t.is_list.push_back(field.array != messages::ArrayKind::kNone);
    }
    for (const messages::Constant& constant : type.constants) {
      PyRef value = constant_value(constant);
      if (!value ||
          PyDict_SetItemString(t.constants.get(), constant.name.c_str(), value.get()) < 0) {
        return fail(already_set());
      }
    }
    layout->types.push_back(std::move(t));
  }
  return std::shared_ptr<const SchemaLayout>(std::move(layout));
}

PyRef new_message(const MessageState& parent, uint32_t type, uint64_t first) {
  return wrap(MessageState{parent.tree, parent.layout, type, first});
}

// The value of field `position`: made once, then kept.
PyRef message_field(const MessageState& m, size_t position) {
  const TypeLayout& t = m.layout->types[m.type];
  if (m.values.empty()) m.values.resize(t.nested.size());
  if (m.values[position]) return PyRef::borrow(m.values[position].get());
  const messages::Node& node = m.tree->nodes[m.first + position];
  const int32_t nested = t.nested[position];
  PyRef value;
  if (nested < 0) {
    value = leaf_value(*m.tree, node);
  } else if (!t.is_list[position]) {
    value = new_message(m, static_cast<uint32_t>(nested), node.first);
  } else {
    value = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(node.count)));
    for (uint32_t i = 0; value && i < node.count; ++i) {
      PyRef element =
          new_message(m, static_cast<uint32_t>(nested), m.tree->nodes[node.first + i].first);
      if (!element) return {};
      PyTuple_SET_ITEM(value.get(), static_cast<Py_ssize_t>(i), element.release());
    }
  }
  if (!value) return {};
  m.values[position] = PyRef::borrow(value.get());
  return value;
}

const TypeLayout& layout_of(const MessageState& m) { return m.layout->types[m.type]; }

bool is_message(PyObject* object) { return Py_TYPE(object) == class_object<MessageState>; }

PyResult<PyRef> message_to_dict(const MessageState& m) {
  const TypeLayout& t = layout_of(m);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return fail(already_set());
  for (size_t i = 0; i < t.nested.size(); ++i) {
    PyRef value = message_field(m, i);
    if (!value) return fail(already_set());
    if (is_message(value.get())) {
      auto inner = message_to_dict(unwrap<MessageState>(value.get()));
      if (!inner) return inner;
      value = std::move(*inner);
    } else if (PyTuple_Check(value.get())) {
      const Py_ssize_t count = PyTuple_GET_SIZE(value.get());
      PyRef list = PyRef::steal(PyList_New(count));
      if (!list) return fail(already_set());
      for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* item = PyTuple_GET_ITEM(value.get(), k);
        PyRef plain;
        if (is_message(item)) {
          auto inner = message_to_dict(unwrap<MessageState>(item));
          if (!inner) return inner;
          plain = std::move(*inner);
        } else {
          plain = PyRef::borrow(item);
        }
        PyList_SET_ITEM(list.get(), k, plain.release());
      }
      value = std::move(list);
    }
    if (PyDict_SetItem(out.get(), PyTuple_GET_ITEM(t.fields.get(), static_cast<Py_ssize_t>(i)),
                       value.get()) < 0) {
      return fail(already_set());
    }
  }
  return out;
}

PyResult<PyRef> message_dir(const MessageState& m) {
  const TypeLayout& t = layout_of(m);
  PyRef out = PyRef::steal(PySequence_List(t.fields.get()));
  if (!out) return fail(already_set());
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t at = 0;
  while (PyDict_Next(t.constants.get(), &at, &key, &value)) {
    if (PyList_Append(out.get(), key) < 0) return fail(already_set());
  }
  for (const char* name : {"to_dict", "__msgtype__"}) {
    PyRef text = to_python(name);
    if (!text || PyList_Append(out.get(), text.get()) < 0) return fail(already_set());
  }
  return out;
}

PyObject* message_getattro(PyObject* self, PyObject* name) {
  return detail::guarded([&]() -> PyRef {
    const MessageState& m = unwrap<MessageState>(self);
    const TypeLayout& t = layout_of(m);
    if (PyObject* position = PyDict_GetItemWithError(t.index.get(), name)) {
      return message_field(m, static_cast<size_t>(PyLong_AsSsize_t(position)));
    }
    if (PyErr_Occurred()) return {};
    if (PyObject* constant = PyDict_GetItemWithError(t.constants.get(), name)) {
      return PyRef::borrow(constant);
    }
    if (PyErr_Occurred()) return {};
    PyRef found = PyRef::steal(PyObject_GenericGetAttr(self, name));
    if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_AttributeError, "%U has no field %R", t.name.get(), name);
    }
    return found;
  });
}

int message_setattro(PyObject* self, PyObject*, PyObject*) {
  PyErr_Format(PyExc_AttributeError, "%U messages are read-only",
               layout_of(unwrap<MessageState>(self)).name.get());
  return -1;
}

PyObject* message_subscript(PyObject* self, PyObject* name) {
  return detail::guarded([&]() -> PyRef {
    const MessageState& m = unwrap<MessageState>(self);
    PyObject* position = PyDict_GetItemWithError(layout_of(m).index.get(), name);
    if (position == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
      return {};
    }
    return message_field(m, static_cast<size_t>(PyLong_AsSsize_t(position)));
  });
}

PyObject* message_iter(PyObject* self) {
  return PyObject_GetIter(layout_of(unwrap<MessageState>(self)).fields.get());
}

PyObject* message_richcompare(PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_message(other)) Py_RETURN_NOTIMPLEMENTED;
  return detail::guarded([&]() -> PyRef {
    const MessageState& a = unwrap<MessageState>(self);
    const MessageState& b = unwrap<MessageState>(other);
    const int same_type =
        PyObject_RichCompareBool(layout_of(a).name.get(), layout_of(b).name.get(), Py_EQ);
    if (same_type < 0) return {};
    bool equal = same_type == 1;
    if (equal) {
      auto left = message_to_dict(a);
      auto right = message_to_dict(b);
      if (!left || !right) {
        raise(!left ? left.error() : right.error());
        return {};
      }
      const int same = PyObject_RichCompareBool(left->get(), right->get(), Py_EQ);
      if (same < 0) return {};
      equal = same == 1;
    }
    return PyRef::borrow((op == Py_EQ) == equal ? Py_True : Py_False);
  });
}

PyObject* message_repr(PyObject* self) {
  return detail::guarded([&]() -> PyRef {
    const MessageState& m = unwrap<MessageState>(self);
    const TypeLayout& t = layout_of(m);
    PyRef parts = PyRef::steal(PyList_New(0));
    if (!parts) return {};
    for (size_t i = 0; i < t.nested.size(); ++i) {
      PyRef value = message_field(m, i);
      if (!value) return {};
      PyRef part = PyRef::steal(PyUnicode_FromFormat(
          "%U=%R", PyTuple_GET_ITEM(t.fields.get(), static_cast<Py_ssize_t>(i)), value.get()));
      if (!part || PyList_Append(parts.get(), part.get()) < 0) return {};
    }
    PyRef separator = to_python(", ");
    PyRef joined = separator ? PyRef::steal(PyUnicode_Join(separator.get(), parts.get())) : PyRef();
    if (!joined) return {};
    return PyRef::steal(PyUnicode_FromFormat("%U(%U)", t.name.get(), joined.get()));
  });
}

PyObject* message_msgtype(PyObject* self, void*) {
  return Py_NewRef(layout_of(unwrap<MessageState>(self)).name.get());
}

// The next (topic, time_ns, Message), decoded as the iteration reaches it.
PyObject* stream_next(PyObject* self) {
  return detail::guarded([&]() -> PyRef {
    const MessageStreamState& state = unwrap<MessageStreamState>(self);
    const auto& all = state.stream->messages;
    while (state.next < all.size()) {
      const adapters::StreamedMessage& message = all[state.next++];
      const auto& schema = state.recording->topics[message.topic].definition.schema;
      auto decoded = messages::decode(schema, message.payload());
      if (!decoded) {
        if (state.skip) continue;
        PyErr_Format(state.error_class.get(), "%U at %lld: %s", state.names[message.topic].get(),
                     static_cast<long long>(message.time_ns), decoded.error().reason.c_str());
        return {};
      }
      const uint64_t first = decoded->nodes[0].first;
      PyRef msg =
          wrap(MessageState{std::make_shared<const messages::DecodedMessage>(std::move(*decoded)),
                            state.layouts[message.topic], 0, first});
      PyRef time = msg ? to_python(static_cast<long long>(message.time_ns)) : PyRef();
      PyRef item = time ? PyRef::steal(PyTuple_New(3)) : PyRef();
      if (!item) return {};
      PyTuple_SET_ITEM(item.get(), 0, Py_NewRef(state.names[message.topic].get()));
      PyTuple_SET_ITEM(item.get(), 1, time.release());
      PyTuple_SET_ITEM(item.get(), 2, msg.release());
      return item;
    }
    return {};  // the end: no exception set
  });
}

PyObject* stream_iter(PyObject* self) { return Py_NewRef(self); }

unsigned long long stream_count(const MessageStreamState& state) {
  return state.stream->messages.size();
}

PyMethodDef kStreamMethods[] = {
    method<MessageStreamState, "MessageStream.count", &stream_count>("How many messages"),
    kEndOfMethods,
};

PyMethodDef kMessageMethods[] = {
    method<MessageState, "Message.to_dict", &message_to_dict>(
        "The fields as plain values: nested messages as dicts, arrays as lists (uint8 arrays stay "
        "bytes)"),
    method<MessageState, "Message.__dir__", &message_dir>("Fields, constants and methods"),
    kEndOfMethods,
};

PyGetSetDef kMessageProperties[] = {
    {"__msgtype__", &message_msgtype, nullptr,
     "The type's name as the bag's definitions give it, e.g. \"sensor_msgs/msg/Imu\"", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kStreamSlots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&stream_next)},
    {0, nullptr},
};

PyType_Slot kMessageSlots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(&message_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(&message_setattro)},
    {Py_mp_subscript, reinterpret_cast<void*>(&message_subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(&message_iter)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&message_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_tp_getset, kMessageProperties},
    {0, nullptr},
};

}  // namespace

const ClassSpec& message_stream_class() {
  static const ClassSpec spec = [] {
    ClassSpec made =
        class_spec<MessageStreamState>("MessageStream", "Messages read again", kStreamMethods);
    made.module_name = "vantorel._native";
    made.extra_slots = kStreamSlots;
    return made;
  }();
  return spec;
}

const ClassSpec& message_class() {
  static const ClassSpec spec = [] {
    ClassSpec made = class_spec<MessageState>(
        "Message",
        "A decoded message: fields as attributes (msg.motors[1].current) and items, read-only; "
        "nested messages are Messages, arrays of messages tuples of them, arrays of numbers "
        "tuples (bytes for uint8), strings str; the type's constants are attributes too",
        kMessageMethods, &message_repr);
    made.module_name = "vantorel.messages";
    made.extra_slots = kMessageSlots;
    return made;
  }();
  return spec;
}

PyRef message_class_object() {
  return PyRef::borrow(reinterpret_cast<PyObject*>(class_object<MessageState>));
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
                                        AnyObject start, AnyObject end, std::string errors,
                                        AnyObject error_class) {
  if (errors != "raise" && errors != "skip") {
    return fail(value_error("errors must be \"raise\" or \"skip\""));
  }
  if (!PyExceptionClass_Check(error_class.object)) {
    return fail(type_error("error_class must be an exception class"));
  }
  const auto& all = state.recording->topics;
  adapters::MessageRange range;
  range.topics.assign(all.size(), false);
  MessageStreamState made{
      state.recording, nullptr, {}, {}, errors == "skip", PyRef::borrow(error_class.object)};
  made.names.resize(all.size());
  made.layouts.resize(all.size());
  // Topics of one schema share its layout.
  std::map<const messages::Schema*, std::shared_ptr<const SchemaLayout>> layouts;
  PyRef items = PyRef::steal(PySequence_Fast(topics.object, "topics must be a sequence"));
  if (!items) return fail(already_set());
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    const long long position = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(items.get(), i));
    if (position == -1 && PyErr_Occurred()) return fail(already_set());
    if (position < 0 || static_cast<size_t>(position) >= range.topics.size() ||
        !all[static_cast<size_t>(position)].definition.schema) {
      return fail(value_error("no decodable topic at position " + std::to_string(position)));
    }
    const auto at = static_cast<size_t>(position);
    range.topics[at] = true;
    const messages::Schema* schema = all[at].definition.schema.get();
    auto& layout = layouts[schema];
    if (!layout) {
      auto built = schema_layout(*schema);
      if (!built) return fail(std::move(built.error()));
      layout = std::move(*built);
    }
    made.layouts[at] = layout;
    made.names[at] = to_python(all[at].name);
    if (!made.names[at]) return fail(already_set());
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
  made.stream = std::make_shared<const adapters::MessageStream>(std::move(*stream));
  return wrap(std::move(made));
}

}  // namespace vantorel::binding
