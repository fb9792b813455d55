// Making an extension module from a function table.
//
// Every extension module built from these sources (vardelmoss_native and the
// internal _vardelmoss_trainer) has an entry file that defines its table of
// frame::Function rows, its module definition and the names of its two
// types (see below), and whose PyInit_* calls init_module. Each module is a
// shared object of its own: its worker pool, NumPy's API table and its panic
// exception are its own too.
//
// A module is created once per process (single-phase initialisation) and
// handed out again on every later import; it refuses every interpreter but
// the first one to import it, since its process-wide state (the worker pool,
// NumPy's API table, the panic exception) is not per interpreter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "frame/frame.hpp"

namespace vardelmoss::frame {

// Defined by the module's entry file: the qualified names of its panic
// exception ("<module>.KernelPanic") and of the type that owns the memory of
// result arrays ("<module>._ResultBuffer").
extern const char* const kPanicTypeName;
extern const char* const kResultBufferTypeName;

// A module's functions, in the order they are added to the module and to
// __all__, and the state of its one instance.
struct ModuleTable {
  PyModuleDef* def;
  Function* functions;
  PyMethodDef* methods;  // static storage: PyCMethod_New keeps a pointer
  std::size_t count;
  std::atomic<std::int64_t>* interpreter;  // the first importer, -1 before
  PyObject** module;                       // the instance, once made
};

// The module (a new reference), or nullptr with a Python exception set.
PyObject* init_module(const ModuleTable& table) noexcept;

template <auto& Table, std::size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                PyObject* kwnames) noexcept {
  return call(Table[I], args, nargsf, kwnames);
}

// Fills `methods` with one vector-call entry per row of Table.
template <auto& Table, std::size_t N>
void fill_methods(PyMethodDef (&methods)[N]) {
  static_assert(std::size(Table) == N);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((methods[I] = PyMethodDef{
          Table[I].name,
          reinterpret_cast<PyCFunction>(
              reinterpret_cast<void (*)()>(&entry<Table, I>)),
          METH_FASTCALL | METH_KEYWORDS, Table[I].doc}),
     ...);
  }(std::make_index_sequence<N>{});
}

}  // namespace vardelmoss::frame
