// The module frame: the one place where Python objects meet the kernels.
//
// A module function is a row of the function table (lib.cpp): its name, its
// docstring (text-signature line first), its parameter names, and the kernel
// entry point. The kernel's C++ parameter types say how each argument is
// converted, and its return type how the result becomes a Python object, so
// one table-driven binder serves every function:
//
//   call()  binds positional and keyword arguments to the parameter slots
//           (the binding TypeErrors are worded as CPython words them),
//   invoke  converts the slots in signature order (Converter<T>), checks
//           that no array was changed by a later argument's conversion
//           (CallScope::check_unchanged), runs the kernel, and converts
//           its result (to_python).
//
// Failures travel as C++ exceptions up to the noexcept entry point, which
// turns them into Python exceptions once (translate_exception):
//   PythonError     a Python exception is already set (argument errors),
//   Panic           a kernel failure: the module's panic exception,
//   std::bad_alloc  MemoryError,
//   anything else   the panic exception saying the native code failed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/kernel.hpp"

namespace vardelmoss::frame {

inline constexpr std::size_t kMaxParams = 20;

// Thrown after a Python exception has been set.
struct PythonError {};

// ---------------------------------------------------------------------------
// Exceptions (errors.cpp)

// The pending exception as one object (nullptr if none), and back.
inline PyObject* take_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr)
    PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}
inline void restore_error(PyObject* error) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(error);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))), error,
                PyException_GetTraceback(error));
#endif
}

// Raises the pending C++ exception as a Python exception. Call only from a
// catch block.
void translate_exception() noexcept;

// CPython or NumPy failed to create a result object: print the pending
// error with its traceback and fail with the panic exception.
[[noreturn]] void runtime_failure();

// If the pending Python exception is exactly TypeError, replaces it with
// "argument 'NAME': <message>" whose __cause__ is the original.
void wrap_argument_error(const char* name) noexcept;

// ---------------------------------------------------------------------------
// Per-call state: the borrowed arrays, released when the call ends on every
// path (the scope is destroyed by stack unwinding on failures).

enum class Elem : int { float64, int64, int32, uint16, bool8, uint8 };

// What borrow_array saw of an accepted array. A reference keeps the array
// object alive, not its memory: converting a later argument runs Python code
// (__index__, __float__, __bool__) that can resize the array or replace its
// data (ndarray.resize, __setstate__) and free the memory a view was built
// on. CallScope::check_unchanged compares these records with the arrays
// once every argument is converted, before a kernel reads any of them.
struct HeldArray {
  PyObject* array;
  // For a view, the array that holds its memory (the first base array that
  // owns its data, else the last base array), held as well: resizing that
  // array frees the view's memory without changing the view itself.
  // nullptr when `array` has no base array.
  PyObject* owner;
  std::size_t slot;  // the parameter, to name it in the failure
  Elem elem;
  int ndim;
  const void* descr;
  const void* data;
  std::int64_t shape[3];
  std::int64_t byte_strides[3];
  const void* owner_data;
  std::int64_t owner_bytes;
  bool owner_owns_data;
};

