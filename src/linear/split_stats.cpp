#include "linear/split_stats.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "growing/histogram.hpp"
#include "growing/histogram_many.hpp"
#include "growing/histogram_slots.hpp"
#include "linear/gram_runs.hpp"
#include "pool/isa.hpp"
#include "pool/pool.hpp"

namespace vardelmoss::linear {

GroupStarts check_group_starts(Vec<std::int64_t> group_starts, std::uint64_t n_features, std::uint64_t most) {
  if (group_starts.len != n_features + 1)
    fail("group_starts has " + std::to_string(group_starts.len) + " entries, not one per feature and one more (" +
         std::to_string(n_features + 1) + ")");
  if (group_starts[0] != 0) fail("group_starts[0] is " + std::to_string(group_starts[0]) + ", not 0");
  GroupStarts out;
  out.at.assign(n_features + 1, 0);
  std::vector<std::uint64_t>& at = out.at;
  for (std::uint64_t f = 0; f < n_features; ++f) {
    // group_starts[f] is at[f], small: the bounds cannot overflow where a
    // difference with an arbitrary next entry could.
    const auto start = static_cast<std::int64_t>(at[f]);
    const std::int64_t next = group_starts[f + 1];
    if (next < start + 1 || next > start + static_cast<std::int64_t>(most))
      fail("group_starts[" + std::to_string(f + 1) + "] = " + std::to_string(next) + " gives feature " +
           std::to_string(f) + " not 1 to " + std::to_string(most) + " groups (group_starts[" + std::to_string(f) +
           "] = " + std::to_string(start) + ")");
    at[f + 1] = static_cast<std::uint64_t>(next);
    out.most = std::max(out.most, at[f + 1] - at[f]);
  }
  return out;
}

namespace {

// As in the gradient histograms: a deep node's rows lie far apart, and their
// cache misses overlap only when requested early.
constexpr std::uint64_t kAhead = 8;

template <class Code>
struct Node {
  Mat<Code> codes;
  Mat<std::uint8_t> groups;
  Mat<double> z;
  Vec<std::int64_t> rows;
  Vec<double> grad, hess;  // hess is not read when `unit`
  bool unit;
  bool gradient_only;  // the terms g and g z_j alone (hess is not read)
  // Feature f's groups are slots group_start[f] .. group_start[f + 1] - 1
  // of hist; n_groups is the most any feature has.
  const std::uint64_t* group_start;
  std::uint64_t n_groups, cells;
  double* hist;

  std::uint64_t groups_of(std::uint64_t f) const { return group_start[f + 1] - group_start[f]; }
  // The slots of features [first, last).
  std::uint64_t slots_of(std::uint64_t first, std::uint64_t last) const {
    return group_start[last] - group_start[first];
  }

