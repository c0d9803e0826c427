// The binding conventions in one place. Every Python method is one declaration that names
// the method once and each parameter once:
//
//   method<MissionState, "Mission.get_sensor_frames", &get_sensor_frames, "sensor_type">(
//       "Get sensor frames of a specific type")
//
// where the implementation is a plain C++ function over the wrapped value and converted
// arguments, `PyResult<PyRef> get_sensor_frames(const MissionState&, std::string)`, returning a
// value (or PyResult<value>) that to_python() knows. The signature line that the interpreter
// shows as __text_signature__ ("get_sensor_frames($self, sensor_type)") is made from the
// declaration. static_method<> and module_function<> declare the other two kinds the same way.
// The trampoline parses the arguments (positional or keyword, all required; the interpreter's
// exact TypeError texts), converts them in order (adding the note "while processing
// '<param>'" to any failure), calls the implementation, turns an error value into exactly one
// exception, and maps std::bad_alloc to MemoryError. Nothing but a thread's forced unwind is
// thrown across the boundary.
//
// Parameter types select the conversion: std::string (a str), double or float (anything
// float() takes), long long or size_t (an int), std::vector<std::string> (a list, tuple or
// Sequence of str, never a bare str), PathBytes (str, bytes or os.PathLike, as the operating
// system takes a path), AnyObject (any object, borrowed), and const T& of a wrapped class T (an
// instance of T's class). A method without a parameter uses METH_NOARGS, so the interpreter
// refuses arguments.
//
// Classes are heap types made once per process from a ClassSpec: bare name, base object, no
// instance dict or weak-reference slot, not instantiable, not subclassable, not picklable.
#pragma once

#include "binding/py_ref.h"

#include <cxxabi.h>

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantorel::core {
class JsonValue;
}

namespace vantorel::binding {

// ---- Errors ----------------------------------------------------------------------------------

enum class ErrorKind { kType, kValue, kOS, kBag, kRuntime, kInternal, kAlreadySet };

struct PyError {
  ErrorKind kind;
  std::string message;
  std::string_view bag_kind = {};  // kBag: the BagError's kind ("not_found", ...)
};

inline PyError value_error(std::string message) { return {ErrorKind::kValue, std::move(message)}; }
inline PyError os_error(std::string message) { return {ErrorKind::kOS, std::move(message)}; }
// vantorel.BagError(message, kind), the package's error of a bag that cannot be read.
inline PyError bag_error(std::string message, std::string_view kind) {
  return {ErrorKind::kBag, std::move(message), kind};
}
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

// The exception being raised, taken out of the interpreter (normalised, with its traceback)
// and put back later.
class PendingException {
 public:
  PendingException() = default;
  // Takes the current exception, if any.
  static PendingException take();
  PyObject* value() const { return value_.get(); }
  explicit operator bool() const { return static_cast<bool>(value_); }
  // Raises it again (nothing when empty).
  void restore();
  // Lets the reference go unreleased: for a thread that no longer holds the interpreter lock.
  void abandon() { static_cast<void>(value_.release()); }

