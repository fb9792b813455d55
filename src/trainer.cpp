// The entry point and function table of _vardelmoss_trainer, the internal
// module of native entry points that only the package's trainer calls. It is
// built from the same frame, pool and flags as vardelmoss_native, whose
// functions, __all__ and behaviour it leaves alone, but is a module (a
// shared object) of its own: its own worker pool, NumPy binding and panic
// exception (_vardelmoss_trainer.KernelPanic).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "growing/bin_columns.hpp"
#include "frame/module.hpp"
#include "growing/grow_linear_tree.hpp"
#include "growing/grow_tree.hpp"
#include "growing/histogram_many.hpp"
#include "growing/histogram_rows.hpp"
#include "growing/partition_level.hpp"
#include "growing/split_many.hpp"
#include "linear/leaf_sums.hpp"
#include "linear/linear_split.hpp"
#include "linear/split_stats.hpp"
#include "routing/forest.hpp"
#include "routing/shap.hpp"

namespace vardelmoss {
namespace {

// The functions, in the order they are added to the module and to __all__.
// Each docstring (next to its kernel) is the text-signature line,
// "\n--\n\n", then any prose.
frame::Function g_functions[] = {
    frame::function<&binning::bin_columns>(
        "bin_columns", binning::kBinColumnsDoc, "x", "edge_offsets", "edges",
        "categorical_mask", "categories", "category_offsets", "category_codes",
        "n_bins_per_feature"),
    frame::function<&growing::build_histograms_many>(
        "build_histograms_many", growing::kBuildHistogramsManyDoc, "binned",
        "rows", "node_offsets", "grad", "hess", "n_bins_max"),
    frame::function<&growing::build_histograms_rows<std::uint8_t>>(
        "build_histograms_rows", growing::kBuildHistogramsRowsDoc, "codes", "rows",
        "starts", "ends", "grad", "hess", "n_bins_per_feature",
        "min_samples_leaf", "l2", "min_hessian", "categorical_mask", "cat_smooth",
        "min_data_per_group", "max_cat_threshold", "category_cost"),
    frame::function<&growing::build_histograms_rows<std::uint16_t>>(
        "build_histograms_rows_wide", growing::kBuildHistogramsRowsWideDoc, "codes", "rows",
        "starts", "ends", "grad", "hess", "n_bins_per_feature",
        "min_samples_leaf", "l2", "min_hessian", "categorical_mask", "cat_smooth",
        "min_data_per_group", "max_cat_threshold", "category_cost"),
    frame::function<&growing::grow_tree<std::uint8_t>>(
        "grow_tree", growing::kGrowTreeDoc, "codes", "binned", "rows", "grad", "hess",
        "max_depth", "max_leaf_nodes", "n_bins_per_feature", "min_samples_leaf", "l2", "min_hessian",
        "categorical_mask", "cat_smooth", "min_data_per_group", "max_cat_threshold", "category_cost"),
    frame::function<&growing::grow_tree<std::uint16_t>>(
        "grow_tree_wide", growing::kGrowTreeWideDoc, "codes", "binned", "rows", "grad", "hess",
        "max_depth", "max_leaf_nodes", "n_bins_per_feature", "min_samples_leaf", "l2",
        "min_hessian", "categorical_mask", "cat_smooth", "min_data_per_group", "max_cat_threshold",
        "category_cost"),
    frame::function<&growing::grow_linear_tree<std::uint8_t>>(
        "grow_linear_tree", growing::kGrowLinearTreeDoc, "codes", "binned", "rows", "root", "groups",
        "group_starts", "z", "grad", "hess", "categorical", "n_bins_per_feature", "max_depth",
        "max_leaf_nodes", "min_samples_leaf", "min_hessian", "l2", "linear_l2", "min_linear_rows",
        "cat_smooth", "category_cost"),
    frame::function<&growing::grow_linear_tree<std::uint16_t>>(
        "grow_linear_tree_wide", growing::kGrowLinearTreeWideDoc, "codes", "binned", "rows", "root",
        "groups", "group_starts", "z", "grad", "hess", "categorical", "n_bins_per_feature",
        "max_depth", "max_leaf_nodes", "min_samples_leaf", "min_hessian", "l2", "linear_l2",
        "min_linear_rows", "cat_smooth", "category_cost"),
    frame::function<&growing::partition_level>(
        "partition_level", growing::kPartitionLevelDoc, "binned", "rows", "starts",
        "ends", "features", "bins", "missing_bins", "missing_left", "categorical", "left_categories",
        "category_offsets"),
    frame::function<&growing::find_best_splits>(
        "find_best_splits", growing::kFindBestSplitsDoc, "hists", "n_bins_per_feature",
        "min_samples_leaf", "l2", "min_hessian", "categorical_mask", "cat_smooth", "min_data_per_group",
        "max_cat_threshold", "category_cost", "allowed"),
    frame::function<&growing::find_constrained_splits>(
        "find_constrained_splits", growing::kFindConstrainedSplitsDoc, "hists", "lower", "upper",
        "monotonic", "n_bins_per_feature", "min_samples_leaf", "l2", "min_hessian",
        "categorical_mask", "cat_smooth", "min_data_per_group", "max_cat_threshold", "category_cost",
        "allowed"),
    frame::function<&linear::leaf_sums>("leaf_sums", linear::kLeafSumsDoc, "rows", "offsets",
                                        "grad", "hess"),
    frame::function<&linear::leaf_outputs>("leaf_outputs", linear::kLeafOutputsDoc, "rows",
                                           "offsets", "values", "base"),
    frame::function<&linear::leaf_z_sums>("leaf_z_sums", linear::kLeafZSumsDoc, "leaf_of", "n_leaves",
                                          "z"),
    frame::function<&linear::linear_histograms_rows<std::uint8_t>>(
        "linear_histograms_rows", linear::kLinearHistogramsRowsDoc, "codes", "rows", "starts", "ends",
        "groups", "group_starts", "z", "grad", "hess"),
    frame::function<&linear::linear_histograms_rows<std::uint16_t>>(
        "linear_histograms_rows_wide", linear::kLinearHistogramsRowsWideDoc, "codes", "rows", "starts", "ends",
        "groups", "group_starts", "z", "grad", "hess"),
    frame::function<&linear::linear_gradient_histograms_rows<std::uint8_t>>(
        "linear_gradient_histograms_rows", linear::kLinearGradientHistogramsRowsDoc, "codes", "rows",
        "starts", "ends", "groups", "group_starts", "z", "grad"),
    frame::function<&linear::linear_gradient_histograms_rows<std::uint16_t>>(
        "linear_gradient_histograms_rows_wide", linear::kLinearGradientHistogramsRowsWideDoc, "codes",
        "rows", "starts", "ends", "groups", "group_starts", "z", "grad"),
    frame::function<&linear::find_linear_splits>(
        "find_linear_splits", linear::kFindLinearSplitsDoc, "hists", "group_starts", "categorical", "allowed",
        "d", "min_samples_leaf", "min_hessian", "l2", "linear_l2", "min_linear_rows", "cat_smooth",
        "category_cost"),
    frame::function<&linear::find_linear_splits_of_difference>(
        "find_linear_splits_of_difference", linear::kFindLinearSplitsOfDifferenceDoc, "parents", "smalls",
        "group_starts", "categorical", "allowed", "d", "min_samples_leaf", "min_hessian", "l2", "linear_l2",
        "min_linear_rows", "cat_smooth", "category_cost", "keep"),
    frame::function<&routing::predict_forest>(
        "predict_forest", routing::kPredictForestDoc, "x", "feature", "threshold", "left",
        "right", "leaf_id", "missing_left", "cat_offsets", "cat_values", "trees", "values",
        "baseline"),
    frame::function<&routing::tree_shap>(
        "tree_shap", routing::kTreeShapDoc, "x", "feature", "threshold", "left", "right",
        "leaf_id", "missing_left", "cat_offsets", "cat_values", "trees", "values", "counts",
        "n_outputs"),
    frame::function<&routing::tree_shap_linear>(
        "tree_shap_linear", routing::kTreeShapLinearDoc, "x", "z", "z_columns", "feature", "threshold",
        "left", "right", "leaf_id", "missing_left", "cat_offsets", "cat_values", "trees", "values",
        "weights", "z_min", "z_max", "z_mean", "counts", "n_outputs"),
    frame::function<&routing::tree_shap_interactions>(
        "tree_shap_interactions", routing::kTreeShapInteractionsDoc, "x", "feature", "threshold", "left",
        "right", "leaf_id", "missing_left", "cat_offsets", "cat_values", "trees", "values", "counts",
        "n_outputs"),
};
// The length comes from the array's type alone, so this is a compile-time constant even though
// `g_functions` itself is not `constexpr`. The table above has 24 entries, so the count is 24; a
// new entry makes it 25 and resizes `g_methods` and the count given to `init_module` with no other
// edit here.
constexpr std::size_t kFunctionCount = std::size(g_functions);

// One zeroed slot for each entry of `g_functions`, filled on the way through
// `PyInit__vardelmoss_trainer`. With 24 functions there are 24 slots and none left over for the
// all-null entry that ends a method table in CPython, so the length has to travel with the
// pointer. Storage is static because a CPython function object keeps a pointer to its
// `PyMethodDef` instead of copying it.
PyMethodDef g_methods[kFunctionCount] = {};

// The method table field (the first `nullptr`) stays empty, since `g_methods` has no terminating
// entry and is handed to `init_module` separately. The remaining nulls are the slots and the
// traverse, clear and free hooks. A state size of 0 asks CPython for no per-module memory; what
// must outlast a call lives in the globals below. The definition must itself be static, as a
// module object keeps a pointer to it.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_vardelmoss_trainer",
    "Internal native entry points of the vardelmoss trainer (not a public API).",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Starts at -1, a value no CPython interpreter ID can equal, because those count up from 0. The
// unnamed namespace gives this shared object its own copy, so nothing here is shared with
// `vardelmoss_native`.
std::atomic<std::int64_t> g_interpreter{-1};
// Null at load time, and no statement in this file assigns it: `init_module` receives its address,
// while the entry point reads it to decide whether the method table still has to be filled.
PyObject* g_module = nullptr;

}  // namespace
}  // namespace vardelmoss

