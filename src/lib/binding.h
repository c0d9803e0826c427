// The binding conventions in one place. Every Python method is one declaration:
//
//   method<"Mission.get_sensor_frames", "sensor_type", &get_sensor_frames>(kDoc)
//
// where the implementation is a plain C++ function over the wrapped value and converted
// arguments, returning a value (or PyResult<value>) that to_python() knows. The trampoline
// parses the arguments (exact TypeError texts), converts them (adding the note
// "while processing '<param>'" to any failure), calls the implementation, turns an error value
// into exactly one exception, and maps std::bad_alloc to MemoryError. Nothing is thrown across
// the boundary.
//
// Parameter types select the conversion: std::string (a str), double (anything float()
// takes), std::vector<std::string> (a list, tuple or Sequence of str, never a bare str).
// A method without a parameter uses METH_NOARGS, so the interpreter refuses arguments.
//
// Classes are heap types made once per process from a ClassSpec: bare name, base object, no
// instance dict or weak-reference slot, not instantiable, not subclassable.
#pragma once

#include "lib/py_ref.h"

#include <cstddef>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorel::lib {

// ---- Errors ----------------------------------------------------------------------------------

enum class ErrorKind { kType, kValue, kOS, kRuntime, kInternal, kAlreadySet };

struct PyError {
  ErrorKind kind;
  std::string message;
};

inline PyError value_error(std::string message) { return {ErrorKind::kValue, std::move(message)}; }
inline PyError os_error(std::string message) { return {ErrorKind::kOS, std::move(message)}; }
inline PyError runtime_error(std::string message) {
  return {ErrorKind::kRuntime, std::move(message)};
}
inline PyError type_error(std::string message) { return {ErrorKind::kType, std::move(message)}; }
// A state that correct operation never reaches; raised as an exception derived directly from
// BaseException so that ordinary `except Exception` handlers do not hide it.
inline PyError internal_fault(std::string message) {
  return {ErrorKind::kInternal, std::move(message)};
}
// The interpreter already holds the exception (a failed C API call).
inline PyError already_set() { return {ErrorKind::kAlreadySet, {}}; }

template <class T>
using PyResult = std::expected<T, PyError>;
inline std::unexpected<PyError> fail(PyError error) { return std::unexpected(std::move(error)); }

// Sets the Python exception for `error`; always returns nullptr.
PyObject* raise(const PyError& error);
// The exception type of internal faults.
PyObject* internal_fault_type();
// Makes what the conventions need once per process (the internal-fault type, the Sequence ABC);
// the module's execution step calls it first.
bool prepare_binding();

// ---- Conversions to Python -----------------------------------------------------------------

PyRef to_python(std::string_view text);
inline PyRef to_python(const std::string& text) { return to_python(std::string_view(text)); }
inline PyRef to_python(const char* text) { return to_python(std::string_view(text)); }
PyRef to_python(double value);
inline PyRef to_python(float value) { return to_python(static_cast<double>(value)); }
PyRef to_python(unsigned long long value);
PyRef to_python(long long value);
inline PyRef to_python(unsigned long value) {
  return to_python(static_cast<unsigned long long>(value));
}
inline PyRef to_python(long value) { return to_python(static_cast<long long>(value)); }
inline PyRef to_python(unsigned value) { return to_python(static_cast<unsigned long long>(value)); }
inline PyRef to_python(int value) { return to_python(static_cast<long long>(value)); }
inline PyRef to_python(PyRef object) { return object; }
PyRef none();

template <class T>
PyRef to_python(const std::optional<T>& value) {
  return value ? to_python(*value) : none();
}

template <class A, class B>
PyRef to_python(const std::pair<A, B>& pair) {
  PyRef first = to_python(pair.first);
  if (!first) return {};
  PyRef second = to_python(pair.second);
  if (!second) return {};
  return PyRef::steal(PyTuple_Pack(2, first.get(), second.get()));
}

// A new list from any range, converting each element with `convert` (default: to_python).
template <class Range, class Convert>
PyRef list_of(const Range& items, Convert convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return {};
  Py_ssize_t index = 0;
  for (const auto& item : items) {
    PyRef element = convert(item);
    if (!element) return {};
    PyList_SET_ITEM(list.get(), index++, element.release());
  }
  return list;
}
template <class Range>
PyRef list_of(const Range& items) {
  return list_of(items, [](const auto& item) { return to_python(item); });
}
template <class T>
PyRef to_python(const std::vector<T>& items) {
  return list_of(items);
}

// A new dict from a range of (text, text) pairs, in range order.
template <class Range>
PyRef dict_of(const Range& pairs) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : pairs) {
    PyRef py_key = to_python(key);
    PyRef py_value = py_key ? to_python(value) : PyRef();
    if (!py_value || PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) < 0) return {};
  }
  return dict;
}

// ---- Classes ---------------------------------------------------------------------------------

// Instances of a class wrap one C++ value of type T, constructed in place.
template <class T>
struct Wrapper {
  PyObject_HEAD T value;
};

struct ClassSpec {
  const char* name;
  const char* doc;
  PyMethodDef* methods;
  reprfunc repr;  // may be null
  Py_ssize_t basic_size;
  destructor dealloc;
  PyTypeObject** type_slot;  // where the class object of T is kept for the process
};

// The class object for wrapped type T, set when its class is made.
template <class T>
inline PyTypeObject* class_object = nullptr;

