// The categorical stage of the split search: categories ordered by their
// sort ratio, candidate left sets taken as prefixes of that order from both
// ends.
#include <algorithm>
#include <cmath>
#include <vector>

#include "growing/split_search.hpp"

namespace vardelmoss::growing::detail {
namespace {

struct Category {
  double ratio;
  std::int64_t code;
};

// The best candidate of one feature so far: which scan, how long a prefix.
struct LocalBest {
  bool found = false;
  bool reverse = false;
  bool missing_left = true;
  std::size_t length = 0;
  double gain = 0.0, nl = 0.0, nr = 0.0;
};

}  // namespace

void categorical_stage(SplitSearch& s, Vec<std::int64_t> n_bins_per_feature,
                       Vec<Bool8> categorical_mask, double cat_smooth,
                       std::int64_t min_data_per_group,
                       std::int64_t max_cat_threshold) {
  const Hists& hist = s.hist;
  const std::uint64_t n_features = hist.n_features;
  const double min_data =
      static_cast<double>(std::max<std::int64_t>(min_data_per_group, 1));
  const auto max_cats =
      static_cast<std::uint64_t>(std::max<std::int64_t>(max_cat_threshold, 0));

  // Noise gains shrink under the L2 as a split's do: one into two halves of
  // a node of hessian H gains (H/2)/(H/2 + l2) * H/(H + l2) of what it gains
  // without. A price left unshrunk barred categories from the small-hessian
  // nodes of confident classifiers.
  const double half = 0.5 * s.H;
  const double shrink =
      s.H > 0.0 ? (half / (half + s.l2)) * (s.H / (s.H + s.l2)) : 0.0;

  std::vector<Category> order;
  for (std::uint64_t k = 0; k < n_features; ++k) {
    check_index("categorical_mask", k, categorical_mask.len);
    if (!bool(categorical_mask[k]) || !s.may_use(k)) continue;
    check_index("n_bins_per_feature", k, n_bins_per_feature.len);
    const std::uint64_t nb = static_cast<std::uint64_t>(n_bins_per_feature[k]);
    // The code scan reads codes 0..nb-1, so the first read past the
    // histogram is code n_bins.
    const std::uint64_t n_bins = hist.bins(k);
    if (nb > n_bins) fail_index("hist bins", n_bins, n_bins);

    order.clear();
    for (std::uint64_t j = 0; j < nb; ++j) {
      if (hist(k, j, 2) >= min_data)  // a NaN count never qualifies
        order.push_back({0.0, static_cast<std::int64_t>(j)});
    }
    if (order.size() < 2) continue;

    for (Category& c : order) {
      const auto j = static_cast<std::uint64_t>(c.code);
      c.ratio = hist(k, j, 0) / (hist(k, j, 1) + cat_smooth);
      if (std::isnan(c.ratio)) fail("finite sort ratios");
    }
    // Equal ratios keep ascending code order (the reverse scan then meets
    // them in descending order). The codes were collected in ascending
    // order, so sorting by (ratio, code) is that stable order, without the
    // scratch buffer a stable sort allocates.
    std::sort(order.begin(), order.end(),
              [](const Category& a, const Category& b) {
                return a.ratio < b.ratio ||
                       (!(b.ratio < a.ratio) && a.code < b.code);
              });

    check_index("hist bins", nb, n_bins);
    const double Gm = hist(k, nb, 0), Hm = hist(k, nb, 1), Nm = hist(k, nb, 2);
    const std::size_t q = order.size();
    const double price =
        q > 2 ? (s.category_cost * static_cast<double>(q - 2)) * shrink : 0.0;
    const auto n_try =
        static_cast<std::size_t>(std::min<std::uint64_t>(max_cats, q - 1));

    // One threshold for every scan: a later scan's candidate has to beat
    // the earlier scans' best too. The scans: forward then reverse with the
    // missing bin on the left, then both again with it on the right.
    double threshold = s.best;
    LocalBest local;
    const int n_scans = s.learn_missing && Nm != 0.0 ? 4 : 2;
    for (int scan = 0; scan < n_scans; ++scan) {
      const bool reverse = scan % 2 == 1, missing_left = scan < 2;
      const double g0 = missing_left ? Gm : 0.0, h0 = missing_left ? Hm : 0.0,
                   n0 = missing_left ? Nm : 0.0;
      double accG = 0.0, accH = 0.0, accN = 0.0;
      for (std::size_t i = 0; i < n_try; ++i) {
        const auto j = static_cast<std::uint64_t>(
            order[reverse ? q - 1 - i : i].code);
        accG += hist(k, j, 0);
        accH += hist(k, j, 1);
        accN += hist(k, j, 2);
        Candidate c = evaluate(s, g0 + accG, h0 + accH, n0 + accN);
        c.gain -= price;
        if (c.accepted(threshold)) {
          threshold = c.gain;
          local = {true, reverse, missing_left, i + 1, c.gain, c.nl, c.nr};
        }
      }
    }

    if (local.found) {
      std::vector<std::int64_t> left(local.length);
      for (std::size_t i = 0; i < local.length; ++i)
        left[i] = order[local.reverse ? q - 1 - i : i].code;
      std::sort(left.begin(), left.end());
      s.best = local.gain;
      s.found = true;
      s.feature = static_cast<std::int64_t>(k);
      s.bin = -1;
      s.n_left = local.nl;
      s.n_right = local.nr;
      s.missing_left = local.missing_left;
      s.left_categories = std::move(left);
    }
  }
}

}  // namespace vardelmoss::growing::detail
