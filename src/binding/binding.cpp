#include "binding/binding.h"

#include <string>
#include <variant>

#include "core/json_value.h"

namespace vantorel::binding {
namespace {

PyObject* g_internal_fault_type = nullptr;

std::string type_name_of(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return std::string(text, static_cast<size_t>(size));
}

void raise_not_instance(PyObject* object, std::string_view expected) {
  std::string message;
  if (object == Py_None) {
    message = "'None' is not an instance of '";
  } else {
    // Appended piece by piece: GCC 12 at -O3 misreads the chained operator+ (-Wrestrict).
    message = "'";
    message += type_name_of(object);
    message += "' object is not an instance of '";
  }
  message += expected;
  message += "'";
  raise(type_error(std::move(message)));
}

// collections.abc.Sequence, looked up once by the module's execution step.
PyObject* g_sequence_abc = nullptr;

// A bare type name makes the interpreter warn that the type has no __module__; the module is
// set right after creation, so the warning is silenced for the creation only.
PyRef type_from_spec_without_module_warning(PyType_Spec& type_spec) {
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  PyRef guard = warnings
                    ? PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr))
                    : PyRef();
  PyRef entered =
      guard ? PyRef::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr)) : PyRef();
  if (!entered) return {};
  PyRef ignored = PyRef::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                   PyExc_DeprecationWarning));
  PyRef type = ignored ? PyRef::steal(PyType_FromSpec(&type_spec)) : PyRef();
  PendingException pending = PendingException::take();
  PyRef exited =
      PyRef::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) return {};
  pending.restore();
  return type;
}

// Instances hold C++ values that no pickle can rebuild; without this, protocols 0 and 1 write
// a pickle that only fails when loaded.
PyObject* refuse_pickling(PyObject* self, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}
PyMethodDef kRefusePickling = {"__reduce_ex__", &refuse_pickling, METH_O, nullptr};

}  // namespace

PendingException PendingException::take() {
#if PY_VERSION_HEX >= 0x030C0000
  return PendingException(PyRef::steal(PyErr_GetRaisedException()));
#else
  PyObject* parts[3] = {nullptr, nullptr, nullptr};
  PyErr_Fetch(&parts[0], &parts[1], &parts[2]);
  PyErr_NormalizeException(&parts[0], &parts[1], &parts[2]);
  PyRef type = PyRef::steal(parts[0]);
  PyRef value = PyRef::steal(parts[1]);
  PyRef traceback = PyRef::steal(parts[2]);
  if (value && traceback) PyException_SetTraceback(value.get(), traceback.get());
  return PendingException(std::move(value));
#endif
}

void PendingException::restore() {
  if (!value_) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value_.release());
#else
  PyObject* value = value_.release();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                PyException_GetTraceback(value));
#endif
}

PyObject* raise(const PyError& error) {
  PyObject* type = nullptr;
  switch (error.kind) {
    case ErrorKind::kAlreadySet:
      if (!PyErr_Occurred()) {
        PyErr_SetString(internal_fault_type(), "error reported without an exception");
      }
      return nullptr;
    case ErrorKind::kType:
      type = PyExc_TypeError;
      break;
    case ErrorKind::kValue:
      type = PyExc_ValueError;
      break;
    case ErrorKind::kOS:
    case ErrorKind::kBag:
      type = PyExc_OSError;
      break;
    case ErrorKind::kRuntime:
      type = PyExc_RuntimeError;
      break;
    case ErrorKind::kInternal:
      type = internal_fault_type();
      break;
  }
  // Texts from outside (SQLite's messages quote names from the file) need not be UTF-8; the
  // error keeps its kind, with such bytes shown as \xNN.
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(
      error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "backslashreplace"));
  if (!message) return nullptr;
  if (error.kind == ErrorKind::kBag) {
    PyRef errors = PyRef::steal(PyImport_ImportModule("vantorel.errors"));
    PyRef bag_error =
        errors ? PyRef::steal(PyObject_GetAttrString(errors.get(), "BagError")) : PyRef();
    PyRef kind = bag_error ? to_python(error.bag_kind) : PyRef();
    PyRef raised = kind ? PyRef::steal(PyObject_CallFunctionObjArgs(bag_error.get(), message.get(),
                                                                    kind.get(), nullptr))
                        : PyRef();
    if (raised) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get());
    return nullptr;
  }
  // A single argument, so that OSError keeps the text as it is (no errno split).
  PyErr_SetObject(type, message.get());
  return nullptr;
}

