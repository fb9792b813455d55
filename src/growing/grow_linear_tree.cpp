/*
 * Grows a whole tree whose splits are scored with linear children: the arguments are checked
 * first, then a search object adapts the linear kernels to what Grower asks for, and grow drives
 * the loop. Grower calls build for smaller children and siblings for larger ones; both pass the
 * kernel's splits through convert, which turns splits over groups into the bins and codes by which
 * rows are routed. The root differs: its histograms come from the caller, so it goes through
 * search alone and is then planted. The search holds views of the caller's arrays, which must
 * outlive the growth.
 */
#include "growing/grow_linear_tree.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "linear/linear_split.hpp"
#include "linear/split_stats.hpp"

namespace vardelmoss::growing {
namespace {

using grower::Found;
using grower::view;

// The search by linear children: linear_histograms_rows and
// find_linear_splits, find_linear_splits_of_difference for the siblings.
template <class Code>
class LinearSearch {
 public:
  using Hist = Array<double, 2>;
  using Built = grower::Built<Hist>;

  LinearSearch(Mat<Code> codes, Mat<std::uint8_t> groups, Vec<std::int64_t> group_starts, Mat<double> z,
               Vec<double> grad, std::optional<Vec<double>> hess, Vec<Bool8> categorical,
               Vec<std::int64_t> n_bins_per_feature, std::int64_t min_samples_leaf, double min_hessian,
               double l2, Vec<double> linear_l2, std::int64_t min_linear_rows, double cat_smooth,
               double category_cost)
      : codes_(codes), groups_(groups), group_starts_(group_starts), z_(z), grad_(grad), hess_(hess),
        categorical_(categorical), n_bins_(n_bins_per_feature),
        min_samples_leaf_(min_samples_leaf), min_hessian_(min_hessian), l2_(l2),
        linear_l2_(linear_l2), min_linear_rows_(min_linear_rows), cat_smooth_(cat_smooth),
        category_cost_(category_cost) {}

  // The best splits of histograms of which the caller keeps ownership.
  std::vector<std::optional<Found>> search(std::vector<Mat<double>> hists) {
    // Read before the call: the order in which arguments are evaluated is unspecified, so hists
    // might already be moved from by the time allowed needs its size.
    const std::size_t n = hists.size();
    return convert(linear::find_linear_splits(std::move(hists), group_starts_, categorical_, allowed(n),
                                              static_cast<std::int64_t>(z_.cols), min_samples_leaf_,
                                              min_hessian_, l2_, linear_l2_, min_linear_rows_,
                                              cat_smooth_, category_cost_));
  }

  Built build(Vec<std::int64_t> rows, const std::vector<std::int64_t>& starts,
              const std::vector<std::int64_t>& ends) {
    Built out;
    out.first = linear::linear_histograms_rows<Code>(codes_, rows, view(starts), view(ends), groups_,
                                                     group_starts_, z_, grad_, hess_);
    // These views point into the buffers of out.first, so out.first must stay as it is until the
    // search has returned.
    std::vector<Mat<double>> hists;
    for (const Hist& h : out.first) hists.push_back(view(h));
    out.second = search(std::move(hists));
    return out;
  }

  // The kernel sees the parents through views, so the by-value vector keeps their buffers alive
  // for the call and frees them on return. Entry i of parents and of smalls.first must belong to
  // the same split node.
  Built siblings(std::vector<Hist> parents, const Built& smalls, bool keep) {
    std::vector<Mat<double>> p, s;
    for (const Hist& h : parents) p.push_back(view(h));
    for (const Hist& h : smalls.first) s.push_back(view(h));
    const std::size_t n = p.size();
    auto [found, bigs] = linear::find_linear_splits_of_difference(
        std::move(p), std::move(s), group_starts_, categorical_, allowed(n), static_cast<std::int64_t>(z_.cols),
        min_samples_leaf_, min_hessian_, l2_, linear_l2_, min_linear_rows_, cat_smooth_, category_cost_, keep);
    // Built holds histograms first and splits second, the reverse of the kernel's pair. With keep
    // false the histograms may be missing; Grower::take then supplies an empty one.
    return {std::move(bigs), convert(std::move(found))};
  }

