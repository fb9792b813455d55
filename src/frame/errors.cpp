// How failures become Python exceptions. Everything here runs only on error
// paths, so it is kept out of line and marked cold.
#include <new>
#include <string>

#include "frame/frame.hpp"
#include "frame/module.hpp"


namespace vardelmoss {

VARDELMOSS_COLD void fail(std::string message) { throw Panic(std::move(message)); }

VARDELMOSS_COLD void fail_index(const char* array, std::uint64_t index,
                                std::uint64_t length) {
  // The index is printed as the signed value the caller passed when it is a
  // wrapped negative number, which is what the user will recognise.
  const auto as_signed = static_cast<std::int64_t>(index);
  const std::string shown =
      as_signed < 0 ? std::to_string(as_signed) : std::to_string(index);
  throw Panic("index out of range: index " + shown + " is not below the length " +
              std::to_string(length) + " of " + array);
}

VARDELMOSS_COLD void fail_range(const char* array, std::uint64_t end,
                                std::uint64_t length) {
  throw Panic("range out of bounds: range end " + std::to_string(end) +
              " exceeds the length " + std::to_string(length) + " of " + array);
}

VARDELMOSS_COLD void fail_boundary(const char* name, std::uint64_t i, std::int64_t value,
                                   std::int64_t previous) {
  const std::string n = name;
  if (i == 0) fail(n + "[0] = " + std::to_string(value) + " is negative");
  fail(n + " must be non-decreasing: " + n + "[" + std::to_string(i) + "] = " +
       std::to_string(value) + " is below " + n + "[" + std::to_string(i - 1) + "] = " +
       std::to_string(previous));
}

VARDELMOSS_COLD void fail_last_boundary(const char* name, std::uint64_t i, std::int64_t value,
                                        std::uint64_t n_rows) {
  fail(std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(value) +
       " exceeds the length " + std::to_string(n_rows) + " of rows");
}

namespace frame {
namespace {

PyObject* g_panic_type = nullptr;

// Created at the first failure and kept for the life of the process. It is
// deliberately not a module attribute: callers see it only when it is raised.
VARDELMOSS_COLD PyObject* panic_type() {
  if (g_panic_type == nullptr) {
    g_panic_type = PyErr_NewExceptionWithDoc(
        kPanicTypeName,
        "A failure detected inside a native kernel (bad layout, an index "
        "outside its array, a size that does not fit).\n\nDerived from "
        "BaseException, not Exception, so that generic handlers do not "
        "swallow it.",
        PyExc_BaseException, nullptr);
  }
  return g_panic_type;
}

VARDELMOSS_COLD void raise_panic(const std::string& message) {
  PyObject* type = panic_type();
  if (type == nullptr) return;  // MemoryError or similar already set
  const std::string& text =
      message.empty() ? std::string("the native code failed") : message;
  PyObject* value = PyUnicode_DecodeUTF8(
      text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (value == nullptr) return;
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

}  // namespace

VARDELMOSS_COLD void translate_exception() noexcept {
  try {
    throw;
  } catch (const PythonError&) {
    // already set
  } catch (const Panic& panic) {
    raise_panic(panic.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    raise_panic(std::string());
  }
}

VARDELMOSS_COLD void runtime_failure() {
  if (PyErr_Occurred()) PyErr_Print();
  throw Panic("a call into the Python runtime failed");
}

VARDELMOSS_COLD void wrap_argument_error(const char* name) noexcept {
  PyObject* cause = take_error();
  if (cause == nullptr) return;
  if (Py_TYPE(cause) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_error(cause);
    return;
  }
  PyObject* message = PyUnicode_FromFormat("argument '%s': %S", name, cause);
  PyObject* wrapped =
      message == nullptr ? nullptr : PyObject_CallOneArg(PyExc_TypeError, message);
  Py_XDECREF(message);
  if (wrapped == nullptr) {
    // Out of memory while building the new error: that error stays set.
    Py_DECREF(cause);
    return;
  }
  PyException_SetCause(wrapped, cause);  // steals `cause`
  restore_error(wrapped);
}

}  // namespace frame
}  // namespace vardelmoss
