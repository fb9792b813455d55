// Gradient histograms of many tree nodes (a level of a tree) in one call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "frame/kernel.hpp"

namespace vardelmoss::growing {

inline constexpr const char kBuildHistogramsManyDoc[] =
    "build_histograms_many(binned, rows, node_offsets, grad, hess, n_bins_max)\n"
    "--\n\n"
    "Histograms of many nodes at once: a list of n_nodes float64 arrays of\n"
    "shape (n_features, n_bins_max, 3).\n"
    "\n"
    "Node i's rows are rows[node_offsets[i]:node_offsets[i + 1]]; node_offsets\n"
    "holds n_nodes + 1 non-decreasing entries, the first at least 0 and the\n"
    "last at most len(rows). Item i of the list is bitwise\n"
    "build_histograms(binned, rows_i, grad, hess, n_bins_max), whatever the\n"
    "number of threads: every histogram is accumulated in its rows' order.\n"
    "\n"
    "A node large enough for build_histograms to split by features is built\n"
    "that way, one such node after another; all the smaller nodes are spread\n"
    "over the threads as whole nodes, largest first, so a tree level of many\n"
    "small nodes keeps every thread busy.\n"
    "\n"
    "The arguments and offsets are tested before any node is built. A failure\n"
    "inside a node is the one build_histograms raises for that node, prefixed\n"
    "with \"node i: \", for the lowest failing node i (the failure a loop over\n"
    "the nodes in order meets first).";

// The histograms (n_features, n_bins_max, 3) of each node that
// `node_offsets` cuts `rows` into, each in a buffer of its own. Tests, in
// order: binned C-contiguous, node_offsets non-empty, its entries (first
// >= 0, non-decreasing, last <= len(rows)), the result's size, n_bins_max
// >= 1, n_rows >= 1. Then per node the failures of build_histograms.
std::vector<Array<double, 3>> build_histograms_many(Mat<std::uint16_t> binned,
                                                   Vec<std::int64_t> rows,
                                                   Vec<std::int64_t> node_offsets,
                                                   Vec<double> grad, Vec<double> hess,
                                                   std::uint64_t n_bins_max);

// Fails unless ends has the length of starts and every node's range
// rows[starts[i]:ends[i]] lies inside n_rows rows ("node i: rows[s:e] is not
// a range inside the n rows"), testing the nodes in order.
void check_ranges(Vec<std::int64_t> starts, Vec<std::int64_t> ends, std::uint64_t n_rows);

// What the kernels over a level of nodes share, once each has tested its
// matrix and its nodes' ranges (node i is rows[starts[i]:ends[i]]): one
// zeroed block of `slots` slots of `cells` cells per node, the failure
// `no_rows` when the matrix has no rows; then fill(i, rows_i, block_i) for
// every node, spread over the pool as build_histograms_many describes, and
// the failure of the lowest failing node. `fill` must raise the first
// failure of its node's documented scan, and may use the pool for a node
// that histograms_use_pool(n_features, len(rows_i)) calls large.
// `work_per_row` weighs a row-feature update against a gradient
// histogram's (1) in the pool's gates. With `fill_zeroes`, blocks are not
// zeroed first: `fill` writes every element of its block (where it
// succeeds), zeroing what it leaves at zero itself, where the thread that
// adds to it has it in cache.
using NodeFill = std::function<void(std::uint64_t, Vec<std::int64_t>, double*)>;
std::vector<Buffer<double>> build_level(Vec<std::int64_t> rows, Vec<std::int64_t> starts,
                                        Vec<std::int64_t> ends, std::uint64_t n_features,
                                        std::uint64_t slots, std::uint64_t matrix_rows,
                                        const char* no_rows, const NodeFill& fill,
                                        std::uint64_t cells = 3, std::uint64_t work_per_row = 1,
                                        bool fill_zeroes = false);

// The blocks of build_level as arrays of one shape.
template <std::size_t N>
std::vector<Array<double, N>> shaped(std::vector<Buffer<double>>&& blocks,
                                     std::array<std::uint64_t, N> shape) {
  std::vector<Array<double, N>> out;
  out.reserve(blocks.size());
  for (Buffer<double>& block : blocks) out.push_back({std::move(block), shape});
  return out;
}

}  // namespace vardelmoss::growing