  std::uint64_t row_limit() const {
    std::uint64_t limit = std::min({codes.rows, grad.len, z.rows});
    return unit || gradient_only ? limit : std::min(limit, hess.len);
  }
};

// The first failure of the documented row-by-row scan of a node, which runs
// only once a pass has met one, so it always throws.
template <class Code>
[[noreturn]] VARDELMOSS_COLD void diagnose(const Node<Code>& node) {
  for (std::uint64_t i = 0; i < node.rows.len; ++i) {
    const auto r = static_cast<std::uint64_t>(node.rows[i]);
    check_index("codes rows", r, node.codes.rows);
    check_index("grad", r, node.grad.len);
    check_index("z rows", r, node.z.rows);
    if (!node.unit && !node.gradient_only) check_index("hess", r, node.hess.len);
    for (std::uint64_t f = 0; f < node.codes.cols; ++f)
      check_index("groups columns", node.codes.data[r * node.codes.cols + f], node.groups.cols);
  }
  fail("linear histogram scan failed without a failing index");
}

// The terms one row adds to its slot of every feature, in the documented
// order; h z_j is formed once and reused by the upper triangle.
[[gnu::always_inline]] inline void row_terms(const double* zr, std::uint64_t d, double g, double h, double* t) {
  t[0] = 1.0;
  t[1] = g;
  t[2] = h;
  double* hz = t + 3;
  double* gz = hz + d;
  double* gram = gz + d;
  for (std::uint64_t j = 0; j < d; ++j) {
    hz[j] = h * zr[j];
    gz[j] = g * zr[j];
  }
  for (std::uint64_t j = 0; j < d; ++j)
    for (std::uint64_t m = j; m < d; ++m) *gram++ = hz[j] * zr[m];
}

// The gradient's terms alone: g, then g z_j (j < d).
[[gnu::always_inline]] inline void gradient_terms(const double* zr, std::uint64_t d, double g, double* t) {
  t[0] = g;
  for (std::uint64_t j = 0; j < d; ++j) t[1 + j] = g * zr[j];
}

// Node rows whose terms are formed together before any is added.
constexpr std::uint64_t kChunkRows = 512;
// Cells are added four at a time: padded to a multiple of four and aligned
// to 32 bytes, no 256-bit store of a slot crosses a cache line.
constexpr std::uint64_t kLane = 4;
// Zeroing a padded copy of the slots and copying it out costs about as
// much as the split stores it saves on this many rows per group.
constexpr std::uint64_t kPaddedRowsPerGroup = 16;

using Doubles = std::unique_ptr<double[], growing::slots::FreeDeleter>;

// `n` zeroed doubles aligned to 32 bytes (n a multiple of four), or null.
Doubles aligned_zeros(std::uint64_t n) {
  const auto bytes = static_cast<std::size_t>(n * sizeof(double));
  void* p = std::aligned_alloc(kLane * sizeof(double), bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return Doubles(static_cast<double*>(p));
}

// Whether a code can lie past the groups' table: not where the table has a
// column for every value of the code's type.
template <class Code>
bool codes_need_test(const Node<Code>& node) {
  return node.groups.cols <= std::numeric_limits<Code>::max();
}

// Row i of the node, for features [first, last): fetches the row kDistance
// places on early (its codes and z; with kGradients its gradient and
// hessian too), tests it, and writes its groups to groups_out[(f - first) *
// stride]. With `counts`, it also counts each feature's group g at
// counts[(f - first) * (n_groups + 1) + g + 1]. Returns the row, or kNoRow
// where it fails a test.
constexpr std::uint64_t kNoRow = ~std::uint64_t{0};
template <std::uint64_t kDistance, bool kGradients, class Code>
[[gnu::always_inline]] inline std::uint64_t take_row(const Node<Code>& node, std::uint64_t i,
                                                     std::uint64_t limit, std::uint64_t first,
                                                     std::uint64_t last, std::uint8_t* groups_out,
                                                     std::uint64_t stride, bool test_codes,
                                                     std::uint32_t* counts = nullptr) {
  const std::uint64_t n_features = node.codes.cols, n_bins = node.groups.cols;
  if (i + kDistance < node.rows.len) {
    const auto ahead = static_cast<std::uint64_t>(node.rows[i + kDistance]);
    if (ahead < limit) {
      // A row's codes or z may straddle two cache lines: both ends are fetched.
      const Code* c = node.codes.data + ahead * n_features;
      __builtin_prefetch(c + first);
      if (last > first) __builtin_prefetch(c + (last - 1));
      const double* zr = node.z.data + ahead * node.z.cols;
      __builtin_prefetch(zr);
      if (node.z.cols > 0) __builtin_prefetch(zr + (node.z.cols - 1));
      if constexpr (kGradients) {
        const auto at = static_cast<std::int64_t>(ahead);  // below both lengths (row_limit)
        __builtin_prefetch(node.grad.data + at * node.grad.stride);
        if (!node.unit && !node.gradient_only) __builtin_prefetch(node.hess.data + at * node.hess.stride);
      }
    }
  }
  const auto r = static_cast<std::uint64_t>(node.rows[i]);
  if (r >= limit) [[unlikely]] return kNoRow;
  const Code* c = node.codes.data + r * n_features;
  if (test_codes) {
    // A maximum vectorises where a running "or" of comparisons does not.
    Code top = 0;
    for (std::uint64_t f = first; f < last; ++f) top = std::max(top, c[f]);
    if (top >= n_bins) [[unlikely]] return kNoRow;
  }
  if (counts != nullptr) {
    // Counted here, a feature's consecutive rows are a whole row of
    // features apart, so their increments do not wait on each other.
    const std::uint64_t pitch = node.n_groups + 1;
    for (std::uint64_t f = first; f < last; ++f) {
      const std::uint8_t g = node.groups.data[f * n_bins + c[f]];
      groups_out[(f - first) * stride] = g;
      ++counts[(f - first) * pitch + g + 1];
    }
  } else {
    for (std::uint64_t f = first; f < last; ++f)
      groups_out[(f - first) * stride] = node.groups.data[f * n_bins + c[f]];
  }
  return r;
}

// Adds features [first, last) of every node row, in row order, to `slots`
// (the features' slots from feature first's, `stride` doubles each). Returns false at the first
// chunk of rows that holds one failing a test, having added nothing of
// that chunk.
//
// A node's slots (every feature's groups x cells doubles, most of a
// megabyte at d = 8) do not fit in the L2 cache, so adding a row to every
// feature's slot in turn would wait on the L3 cache for each. The rows come in chunks
// instead: their terms (a chunk's fit in L2) and groups are formed first,
// then each feature adds the whole chunk, its own slots (groups x cells)
// staying in L1. Each slot still adds the node's rows in their order.
template <class Code>
[[gnu::always_inline]] inline bool accumulate_rows(const Node<Code>& node, std::uint64_t first,
                                                   std::uint64_t last, double* slots,
                                                   std::uint64_t stride) {
  const std::uint64_t limit = node.row_limit();
  const std::uint64_t d = node.z.cols, cells = node.cells, width = last - first;
  const std::uint64_t pitch = (cells + kLane - 1) / kLane * kLane;
  Doubles aligned = aligned_zeros(kChunkRows * pitch);
  std::vector<double> unaligned(aligned ? 0 : kChunkRows * pitch);
  double* const terms = aligned ? aligned.get() : unaligned.data();
  std::vector<std::uint8_t> chunk_groups(kChunkRows * width);  // feature-major
  const bool test_codes = codes_need_test(node);
  for (std::uint64_t begin = 0; begin < node.rows.len; begin += kChunkRows) {
    const std::uint64_t end = std::min(begin + kChunkRows, node.rows.len);
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint64_t r = take_row<kAhead, false>(node, i, limit, first, last,
                                                      chunk_groups.data() + (i - begin), kChunkRows, test_codes);
      if (r == kNoRow) [[unlikely]] return false;
      if (node.gradient_only) {
        gradient_terms(node.z.data + r * d, d, node.grad[r], terms + (i - begin) * pitch);
      } else {
        row_terms(node.z.data + r * d, d, node.grad[r], node.unit ? 1.0 : node.hess[r],
                  terms + (i - begin) * pitch);
      }
    }
    // Padded slots take the terms' zero padding too: whole vectors, no tail.
    const std::uint64_t span = stride == pitch ? pitch : cells;
    for (std::uint64_t f = 0; f < width; ++f) {
      double* const base = slots + (node.group_start[first + f] - node.group_start[first]) * stride;
      const std::uint8_t* const own = chunk_groups.data() + f * kChunkRows;
      for (std::uint64_t k = 0; k < end - begin; ++k) {
        double* __restrict slot = base + own[k] * stride;
        const double* __restrict t = terms + k * pitch;
        // Independent outputs: the one loop here that vectorises.
        for (std::uint64_t s = 0; s < span; ++s) slot[s] += t[s];
      }
    }
  }
  return true;
}

// The same into a padded, aligned copy of the features' slots, copied out
// at the end, where the node has rows enough to pay for it.
template <class Code>
[[gnu::always_inline]] inline bool accumulate_span(const Node<Code>& node, std::uint64_t first,
                                                   std::uint64_t last) {
  const std::uint64_t cells = node.cells, width = last - first;
  double* const out = node.hist + node.group_start[first] * cells;
  const std::uint64_t pitch = (cells + kLane - 1) / kLane * kLane;
  const std::uint64_t n_slots = node.slots_of(first, last);
  Doubles padded = node.rows.len * width >= kPaddedRowsPerGroup * n_slots ? aligned_zeros(n_slots * pitch)
                                                                         : nullptr;
  if (!padded) {
    std::memset(out, 0, static_cast<std::size_t>(n_slots * cells) * sizeof(double));
    return accumulate_rows(node, first, last, out, cells);
  }
  if (!accumulate_rows(node, first, last, padded.get(), pitch)) return false;
  for (std::uint64_t slot = 0; slot < n_slots; ++slot)
    std::memcpy(out + slot * cells, padded.get() + slot * pitch, cells * sizeof(double));
  return true;
}

// The adds are most of the work and independent across a slot's cells, so
// they run four to a 256-bit register where the CPU has them; the sums are
// the same adds in the same order either way.
#if VARDELMOSS_X86
template <class Code>
[[gnu::target("avx2")]] bool accumulate_avx2(const Node<Code>& node, std::uint64_t first,
                                              std::uint64_t last) {
  return accumulate_span(node, first, last);
}

// How far ahead the register path fetches a row: its rows go faster than
// the plain pass's, so the fetches must start earlier.
constexpr std::uint64_t kRunAhead = 16;
// Rows a chunk of the register path holds: longer runs per group, while
// its z and h z stay in the L2 cache.
constexpr std::uint64_t kRunChunkRows = 1024;
// A run's slot is read and written once, whatever its length: with fewer
// rows than this per group the plain pass is faster.
constexpr std::uint64_t kRunRowsPerGroup = 4;

// The register path, compiled once per instruction set: each region enables
// its set for everything it defines, so the passes inline throughout.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace on_avx512 {
using S = gram_runs::Avx512;
#include "linear/gram_runs.inc"
}  // namespace on_avx512
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace on_avx2 {
using S = gram_runs::Avx2;
#include "linear/gram_runs.inc"
}  // namespace on_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

template <class Code>
bool accumulate(const Node<Code>& node, std::uint64_t first, std::uint64_t last) {
#if VARDELMOSS_X86
  const std::uint64_t d = node.z.cols;
  // The gradient's cells alone (1 + d a slot) go the plain pass: its
  // whole-vector adds beat the runs' sorting at so few cells.
  if (d >= 1 && d <= gram_runs::kMaxDims && !node.gradient_only &&
      node.rows.len * (last - first) >= kRunRowsPerGroup * node.slots_of(first, last)) {
    if (pool::isa_allows(pool::Isa::avx512)) return on_avx512::accumulate_runs_any(node, first, last);
    if (pool::isa_allows(pool::Isa::avx2)) return on_avx2::accumulate_runs_any(node, first, last);
  }
  if (pool::isa_allows(pool::Isa::avx2)) return accumulate_avx2(node, first, last);
#endif
  return accumulate_span(node, first, last);
}

template <class Code>
void fill_node(const Node<Code>& node) {
  const std::uint64_t n_features = node.codes.cols;
  bool ok = true;
  if (!growing::histograms_use_pool(saturating_mul(n_features, node.cells / 3 + 1), node.rows.len)) {
    ok = accumulate(node, 0, n_features);
  } else {
    // A large node is split by features, one span per thread: each thread
    // forms every row's terms but adds only its own features' slots.
    const std::uint64_t threads = std::max<std::uint64_t>(pool::thread_count(), 1);
    const std::uint64_t span = std::max<std::uint64_t>((n_features + threads - 1) / threads, 1);
    const std::uint64_t items = (n_features + span - 1) / span;
    std::vector<char> passed(items, 1);
    pool::parallel_for(items, [&](std::size_t item) {
      const std::uint64_t first = item * span;
      passed[item] = accumulate(node, first, std::min(first + span, n_features));
    });
    ok = std::all_of(passed.begin(), passed.end(), [](char p) { return p != 0; });
  }
  if (!ok) diagnose(node);
}

}  // namespace

