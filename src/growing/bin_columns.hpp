// Mapping a raw feature matrix to the training bin codes.
#pragma once

#include <cstdint>

#include "frame/kernel.hpp"

namespace vardelmoss::binning {

inline constexpr const char kBinColumnsDoc[] =
    "bin_columns(x, edge_offsets, edges, categorical_mask, categories, "
    "category_offsets, category_codes, n_bins_per_feature)\n--\n\n"
    "Bin the raw feature matrix X natively: return the feature-major uint16\n"
    "codes (n_features, n_rows) that training reads.\n"
    "\n"
    "Replaces the per-column np.searchsorted of Binner.bin (a binary search\n"
    "per value down a strided column) by one parallel pass over blocks of\n"
    "rows that stay in cache, with a fixed-step search over each feature's\n"
    "edges padded to a power of two.\n"
    "\n"
    "The bins of feature f are given as CSRs over features (edge_offsets and\n"
    "category_offsets have n_features + 1 entries):\n"
    "- numeric feature (categorical_mask[f] false): the edges\n"
    "  edges[edge_offsets[f]:edge_offsets[f+1]], finite and strictly\n"
    "  increasing, fewer than 65535; a value's code is the number of edges\n"
    "  strictly below it (np.searchsorted(edges_f, value, side='left'));\n"
    "- categorical feature: the categories\n"
    "  categories[category_offsets[f]:category_offsets[f+1]], strictly\n"
    "  increasing (so distinct, -0.0 and 0.0 being one value) and not NaN,\n"
    "  with their codes category_codes[same range] (0..65535); a value equal\n"
    "  to a category (float64 ==) gets its code, any other value is refused.\n"
    "A NaN gets code n_bins_per_feature[f] (0..65535), the missing bin. A\n"
    "feature's other range (categories of a numeric feature, edges of a\n"
    "categorical one) is not read.\n"
    "\n"
    "The codes are index-exact with the NumPy path (vardelmoss_ref.binning).";

// Row f of the result holds feature f's codes for every row of x. Every
// argument is tested before any row is binned, in signature order; a value
// of a categorical feature that is none of its categories fails for the
// first such row (then the first such feature of that row). Rows run in
// chunks of 4096 on the pool, each chunk in cache-sized blocks of rows.
Array<std::uint16_t, 2> bin_columns(Mat<double> x,
                                    Vec<std::int64_t> edge_offsets,
                                    Vec<double> edges,
                                    Vec<Bool8> categorical_mask,
                                    Vec<double> categories,
                                    Vec<std::int64_t> category_offsets,
                                    Vec<std::int64_t> category_codes,
                                    Vec<std::int64_t> n_bins_per_feature);

}  // namespace vardelmoss::binning
