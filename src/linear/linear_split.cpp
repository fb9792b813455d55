#include "linear/linear_split.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "growing/split_many.hpp"
#include "linear/split_stats.hpp"
#include "pool/isa.hpp"
#if VARDELMOSS_X86
#include <immintrin.h>
#endif
#include "pool/pool.hpp"

namespace vardelmoss::linear {
namespace {

struct Params;
using RidgeScores = void (*)(const double*, const Params&, double*, double*);

struct Params {
  std::uint64_t d, cells;
  double min_rows, min_hessian, l2;
  std::vector<double> linear_l2;  // d ridge penalties, one per column of z
  double min_linear_rows, cat_smooth;
  double category_cost;  // the price of each category past two
  RidgeScores score;  // ridge_scorer(d)
  // Feature f's groups are slots group_start[f] .. group_start[f + 1] - 1:
  // its values' and then its missing rows'.
  std::vector<std::uint64_t> group_start;
  std::uint64_t most_groups;
};

// Leaves are scored kLanes at a time: every lane runs the documented
// operations of its own leaf in order, so a lane's score is the scalar one,
// and the lanes are independent outputs that one vector register holds.
constexpr std::uint64_t kLanes = 32;

#if VARDELMOSS_X86
// Inlined where the caller targets AVX2 too.
template <std::uint64_t L>
[[gnu::target("avx2")]] inline void sqrt_lanes_avx2(double* x) {
  for (std::uint64_t l = 0; l < L; l += 4)
    _mm256_storeu_pd(x + l, _mm256_sqrt_pd(_mm256_loadu_pd(x + l)));
}
template <std::uint64_t L>
[[gnu::target("avx512f")]] inline void sqrt_lanes_avx512(double* x) {
  // The masked form: GCC 12 warns of the unmasked one's undefined source.
  for (std::uint64_t l = 0; l < L; l += 8)
    _mm512_storeu_pd(x + l, _mm512_maskz_sqrt_pd(static_cast<__mmask8>(0xFF), _mm512_loadu_pd(x + l)));
}
#endif

enum class Width { scalar, avx2, avx512 };

// The scores of L leaves whose cells lie lane-minor in `st` (cell c of lane
// l at st[c * kLanes + l]). A lane whose A is not positive definite carries
// on with a pivot of 1 and takes the constant score. `work` holds (d + 1)
// (d + 2) L doubles. kD is d where it is known when compiling (0: p.d): the
// loops then unroll, their cells' offsets become constants, and the
// operations stay the same, in the same order.
template <Width kWidth, std::uint64_t kD, std::uint64_t L = kLanes>
[[gnu::always_inline]] inline void ridge_scores_lanes(const double* st, const Params& p,
                                                      double* work, double* out) {
  constexpr std::uint64_t S = kLanes;  // from one cell's lanes to the next's
  const std::uint64_t d = kD != 0 ? kD : p.d, n = d + 1;
  double denom[L], constant[L], ok[L], v[L], diag[L], total[L];
  for (std::uint64_t l = 0; l < L; ++l) {
    const double g = st[S + l], h = st[2 * S + l];
    denom[l] = h + p.l2;
    constant[l] = denom[l] > 0 ? 0.5 * (g * g / (denom[l] > 0 ? denom[l] : 1.0)) : 0.0;
    ok[l] = st[l] >= p.min_linear_rows ? 1.0 : 0.0;
  }
  double* low = work;  // n x n x L, lower triangle
  double* y = work + n * n * L;
  // The cells of A(i, j) below the diagonal and on it past (0, 0): h z_i,
  // or the Gram term (j - 1, i - 1) of the upper triangle.
  auto a_cell = [&](std::uint64_t i, std::uint64_t j) -> const double* {  // i >= j, (i, j) != (0, 0)
    if (j == 0) return st + (2 + i) * S;
    const std::uint64_t a = j - 1, b = i - 1;
    return st + (3 + 2 * d + a * d - a * (a - 1) / 2 + (b - a)) * S;
  };
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j == 0) {
      for (std::uint64_t l = 0; l < L; ++l) v[l] = denom[l];
    } else {
      const double* aj = a_cell(j, j);
      for (std::uint64_t l = 0; l < L; ++l) v[l] = aj[l] + p.linear_l2[j - 1];
    }
    for (std::uint64_t q = 0; q < j; ++q) {
      const double* ljq = low + (j * n + q) * L;
      for (std::uint64_t l = 0; l < L; ++l) v[l] = v[l] - ljq[l] * ljq[l];
    }
    for (std::uint64_t l = 0; l < L; ++l) {
      ok[l] = v[l] > 0 ? ok[l] : 0.0;
      diag[l] = v[l] > 0 ? v[l] : 1.0;
    }
    // Square roots are correctly rounded either way; std::sqrt may set
    // errno, so the compiler leaves it to one lane at a time.
#if VARDELMOSS_X86
    if constexpr (kWidth == Width::avx512) {
      sqrt_lanes_avx512<L>(diag);
    } else if constexpr (kWidth == Width::avx2) {
      sqrt_lanes_avx2<L>(diag);
    } else
#endif
    {
      for (std::uint64_t l = 0; l < L; ++l) diag[l] = std::sqrt(diag[l]);
    }
    double* ljj = low + (j * n + j) * L;
    for (std::uint64_t l = 0; l < L; ++l) ljj[l] = diag[l];
    for (std::uint64_t i = j + 1; i < n; ++i) {
      // Summed in a local array: stores to `low` could alias its reads, so
      // summing there would go through memory at every step.
      const double* aij = a_cell(i, j);
      double sum[L];
      for (std::uint64_t l = 0; l < L; ++l) sum[l] = aij[l];
      for (std::uint64_t q = 0; q < j; ++q) {
        const double* liq = low + (i * n + q) * L;
        const double* ljq = low + (j * n + q) * L;
        for (std::uint64_t l = 0; l < L; ++l) sum[l] = sum[l] - liq[l] * ljq[l];
      }
      double* lij = low + (i * n + j) * L;
      for (std::uint64_t l = 0; l < L; ++l) lij[l] = sum[l] / diag[l];
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const double* b = i == 0 ? st + S : st + (2 + d + i) * S;
    double sum[L];
    for (std::uint64_t l = 0; l < L; ++l) sum[l] = b[l];
    for (std::uint64_t q = 0; q < i; ++q) {
      const double* liq = low + (i * n + q) * L;
      const double* yq = y + q * L;
      for (std::uint64_t l = 0; l < L; ++l) sum[l] = sum[l] - liq[l] * yq[l];
    }
    const double* lii = low + (i * n + i) * L;
    double* yi = y + i * L;
    for (std::uint64_t l = 0; l < L; ++l) yi[l] = sum[l] / lii[l];
  }
  for (std::uint64_t l = 0; l < L; ++l) total[l] = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double* yi = y + i * L;
    for (std::uint64_t l = 0; l < L; ++l) total[l] = total[l] + yi[l] * yi[l];
  }
  for (std::uint64_t l = 0; l < L; ++l) {
    const double linear = 0.5 * total[l];
    out[l] = ok[l] != 0.0 && std::isfinite(linear) ? linear : constant[l];
  }
}