namespace {

// The tests both entry points make before any row; returns where the
// features' groups start.
template <class Code>
GroupStarts check_level(Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
                        Vec<std::int64_t> ends, Mat<std::uint8_t> groups, Vec<std::int64_t> group_starts,
                        Mat<double> z) {
  codes.require_contiguous("row-major codes must be C-contiguous");
  growing::check_ranges(starts, ends, rows.len);
  groups.require_contiguous("groups must be C-contiguous");
  if (groups.rows != codes.cols)
    fail("groups has " + std::to_string(groups.rows) + " rows, not one per feature of codes (" +
         std::to_string(codes.cols) + ")");
  if (groups.cols == 0) fail("groups has no columns: it needs one per code");
  GroupStarts out = check_group_starts(group_starts, codes.cols, kMostGroups);
  for (std::uint64_t k = 0; k < groups.size(); ++k) {
    const std::uint64_t f = k / groups.cols, n = out.at[f + 1] - out.at[f];
    if (groups.data[k] >= n) [[unlikely]]
      fail("groups[" + std::to_string(f) + ", " + std::to_string(k % groups.cols) + "] = " +
           std::to_string(groups.data[k]) + " is not below feature " + std::to_string(f) +
           "'s number of groups (" + std::to_string(n) + ")");
  }
  z.require_contiguous("z must be C-contiguous");
  return out;
}

}  // namespace

