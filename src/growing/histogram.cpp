#include "growing/histogram.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "growing/histogram_slots.hpp"
#include "growing/layout.hpp"
#include "pool/isa.hpp"
#include "pool/pool.hpp"

namespace vardelmoss::growing {
namespace {

using namespace slots;

// Features accumulated together in one pass over `rows`. One load of a row's
// index, gradient and hessian then serves several features, and the slot
// updates of different features are independent, so the store-to-load chain
// of one histogram (two rows in the same bin) overlaps with the others
// instead of stalling the loop. No slot's order of additions changes.
constexpr std::uint64_t kMaxGroup = 8;

// Node rows per item of a parallel gather of gradient pairs.
constexpr std::uint64_t kGatherChunk = 16384;

struct Node {
  const std::uint16_t* codes;  // binned, feature-major, C-contiguous
  std::uint64_t n_rows;
  Vec<std::int64_t> rows;
  Vec<double> grad, hess;
  const Layout* layout;
  double* hist;
  const double* pairs;  // gathered (grad, hess) per node row, or null

  std::uint64_t row_limit() const {
    return std::min({n_rows, grad.len, hess.len});
  }
};

// Finds the failure that a plain scan of features [first, last) meets first,
// testing in the documented order, and throws it. Runs only once the fast
// loop has seen that some test fails in that range, so it always throws.
[[noreturn]] VARDELMOSS_COLD void diagnose(
    const Node& node, std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t f = first; f < last; ++f) {
    for (std::uint64_t i = 0; i < node.rows.len; ++i) {
      const auto r = static_cast<std::uint64_t>(node.rows[i]);
      check_index("binned columns (n_rows)", r, node.n_rows);
      check_index("grad", r, node.grad.len);
      const std::uint64_t b = node.codes[f * node.n_rows + r];
      check_index(node.layout->bins_name(), b, node.layout->bins(f));
      check_index("hess", r, node.hess.len);
    }
  }
  fail("histogram scan failed without a failing index");
}

// What both kinds of pass share: features [first, first + G), their code
// columns and their slots.
// kRagged: the features' bins differ (the trainer's layout), so each code
// is tested against its own feature's; a dense layout tests every code
// against one bound, which stays in a register (a bound per feature cost
// the root of a million rows 8%).
template <std::uint64_t G, class Slots, bool kRagged>
struct Features {
  const std::uint16_t* codes[G];
  typename Slots::Entry* hist[G];
  std::uint64_t n_bins[kRagged ? G : 1];

  // `acc` holds the slots of features [first, first + G).
  [[gnu::always_inline]] Features(const Node& node, std::uint64_t first,
                                  typename Slots::Entry* acc) {
    const Layout& layout = *node.layout;
    for (std::uint64_t k = 0; k < G; ++k) {
      codes[k] = node.codes + (first + k) * node.n_rows;
      hist[k] = acc + layout.slots(first, first + k) * Slots::kPerBin;
      n_bins[kRagged ? k : 0] = layout.bins(first + k);
    }
  }

  // Adds row r to the slot of its code in every feature. Every code is
  // tested before any slot is touched, so a false return has added nothing.
  [[gnu::always_inline]] bool add(std::uint64_t r, double g, double h) {
    std::uint64_t b[G];
    bool bad = false;
    for (std::uint64_t k = 0; k < G; ++k) {
      b[k] = codes[k][r];
      bad |= b[k] >= n_bins[kRagged ? k : 0];
    }
    if (bad) [[unlikely]] return false;
    for (std::uint64_t k = 0; k < G; ++k) Slots::add(hist[k] + Slots::kPerBin * b[k], g, h);
    return true;
  }
};

// Accumulates features [first, first + G) over all node rows, reading each
// row's gradient and hessian in place. Returns false as soon as a row or
// code fails its range test, leaving the block partly filled (the caller
// then diagnoses and throws). `Unit` selects the common layout where rows,
// grad and hess are all contiguous.
template <std::uint64_t G, bool Unit, class Slots, bool kRagged>
[[gnu::always_inline]] inline bool accumulate_dense(const Node& node,
                                                    std::uint64_t first,
                                                    typename Slots::Entry* acc) {
  Features<G, Slots, kRagged> features(node, first, acc);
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
    if (!features.add(r, g, h)) [[unlikely]] return false;
  }
  return true;
}