// The widths of d that get a compiled-in copy: linear leaves rarely read
// more columns, and past this a factorisation's own work outweighs its loops'.
constexpr std::uint64_t kFixedDims = 12;

// Lanes factorised together: AVX2's sixteen registers hold the values of
// four chains of sixteen lanes, not of thirty-two.
template <Width kWidth>
inline constexpr std::uint64_t kRidgeLanes = kWidth == Width::avx2 ? 16 : kLanes;

#define VARDELMOSS_RIDGE_VARIANTS(width, attribute)                                              \
  template <std::uint64_t kD>                                                                    \
  attribute void ridge_scores_##width(const double* st, const Params& p, double* work,          \
                                      double* out) {                                             \
    constexpr std::uint64_t L = kRidgeLanes<Width::width>;                                       \
    for (std::uint64_t l = 0; l < kLanes; l += L)                                                \
      ridge_scores_lanes<Width::width, kD, L>(st + l, p, work, out + l);                         \
  }                                                                                              \
  template <std::uint64_t... kD>                                                                 \
  constexpr std::array<RidgeScores, sizeof...(kD) + 1> ridge_table_##width(                     \
      std::integer_sequence<std::uint64_t, kD...>) {                                             \
    return {&ridge_scores_##width<0>, &ridge_scores_##width<kD + 1>...};                         \
  }

VARDELMOSS_RIDGE_VARIANTS(scalar, )
#if VARDELMOSS_X86
VARDELMOSS_RIDGE_VARIANTS(avx2, [[gnu::target("avx2")]])
VARDELMOSS_RIDGE_VARIANTS(avx512, [[gnu::target("avx512f")]])
#endif
#undef VARDELMOSS_RIDGE_VARIANTS

// The scorer of d columns on the widest registers the CPU allows.
RidgeScores ridge_scorer(std::uint64_t d) {
  constexpr auto dims = std::make_integer_sequence<std::uint64_t, kFixedDims>{};
  const std::uint64_t k = d <= kFixedDims ? d : 0;
#if VARDELMOSS_X86
  static constexpr auto avx512 = ridge_table_avx512(dims);
  static constexpr auto avx2 = ridge_table_avx2(dims);
  if (pool::isa_allows(pool::Isa::avx512)) return avx512[k];
  if (pool::isa_allows(pool::Isa::avx2)) return avx2[k];
#endif
  static constexpr auto scalar = ridge_table_scalar(dims);
  return scalar[k];
}

// The leading split so far; feature stays -1 until a candidate with positive gain arrives.
struct Best {
  double gain = -std::numeric_limits<double>::infinity();
  // kind 0 sends values 0 to k left, kind 1 sends category k alone, and kind 2 sends the k
  // categories listed in groups. side is true when missing rows go left.
  std::int64_t feature = -1, kind = 0, k = 0;
  bool side = true;
  double n_left = 0, n_right = 0;
  std::vector<std::int64_t> groups;
};

class NodeSearch {
 public:
  // With `minus`, the node's histogram is hist less minus, which is written
  // to `out` (contiguous, hist's shape) feature by feature as the search
  // reads it: the same differences, rounded once, as subtracting first.
  // With `out` null, each feature's differences go to one feature's block
  // of scratch instead, which the next feature's overwrite.
  NodeSearch(Mat<double> hist, Vec<Bool8> categorical, Mat<Bool8> allowed, std::uint64_t node,
             const Params& p, const Mat<double>* minus = nullptr, double* out = nullptr)
      : hist_(hist), minus_(minus), scratch_(minus != nullptr && out == nullptr ? p.most_groups * p.cells : 0),
        out_(out != nullptr ? out : scratch_.data()), whole_(out != nullptr), start_(p.group_start.data()),
        categorical_(categorical),
        allowed_(allowed), node_(node), p_(p), cells_(p.cells), parent_(cells_, 0.0),
        work_((p.d + 1) * (p.d + 2) * kLanes), lanes_(cells_ * kLanes, 0.0) {
    if (minus_ != nullptr) {
      const double* first = difference(0);
      for (std::uint64_t k = 0; k < start_[1]; ++k)
        for (std::uint64_t c = 0; c < cells_; ++c) parent_[c] = parent_[c] + first[k * cells_ + c];
    } else {
      for (std::uint64_t k = 0; k < start_[1]; ++k)
        for (std::uint64_t c = 0; c < cells_; ++c) parent_[c] = parent_[c] + hist(k, c);
    }
    for (std::uint64_t c = 0; c < cells_; ++c) lanes_[c * kLanes] = parent_[c];
    double scores[kLanes];
    p_.score(lanes_.data(), p_, work_.data(), scores);
    parent_score_ = scores[0];
    // Noise gains shrink under the L2 as a split's do (the constant
    // search's rule): its price shrinks with them.
    const double h = parent_[2], half = 0.5 * h;
    shrink_ = h > 0.0 ? (half / (half + p_.l2)) * (h / (h + p_.l2)) : 0.0;
  }

  LinearSplit run() {
    for (std::uint64_t f = 0; f < p_.group_start.size() - 1; ++f) {
      // Every feature's difference is written, searched or not.
      if (minus_ != nullptr && f > 0) difference(f);
      feature(f);
    }
    if (best_.feature < 0) return std::nullopt;
    std::optional<std::vector<std::int64_t>> groups;
    if (best_.kind != 0) groups = std::move(best_.groups);
    return std::make_tuple(best_.feature, best_.kind, best_.k, best_.gain,
                           static_cast<std::int64_t>(best_.n_left),
                           static_cast<std::int64_t>(best_.n_right), best_.side, std::move(groups));
  }

 private:
  // A candidate waiting in lanes 2 i (left child) and 2 i + 1 (right).
  struct Pending {
    std::uint64_t f;
    bool side;
    std::int64_t kind, k;
    double n_left, n_right;
  };
  // Each candidate takes two lanes, so a batch is 8 / 2 = 4 candidates.
  static constexpr std::uint64_t kPerBatch = kLanes / 2;

  // Where feature f's differences are written.
  double* block(std::uint64_t f) const { return whole_ ? out_ + start_[f] * cells_ : out_; }

  // Writes feature f's groups of hist less minus to out; returns them.
  const double* difference(std::uint64_t f) {
    double* to = block(f);
    for (std::uint64_t slot = start_[f]; slot < start_[f + 1]; ++slot)
      for (std::uint64_t c = 0; c < cells_; ++c) *to++ = hist_(slot, c) - (*minus_)(slot, c);
    return block(f);
  }

  // Queues the candidate whose left sums are `left` (plus `missing`'s,
  // the missing group's, where given) if both children are large enough;
  // candidates are scored a batch at a time and judged in the order they
  // were queued. The sizes are tested first, on the two cells they need.
  void consider(std::uint64_t f, const double* left, const double* missing, std::int64_t kind,
                std::int64_t k) {
    const double n_left = missing ? left[0] + missing[0] : left[0];
    const double h_left = missing ? left[2] + missing[2] : left[2];
    const double n_right = parent_[0] - n_left, h_right = parent_[2] - h_left;
    if (!(n_left >= p_.min_rows && n_right >= p_.min_rows && h_left >= p_.min_hessian &&
          h_right >= p_.min_hessian))
      return;
    const std::uint64_t lane = 2 * pending_.size();
    double* out = lanes_.data() + lane;
    if (missing) {
      for (std::uint64_t c = 0; c < cells_; ++c) {
        const double l = left[c] + missing[c];
        out[c * kLanes] = l;
        out[c * kLanes + 1] = parent_[c] - l;
      }
    } else {
      for (std::uint64_t c = 0; c < cells_; ++c) {
        out[c * kLanes] = left[c];
        out[c * kLanes + 1] = parent_[c] - left[c];
      }
    }
    pending_.push_back({f, missing != nullptr, kind, k, n_left, n_right});
    if (pending_.size() == kPerBatch) flush();
  }

  void flush() {
    if (pending_.empty()) return;
    double scores[kLanes];
    p_.score(lanes_.data(), p_, work_.data(), scores);
    for (std::uint64_t i = 0; i < pending_.size(); ++i) {
      const Pending& c = pending_[i];
      const double gain = ((scores[2 * i] + scores[2 * i + 1]) - parent_score_) - price_;
      if (!(gain > 0) || !(gain > best_.gain)) continue;
      best_.gain = gain;
      best_.feature = static_cast<std::int64_t>(c.f);
      best_.kind = c.kind;
      best_.k = c.k;
      best_.side = c.side;
      best_.n_left = c.n_left;
      best_.n_right = c.n_right;
      if (c.kind == 1) best_.groups.assign(1, c.k);
      if (c.kind == 2) best_.groups.assign(order_.begin(), order_.begin() + c.k);
    }
    pending_.clear();
  }

  void feature(std::uint64_t f) {
    const std::uint64_t nv = start_[f + 1] - start_[f] - 1;
    if (nv == 0 || !static_cast<bool>(allowed_(node_, f))) return;
    // The feature's groups, values and then missing, copied out of the
    // strided histogram once (or read where the difference was written):
    // every candidate reads them.
    const double* group = block(f);
    if (minus_ == nullptr) {
      own_.resize((nv + 1) * cells_);
      for (std::uint64_t k = 0; k <= nv; ++k)
        for (std::uint64_t c = 0; c < cells_; ++c) own_[k * cells_ + c] = hist_(start_[f] + k, c);
      group = own_.data();
    }
    const double* const missing = group + nv * cells_;
    const bool has_missing = missing[0] > 0;
    const std::int64_t before = best_.feature;
    const bool is_categorical = static_cast<bool>(categorical_[f]);
    cum_.resize(nv * cells_);
    std::uint64_t nonempty = 0;
    if (is_categorical) {
      std::vector<double> key(nv);
      for (std::uint64_t k = 0; k < nv; ++k) {
        const double* gk = group + k * cells_;
        const double denom = gk[2] + p_.cat_smooth;
        const double ratio = denom > 0 ? gk[1] / denom : 0.0;
        key[k] = gk[0] > 0 ? ratio : std::numeric_limits<double>::infinity();
        nonempty += gk[0] > 0;
      }
      order_.resize(nv);
      std::iota(order_.begin(), order_.end(), std::int64_t{0});
      std::stable_sort(order_.begin(), order_.end(),
                       [&](std::int64_t x, std::int64_t y) { return key[x] < key[y]; });
      price_ = nonempty > 2 ? (p_.category_cost * static_cast<double>(nonempty - 2)) * shrink_ : 0.0;
      for (std::uint64_t i = 0; i < nv; ++i) {
        const double* gk = group + static_cast<std::uint64_t>(order_[i]) * cells_;
        for (std::uint64_t c = 0; c < cells_; ++c)
          cum_[i * cells_ + c] = (i == 0 ? 0.0 : cum_[(i - 1) * cells_ + c]) + gk[c];
      }
    } else {
      price_ = 0.0;
      for (std::uint64_t k = 0; k < nv; ++k)
        for (std::uint64_t c = 0; c < cells_; ++c)
          cum_[k * cells_ + c] = (k == 0 ? 0.0 : cum_[(k - 1) * cells_ + c]) + group[k * cells_ + c];
    }
    for (const bool side : {true, false}) {
      if (!side && !has_missing) break;
      const double* const extra = side ? missing : nullptr;
      if (is_categorical) {
        for (std::uint64_t k = 0; k < nv; ++k) {
          if (!(group[k * cells_] > 0)) continue;
          consider(f, group + k * cells_, extra, 1, static_cast<std::int64_t>(k));
        }
        for (std::uint64_t i = 1; i < nv && i < nonempty; ++i)
          consider(f, &cum_[(i - 1) * cells_], extra, 2, static_cast<std::int64_t>(i));
      } else {
        for (std::uint64_t k = 0; k + 1 < nv; ++k)
          consider(f, &cum_[k * cells_], extra, 0, static_cast<std::int64_t>(k));
      }
    }
    flush();  // before the feature's order changes
    // A node without missing rows of the winner sends them to the larger child.
    if (best_.feature != before && !has_missing) best_.side = best_.n_left >= best_.n_right;
  }

  Mat<double> hist_;
  const Mat<double>* minus_;
  std::vector<double> scratch_;
  double* out_;
  bool whole_;  // out_ holds every feature's differences, not one feature's
  const std::uint64_t* start_;
  Vec<Bool8> categorical_;
  Mat<Bool8> allowed_;
  std::uint64_t node_;
  const Params& p_;
  std::uint64_t cells_;
  std::vector<double> parent_, work_, lanes_, cum_, own_;
  std::vector<Pending> pending_;
  std::vector<std::int64_t> order_;
  double parent_score_ = 0, shrink_ = 0;
  // What the current feature's candidates pay: a categorical split among q
  // categories (q - 2) prices, as sorting q categories that differ by noise
  // alone and taking the best prefix finds about q - 1 noise gains.
  double price_ = 0;
  Best best_;
};

}  // namespace

