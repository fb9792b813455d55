// Creating a module from its function table (module.hpp).
#include "frame/module.hpp"

namespace vardelmoss::frame {
namespace {

// Builds a module from its table on the first import and returns that same object on later ones.
// init_module claims the table for the calling interpreter, then runs create_module while the
// table's module slot is null. Parameter names are interned before any function is added. A
// failing step returns nullptr or false with its Python exception left set.
constexpr int kApiVersion = 1013;

bool intern_parameter_names(const ModuleTable& table) {
  for (std::size_t k = 0; k < table.count; ++k) {
    Function& fn = table.functions[k];
    for (std::size_t i = 0; i < fn.n_params; ++i) {
      // Keys from an earlier attempt are kept, so retrying after a failed creation neither leaks
      // nor replaces them.
      if (fn.keys[i] != nullptr) continue;
      fn.keys[i] = PyUnicode_InternFromString(fn.params[i]);
      if (fn.keys[i] == nullptr) return false;
    }
  }
  return true;
}

// Appends the function's __name__ to __all__ (made on first use) and sets
// it as a module attribute.
bool add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  PyObject* function = PyCMethod_New(def, module, module_name, nullptr);
  if (function == nullptr) return false;
  bool ok = false;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  if (name != nullptr) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    // Only a missing attribute leads to a new list; another error leaves `all` null and its
    // exception set.
    if (all == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      all = PyList_New(0);
      if (all != nullptr && PyModule_AddObjectRef(module, "__all__", all) < 0)
        Py_CLEAR(all);
    }
    ok = all != nullptr && PyList_Append(all, name) == 0 &&
         PyObject_SetAttr(module, name, function) == 0;
    Py_XDECREF(all);
    Py_DECREF(name);
  }
  Py_DECREF(function);
  return ok;
}

PyObject* create_module(const ModuleTable& table) {
  if (!intern_parameter_names(table)) return nullptr;
  PyObject* module = PyModule_Create2(table.def, kApiVersion);
  if (module == nullptr) return nullptr;
  PyObject* module_name = PyModule_GetNameObject(module);
  bool ok = module_name != nullptr;
  for (std::size_t i = 0; ok && i < table.count; ++i)
    ok = add_function(module, module_name, &table.methods[i]);
  Py_XDECREF(module_name);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace

PyObject* init_module(const ModuleTable& table) noexcept {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError,
                      "an exception was expected but none was set");
    return nullptr;
  }
  std::int64_t expected = -1;
  // A failed exchange loads the stored id into `expected`: once interpreter 0 has claimed the
  // table, 0 passes again while 1 is refused.
  if (!table.interpreter->compare_exchange_strong(expected, id) &&
      expected != id) {
    PyErr_Format(PyExc_ImportError,
                 "%s does not support subinterpreters: it was already "
                 "imported by another interpreter",
                 table.def->m_name);
    return nullptr;
  }
  // A failed creation leaves null here, so the next import tries again.
  if (*table.module == nullptr) {
    *table.module = create_module(table);
    if (*table.module == nullptr) return nullptr;
  }
  // The table keeps its own reference, so callers can release theirs.
  return Py_NewRef(*table.module);
}

}  // namespace vardelmoss::frame
