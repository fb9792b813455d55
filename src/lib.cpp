// The module's entry point and its function table (made into a module by
// frame/module.hpp).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame/module.hpp"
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
// Taken from the table, so adding a function there resizes g_methods and the count given to
// init_module together.
constexpr std::size_t kFunctionCount = std::size(g_functions);

// Has exactly one entry per function and no null terminator, so it must be walked by count and
// cannot serve as the module definition's method list as it stands. Static storage matters because
// CPython function objects keep a pointer to their PyMethodDef.
PyMethodDef g_methods[kFunctionCount] = {};

// The zero size declares no per-module state, and the method list is null because the functions
// travel separately through g_methods.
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

std::atomic<std::int64_t> g_interpreter{-1};
// Null when the library loads; init_module receives its address, and the entry point reads null as
// "method table not filled yet".
PyObject* g_module = nullptr;

}  // namespace
}  // namespace vardelmoss

namespace vardelmoss::frame {
// Repeats the module name held in g_module_def; a rename has to change both, and the entry point's
// suffix.
const char* const kPanicTypeName = "vardelmoss_native.KernelPanic";
const char* const kResultBufferTypeName = "vardelmoss_native._ResultBuffer";
}  // namespace vardelmoss::frame

// The import system looks this symbol up by name: PyInit_ followed by the module's name.
PyMODINIT_FUNC PyInit_vardelmoss_native() {
  using namespace vardelmoss;
  // Must precede init_module, which is handed the table. Once a module is recorded, the table is
  // left alone, since live function objects may point into it.
  if (g_module == nullptr) frame::fill_methods<g_functions>(g_methods);
  return frame::init_module({&g_module_def, g_functions, g_methods,
                             kFunctionCount, &g_interpreter, &g_module});
}