 private:
  // Every node may split on every feature of more than one bin.
  Mat<Bool8> allowed(std::size_t n_nodes) {
    const std::uint64_t n_features = n_bins_.len;
    // The table is kept between calls and only grows. Its rows are all alike, so a call for fewer
    // nodes can use the front of a larger table: bins {5, 1, 3} give 1, 0, 1 for each node. With
    // no features the sizes are both 0 and the modulo below is never reached. Growing may move the
    // storage, so a view from an earlier call must not be used again.
    if (allowed_.size() < n_nodes * n_features) {
      allowed_.resize(n_nodes * n_features);
      for (std::size_t i = 0; i < allowed_.size(); ++i)
        allowed_[i] = Bool8{static_cast<std::uint8_t>(n_bins_[i % n_features] > 1)};
    }
    return Mat<Bool8>{allowed_.data(), n_nodes, n_features};
  }

  // A split of groups as the rows take it: its last bin, or its codes.
  std::vector<std::optional<Found>> convert(std::vector<linear::LinearSplit>&& splits) const {
    std::vector<std::optional<Found>> out;
    out.reserve(splits.size());
    for (linear::LinearSplit& split : splits) {
      if (!split) {
        // A node without a split still takes its place, because callers match entry i to node i.
        out.emplace_back();
        continue;
      }
      auto& [f, kind, k, gain, n_left, n_right, missing_left, left_groups] = *split;
      const auto feature = static_cast<std::uint64_t>(f);
      const std::int64_t nb = n_bins_[feature], nv = group_starts_[feature + 1] - group_starts_[feature] - 1;
      Found found{f, -1, gain, n_left, n_right, {}, missing_left};
      if (kind == 0) {
        // This is (k + 1) * nb / nv rounded up, less one. With nb = 10 and nv = 4, groups 0 to 3
        // end at bins 2, 4, 7 and 9. As nv is at most nb, each group gets a bin of its own and the
        // last one ends at nb - 1.
        found.bin = ((k + 1) * nb + nv - 1) / nv - 1;
      } else {
        std::vector<std::int64_t> ids = left_groups ? std::move(*left_groups) : std::vector<std::int64_t>{};
        // Ascending ids put the last value group at the end, so its run of codes follows the
        // single ones and found.codes comes out ascending. With nv = 4 and nb = 10, groups {3, 1}
        // become codes 1, 3, 4, 5, 6, 7, 8, 9.
        std::sort(ids.begin(), ids.end());
        for (const std::int64_t g : ids) {
          if (g == nv - 1) {
            for (std::int64_t c = g; c < nb; ++c) found.codes.push_back(c);
          } else {
            found.codes.push_back(g);
          }
        }
      }
      out.push_back(std::move(found));
    }
    return out;
  }

