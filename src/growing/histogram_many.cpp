#include "growing/histogram_many.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "growing/histogram.hpp"
#include "pool/pool.hpp"

namespace vardelmoss::growing {
namespace {

// The rows of node i, a view into `rows` (not moved off its data when empty,
// so that no pointer is formed past the array).
Vec<std::int64_t> node_rows(Vec<std::int64_t> rows, Vec<std::int64_t> starts,
                            Vec<std::int64_t> ends, std::uint64_t i) {
  const auto start = static_cast<std::uint64_t>(starts[i]);
  const std::uint64_t count = static_cast<std::uint64_t>(ends[i]) - start;
  if (count == 0) return Vec<std::int64_t>{rows.data, 0, rows.stride};
  return Vec<std::int64_t>{rows.data + static_cast<std::int64_t>(start) * rows.stride,
                           count, rows.stride};
}

}  // namespace

void check_ranges(Vec<std::int64_t> starts, Vec<std::int64_t> ends, std::uint64_t n_rows) {
  if (ends.len != starts.len)
    fail("ends has length " + std::to_string(ends.len) + ", not the " +
         std::to_string(starts.len) + " of starts");
  for (std::uint64_t i = 0; i < starts.len; ++i) {
    const std::int64_t s = starts[i], e = ends[i];
    if (s < 0 || e < s || static_cast<std::uint64_t>(e) > n_rows) [[unlikely]]
      fail("node " + std::to_string(i) + ": rows[" + std::to_string(s) + ":" +
           std::to_string(e) + "] is not a range inside the " + std::to_string(n_rows) +
           " rows");
  }
}

std::vector<Buffer<double>> build_level(Vec<std::int64_t> rows, Vec<std::int64_t> starts,
                                        Vec<std::int64_t> ends, std::uint64_t n_features,
                                        std::uint64_t slots, std::uint64_t matrix_rows,
                                        const char* no_rows, const NodeFill& fill,
                                        std::uint64_t cells, std::uint64_t work_per_row,
                                        bool fill_zeroes) {
  const std::uint64_t n_nodes = starts.len;
  const std::uint64_t block = checked_mul(slots, cells);
  // One buffer per node, as one call per node makes: blocks of a node's size
  // that the allocator tends to hand out again call after call, where one
  // block for a whole level is large enough to come from fresh pages, whose
  // faults can cost more than the histograms of a level of small nodes. A
  // block is zeroed by the thread that fills it: zeroed here, a level of
  // many nodes would spend its first stretch on one thread.
  std::vector<Buffer<double>> out;
  out.reserve(n_nodes);
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    out.push_back(Buffer<double>::reserve(block));
    out.back().set_length(block);
  }
  const auto zero = [&](std::uint64_t i) {
    std::memset(out[i].data(), 0, static_cast<std::size_t>(block) * sizeof(double));
  };
  if (matrix_rows == 0) fail(no_rows);

  // Each node keeps its own failure and the lowest node's is raised, as a
  // loop over the nodes in order would. Nodes above a failed one are skipped
  // (never the lowest failing node, which lies below every other failure).
  std::vector<std::exception_ptr> failures(n_nodes);
  std::atomic<std::uint64_t> first_failed{n_nodes};
  auto build = [&](std::uint64_t i) {
    if (i > first_failed.load(std::memory_order_relaxed)) return;
    if (!fill_zeroes) zero(i);
    try {
      fill(i, node_rows(rows, starts, ends, i), out[i].data());
    } catch (const Panic& panic) {
      failures[i] = std::make_exception_ptr(
          Panic("node " + std::to_string(i) + ": " + panic.message()));
    } catch (...) {
      failures[i] = std::current_exception();
    }
    if (failures[i]) {
      std::uint64_t seen = first_failed.load(std::memory_order_relaxed);
      while (i < seen && !first_failed.compare_exchange_weak(
                             seen, i, std::memory_order_relaxed)) {
      }
    }
  };

  // Small nodes: one whole node per pool item, the largest first so that a
  // large one does not start last. Empty nodes (and every node when there
  // are no features) have nothing to add, but their fill still runs.
  const std::uint64_t work_features = saturating_mul(n_features, work_per_row);
  // Besides its rows, a node costs its slots whatever its size: zeroing
  // them, and the split search that scans them after the fill. On small
  // data those costs are most of a level, so they count towards the pool.
  const std::uint64_t node_work = std::min(slots, kHistogramParallelWork);
  std::vector<std::uint64_t> small;
  std::uint64_t small_work = 0;
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    const std::uint64_t count = node_rows(rows, starts, ends, i).len;
    if (histograms_use_pool(work_features, count)) continue;
    small.push_back(i);
    small_work += work_features * count + node_work;  // each term is below the threshold
    small_work = std::min(small_work, kHistogramParallelWork);
  }
  // As for one node: too little work in all to pay for the pool's hand-over.
  if (small_work < kHistogramParallelWork) {
    for (const std::uint64_t i : small) build(i);
  } else {
    auto count = [&](std::uint64_t i) { return ends[i] - starts[i]; };
    std::stable_sort(small.begin(), small.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return count(a) > count(b); });
    pool::parallel_for(small.size(), [&](std::size_t k) { build(small[k]); });
  }
  // Large nodes, one after another, each split by features over the pool.
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    const std::uint64_t count = node_rows(rows, starts, ends, i).len;
    if (histograms_use_pool(work_features, count)) build(i);
  }

  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return out;
}

std::vector<Array<double, 3>> build_histograms_many(Mat<std::uint16_t> binned,
                                                   Vec<std::int64_t> rows,
                                                   Vec<std::int64_t> node_offsets,
                                                   Vec<double> grad, Vec<double> hess,
                                                   std::uint64_t n_bins_max) {
  binned.require_contiguous("feature-major binned must be C-contiguous");
  if (node_offsets.len == 0)
    fail("node_offsets is empty: it must hold n_nodes + 1 node boundaries");
  check_boundaries("node_offsets", node_offsets, rows.len);
  // Node i runs from offset i to offset i + 1: the offsets without their
  // last entry are the starts, without their first the ends.
  const Vec<std::int64_t> starts{node_offsets.data, node_offsets.len - 1, node_offsets.stride};
  const Vec<std::int64_t> ends{
      node_offsets.len > 1 ? node_offsets.data + node_offsets.stride : node_offsets.data,
      node_offsets.len - 1, node_offsets.stride};
  const std::uint64_t n_features = binned.rows;
  const Layout layout = Layout::dense(n_features, n_bins_max);
  if (n_bins_max == 0) fail("n_bins_max must be at least 1");
  return shaped(build_level(rows, starts, ends, n_features, layout.slots(), binned.cols,
                            "binned has no columns (n_rows is 0)",
                            [&](std::uint64_t, Vec<std::int64_t> node, double* hist) {
                              fill_node_histograms(binned, node, grad, hess, layout, hist);
                            }),
                std::array<std::uint64_t, 3>{n_features, n_bins_max, 3});
}

}  // namespace vardelmoss::growing
