#include "growing/partition.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vardelmoss::growing {
namespace {

// From this many rows on, the numeric rule goes through a 64 KiB table.
constexpr std::uint64_t kNumericTableRows = 32768;

// One pass over `rows`. Every index is written to both children and only the
// cursor of the chosen side advances, so the loop carries no data-dependent
// branch: a 50/50 split costs no mispredictions. Writing at the cursor is
// always in bounds, since each child has room for all of `rows` and a cursor
// never exceeds the number of rows seen so far.
template <bool Contiguous, class GoesLeft>
std::uint64_t route(const std::uint16_t* codes, std::uint64_t n_rows,
                    Vec<std::int64_t> rows, std::int64_t* left,
                    std::int64_t* right, GoesLeft goes_left) {
  const std::int64_t* src = rows.data;
  const std::int64_t step = Contiguous ? 1 : rows.stride;
  const std::uint64_t n = rows.len;
  std::uint64_t n_left = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::int64_t r = src[static_cast<std::int64_t>(i) * step];
    check_index("binned[feature]", static_cast<std::uint64_t>(r), n_rows);
    const bool g = goes_left(codes[r]);
    left[n_left] = r;
    right[i - n_left] = r;
    n_left += g;
  }
  return n_left;
}

template <class GoesLeft>
std::uint64_t route_any(const std::uint16_t* codes, std::uint64_t n_rows,
                        Vec<std::int64_t> rows, std::int64_t* left,
                        std::int64_t* right, GoesLeft goes_left) {
  if (rows.contiguous())
    return route<true>(codes, n_rows, rows, left, right, goes_left);
  return route<false>(codes, n_rows, rows, left, right, goes_left);
}

}  // namespace

// A fresh child buffer of a large node costs more in page faults than the
// scan itself (one fault per 4 KiB written). Asking for transparent huge
// pages on the whole 2 MiB pages inside the buffer cuts that to one fault
// per 2 MiB. Only a hint: if the kernel declines, nothing changes.
void prefer_huge_pages(void* data, std::uint64_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::pair<Array<std::int64_t, 1>, Array<std::int64_t, 1>> partition_rows(
    Mat<std::uint16_t> binned, Vec<std::int64_t> rows, std::uint64_t feature,
    std::int64_t bin, std::optional<Vec<std::int64_t>> left_categories,
    std::uint16_t missing_bin) {
  binned.require_contiguous("feature-major binned must be C-contiguous");

  const std::uint64_t n_rows = binned.cols;
  const std::uint16_t* codes = binned.data;
  if (n_rows > 0) {
    if (feature >= binned.rows) {
      const std::uint64_t end =
          feature == UINT64_MAX ? UINT64_MAX
                                : saturating_mul(feature + 1, n_rows);
      fail_range("binned", end, binned.size());
    }
    codes += feature * n_rows;
  }

  const std::uint64_t n = rows.len;
  Buffer<std::int64_t> left = Buffer<std::int64_t>::reserve(n);
  Buffer<std::int64_t> right = Buffer<std::int64_t>::reserve(n);
  prefer_huge_pages(left.data(), n * sizeof(std::int64_t));
  prefer_huge_pages(right.data(), n * sizeof(std::int64_t));

  std::uint64_t n_left;
  if (left_categories) {
    const Vec<std::int64_t> cats = *left_categories;
    const std::uint64_t table_len = std::uint64_t{missing_bin} + 1;
    std::vector<std::uint8_t> table(table_len, 0);
    for (std::uint64_t i = 0; i < cats.len; ++i) {
      const std::int64_t x = cats[i];
      if (x >= 0 && x <= missing_bin) table[static_cast<std::size_t>(x)] = 1;
    }
    // Missing goes left whatever the list says.
    table[missing_bin] = 1;
    const std::uint8_t* lut = table.data();
    n_left = route_any(codes, n_rows, rows, left.data(), right.data(),
                       [lut, table_len](std::uint16_t b) {
                         check_index("category table", b, table_len);
                         return lut[b] != 0;
                       });
  } else if (n >= kNumericTableRows) {
    // For large nodes a table over all 65536 codes is cheaper than the two
    // comparisons per row: one load replaces them in the loop.
    std::vector<std::uint8_t> table(std::size_t{65536}, 0);
    if (bin >= 0)
      std::fill_n(table.begin(), std::min<std::int64_t>(bin, 65535) + 1, 1);
    table[missing_bin] = 1;
    const std::uint8_t* lut = table.data();
    n_left = route_any(codes, n_rows, rows, left.data(), right.data(),
                       [lut](std::uint16_t b) { return lut[b] != 0; });
  } else {
    // Clamping to the code range keeps the comparison exact for every
    // signed 64-bit `bin` while letting it run on 32-bit values.
    const std::int32_t threshold = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(bin, -1, 65535));
    const std::uint16_t mb = missing_bin;
    n_left = route_any(codes, n_rows, rows, left.data(), right.data(),
                       [threshold, mb](std::uint16_t b) {
                         return (std::int32_t{b} <= threshold) | (b == mb);
                       });
  }

  left.set_length(n_left);
  right.set_length(n - n_left);
  Array<std::int64_t, 1> left_out{std::move(left), {n_left}};
  Array<std::int64_t, 1> right_out{std::move(right), {n - n_left}};
  return {std::move(left_out), std::move(right_out)};
}

}  // namespace vardelmoss::growing