template <class Code>
std::vector<Array<double, 2>> linear_histograms_rows(
    Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Mat<std::uint8_t> groups, Vec<std::int64_t> group_starts, Mat<double> z,
    Vec<double> grad, std::optional<Vec<double>> hess) {
  const GroupStarts at = check_level(codes, rows, starts, ends, groups, group_starts, z);
  const std::uint64_t d = z.cols, n_slots = at.at.back();
  const std::uint64_t cells = checked_add(checked_add(3, checked_mul(2, d)),
                                          checked_mul(d, checked_add(d, 1)) / 2);
  const Vec<double> unit_hess{};
  return growing::shaped(growing::build_level(
      rows, starts, ends, codes.cols, n_slots, codes.rows, "codes has no rows (n_rows is 0)",
      [&](std::uint64_t, Vec<std::int64_t> node_rows, double* hist) {
        fill_node(Node<Code>{codes, groups, z, node_rows, grad, hess.value_or(unit_hess), !hess, false,
                             at.at.data(), at.most, cells, hist});
      },
      cells, cells / 3 + 1, /*fill_zeroes=*/true),
      std::array<std::uint64_t, 2>{n_slots, cells});
}

template <class Code>
std::vector<Array<double, 2>> linear_gradient_histograms_rows(
    Mat<Code> codes, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Mat<std::uint8_t> groups, Vec<std::int64_t> group_starts, Mat<double> z,
    Vec<double> grad) {
  const GroupStarts at = check_level(codes, rows, starts, ends, groups, group_starts, z);
  const std::uint64_t n_slots = at.at.back();
  const std::uint64_t cells = checked_add(1, z.cols);
  return growing::shaped(growing::build_level(
      rows, starts, ends, codes.cols, n_slots, codes.rows, "codes has no rows (n_rows is 0)",
      [&](std::uint64_t, Vec<std::int64_t> node_rows, double* hist) {
        fill_node(Node<Code>{codes, groups, z, node_rows, grad, Vec<double>{}, true, true, at.at.data(),
                             at.most, cells, hist});
      },
      cells, cells / 3 + 1, /*fill_zeroes=*/true),
      std::array<std::uint64_t, 2>{n_slots, cells});
}

