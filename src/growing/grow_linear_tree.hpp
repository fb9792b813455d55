// A whole tree whose splits are scored with linear children, grown in one
// call: grow_tree's loop (growing/grower.hpp) over the linear histograms
// and their search.
//
// Contract: the tree is the one the package's Python grower (growing.py,
// TreeGrower.growth driven by TreeRows) grows with splits scored by linear
// children when it has no interaction or monotonic constraints, given the
// root's linear histograms it would build: the same kernels on the same
// rows in the same order, so the same bits, at any number of threads.
#pragma once

#include <cstdint>
#include <optional>

#include "frame/kernel.hpp"
#include "growing/grower.hpp"

namespace vardelmoss::growing {

inline constexpr const char kGrowLinearTreeDoc[] =
    "grow_linear_tree(codes, binned, rows, root, groups, group_starts, z, grad,\n"
    "                 hess, categorical, n_bins_per_feature,\n"
    "                 max_depth, max_leaf_nodes, min_samples_leaf,\n"
    "                 min_hessian, l2, linear_l2, min_linear_rows, cat_smooth,\n"
    "                 category_cost)\n"
    "--\n\n"
    "Grows one tree on the rows `rows` as grow_tree does, with splits scored\n"
    "by linear children, and returns the same tables. root is the root's\n"
    "linear histograms (linear_histograms_rows of all of `rows`), read only\n"
    "where the root may split; None where it may not. Each split's smaller\n"
    "child gets its linear histograms (linear_histograms_rows over groups,\n"
    "group_starts, z, grad and hess) and find_linear_splits; the larger child\n"
    "find_linear_splits_of_difference of its parent's, both with\n"
    "category_cost. Every feature with more than one bin\n"
    "(n_bins_per_feature[f] > 1) may split every node. Feature f has\n"
    "n_value[f] = group_starts[f + 1] - group_starts[f] - 1 groups of\n"
    "values. A split of feature f's value group k splits at its last bin,\n"
    "(k + 1) n_bins_per_feature[f] / n_value[f] rounded up, less one; a categorical\n"
    "split sends left the codes of its groups, the last group holding every\n"
    "code from n_value[f] - 1 on.\n"
    "\n"
    "Tested first: the tests of grow_tree, then group_starts as\n"
    "linear_histograms_rows tests it, n_bins_per_feature with one entry per\n"
    "feature, n_value[f] at most n_bins_per_feature[f], and a root where the\n"
    "root may split; the kernels test the rest, and their failures pass\n"
    "through unchanged.";

inline constexpr const char kGrowLinearTreeWideDoc[] =
    "grow_linear_tree_wide(codes, binned, rows, root, groups, group_starts, z,\n"
    "                      grad, hess, categorical,\n"
    "                      n_bins_per_feature, max_depth, max_leaf_nodes,\n"
    "                      min_samples_leaf, min_hessian, l2, linear_l2,\n"
    "                      min_linear_rows, cat_smooth, category_cost)\n"
    "--\n\n"
    "grow_linear_tree on uint16 row-major codes. Same results and failures.";

// Code is std::uint8_t or std::uint16_t (the _wide entry point).
template <class Code>
grower::GrownArrays grow_linear_tree(
    Mat<Code> codes, Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
    std::optional<Mat<double>> root, Mat<std::uint8_t> groups, Vec<std::int64_t> group_starts,
    Mat<double> z, Vec<double> grad, std::optional<Vec<double>> hess, Vec<Bool8> categorical,
    Vec<std::int64_t> n_bins_per_feature, std::int64_t max_depth,
    std::int64_t max_leaf_nodes, std::int64_t min_samples_leaf, double min_hessian, double l2,
    Vec<double> linear_l2, std::int64_t min_linear_rows, double cat_smooth, double category_cost);

}  // namespace vardelmoss::growing