 private:
  explicit PendingException(PyRef value) : value_(std::move(value)) {}
  PyRef value_;
};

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

// Runs `work` without the interpreter lock, so that other threads run meanwhile; `work` touches
// Python only under the lock it takes itself (PyGILState_Ensure). Its exceptions are carried
// past the release and thrown again with the lock held. A forced unwind (the interpreter ends
// a daemon thread that asks for the lock at exit) passes on without the lock.
template <class Work>
auto without_interpreter_lock(Work&& work) -> decltype(work()) {
  PyThreadState* saved = PyEval_SaveThread();
  std::optional<decltype(work())> result;
  std::exception_ptr failure;
  try {
    result.emplace(work());
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(saved);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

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
// Only a real bool: pointers and numbers must not become truth values by conversion.
template <std::same_as<bool> B>
PyRef to_python(B value) {
  return PyRef::borrow(value ? Py_True : Py_False);
}
// dict (keys in the value's order), list, int, float, str, None or bool.
PyRef json_to_python(const core::JsonValue& value);
template <std::same_as<core::JsonValue> J>
PyRef to_python(const J& value) {
  return json_to_python(value);
}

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

// A new tuple that takes the fields; null when any is (its error stays set).
template <size_t N>
PyRef tuple_of(PyRef (&fields)[N]) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
  if (!tuple) return {};
  for (size_t i = 0; i < N; ++i) {
    if (!fields[i]) return {};
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), fields[i].release());
  }
  return tuple;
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
  const char* module_name = "vantorel._core";
  const PyType_Slot* extra_slots = nullptr;  // more slots (iteration, attributes), 0-ended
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

// Parameter types beyond the plain ones (see the top of this file).

// A file system path as the operating system takes it: bytes as given, a str encoded as
// os.fsencode() does (file system encoding, surrogateescape), or an os.PathLike.
struct PathBytes {
  std::string bytes;
};

// Any object, borrowed for the call.
struct AnyObject {
  PyObject* object;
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
// exception leaves it, except the forced unwind that ends a thread (pthread_exit, and the
// interpreter ending a daemon thread at exit): swallowing that one aborts the process.
template <class Body>
PyObject* guarded(Body&& body) {
  try {
    return body().release();
  } catch (abi::__forced_unwind&) {
    throw;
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

// Puts the arguments of a call into `found` (one slot per parameter, all positional-or-keyword
// and required), or raises the TypeError of the parsing rules and returns false.
bool parse_arguments(std::string_view qualified_name, std::span<const char* const> parameters,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> found);

// "name($self, a, b)\n--\n\n" followed by `doc`, for the interpreter to split into
// __text_signature__ and __doc__.
std::string signed_doc(std::string_view name, bool with_self,
                       std::span<const char* const> parameters, const char* doc);

std::optional<std::string> convert_text(PyObject* object);
std::optional<double> convert_number(PyObject* object);
std::optional<long long> convert_integer(PyObject* object);
std::optional<unsigned long long> convert_unsigned(PyObject* object);
std::optional<std::vector<std::string>> convert_text_list(PyObject* object);
std::optional<PathBytes> convert_path(PyObject* object);
bool check_instance(PyObject* object, PyTypeObject* type, const char* expected);
void add_note_to_current_exception(const char* parameter);

// What a parameter of type T is held in between conversion and the call.
template <class T>
struct held {
  using type = T;
};
template <class T>
  requires std::is_class_v<T> && (!std::is_same_v<T, std::string>) &&
           (!std::is_same_v<T, std::vector<std::string>>) && (!std::is_same_v<T, PathBytes>) &&
           (!std::is_same_v<T, AnyObject>)
struct held<T> {
  using type = std::reference_wrapper<const T>;  // an instance of one of the module's classes
};

template <class T>
std::optional<typename held<T>::type> convert_argument(PyObject* object, const char* parameter) {
  std::optional<typename held<T>::type> value;
  if constexpr (std::is_same_v<T, std::string>) {
    value = convert_text(object);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (auto number = convert_number(object)) value = static_cast<T>(*number);
  } else if constexpr (std::is_same_v<T, bool>) {
    static_assert(!std::is_same_v<T, bool>, "take an int or an object, not a truth value");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    static_assert(sizeof(T) == sizeof(long long), "signed integers are taken as long long");
    value = convert_integer(object);
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(sizeof(T) == sizeof(unsigned long long), "unsigned integers are 64 bits");
    value = convert_unsigned(object);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    value = convert_text_list(object);
  } else if constexpr (std::is_same_v<T, PathBytes>) {
    value = convert_path(object);
  } else if constexpr (std::is_same_v<T, AnyObject>) {
    value = AnyObject{object};
  } else {
    if (check_instance(object, class_object<T>, "instance of the module's class")) {
      value = std::cref(unwrap<T>(object));
    }
  }
  if (!value) add_note_to_current_exception(parameter);
  return value;
}

template <class Self, FixedString Qualified, auto Impl, FixedString... Parameters>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyRef {
    using Args = typename function_traits<decltype(Impl)>::args;
    constexpr size_t kFirst = std::is_void_v<Self> ? 0 : 1;
    static_assert(std::tuple_size_v<Args> == kFirst + sizeof...(Parameters),
                  "every parameter of the implementation needs a name");
    static constexpr const char* kNames[] = {Parameters.text..., nullptr};
    PyObject* found[sizeof...(Parameters) + 1] = {};
    if (!parse_arguments(Qualified.view(), std::span(kNames, sizeof...(Parameters)), args, nargs,
                         kwnames, std::span(found, sizeof...(Parameters)))) {
      return {};
    }
    return [&]<size_t... I>(std::index_sequence<I...>) -> PyRef {
      std::tuple<std::optional<typename held<std::tuple_element_t<kFirst + I, Args>>::type>...>
          values;
      // In order, stopping at the first argument that does not convert.
      const bool converted =
          ((std::get<I>(values) =
                convert_argument<std::tuple_element_t<kFirst + I, Args>>(found[I], kNames[I]),
            std::get<I>(values).has_value()) &&
           ...);
      if (!converted) return {};
      if constexpr (std::is_void_v<Self>) {
        return finish(Impl(std::move(*std::get<I>(values))...));
      } else {
        return finish(Impl(unwrap<Self>(self), std::move(*std::get<I>(values))...));
      }
    }(std::index_sequence_for<decltype(Parameters)...>{});
  });
}

template <class Self, auto Impl>
PyObject* noargs_trampoline(PyObject* self, PyObject*) {
  return guarded([&] { return finish(Impl(unwrap<Self>(self))); });
}

template <class Self, auto Impl>
PyObject* repr_trampoline(PyObject* self) {
  return guarded([&] { return finish(Impl(unwrap<Self>(self))); });
}

// The documentation with its signature line, made once per declaration and kept for the
// process (the interpreter points at it as long as the class lives).
template <FixedString Qualified, bool WithSelf, FixedString... Parameters>
const char* documentation(const char* doc) {
  static constexpr const char* kNames[] = {Parameters.text..., nullptr};
  static const std::string* const text = new std::string(
      signed_doc(Qualified.method_name(), WithSelf, std::span(kNames, sizeof...(Parameters)), doc));
  return text->c_str();
}

template <class Self, FixedString Qualified, auto Impl, bool WithSelf, int Flags,
          FixedString... Parameters>
PyMethodDef definition(const char* doc) {
  const char* text = documentation<Qualified, WithSelf, Parameters...>(doc);
  if constexpr (sizeof...(Parameters) == 0 && !std::is_void_v<Self>) {
    // The interpreter itself refuses any argument.
    return {Qualified.method_name(), reinterpret_cast<PyCFunction>(&noargs_trampoline<Self, Impl>),
            METH_NOARGS | Flags, text};
  } else {
    return {Qualified.method_name(),
            reinterpret_cast<PyCFunction>(
                reinterpret_cast<void (*)()>(&trampoline<Self, Qualified, Impl, Parameters...>)),
            METH_FASTCALL | METH_KEYWORDS | Flags, text};
  }
}

}  // namespace detail

// A method of class Self: Impl(const Self&, Args...), one name per parameter.
template <class Self, FixedString Qualified, auto Impl, FixedString... Parameters>
PyMethodDef method(const char* doc) {
  return detail::definition<Self, Qualified, Impl, true, 0, Parameters...>(doc);
}

// A static method: Impl(Args...).
template <FixedString Qualified, auto Impl, FixedString... Parameters>
PyMethodDef static_method(const char* doc) {
  return detail::definition<void, Qualified, Impl, false, METH_STATIC, Parameters...>(doc);
}

// A function of a module: Impl(Args...).
template <FixedString Name, auto Impl, FixedString... Parameters>
PyMethodDef module_function(const char* doc) {
  return detail::definition<void, Name, Impl, false, 0, Parameters...>(doc);
}

inline constexpr PyMethodDef kEndOfMethods = {nullptr, nullptr, 0, nullptr};

// __repr__ from Impl(const Self&) -> std::string.
template <class Self, auto Impl>
reprfunc repr() {
  return &detail::repr_trampoline<Self, Impl>;
}

}  // namespace vantorel::binding
