// The best splits of several nodes in one call.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/kernel.hpp"
#include "growing/split.hpp"

namespace vardelmoss::growing {

inline constexpr const char kFindBestSplitsDoc[] =
    "find_best_splits(hists, n_bins_per_feature, min_samples_leaf, l2,\n"
    "                 categorical_mask, cat_smooth, min_data_per_group,\n"
    "                 max_cat_threshold)\n"
    "--\n\n"
    "find_best_split of every histogram tensor in the list hists, with the\n"
    "same settings for all: a list of the results, each exactly that call's,\n"
    "whatever the number of threads. The nodes are spread over the threads.\n"
    "A failure is the lowest failing node i's, prefixed with \"node i: \".";

std::vector<SplitResult> find_best_splits(std::vector<Tensor3<double>> hists,
                                          Vec<std::int64_t> n_bins_per_feature,
                                          std::int64_t min_samples_leaf, double l2,
                                          Vec<Bool8> categorical_mask, double cat_smooth,
                                          std::int64_t min_data_per_group,
                                          std::int64_t max_cat_threshold);

}  // namespace vardelmoss::growing