// The same for a sparse node, whose rows are scattered over a matrix much
// larger than the node: every code read is a cache miss. The gradients and
// hessians were gathered once into `pairs` (and every row index validated),
// so each pass reads them sequentially, and the codes some rows ahead are
// prefetched so that their misses overlap.
// Reach is how many rows ahead: far enough that a fetch from memory lands
// in time (accumulate picks it).
template <std::uint64_t G, class Slots, std::uint64_t Reach, bool kRagged>
[[gnu::always_inline]] inline bool accumulate_sparse(const Node& node,
                                                     std::uint64_t first,
                                                     typename Slots::Entry* acc) {
  Features<G, Slots, kRagged> features(node, first, acc);
  const std::uint64_t n = node.rows.len;
  const Vec<std::int64_t> rows = node.rows;
  const double* pairs = node.pairs;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i + Reach < n) {
      const auto ahead = static_cast<std::uint64_t>(rows[i + Reach]);
      for (std::uint64_t k = 0; k < G; ++k) __builtin_prefetch(features.codes[k] + ahead);
    }
    const auto r = static_cast<std::uint64_t>(rows[i]);
    const double g = pairs[2 * i];
    const double h = pairs[2 * i + 1];
    if (!features.add(r, g, h)) [[unlikely]] return false;
  }
  return true;
}

template <std::uint64_t G, class Slots, bool kRagged>
[[gnu::always_inline]] inline bool accumulate(const Node& node, std::uint64_t first,
                                              typename Slots::Entry* acc) {
  if (node.pairs != nullptr) {
    // A node of a line of codes or more per 32 matrix rows spends a few
    // nanoseconds a row, so its fetches go 64 rows ahead (16 left a 10% node
    // of a million rows waiting on memory: 3.0 against 2.7 ms); a thinner
    // node spends about a miss a row, which 16 rows ahead cover.
    return saturating_mul(node.rows.len, 32) < node.n_rows
               ? accumulate_sparse<G, Slots, 16, kRagged>(node, first, acc)
               : accumulate_sparse<G, Slots, 64, kRagged>(node, first, acc);
  }
  const bool unit =
      node.rows.contiguous() && node.grad.contiguous() && node.hess.contiguous();
  return unit ? accumulate_dense<G, true, Slots, kRagged>(node, first, acc)
              : accumulate_dense<G, false, Slots, kRagged>(node, first, acc);
}

template <std::uint64_t G, bool kRagged>
bool accumulate_direct(const Node& node, std::uint64_t first) {
  return accumulate<G, DirectSlots, kRagged>(node, first, node.hist + node.layout->start[first] * 3);
}

// The padded slots' 256-bit adds need AVX; without it they would split in
// two and save nothing, so elsewhere the layout is never chosen.
template <std::uint64_t G, bool kRagged>
#if VARDELMOSS_X86
[[gnu::target("avx2")]]
#endif
bool accumulate_padded(const Node& node, std::uint64_t first,
                       PaddedSlots::Entry* scratch) {
  return accumulate<G, PaddedSlots, kRagged>(node, first, scratch);
}

// A zeroed padded scratch of `slots` slots for `size` features, or null
// where the padded layout does not pay or cannot be had; the caller then
// adds in place.
Scratch<> padded_scratch(const Node& node, std::uint64_t size, std::uint64_t slots) {
  constexpr std::uint64_t kEntry = sizeof(PaddedSlots::Entry);
  if (!pool::isa_allows(pool::Isa::avx2) || slots > kMaxScratchBytes / kEntry ||
      saturating_mul(node.rows.len, size) < kPaddedRowsPerBin * slots)
    return nullptr;
  return zeroed_scratch(slots);
}

template <std::uint64_t G, bool kRagged>
bool accumulate_group(const Node& node, std::uint64_t first) {
  const std::uint64_t slots = node.layout->slots(first, first + G);
  Scratch<> scratch = padded_scratch(node, G, slots);
  if (!scratch) return accumulate_direct<G, kRagged>(node, first);
  if (!accumulate_padded<G, kRagged>(node, first, scratch.get())) return false;
  double* to = node.hist + node.layout->start[first] * 3;
  for (std::uint64_t s = 0; s < slots; ++s) {
    to[3 * s] = scratch[s][0];
    to[3 * s + 1] = scratch[s][1];
    to[3 * s + 2] = scratch[s][2];
  }
  return true;
}

template <std::uint64_t G>
bool accumulate_group_any(const Node& node, std::uint64_t first) {
  return node.layout->is_ragged ? accumulate_group<G, true>(node, first) : accumulate_group<G, false>(node, first);
}

// One unit of work: features [first, first + size), each whole.
void build_group(const Node& node, std::uint64_t first, std::uint64_t size) {
  bool ok;
  switch (size) {
    case 1: ok = accumulate_group_any<1>(node, first); break;
    case 2: ok = accumulate_group_any<2>(node, first); break;
    case 3: ok = accumulate_group_any<3>(node, first); break;
    case 4: ok = accumulate_group_any<4>(node, first); break;
    case 5: ok = accumulate_group_any<5>(node, first); break;
    case 6: ok = accumulate_group_any<6>(node, first); break;
    case 7: ok = accumulate_group_any<7>(node, first); break;
    default: ok = accumulate_group_any<8>(node, first); break;
  }
  if (!ok) diagnose(node, first, first + size);
}