namespace vardelmoss::frame {
// The part before the last dot has to stay equal to the name in `g_module_def`, because CPython
// takes it as the `__module__` of a type created under a dotted name. A `const` at namespace scope
// is local to its source file unless an earlier declaration makes it `extern`, so code elsewhere
// can link to this definition only through such a declaration.
const char* const kPanicTypeName = "_vardelmoss_trainer.KernelPanic";
// Follows the same prefix and linkage rules as the name above, so renaming the module means
// changing both strings, the module definition and the entry point together.
const char* const kResultBufferTypeName = "_vardelmoss_trainer._ResultBuffer";
}  // namespace vardelmoss::frame

// The import system looks for `PyInit_` followed by the module name; as that name begins with an
// underscore, two stand in a row here. `PyMODINIT_FUNC` supplies the `PyObject*` return type, C
// linkage and export, without which the lookup would fail. The table has to be filled before
// `init_module` is handed it, and both steps work on the file's static objects, so state carries
// over from one call to the next.
PyMODINIT_FUNC PyInit__vardelmoss_trainer() {
  using namespace vardelmoss;
  // `g_functions` is a template argument, so this call is instantiated for this very table at
  // compile time, while `g_methods` is an ordinary run-time argument. Once `g_module` is set the
  // fill is skipped, which leaves alone entries that live function objects may point to. If an
  // earlier call left it null, the table is simply filled again.
  if (g_module == nullptr) frame::fill_methods<g_functions>(g_methods);
  // The braces initialise the parameter by position, so their order must follow its fields.
  // `g_interpreter` and `g_module` go by address so that changes to them persist after the return.
  // The result goes back to the import system unchanged, where a null pointer means failure and
  // needs a Python exception set.
  return frame::init_module({&g_module_def, g_functions, g_methods,
                             kFunctionCount, &g_interpreter, &g_module});
}
