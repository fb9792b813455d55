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
  using Hist = Array<double, 3>;
  using Built = grower::Built<Hist>;

  LinearSearch(Mat<Code> codes, Mat<std::uint8_t> groups, std::uint64_t n_groups, Mat<double> z,
               Vec<double> grad, std::optional<Vec<double>> hess, Vec<std::int64_t> n_value,
               Vec<Bool8> categorical, Vec<std::int64_t> n_bins_per_feature,
               std::int64_t min_samples_leaf, double min_hessian, double l2, Vec<double> linear_l2,
               std::int64_t min_linear_rows, double cat_smooth)
      : codes_(codes), groups_(groups), n_groups_(n_groups), z_(z), grad_(grad), hess_(hess),
        n_value_(n_value), categorical_(categorical), n_bins_(n_bins_per_feature),
        min_samples_leaf_(min_samples_leaf), min_hessian_(min_hessian), l2_(l2),
        linear_l2_(linear_l2), min_linear_rows_(min_linear_rows), cat_smooth_(cat_smooth) {}

  // The best splits of histograms of which the caller keeps ownership.
  std::vector<std::optional<Found>> search(std::vector<Tensor3<double>> hists) {
    const std::size_t n = hists.size();
    return convert(linear::find_linear_splits(std::move(hists), n_value_, categorical_, allowed(n),
                                              static_cast<std::int64_t>(z_.cols), min_samples_leaf_,
                                              min_hessian_, l2_, linear_l2_, min_linear_rows_,
                                              cat_smooth_));
  }

  Built build(Vec<std::int64_t> rows, const std::vector<std::int64_t>& starts,
              const std::vector<std::int64_t>& ends) {
    Built out;
    out.first = linear::linear_histograms_rows<Code>(codes_, rows, view(starts), view(ends), groups_,
                                                     n_groups_, z_, grad_, hess_);
    std::vector<Tensor3<double>> hists;
    for (const Array<double, 3>& h : out.first) hists.push_back(view(h));
    out.second = search(std::move(hists));
    return out;
  }

  Built siblings(std::vector<Array<double, 3>> parents, const Built& smalls, bool keep) {
    std::vector<Tensor3<double>> p, s;
    for (const Array<double, 3>& h : parents) p.push_back(view(h));
    for (const Array<double, 3>& h : smalls.first) s.push_back(view(h));
    const std::size_t n = p.size();
    auto [found, bigs] = linear::find_linear_splits_of_difference(
        std::move(p), std::move(s), n_value_, categorical_, allowed(n), static_cast<std::int64_t>(z_.cols),
        min_samples_leaf_, min_hessian_, l2_, linear_l2_, min_linear_rows_, cat_smooth_, keep);
    return {std::move(bigs), convert(std::move(found))};
  }

 private:
  // Every node may split on every feature of more than one bin.
  Mat<Bool8> allowed(std::size_t n_nodes) {
    const std::uint64_t n_features = n_bins_.len;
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
        out.emplace_back();
        continue;
      }
      auto& [f, kind, k, gain, n_left, n_right, missing_left, left_groups] = *split;
      const auto feature = static_cast<std::uint64_t>(f);
      const std::int64_t nb = n_bins_[feature], nv = n_value_[feature];
      Found found{f, -1, gain, n_left, n_right, {}, missing_left};
      if (kind == 0) {
        found.bin = ((k + 1) * nb + nv - 1) / nv - 1;
      } else {
        std::vector<std::int64_t> ids = left_groups ? std::move(*left_groups) : std::vector<std::int64_t>{};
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
  std::uint64_t n_groups_;
  Mat<double> z_;
  Vec<double> grad_;
  std::optional<Vec<double>> hess_;
  Vec<std::int64_t> n_value_;
  Vec<Bool8> categorical_;
  Vec<std::int64_t> n_bins_;
  std::int64_t min_samples_leaf_;
  double min_hessian_, l2_;
  Vec<double> linear_l2_;
  std::int64_t min_linear_rows_;
  double cat_smooth_;
  std::vector<Bool8> allowed_;
};

}  // namespace

