#include "growing/histogram_rows.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "growing/histogram.hpp"
#include "growing/histogram_many.hpp"
#include "growing/histogram_slots.hpp"
#include "growing/layout.hpp"
#include "growing/split_many.hpp"
#include "pool/isa.hpp"
#include "pool/pool.hpp"

#if VARDELMOSS_X86
#include <immintrin.h>
#endif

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
  const Layout* layout;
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
      check_index(node.layout->bins_name(), node.codes[r * node.n_features + f],
                  node.layout->bins(f));
      if (!node.unit) check_index("hess", r, node.hess.len);
    }
  }
  fail("histogram scan failed without a failing index");
}

// Adds features [first, first + width) of every node row, in row order, to
// `acc`, which holds their slots as the layout places them. Returns false at
// the first row or code that fails its test, having added nothing of that
// row. Codes need a test only when some feature's bins leave a value of
// their type out of range; hessians are read unless they are all 1.
// With kWhole (uint8 codes only), `acc` instead gives every feature 256
// slots, one per value of a byte: any code lands in its own feature's, so
// none is tested, and the caller finds a code past its feature's bins in
// the slots beyond them.
template <class Slots, bool kTestCodes, bool kUnit, std::uint64_t kWidth, class Code, bool kWhole = false>
[[gnu::always_inline]] inline bool accumulate(const RowNode<Code>& node, std::uint64_t first,
                                              std::uint64_t runtime_width,
                                              typename Slots::Entry* acc) {
  // A span's width known at compile time (kWidth > 0) unrolls the
  // per-feature loops and keeps their offsets in registers: on data with
  // few columns that per-row overhead, not the adds, bounded the pass.
  const std::uint64_t width = kWidth > 0 ? kWidth : runtime_width;
  const std::uint64_t row_limit = node.row_limit();
  const std::uint64_t n = node.rows.len;
  const std::uint64_t stride = node.n_features;
  const std::uint64_t* start = node.layout->start.data() + first;
  constexpr std::uint64_t kHeld = kWidth > 0 ? kWidth : 1;
  std::uint64_t held_offset[kHeld], held_bins[kHeld];
  if constexpr (kWidth > 0) {
    for (std::uint64_t k = 0; k < kWidth; ++k) {
      held_offset[k] = start[k] - start[0];
      held_bins[k] = start[k + 1] - start[k];
    }
  }
  // A test per code cost a fifth of a regression fit (every feature of
  // fewer than 256 bins needs one), so uint8 codes are tested 16 at a time
  // against their features' last codes; lanes past the span hold 255, which
  // every code passes.
  constexpr bool kVectorTest = VARDELMOSS_X86 && kTestCodes && sizeof(Code) == 1;
  constexpr std::uint64_t kLanes = 16, kMaxChunks = 64;
  const std::uint64_t chunks = (width + kLanes - 1) / kLanes;
  alignas(16) std::uint8_t last_code[kVectorTest ? kMaxChunks * kLanes : 1];
  const bool vector_test = kVectorTest && chunks <= kMaxChunks;  // wider spans test code by code
  if (vector_test) {
    std::memset(last_code, 0xFF, chunks * kLanes);
    for (std::uint64_t k = 0; k < width; ++k)
      last_code[k] = static_cast<std::uint8_t>(std::min<std::uint64_t>(start[k + 1] - start[k] - 1, 255));
  }
  // A row's chunks may reach past its codes into the next row's, never past
  // the matrix: the last rows' tails are tested code by code.
  [[maybe_unused]] const std::uint64_t matrix_codes = node.n_rows * stride;
  const auto offset = [&](std::uint64_t k) {
    return kWhole ? k * 256 : kWidth > 0 ? held_offset[k] : start[k] - start[0];
  };
  const auto bins = [&](std::uint64_t k) { return kWidth > 0 ? held_bins[k] : start[k + 1] - start[k]; };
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
    if constexpr (kVectorTest) {
#if VARDELMOSS_X86
      int bad = 0;
      if (vector_test && r * stride + first + chunks * kLanes <= matrix_codes) [[likely]] {
        for (std::uint64_t j = 0; j < chunks; ++j) {
          const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(last_code + j * kLanes));
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j * kLanes));
          bad |= _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, last), last)) ^ 0xFFFF;
        }
      } else {
        for (std::uint64_t k = 0; k < width; ++k) bad |= c[k] >= bins(k);
      }
      if (bad) [[unlikely]] return false;