class CallScope {
 public:
  CallScope() { held_.reserve(kMaxParams); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  ~CallScope() {
    for (const HeldArray& held : held_) {
      Py_DECREF(held.array);
      Py_XDECREF(held.owner);
    }
  }
  // The parameter whose argument is converted next.
  void enter(std::size_t slot) noexcept { slot_ = slot; }
  // A record that holds `array` for the current parameter; borrow_array
  // fills in the rest. A parameter that takes a list of arrays holds one
  // record per item, so there may be more records than parameters. The
  // reference is valid until the next call of hold.
  HeldArray& hold(PyObject* array) {
    HeldArray& held = held_.emplace_back();  // may throw std::bad_alloc, holding nothing new
    held.array = Py_NewRef(array);
    held.owner = nullptr;
    held.slot = slot_;
    return held;
  }
  // Throws Panic naming the first parameter (in signature order) whose
  // array no longer matches its record (arrays.cpp).
  void check_unchanged(const std::array<const char*, kMaxParams>& names) const;

 private:
  std::vector<HeldArray> held_;
  std::size_t slot_ = 0;
};

// ---------------------------------------------------------------------------
// Argument conversion (scalars.cpp, arrays.cpp). Each throws PythonError with
// the Python exception set.

std::uint64_t to_uint64(PyObject* object);
std::int64_t to_int64(PyObject* object);
std::uint16_t to_uint16_via_int32(PyObject* object);
double to_float64(PyObject* object);
bool to_strict_bool(PyObject* object);

template <class T> constexpr Elem elem_of();
template <> constexpr Elem elem_of<double>() { return Elem::float64; }
template <> constexpr Elem elem_of<std::int64_t>() { return Elem::int64; }
template <> constexpr Elem elem_of<std::int32_t>() { return Elem::int32; }
template <> constexpr Elem elem_of<std::uint16_t>() { return Elem::uint16; }
template <> constexpr Elem elem_of<Bool8>() { return Elem::bool8; }
template <> constexpr Elem elem_of<std::uint8_t>() { return Elem::uint8; }

// Accepts a NumPy array (or subclass instance) of exactly `ndim` dimensions
// whose dtype is equivalent to `elem`, holds it in `scope` (recording what
// it saw) and returns its data pointer, shape and strides in elements.
const void* borrow_array(PyObject* object, Elem elem, int ndim,
                         CallScope& scope, std::uint64_t* shape,
                         std::int64_t* strides);

template <class T> struct Converter;

template <> struct Converter<std::uint64_t> {
  static std::uint64_t convert(PyObject* o, CallScope&) { return to_uint64(o); }
};
template <> struct Converter<std::int64_t> {
  static std::int64_t convert(PyObject* o, CallScope&) { return to_int64(o); }
};
template <> struct Converter<std::uint16_t> {
  static std::uint16_t convert(PyObject* o, CallScope&) {
    return to_uint16_via_int32(o);
  }
};
template <> struct Converter<double> {
  static double convert(PyObject* o, CallScope&) { return to_float64(o); }
};
template <> struct Converter<bool> {
  static bool convert(PyObject* o, CallScope&) { return to_strict_bool(o); }
};
template <class T> struct Converter<Vec<T>> {
  static Vec<T> convert(PyObject* o, CallScope& scope) {
    std::uint64_t shape[1];
    std::int64_t strides[1];
    auto* data = borrow_array(o, elem_of<T>(), 1, scope, shape, strides);
    return Vec<T>{static_cast<const T*>(data), shape[0], strides[0]};
  }
};
template <class T> struct Converter<Mat<T>> {
  static Mat<T> convert(PyObject* o, CallScope& scope) {
    std::uint64_t shape[2];
    std::int64_t strides[2];
    auto* data = borrow_array(o, elem_of<T>(), 2, scope, shape, strides);
    return Mat<T>{static_cast<const T*>(data), shape[0], shape[1], strides[0],
                  strides[1]};
  }
};
template <class T> struct Converter<Tensor3<T>> {
  static Tensor3<T> convert(PyObject* o, CallScope& scope) {
    std::uint64_t shape[3];
    std::int64_t strides[3];
    auto* data = borrow_array(o, elem_of<T>(), 3, scope, shape, strides);
    return Tensor3<T>{static_cast<const T*>(data), shape[0], shape[1],
                      shape[2], strides[0], strides[1], strides[2]};
  }
};
// A list or tuple of arrays of one rank (the histograms of several nodes,
// say), each converted and held as a single array argument is: every item
// stays held, and is checked like any array, until the kernel has returned.
// The sequence is read item by item through its current length, so that
// even a list resized while an item is converted is never read past its end.
template <class A> struct ArrayListConverter {
  static std::vector<A> convert(PyObject* o, CallScope& scope, const char* what) {
    if (!PyList_Check(o) && !PyTuple_Check(o)) {
      PyErr_Format(PyExc_TypeError, "expected a list or tuple of %s arrays, got '%s'", what,
                   Py_TYPE(o)->tp_name);
      throw PythonError{};
    }
    std::vector<A> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i)
      out.push_back(Converter<A>::convert(PySequence_Fast_GET_ITEM(o, i), scope));
    return out;
  }
};
template <class T> struct Converter<std::vector<Tensor3<T>>> {
  static std::vector<Tensor3<T>> convert(PyObject* o, CallScope& scope) {
    return ArrayListConverter<Tensor3<T>>::convert(o, scope, "3-D");
  }
};
template <class T> struct Converter<std::vector<Mat<T>>> {
  static std::vector<Mat<T>> convert(PyObject* o, CallScope& scope) {
    return ArrayListConverter<Mat<T>>::convert(o, scope, "2-D");
  }
};

// None, or an array.
template <class T> struct Converter<std::optional<T>> {
  static std::optional<T> convert(PyObject* o, CallScope& scope) {
    if (o == Py_None) return std::nullopt;
    return Converter<T>::convert(o, scope);
  }
};

// ---------------------------------------------------------------------------
// Results (arrays.cpp, results in this header). Each returns a new reference
// or throws; a failure of CPython or NumPy goes through runtime_failure().

// Takes ownership of `data` (freed with std::free on every path).
PyObject* make_array(Elem elem, void* data, std::uint64_t length,
                     std::uint64_t capacity, int ndim,
                     const std::uint64_t* shape);

// A strong reference released on scope exit unless given away.
class Ref {
 public:
  explicit Ref(PyObject* object = nullptr) noexcept : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ~Ref() { Py_XDECREF(object_); }
  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_;
};

// Every overload is declared before any is defined: the templates below call
// one another (an optional tuple of arrays), and a call in a template body
// only sees the overloads declared before it.
PyObject* to_python(std::int64_t v);
PyObject* to_python(double v);
PyObject* to_python(bool v);
PyObject* to_python(std::vector<std::int64_t>&& values);
template <class T, std::size_t N> PyObject* to_python(Array<T, N>&& a);
template <class T, std::size_t N>
PyObject* to_python(std::vector<Array<T, N>>&& arrays);
template <class T> PyObject* to_python(std::vector<T>&& items);
template <class T> PyObject* to_python(std::optional<T>&& value);
template <class... Ts> PyObject* to_python(std::tuple<Ts...>&& items);
template <class A, class B> PyObject* to_python(std::pair<A, B>&& items);

