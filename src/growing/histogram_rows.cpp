#include "growing/histogram_rows.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "growing/histogram.hpp"
#include "growing/histogram_many.hpp"
#include "growing/histogram_slots.hpp"
#include "growing/split_many.hpp"
#include "pool/isa.hpp"
#include "pool/pool.hpp"

namespace vardelmoss::growing {
namespace {

using namespace slots;

// How many node rows ahead the codes, gradient and hessian of a row are
// requested. A deep node's rows lie far apart, so each row costs up to three
// cache misses, and those overlap only when they are asked for early.
constexpr std::uint64_t kAhead = 16;

template <class Code>
struct RowNode {
  const Code* codes;  // row-major, C-contiguous
  std::uint64_t n_rows, n_features;
  Vec<std::int64_t> rows;
  Vec<double> grad, hess;  // hess is not read when `unit`
  bool unit;                // every hessian is 1
  std::uint64_t n_bins_max;
  double* hist;

  std::uint64_t row_limit() const {
    return unit ? std::min(n_rows, grad.len) : std::min({n_rows, grad.len, hess.len});
  }
};

// Finds the failure that the documented feature-by-feature scan of features
// [first, last) meets first, and throws it. Runs only once a pass has seen
// that some test fails in that range, so it always throws.
template <class Code>
[[noreturn]] VARDELMOSS_COLD void diagnose(const RowNode<Code>& node, std::uint64_t first,
                                           std::uint64_t last) {
  for (std::uint64_t f = first; f < last; ++f) {
    for (std::uint64_t i = 0; i < node.rows.len; ++i) {
      const auto r = static_cast<std::uint64_t>(node.rows[i]);
      check_index("codes rows (n_rows)", r, node.n_rows);
      check_index("grad", r, node.grad.len);
      check_index("histogram bins (n_bins_max)", node.codes[r * node.n_features + f],
                  node.n_bins_max);
      if (!node.unit) check_index("hess", r, node.hess.len);
    }
  }
  fail("histogram scan failed without a failing index");
}

// Adds features [first, first + width) of every node row, in row order, to
// `acc`, where feature first + k's slots start at k * n_bins_max slots.
// Returns false at the first row or code that fails its test, having added
// nothing of that row. Codes need a test only when n_bins_max leaves some
// value of their type out of range; hessians are read unless they are all 1.
template <class Slots, bool kTestCodes, bool kUnit, std::uint64_t kWidth, class Code>
[[gnu::always_inline]] inline bool accumulate(const RowNode<Code>& node, std::uint64_t first,
                                              std::uint64_t runtime_width,
                                              typename Slots::Entry* acc) {
  // A span's width known at compile time (kWidth > 0) unrolls the
  // per-feature loops and keeps their pointers in registers: on data with
  // few columns that per-row overhead, not the adds, bounded the pass.
  const std::uint64_t width = kWidth > 0 ? kWidth : runtime_width;
  const std::uint64_t row_limit = node.row_limit();
  const std::uint64_t n = node.rows.len;
  const std::uint64_t stride = node.n_features;
  const std::uint64_t n_bins = node.n_bins_max;
  const Code* codes = node.codes + first;
  const Vec<double> grad = node.grad, hess = node.hess;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const auto ahead = static_cast<std::uint64_t>(node.rows[i + kAhead]);
      if (ahead < row_limit) {
        __builtin_prefetch(codes + ahead * stride);
        __builtin_prefetch(grad.data + static_cast<std::int64_t>(ahead) * grad.stride);
        if constexpr (!kUnit)
          __builtin_prefetch(hess.data + static_cast<std::int64_t>(ahead) * hess.stride);
      }
    }
    const auto r = static_cast<std::uint64_t>(node.rows[i]);
    if (r >= row_limit) [[unlikely]] return false;
    const double g = grad[r];
    const double h = kUnit ? 1.0 : hess[r];
    const Code* c = codes + r * stride;
    if constexpr (kTestCodes) {
      bool bad = false;
#pragma GCC unroll 8
      for (std::uint64_t k = 0; k < width; ++k) bad |= c[k] >= n_bins;
      if (bad) [[unlikely]] return false;
    }
#pragma GCC unroll 8
    for (std::uint64_t k = 0; k < width; ++k)
      Slots::add(acc + (k * n_bins + c[k]) * Slots::kPerBin, g, h);
  }
  return true;
}