#endif
    } else if constexpr (kTestCodes) {
      bool bad = false;
#pragma GCC unroll 8
      for (std::uint64_t k = 0; k < width; ++k) bad |= c[k] >= bins(k);
      if (bad) [[unlikely]] return false;
    }
#pragma GCC unroll 8
    for (std::uint64_t k = 0; k < width; ++k)
      Slots::add(acc + (offset(k) + c[k]) * Slots::kPerBin, g, h);
  }
  return true;
}

// The pass for a span of `width` features: compiled for that width up to 8.
template <class Slots, bool kTestCodes, bool kUnit, bool kWhole = false, class Code>
bool accumulate_width(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width,
                      typename Slots::Entry* acc) {
  switch (width) {
    case 1: return accumulate<Slots, kTestCodes, kUnit, 1, Code, kWhole>(node, first, width, acc);
    case 2: return accumulate<Slots, kTestCodes, kUnit, 2, Code, kWhole>(node, first, width, acc);
    case 3: return accumulate<Slots, kTestCodes, kUnit, 3, Code, kWhole>(node, first, width, acc);
    case 4: return accumulate<Slots, kTestCodes, kUnit, 4, Code, kWhole>(node, first, width, acc);
    case 5: return accumulate<Slots, kTestCodes, kUnit, 5, Code, kWhole>(node, first, width, acc);
    case 6: return accumulate<Slots, kTestCodes, kUnit, 6, Code, kWhole>(node, first, width, acc);
    case 7: return accumulate<Slots, kTestCodes, kUnit, 7, Code, kWhole>(node, first, width, acc);
    case 8: return accumulate<Slots, kTestCodes, kUnit, 8, Code, kWhole>(node, first, width, acc);
    default: return accumulate<Slots, kTestCodes, kUnit, 0, Code, kWhole>(node, first, width, acc);
  }
}

// Whether some feature of the span has fewer slots than its codes' type
// has values, so that its codes need a test.
template <class Code>
bool span_needs_test(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width) {
  bool test = false;
  for (std::uint64_t k = first; k < first + width; ++k)
    test |= node.layout->bins(k) <= std::numeric_limits<Code>::max();
  return test;
}

// Every pass a span can take, chosen once per span: where slots live
// (Slots, and with `whole` 256 of them per feature), whether codes need
// their test, whether hessians are all 1, and the span's width.
template <class Slots, bool kUnit, class Code>
bool accumulate_any(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width,
                    typename Slots::Entry* acc, bool whole = false) {
  if constexpr (sizeof(Code) == 1)
    if (whole) return accumulate_width<Slots, false, kUnit, true>(node, first, width, acc);
  return span_needs_test(node, first, width) ? accumulate_width<Slots, true, kUnit>(node, first, width, acc)
                                             : accumulate_width<Slots, false, kUnit>(node, first, width, acc);
}