inline PyObject* checked(PyObject* created) {
  if (created == nullptr) runtime_failure();
  return created;
}

inline PyObject* to_python(std::int64_t v) {
  return checked(PyLong_FromLongLong(v));
}
inline PyObject* to_python(double v) { return checked(PyFloat_FromDouble(v)); }
inline PyObject* to_python(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

template <class T, std::size_t N>
PyObject* to_python(Array<T, N>&& a) {
  const std::uint64_t length = a.buffer.length();
  const std::uint64_t capacity = a.buffer.capacity();
  return make_array(elem_of<T>(), a.buffer.release(), length, capacity,
                    static_cast<int>(N), a.shape.data());
}

inline PyObject* to_python(std::vector<std::int64_t>&& values) {
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    to_python(values[i]));
  return list.release();
}

// A list of arrays, made in order; a failure releases the list (and the
// arrays already in it) and the buffers not yet handed over.
template <class T, std::size_t N>
PyObject* to_python(std::vector<Array<T, N>>&& arrays) {
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(arrays.size()))));
  for (std::size_t i = 0; i < arrays.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    to_python(std::move(arrays[i])));
  return list.release();
}

// A list of any other results (a split per node, say), made the same way.
template <class T>
PyObject* to_python(std::vector<T>&& items) {
  Ref list(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    to_python(std::move(items[i])));
  return list.release();
}

template <class T>
PyObject* to_python(std::optional<T>&& value) {
  if (!value) return Py_NewRef(Py_None);
  return to_python(std::move(*value));
}

// Items are converted left to right; a failure releases the ones already
// made (Ref) and the buffers not yet handed over (their destructors).
template <class Tuple>
PyObject* tuple_to_python(Tuple&& items) {
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<Tuple>>;
  Ref tuple(checked(PyTuple_New(static_cast<Py_ssize_t>(n))));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(I),
                      to_python(std::move(std::get<I>(items)))),
     ...);
  }(std::make_index_sequence<n>{});
  return tuple.release();
}
template <class... Ts>
PyObject* to_python(std::tuple<Ts...>&& items) {
  return tuple_to_python(std::move(items));
}
template <class A, class B>
PyObject* to_python(std::pair<A, B>&& items) {
  return tuple_to_python(std::move(items));
}

// ---------------------------------------------------------------------------
// The function table's rows and the generic invoker.

struct Function;
using Invoker = PyObject* (*)(const Function&, PyObject* const* slots);

struct Function {
  const char* name;
  const char* doc;  // text-signature line, "\n--\n\n", then any prose
  std::array<const char*, kMaxParams> params;
  std::size_t n_params;
  Invoker invoke;
  // Interned parameter names, made when the module is created; keywords are
  // compared by identity first.
  std::array<PyObject*, kMaxParams> keys{};
};

template <class F> struct KernelTraits;
template <class R, class... Ps> struct KernelTraits<R (*)(Ps...)> {
  using Params = std::tuple<std::remove_cvref_t<Ps>...>;
  static constexpr std::size_t arity = sizeof...(Ps);
};

template <class T>
T convert_slot(const Function& fn, std::size_t index, PyObject* const* slots,
               CallScope& scope) {
  scope.enter(index);
  try {
    return Converter<T>::convert(slots[index], scope);
  } catch (const PythonError&) {
    wrap_argument_error(fn.params[index]);
    throw;
  }
}

template <auto Kernel>
PyObject* invoke(const Function& fn, PyObject* const* slots) {
  using Params = typename KernelTraits<decltype(Kernel)>::Params;
  CallScope scope;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // A braced list is evaluated left to right: arguments are converted in
    // signature order and the first failure stops the rest.
    Params args{convert_slot<std::tuple_element_t<I, Params>>(fn, I, slots,
                                                              scope)...};
    scope.check_unchanged(fn.params);
    return to_python(Kernel(std::get<I>(std::move(args))...));
  }(std::make_index_sequence<std::tuple_size_v<Params>>{});
}

// A table row. The parameter names must match the kernel's arity.
template <auto Kernel, class... Names>
constexpr Function function(const char* name, const char* doc,
                            Names... params) {
  static_assert(sizeof...(Names) ==
                    KernelTraits<decltype(Kernel)>::arity,
                "one name per kernel parameter");
  static_assert(sizeof...(Names) <= kMaxParams);
  return Function{name, doc, {params...}, sizeof...(Names), &invoke<Kernel>};
}

// Binds the vector-call arguments to the parameter slots, then invokes.
// Returns a new reference, or nullptr with a Python exception set.
PyObject* call(const Function& fn, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames) noexcept;

}  // namespace vardelmoss::frame
