/*
 * Declares the row-major builder that makes each node's histogram and its best split in one visit.
 * A call tests the arguments, then hands build_level a callback that fills one node's block and at
 * once searches that block, writing the split at the node's own index, so the two returned vectors
 * line up by node. The template's body lives in the source file, which instantiates it for uint8
 * and uint16 codes only; another code type needs its own instantiation there or it will not link.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "frame/kernel.hpp"
#include "growing/split.hpp"

namespace vardelmoss::growing {

// The signature closed by "--" and a blank line is the form CPython splits off as a text
// signature, so keep it first and free of blank lines. The failure order promised below rests on
// the order of checks in build_histograms_rows and in diagnose; reordering either changes which
// error a caller sees. For example, n_bins_per_feature of [3, 2] gives 4 + 3 = 7 slots, and code 1
// of feature 1 lands in slot 4 + 1 = 5.
inline constexpr const char kBuildHistogramsRowsDoc[] =
    "build_histograms_rows(codes, rows, starts, ends, grad, hess,\n"
    "                      n_bins_per_feature, min_samples_leaf, l2,\n"
    "                      min_hessian,\n"
    "                      categorical_mask, cat_smooth, min_data_per_group,\n"
    "                      max_cat_threshold, category_cost)\n"
    "--\n\n"
    "(histograms, splits): the histograms of several nodes and the best split\n"
    "of each, find_best_splits([histograms[i]], n_bins_per_feature, ...)[0]\n"
    "exactly,\n"
    "searched by the thread that built the node while its histograms are\n"
    "still in cache.\n"
    "\n"
    "codes[r, f] (uint8, C-contiguous) is the code of row r in feature f.\n"
    "Node i's rows are rows[starts[i]:ends[i]]: ranges of one array in any\n"
    "order, overlapping or not, so that the grower names some nodes of a\n"
    "level without gathering their rows. Item i of the list is node i's\n"
    "ragged histograms, a float64 array (slots, 3): feature f has\n"
    "n_bins_per_feature[f] + 1 slots (codes 0 to n_bins_per_feature[f], the\n"
    "last its missing bin), the features' slots one after another, and each\n"
    "slot holds (grad, hess, count) summed over the node's rows of that code.\n"
    "Each slot is bitwise that of build_histograms(codes.T, rows_i, grad,\n"
    "hess, n_bins_max) for any n_bins_max above every code, whatever the\n"
    "number of threads: every slot adds its rows in their order.\n"
    "\n"
    "Every feature of a row is added in one pass, so a row costs one stretch\n"
    "of codes where binned costs a cache line per feature: the layout for the\n"
    "nodes deeper in a tree, whose rows lie scattered over the matrix.\n"
    "\n"
    "hess None means every hessian is 1 (squared error without weights): the\n"
    "histograms are those of a hess of ones, built without reading one.\n"
    "\n"
    "The arguments and ranges are tested before any node is built (ends as\n"
    "long as starts, then each node's range inside rows, in node order, then\n"
    "category_cost, then every entry of n_bins_per_feature in [0, 65535] and\n"
    "one per feature of codes), and a failure inside a node is reported for\n"
    "the lowest failing node i, prefixed with \"node i: \": the first failure\n"
    "of a scan of the node feature by feature, each over the node's rows,\n"
    "that tests a row against the codes' rows, then against grad, then its\n"
    "code against its feature's n_bins_per_feature + 1 slots, then the row\n"
    "against hess (when given); then the failure of the node's split search.";

// Two-byte codes run through the same template but not its byte-only paths: neither the scratch of
// 256 slots per feature nor the 16-at-a-time code test applies, so codes are tested one by one. A
// span skips that test only when each of its features has 65536 slots, that is an
// n_bins_per_feature entry of 65535; with an entry of 300, codes 0 to 300 pass and 301 fails the
// node.
inline constexpr const char kBuildHistogramsRowsWideDoc[] =
    "build_histograms_rows_wide(codes, rows, starts, ends, grad, hess,\n"
    "                           n_bins_per_feature, min_samples_leaf, l2,\n"
    "                           min_hessian, categorical_mask, cat_smooth,\n"
    "                           min_data_per_group, max_cat_threshold,\n"
    "                           category_cost)\n"
    "--\n\n"
    "build_histograms_rows on uint16 row-major codes: for matrices whose\n"
    "categorical features have more codes than a uint8 holds. Same results,\n"
    "order and failures.";

// Code is std::uint8_t or std::uint16_t (the _wide entry point).
template <class Code>
std::pair<std::vector<Array<double, 2>>, std::vector<TrainerSplit>> build_histograms_rows(
    Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Vec<double> grad, std::optional<Vec<double>> hess,
    Vec<std::int64_t> n_bins_per_feature, std::int64_t min_samples_leaf,
    double l2, double min_hessian, Vec<Bool8> categorical_mask, double cat_smooth, std::int64_t min_data_per_group,
    std::int64_t max_cat_threshold, double category_cost);

}  // namespace vardelmoss::growing
