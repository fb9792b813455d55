#include "growing/partition_level.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "growing/partition.hpp"
#include "pool/pool.hpp"

namespace vardelmoss::growing {
namespace {

// Rows of a level below which one thread routes every node: handing nodes
// to the pool costs more than routing this many rows.
constexpr std::uint64_t kParallelRows = 32768;

// How many node rows ahead a row's code is requested: a deep node's rows lie
// far apart, and each code read is a cache miss of its own.
constexpr std::uint64_t kAhead = 16;

[[noreturn]] VARDELMOSS_COLD void fail_length(const char* name, std::uint64_t len,
                                              std::uint64_t n_nodes) {
  fail(std::string(name) + " has length " + std::to_string(len) + ", not the " +
       std::to_string(n_nodes) + " of starts");
}

[[noreturn]] VARDELMOSS_COLD void fail_node(std::uint64_t i, const std::string& what) {
  fail("node " + std::to_string(i) + ": " + what);
}

struct Level {
  Mat<std::uint16_t> binned;
  Vec<std::int64_t> rows, starts, ends, features, bins, missing_bins;
  Vec<Bool8> missing_left, categorical;
  Vec<std::int64_t> left_categories, category_offsets;
};

void check_arguments(const Level& a) {
  a.binned.require_contiguous("feature-major binned must be C-contiguous");
  const std::uint64_t n = a.starts.len;
  if (a.ends.len != n) fail_length("ends", a.ends.len, n);
  if (a.features.len != n) fail_length("features", a.features.len, n);
  if (a.bins.len != n) fail_length("bins", a.bins.len, n);
  if (a.missing_bins.len != n) fail_length("missing_bins", a.missing_bins.len, n);
  if (a.missing_left.len != n) fail_length("missing_left", a.missing_left.len, n);
  if (a.categorical.len != n) fail_length("categorical", a.categorical.len, n);
  if (a.category_offsets.len != n + 1)
    fail("category_offsets has length " + std::to_string(a.category_offsets.len) +
         ", not n_nodes + 1 = " + std::to_string(n + 1));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::int64_t s = a.starts[i], e = a.ends[i];
    if (s < 0 || e < s || static_cast<std::uint64_t>(e) > a.rows.len) [[unlikely]]
      fail_node(i, "rows[" + std::to_string(s) + ":" + std::to_string(e) +
                       "] is not a range inside the " + std::to_string(a.rows.len) +
                       " rows");
    const auto f = static_cast<std::uint64_t>(a.features[i]);
    if (f >= a.binned.rows) [[unlikely]]
      fail_node(i, "feature " + std::to_string(a.features[i]) + " is not below the " +
                       std::to_string(a.binned.rows) + " features of binned");
    const std::int64_t m = a.missing_bins[i];
    if (m < 0 || m > 65535) [[unlikely]]
      fail_node(i, "missing bin " + std::to_string(m) + " is outside 0..65535");
    const std::int64_t c0 = a.category_offsets[i], c1 = a.category_offsets[i + 1];
    if (c0 < 0 || c1 < c0 || static_cast<std::uint64_t>(c1) > a.left_categories.len)
        [[unlikely]]
      fail_node(i, "left_categories[" + std::to_string(c0) + ":" + std::to_string(c1) +
                       "] is not a range inside the " +
                       std::to_string(a.left_categories.len) + " left categories");
  }
}

// Routes node i into out[0 .. len): left rows from the front, right rows
// from the back, whose run is then reversed into row order. Each index is
// written at both cursors and only the chosen one advances, so a 50/50 split
// costs no mispredicted branch; the cursors never cross (they meet at the
// last row), so no write lands on a routed row.
template <bool kPrefetch, class GoesLeft>
std::uint64_t route(const std::int64_t* rows, std::uint64_t len, const std::uint16_t* codes,
                    std::uint64_t column, std::uint64_t n_rows, std::int64_t* out,
                    GoesLeft goes_left) {
  std::uint64_t n_left = 0;
  for (std::uint64_t k = 0; k < len; ++k) {
    if constexpr (kPrefetch) {
      if (k + kAhead < len) {
        const auto ahead = static_cast<std::uint64_t>(rows[k + kAhead]);
        if (ahead < n_rows) __builtin_prefetch(codes + column + ahead);
      }
    }
    const std::int64_t r = rows[k];
    check_index("binned[feature]", static_cast<std::uint64_t>(r), n_rows);
    const bool left = goes_left(codes[column + static_cast<std::uint64_t>(r)]);
    out[n_left] = r;
    out[len - 1 - (k - n_left)] = r;
    n_left += left;
  }
  std::reverse(out + n_left, out + len);
  return n_left;
}

template <class GoesLeft>
std::uint64_t route(const Level& a, std::uint64_t i, std::int64_t* out, GoesLeft goes_left) {
  const auto start = static_cast<std::uint64_t>(a.starts[i]);
  const std::uint64_t len = static_cast<std::uint64_t>(a.ends[i]) - start;
  if (len == 0) return 0;
  const std::uint64_t n_rows = a.binned.cols;
  // Offsets, not a pointer to the column: binned may have no data at all.
  const std::uint64_t column = static_cast<std::uint64_t>(a.features[i]) * n_rows;
  const std::int64_t* rows = a.rows.data + static_cast<std::int64_t>(start) * a.rows.stride;
  // A node whose rows are dense in the matrix reads its codes in order,
  // which the hardware prefetches better unasked.
  const bool sparse = saturating_mul(len, 8) < n_rows;
  if (a.rows.contiguous())
    return sparse ? route<true>(rows, len, a.binned.data, column, n_rows, out, goes_left)
                  : route<false>(rows, len, a.binned.data, column, n_rows, out, goes_left);
  // A strided rows view is rare (a caller's slice): gather it first.
  std::vector<std::int64_t> gathered(len);
  for (std::uint64_t k = 0; k < len; ++k) gathered[k] = a.rows[start + k];
  return route<true>(gathered.data(), len, a.binned.data, column, n_rows, out, goes_left);
}

// Node i by its rule, with the meaning of partition_rows: numeric codes
// compare as signed 64-bit values with the threshold; listed categories
// outside 0..missing bin are ignored, and a node row whose code is above the
// missing bin fails.
std::uint64_t route_node(const Level& a, std::uint64_t i, std::int64_t* out) {
  const auto missing = static_cast<std::uint16_t>(a.missing_bins[i]);
  const bool missing_left = static_cast<bool>(a.missing_left[i]);
  if (!static_cast<bool>(a.categorical[i])) {
    // Clamping to the code range keeps the comparison exact for every
    // signed 64-bit threshold while letting it run on 32-bit values.
    const auto threshold = static_cast<std::int32_t>(std::clamp<std::int64_t>(a.bins[i], -1, 65535));
    const auto rule = [threshold, missing, missing_left](std::uint16_t b) {
      const bool is_missing = b == missing;
      return ((std::int32_t{b} <= threshold) & !is_missing) | (is_missing & missing_left);
    };
    // The rule tabulated for the codes a byte holds (every code, when
    // there are at most 255 bins): one load per row instead of the
    // compares, which left the loop short of registers.
    std::array<std::uint8_t, 256> table;
    for (std::uint16_t b = 0; b < 256; ++b) table[b] = rule(b);
    return route(a, i, out, [&table, rule](std::uint16_t b) {
      return b < 256 ? table[b] != 0 : rule(b);
    });
  }
  const std::uint64_t table_len = std::uint64_t{missing} + 1;
  std::vector<std::uint8_t> table(table_len, 0);
  for (std::int64_t k = a.category_offsets[i]; k < a.category_offsets[i + 1]; ++k) {
    const std::int64_t c = a.left_categories[static_cast<std::uint64_t>(k)];
    if (c >= 0 && c <= missing) table[static_cast<std::size_t>(c)] = 1;
  }
  table[missing] = missing_left;  // whatever the list says
  const std::uint8_t* lut = table.data();
  return route(a, i, out, [lut, table_len](std::uint16_t b) {
    check_index("category table", b, table_len);
    return lut[b] != 0;
  });
}

}  // namespace