// Gathers (grad[r], hess[r]) for node rows [begin, end) into `pairs`, in
// row order. Returns false at the first row that fails a range test.
bool gather_pairs(const Node& node, std::uint64_t begin, std::uint64_t end,
                  double* pairs) {
  const std::uint64_t row_limit = node.row_limit();
  for (std::uint64_t i = begin; i < end; ++i) {
    const auto r = static_cast<std::uint64_t>(node.rows[i]);
    if (r >= row_limit) [[unlikely]] return false;
    pairs[2 * i] = node.grad[r];
    pairs[2 * i + 1] = node.hess[r];
  }
  return true;
}

}  // namespace

void fill_node_histograms(Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
                          Vec<double> grad, Vec<double> hess,
                          const Layout& layout, double* hist) {
  const std::uint64_t n_features = binned.rows;
  const std::uint64_t n_rows = binned.cols;
  const bool parallel = histograms_use_pool(n_features, rows.len);
  Node node{binned.data, n_rows, rows, grad, hess, &layout, hist, nullptr};
  // A node that covers a small part of the matrix reads its codes at
  // scattered places; gathering its gradients once pays off over the passes.
  std::unique_ptr<double[]> pairs;
  if (rows.len > 0 && n_features > 1 && rows.len <= n_rows / 4) {
    pairs.reset(new double[2 * rows.len]);
    bool ok = true;
    if (!parallel) {
      ok = gather_pairs(node, 0, rows.len, pairs.get());
    } else {
      // The gather reads a line of grad and of hess for nearly every node
      // row; left serial, it would be the part of the call that does not
      // scale. Each chunk writes its own span of `pairs`.
      const std::uint64_t chunks = (rows.len + kGatherChunk - 1) / kGatherChunk;
      std::unique_ptr<bool[]> chunk_ok(new bool[chunks]);
      pool::parallel_for(chunks, [&](std::size_t c) {
        const std::uint64_t begin = c * kGatherChunk;
        chunk_ok[c] = gather_pairs(node, begin, std::min(begin + kGatherChunk, rows.len),
                                   pairs.get());
      });
      ok = std::all_of(chunk_ok.get(), chunk_ok.get() + chunks, [](bool b) { return b; });
    }
    if (!ok) diagnose(node, 0, n_features);
    node.pairs = pairs.get();
  }
  // A node whose gradients were gathered reads its codes from memory, not
  // from cache, and takes fewer columns per pass: the core can track only
  // so many misses, and four columns fetched ahead already fill it (a 10%
  // node of a million rows: 2.7 ms at eight columns a pass, 2.6 at four;
  // a 24% node 5.3 and 4.8).
  const std::uint64_t max_group = node.pairs != nullptr ? kMaxGroup / 2 : kMaxGroup;
  if (!parallel) {
    // Groups in ascending feature order: a failing group holds the first
    // failure of the documented feature-by-feature scan, since every earlier
    // group passed all of its tests.
    for (std::uint64_t f = 0; f < n_features; f += max_group)
      build_group(node, f, std::min(max_group, n_features - f));
    return;
  }
  // Enough groups to keep every thread busy, as wide as that allows.
  const std::uint64_t threads = pool::thread_count();
  const std::uint64_t group = std::clamp<std::uint64_t>(
      n_features / (2 * std::max<std::uint64_t>(threads, 1)), 1, max_group);
  const std::uint64_t items = (n_features + group - 1) / group;
  pool::parallel_for(items, [&](std::size_t item) {
    const std::uint64_t first = item * group;
    build_group(node, first, std::min(group, n_features - first));
  });
}

Array<double, 3> build_histograms(Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
                                  Vec<double> grad, Vec<double> hess,
                                  std::uint64_t n_bins_max) {
  binned.require_contiguous("feature-major binned must be C-contiguous");
  const std::uint64_t n_features = binned.rows;
  Array<double, 3> out{
      Buffer<double>::zeros(checked_mul(checked_mul(n_features, n_bins_max), 3)),
      {n_features, n_bins_max, 3}};
  if (n_bins_max == 0) fail("n_bins_max must be at least 1");
  if (binned.cols == 0) fail("binned has no columns (n_rows is 0)");
  fill_node_histograms(binned, rows, grad, hess, Layout::dense(n_features, n_bins_max),
                       out.buffer.data());
  return out;
}

}  // namespace vardelmoss::growing