// Makes the class object once per process; later calls return the same object.
PyTypeObject* make_class(const ClassSpec& spec);

template <class T>
void dealloc_wrapper(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Wrapper<T>*>(self)->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

template <class T>
ClassSpec class_spec(const char* name, const char* doc, PyMethodDef* methods,
                     reprfunc repr = nullptr) {
  return ClassSpec{name,
                   doc,
                   methods,
                   repr,
                   static_cast<Py_ssize_t>(sizeof(Wrapper<T>)),
                   &dealloc_wrapper<T>,
                   &class_object<T>};
}

// A new instance of T's class holding `value`.
template <class T>
PyRef wrap(T value) {
  // The value is moved into memory that only its class's dealloc releases.
  static_assert(std::is_nothrow_move_constructible_v<T>);
  PyTypeObject* type = class_object<T>;
  if (type == nullptr) {
    raise(internal_fault("class used before the module registered it"));
    return {};
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return {};
  new (&reinterpret_cast<Wrapper<T>*>(self)->value) T(std::move(value));
  return PyRef::steal(self);
}

template <class T>
const T& unwrap(PyObject* self) {
  return reinterpret_cast<Wrapper<T>*>(self)->value;
}

// ---- Method declarations ---------------------------------------------------------------------

template <size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&literal)[N]) {  // NOLINT: implicit for template arguments
    for (size_t i = 0; i < N; ++i) text[i] = literal[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  // The part after "Class.".
  constexpr const char* method_name() const {
    size_t dot = view().find('.');
    return dot == std::string_view::npos ? text : text + dot + 1;
  }
};

namespace detail {

template <class T>
struct function_traits;
template <class R, class... A>
struct function_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t arity = sizeof...(A);
};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Runs `body` (which returns a PyRef, null with the exception set on failure) so that no C++
// exception leaves it.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    return raise(internal_fault("unexpected C++ exception"));
  }
}

template <class R>
PyRef finish(R&& result) {
  if constexpr (is_expected<std::decay_t<R>>::value) {
    if (!result) {
      raise(result.error());
      return {};
    }
    return to_python(std::move(*result));
  } else {
    return to_python(std::forward<R>(result));
  }
}

// Finds the one argument or raises the TypeError of the parsing rules.
PyObject* parse_single_argument(std::string_view qualified_name, const char* parameter,
                                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

std::optional<std::string> convert_text(PyObject* object);
std::optional<double> convert_number(PyObject* object);
std::optional<std::vector<std::string>> convert_text_list(PyObject* object);
void add_note_to_current_exception(const char* parameter);

template <class T>
std::optional<T> convert_argument(PyObject* object, const char* parameter) {
  std::optional<T> value;
  if constexpr (std::is_same_v<T, std::string>) {
    value = convert_text(object);
  } else if constexpr (std::is_same_v<T, double>) {
    value = convert_number(object);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>, "unsupported parameter type");
    value = convert_text_list(object);
  }
  if (!value) add_note_to_current_exception(parameter);
  return value;
}

template <class Self, auto Impl>
PyObject* noargs_trampoline(PyObject* self, PyObject*) noexcept {
  return guarded([&] { return finish(Impl(unwrap<Self>(self))); });
}

template <class Self, FixedString Qualified, FixedString Parameter, auto Impl>
PyObject* fastcall_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  return guarded([&]() -> PyRef {
    PyObject* argument =
        parse_single_argument(Qualified.view(), Parameter.text, args, nargs, kwnames);
    if (argument == nullptr) return {};
    using Arg = std::tuple_element_t<std::is_void_v<Self> ? 0 : 1,
                                     typename function_traits<decltype(Impl)>::args>;
    auto converted = convert_argument<Arg>(argument, Parameter.text);
    if (!converted) return {};
    if constexpr (std::is_void_v<Self>) {
      return finish(Impl(std::move(*converted)));
    } else {
      return finish(Impl(unwrap<Self>(self), std::move(*converted)));
    }
  });
}

template <class Self, auto Impl>
PyObject* repr_trampoline(PyObject* self) noexcept {
  return guarded([&] { return finish(Impl(unwrap<Self>(self))); });
}

}  // namespace detail

// A method of class Self without parameters: Impl(const Self&).
template <class Self, FixedString Qualified, auto Impl>
PyMethodDef method(const char* doc) {
  return {Qualified.method_name(),
          reinterpret_cast<PyCFunction>(&detail::noargs_trampoline<Self, Impl>), METH_NOARGS, doc};
}

// A method of class Self with one parameter: Impl(const Self&, Arg).
template <class Self, FixedString Qualified, FixedString Parameter, auto Impl>
PyMethodDef method(const char* doc) {
  return {Qualified.method_name(),
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
              &detail::fastcall_trampoline<Self, Qualified, Parameter, Impl>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

// A static method with one parameter: Impl(Arg).
template <FixedString Qualified, FixedString Parameter, auto Impl>
PyMethodDef static_method(const char* doc) {
  return {Qualified.method_name(),
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
              &detail::fastcall_trampoline<void, Qualified, Parameter, Impl>)),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

inline constexpr PyMethodDef kEndOfMethods = {nullptr, nullptr, 0, nullptr};

// __repr__ from Impl(const Self&) -> std::string.
template <class Self, auto Impl>
reprfunc repr() {
  return &detail::repr_trampoline<Self, Impl>;
}

}  // namespace vantorel::lib
