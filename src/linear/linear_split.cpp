#include "linear/linear_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "pool/pool.hpp"

namespace vardelmoss::linear {
namespace {

struct Params {
  std::uint64_t d, cells;
  double min_rows, min_hessian, l2, linear_l2, min_linear_rows, cat_smooth;
};

// A leaf's score from its cells, in the documented order of operations;
// `work` holds (d + 1)^2 + (d + 1) doubles.
double ridge_score(const double* s, const Params& p, double* work) {
  const double g = s[1], h = s[2];
  const double denom = h + p.l2;
  const double constant = denom > 0 ? 0.5 * (g * g / denom) : 0.0;
  if (!(s[0] >= p.min_linear_rows)) return constant;
  const std::uint64_t d = p.d, n = d + 1;
  double* low = work;   // n x n, lower triangle
  double* y = work + n * n;
  // Where the Gram term (j, m), j <= m, sits among the cells.
  auto gram = [&](std::uint64_t j, std::uint64_t m) {
    return s[3 + 2 * d + j * d - j * (j - 1) / 2 + (m - j)];
  };
  auto a = [&](std::uint64_t i, std::uint64_t j) {  // i >= j
    if (i == 0) return denom;
    if (j == 0) return s[2 + i];
    const double v = gram(j - 1, i - 1);
    return i == j ? v + p.linear_l2 : v;
  };
  for (std::uint64_t j = 0; j < n; ++j) {
    double v = a(j, j);
    for (std::uint64_t q = 0; q < j; ++q) v = v - low[j * n + q] * low[j * n + q];
    if (!(v > 0)) return constant;
    const double diag = std::sqrt(v);
    low[j * n + j] = diag;
    for (std::uint64_t i = j + 1; i < n; ++i) {
      double t = a(i, j);
      for (std::uint64_t q = 0; q < j; ++q) t = t - low[i * n + q] * low[j * n + q];
      low[i * n + j] = t / diag;
    }
  }
  double total = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    double t = i == 0 ? g : s[2 + d + i];
    for (std::uint64_t q = 0; q < i; ++q) t = t - low[i * n + q] * y[q];
    y[i] = t / low[i * n + i];
  }
  for (std::uint64_t i = 0; i < n; ++i) total = total + y[i] * y[i];
  const double linear = 0.5 * total;
  return std::isfinite(linear) ? linear : constant;
}

struct Best {
  double gain = -std::numeric_limits<double>::infinity();
  std::int64_t feature = -1, kind = 0, k = 0;
  bool side = true;
  double n_left = 0, n_right = 0;
  std::vector<std::int64_t> groups;
};

class NodeSearch {
 public:
  NodeSearch(Tensor3<double> hist, Vec<std::int64_t> n_value, Vec<Bool8> categorical,
             Mat<Bool8> allowed, std::uint64_t node, const Params& p)
      : hist_(hist), n_value_(n_value), categorical_(categorical), allowed_(allowed),
        node_(node), p_(p), cells_(p.cells), parent_(cells_, 0.0), left_(cells_), right_(cells_),
        work_((p.d + 1) * (p.d + 2)) {
    for (std::uint64_t k = 0; k < hist.dim1; ++k)
      for (std::uint64_t c = 0; c < cells_; ++c) parent_[c] = parent_[c] + hist(0, k, c);
    parent_score_ = ridge_score(parent_.data(), p_, work_.data());
  }

  LinearSplit run() {
    for (std::uint64_t f = 0; f < hist_.dim0; ++f) feature(f);
    if (best_.feature < 0) return std::nullopt;
    std::optional<std::vector<std::int64_t>> groups;
    if (best_.kind != 0) groups = std::move(best_.groups);
    return std::make_tuple(best_.feature, best_.kind, best_.k, best_.gain,
                           static_cast<std::int64_t>(best_.n_left),
                           static_cast<std::int64_t>(best_.n_right), best_.side, std::move(groups));
  }

 private:
  double at(std::uint64_t f, std::uint64_t k, std::uint64_t c) const { return hist_(f, k, c); }

  // Scores the candidate whose left sums are `left` (plus the missing
  // group's when `side`), and keeps it if it is the best so far.
  void consider(std::uint64_t f, const double* left, bool side, std::int64_t kind, std::int64_t k,
                std::uint64_t missing) {
    for (std::uint64_t c = 0; c < cells_; ++c) left_[c] = side ? left[c] + at(f, missing, c) : left[c];
    for (std::uint64_t c = 0; c < cells_; ++c) right_[c] = parent_[c] - left_[c];
    if (!(left_[0] >= p_.min_rows && right_[0] >= p_.min_rows && left_[2] >= p_.min_hessian &&
          right_[2] >= p_.min_hessian))
      return;
    const double gain = (ridge_score(left_.data(), p_, work_.data()) +
                         ridge_score(right_.data(), p_, work_.data())) - parent_score_;
    if (!(gain > 0) || !(gain > best_.gain)) return;
    best_.gain = gain;
    best_.feature = static_cast<std::int64_t>(f);
    best_.kind = kind;
    best_.k = k;
    best_.side = side;
    best_.n_left = left_[0];
    best_.n_right = right_[0];
    if (kind == 1) best_.groups.assign(1, k);
    if (kind == 2) best_.groups.assign(order_.begin(), order_.begin() + k);
  }

