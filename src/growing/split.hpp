// Best split of one tree node from its histogram tensor: every numeric
// feature's bin thresholds first, then every categorical feature's category
// subsets, one running best across both.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "frame/kernel.hpp"
#include "growing/layout.hpp"

namespace vardelmoss::growing {

inline constexpr const char kFindBestSplitDoc[] =
    "find_best_split(hist, n_bins_per_feature, min_samples_leaf, l2, "
    "categorical_mask, cat_smooth, min_data_per_group, max_cat_threshold)"
    "\n--\n\n";

// (feature, bin, gain, n_left, n_right, left_categories); bin is -1 and
// left_categories a sorted code list for a categorical split, absent for a
// numeric one. None when no candidate's gain beats 1e-12.
using SplitResult = std::optional<
    std::tuple<std::int64_t, std::int64_t, double, std::int64_t, std::int64_t,
               std::optional<std::vector<std::int64_t>>>>;

// The trainer's split search: find_best_split with two more rules, and
// SplitResult with one more field, missing_left. Each candidate is tried
// with the missing bin on the left, then (where the node has missing rows)
// on the right, ties going to the left; a child's hessian sum must reach
// min_hessian. Where the node has no missing rows, missing_left sends
// missing values to the child of more rows (the left one on a tie).
using TrainerSplit = std::optional<
    std::tuple<std::int64_t, std::int64_t, double, std::int64_t, std::int64_t,
               std::optional<std::vector<std::int64_t>>, bool>>;

struct SplitParams {
  Vec<std::int64_t> n_bins_per_feature;
  std::int64_t min_samples_leaf;
  double l2;
  double min_hessian;
  Vec<Bool8> categorical_mask;
  double cat_smooth;
  std::int64_t min_data_per_group;
  std::int64_t max_cat_threshold;
  double category_cost;
  // One entry per feature, the features a split may use; empty for all.
  Vec<Bool8> allowed{};
};

// A node's monotonic constraints: its value bounds and each feature's sign
// (-1, 0 or +1), which find_trainer_split takes as they are.
struct Bounds {
  Vec<std::int64_t> monotonic;
  double lower;
  double upper;
};

// The trainer's search of one node's ragged histograms (layout.hpp), laid
// out by `layout`, which must be Layout::ragged(p.n_bins_per_feature) and
// fit the histograms' shape (check_ragged).
TrainerSplit find_trainer_split(Mat<double> hist, const Layout& layout, const SplitParams& p,
                                const Bounds* bounds = nullptr);

SplitResult find_best_split(Tensor3<double> hist,
                            Vec<std::int64_t> n_bins_per_feature,
                            std::int64_t min_samples_leaf, double l2,
                            Vec<Bool8> categorical_mask, double cat_smooth,
                            std::int64_t min_data_per_group,
                            std::int64_t max_cat_threshold);

}  // namespace vardelmoss::growing
