// The internals that find_best_split's two stages share (split.cpp and
// categorical.cpp), apart from split.hpp so that the function table sees the
// kernel's API only.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "frame/kernel.hpp"
#include "growing/layout.hpp"

namespace vardelmoss::growing {
namespace detail {

// A node's histograms as the search reads them: feature k's bin b, field c
// at base(k)[b * s1 + c * s2], bins(k) bins of it. Dense (a tensor of
// n_bins bins per feature, feature k at k * s0) or ragged (a (slots,
// fields) array whose feature k starts at slot start[k]).
struct Hists {
  const double* data = nullptr;
  std::uint64_t n_features = 0, n_fields = 0;
  std::int64_t s0 = 0, s1 = 0, s2 = 1;
  std::uint64_t n_bins = 0;              // dense
  const std::uint64_t* start = nullptr;  // ragged: n_features + 1 slot starts

  static Hists dense(Tensor3<double> t) {
    return {t.data, t.dim0, t.dim2, t.stride0, t.stride1, t.stride2, t.dim1, nullptr};
  }
  static Hists ragged(Mat<double> m, const Layout& layout) {
    return {m.data, layout.n_features(), m.cols, 0, m.stride0, m.stride1, 0, layout.start.data()};
  }

  const double* base(std::uint64_t k) const {
    return start != nullptr ? data + static_cast<std::int64_t>(start[k]) * s1
                            : data + static_cast<std::int64_t>(k) * s0;
  }
  std::uint64_t bins(std::uint64_t k) const {
    return start != nullptr ? start[k + 1] - start[k] : n_bins;
  }
  double operator()(std::uint64_t k, std::uint64_t b, std::uint64_t c) const {
    return base(k)[static_cast<std::int64_t>(b) * s1 + static_cast<std::int64_t>(c) * s2];
  }
};

// What both stages share: the node totals, the bar a candidate has to beat
// and the split recorded so far.
struct SplitSearch {
  Hists hist;
  double G = 0.0, H = 0.0, N = 0.0;  // node totals
  double P = 0.0;                    // parent score
  double l2 = 0.0;
  // The trainer's price of each category past two that a categorical split
  // sorts (0 for find_best_split): sorting q categories by their noisy
  // ratios and taking the best prefix finds about q - 1 noise units of gain
  // where the categories differ in nothing, so a split must beat that
  // (shrunk, as those gains are, by the L2).
  double category_cost = 0.0;
  double m = 0.0;  // min_samples_leaf as a count
  // A child's hessian sum must reach it; -inf passes every sum, NaN too.
  double min_h = -std::numeric_limits<double>::infinity();
  // Every candidate is tried with the missing bin on either side: left,
  // then right (the right scan only where the node has missing rows).
  bool learn_missing = false;
  // The features a split may use (the trainer's interaction constraints):
  // empty for every feature.
  Vec<Bool8> allowed{};
  bool may_use(std::uint64_t k) const { return allowed.len == 0 || bool(allowed[k]); }
  // Monotonic constraints (find_constrained_splits): every value, the
  // node's and its children's, is -G / (H + l2) clamped into [lo, hi] and
  // scored there; a feature of sign +1 (-1) needs the left child's value at
  // most (at least) the right one's. `sign` is the current feature's.
  bool bounded = false;
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  std::int64_t sign = 0;

  double best = 1e-12;
  bool found = false;
  std::int64_t feature = 0;
  std::int64_t bin = 0;
  double n_left = 0.0, n_right = 0.0;
  bool missing_left = true;
  std::optional<std::vector<std::int64_t>> left_categories;
};

// The candidate evaluation both stages share, given a candidate's left sums.
// The gain is computed even for candidates that the count tests reject: it
// costs nothing there and keeps the hot loops free of branches.
struct Candidate {
  double gain, nl, nr;
  bool pass;  // count tests and a finite gain
  bool accepted(double best) const { return pass && gain > best; }
};

// The value of a leaf of sums G, H within the node's bounds; NaN stays NaN.
inline double bounded_value(const SplitSearch& s, double G, double H) {
  double v = -G / (H + s.l2);
  if (s.lo > v) v = s.lo;
  if (s.hi < v) v = s.hi;
  return v;
}

// Twice the loss reduction of a leaf of sums G, H at its bounded value v,
// -(2 G v + (H + l2) v^2): G^2 / (H + l2), the unbounded score, exactly
// where the value is not clamped.
inline double bounded_score(const SplitSearch& s, double G, double H) {
  const double c = H + s.l2;
  const double raw = -G / c;
  if (!(s.lo > raw) && !(s.hi < raw)) return (G * G) / c;
  const double v = s.lo > raw ? s.lo : s.hi;
  return -((2.0 * G) * v + (c * v) * v);
}

Candidate evaluate_bounded(const SplitSearch& s, double GL, double HL,
                           double NL);

inline Candidate evaluate(const SplitSearch& s, double GL, double HL,
                          double NL) {
  if (s.bounded) [[unlikely]]
    return evaluate_bounded(s, GL, HL, NL);
  const double NR = s.N - NL;
  const double GR = s.G - GL;
  const double HR = s.H - HL;
  const double gain = (GL * GL) / (HL + s.l2) + (GR * GR) / (HR + s.l2) - s.P;
  const bool pass = !(s.m > NL) && !(s.m > NR) && !(s.min_h > HL) &&
                    !(s.min_h > HR) && std::isfinite(gain);
  return {gain, NL, NR, pass};
}

// Float-to-count conversion of the result: truncation toward zero,
// saturating at the int64 range, NaN giving 0.
std::int64_t saturating_count(double x);

void categorical_stage(SplitSearch& s, Vec<std::int64_t> n_bins_per_feature,
                       Vec<Bool8> categorical_mask, double cat_smooth,
                       std::int64_t min_data_per_group,
                       std::int64_t max_cat_threshold);

}  // namespace detail
}  // namespace vardelmoss::growing
