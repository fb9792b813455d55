// The split search that scores candidates by the ridge fit of linear
// children, over the linear histograms of linear_histograms_rows.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "frame/kernel.hpp"

namespace vardelmoss::linear {

// Picks the best split for a batch of tree nodes, scoring each child by a ridge fit and falling
// back to a constant score. Both entry points pass their arguments through the same checks, which
// yield one read-only parameter set, and then run a separate search per node, on the pool when
// there are several. A search takes the node's totals from feature 0's groups, walks the features
// in order, queues candidates whose children are large enough and scores them in batches. One
// entry point reads finished histograms; the other forms them by subtraction as it goes.
inline constexpr const char kFindLinearSplitsDoc[] =
    "find_linear_splits(hists, group_starts, categorical, allowed, d,\n"
    "                   min_samples_leaf, min_hessian, l2, linear_l2,\n"
    "                   min_linear_rows, cat_smooth, category_cost)\n"
    "--\n\n"
    "The best split of each node by the gain of linear children: a list\n"
    "holding, per histogram of hists (n_slots, 3 + 2 d + d (d + 1) / 2, as\n"
    "linear_histograms_rows builds them over group_starts), None or\n"
    "(feature, kind, k, gain, n_left, n_right, missing_left, left_groups).\n"
    "\n"
    "Feature f's groups are slots group_starts[f] to group_starts[f + 1] - 1:\n"
    "its n_value[f] = group_starts[f + 1] - group_starts[f] - 1 groups of\n"
    "values, then its missing group. A\n"
    "leaf of sums (n, g, h, hz, gz, Gram) scores half of b' A^-1 b, A =\n"
    "[[h + l2, hz'], [hz, Gram + diag(linear_l2)]], b = [g; gz] (linear_l2:\n"
    "one ridge penalty per column of z), by a Cholesky\n"
    "factorisation, or half of g^2 / (h + l2) (0 where h + l2 <= 0) when it\n"
    "has fewer than min_linear_rows rows, A is not positive definite or the\n"
    "score is not finite; a split gains (left + right) - parent, the parent\n"
    "being feature 0's groups summed in order and the right child the parent\n"
    "less the left. Candidates, feature by feature (those of allowed[i, f]),\n"
    "missing group on the left and then, where the node has missing rows of\n"
    "f, on the right: a numeric feature's thresholds after value group k <\n"
    "n_value[f] - 1 (kind 0, left the groups up to k); a categorical\n"
    "feature's groups alone (kind 1, k the group, where it holds rows) and\n"
    "then the first k = 1 .. n_value[f] - 1 groups ordered by g / (h +\n"
    "cat_smooth) (kind 2, where that many groups hold rows; empty groups\n"
    "last, ties by group), whose left_groups are listed. Every candidate of\n"
    "a categorical feature of q groups holding rows at the node (q > 2)\n"
    "gains (category_cost (q - 2)) shrink less, shrink = (H/2 / (H/2 +\n"
    "l2)) (H / (H + l2)) of the node's hessian sum H (0 where H <= 0). A\n"
    "candidate needs\n"
    "min_samples_leaf (at least 1) rows and a hessian sum of min_hessian on\n"
    "either side and a positive gain; the first of the highest gain wins.\n"
    "Where the node has no missing rows of the feature, missing_left says\n"
    "whether the left child holds at least as many rows as the right. Every\n"
    "sum runs in the stated order from +0.0, so the result does not depend\n"
    "on the number of threads.\n"
    "\n"
    "Tested first: d, group_starts (one entry per feature of categorical\n"
    "and one more, from 0, every feature 1 to 256 groups), every\n"
    "histogram's shape (group_starts[-1] slots, the cells matching d),\n"
    "linear_l2, allowed of one row per histogram and one column per\n"
    "feature, category_cost finite and at least 0.";

using LinearSplit = std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t, double,
                                             std::int64_t, std::int64_t, bool,
                                             std::optional<std::vector<std::int64_t>>>>;

// Each difference is computed once and then read back from where it was written, both for the
// node's totals and for the candidates.
inline constexpr const char kFindLinearSplitsOfDifferenceDoc[] =
    "find_linear_splits_of_difference(parents, smalls, group_starts, categorical,\n"
    "                                 allowed, d, min_samples_leaf, min_hessian,\n"
    "                                 l2, linear_l2, min_linear_rows, cat_smooth,\n"
    "                                 category_cost, keep)\n"
    "--\n\n"
    "(splits, bigs): bigs[i] = parents[i] - smalls[i], elementwise, as new\n"
    "arrays (the histograms of the larger children, whose smaller siblings'\n"
    "are smalls), and splits their find_linear_splits, formed as each\n"
    "feature's differences are written. The same bits as subtracting and\n"
    "then searching. With keep false, bigs is empty: each feature's\n"
    "differences go to scratch memory that the next feature's reuse (for\n"
    "children that will never be split). smalls must have one histogram of\n"
    "its parent's shape per parent; otherwise the tests of\n"
    "find_linear_splits, on parents.";

// Feature 0 is subtracted before the walk begins, because the node's totals come from it; the walk
// subtracts the later ones. With keep, features barred by allowed are subtracted too, so that the
// returned histograms are complete, and their buffers are allocated before the nodes are spread
// over the threads. An empty parents returns two empty lists before the remaining tests.
std::tuple<std::vector<LinearSplit>, std::vector<Array<double, 2>>> find_linear_splits_of_difference(
    std::vector<Mat<double>> parents, std::vector<Mat<double>> smalls,
    Vec<std::int64_t> group_starts, Vec<Bool8> categorical, Mat<Bool8> allowed, std::int64_t d,
    std::int64_t min_samples_leaf, double min_hessian, double l2, Vec<double> linear_l2,
    std::int64_t min_linear_rows, double cat_smooth, double category_cost, bool keep);

// With group_starts {0, 4, 6}, feature 0 has value slots 0 to 2 and missing slot 3. For d = 2 a
// slot has 3 + 4 + 3 = 10 cells, the Gram terms being the upper triangle in cells 7 to 9. Price
// example: 5 non-empty categories, category_cost 2, H = 10 and l2 = 10 give shrink (5 / 15) (10 /
// 20) = 1/6, so each candidate pays 6 / 6 = 1. A later candidate must gain strictly more to
// replace the best, which makes ties depend on the order of features and candidates.
std::vector<LinearSplit> find_linear_splits(std::vector<Mat<double>> hists,
                                            Vec<std::int64_t> group_starts, Vec<Bool8> categorical,
                                            Mat<Bool8> allowed, std::int64_t d,
                                            std::int64_t min_samples_leaf, double min_hessian,
                                            double l2, Vec<double> linear_l2,
                                            std::int64_t min_linear_rows, double cat_smooth,
                                            double category_cost);

}  // namespace vardelmoss::linear