bool prepare_binding() {
  if (g_sequence_abc == nullptr) {
    PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return false;
    g_sequence_abc = PyObject_GetAttrString(module.get(), "Sequence");
    if (g_sequence_abc == nullptr) return false;
  }
  if (g_internal_fault_type == nullptr) {
    g_internal_fault_type = PyErr_NewExceptionWithDoc(
        "vantorel._core.InternalFault",
        "A broken internal invariant of vantorel. Please report it; the objects involved stay "
        "usable.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_fault_type != nullptr;
}

PyObject* internal_fault_type() {
  return g_internal_fault_type != nullptr ? g_internal_fault_type : PyExc_SystemError;
}

// Names read from a bag may be any bytes: what is not UTF-8 is shown as \xNN, never refused.
PyRef to_python(std::string_view text) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}
PyRef to_python(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }
PyRef to_python(unsigned long long value) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(value));
}
PyRef to_python(long long value) { return PyRef::steal(PyLong_FromLongLong(value)); }
PyRef none() { return PyRef::borrow(Py_None); }

PyRef json_to_python(const core::JsonValue& value) {
  return std::visit(
      [](const auto& datum) -> PyRef {
        using T = std::decay_t<decltype(datum)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return to_python(datum);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return to_python(static_cast<long long>(datum));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return to_python(static_cast<unsigned long long>(datum));
        } else if constexpr (std::is_same_v<T, core::JsonValue::Array>) {
          return list_of(datum, [](const core::JsonValue& item) { return json_to_python(item); });
        } else if constexpr (std::is_same_v<T, core::JsonValue::Object>) {
          PyRef dict = PyRef::steal(PyDict_New());
          if (!dict) return {};
          for (const auto& [key, member] : datum) {
            PyRef py_key = to_python(key);
            PyRef py_value = py_key ? json_to_python(member) : PyRef();
            if (!py_value || PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) < 0) {
              return {};
            }
          }
          return dict;
        } else {
          return to_python(datum);  // double, std::string
        }
      },
      value.storage());
}

PyTypeObject* make_class(const ClassSpec& spec) {
  if (*spec.type_slot != nullptr) return *spec.type_slot;
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_methods, spec.methods},
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
  };
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  for (const PyType_Slot* slot = spec.extra_slots; slot != nullptr && slot->slot != 0; ++slot) {
    slots.push_back(*slot);
  }
  slots.push_back({0, nullptr});
  PyType_Spec type_spec = {
      spec.name, static_cast<int>(spec.basic_size), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots.data()};
  PyRef type = type_from_spec_without_module_warning(type_spec);
  if (!type) return nullptr;
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  // The name stays bare; __module__ lets help(), pydoc and IDEs find the class.
  PyRef module_name = to_python(spec.module_name);
  if (!module_name ||
      PyDict_SetItemString(type_object->tp_dict, "__module__", module_name.get()) < 0) {
    return nullptr;
  }
  PyRef reduce = PyRef::steal(PyDescr_NewMethod(type_object, &kRefusePickling));
  if (!reduce || PyDict_SetItemString(type_object->tp_dict, "__reduce_ex__", reduce.get()) < 0) {
    return nullptr;
  }
  PyType_Modified(type_object);
  *spec.type_slot = reinterpret_cast<PyTypeObject*>(type.release());
  return *spec.type_slot;
}