// The pass for a span of `width` features: compiled for that width up to 8.
template <class Slots, bool kTestCodes, bool kUnit, class Code>
bool accumulate_width(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width,
                      typename Slots::Entry* acc) {
  switch (width) {
    case 1: return accumulate<Slots, kTestCodes, kUnit, 1>(node, first, width, acc);
    case 2: return accumulate<Slots, kTestCodes, kUnit, 2>(node, first, width, acc);
    case 3: return accumulate<Slots, kTestCodes, kUnit, 3>(node, first, width, acc);
    case 4: return accumulate<Slots, kTestCodes, kUnit, 4>(node, first, width, acc);
    case 5: return accumulate<Slots, kTestCodes, kUnit, 5>(node, first, width, acc);
    case 6: return accumulate<Slots, kTestCodes, kUnit, 6>(node, first, width, acc);
    case 7: return accumulate<Slots, kTestCodes, kUnit, 7>(node, first, width, acc);
    case 8: return accumulate<Slots, kTestCodes, kUnit, 8>(node, first, width, acc);
    default: return accumulate<Slots, kTestCodes, kUnit, 0>(node, first, width, acc);
  }
}

// Every pass a span can take, chosen once per span: where slots live
// (Slots), whether codes need their test, whether hessians are all 1, and
// the span's width.
template <class Slots, bool kUnit, class Code>
bool accumulate_any(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width,
                    typename Slots::Entry* acc) {
  return node.n_bins_max <= std::numeric_limits<Code>::max() ? accumulate_width<Slots, true, kUnit>(node, first, width, acc)
                               : accumulate_width<Slots, false, kUnit>(node, first, width, acc);
}

// The padded slots' 256-bit adds need AVX; without it they would split in
// two and save nothing, so elsewhere the layout is never chosen.
template <class Code>
#if VARDELMOSS_X86
[[gnu::target("avx2")]]
#endif
bool accumulate_padded(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width,
                       PaddedSlots::Entry* scratch) {
  return accumulate_any<PaddedSlots, false>(node, first, width, scratch);
}

// Copies a span's slots out of a scratch into the result's (grad, hess,
// count) triples; with unit hessians the hessian sum is the count.
template <class Entry>
void copy_out(const Entry* scratch, double* to, std::uint64_t slots, bool unit) {
  for (std::uint64_t s = 0; s < slots; ++s) {
    to[3 * s] = scratch[s][0];
    to[3 * s + 1] = scratch[s][1];
    to[3 * s + 2] = scratch[s][unit ? 1 : 2];
  }
}

// One unit of work: features [first, first + width) over all node rows.
template <class Code>
void build_span(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width) {
  const std::uint64_t n_bins = node.n_bins_max;
  double* hist = node.hist + first * n_bins * 3;
  // Zeroing and copying out a scratch pays only on nodes with enough rows.
  const bool scratch_pays = node.rows.len >= kPaddedRowsPerBin * n_bins;
  bool ok;
  if (node.unit) {
    Scratch<UnitSlots::Entry> scratch;
    if (scratch_pays) scratch = zeroed_scratch<UnitSlots::Entry>(width * n_bins);
    if (scratch) {
      ok = accumulate_any<UnitSlots, true>(node, first, width, scratch.get());
      if (ok) copy_out(scratch.get(), hist, width * n_bins, true);
    } else {
      ok = accumulate_any<UnitDirectSlots, true>(node, first, width, hist);
      if (ok) UnitDirectSlots::fill_counts(hist, width * n_bins);
    }
  } else {
    Scratch<> scratch;
    if (scratch_pays && pool::isa_allows(pool::Isa::avx2)) scratch = zeroed_scratch(width * n_bins);
    if (scratch) {
      ok = accumulate_padded(node, first, width, scratch.get());
      if (ok) copy_out(scratch.get(), hist, width * n_bins, false);
    } else {
      ok = accumulate_any<DirectSlots, false>(node, first, width, hist);
    }
  }
  if (!ok) diagnose(node, first, first + width);
}

