// Exact path-dependent TreeSHAP contributions of a forest of constant-leaf
// or linear-leaf trees (Lundberg et al., 2020): per row, output and feature, the Shapley
// value of the feature in the trees' sum, where a feature left out of a
// coalition sends a row down both children of its splits, weighted by the
// training rows each child took.
#pragma once

#include <cstdint>

#include "frame/kernel.hpp"

namespace vardelmoss::routing {

// The text before "--\n\n" follows CPython's convention for built-in functions, which splits it
// off as the signature that inspect and help show, so the marker must stay and the argument list
// has to be kept in step with the declaration by hand. On the budget: a leaf with 12 path features
// takes 2^12 * 12 = 49152 terms, so 2^24 entries hold at most 341 such leaves, even before their
// paths' splits are counted.
inline constexpr const char kTreeShapDoc[] =
    "tree_shap(x, feature, threshold, left, right, leaf_id, missing_left,\n"
    "          cat_offsets, cat_values, trees, values, counts, n_outputs)\n"
    "--\n\n"
    "Path-dependent TreeSHAP of a forest of constant-leaf trees: a float64\n"
    "array (n_rows, n_outputs, n_features) whose [r, k, f] is the sum over the\n"
    "trees t of output k (trees[t, 2]) of feature f's Shapley value for row r\n"
    "of x, the tables being predict_forest's and counts[i] node i's training\n"
    "rows. A row goes down a split as apply_tree routes it.\n"
    "\n"
    "A tree whose leaves' paths hold at most 12 features each is tabulated\n"
    "while the forest's tables (2^m m terms per leaf of m path features,\n"
    "and its path's splits) stay within 2^24 entries: each leaf's terms for\n"
    "every pattern of the\n"
    "features the row follows, once per call, then a lookup per leaf and\n"
    "row, leaves in left-first order. The other trees are descended, the\n"
    "row's own child first. Every row adds its trees' values in tree order,\n"
    "so the result is the same to the bit whatever the number of threads\n"
    "and whichever rows come with it. Rows go to the pool in blocks on large\n"
    "inputs.\n"
    "\n"
    "Tested before any row: the tables as predict_forest tests them, and in\n"
    "every tree every internal node's feature below x's columns, its children\n"
    "after it and inside its tree, its category set inside cat_values, every\n"
    "count at least 1, every leaf id below its tree's values and every tree\n"
    "at most 1024 levels deep; a failure names its tree (\"tree t: \").";

// For one split on f with counts 10 at the node, 3 left and 7 right, and leaf values 1 and 2, a
// row that goes left gets 1 - (0.3 * 1 + 0.7 * 2) = -0.7 for f and 0 for every other feature. A
// row's values thus add up to the trees' output less its count-weighted mean, not to the output
// itself. Requiring children to come after their parent rules out cycles, so every descent ends at
// a leaf.
Array<double, 3> tree_shap(Mat<double> x, Vec<std::int32_t> feature, Vec<double> threshold,
                           Vec<std::int32_t> left, Vec<std::int32_t> right,
                           Vec<std::int32_t> leaf_id, Vec<Bool8> missing_left,
                           Vec<std::int64_t> cat_offsets, Vec<double> cat_values,
                           Mat<std::int64_t> trees, Vec<double> values,
                           Vec<std::int64_t> counts, std::int64_t n_outputs);

// The extra 1 in 2^m (m + 1) is the weight's own path element: with m = 3 a leaf keeps 8 * 3 = 24
// constant terms and 8 * 4 = 32 more per nonzero weight. Zero weights add no terms, so sparse
// leaves use less of the budget.
inline constexpr const char kTreeShapLinearDoc[] =
    "tree_shap_linear(x, z, z_columns, feature, threshold, left, right, leaf_id,\n"
    "                 missing_left, cat_offsets, cat_values, trees, values,\n"
    "                 weights, z_min, z_max, z_mean, counts, n_outputs)\n"
    "--\n\n"
    "tree_shap of a forest of linear-leaf trees: leaf l outputs values[l]\n"
    "+ sum_j weights[l, j] (clamp(z[r, j], z_min[l, j], z_max[l, j]) -\n"
    "z_mean[l, j]), where values[l] is the leaf's output at its mean Z and\n"
    "column j of z is column z_columns[j] of x (weights, z_min, z_max and\n"
    "z_mean: a row per entry of values). The value of a coalition S is\n"
    "path-dependent TreeSHAP's for the leaves' values plus, per leaf and\n"
    "nonzero weight, the leaf's path weight under S times its term when\n"
    "z_columns[j] is in S, and 0 when it is out: each such term is the path\n"
    "with one more element (shares 0 out, 1 in), merged into the element of\n"
    "its column when the path splits on it. A tabulated leaf keeps 2^m (m +\n"
    "1) more terms per nonzero weight, counted in the budget; after a\n"
    "leaf's constant terms come its weights', in column order. The same\n"
    "bits at any number of threads.\n"
    "\n"
    "Tested besides tree_shap's tests: z C-contiguous with x's rows and a\n"
    "column per z_columns, every z_columns entry a column of x, and weights,\n"
    "z_min, z_max and z_mean C-contiguous with a row per value and a column\n"
    "per z_columns.";

// Take weight 2, z = 5 clamped to 4 and mean 1: the term is 2 * (4 - 1) = 6. If the row reaches
// that leaf through one split on g whose child took 0.3 of the rows, the term counts 0 without its
// column c, 1.8 with c alone and 6 with both, so c gets (1.8 + 6) / 2 = 3.9 and g gets (0 + 4.2) /
// 2 = 2.1. Credit goes to columns of x, though the numbers are read from z.
Array<double, 3> tree_shap_linear(Mat<double> x, Mat<double> z, Vec<std::int64_t> z_columns,
                                  Vec<std::int32_t> feature, Vec<double> threshold, Vec<std::int32_t> left,
                                  Vec<std::int32_t> right, Vec<std::int32_t> leaf_id, Vec<Bool8> missing_left,
                                  Vec<std::int64_t> cat_offsets, Vec<double> cat_values, Mat<std::int64_t> trees,
                                  Vec<double> values, Mat<double> weights, Mat<double> z_min, Mat<double> z_max,
                                  Mat<double> z_mean, Vec<std::int64_t> counts, std::int64_t n_outputs);

// Halving splits a pair's effect evenly between [i, j] and [j, i], and the diagonal makes each row
// add up to the feature's tree_shap value, up to rounding. The order of the subtractions is fixed
// because floating-point sums depend on it.
inline constexpr const char kTreeShapInteractionsDoc[] =
    "tree_shap_interactions(x, feature, threshold, left, right, leaf_id,\n"
    "                       missing_left, cat_offsets, cat_values, trees,\n"
    "                       values, counts, n_outputs)\n"
    "--\n\n"
    "Path-dependent TreeSHAP interaction values of the forest tree_shap takes:\n"
    "a float64 array (n_rows, n_outputs, n_features, n_features). Off the\n"
    "diagonal, [r, k, i, j] is half the difference of feature j's value with\n"
    "feature i held in every coalition and held out of every one; on it,\n"
    "feature i's tree_shap value less the rest of its row, added in column\n"
    "order. A feature no tree splits on has a row and column of zeros. The\n"
    "same tests as tree_shap; the same bits at any number of threads.";

// If a leaf worth 1 needs both f and g, the other leaves are 0 and each split shares 0.5, f adds
// 0.25 without g and 0.5 with it: [f, g] is 0.125 and [f, f] is 0.375 - 0.125 = 0.25. The result
// grows with the square of the features: 1000 rows, 1 output and 100 features take 80 MB, against
// 0.8 MB for tree_shap.
Array<double, 4> tree_shap_interactions(Mat<double> x, Vec<std::int32_t> feature, Vec<double> threshold,
                                        Vec<std::int32_t> left, Vec<std::int32_t> right,
                                        Vec<std::int32_t> leaf_id, Vec<Bool8> missing_left,
                                        Vec<std::int64_t> cat_offsets, Vec<double> cat_values,
                                        Mat<std::int64_t> trees, Vec<double> values,
                                        Vec<std::int64_t> counts, std::int64_t n_outputs);

}  // namespace vardelmoss::routing
