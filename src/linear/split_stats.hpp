// Linear-leaf statistics per coarse group of bins: the histograms that let
// the split search score a candidate by the ridge fit of its two children.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/kernel.hpp"

namespace vardelmoss::linear {

inline constexpr const char kLinearHistogramsRowsDoc[] =
    "linear_histograms_rows(codes, rows, starts, ends, groups, group_starts, z,\n"
    "                       grad, hess)\n"
    "--\n\n"
    "A list of float64 arrays of shape (n_slots, s), one per node, n_slots =\n"
    "group_starts[-1] and s = 3 + 2 d + d (d + 1) / 2 for the d columns of\n"
    "z: feature f's group g at slot group_starts[f] + g holds the sums over\n"
    "the node's rows whose code the feature's groups row maps to g\n"
    "(groups[f, codes[r, f]]) of\n"
    "\n"
    "    1, g, h, h z_j (j < d), g z_j (j < d), (h z_j) z_m (j <= m < d,\n"
    "    row-major over the upper triangle)\n"
    "\n"
    "with g = grad[r], h = hess[r] (1 when hess is None) and z_j = z[r, j]:\n"
    "the row count and the sums leaf_linear_stats forms for a leaf. Every\n"
    "sum adds the node's rows in their order from +0.0, so the bits do not\n"
    "depend on the number of threads.\n"
    "\n"
    "codes (uint8, C-contiguous) holds row r's code of feature f at\n"
    "codes[r, f]; node i's rows are rows[starts[i]:ends[i]], ranges of one\n"
    "array. groups (uint8, C-contiguous) has a row per feature and a column\n"
    "per code; feature f has group_starts[f + 1] - group_starts[f] groups\n"
    "(each feature its own number, so a feature of few values takes few\n"
    "slots).\n"
    "\n"
    "Tested first: codes C-contiguous, the node ranges (as\n"
    "build_histograms_rows), groups C-contiguous with one row per feature of\n"
    "codes and at least one column, group_starts one entry more than the\n"
    "features, from 0, every feature 1 to 256 groups, every entry of\n"
    "groups[f] below feature f's number of groups, z C-contiguous, and the\n"
    "result's size. A failure inside a node is reported for the lowest\n"
    "failing node i, prefixed with \"node i: \": the first row of the node,\n"
    "in order, outside the codes' rows, grad, z or hess (tested in that\n"
    "order), or with a code of some feature (tested in feature order)\n"
    "outside the columns of groups.";

inline constexpr const char kLinearHistogramsRowsWideDoc[] =
    "linear_histograms_rows_wide(codes, rows, starts, ends, groups,\n"
    "                            group_starts, z, grad, hess)\n"
    "--\n\n"
    "linear_histograms_rows on uint16 row-major codes: for matrices whose\n"
    "categorical features have more codes than a uint8 holds. Same results,\n"
    "order and failures.";

inline constexpr const char kLinearGradientHistogramsRowsDoc[] =
    "linear_gradient_histograms_rows(codes, rows, starts, ends, groups,\n"
    "                                group_starts, z, grad)\n"
    "--\n\n"
    "The cells of linear_histograms_rows that the gradient enters, alone: per\n"
    "node a float64 array of shape (n_slots, 1 + d) holding, per slot, the sums of g and then of g z_j (j < d), in the\n"
    "node's row order from +0.0, so the same bits as those cells of\n"
    "linear_histograms_rows. With unit hessians its other cells depend on\n"
    "the node's rows only, and a root shared by many trees need not add them\n"
    "again. Same tests and failures as linear_histograms_rows, hess aside.";

inline constexpr const char kLinearGradientHistogramsRowsWideDoc[] =
    "linear_gradient_histograms_rows_wide(codes, rows, starts, ends, groups,\n"
    "                                     group_starts, z, grad)\n"
    "--\n\n"
    "linear_gradient_histograms_rows on uint16 row-major codes. Same results,\n"
    "order and failures.";

// The most groups a feature can have: a uint8 entry of groups names one.
inline constexpr std::uint64_t kMostGroups = 256;

// Where each feature's groups start (and where the last ends), and the
// most groups of any feature.
struct GroupStarts {
  std::vector<std::uint64_t> at;
  std::uint64_t most = 0;
};

// Tests group_starts as the linear histograms' entry points do: one entry
// per feature and one more, from 0, each feature 1 to `most` groups.
// Returns them.
GroupStarts check_group_starts(Vec<std::int64_t> group_starts, std::uint64_t n_features, std::uint64_t most);

// Code is std::uint8_t or std::uint16_t (the _wide entry points).
template <class Code>
std::vector<Array<double, 2>> linear_gradient_histograms_rows(
    Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Mat<std::uint8_t> groups, Vec<std::int64_t> group_starts, Mat<double> z,
    Vec<double> grad);

template <class Code>
std::vector<Array<double, 2>> linear_histograms_rows(
    Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Mat<std::uint8_t> groups, Vec<std::int64_t> group_starts, Mat<double> z,
    Vec<double> grad, std::optional<Vec<double>> hess);

}  // namespace vardelmoss::linear