namespace detail {

bool parse_arguments(std::string_view qualified_name, std::span<const char* const> parameters,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> found) {
  // Built only on the error paths: a well-formed call allocates nothing here.
  const auto method = [qualified_name] { return std::string(qualified_name) + "()"; };
  const auto count = static_cast<Py_ssize_t>(parameters.size());
  if (nargs > count) {
    raise(type_error(method() + " takes " + std::to_string(count) + " positional arguments but " +
                     std::to_string(nargs) + " were given"));
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) found[static_cast<size_t>(i)] = args[i];
  Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    size_t slot = 0;
    while (slot < parameters.size() &&
           PyUnicode_CompareWithASCIIString(keyword, parameters[slot]) != 0) {
      ++slot;
    }
    if (slot == parameters.size()) {
      // Formatted by the interpreter: the keyword may hold characters that UTF-8 cannot encode.
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", method().c_str(),
                   keyword);
      return false;
    }
    if (found[slot] != nullptr) {
      raise(type_error(method() + " got multiple values for argument '" + parameters[slot] + "'"));
      return false;
    }
    found[slot] = args[nargs + i];
  }
  std::vector<const char*> missing;
  for (size_t slot = 0; slot < parameters.size(); ++slot) {
    if (found[slot] == nullptr) missing.push_back(parameters[slot]);
  }
  if (missing.empty()) return true;
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c', as the interpreter lists them.
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += "'";
    names += missing[i];
    names += "'";
  }
  raise(type_error(method() + " missing " + std::to_string(missing.size()) +
                   " required positional " + (missing.size() == 1 ? "argument: " : "arguments: ") +
                   names));
  return false;
}

std::string signed_doc(std::string_view name, bool with_self,
                       std::span<const char* const> parameters, const char* doc) {
  std::string text(name);
  text += '(';
  if (with_self) text += "$self";
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (with_self || i > 0) text += ", ";
    text += parameters[i];
  }
  text += ")\n--\n\n";
  text += doc;
  return text;
}

std::optional<std::string> convert_text(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    raise_not_instance(object, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return std::nullopt;  // lone surrogates: UnicodeEncodeError
  return std::string(text, static_cast<size_t>(size));
}

std::optional<double> convert_number(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

std::optional<long long> convert_integer(PyObject* object) {
  if (!PyLong_Check(object)) {
    raise_not_instance(object, "int");
    return std::nullopt;
  }
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  return value;
}

std::optional<unsigned long long> convert_unsigned(PyObject* object) {
  if (!PyLong_Check(object)) {
    raise_not_instance(object, "int");
    return std::nullopt;
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return value;
}

std::optional<PathBytes> convert_path(PyObject* object) {
  PyObject* converted = nullptr;
  if (PyUnicode_FSConverter(object, &converted) == 0) return std::nullopt;
  PyRef bytes = PyRef::steal(converted);
  return PathBytes{std::string(PyBytes_AS_STRING(bytes.get()),
                               static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())))};
}

bool check_instance(PyObject* object, PyTypeObject* type, const char* expected) {
  if (type == nullptr) {
    raise(internal_fault("class used before the module registered it"));
    return false;
  }
  if (Py_IS_TYPE(object, type)) return true;
  raise_not_instance(object, type->tp_name != nullptr ? type->tp_name : expected);
  return false;
}

std::optional<std::vector<std::string>> convert_text_list(PyObject* object) {
  if (PyUnicode_Check(object)) {
    raise(
        type_error("a str cannot be taken as a list of strings; pass a list such as "
                   "['lidar']"));
    return std::nullopt;
  }
  if (!PyList_Check(object) && !PyTuple_Check(object)) {
    if (g_sequence_abc == nullptr) {
      raise(internal_fault("collections.abc.Sequence was not looked up"));
      return std::nullopt;
    }
    int is_sequence = PyObject_IsInstance(object, g_sequence_abc);
    if (is_sequence < 0) return std::nullopt;
    if (is_sequence == 0) {
      raise_not_instance(object, "Sequence");
      return std::nullopt;
    }
  }
  PyRef items = PyRef::steal(PySequence_Fast(object, "expected a sequence of str"));
  if (!items) return std::nullopt;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    auto text = convert_text(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

void add_note_to_current_exception(const char* parameter) {
  PendingException pending = PendingException::take();
  if (pending.value() != nullptr) {
    std::string note = std::string("while processing '") + parameter + "'";
    PyRef result =
        PyRef::steal(PyObject_CallMethod(pending.value(), "add_note", "s", note.c_str()));
    if (!result) PyErr_Clear();  // keep the original exception whatever happens to the note
  }
  pending.restore();
}

}  // namespace detail
}  // namespace vantorel::binding
