// Gradient histograms of one tree node.
#pragma once

#include <cstdint>

#include "frame/kernel.hpp"

namespace vardelmoss::growing {

inline constexpr const char kBuildHistogramsDoc[] =
    "build_histograms(binned, rows, grad, hess, n_bins_max)\n--\n\n";

// The histogram tensor (n_features, n_bins_max, 3) of the node whose rows are
// `rows`: per feature and bin code, the sum of grad[r], the sum of hess[r] and
// the count of rows r with binned[f, r] equal to that code. Every slot holds
// its float64 sums in the order of `rows`, whatever the number of threads.
//
// `binned` is feature-major (n_features, n_rows) and must be C-contiguous;
// `rows`, `grad` and `hess` may be any views.
Array<double, 3> build_histograms(Mat<std::uint16_t> binned,
                                  Vec<std::int64_t> rows, Vec<double> grad,
                                  Vec<double> hess, std::uint64_t n_bins_max);

}  // namespace vardelmoss::growing