template <class Code>
void fill_node(Mat<Code> codes, Vec<std::int64_t> rows, Vec<double> grad,
               std::optional<Vec<double>> hess, std::uint64_t n_bins_max, double* hist) {
  const RowNode<Code> node{codes.data, codes.rows, codes.cols, rows, grad,
                     hess.value_or(Vec<double>{}), !hess, n_bins_max, hist};
  const std::uint64_t n_features = codes.cols;
  // As many features per pass as a padded scratch in L2 holds: every
  // feature of a row is added while its codes are in cache.
  const std::uint64_t max_span =
      std::max<std::uint64_t>(kMaxScratchBytes / sizeof(PaddedSlots::Entry) / n_bins_max, 1);
  if (!histograms_use_pool(n_features, rows.len)) {
    // Spans in ascending feature order: a failing span holds the first
    // failure of the feature-by-feature scan, every earlier one having
    // passed all of its tests.
    for (std::uint64_t f = 0; f < n_features; f += max_span)
      build_span(node, f, std::min(max_span, n_features - f));
    return;
  }
  // A large node is split by features, one span per thread: each thread
  // reads every row's codes but adds only its own features' slots.
  const std::uint64_t threads = std::max<std::uint64_t>(pool::thread_count(), 1);
  const std::uint64_t span = std::clamp<std::uint64_t>((n_features + threads - 1) / threads, 1, max_span);
  const std::uint64_t items = (n_features + span - 1) / span;
  pool::parallel_for(items, [&](std::size_t item) {
    const std::uint64_t first = item * span;
    build_span(node, first, std::min(span, n_features - first));
  });
}

}  // namespace

template <class Code>
std::pair<std::vector<Array<double, 3>>, std::vector<TrainerSplit>> build_histograms_rows(
    Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Vec<double> grad, std::optional<Vec<double>> hess,
    std::uint64_t n_bins_max, Vec<std::int64_t> n_bins_per_feature, std::int64_t min_samples_leaf,
    double l2, double min_hessian, Vec<Bool8> categorical_mask, double cat_smooth, std::int64_t min_data_per_group,
    std::int64_t max_cat_threshold, double category_cost) {
  codes.require_contiguous("row-major codes must be C-contiguous");
  check_ranges(starts, ends, rows.len);
  const SplitParams params{n_bins_per_feature, min_samples_leaf, l2, min_hessian,
                           categorical_mask, cat_smooth, min_data_per_group,
                           max_cat_threshold, checked_cost(category_cost)};
  std::vector<TrainerSplit> splits(starts.len);
  const std::uint64_t n_features = codes.cols;
  auto histograms = build_level(
      rows, starts, ends, n_features, n_bins_max, codes.rows, "codes has no rows (n_rows is 0)",
      [&](std::uint64_t i, Vec<std::int64_t> node, double* hist) {
        fill_node(codes, node, grad, hess, n_bins_max, hist);
        const Tensor3<double> view{hist, n_features, n_bins_max, 3,
                                   static_cast<std::int64_t>(n_bins_max * 3), 3, 1};
        splits[i] = find_trainer_split(view, params);
      });
  return {std::move(histograms), std::move(splits)};
}

template std::pair<std::vector<Array<double, 3>>, std::vector<TrainerSplit>>
build_histograms_rows<std::uint8_t>(Mat<std::uint8_t>, Vec<std::int64_t>, Vec<std::int64_t>, Vec<std::int64_t>,
                                    Vec<double>, std::optional<Vec<double>>, std::uint64_t, Vec<std::int64_t>,
                                    std::int64_t, double, double, Vec<Bool8>, double, std::int64_t, std::int64_t, double);
template std::pair<std::vector<Array<double, 3>>, std::vector<TrainerSplit>>
build_histograms_rows<std::uint16_t>(Mat<std::uint16_t>, Vec<std::int64_t>, Vec<std::int64_t>, Vec<std::int64_t>,
                                     Vec<double>, std::optional<Vec<double>>, std::uint64_t, Vec<std::int64_t>,
                                     std::int64_t, double, double, Vec<Bool8>, double, std::int64_t, std::int64_t, double);

}  // namespace vardelmoss::growing
