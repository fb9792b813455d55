// Gradient histograms of one tree node.
#pragma once

#include <cstdint>

#include "frame/kernel.hpp"
#include "growing/layout.hpp"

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

// The one-node work of build_histograms, shared with build_histograms_many
// (histogram_many.cpp) so that both give the same bits and the same failures.
// Fills `hist`, a zeroed block of layout.slots() (grad, hess, count) slots,
// with the node's histograms laid out by `layout` (dense for the public
// kernels, ragged for the trainer's); `binned` is C-contiguous with
// n_rows >= 1, and a dense layout has at least one bin (the callers test
// both). A code of feature f must lie below layout.bins(f). Runs on the pool exactly when the node has
// n_features * len(rows) >= kHistogramParallelWork row-feature updates (below
// that the pool's hand-over costs more than it saves), else on the calling
// thread.
inline constexpr std::uint64_t kHistogramParallelWork = 131072;
inline bool histograms_use_pool(std::uint64_t n_features, std::uint64_t node_rows) {
  return saturating_mul(n_features, node_rows) >= kHistogramParallelWork;
}
void fill_node_histograms(Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
                          Vec<double> grad, Vec<double> hess,
                          const Layout& layout, double* hist);

}  // namespace vardelmoss::growing