  Mat<Code> codes_;
  Mat<std::uint8_t> groups_;
  Vec<std::int64_t> group_starts_;
  Mat<double> z_;
  Vec<double> grad_;
  std::optional<Vec<double>> hess_;
  Vec<Bool8> categorical_;
  Vec<std::int64_t> n_bins_;
  std::int64_t min_samples_leaf_;
  double min_hessian_, l2_;
  Vec<double> linear_l2_;
  std::int64_t min_linear_rows_;
  double cat_smooth_, category_cost_;
  // Backs the Mat that allowed returns, so it has to live as long as the search.
  std::vector<Bool8> allowed_;
};

}  // namespace

template <class Code>
grower::GrownArrays grow_linear_tree(
    Mat<Code> codes, Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
    std::optional<Mat<double>> root, Mat<std::uint8_t> groups, Vec<std::int64_t> group_starts,
    Mat<double> z, Vec<double> grad, std::optional<Vec<double>> hess, Vec<Bool8> categorical,
    Vec<std::int64_t> n_bins_per_feature, std::int64_t max_depth,
    std::int64_t max_leaf_nodes, std::int64_t min_samples_leaf, double min_hessian, double l2,
    Vec<double> linear_l2, std::int64_t min_linear_rows, double cat_smooth, double category_cost) {
  grower::check_tree(codes, binned, max_depth, max_leaf_nodes);
  const std::uint64_t n_features = codes.cols;
  // convert indexes group_starts and divides by the group counts without testing them, so this has
  // to pass before any search is made.
  const std::vector<std::uint64_t> at = linear::check_group_starts(group_starts, n_features, linear::kMostGroups).at;
  if (n_bins_per_feature.len != n_features)
    fail("n_bins_per_feature needs one entry per feature (" + std::to_string(n_features) + ")");
  // A split's bin and codes come from these: a group count past the bins
  // would give a bin past them, and none would divide by zero.
  for (std::uint64_t f = 0; f < n_features; ++f) {
    const auto n_value = static_cast<std::int64_t>(at[f + 1] - at[f] - 1);
    if (n_value > n_bins_per_feature[f])
      fail("feature " + std::to_string(f) + " has " + std::to_string(n_value) + " groups of values, more than " +
           "n_bins_per_feature[" + std::to_string(f) + "] = " + std::to_string(n_bins_per_feature[f]));
  }
  LinearSearch<Code> search(codes, groups, group_starts, z, grad, hess, categorical, n_bins_per_feature,
                            min_samples_leaf, min_hessian, l2, linear_l2, min_linear_rows, cat_smooth,
                            category_cost);
  // The bin counts also serve as the missing bins: feature f's values use bins 0 to
  // n_bins_per_feature[f] - 1, and the next one, n_bins_per_feature[f], is its missing bin. Grower
  // keeps a reference to search, which is therefore declared before it.
  grower::Grower<LinearSearch<Code>> grower(search, binned, rows, n_bins_per_feature, max_depth,
                                            min_samples_leaf);
  std::vector<grower::Open<Array<double, 2>>> open;
  if (grower.root_splittable()) {
    // A root too small or too shallow to split never reads its histograms, so None is an error
    // only inside this branch.
    if (!root) fail("root is None, but the root may split: its linear histograms are needed");
    grower::Built<Array<double, 2>> planted;
    // The root's histograms become its larger child's parent: a copy the
    // grower owns, as it owns every other node's.
    const std::uint64_t size = checked_mul(root->rows, root->cols);
    // view takes the rows to lie back to back, while root may have strides of its own; reading it
    // element by element packs it into that form.
    Array<double, 2> copy{Buffer<double>::reserve(size), {root->rows, root->cols}};
    copy.buffer.set_length(size);
    double* to = copy.buffer.data();
    for (std::uint64_t i = 0; i < root->rows; ++i)
      for (std::uint64_t c = 0; c < root->cols; ++c) *to++ = (*root)(i, c);
    // The view must be used before the next line moves copy into planted. Both halves of planted
    // then hold one entry, the one plant reads.
    planted.second = search.search({view(copy)});
    planted.first.push_back(std::move(copy));
    open = grower.plant(std::move(planted));
  }
  // If open is still empty, because the root may not split or no split was found, the result is a
  // tree of one leaf.
  return grower::grow(grower, std::move(open), max_leaf_nodes);
}

// The template's body is in this source file, so other sources can link only to the code types
// instantiated here.
template grower::GrownArrays grow_linear_tree<std::uint8_t>(
    Mat<std::uint8_t>, Mat<std::uint16_t>, Vec<std::int64_t>, std::optional<Mat<double>>,
    Mat<std::uint8_t>, Vec<std::int64_t>, Mat<double>, Vec<double>, std::optional<Vec<double>>,
    Vec<Bool8>, Vec<std::int64_t>, std::int64_t, std::int64_t, std::int64_t, double,
    double, Vec<double>, std::int64_t, double, double);
template grower::GrownArrays grow_linear_tree<std::uint16_t>(
    Mat<std::uint16_t>, Mat<std::uint16_t>, Vec<std::int64_t>, std::optional<Mat<double>>,
    Mat<std::uint8_t>, Vec<std::int64_t>, Mat<double>, Vec<double>, std::optional<Vec<double>>,
    Vec<Bool8>, Vec<std::int64_t>, std::int64_t, std::int64_t, std::int64_t, double,
    double, Vec<double>, std::int64_t, double, double);

}  // namespace vardelmoss::growing
