// Routing a node's rows into its two children by one split rule.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "frame/kernel.hpp"

namespace vardelmoss::growing {

inline constexpr const char kPartitionRowsDoc[] =
    "partition_rows(binned, rows, feature, bin, left_categories, missing_bin)"
    "\n--\n\n"
    "Route the rows of one tree node into its left and right child; return\n"
    "the tuple (left, right) of two new int64 arrays.\n"
    "\n"
    "Only row `feature` of the feature-major binned matrix is read. A row whose\n"
    "code equals `missing_bin` always goes left. With `left_categories` None the\n"
    "split is numeric: a row goes left when its code is at most `bin`, compared\n"
    "as signed 64-bit integers (so bin = -1 sends only missing rows left and a\n"
    "bin of 65535 or more sends every row left). Otherwise the split is\n"
    "categorical: a row goes left when its code is listed in `left_categories`;\n"
    "listed values below 0 or above `missing_bin` are ignored, and a node row\n"
    "whose code is above `missing_bin` is an error.\n"
    "\n"
    "Every entry of `rows` lands in exactly one child, and each child keeps the\n"
    "order of `rows`, so histograms built from the children accumulate in the\n"
    "same order as the NumPy partition and match it bit for bit.\n"
    "\n"
    "The scan is single-threaded by design: it is one memory-bound pass that\n"
    "writes each index once, with no data-dependent branch, into two child\n"
    "buffers sized to len(rows) up front and handed to NumPy without a copy.\n"
    "Splitting it across threads would need a second pass to keep the global\n"
    "order of `rows` in both children.\n";

// Returns (left, right): every entry of `rows` exactly once, each child in
// the order of `rows`. A row whose code is `missing_bin` always goes left.
// Numeric rule (left_categories absent): code <= bin, compared as signed
// 64-bit values. Categorical rule: the code is listed in left_categories
// (values outside 0..missing_bin are ignored); a code above missing_bin
// fails. Single-threaded on purpose: the scan is memory bound, and the
// children must keep the global order of `rows`.
std::pair<Array<std::int64_t, 1>, Array<std::int64_t, 1>> partition_rows(
    Mat<std::uint16_t> binned, Vec<std::int64_t> rows, std::uint64_t feature,
    std::int64_t bin, std::optional<Vec<std::int64_t>> left_categories,
    std::uint16_t missing_bin);

// Asks for transparent huge pages on the whole 2 MiB pages inside a fresh
// buffer of `bytes`, whose faults would otherwise cost more than a scan that
// writes it once. Only a hint: if the kernel declines, nothing changes.
void prefer_huge_pages(void* data, std::uint64_t bytes);

}  // namespace vardelmoss::growing
