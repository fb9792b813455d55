// NumPy arrays in and out: accepting array arguments as read-only borrows,
// and wrapping kernel buffers as result arrays without copying them.
//
// NumPy's C API is bound at the first call that needs it, not at import, so
// importing the module does not import NumPy. This is the only translation
// unit that includes NumPy's headers.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include "frame/frame.hpp"
#include "frame/block_cache.hpp"
#include "frame/module.hpp"

#include <numpy/arrayobject.h>

#include <string>

namespace vardelmoss::frame {
namespace {

struct ElemInfo {
  int type_num;
  int itemsize;
  const char* name;
};

constexpr ElemInfo kElems[] = {
    {NPY_DOUBLE, 8, "float64"}, {NPY_INT64, 8, "int64"},
    {NPY_INT32, 4, "int32"},    {NPY_USHORT, 2, "uint16"},
    {NPY_BOOL, 1, "bool"},      {NPY_UBYTE, 1, "uint8"},
};
constexpr int kElemCount = sizeof(kElems) / sizeof(kElems[0]);

const ElemInfo& info(Elem elem) { return kElems[static_cast<int>(elem)]; }

// The canonical descriptor of each element type, kept for the life of the
// process: an argument whose descriptor is this very object needs no
// equivalence test.
PyArray_Descr* g_descrs[kElemCount] = {};
bool g_numpy_bound = false;

// Imports NumPy's multiarray module (the NumPy 2 name first) and takes its
// C-API table, with the version checks NumPy's own import_array makes.
bool bind_table() {
  PyObject* module = PyImport_ImportModule("numpy._core.multiarray");
  if (module == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    PyErr_Clear();
    module = PyImport_ImportModule("numpy.core.multiarray");
  }
  if (module == nullptr) return false;
  PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
  Py_DECREF(module);
  if (capsule == nullptr) return false;
  if (!PyCapsule_CheckExact(capsule)) {
    Py_DECREF(capsule);
    PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
    return false;
  }
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
  Py_DECREF(capsule);
  if (table == nullptr) return false;
  PyArray_API = table;
  if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
    PyErr_Format(PyExc_RuntimeError,
                 "built against NumPy ABI version 0x%x but NumPy is 0x%x",
                 static_cast<int>(NPY_VERSION),
                 static_cast<int>(PyArray_GetNDArrayCVersion()));
    return false;
  }
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
    PyErr_Format(PyExc_RuntimeError,
                 "built for NumPy C-API version 0x%x but NumPy has 0x%x",
                 static_cast<int>(NPY_FEATURE_VERSION), PyArray_RUNTIME_VERSION);
    return false;
  }
  for (int i = 0; i < kElemCount; ++i) {
    g_descrs[i] = PyArray_DescrFromType(kElems[i].type_num);
    if (g_descrs[i] == nullptr) return false;
  }
  return true;
}

// A failure to bind is a failure of the call, raised as the panic exception
// with NumPy's own error text.
void ensure_numpy() {
  if (g_numpy_bound) [[likely]] return;
  if (!bind_table()) {
    std::string text = "NumPy's C API could not be loaded";
    PyObject* error = take_error();
    if (error != nullptr) {
      if (PyObject* s = PyObject_Str(error)) {
        if (const char* utf8 = PyUnicode_AsUTF8(s)) text += std::string(": ") + utf8;
        Py_DECREF(s);
      }
      PyErr_Clear();
      Py_DECREF(error);
    }
    PyArray_API = nullptr;
    throw Panic(text);
  }
  g_numpy_bound = true;
}

[[noreturn]] VARDELMOSS_COLD void refuse(PyObject* object, Elem elem, int ndim) {
  const ElemInfo& want = info(elem);
  if (PyArray_Check(object)) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    PyErr_Format(PyExc_TypeError,
                 "cannot convert '%s' of dtype %S with %d dimension%s to a %d-D "
                 "%s array",
                 Py_TYPE(object)->tp_name, PyArray_DESCR(array),
                 PyArray_NDIM(array), PyArray_NDIM(array) == 1 ? "" : "s", ndim,
                 want.name);
  } else {
    PyErr_Format(PyExc_TypeError, "cannot convert '%s' object to a %d-D %s array",
                 Py_TYPE(object)->tp_name, ndim, want.name);
  }
  throw PythonError{};
}

