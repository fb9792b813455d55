/*
 * Declares the call that builds a tree level's histograms from row-major codes and picks each
 * node's split in the same step. The definition checks layout and ranges, then build_level gives
 * each node a zeroed block. The callback fills that block and at once runs the split search on it,
 * so a node's split must come after its fill. If any node fails, the lowest one's failure is
 * thrown and neither histograms nor splits are returned. The template is instantiated in
 * histogram_rows.cpp for two code types only, so another type needs a line there.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "frame/kernel.hpp"
#include "growing/split.hpp"

namespace vardelmoss::growing {

// The order of tests promised here is kept by diagnose, which rescans a failing span feature by
// feature, so change both together. With n_bins_max 64, a row 5 holding code 70 and a hess of
// length 5 stops the fast pass at the row limit, yet the bin failure is reported, because the code
// is tested before hess.
inline constexpr const char kBuildHistogramsRowsDoc[] =
    "build_histograms_rows(codes, rows, starts, ends, grad, hess, n_bins_max,\n"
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
    "build_histograms_many on the row-major codes: codes[r, f] (uint8,\n"
    "C-contiguous) is the code of row r in feature f, the transpose of\n"
    "binned. Node i's rows are rows[starts[i]:ends[i]]: ranges of one array\n"
    "in any order, overlapping or not, so that the grower names some nodes of\n"
    "a level without gathering their rows. Item i of the list is bitwise\n"
    "build_histograms(codes.T, rows_i, grad, hess, n_bins_max), whatever the\n"
    "number of threads: every histogram is accumulated in its rows' order.\n"
    "\n"
    "Every feature of a row is added in one pass, so a row costs one stretch\n"
    "of codes where binned costs a cache line per feature: the layout for the\n"
    "nodes deeper in a tree, whose rows lie scattered over the matrix.\n"
    "\n"
    "hess None means every hessian is 1 (squared error without weights): the\n"
    "histograms are those of a hess of ones, built without reading one.\n"
    "\n"
    "The arguments and ranges are tested before any node is built (ends as\n"
    "long as starts, then each node's range inside rows, in node order), and\n"
    "a failure inside a node is reported for the\n"
    "lowest failing node i, prefixed with \"node i: \": the first failure of\n"
    "a scan of the node feature by feature, each over the node's rows, that\n"
    "tests a row against the codes' rows, then against grad, then its code\n"
    "against n_bins_max, then the row against hess (when given); then the\n"
    "failure of the node's split search.";

// Both widths run the same template, but the code test depends on the type's maximum. With
// n_bins_max 256 a uint8 code cannot be out of range and its test is skipped, while uint16 codes
// are tested up to n_bins_max 65535.
inline constexpr const char kBuildHistogramsRowsWideDoc[] =
    "build_histograms_rows_wide(codes, rows, starts, ends, grad, hess,\n"
    "                           n_bins_max, n_bins_per_feature,\n"
    "                           min_samples_leaf, l2, min_hessian,\n"
    "                           categorical_mask, cat_smooth,\n"
    "                           min_data_per_group, max_cat_threshold,\n"
    "                           category_cost)\n"
    "--\n\n"
    "build_histograms_rows on uint16 row-major codes: for matrices whose\n"
    "categorical features have more codes than a uint8 holds. Same results,\n"
    "order and failures.";

// Code is std::uint8_t or std::uint16_t (the _wide entry point).
template <class Code>
std::pair<std::vector<Array<double, 3>>, std::vector<TrainerSplit>> build_histograms_rows(
    Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Vec<double> grad, std::optional<Vec<double>> hess,
    std::uint64_t n_bins_max, Vec<std::int64_t> n_bins_per_feature, std::int64_t min_samples_leaf,
    double l2, double min_hessian, Vec<Bool8> categorical_mask, double cat_smooth, std::int64_t min_data_per_group,
    std::int64_t max_cat_threshold, double category_cost);

}  // namespace vardelmoss::growing
