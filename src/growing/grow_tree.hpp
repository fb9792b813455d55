// A whole tree grown in one call: the grower's loop over the routing,
// histogram and split-search kernels, without a return to Python per level.
//
// Contract: the tree is the one the package's Python grower (growing.py,
// TreeGrower.growth driven by TreeRows) grows from the same arguments when
// it has no interaction or monotonic constraints and no splits scored with
// linear children (grow_linear_tree grows those): the same kernels are
// called on the same rows in the same order, so every histogram, split and
// row list is bitwise the same, at any number of threads. The Python grower
// stays the reference (it is what the NumPy back end and the constrained
// fits run); this is its compiled loop (growing/grower.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "frame/kernel.hpp"
#include "growing/grower.hpp"

namespace vardelmoss::growing {

inline constexpr const char kGrowTreeDoc[] =
    "grow_tree(codes, binned, rows, grad, hess, max_depth, max_leaf_nodes,\n"
    "          n_bins_per_feature, min_samples_leaf, l2, min_hessian,\n"
    "          categorical_mask, cat_smooth, min_data_per_group,\n"
    "          max_cat_threshold, category_cost)\n"
    "--\n\n"
    "Grows one tree on the rows `rows` (codes row-major uint8, binned the\n"
    "same codes feature-major) and returns (nodes, gain, cat_offsets,\n"
    "cat_codes, leaf_rows, leaf_offsets):\n"
    "\n"
    "nodes (n_nodes, 7) int64, per node: feature (-1 at a leaf), bin (-1 for\n"
    "a categorical split), missing_left (0 or 1), left, right (-1 at a\n"
    "leaf), count (its rows) and leaf_id (-1 at an internal node; leaves are\n"
    "numbered in node order); gain per node (0 at a leaf); a categorical\n"
    "split's left codes cat_codes[cat_offsets[i]:cat_offsets[i + 1]]; leaf l's\n"
    "rows leaf_rows[leaf_offsets[l]:leaf_offsets[l + 1]].\n"
    "\n"
    "max_leaf_nodes -1 grows level by level (every splittable node of a\n"
    "level at once) up to max_depth (-1: no limit); otherwise best-first\n"
    "(always the open node of highest gain, ties to the lower node id) up to\n"
    "max_leaf_nodes leaves. A node splits only if it is shallower than\n"
    "max_depth and has at least 2 * max(min_samples_leaf, 1) rows. The\n"
    "smaller child's histograms are built (build_histograms_rows, which\n"
    "also finds its split); the larger child's are its parent's minus the\n"
    "smaller's, searched by find_best_splits.\n"
    "\n"
    "Tested first: max_depth and max_leaf_nodes at least -1, codes and\n"
    "binned the transposes of one shape, category_cost as find_best_splits\n"
    "tests it, and n_bins_per_feature as build_histograms_rows tests it; the kernels test the rest as they do when\n"
    "called alone, and their failures pass through unchanged.";

inline constexpr const char kGrowTreeWideDoc[] =
    "grow_tree_wide(codes, binned, rows, grad, hess, max_depth,\n"
    "               max_leaf_nodes, n_bins_per_feature, min_samples_leaf, l2,\n"
    "               min_hessian, categorical_mask, cat_smooth,\n"
    "               min_data_per_group, max_cat_threshold, category_cost)\n"
    "--\n\n"
    "grow_tree on uint16 row-major codes. Same results and failures.";

using GrownArrays = grower::GrownArrays;

// Code is std::uint8_t or std::uint16_t (the _wide entry point).
template <class Code>
GrownArrays grow_tree(Mat<Code> codes, Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
                      Vec<double> grad, std::optional<Vec<double>> hess,
                      std::int64_t max_depth, std::int64_t max_leaf_nodes,
                      Vec<std::int64_t> n_bins_per_feature, std::int64_t min_samples_leaf, double l2,
                      double min_hessian, Vec<Bool8> categorical_mask, double cat_smooth,
                      std::int64_t min_data_per_group, std::int64_t max_cat_threshold,
                      double category_cost);

}  // namespace vardelmoss::growing