// ---------------------------------------------------------------------------
// The owner of a result buffer: the base object of the arrays made over it.

struct BufferOwner {
  PyObject_HEAD
  void* data;
  std::uint64_t length;
  std::uint64_t capacity;
  std::size_t bytes;  // of the block, for cache_release
};

void owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwner*>(self);
  cache_release(owner->data, owner->bytes);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kOwnerSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the memory of result arrays.")},
    {0, nullptr},
};

PyType_Spec kOwnerSpec = {
    kResultBufferTypeName,
    sizeof(BufferOwner),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kOwnerSlots,
};

PyTypeObject* g_owner_type = nullptr;

PyObject* new_owner(void* data, std::uint64_t length, std::uint64_t capacity, std::size_t bytes) {
  if (g_owner_type == nullptr) {
    g_owner_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kOwnerSpec));
    if (g_owner_type == nullptr) return nullptr;
  }
  auto* owner = PyObject_New(BufferOwner, g_owner_type);
  if (owner == nullptr) return nullptr;
  owner->data = data;
  owner->length = length;
  owner->capacity = capacity;
  owner->bytes = bytes;
  return reinterpret_cast<PyObject*>(owner);
}

// The array whose memory a view reads: base arrays are followed up to the
// first that owns its data (NumPy usually links a view straight to it, but
// stops linking through at a change of subclass). nullptr for an array that
// is no view of another array.
PyObject* memory_owner(PyArrayObject* array) {
  PyObject* owner = nullptr;
  for (PyObject* base = PyArray_BASE(array); base != nullptr && PyArray_Check(base);
       base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(base))) {
    owner = base;
    if (PyArray_CHKFLAGS(reinterpret_cast<PyArrayObject*>(base), NPY_ARRAY_OWNDATA)) break;
  }
  return owner;
}

[[noreturn]] VARDELMOSS_COLD void changed_during_conversion(const char* name) {
  throw Panic(std::string(name) +
              " changed while the arguments were converted: code run to "
              "convert a later argument resized or replaced its data");
}

}  // namespace

const void* borrow_array(PyObject* object, Elem elem, int ndim, CallScope& scope,
                         std::uint64_t* shape, std::int64_t* strides) {
  ensure_numpy();
  if (!PyArray_Check(object)) refuse(object, elem, ndim);
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != ndim) refuse(object, elem, ndim);
  PyArray_Descr* descr = PyArray_DESCR(array);
  PyArray_Descr* want = g_descrs[static_cast<int>(elem)];
  if (descr != want && !PyArray_EquivTypes(descr, want)) refuse(object, elem, ndim);

  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* byte_strides = PyArray_STRIDES(array);
  const npy_intp itemsize = info(elem).itemsize;
  const char* data = PyArray_BYTES(array);
  bool empty = false;
  for (int d = 0; d < ndim; ++d) empty |= dims[d] == 0;
  // Elements are read as T through element strides, which needs aligned
  // data and byte strides that are whole elements. NumPy only produces
  // anything else through explicit byte-level views; those are refused here
  // rather than read through a misaligned pointer.
  bool aligned = empty || reinterpret_cast<std::uintptr_t>(data) % itemsize == 0;
  for (int d = 0; d < ndim; ++d) {
    shape[d] = static_cast<std::uint64_t>(dims[d]);
    if (dims[d] > 1 && byte_strides[d] % itemsize != 0) aligned = false;
    strides[d] = dims[d] > 1 ? byte_strides[d] / itemsize : 0;
  }
  if (!aligned) {
    PyErr_Format(PyExc_TypeError,
                 "cannot read a %s array in place whose data or strides are "
                 "not aligned to its %zd-byte elements",
                 info(elem).name, itemsize);
    throw PythonError{};
  }
  // A dimension of length one is never stepped over; a stride of 0 for it
  // keeps the contiguity tests about the dimensions that matter.
  HeldArray& held = scope.hold(object);
  held.elem = elem;
  held.ndim = ndim;
  held.descr = descr;
  held.data = data;
  for (int d = 0; d < ndim; ++d) {
    held.shape[d] = dims[d];
    held.byte_strides[d] = byte_strides[d];
  }
  if (PyObject* owner = memory_owner(array)) {
    auto* owner_array = reinterpret_cast<PyArrayObject*>(owner);
    held.owner = Py_NewRef(owner);
    held.owner_data = PyArray_DATA(owner_array);
    held.owner_bytes = PyArray_NBYTES(owner_array);
    held.owner_owns_data = PyArray_CHKFLAGS(owner_array, NPY_ARRAY_OWNDATA);
  }
  return data;
}