std::pair<Array<std::int64_t, 1>, Array<std::int64_t, 1>> partition_level(
    Mat<std::uint16_t> binned, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Vec<std::int64_t> features, Vec<std::int64_t> bins,
    Vec<std::int64_t> missing_bins, Vec<Bool8> missing_left, Vec<Bool8> categorical,
    Vec<std::int64_t> left_categories, Vec<std::int64_t> category_offsets) {
  const Level a{binned, rows, starts, ends, features, bins, missing_bins,
                missing_left, categorical, left_categories, category_offsets};
  check_arguments(a);
  const std::uint64_t n_nodes = starts.len;
  Buffer<std::int64_t> offsets = Buffer<std::int64_t>::zeros(checked_add(n_nodes, 1));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    const std::uint64_t len = static_cast<std::uint64_t>(ends[i] - starts[i]);
    total = checked_add(total, len);
    offsets.data()[i + 1] = static_cast<std::int64_t>(total);
  }
  // Every entry is written unless a node fails, and then out is dropped.
  Buffer<std::int64_t> out = Buffer<std::int64_t>::reserve(total);
  out.set_length(total);
  prefer_huge_pages(out.data(), total * sizeof(std::int64_t));
  Buffer<std::int64_t> n_left = Buffer<std::int64_t>::zeros(n_nodes);
  auto one = [&](std::uint64_t i) {
    try {
      n_left.data()[i] = static_cast<std::int64_t>(route_node(a, i, out.data() + offsets.data()[i]));
    } catch (const Panic& panic) {
      throw Panic("node " + std::to_string(i) + ": " + panic.message());
    }
  };
  if (total < kParallelRows || n_nodes < 2) {
    for (std::uint64_t i = 0; i < n_nodes; ++i) one(i);
  } else {
    pool::parallel_for(n_nodes, [&](std::size_t i) { one(i); });
  }
  Array<std::int64_t, 1> out_array{std::move(out), {total}};
  Array<std::int64_t, 1> n_left_array{std::move(n_left), {n_nodes}};
  return {std::move(out_array), std::move(n_left_array)};
}

}  // namespace vardelmoss::growing
