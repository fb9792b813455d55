// The module's entry point and its function table.
//
// The module is created once per process (single-phase initialisation) and
// handed out again on every later import; it refuses every interpreter but
// the first one to import it, since its process-wide state (the worker pool,
// NumPy's API table, the panic exception) is not per interpreter.
#include <atomic>
#include <cstddef>
#include <utility>

#include "frame/frame.hpp"
#include "growing/histogram.hpp"
#include "growing/partition.hpp"
#include "growing/split.hpp"
#include "linear/leaf_stats.hpp"
#include "linear/predict.hpp"
#include "routing/apply_tree.hpp"

namespace vardelmoss {
namespace {

// The functions, in the order they are added to the module and to __all__.
// Each docstring (next to its kernel) is the text-signature line,
// "\n--\n\n", then any prose.
frame::Function g_functions[] = {
    frame::function<&growing::build_histograms>(
        "build_histograms", growing::kBuildHistogramsDoc, "binned", "rows", "grad", "hess",
        "n_bins_max"),
    frame::function<&growing::partition_rows>(
        "partition_rows", growing::kPartitionRowsDoc, "binned", "rows",
        "feature", "bin", "left_categories", "missing_bin"),
    frame::function<&growing::find_best_split>(
        "find_best_split", growing::kFindBestSplitDoc, "hist",
        "n_bins_per_feature", "min_samples_leaf", "l2", "categorical_mask",
        "cat_smooth", "min_data_per_group", "max_cat_threshold"),
    frame::function<&linear::leaf_linear_stats>(
        "leaf_linear_stats", linear::kLeafLinearStatsDoc, "z", "grad", "hess",
        "order", "offsets", "linear"),
    frame::function<&linear::leaf_linear_stats_mc>(
        "leaf_linear_stats_mc", linear::kLeafLinearStatsMcDoc, "z", "grad",
        "hess", "order", "offsets", "linear", "leaf_class"),
    frame::function<&linear::predict_linear>(
        "predict_linear", linear::kPredictLinearDoc, "leaf_idx", "z", "bias",
        "weights", "z_min", "z_max", "clip"),
    frame::function<&routing::apply_tree>(
        "apply_tree", routing::kApplyTreeDoc, "x", "feature", "threshold",
        "left", "right", "leaf_id", "missing_left", "cat_offsets",
        "cat_values"),
};
constexpr std::size_t kFunctionCount = std::size(g_functions);

template <std::size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                PyObject* kwnames) noexcept {
  return frame::call(g_functions[I], args, nargsf, kwnames);
}

// PyCMethod_New keeps a pointer to its PyMethodDef: static storage.
PyMethodDef g_methods[kFunctionCount] = {};

template <std::size_t... I>
void fill_methods(std::index_sequence<I...>) {
  ((g_methods[I] = PyMethodDef{
        g_functions[I].name,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<I>)),
        METH_FASTCALL | METH_KEYWORDS, g_functions[I].doc}),
   ...);
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "vardelmoss_native",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr int kApiVersion = 1013;

std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;

bool intern_parameter_names() {
  for (frame::Function& fn : g_functions) {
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

PyObject* create_module() {
  if (!intern_parameter_names()) return nullptr;
  fill_methods(std::make_index_sequence<kFunctionCount>{});
  PyObject* module = PyModule_Create2(&g_module_def, kApiVersion);
  if (module == nullptr) return nullptr;
  PyObject* module_name = PyModule_GetNameObject(module);
  bool ok = module_name != nullptr;
  for (std::size_t i = 0; ok && i < kFunctionCount; ++i)
    ok = add_function(module, module_name, &g_methods[i]);
  Py_XDECREF(module_name);
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace
}  // namespace vardelmoss

PyMODINIT_FUNC PyInit_vardelmoss_native() {
  using namespace vardelmoss;
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError,
                      "an exception was expected but none was set");
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "vardelmoss_native does not support subinterpreters: it "
                    "was already imported by another interpreter");
    return nullptr;
  }
  if (g_module == nullptr) {
    g_module = create_module();
    if (g_module == nullptr) return nullptr;
  }
  return Py_NewRef(g_module);
}
