#include "histogram.hpp"

#include <algorithm>
#include <memory>

#include "../pool/pool.hpp"

namespace vardelmoss::growing {
namespace {

// Below this many row-feature updates the pool's hand-over costs more than
// it saves.
constexpr std::uint64_t kParallelWork = 131072;

// Features accumulated together in one pass over `rows`. One load of a row's
// index, gradient and hessian then serves several features, and the slot
// updates of different features are independent, so the store-to-load chain
// of one histogram (two rows in the same bin) overlaps with the others
// instead of stalling the loop. No slot's order of additions changes.
constexpr std::uint64_t kMaxGroup = 8;

struct Node {
  const std::uint16_t* codes;  // binned, feature-major, C-contiguous
  std::uint64_t n_rows;
  Vec<std::int64_t> rows;
  Vec<double> grad, hess;
  std::uint64_t n_bins_max;
  double* hist;
  const double* pairs;  // gathered (grad, hess) per node row, or null

  std::uint64_t block() const { return n_bins_max * 3; }
  std::uint64_t row_limit() const {
    return std::min({n_rows, grad.len, hess.len});
  }
};

// Finds the failure that a plain scan of features [first, last) meets first,
// testing in the documented order, and throws it. Runs only once the fast
// loop has seen that some test fails in that range, so it always throws.
[[noreturn]] __attribute__((cold, noinline)) void diagnose(
    const Node& node, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t f = first; f < last; ++f) {
    for (std::uint64_t i = 0; i < node.rows.len; ++i) {
      const auto r = static_cast<std::uint64_t>(node.rows[i]);
      check_index("binned columns (n_rows)", r, node.n_rows);
      check_index("grad", r, node.grad.len);
      const std::uint64_t b = node.codes[f * node.n_rows + r];
      check_index("histogram bins (n_bins_max)", b, node.n_bins_max);
      check_index("hess", r, node.hess.len);
    }
  }
  fail("histogram scan failed without a failing index");
}

inline void add_to_slot(double* slot, double g, double h) {
  slot[0] += g;
  slot[1] += h;
  slot[2] += 1.0;
}

// Accumulates features [first, first + G) over all node rows, reading each
// row's gradient and hessian in place. Returns false as soon as a row or
// code fails its range test, leaving the block partly filled (the caller
// then diagnoses and throws). `Unit` selects the common layout where rows,
// grad and hess are all contiguous.
template <std::uint64_t G, bool Unit>
bool accumulate_dense(const Node& node, std::uint64_t first) {
  const std::uint16_t* codes[G];
  double* hist[G];
  for (std::uint64_t k = 0; k < G; ++k) {
    codes[k] = node.codes + (first + k) * node.n_rows;
    hist[k] = node.hist + (first + k) * node.block();
  }
  // One comparison covers the three row tests: the row must exist in
  // binned, grad and hess alike.
  const std::uint64_t row_limit = node.row_limit();
  const std::uint64_t n = node.rows.len;
  const std::int64_t* rows = node.rows.data;
  const double* grad = node.grad.data;
  const double* hess = node.hess.data;
  const std::int64_t rs = Unit ? 1 : node.rows.stride;
  const std::int64_t gs = Unit ? 1 : node.grad.stride;
  const std::int64_t hs = Unit ? 1 : node.hess.stride;

  for (std::uint64_t i = 0; i < n; ++i) {
    const auto r = static_cast<std::uint64_t>(rows[static_cast<std::int64_t>(i) * rs]);
    if (r >= row_limit) [[unlikely]] return false;
    const double g = grad[static_cast<std::int64_t>(r) * gs];
    const double h = hess[static_cast<std::int64_t>(r) * hs];
    std::uint64_t b[G];
    bool bad = false;
    for (std::uint64_t k = 0; k < G; ++k) {
      b[k] = codes[k][r];
      bad |= b[k] >= node.n_bins_max;
    }
    if (bad) [[unlikely]] return false;
    for (std::uint64_t k = 0; k < G; ++k) add_to_slot(hist[k] + 3 * b[k], g, h);
  }
  return true;
}

// The same for a sparse node, whose rows are scattered over a matrix much
// larger than the node: every code read is a cache miss. The gradients and
// hessians were gathered once into `pairs` (and every row index validated),
// so each pass reads them sequentially, and the codes a few rows ahead are
// prefetched so that their misses overlap.
template <std::uint64_t G>
bool accumulate_sparse(const Node& node, std::uint64_t first) {
  constexpr std::uint64_t kAhead = 16;
  const std::uint16_t* codes[G];
  double* hist[G];
  for (std::uint64_t k = 0; k < G; ++k) {
    codes[k] = node.codes + (first + k) * node.n_rows;
    hist[k] = node.hist + (first + k) * node.block();
  }
  const std::uint64_t n = node.rows.len;
  const Vec<std::int64_t> rows = node.rows;
  const double* pairs = node.pairs;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const auto ahead = static_cast<std::uint64_t>(rows[i + kAhead]);
      for (std::uint64_t k = 0; k < G; ++k) __builtin_prefetch(codes[k] + ahead);
    }
    const auto r = static_cast<std::uint64_t>(rows[i]);
    const double g = pairs[2 * i];
    const double h = pairs[2 * i + 1];
    std::uint64_t b[G];
    bool bad = false;
    for (std::uint64_t k = 0; k < G; ++k) {
      b[k] = codes[k][r];
      bad |= b[k] >= node.n_bins_max;
    }
    if (bad) [[unlikely]] return false;
    for (std::uint64_t k = 0; k < G; ++k) add_to_slot(hist[k] + 3 * b[k], g, h);
  }
  return true;
}