// The padded slots' 256-bit adds need AVX; without it they would split in
// two and save nothing, so elsewhere the layout is never chosen.
template <class Code>
#if VARDELMOSS_X86
[[gnu::target("avx2")]]
#endif
bool accumulate_padded(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width,
                       PaddedSlots::Entry* scratch, bool whole) {
  return accumulate_any<PaddedSlots, false>(node, first, width, scratch, whole);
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

// copy_out from a scratch of 256 slots per feature (accumulate's kWhole):
// each feature's own slots, once the slots past them are found empty. A
// row there had a code past its feature's bins: false, and nothing valid.
template <class Entry>
bool copy_out_whole(const Entry* scratch, double* to, const Layout& layout, std::uint64_t first,
                    std::uint64_t width, bool unit) {
  const std::size_t count = unit ? 1 : 2;
  for (std::uint64_t k = 0; k < width; ++k) {
    const Entry* from = scratch + k * 256;
    const std::uint64_t bins = layout.bins(first + k);
    for (std::uint64_t b = bins; b < 256; ++b)
      if (from[b][count] != 0.0) return false;
    copy_out(from, to + layout.slots(first, first + k) * 3, bins, unit);
  }
  return true;
}

// One unit of work: features [first, first + width) over all node rows.
template <class Code>
void build_span(const RowNode<Code>& node, std::uint64_t first, std::uint64_t width) {
  const std::uint64_t slots = node.layout->slots(first, first + width);
  double* hist = node.hist + node.layout->start[first] * 3;
  // Zeroing and copying out a scratch pays only on nodes with enough rows.
  const bool scratch_pays = saturating_mul(node.rows.len, width) >= kPaddedRowsPerBin * slots;
  // Where byte codes need a test, a node of enough rows for 256 slots a
  // feature takes them in its scratch instead: one test per code costs
  // more than zeroing and scanning the slots no code should reach.
  const bool whole = sizeof(Code) == 1 && node.rows.len >= kPaddedRowsPerBin * 256 &&
                     width * 256 <= kMaxScratchBytes / sizeof(PaddedSlots::Entry) &&
                     span_needs_test(node, first, width);
  bool ok;
  if (node.unit) {
    Scratch<UnitSlots::Entry> scratch;
    if (whole) scratch = zeroed_scratch<UnitSlots::Entry>(width * 256);
    else if (scratch_pays) scratch = zeroed_scratch<UnitSlots::Entry>(slots);
    if (scratch) {
      ok = accumulate_any<UnitSlots, true>(node, first, width, scratch.get(), whole);
      if (ok) ok = whole ? copy_out_whole(scratch.get(), hist, *node.layout, first, width, true)
                         : (copy_out(scratch.get(), hist, slots, true), true);
    } else {
      ok = accumulate_any<UnitDirectSlots, true>(node, first, width, hist);
      if (ok) UnitDirectSlots::fill_counts(hist, slots);
    }
  } else {
    Scratch<> scratch;
    const bool padded = pool::isa_allows(pool::Isa::avx2);
    if (padded && whole) scratch = zeroed_scratch(width * 256);
    else if (padded && scratch_pays) scratch = zeroed_scratch(slots);
    if (scratch) {
      ok = accumulate_padded(node, first, width, scratch.get(), whole);
      if (ok) ok = whole ? copy_out_whole(scratch.get(), hist, *node.layout, first, width, false)
                         : (copy_out(scratch.get(), hist, slots, false), true);
    } else {
      ok = accumulate_any<DirectSlots, false>(node, first, width, hist);
    }
  }
  if (!ok) diagnose(node, first, first + width);
}

// The widest span from feature `first` of at most `max_features` features
// whose slots a padded scratch in L2 holds (never less than one feature).
std::uint64_t span_from(const Layout& layout, std::uint64_t first, std::uint64_t max_features) {
  constexpr std::uint64_t kMaxSlots = kMaxScratchBytes / sizeof(PaddedSlots::Entry);
  const std::uint64_t last = std::min(layout.n_features(), first + std::max<std::uint64_t>(max_features, 1));
  std::uint64_t end = first + 1;
  while (end < last && layout.slots(first, end + 1) <= kMaxSlots) ++end;
  return end - first;
}

template <class Code>
void fill_node(Mat<Code> codes, Vec<std::int64_t> rows, Vec<double> grad,
               std::optional<Vec<double>> hess, const Layout& layout, double* hist) {
  const RowNode<Code> node{codes.data, codes.rows, codes.cols, rows, grad,
                     hess.value_or(Vec<double>{}), !hess, &layout, hist};
  const std::uint64_t n_features = codes.cols;
  // Spans as wide as a padded scratch in L2 holds: every feature of a row
  // is added while its codes are in cache.
  if (!histograms_use_pool(n_features, rows.len)) {
    // Spans in ascending feature order: a failing span holds the first
    // failure of the feature-by-feature scan, every earlier one having
    // passed all of its tests.
    for (std::uint64_t f = 0, width = 0; f < n_features; f += width) {
      width = span_from(layout, f, n_features);
      build_span(node, f, width);
    }
    return;
  }
  // A large node is split by features, one span per thread: each thread
  // reads every row's codes but adds only its own features' slots.
  const std::uint64_t threads = std::max<std::uint64_t>(pool::thread_count(), 1);
  const std::uint64_t per_thread = (n_features + threads - 1) / threads;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (std::uint64_t f = 0, width = 0; f < n_features; f += width) {
    width = span_from(layout, f, per_thread);
    spans.emplace_back(f, width);
  }
  pool::parallel_for(spans.size(), [&](std::size_t item) {
    build_span(node, spans[item].first, spans[item].second);
  });
}

}  // namespace

