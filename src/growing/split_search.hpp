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

namespace vardelmoss::growing {
namespace detail {

// What both stages share: the node totals, the bar a candidate has to beat
// and the split recorded so far.
struct SplitSearch {
  Tensor3<double> hist;
  double G = 0.0, H = 0.0, N = 0.0;  // node totals
  double P = 0.0;                    // parent score
  double l2 = 0.0;
  double m = 0.0;  // min_samples_leaf as a count
  // A child's hessian sum must reach it; -inf passes every sum, NaN too.
  double min_h = -std::numeric_limits<double>::infinity();
  // Every candidate is tried with the missing bin on either side: left,
  // then right (the right scan only where the node has missing rows).
  bool learn_missing = false;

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

inline Candidate evaluate(const SplitSearch& s, double GL, double HL,
                          double NL) {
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