template std::vector<Array<double, 2>> linear_histograms_rows<std::uint8_t>(
    Mat<std::uint8_t>, Vec<std::int64_t>, Vec<std::int64_t>, Vec<std::int64_t>, Mat<std::uint8_t>, Vec<std::int64_t>,
    Mat<double>, Vec<double>, std::optional<Vec<double>>);
template std::vector<Array<double, 2>> linear_histograms_rows<std::uint16_t>(
    Mat<std::uint16_t>, Vec<std::int64_t>, Vec<std::int64_t>, Vec<std::int64_t>, Mat<std::uint8_t>, Vec<std::int64_t>,
    Mat<double>, Vec<double>, std::optional<Vec<double>>);

}  // namespace vardelmoss::linear

namespace vardelmoss::linear {
template std::vector<Array<double, 2>> linear_gradient_histograms_rows<std::uint8_t>(
    Mat<std::uint8_t>, Vec<std::int64_t>, Vec<std::int64_t>, Vec<std::int64_t>, Mat<std::uint8_t>, Vec<std::int64_t>,
    Mat<double>, Vec<double>);
template std::vector<Array<double, 2>> linear_gradient_histograms_rows<std::uint16_t>(
    Mat<std::uint16_t>, Vec<std::int64_t>, Vec<std::int64_t>, Vec<std::int64_t>, Mat<std::uint8_t>, Vec<std::int64_t>,
    Mat<double>, Vec<double>);
}  // namespace vardelmoss::linear
