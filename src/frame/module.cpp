// Creating a module from its function table (module.hpp).
#include "frame/module.hpp"

namespace vardelmoss::frame {
namespace {

constexpr int kApiVersion = 1013;

bool intern_parameter_names(const ModuleSpec& spec) {
  for (std::size_t k = 0; k < spec.count; ++k) {
    Function& fn = spec.functions[k];
    for (std::size_t i = 0; i < fn.n_params; ++i) {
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

PyObject* create_module(const ModuleSpec& spec) {
  if (!intern_parameter_names(spec)) return nullptr;
  PyObject* module = PyModule_Create2(spec.def, kApiVersion);
  if (module == nullptr) return nullptr;
  PyObject* module_name = PyModule_GetNameObject(module);
  bool ok = module_name != nullptr;
  for (std::size_t i = 0; ok && i < spec.count; ++i)
    ok = add_function(module, module_name, &spec.methods[i]);
  Py_XDECREF(module_name);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace

PyObject* init_module(const ModuleSpec& spec) noexcept {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError,
                      "an exception was expected but none was set");
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!spec.interpreter->compare_exchange_strong(expected, id) &&
      expected != id) {
    PyErr_Format(PyExc_ImportError,
                 "%s does not support subinterpreters: it was already "
                 "imported by another interpreter",
                 spec.def->m_name);
    return nullptr;
  }
  if (*spec.module == nullptr) {
    *spec.module = create_module(spec);
    if (*spec.module == nullptr) return nullptr;
  }
  return Py_NewRef(*spec.module);
}

}  // namespace vardelmoss::frame
