// Constant leaves: every leaf's gradient and hessian sums, and every
// training row's leaf value, from the leaves' rows.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "frame/kernel.hpp"

namespace vardelmoss::linear {

// Adds per-row numbers up by leaf, and spreads per-leaf numbers back over the rows. Two of the
// functions take the rows grouped by leaf and cut by offsets, while leaf_z_sums takes one leaf
// number per row. Each tests its arguments first, then fills a new buffer that it returns, so the
// inputs stay unchanged.
inline constexpr const char kLeafSumsDoc[] =
    "leaf_sums(rows, offsets, grad, hess)\n"
    "--\n\n"
    "(grad_sum, hess_sum), float64 arrays of n_leaves: leaf l's rows are\n"
    "rows[offsets[l]:offsets[l + 1]] and each of its sums adds grad[r] (or\n"
    "hess[r]) over them in that order, from +0.0. hess None means every\n"
    "hessian is 1: hess_sum is the row count, exactly. Leaves are spread over\n"
    "the threads; every sum is a serial one, so the bits never depend on the\n"
    "number of threads.\n"
    "\n"
    "Tested first: offsets non-empty, non-decreasing, the first at least 0 and\n"
    "the last at most len(rows). A row outside grad (or hess) fails for the\n"
    "lowest leaf that holds one, prefixed with \"leaf l: \".";

inline constexpr const char kLeafOutputsDoc[] =
    "leaf_outputs(rows, offsets, values, base)\n"
    "--\n\n"
    "base plus every row's leaf value: a float64 array as long as base that\n"
    "holds base[r] + values[l] at every row r of leaf l\n"
    "(rows[offsets[l]:offsets[l + 1]]) and base[r] at rows of no leaf; a row\n"
    "listed more than once gets the value of every listing added, in order.\n"
    "One pass adds a tree's leaf values to the training rows' raw scores.\n"
    "\n"
    "Tested first: offsets as for leaf_sums, values holding one value per\n"
    "leaf; then every row against len(base), in order.";

inline constexpr const char kLeafZSumsDoc[] =
    "leaf_z_sums(leaf_of, n_leaves, z)\n"
    "--\n\n"
    "Every leaf's column sums of z: a float64 array (n_leaves, z's columns)\n"
    "whose row l adds z[r] over the rows r with leaf_of[r] == l, in\n"
    "ascending r, from +0.0. leaf_of holds one entry per row of z: its leaf,\n"
    "or -1 for a row of no leaf. One pass over z in place, however its rows\n"
    "are spread over the leaves.\n"
    "\n"
    "Tested first: z C-contiguous, leaf_of as long as z has rows, n_leaves\n"
    "at least 0; then every entry of leaf_of, in order, against [-1,\n"
    "n_leaves).";

// With rows {4, 1, 7} and offsets {0, 2, 3}, leaf 0 sums rows 4 and 1 and leaf 1 sums row 7;
// without hess, the second array is {2, 1}. From 32768 rows up, the leaves run on the pool, each
// writing only its own slot.
std::pair<Array<double, 1>, Array<double, 1>> leaf_sums(Vec<std::int64_t> rows,
                                                        Vec<std::int64_t> offsets,
                                                        Vec<double> grad,
                                                        std::optional<Vec<double>> hess);

// base is copied before the adds. A row of base 1.0 listed in leaves valued 0.5 and 0.25 ends at
// 1.75.
Array<double, 1> leaf_outputs(Vec<std::int64_t> rows, Vec<std::int64_t> offsets,
                              Vec<double> values, Vec<double> base);

// n_leaves is signed so that a negative count is rejected before the cast to unsigned. Leaf l's
// sums start at element l * d: with 3 columns, leaf 2 starts at 6.
Array<double, 2> leaf_z_sums(Vec<std::int64_t> leaf_of, std::int64_t n_leaves, Mat<double> z);

}  // namespace vardelmoss::linear
