#include "growing/split_many.hpp"

#include <string>

#include "pool/pool.hpp"

namespace vardelmoss::growing {

std::vector<TrainerSplit> find_best_splits(std::vector<Tensor3<double>> hists,
                                          Vec<std::int64_t> n_bins_per_feature,
                                          std::int64_t min_samples_leaf, double l2,
                                          double min_hessian,
                                          Vec<Bool8> categorical_mask, double cat_smooth,
                                          std::int64_t min_data_per_group,
                                          std::int64_t max_cat_threshold) {
  const SplitParams params{n_bins_per_feature, min_samples_leaf, l2, min_hessian,
                           categorical_mask, cat_smooth, min_data_per_group,
                           max_cat_threshold};
  std::vector<TrainerSplit> splits(hists.size());
  // Each node writes only its own result; the pool raises the lowest
  // failing node's failure, as a loop would.
  pool::parallel_for(hists.size(), [&](std::size_t i) {
    try {
      splits[i] = find_trainer_split(hists[i], params);
    } catch (const Panic& panic) {
      throw Panic("node " + std::to_string(i) + ": " + panic.message());
    }
  });
  return splits;
}

}  // namespace vardelmoss::growing
