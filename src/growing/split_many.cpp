/*
 * Searches many nodes' histograms for their best splits in parallel, with or without monotonic
 * constraints. Both entry points run every shared check on the calling thread first, then build
 * one settings object and one layout that the pool's tasks only read. Task i searches histogram i
 * and fills result i, so results keep the input order. A Panic raised inside a task is rethrown
 * with its node's index.
 */
#include "growing/split_many.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "pool/pool.hpp"

namespace vardelmoss::growing {

double checked_cost(double category_cost) {
  // NaN fails too: it would reject every categorical split without a word.
  if (!(category_cost >= 0.0) || !std::isfinite(category_cost)) {
    char text[64];
    // Seventeen significant digits identify a double exactly, so a value just below zero isn't
    // printed as 0.
    std::snprintf(text, sizeof text, "%.17g", category_cost);
    fail(std::string("category_cost must be finite and at least 0; got ") + text);
  }
  return category_cost;
}

namespace {

// The layout of every histogram of `hists`, each tested against it, once
// `allowed` (when given) has been tested to hold an entry per feature.
Layout checked_layout(const std::vector<Mat<double>>& hists, Vec<std::int64_t> n_bins_per_feature,
                      const std::optional<Vec<Bool8>>& allowed) {
  Layout layout = Layout::ragged(n_bins_per_feature);
  // Tested on the optional itself because value_or turns an absent list into an empty one, which
  // SplitSearch reads as every feature allowed. Without this test a caller's zero-length list
  // would lift the restriction instead of failing.
  if (allowed && allowed->len != layout.n_features())
    fail("allowed must hold one entry per feature (" + std::to_string(layout.n_features()) +
         "); got " + std::to_string(allowed->len));
  // Runs before the pool starts, since find_trainer_split requires histograms that already fit the
  // layout.
  for (std::size_t i = 0; i < hists.size(); ++i)
    check_ragged("histogram", i, hists[i].rows, hists[i].cols, layout);
  return layout;
}

}  // namespace

std::vector<TrainerSplit> find_best_splits(std::vector<Mat<double>> hists,
                                          Vec<std::int64_t> n_bins_per_feature,
                                          std::int64_t min_samples_leaf, double l2,
                                          double min_hessian,
                                          Vec<Bool8> categorical_mask, double cat_smooth,
                                          std::int64_t min_data_per_group,
                                          std::int64_t max_cat_threshold,
                                          double category_cost,
                                          std::optional<Vec<Bool8>> allowed) {
  // checked_cost runs while this is built, so a bad category_cost is reported before a bad layout
  // or `allowed`.
  const SplitParams params{n_bins_per_feature, min_samples_leaf, l2, min_hessian,
                           categorical_mask, cat_smooth, min_data_per_group,
                           max_cat_threshold, checked_cost(category_cost),
                           allowed.value_or(Vec<Bool8>{})};
  const Layout layout = checked_layout(hists, n_bins_per_feature, allowed);
  // Sized up front so that tasks assign to separate existing elements and need no lock; growing
  // the vector from the tasks would race.
  std::vector<TrainerSplit> splits(hists.size());
  // Each node writes only its own result; the pool raises the lowest
  // failing node's failure, as a loop would.
  pool::parallel_for(hists.size(), [&](std::size_t i) {
    try {
      splits[i] = find_trainer_split(hists[i], layout, params);
    } catch (const Panic& panic) {
      throw Panic("node " + std::to_string(i) + ": " + panic.message());
    }
  });
  return splits;
}

namespace {

// Adds the "node i: " prefix itself, as it is called outside the tasks whose catch adds it
// elsewhere. Bounds 2 and 1 at node 3 give "node 3: lower bound 2 is not at most upper bound 1".
[[noreturn]] VARDELMOSS_COLD void fail_bounds(std::uint64_t i, double lo, double hi) {
  char text[96];
  std::snprintf(text, sizeof text, "%.17g is not at most upper bound %.17g", lo, hi);
  fail("node " + std::to_string(i) + ": lower bound " + text);
}

[[noreturn]] VARDELMOSS_COLD void fail_sign(std::uint64_t k, std::int64_t sign) {
  fail("monotonic[" + std::to_string(k) + "] = " + std::to_string(sign) + " is not -1, 0 or 1");
}

}  // namespace

std::vector<TrainerSplit> find_constrained_splits(
    std::vector<Mat<double>> hists, Vec<double> lower, Vec<double> upper,
    Vec<std::int64_t> monotonic, Vec<std::int64_t> n_bins_per_feature,
    std::int64_t min_samples_leaf, double l2, double min_hessian,
    Vec<Bool8> categorical_mask, double cat_smooth, std::int64_t min_data_per_group,
    std::int64_t max_cat_threshold, double category_cost, std::optional<Vec<Bool8>> allowed) {
  // Has to come first: the next loop indexes upper by lower's length, and the tasks index both by
  // histogram.
  if (lower.len != hists.size() || upper.len != hists.size())
    fail("lower and upper must hold one bound per histogram (" +
         std::to_string(hists.size()) + "); got " + std::to_string(lower.len) +
         " and " + std::to_string(upper.len));
  for (std::uint64_t i = 0; i < lower.len; ++i) {
    // Negated so that a NaN on either side fails, which `lower > upper` would let through. Equal
    // bounds pass and pin the node's values to one number.
    if (!(lower[i] <= upper[i])) fail_bounds(i, lower[i], upper[i]);
  }
  for (std::uint64_t k = 0; k < monotonic.len; ++k) {
    // find_trainer_split takes the signs as they are, so an entry such as 2 has to be stopped
    // here.
    if (monotonic[k] < -1 || monotonic[k] > 1) fail_sign(k, monotonic[k]);
  }
  const SplitParams params{n_bins_per_feature, min_samples_leaf, l2, min_hessian,
                           categorical_mask, cat_smooth, min_data_per_group,
                           max_cat_threshold, checked_cost(category_cost),
                           allowed.value_or(Vec<Bool8>{})};
  const Layout layout = checked_layout(hists, n_bins_per_feature, allowed);
  std::vector<TrainerSplit> splits(hists.size());
  pool::parallel_for(hists.size(), [&](std::size_t i) {
    // Built per task because the bounds differ by node while the signs are shared. It lives on the
    // task's stack, long enough for the call that receives its address.
    const Bounds bounds{monotonic, lower[i], upper[i]};
    try {
      splits[i] = find_trainer_split(hists[i], layout, params, &bounds);
    } catch (const Panic& panic) {
      throw Panic("node " + std::to_string(i) + ": " + panic.message());
    }
  });
  return splits;
}

}  // namespace vardelmoss::growing
