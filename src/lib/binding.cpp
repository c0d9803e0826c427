#include "lib/binding.h"

#include <string>

namespace vantorel::lib {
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

// collections.abc.Sequence, looked up once per process.
PyObject* sequence_abc() {
  static PyObject* sequence = [] {
    PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
    return module ? PyObject_GetAttrString(module.get(), "Sequence") : nullptr;
  }();
  return sequence;
}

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
  PyObject* fetched[3] = {nullptr, nullptr, nullptr};
  PyErr_Fetch(&fetched[0], &fetched[1], &fetched[2]);
  PyRef error_type = PyRef::steal(fetched[0]);
  PyRef error_value = PyRef::steal(fetched[1]);
  PyRef error_traceback = PyRef::steal(fetched[2]);
  PyRef exited =
      PyRef::steal(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) return {};
  PyErr_Restore(error_type.release(), error_value.release(), error_traceback.release());
  return type;
}

}  // namespace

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
      type = PyExc_OSError;
      break;
    case ErrorKind::kRuntime:
      type = PyExc_RuntimeError;
      break;
    case ErrorKind::kInternal:
      type = internal_fault_type();
      break;
  }
  PyRef message = to_python(error.message);
  if (!message) return nullptr;
  // A single argument, so that OSError keeps the text as it is (no errno split).
  PyErr_SetObject(type, message.get());
  return nullptr;
}

bool make_internal_fault_type() {
  if (g_internal_fault_type != nullptr) return true;
  g_internal_fault_type = PyErr_NewExceptionWithDoc(
      "vantorel._core.InternalFault",
      "A broken internal invariant of vantorel. Please report it; the objects involved stay "
      "usable.",
      PyExc_BaseException, nullptr);
  return g_internal_fault_type != nullptr;
}

PyObject* internal_fault_type() {
  return g_internal_fault_type != nullptr ? g_internal_fault_type : PyExc_SystemError;
}

PyRef to_python(std::string_view text) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyRef to_python(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }
PyRef to_python(unsigned long long value) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(value));
}
PyRef to_python(long long value) { return PyRef::steal(PyLong_FromLongLong(value)); }
PyRef none() { return PyRef::borrow(Py_None); }

PyTypeObject* make_class(const ClassSpec& spec) {
  if (*spec.type_slot != nullptr) return *spec.type_slot;
  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_methods, spec.methods},
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
  };
  if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  slots.push_back({0, nullptr});
  PyType_Spec type_spec = {
      spec.name, static_cast<int>(spec.basic_size), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots.data()};
  PyRef type = type_from_spec_without_module_warning(type_spec);
  if (!type) return nullptr;
  auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
  // The name stays bare; __module__ lets help(), pydoc and IDEs find the class.
  PyRef module_name = to_python("vantorel._core");
  if (!module_name ||
      PyDict_SetItemString(type_object->tp_dict, "__module__", module_name.get()) < 0) {
    return nullptr;
  }
  PyType_Modified(type_object);
  *spec.type_slot = reinterpret_cast<PyTypeObject*>(type.release());
  return *spec.type_slot;
}

namespace detail {

PyObject* parse_single_argument(std::string_view qualified_name, const char* parameter,
                                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::string method = std::string(qualified_name) + "()";
  if (nargs > 1) {
    raise(type_error(method + " takes 1 positional arguments but " + std::to_string(nargs) +
                     (nargs == 1 ? " was" : " were") + " given"));
    return nullptr;
  }
  PyObject* argument = nargs == 1 ? args[0] : nullptr;
  Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(keyword, parameter) != 0) {
      PyRef text = PyRef::steal(PyObject_Str(keyword));
      const char* name = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
      if (name == nullptr) return nullptr;
      raise(type_error(method + " got an unexpected keyword argument '" + name + "'"));
      return nullptr;
    }
    if (argument != nullptr) {
      raise(type_error(method + " got multiple values for argument '" + parameter + "'"));
      return nullptr;
    }
    argument = args[nargs + i];
  }
  if (argument == nullptr) {
    raise(type_error(method + " missing 1 required positional argument: '" + parameter + "'"));
  }
  return argument;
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

std::optional<std::vector<std::string>> convert_text_list(PyObject* object) {
  if (PyUnicode_Check(object)) {
    raise(
        type_error("a str cannot be taken as a list of strings; pass a list such as "
                   "['lidar']"));
    return std::nullopt;
  }
  if (!PyList_Check(object) && !PyTuple_Check(object)) {
    PyObject* sequence = sequence_abc();
    if (sequence == nullptr) return std::nullopt;
    int is_sequence = PyObject_IsInstance(object, sequence);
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
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  if (value != nullptr) {
    std::string note = std::string("while processing '") + parameter + "'";
    PyRef result = PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!result) PyErr_Clear();  // keep the original exception whatever happens to the note
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace detail
}  // namespace vantorel::lib