void CallScope::check_unchanged(
    const std::array<const char*, kMaxParams>& names) const {
  for (const HeldArray& held : held_) {
    auto* array = reinterpret_cast<PyArrayObject*>(held.array);
    bool same = PyArray_NDIM(array) == held.ndim && PyArray_BYTES(array) == held.data;
    if (same) {
      const npy_intp* dims = PyArray_DIMS(array);
      const npy_intp* byte_strides = PyArray_STRIDES(array);
      for (int d = 0; d < held.ndim; ++d)
        same &= dims[d] == held.shape[d] && byte_strides[d] == held.byte_strides[d];
    }
    // Assigning ndarray.dtype swaps the descriptor; an equivalent one reads
    // the same.
    PyArray_Descr* descr = PyArray_DESCR(array);
    if (same && descr != held.descr)
      same = PyArray_EquivTypes(descr, g_descrs[static_cast<int>(held.elem)]);
    if (same && held.owner != nullptr) {
      auto* owner = reinterpret_cast<PyArrayObject*>(held.owner);
      same = PyArray_DATA(owner) == held.owner_data &&
             PyArray_NBYTES(owner) == held.owner_bytes &&
             PyArray_CHKFLAGS(owner, NPY_ARRAY_OWNDATA) == held.owner_owns_data;
    }
    if (!same) [[unlikely]] changed_during_conversion(names[held.slot]);
  }
}

PyObject* make_array(Elem elem, void* data, std::uint64_t length,
                     std::uint64_t capacity, int ndim, const std::uint64_t* shape) {
  try {
    ensure_numpy();
  } catch (...) {
    std::free(data);
    throw;
  }
  // The block's size as Buffer allocated it: one element at least.
  const std::size_t bytes = static_cast<std::size_t>(capacity == 0 ? 1 : capacity) *
                            static_cast<std::size_t>(info(elem).itemsize);
  PyObject* owner = new_owner(data, length, capacity, bytes);
  if (owner == nullptr) {
    std::free(data);
    runtime_failure();
  }
  npy_intp dims[NPY_MAXDIMS];
  for (int d = 0; d < ndim; ++d) {
    if (shape[d] > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
      Py_DECREF(owner);
      fail("result dimension " + std::to_string(shape[d]) +
           " is too large for a 64-bit size");
    }
    dims[d] = static_cast<npy_intp>(shape[d]);
  }
  PyArray_Descr* descr = PyArray_DescrFromType(info(elem).type_num);
  if (descr == nullptr) {
    Py_DECREF(owner);
    runtime_failure();
  }
  // Strides are left to NumPy, which lays the array out row-major.
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, nullptr,
                                         data, NPY_ARRAY_WRITEABLE, nullptr);
  if (array == nullptr) {
    Py_DECREF(owner);
    runtime_failure();
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) < 0) {
    Py_DECREF(array);  // the failed call has already released `owner`
    runtime_failure();
  }
  return array;
}

}  // namespace vardelmoss::frame
