// Per-leaf sufficient statistics for fitting embedded-linear leaves: one
// tree's leaves (leaf_linear_stats) or all classes' trees of a multiclass
// iteration pooled into one pass (leaf_linear_stats_mc).
#pragma once

#include <cstdint>
#include <tuple>

#include "frame/kernel.hpp"

namespace vardelmoss::linear {

inline constexpr const char kLeafLinearStatsDoc[] =
    "leaf_linear_stats(z, grad, hess, order, offsets, linear)\n--\n\n"
    "Fused per-leaf statistics for embedded-linear leaf fitting.\n"
    "\n"
    "One pass over the rows in leaf order computes, for every linear-eligible\n"
    "leaf, everything the batched normal equations need except the LAPACK\n"
    "solve: the weighted Gram matrix, the gradient projection, the weighted\n"
    "embedding sums and the extrapolation-guard minimum and maximum of Z.\n"
    "\n"
    "The per-leaf loop is leaf-parallel: each leaf writes its own disjoint\n"
    "output chunks and accumulates its own rows in order, so the results are\n"
    "bitwise identical to a serial scan regardless of the thread count.\n"
    "\n"
    "Parallelising across leaves, rather than threading each small per-leaf\n"
    "BLAS Gram product, is the axis that scales; this is why the Python\n"
    "caller routes embeddings up to _NATIVE_STATS_MAX_DIM columns here and\n"
    "falls back to BLAS only for very wide ones.";

inline constexpr const char kLeafLinearStatsMcDoc[] =
    "leaf_linear_stats_mc(z, grad, hess, order, offsets, linear, leaf_class)\n"
    "--\n\n"
    "Pooled fused per-leaf statistics across all K trees of a multiclass\n"
    "boosting iteration.\n"
    "\n"
    "Multiclass training grows one tree per class per iteration. Fitting each\n"
    "class with its own leaf_linear_stats call caps the parallelism at that\n"
    "tree's largest leaf, and softmax trees routinely put more than half of a\n"
    "class's rows into one leaf, so per-class calls stall near a two-fold\n"
    "speed-up while one thread works through the giant leaf. Pooling every\n"
    "class's leaves into one parallel pass makes any giant leaf a small part\n"
    "of the total work and keeps all cores busy.\n"
    "\n"
    "grad and hess are the (n_rows, n_classes) matrices; leaf_class[l] selects\n"
    "the column that leaf l reads. hess must have grad's shape and every\n"
    "leaf_class entry must be below n_classes.\n"
    "\n"
    "Each leaf still accumulates its own rows in order, so every leaf's output\n"
    "is bitwise identical to that of the per-class leaf_linear_stats call;\n"
    "only the schedule changes.\n"
    "\n"
    "The outputs are pooled, indexed by global leaf and by global linear-leaf\n"
    "order; the Python caller splits them back per class.";

// (grad_sum, hess_sum, hz_sum, gram, gz_sum, z_min, z_max)
using LeafStats =
    std::tuple<Array<double, 1>, Array<double, 1>, Array<double, 2>,
               Array<double, 3>, Array<double, 2>, Array<double, 2>,
               Array<double, 2>>;

// Leaf l holds the rows order[offsets[l]] .. order[offsets[l+1] - 1] (none
// when the bounds are not ascending). Slot k of the per-linear-leaf outputs
// belongs to leaf linear[k]. Every sum starts at +0.0 and adds one row at a
// time in that order; gram[k, j, m] (m >= j) adds (h * z_j) * z_m and the
// lower triangle is a copy. Serial unless len(linear) >= 2 and
// len(order) * d > 65535, then one whole slot per pool item.
LeafStats leaf_linear_stats(Mat<double> z, Vec<double> grad, Vec<double> hess,
                            Vec<std::int64_t> order, Vec<std::int64_t> offsets,
                            Vec<std::int64_t> linear);

// The same statistics for the leaves of all classes' trees in one global
// numbering; leaf l reads g and h at flat position row * K + leaf_class[l]
// of the C-contiguous (n_rows, K) matrices. Per leaf, bitwise the output of
// leaf_linear_stats on that class's column. hess must have grad's shape
// (tested before any work) and leaf_class[l] must be below K (tested for
// each leaf before its rows are read).
LeafStats leaf_linear_stats_mc(Mat<double> z, Mat<double> grad,
                               Mat<double> hess, Vec<std::int64_t> order,
                               Vec<std::int64_t> offsets,
                               Vec<std::int64_t> linear,
                               Vec<std::int64_t> leaf_class);

}  // namespace vardelmoss::linear