  void feature(std::uint64_t f) {
    const auto nv = static_cast<std::uint64_t>(n_value_[f]);
    if (nv == 0 || !static_cast<bool>(allowed_(node_, f))) return;
    const bool has_missing = at(f, nv, 0) > 0;
    const std::int64_t before = best_.feature;
    const bool is_categorical = static_cast<bool>(categorical_[f]);
    cum_.assign(nv * cells_, 0.0);
    std::uint64_t nonempty = 0;
    if (is_categorical) {
      std::vector<double> key(nv);
      for (std::uint64_t k = 0; k < nv; ++k) {
        const double denom = at(f, k, 2) + p_.cat_smooth;
        const double ratio = denom > 0 ? at(f, k, 1) / denom : 0.0;
        key[k] = at(f, k, 0) > 0 ? ratio : std::numeric_limits<double>::infinity();
        nonempty += at(f, k, 0) > 0;
      }
      order_.resize(nv);
      std::iota(order_.begin(), order_.end(), std::int64_t{0});
      std::stable_sort(order_.begin(), order_.end(),
                       [&](std::int64_t x, std::int64_t y) { return key[x] < key[y]; });
      for (std::uint64_t i = 0; i < nv; ++i)
        for (std::uint64_t c = 0; c < cells_; ++c)
          cum_[i * cells_ + c] = (i == 0 ? 0.0 : cum_[(i - 1) * cells_ + c]) +
                                 at(f, static_cast<std::uint64_t>(order_[i]), c);
    } else {
      for (std::uint64_t k = 0; k < nv; ++k)
        for (std::uint64_t c = 0; c < cells_; ++c)
          cum_[k * cells_ + c] = (k == 0 ? 0.0 : cum_[(k - 1) * cells_ + c]) + at(f, k, c);
    }
    std::vector<double> single(cells_);
    for (const bool side : {true, false}) {
      if (!side && !has_missing) break;
      if (is_categorical) {
        for (std::uint64_t k = 0; k < nv; ++k) {
          if (!(at(f, k, 0) > 0)) continue;
          for (std::uint64_t c = 0; c < cells_; ++c) single[c] = at(f, k, c);
          consider(f, single.data(), side, 1, static_cast<std::int64_t>(k), nv);
        }
        for (std::uint64_t i = 1; i < nv && i < nonempty; ++i)
          consider(f, &cum_[(i - 1) * cells_], side, 2, static_cast<std::int64_t>(i), nv);
      } else {
        for (std::uint64_t k = 0; k + 1 < nv; ++k)
          consider(f, &cum_[k * cells_], side, 0, static_cast<std::int64_t>(k), nv);
      }
    }
    // A node without missing rows of the winner sends them to the larger child.
    if (best_.feature != before && !has_missing) best_.side = best_.n_left >= best_.n_right;
  }

  Tensor3<double> hist_;
  Vec<std::int64_t> n_value_;
  Vec<Bool8> categorical_;
  Mat<Bool8> allowed_;
  std::uint64_t node_;
  const Params& p_;
  std::uint64_t cells_;
  std::vector<double> parent_, left_, right_, work_, cum_;
  std::vector<std::int64_t> order_;
  double parent_score_ = 0;
  Best best_;
};

}  // namespace

std::vector<LinearSplit> find_linear_splits(std::vector<Tensor3<double>> hists,
                                            Vec<std::int64_t> n_value, Vec<Bool8> categorical,
                                            Mat<Bool8> allowed, std::int64_t d,
                                            std::int64_t min_samples_leaf, double min_hessian,
                                            double l2, double linear_l2,
                                            std::int64_t min_linear_rows, double cat_smooth) {
  const std::uint64_t n_nodes = hists.size();
  std::vector<LinearSplit> out(n_nodes);
  if (n_nodes == 0) return out;
  if (d < 1 || d > 1024) fail("d must be between 1 and 1024, got " + std::to_string(d));
  const auto dims = static_cast<std::uint64_t>(d);
  const std::uint64_t cells = 3 + 2 * dims + dims * (dims + 1) / 2;
  const Tensor3<double>& first = hists[0];
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    const Tensor3<double>& h = hists[i];
    if (h.dim0 != first.dim0 || h.dim1 != first.dim1 || h.dim2 != cells)
      fail("node " + std::to_string(i) + ": histogram of shape (" + std::to_string(h.dim0) + ", " +
           std::to_string(h.dim1) + ", " + std::to_string(h.dim2) + "), not (" +
           std::to_string(first.dim0) + ", " + std::to_string(first.dim1) + ", " +
           std::to_string(cells) + ")");
  }
  const std::uint64_t n_features = first.dim0;
  if (n_features == 0) return out;  // nothing to split on
  if (n_value.len != n_features || categorical.len != n_features)
    fail("n_value and categorical need one entry per feature (" + std::to_string(n_features) + ")");
  for (std::uint64_t f = 0; f < n_features; ++f)
    if (n_value[f] < 0 || static_cast<std::uint64_t>(n_value[f]) >= first.dim1)
      fail("n_value[" + std::to_string(f) + "] = " + std::to_string(n_value[f]) +
           " is not in [0, " + std::to_string(first.dim1) + ")");
  if (allowed.rows != n_nodes || allowed.cols != n_features)
    fail("allowed must have one row per histogram and one column per feature");
  const Params p{dims,
                 cells,
                 static_cast<double>(std::max<std::int64_t>(min_samples_leaf, 1)),
                 min_hessian,
                 l2,
                 linear_l2,
                 static_cast<double>(min_linear_rows),
                 cat_smooth};
  auto search = [&](std::size_t i) {
    out[i] = NodeSearch(hists[i], n_value, categorical, allowed, i, p).run();
  };
  if (n_nodes == 1) {
    search(0);
  } else {
    pool::parallel_for(n_nodes, search);
  }
  return out;
}

}  // namespace vardelmoss::linear
