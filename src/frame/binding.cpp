// Binding vector-call arguments to parameter slots, with the TypeErrors that
// CPython raises for a Python function whose parameters are all required and
// positional-or-keyword.
#include <string>

#include "frame/frame.hpp"


namespace vardelmoss::frame {
namespace {

VARDELMOSS_COLD void too_many_positional(const Function& fn, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError,
               "%s() takes %zd positional argument%s but %zd %s given", fn.name,
               static_cast<Py_ssize_t>(fn.n_params), fn.n_params == 1 ? "" : "s",
               given, given == 1 ? "was" : "were");
}

VARDELMOSS_COLD void multiple_values(const Function& fn, std::size_t index) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
               fn.name, fn.params[index]);
}

VARDELMOSS_COLD void unexpected_keyword(const Function& fn, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
               fn.name, key);
}

// "f() missing 2 required positional arguments: 'a' and 'b'", with the
// names in signature order, joined as CPython joins them.
VARDELMOSS_COLD void missing(const Function& fn, PyObject* const* slots) {
  std::string names;
  std::size_t count = 0, total = 0;
  for (std::size_t i = 0; i < fn.n_params; ++i) total += slots[i] == nullptr;
  for (std::size_t i = 0; i < fn.n_params; ++i) {
    if (slots[i] != nullptr) continue;
    if (count > 0) {
      if (total == 2) names += " and ";
      else if (count == total - 1) names += ", and ";
      else names += ", ";
    }
    names += "'";
    names += fn.params[i];
    names += "'";
    ++count;
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s",
               fn.name, static_cast<Py_ssize_t>(total), total == 1 ? "" : "s",
               names.c_str());
}

// Index of the parameter named `key`, or n_params. Interned names make the
// identity test hit for ordinary keyword calls; the string comparison covers
// keys built at run time.
std::size_t find_parameter(const Function& fn, PyObject* key) {
  for (std::size_t i = 0; i < fn.n_params; ++i)
    if (fn.keys[i] == key) return i;
  for (std::size_t i = 0; i < fn.n_params; ++i) {
    int equal = PyUnicode_Compare(key, fn.keys[i]);
    if (equal == 0) return i;
    if (equal == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  return fn.n_params;
}

}  // namespace

PyObject* call(const Function& fn, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames) noexcept {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > static_cast<Py_ssize_t>(fn.n_params)) {
    too_many_positional(fn, nargs);
    return nullptr;
  }
  PyObject* slots[kMaxParams] = {};
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      const std::size_t index = find_parameter(fn, key);
      if (index == fn.n_params) {
        unexpected_keyword(fn, key);
        return nullptr;
      }
      if (slots[index] != nullptr) {
        multiple_values(fn, index);
        return nullptr;
      }
      slots[index] = args[nargs + k];
    }
  }
  for (std::size_t i = 0; i < fn.n_params; ++i) {
    if (slots[i] == nullptr) {
      missing(fn, slots);
      return nullptr;
    }
  }
  try {
    return fn.invoke(fn, slots);
  } catch (...) {
    translate_exception();
    return nullptr;
  }
}

}  // namespace vardelmoss::frame
