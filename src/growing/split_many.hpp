// The best splits of several nodes in one call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/kernel.hpp"
#include "growing/split.hpp"

namespace vardelmoss::growing {

// The opening lines up to `--` have the form from which CPython reads a built-in's text signature,
// so the name stays first and the blank line after `--` stays too. As an example of the layout,
// bin counts {2, 0, 3} take 3 + 1 + 4 = 8 slots, the features starting at slots 0, 3 and 4. For
// the category charge, H = 10, l2 = 5, q = 5 and category_cost = 2 give shrink = 5/10 * 10/15 =
// 1/3, so 2 * 3 * 1/3 = 2 comes off each candidate's gain.
inline constexpr const char kFindBestSplitsDoc[] =
    "find_best_splits(hists, n_bins_per_feature, min_samples_leaf, l2,\n"
    "                 min_hessian, categorical_mask, cat_smooth,\n"
    "                 min_data_per_group, max_cat_threshold, category_cost,\n"
    "                 allowed)\n"
    "--\n\n"
    "The trainer's split search of every node's histograms in the list hists,\n"
    "with the same settings for all. A node's histograms are ragged: a\n"
    "float64 array (slots, 3) whose features follow one another, feature f\n"
    "taking n_bins_per_feature[f] + 1 slots (its bins, then its missing bin),\n"
    "each (grad, hess, count). Each result is find_best_split's, on the\n"
    "features' histograms, with a\n"
    "seventh field, missing_left: every candidate is tried with the missing\n"
    "bin on the left, then (where the node has missing rows) on the right,\n"
    "ties going left; a child's hessian sum must reach min_hessian; where\n"
    "the node has no missing rows, missing values go to the child of more\n"
    "rows (left on a tie). Each result is the same whatever the number of\n"
    "threads. The nodes are spread over the threads.\n"
    "\n"
    "A categorical feature whose split sorts q > 2 categories (those of at\n"
    "least min_data_per_group rows) has category_cost * (q - 2) * shrink\n"
    "taken off every candidate's gain, where shrink = (H/2) / (H/2 + l2) *\n"
    "H / (H + l2) for the node's hessian sum H > 0 (0 otherwise), and the\n"
    "result's gain is that net gain.\n"
    "allowed is None, or a bool per feature: the features a split may use\n"
    "(the others are passed over, as interaction constraints need).\n"
    "Tested first: category_cost finite and at least 0, every entry of\n"
    "n_bins_per_feature in [0, 65535], allowed's length, and every\n"
    "histogram's shape.\n"
    "A failure is the lowest failing node i's, prefixed with \"node i: \".";

// Entry i of the result belongs to hists[i] and is empty when that node has no acceptable split.
// An empty hists still has its settings tested. Features that `allowed` rules out keep their
// slots, so the histograms' shape doesn't depend on it.
std::vector<TrainerSplit> find_best_splits(std::vector<Mat<double>> hists,
                                          Vec<std::int64_t> n_bins_per_feature,
                                          std::int64_t min_samples_leaf, double l2,
                                          double min_hessian,
                                          Vec<Bool8> categorical_mask, double cat_smooth,
                                          std::int64_t min_data_per_group,
                                          std::int64_t max_cat_threshold,
                                          double category_cost,
                                          std::optional<Vec<Bool8>> allowed);

// A clamped leaf scores less than a free one. With G = -6, H = 2 and l2 = 1 the free value is 6/3
// = 2 and its score 36/3 = 12; an upper bound of 1 makes the value 1 and the score -(2 * -6 * 1 +
// 3 * 1) = 9. The node's own score is clamped in the same way, so a gain compares like with like.
inline constexpr const char kFindConstrainedSplitsDoc[] =
    "find_constrained_splits(hists, lower, upper, monotonic, n_bins_per_feature,\n"
    "                        min_samples_leaf, l2, min_hessian, categorical_mask,\n"
    "                        cat_smooth, min_data_per_group, max_cat_threshold,\n"
    "                        category_cost, allowed)\n"
    "--\n\n"
    "find_best_splits under monotonic constraints. Node i's values, its own\n"
    "and every candidate child's, are -G / (H + l2) clamped into [lower[i],\n"
    "upper[i]] and a leaf scores -(2 G v + (H + l2) v^2) at its value v\n"
    "(G^2 / (H + l2) where v is not clamped): a candidate gains its\n"
    "children's scores less the node's. A numeric feature f with\n"
    "monotonic[f] = +1 (-1) takes only candidates whose left value is at\n"
    "most (at least) the right one; categorical features are unconstrained.\n"
    "\n"
    "Tested first: lower and upper hold one entry per histogram, each\n"
    "lower[i] <= upper[i] (neither NaN), and every entry of monotonic is\n"
    "-1, 0 or 1; then each node as find_best_splits tests it, monotonic\n"
    "holding an entry for every numeric feature of at least two bins.";

// lower and upper are indexed by node, monotonic by feature, so their lengths are unrelated.
// Infinite bounds are accepted and leave that side open. The tests on bounds and signs come before
// those shared with find_best_splits, so with several bad arguments theirs is the failure
// reported.
std::vector<TrainerSplit> find_constrained_splits(
    std::vector<Mat<double>> hists, Vec<double> lower, Vec<double> upper,
    Vec<std::int64_t> monotonic, Vec<std::int64_t> n_bins_per_feature,
    std::int64_t min_samples_leaf, double l2, double min_hessian,
    Vec<Bool8> categorical_mask, double cat_smooth, std::int64_t min_data_per_group,
    std::int64_t max_cat_threshold, double category_cost, std::optional<Vec<Bool8>> allowed);

// category_cost itself, or the failure of a negative or non-finite one.
double checked_cost(double category_cost);

}  // namespace vardelmoss::growing