namespace {

// The tests of find_linear_splits; returns the search's parameters.
Params check_search(const std::vector<Mat<double>>& hists, Vec<std::int64_t> group_starts,
                    Vec<Bool8> categorical, Mat<Bool8> allowed, std::int64_t d,
                    std::int64_t min_samples_leaf, double min_hessian, double l2, Vec<double> linear_l2,
                    std::int64_t min_linear_rows, double cat_smooth, double category_cost) {
  const std::uint64_t n_nodes = hists.size();
  if (d < 1 || d > 1024) fail("d must be between 1 and 1024, got " + std::to_string(d));
  const auto dims = static_cast<std::uint64_t>(d);
  const std::uint64_t cells = 3 + 2 * dims + dims * (dims + 1) / 2;
  const std::uint64_t n_features = categorical.len;
  GroupStarts at = check_group_starts(group_starts, n_features, kMostGroups);
  const std::uint64_t n_slots = at.at.back();
  for (std::uint64_t i = 0; i < n_nodes; ++i) {
    const Mat<double>& h = hists[i];
    if (h.rows != n_slots || h.cols != cells)
      fail("node " + std::to_string(i) + ": histogram of shape (" + std::to_string(h.rows) + ", " +
           std::to_string(h.cols) + "), not (" + std::to_string(n_slots) + ", " + std::to_string(cells) +
           "): group_starts[-1] slots of 3 + 2 d + d (d + 1) / 2 cells");
  }
  if (linear_l2.len != dims)
    fail("linear_l2 must hold one penalty per column of z (" + std::to_string(dims) + "); got " +
         std::to_string(linear_l2.len));
  std::vector<double> penalties(dims);
  for (std::uint64_t j = 0; j < dims; ++j) penalties[j] = linear_l2[j];
  if (n_features > 0 && (allowed.rows != n_nodes || allowed.cols != n_features))
    fail("allowed must have one row per histogram and one column per feature");
  return Params{dims,
                cells,
                static_cast<double>(std::max<std::int64_t>(min_samples_leaf, 1)),
                min_hessian,
                l2,
                penalties,
                static_cast<double>(min_linear_rows),
                cat_smooth,
                growing::checked_cost(category_cost),
                ridge_scorer(dims),
                std::move(at.at),
                at.most};
}

// Runs search(i) for every node, on the pool where there are several.
template <class Search>
void each_node(std::uint64_t n_nodes, Search&& search) {
  if (n_nodes == 1) {
    search(0);
  } else {
    pool::parallel_for(n_nodes, search);
  }
}

}  // namespace