template <class Code>
std::pair<std::vector<Array<double, 2>>, std::vector<TrainerSplit>> build_histograms_rows(
    Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Vec<double> grad, std::optional<Vec<double>> hess,
    Vec<std::int64_t> n_bins_per_feature, std::int64_t min_samples_leaf,
    double l2, double min_hessian, Vec<Bool8> categorical_mask, double cat_smooth, std::int64_t min_data_per_group,
    std::int64_t max_cat_threshold, double category_cost) {
  codes.require_contiguous("row-major codes must be C-contiguous");
  check_ranges(starts, ends, rows.len);
  const SplitParams params{n_bins_per_feature, min_samples_leaf, l2, min_hessian,
                           categorical_mask, cat_smooth, min_data_per_group,
                           max_cat_threshold, checked_cost(category_cost)};
  const Layout layout = Layout::ragged(n_bins_per_feature);
  const std::uint64_t n_features = codes.cols;
  if (layout.n_features() != n_features)
    fail("n_bins_per_feature has " + std::to_string(layout.n_features()) + " entries; codes has " +
         std::to_string(n_features) + " features");
  std::vector<TrainerSplit> splits(starts.len);
  auto histograms = build_level(
      rows, starts, ends, n_features, layout.slots(), codes.rows, "codes has no rows (n_rows is 0)",
      [&](std::uint64_t i, Vec<std::int64_t> node, double* hist) {
        fill_node(codes, node, grad, hess, layout, hist);
        const Mat<double> view{hist, layout.slots(), 3, 3, 1};
        splits[i] = find_trainer_split(view, layout, params);
      });
  return {shaped(std::move(histograms), std::array<std::uint64_t, 2>{layout.slots(), 3}),
          std::move(splits)};
}

template std::pair<std::vector<Array<double, 2>>, std::vector<TrainerSplit>>
build_histograms_rows<std::uint8_t>(Mat<std::uint8_t>, Vec<std::int64_t>, Vec<std::int64_t>, Vec<std::int64_t>,
                                    Vec<double>, std::optional<Vec<double>>, Vec<std::int64_t>,
                                    std::int64_t, double, double, Vec<Bool8>, double, std::int64_t, std::int64_t, double);
template std::pair<std::vector<Array<double, 2>>, std::vector<TrainerSplit>>
build_histograms_rows<std::uint16_t>(Mat<std::uint16_t>, Vec<std::int64_t>, Vec<std::int64_t>, Vec<std::int64_t>,
                                     Vec<double>, std::optional<Vec<double>>, Vec<std::int64_t>,
                                     std::int64_t, double, double, Vec<Bool8>, double, std::int64_t, std::int64_t, double);

}  // namespace vardelmoss::growing
