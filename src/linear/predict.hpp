// Prediction of embedded-linear leaves: bias plus a dot product with the
// row's embedding, optionally clamped into the leaf's training range.
#pragma once

#include <cstdint>

#include "frame/kernel.hpp"

namespace vardelmoss::linear {

inline constexpr const char kPredictLinearDoc[] =
    "predict_linear(leaf_idx, z, bias, weights, z_min, z_max, clip)\n--\n\n"
    "Fused scalar prediction of embedded-linear leaves.\n"
    "\n"
    "Replaces the NumPy expression\n"
    "bias[leaf_idx] + einsum(\"ij,ij->i\", Z, weights[leaf_idx]), whose\n"
    "weights[leaf_idx] builds an (n_rows, d) gather, by one parallel pass over\n"
    "the rows that reads the small per-leaf weight and bias tables directly.\n"
    "This is the dominant cost of the multiclass training update and of\n"
    "prediction.\n"
    "\n"
    "clip applies the per-leaf extrapolation guard on the prediction path:\n"
    "each embedding value is clamped into [z_min, z_max] of its leaf before\n"
    "the product. The training update passes clip=False.\n"
    "\n"
    "weights, and with clip z_min and z_max, are per-leaf tables with one\n"
    "column per column of Z.\n"
    "\n"
    "Each output row is computed independently, so the serial and the\n"
    "parallel branch are bitwise identical. The results match the NumPy\n"
    "expression within floating-point noise (the per-row dot-product order\n"
    "differs), the tolerance-based agreement that the library requires of\n"
    "leaf prediction.";

// out[r] = (((bias[l] + x0*w0) + x1*w1) + ...) + x_{d-1}*w_{d-1} with
// l = leaf_idx[r], x_j = z[r, j] (clamped into [z_min[l, j], z_max[l, j]]
// when clip), w_j = weights[l, j]. weights (and, with clip, z_min and
// z_max) must have d columns, tested before any row.
// Serial while n_rows * d <= 65535, else 8192-row chunks on the pool.
Array<double, 1> predict_linear(Vec<std::int64_t> leaf_idx, Mat<double> z,
                                Vec<double> bias, Mat<double> weights,
                                Mat<double> z_min, Mat<double> z_max,
                                bool clip);

}  // namespace vardelmoss::linear