std::vector<LinearSplit> find_linear_splits(std::vector<Mat<double>> hists,
                                            Vec<std::int64_t> group_starts, Vec<Bool8> categorical,
                                            Mat<Bool8> allowed, std::int64_t d,
                                            std::int64_t min_samples_leaf, double min_hessian,
                                            double l2, Vec<double> linear_l2,
                                            std::int64_t min_linear_rows, double cat_smooth,
                                            double category_cost) {
  const std::uint64_t n_nodes = hists.size();
  std::vector<LinearSplit> out(n_nodes);
  if (n_nodes == 0) return out;
  const Params p = check_search(hists, group_starts, categorical, allowed, d, min_samples_leaf, min_hessian,
                                l2, linear_l2, min_linear_rows, cat_smooth, category_cost);
  if (categorical.len == 0) return out;  // nothing to split on
  each_node(n_nodes, [&](std::size_t i) { out[i] = NodeSearch(hists[i], categorical, allowed, i, p).run(); });
  return out;
}

std::tuple<std::vector<LinearSplit>, std::vector<Array<double, 2>>> find_linear_splits_of_difference(
    std::vector<Mat<double>> parents, std::vector<Mat<double>> smalls,
    Vec<std::int64_t> group_starts, Vec<Bool8> categorical, Mat<Bool8> allowed, std::int64_t d,
    std::int64_t min_samples_leaf, double min_hessian, double l2, Vec<double> linear_l2,
    std::int64_t min_linear_rows, double cat_smooth, double category_cost, bool keep) {
  const std::uint64_t n_nodes = parents.size();
  if (smalls.size() != n_nodes)
    fail("smalls has " + std::to_string(smalls.size()) + " histograms, not one per parent (" +
         std::to_string(n_nodes) + ")");
  std::vector<LinearSplit> found(n_nodes);
  std::vector<Array<double, 2>> bigs;
  if (n_nodes == 0) return {std::move(found), std::move(bigs)};
  const Params p = check_search(parents, group_starts, categorical, allowed, d, min_samples_leaf, min_hessian,
                                l2, linear_l2, min_linear_rows, cat_smooth, category_cost);
  const Mat<double>& first = parents[0];
  for (std::uint64_t i = 0; i < n_nodes; ++i)
    if (smalls[i].rows != first.rows || smalls[i].cols != first.cols)
      fail("node " + std::to_string(i) + ": the smaller child's histogram is not of its parent's shape");
  const std::uint64_t block = first.rows * first.cols;
  if (keep) {
    bigs.reserve(n_nodes);
    for (std::uint64_t i = 0; i < n_nodes; ++i) {
      bigs.push_back({Buffer<double>::reserve(block), {first.rows, first.cols}});
      bigs.back().buffer.set_length(block);
    }
  }
  if (categorical.len == 0) return {std::move(found), std::move(bigs)};  // nothing to split on
  each_node(n_nodes, [&](std::size_t i) {
    found[i] = NodeSearch(parents[i], categorical, allowed, i, p, &smalls[i], keep ? bigs[i].buffer.data() : nullptr)
                   .run();
  });
  return {std::move(found), std::move(bigs)};
}

}  // namespace vardelmoss::linear