template <std::uint64_t G>
bool accumulate(const Node& node, std::uint64_t first) {
  if (node.pairs != nullptr) return accumulate_sparse<G>(node, first);
  const bool unit =
      node.rows.contiguous() && node.grad.contiguous() && node.hess.contiguous();
  return unit ? accumulate_dense<G, true>(node, first)
              : accumulate_dense<G, false>(node, first);
}

// One unit of work: features [first, first + size), each whole.
void build_group(const Node& node, std::uint64_t first, std::uint64_t size) {
  bool ok;
  switch (size) {
    case 1: ok = accumulate<1>(node, first); break;
    case 2: ok = accumulate<2>(node, first); break;
    case 3: ok = accumulate<3>(node, first); break;
    case 4: ok = accumulate<4>(node, first); break;
    case 5: ok = accumulate<5>(node, first); break;
    case 6: ok = accumulate<6>(node, first); break;
    case 7: ok = accumulate<7>(node, first); break;
    default: ok = accumulate<8>(node, first); break;
  }
  if (!ok) diagnose(node, first, first + size);
}

// Gathers (grad[r], hess[r]) for every node row into `pairs`, in row order.
// Returns false at the first row that fails a range test.
bool gather_pairs(const Node& node, double* pairs) {
  const std::uint64_t row_limit = node.row_limit();
  for (std::uint64_t i = 0; i < node.rows.len; ++i) {
    const auto r = static_cast<std::uint64_t>(node.rows[i]);
    if (r >= row_limit) [[unlikely]] return false;
    pairs[2 * i] = node.grad[r];
    pairs[2 * i + 1] = node.hess[r];
  }
  return true;
}

}  // namespace

Array<double, 3> build_histograms(Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
                                  Vec<double> grad, Vec<double> hess,
                                  std::uint64_t n_bins_max) {
  binned.require_contiguous("feature-major binned must be C-contiguous");
  const std::uint64_t n_features = binned.rows;
  const std::uint64_t n_rows = binned.cols;
  Array<double, 3> out{
      Buffer<double>::zeros(checked_mul(checked_mul(n_features, n_bins_max), 3)),
      {n_features, n_bins_max, 3}};

  const bool parallel = saturating_mul(n_features, rows.len) >= kParallelWork;
  if (n_bins_max == 0) fail("n_bins_max must be at least 1");
  if (n_rows == 0) fail("binned has no columns (n_rows is 0)");

  Node node{binned.data, n_rows, rows,       grad,
            hess,        n_bins_max, out.buffer.data(), nullptr};
  // A node that covers a small part of the matrix reads its codes at
  // scattered places; gathering its gradients once pays off over the passes.
  std::unique_ptr<double[]> pairs;
  if (rows.len > 0 && n_features > 1 && rows.len <= n_rows / 4) {
    pairs.reset(new double[2 * rows.len]);
    if (!gather_pairs(node, pairs.get())) diagnose(node, 0, n_features);
    node.pairs = pairs.get();
  }
  if (!parallel) {
    // Groups in ascending feature order: a failing group holds the first
    // failure of the documented feature-by-feature scan, since every earlier
    // group passed all of its tests.
    for (std::uint64_t f = 0; f < n_features; f += kMaxGroup)
      build_group(node, f, std::min(kMaxGroup, n_features - f));
    return out;
  }
  // Enough groups to keep every worker busy, as wide as that allows.
  const std::uint64_t workers = pool::worker_count();
  const std::uint64_t group = std::clamp<std::uint64_t>(
      n_features / (2 * std::max<std::uint64_t>(workers, 1)), 1, kMaxGroup);
  const std::uint64_t items = (n_features + group - 1) / group;
  pool::parallel_for(items, [&](std::size_t item) {
    const std::uint64_t first = item * group;
    build_group(node, first, std::min(group, n_features - first));
  });
  return out;
}

}  // namespace vardelmoss::growing