template <class Code>
grower::GrownArrays grow_linear_tree(
    Mat<Code> codes, Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
    std::optional<Tensor3<double>> root, Mat<std::uint8_t> groups, std::uint64_t n_groups,
    Mat<double> z, Vec<double> grad, std::optional<Vec<double>> hess, Vec<std::int64_t> n_value,
    Vec<Bool8> categorical, Vec<std::int64_t> n_bins_per_feature, std::int64_t max_depth,
    std::int64_t max_leaf_nodes, std::int64_t min_samples_leaf, double min_hessian, double l2,
    Vec<double> linear_l2, std::int64_t min_linear_rows, double cat_smooth) {
  grower::check_tree(codes, binned, max_depth, max_leaf_nodes);
  const std::uint64_t n_features = codes.cols;
  if (n_value.len != n_features || n_bins_per_feature.len != n_features)
    fail("n_value and n_bins_per_feature need one entry per feature (" + std::to_string(n_features) + ")");
  // A split's bin and codes come from these: a group count past the bins
  // would give a bin past them, and none would divide by zero.
  for (std::uint64_t f = 0; f < n_features; ++f)
    if (n_value[f] < 0 || n_value[f] > n_bins_per_feature[f])
      fail("n_value[" + std::to_string(f) + "] = " + std::to_string(n_value[f]) + " is not in [0, " +
           std::to_string(n_bins_per_feature[f]) + "], n_bins_per_feature[" + std::to_string(f) + "]");
  LinearSearch<Code> search(codes, groups, n_groups, z, grad, hess, n_value, categorical,
                            n_bins_per_feature, min_samples_leaf, min_hessian, l2, linear_l2,
                            min_linear_rows, cat_smooth);
  grower::Grower<LinearSearch<Code>> grower(search, binned, rows, n_bins_per_feature, max_depth,
                                            min_samples_leaf);
  std::vector<grower::Open<Array<double, 3>>> open;
  if (grower.root_splittable()) {
    if (!root) fail("root is None, but the root may split: its linear histograms are needed");
    grower::Built<Array<double, 3>> planted;
    // The root's histograms become its larger child's parent: a copy the
    // grower owns, as it owns every other node's.
    const std::uint64_t size = checked_mul(checked_mul(root->dim0, root->dim1), root->dim2);
    Array<double, 3> copy{Buffer<double>::reserve(size), {root->dim0, root->dim1, root->dim2}};
    copy.buffer.set_length(size);
    double* to = copy.buffer.data();
    for (std::uint64_t i = 0; i < root->dim0; ++i)
      for (std::uint64_t j = 0; j < root->dim1; ++j)
        for (std::uint64_t c = 0; c < root->dim2; ++c) *to++ = (*root)(i, j, c);
    planted.second = search.search({view(copy)});
    planted.first.push_back(std::move(copy));
    open = grower.plant(std::move(planted));
  }
  return grower::grow(grower, std::move(open), max_leaf_nodes);
}

template grower::GrownArrays grow_linear_tree<std::uint8_t>(
    Mat<std::uint8_t>, Mat<std::uint16_t>, Vec<std::int64_t>, std::optional<Tensor3<double>>,
    Mat<std::uint8_t>, std::uint64_t, Mat<double>, Vec<double>, std::optional<Vec<double>>,
    Vec<std::int64_t>, Vec<Bool8>, Vec<std::int64_t>, std::int64_t, std::int64_t, std::int64_t, double,
    double, Vec<double>, std::int64_t, double);
template grower::GrownArrays grow_linear_tree<std::uint16_t>(
    Mat<std::uint16_t>, Mat<std::uint16_t>, Vec<std::int64_t>, std::optional<Tensor3<double>>,
    Mat<std::uint8_t>, std::uint64_t, Mat<double>, Vec<double>, std::optional<Vec<double>>,
    Vec<std::int64_t>, Vec<Bool8>, Vec<std::int64_t>, std::int64_t, std::int64_t, std::int64_t, double,
    double, Vec<double>, std::int64_t, double);

}  // namespace vardelmoss::growing
