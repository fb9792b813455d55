/*
 * Turns a row-major matrix of doubles into feature-major uint16 codes. The entry point checks
 * array shapes and offsets, then build_tables validates the contents and packs each feature's
 * edges or categories into one padded table inside shared vectors. Chunks of rows then go to the
 * pool, where bin_rows walks cache-sized blocks feature by feature and picks a numeric or
 * categorical loop. The tables are only read once built and each chunk writes its own row range,
 * so the workers need no locking. The inner loops test no bounds and rely on the earlier
 * validation.
 */
#include "growing/bin_columns.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "pool/pool.hpp"

namespace vardelmoss::binning {
namespace {

// Rows per pool item. It is a multiple of kLanes, so a chunk boundary leaves no partial group of
// lanes.
constexpr std::uint64_t kChunkRows = 4096;
// A block of rows of x is binned feature by feature; it is sized to stay in
// the L1/L2 caches while every feature reads it, so x comes from memory
// once, row-major as the caller stored it.
constexpr std::uint64_t kBlockBytes = 32 * 1024;
// Caps the block for narrow matrices: with one feature, 32 KiB would hold 4096 rows, and the block
// is held to 512.
constexpr std::uint64_t kBlockRowsMax = 512;
// Values searched in lockstep: each search is a chain of dependent loads and
// compares; interleaving independent values fills that latency.
constexpr std::uint64_t kLanes = 8;
// A numeric code is a count of edges, at most 65534 here, so it fits in uint16. The padded table
// then has at most 2^16 entries, which bounds the search at 16 halvings.
constexpr std::uint64_t kMaxEdges = 65534;
constexpr std::int64_t kMaxCode = 65535;
// Table positions are 32-bit.
constexpr std::uint64_t kMaxCategories = (std::uint64_t{1} << 31) - 1;

// One feature's bins. Its table holds its edges (or categories) followed by
// +inf up to a power-of-two size 2^steps > n, so that a search is exactly
// `steps` halvings, the same for every value, with no bounds test: after
// them `pos` is the number of table entries below the value, which is the
// number of real ones below it for any value but NaN (the padding is +inf,
// below nothing).
struct Feature {
  // The same offset serves both vectors because they are allocated with equal size.
  std::uint64_t table;  // offset in Tables::values (and Tables::codes)
  std::uint64_t n;      // real entries
  std::uint32_t steps;
  // The code written for NaN, taken from the feature's entry in n_bins_per_feature.
  std::uint16_t missing;
  bool categorical;
};

struct Tables {
  std::vector<Feature> features;
  std::vector<double> values;
  std::vector<std::uint16_t> codes;  // a categorical entry's code
};

std::string show(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  // The shortest form of a double is far below 64 characters, so res.ptr marks the end of the
  // text. Infinities and NaN contain an n and exponent forms an e, so the suffix goes only to
  // plain integers.
  std::string text(buf, res.ptr);
  // As Python shows a float: 2.0, not 2.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

[[noreturn]] VARDELMOSS_COLD void fail_length(const char* array,
                                              std::uint64_t len,
                                              const char* expected,
                                              std::uint64_t want) {
  fail(std::string(array) + " has " + std::to_string(len) +
       " entries, expected " + expected + " = " + std::to_string(want));
}

// Offsets of a CSR over the features: offsets[0] >= 0, never decreasing,
// offsets[n_features] within `values`.
void check_offsets(const char* name, const std::int64_t* offsets,
                   std::uint64_t n_features, const char* values,
                   std::uint64_t n_values) {
  // A non-negative start and no decrease together make every offset non-negative, which is what
  // lets later code cast offsets to unsigned and subtract neighbours without wrapping.
  if (offsets[0] < 0)
    fail(std::string(name) + "[0] = " + std::to_string(offsets[0]) +
         " is negative");
  for (std::uint64_t f = 0; f < n_features; ++f) {
    if (offsets[f + 1] < offsets[f])
      fail(std::string(name) + " decreases: " + name + "[" +
           std::to_string(f + 1) + "] = " + std::to_string(offsets[f + 1]) +
           " is below " + name + "[" + std::to_string(f) + "] = " +
           std::to_string(offsets[f]));
  }
  // The last offset is the largest once the loop has passed, so this one comparison bounds every
  // feature's range.
  const auto end = static_cast<std::uint64_t>(offsets[n_features]);
  if (end > n_values) fail_range(values, end, n_values);
}

// Here k indexes the whole array, not the feature's own range, so the message points at the
// element the caller passed.
[[noreturn]] VARDELMOSS_COLD void fail_order(const char* array,
                                             const char* what,
                                             std::uint64_t f, std::uint64_t k,
                                             const double* v) {
  fail(std::string(array) + " of feature " + std::to_string(f) +
       " are not " + what + ": " + array + "[" + std::to_string(k) + "] = " +
       show(v[k]) + (k > 0 ? " follows " + show(v[k - 1]) : std::string()));
}

// Tests every argument's contents and builds the padded tables.
Tables build_tables(std::uint64_t n_features, const std::int64_t* edge_offsets,
                    const double* edges, const Bool8* categorical_mask,
                    const double* categories,
                    const std::int64_t* category_offsets,
                    const std::int64_t* category_codes,
                    const std::int64_t* n_bins) {
  // Must come before the narrowing to uint16 below: 65536 would otherwise turn into missing code
  // 0.
  for (std::uint64_t f = 0; f < n_features; ++f)
    if (n_bins[f] < 0 || n_bins[f] > kMaxCode)
      fail("n_bins_per_feature[" + std::to_string(f) + "] = " +
           std::to_string(n_bins[f]) + " is outside 0..65535");

  // Two passes: the first validates and assigns each feature its offset, the second copies once
  // the total size is known, so each vector is allocated once.
  Tables t;
  t.features.resize(n_features);
  std::uint64_t size = 0;
  for (std::uint64_t f = 0; f < n_features; ++f) {
    const bool cat = static_cast<bool>(categorical_mask[f]);
    // The mask chooses which CSR describes the feature. The contents of its range in the other one
    // are neither tested nor read.
    const std::int64_t* offsets = cat ? category_offsets : edge_offsets;
    const auto lo = static_cast<std::uint64_t>(offsets[f]);
    const std::uint64_t n = static_cast<std::uint64_t>(offsets[f + 1]) - lo;
    const double* v = (cat ? categories : edges) + lo;
    if (cat) {
      if (n > kMaxCategories)
        fail("feature " + std::to_string(f) + " has " + std::to_string(n) +
             " categories, more than " + std::to_string(kMaxCategories));
      // Writing the order test as a negated less-than also rejects equal neighbours, including
      // -0.0 next to 0.0. Infinities are accepted as categories, unlike edges.
      for (std::uint64_t k = 0; k < n; ++k) {
        if (std::isnan(v[k]) || (k > 0 && !(v[k - 1] < v[k])))
          fail_order("categories", "strictly increasing non-NaN values", f,
                     lo + k, categories);
        const std::int64_t code = category_codes[lo + k];
        if (code < 0 || code > kMaxCode)
          fail("category_codes[" + std::to_string(lo + k) + "] = " +
               std::to_string(code) + " (feature " + std::to_string(f) +
               ") is outside 0..65535");
      }
    } else {
      if (n > kMaxEdges)
        fail("feature " + std::to_string(f) + " has " + std::to_string(n) +
             " edges, more than 65534");
      for (std::uint64_t k = 0; k < n; ++k)
        if (!std::isfinite(v[k]) || (k > 0 && !(v[k - 1] < v[k])))
          fail_order("edges", "strictly increasing finite values", f, lo + k,
                     edges);
    }
    // The extra one guarantees at least one padding entry: n = 3 gives 4 entries and 2 steps, n =
    // 4 gives 8 and 3. An empty feature gets a single entry and 0 steps, so its search returns 0
    // at once.
    const std::uint64_t padded = std::bit_ceil(n + 1);
    t.features[f] = Feature{size, n,
                            static_cast<std::uint32_t>(std::countr_zero(padded)),
                            static_cast<std::uint16_t>(n_bins[f]), cat};
    size = checked_add(size, padded);
  }

  // Filling with +inf first means that whatever the copies below do not overwrite is already the
  // padding.
  t.values.assign(size, std::numeric_limits<double>::infinity());
  t.codes.assign(size, 0);
  for (std::uint64_t f = 0; f < n_features; ++f) {
    const Feature& ft = t.features[f];
    const std::int64_t* offsets = ft.categorical ? category_offsets : edge_offsets;
    const auto lo = static_cast<std::uint64_t>(offsets[f]);
    std::copy_n((ft.categorical ? categories : edges) + lo, ft.n,
                t.values.data() + ft.table);
    // The narrowing loses nothing, since the first pass limited these codes to 0..65535.
    if (ft.categorical)
      for (std::uint64_t k = 0; k < ft.n; ++k)
        t.codes[ft.table + k] = static_cast<std::uint16_t>(category_codes[lo + k]);
  }
  return t;
}

// The number of table entries below v (0 for NaN).
[[gnu::always_inline]] inline std::uint32_t search(const double* table,
                                                   std::uint32_t steps,
                                                   double v) {
  // With table {1, 3, 5, inf} and v = 4, step 2 tests 3 < 4 and moves pos to 2, then step 1 tests
  // 5 < 4 and stays, giving 2. For v = 3 the result is 1, since an equal entry is not below. The
  // highest index probed is 2^steps - 2, so the table's last entry is never read.
  std::uint32_t pos = 0;
  for (std::uint32_t s = steps; s-- > 0;) {
    const std::uint32_t step = std::uint32_t{1} << s;
    // The negated comparison is all ones or zero, so the step is added or not without a branch
    // that could be mispredicted.
    pos += step & -static_cast<std::uint32_t>(table[pos + step - 1] < v);
  }
  return pos;
}

// A view of the caller's row-major data that neither owns it nor tests indices.
struct Matrix {
  const double* data;
  std::uint64_t n_features;
  double at(std::uint64_t r, std::uint64_t f) const {
    return data[r * n_features + f];
  }
};

// Codes of rows [r0, r1) of numeric feature f, whose table takes kSteps
// halvings: a constant, so that the lanes' searches unroll completely.
template <std::uint32_t kSteps>
void bin_numeric(const Matrix& x, std::uint64_t f, const Feature& ft,
                 const double* __restrict table, std::uint64_t r0,
                 std::uint64_t r1, std::uint16_t* __restrict out) {
  const std::uint16_t missing = ft.missing;
  std::uint64_t r = r0;
  // Blocks and chunks start at multiples of 8, so only the matrix's final rows can be left for the
  // scalar loop below.
  for (; r + kLanes <= r1; r += kLanes) {
    double v[kLanes];
    std::uint32_t pos[kLanes];
#pragma GCC unroll 16
    // Copies the strided column values into a local array once, since each halving compares them
    // again.
    for (std::uint64_t k = 0; k < kLanes; ++k) {
      v[k] = x.at(r + k, f);
      pos[k] = 0;
    }
#pragma GCC unroll 16
    // Halvings run outside and lanes inside, so the eight loads of one step depend on eight
    // separate positions and can overlap.
    for (std::uint32_t s = kSteps; s > 0;) {
      --s;
      const std::uint32_t step = std::uint32_t{1} << s;
#pragma GCC unroll 16
      for (std::uint64_t k = 0; k < kLanes; ++k)
        pos[k] += step & -static_cast<std::uint32_t>(table[pos[k] + step - 1] < v[k]);
    }
#pragma GCC unroll 16
    // NaN compares false at every step and ends at position 0, the code of the lowest bin, so it
    // has to be replaced here. +inf lies above every finite edge and gets code n.
    for (std::uint64_t k = 0; k < kLanes; ++k)
      out[r + k] = v[k] != v[k] ? missing : static_cast<std::uint16_t>(pos[k]);
  }
  for (; r < r1; ++r) {
    const double v = x.at(r, f);
    out[r] = v != v ? missing : static_cast<std::uint16_t>(search(table, kSteps, v));
  }
}

using BinNumeric = void (*)(const Matrix&, std::uint64_t, const Feature&,
                            const double*, std::uint64_t, std::uint64_t,
                            std::uint16_t*);

// Indexed by the number of halvings: at most 16 (65,534 edges pad to 2^16).
constexpr auto kBinNumeric = []<std::uint32_t... S>(
    std::integer_sequence<std::uint32_t, S...>) {
  // Instantiates the loop for 0 to 16 halvings. The unchecked index in bin_rows stays inside
  // because build_tables limits the edges.
  return std::array<BinNumeric, sizeof...(S)>{&bin_numeric<S>...};
}(std::make_integer_sequence<std::uint32_t, 17>{});

// Codes of rows [r0, r1) of categorical feature f; returns false when some
// non-NaN value is none of its categories (its code is then left 0).
bool bin_categorical(const Matrix& x, std::uint64_t f, const Feature& ft,
                     const double* __restrict table,
                     const std::uint16_t* __restrict codes, std::uint64_t r0,
                     std::uint64_t r1, std::uint16_t* __restrict out) {
  const std::uint32_t steps = ft.steps;
  const std::uint64_t n = ft.n;
  const std::uint16_t missing = ft.missing;
  // An unknown value sets a flag instead of failing at once, because this loop sees one feature at
  // a time while the error must name the first bad row.
  bool all_known = true;
  for (std::uint64_t r = r0; r < r1; ++r) {
    const double v = x.at(r, f);
    // pos <= n < 2^steps, inside the table.
    const std::uint32_t pos = search(table, steps, v);
    // Being in the table is not enough: without a +inf category, a value of +inf stops at pos = n
    // and equals the padding there. The pos < n test keeps it unknown.
    const bool known = pos < n && table[pos] == v;
    const bool nan = v != v;
    all_known &= known | nan;
    out[r] = nan ? missing : known ? codes[pos] : 0;
  }
  return all_known;
}

// Repeats the lookups of a failed block in row order, then feature order, to find the value to
// report. Its membership test has to stay the same as in bin_categorical, or the failure would not
// be found again.
[[noreturn]] VARDELMOSS_COLD void fail_unseen(const Matrix& x,
                                              const Tables& t,
                                              std::uint64_t r0,
                                              std::uint64_t r1) {
  for (std::uint64_t r = r0; r < r1; ++r) {
    for (std::uint64_t f = 0; f < t.features.size(); ++f) {
      const Feature& ft = t.features[f];
      if (!ft.categorical) continue;
      const double v = x.at(r, f);
      if (v != v) continue;
      const double* table = t.values.data() + ft.table;
      const std::uint32_t pos = search(table, ft.steps, v);
      if (pos < ft.n && table[pos] == v) continue;
      fail("unseen category: row " + std::to_string(r) + " of feature " +
           std::to_string(f) + " holds " + show(v) + ", which is none of its " +
           std::to_string(ft.n) + " categories");
    }
  }
  fail("unseen category: none found again");  // not reached
}

void bin_rows(const Matrix& x, const Tables& t, std::uint64_t n_rows,
              std::uint64_t begin, std::uint64_t end, std::uint64_t block_rows,
              std::uint16_t* out) {
  const std::uint64_t n_features = t.features.size();
  for (std::uint64_t r0 = begin; r0 < end; r0 += block_rows) {
    const std::uint64_t r1 = std::min(r0 + block_rows, end);
    bool all_known = true;
    for (std::uint64_t f = 0; f < n_features; ++f) {
      const Feature& ft = t.features[f];
      // Each feature owns n_rows consecutive codes, and the loops index this pointer with absolute
      // row numbers.
      std::uint16_t* row = out + f * n_rows;
      if (ft.categorical)
        all_known &= bin_categorical(x, f, ft, t.values.data() + ft.table,
                                     t.codes.data() + ft.table, r0, r1, row);
      else
        kBinNumeric[ft.steps](x, f, ft, t.values.data() + ft.table, r0, r1, row);
    }
    // Tested only after all features of the block, so a bad value in a later feature but an
    // earlier row is still the one reported.
    if (!all_known) [[unlikely]] fail_unseen(x, t, r0, r1);
  }
}

}  // namespace

Array<std::uint16_t, 2> bin_columns(Mat<double> x,
                                    Vec<std::int64_t> edge_offsets,
                                    Vec<double> edges,
                                    Vec<Bool8> categorical_mask,
                                    Vec<double> categories,
                                    Vec<std::int64_t> category_offsets,
                                    Vec<std::int64_t> category_codes,
                                    Vec<std::int64_t> n_bins_per_feature) {
  // The code below works on raw pointers with unit stride, so a strided view would be read at the
  // wrong places.
  x.require_contiguous("X must be C-contiguous");
  edge_offsets.require_contiguous("edge_offsets must be C-contiguous");
  edges.require_contiguous("edges must be C-contiguous");
  categorical_mask.require_contiguous("categorical_mask must be C-contiguous");
  categories.require_contiguous("categories must be C-contiguous");
  category_offsets.require_contiguous("category_offsets must be C-contiguous");
  category_codes.require_contiguous("category_codes must be C-contiguous");
  n_bins_per_feature.require_contiguous("n_bins_per_feature must be C-contiguous");

  const std::uint64_t n_rows = x.rows;
  const std::uint64_t n_features = x.cols;
  // Lengths come before contents, because check_offsets reads entry n_features and build_tables
  // indexes the arrays without tests.
  if (edge_offsets.len != n_features + 1)
    fail_length("edge_offsets", edge_offsets.len, "n_features + 1", n_features + 1);
  if (categorical_mask.len != n_features)
    fail_length("categorical_mask", categorical_mask.len, "n_features", n_features);
  if (category_offsets.len != n_features + 1)
    fail_length("category_offsets", category_offsets.len, "n_features + 1",
                n_features + 1);
  if (category_codes.len != categories.len)
    fail_length("category_codes", category_codes.len, "the length of categories",
                categories.len);
  if (n_bins_per_feature.len != n_features)
    fail_length("n_bins_per_feature", n_bins_per_feature.len, "n_features",
                n_features);
  check_offsets("edge_offsets", edge_offsets.data, n_features, "edges", edges.len);
  check_offsets("category_offsets", category_offsets.data, n_features,
                "categories", categories.len);
  const Tables tables = build_tables(
      n_features, edge_offsets.data, edges.data, categorical_mask.data,
      categories.data, category_offsets.data, category_codes.data,
      n_bins_per_feature.data);

  const std::uint64_t size = checked_mul(n_features, n_rows);
  // Every element is written below before the result is handed out.
  Array<std::uint16_t, 2> result{Buffer<std::uint16_t>::reserve(size),
                                 {n_features, n_rows}};
  result.buffer.set_length(size);
  // Returning only here means an empty matrix still has its arguments validated. It also keeps
  // row_bytes, a divisor below, from being zero.
  if (size == 0) return result;

  const Matrix xm{x.data, n_features};
  std::uint16_t* out = result.buffer.data();
  const std::uint64_t row_bytes = n_features * sizeof(double);
  // Rounds down to whole groups of lanes: 10 features take 80 bytes a row, so 409 rows fit and 408
  // are used. With 1000 features only 4 fit, which rounds to 0, and the lower clamp of 8 keeps the
  // block loop advancing.
  const std::uint64_t block_rows = std::clamp<std::uint64_t>(
      kBlockBytes / row_bytes / kLanes * kLanes, kLanes, kBlockRowsMax);
  // Rounds up, so 10000 rows make 3 chunks, the last covering rows 8192 to 9999.
  const std::uint64_t n_chunks = (n_rows + kChunkRows - 1) / kChunkRows;
  pool::parallel_for(n_chunks, [&](std::size_t i) {
    const std::uint64_t begin = i * kChunkRows;
    bin_rows(xm, tables, n_rows, begin, std::min(begin + kChunkRows, n_rows),
             block_rows, out);
  });
  return result;
}

}  // namespace vardelmoss::binning
