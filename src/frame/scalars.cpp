// Conversion of Python scalars to the kernels' C types. Each failure leaves
// CPython's own exception set (TypeError, OverflowError) and throws
// PythonError; the binder then puts the argument's name on TypeErrors.
#include <climits>
#include <cstring>

#include "frame/frame.hpp"

namespace vardelmoss::frame {
namespace {

[[noreturn]] void raise() { throw PythonError{}; }

// An int (bool included) directly, anything else through __index__.
PyObject* as_int(PyObject* object) {
  if (PyLong_Check(object)) return Py_NewRef(object);
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) raise();
  return index;
}

bool is_numpy_bool_type(PyTypeObject* type) {
  // NumPy's scalar types are static types, whose tp_name is "module.name":
  // "numpy.bool" (NumPy 2) or "numpy.bool_" (NumPy 1).
  const char* name = type->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 ||
         std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

std::uint64_t to_uint64(PyObject* object) {
  PyObject* value = as_int(object);
  const unsigned long long out = PyLong_AsUnsignedLongLong(value);
  Py_DECREF(value);
  if (out == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise();
  return out;
}

std::int64_t to_int64(PyObject* object) {
  // PyLong_AsLongLong takes __index__ itself and refuses floats.
  const long long out = PyLong_AsLongLong(object);
  if (out == -1 && PyErr_Occurred()) raise();
  return out;
}

std::uint16_t to_uint16_via_int32(PyObject* object) {
  const long wide = PyLong_AsLong(object);
  if (wide == -1 && PyErr_Occurred()) raise();
  if (wide < INT_MIN || wide > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    raise();
  }
  if (wide < 0 || wide > 65535) {
    PyErr_SetString(PyExc_OverflowError,
                    "out of range integral type conversion attempted");
    raise();
  }
  return static_cast<std::uint16_t>(wide);
}

double to_float64(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double out = PyFloat_AsDouble(object);
  if (out == -1.0 && PyErr_Occurred()) raise();
  return out;
}

bool to_strict_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  if (!is_numpy_bool_type(type)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a bool",
                 type->tp_name);
    raise();
  }
  if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%s' does not define a '__bool__' conversion",
                 type->tp_name);
    raise();
  }
  const int truth = type->tp_as_number->nb_bool(object);
  if (truth < 0) raise();
  return truth != 0;
}

}  // namespace vardelmoss::frame
