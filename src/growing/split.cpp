#include "growing/split.hpp"
#include "growing/split_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pool/isa.hpp"

#if VARDELMOSS_X86
#include <immintrin.h>
#endif

namespace vardelmoss::growing {
namespace detail {

std::int64_t saturating_count(double x) {
  constexpr double two63 = 9223372036854775808.0;
  if (std::isnan(x)) return 0;
  if (x >= two63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -two63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

Candidate evaluate_bounded(const SplitSearch& s, double GL, double HL,
                           double NL) {
  const double NR = s.N - NL;
  const double GR = s.G - GL;
  const double HR = s.H - HL;
  const double vL = bounded_value(s, GL, HL), vR = bounded_value(s, GR, HR);
  // A NaN value passes here and fails the finite-gain test.
  const bool ordered = s.sign > 0 ? !(vL > vR) : s.sign < 0 ? !(vL < vR) : true;
  const double gain =
      bounded_score(s, GL, HL) + bounded_score(s, GR, HR) - s.P;
  const bool pass = !(s.m > NL) && !(s.m > NR) && !(s.min_h > HL) &&
                    !(s.min_h > HR) && ordered && std::isfinite(gain);
  return {gain, NL, NR, pass};
}

}  // namespace detail

namespace {

using detail::Candidate;
using detail::SplitSearch;

// The numeric stage is a candidate-by-candidate scan with a strict running
// best. Three things make it fast without changing a single result:
//
// * The left sums are running sums: a serial chain per feature and field,
//   stored for the vector pass. One feature alone is bound by the latency
//   of those chains and by three scalar stores per bin; two features summed
//   in the same loop, two bins per step, give six chains and one 16-byte
//   store per field and feature. The blocks are then evaluated feature by
//   feature.
//
// * Runs of kRun candidates are first tested against a bound on their
//   gains (run_cannot_win); most runs of most features end there.
//
// * The candidates of the other runs are screened four at a time without
//   dividing. With cL = HL + l2, cR = HR + l2, T = (bar + P)·(1 − kScreenSlack)
//   and the products Q = GL²·cR + GR²·cL and R = T·cL·cR, a candidate with Q < R
//   cannot have a gain above the bar: for cL, cR > 0 this is the gain test
//   multiplied out, and the slack (2^-30) outweighs the dozen roundings in
//   between by far; for cL, cR < 0 both terms of the gain are negative while
//   bar + P > 0. The screen is trusted only where that reasoning holds:
//   T within [2^-100, 2^100] (else it is NaN and every candidate survives),
//   R normal and finite, no NaN anywhere (a NaN comparison is false, so the
//   candidate survives). Only a group with a survivor pays for divisions,
//   in the exact, scan-order evaluation.
//
// The second feature of a pair is evaluated against the larger of its own
// bar and the first feature's: a bar that some earlier candidate has reached
// can only hide candidates that would lose anyway. The two local winners are
// then offered to the running best in feature order, so ties still go to the
// earlier feature and, within a feature, to the lower bin.
constexpr std::size_t kBlock = 256;
constexpr double kScreenSlack = 0x1p-30;
constexpr double kScreenTiny = 0x1p-800;

// T of the screen, or NaN (screen off) where its error bound does not hold.
inline double screen_bar(double bar, double P) {
  const double T = (bar + P) * (1.0 - kScreenSlack);
  return T >= 0x1p-100 && T <= 0x1p100
             ? T
             : std::numeric_limits<double>::quiet_NaN();
}

// The running sums of one block, not yet offset by the missing bin.
struct Block {
  alignas(32) double g[kBlock];
  alignas(32) double h[kBlock];
  alignas(32) double n[kBlock];
};

struct NumericFeature {
  std::int64_t feature;
  const double* base;  // hist[feature, 0, 0]
  std::int64_t s1, s2;
  std::uint64_t n_cand;  // thresholds 0 .. nb-2
  double Gm, Hm, Nm;     // offsets of the left sums: the missing bin, or 0
  bool missing_left;     // where the missing bin goes
};

// The best candidate of one feature against its own bar.
struct Local {
  double bar;
  bool found = false;
  std::uint64_t bin = 0;
  double gain = 0.0, nl = 0.0, nr = 0.0;
};

void offer(SplitSearch& s, const NumericFeature& f, const Local& l) {
  if (!l.found || !(l.gain > s.best)) return;
  s.best = l.gain;
  s.found = true;
  s.feature = f.feature;
  s.bin = static_cast<std::int64_t>(l.bin);
  s.n_left = l.nl;
  s.n_right = l.nr;
  s.missing_left = f.missing_left;
  s.left_categories.reset();
}

[[gnu::always_inline]] inline void exact_candidate(const SplitSearch& s,
                                                   const NumericFeature& f,
                                                   const Block& blk,
                                                   std::uint64_t start,
                                                   std::size_t i, Local& l) {
  const Candidate c =
      detail::evaluate(s, f.Gm + blk.g[i], f.Hm + blk.h[i], f.Nm + blk.n[i]);
  if (c.accepted(l.bar)) [[unlikely]] {
    l.bar = c.gain;
    l.found = true;
    l.bin = start + i;
    l.gain = c.gain;
    l.nl = c.nl;
    l.nr = c.nr;
  }
}

[[gnu::always_inline]] inline const double* prefix(const double* p,
                                                   std::int64_t s1,
                                                   std::int64_t s2,
                                                   std::size_t from,
                                                   std::size_t to, double* acc,
                                                   Block& blk) {
  double g = acc[0], h = acc[1], n = acc[2];
  for (std::size_t i = from; i < to; ++i) {
    g += p[0];
    h += p[s2];
    n += p[2 * s2];
    blk.g[i] = g;
    blk.h[i] = h;
    blk.n[i] = n;
    p += s1;
  }
  acc[0] = g;
  acc[1] = h;
  acc[2] = n;
  return p;
}

#if VARDELMOSS_X86
// Both features' running sums over [0, len) of the block, interleaved, two
// bins per step so that each field of each feature is written with one
// 16-byte store: stores, not additions, are what limit this loop.
// Packed: the tensor is C-contiguous in its last two axes (as
// build_histograms makes it), so every load has a constant offset.
template <bool Packed>
[[gnu::target("avx2")]] inline void prefix_pair(
    const double*& pa, const double*& pb, std::int64_t s1, std::int64_t s2,
    std::size_t len, double* acc_a, double* acc_b, Block& ba, Block& bb) {
  const std::int64_t a1 = Packed ? 3 : s1, a2 = Packed ? 1 : s2;
  const std::int64_t b1 = a1, b2 = a2;
  double ga = acc_a[0], ha = acc_a[1], na = acc_a[2];
  double gb = acc_b[0], hb = acc_b[1], nb = acc_b[2];
  const double* qa = pa;
  const double* qb = pb;
  std::size_t i = 0;
  for (; i + 2 <= len; i += 2) {
    ga += qa[0];
    ha += qa[a2];
    na += qa[2 * a2];
    gb += qb[0];
    hb += qb[b2];
    nb += qb[2 * b2];
    const __m128d ga0 = _mm_set_sd(ga), ha0 = _mm_set_sd(ha),
                  na0 = _mm_set_sd(na), gb0 = _mm_set_sd(gb),
                  hb0 = _mm_set_sd(hb), nb0 = _mm_set_sd(nb);
    qa += a1;
    qb += b1;
    ga += qa[0];
    ha += qa[a2];
    na += qa[2 * a2];
    gb += qb[0];
    hb += qb[b2];
    nb += qb[2 * b2];
    _mm_store_pd(ba.g + i, _mm_unpacklo_pd(ga0, _mm_set_sd(ga)));
    _mm_store_pd(ba.h + i, _mm_unpacklo_pd(ha0, _mm_set_sd(ha)));
    _mm_store_pd(ba.n + i, _mm_unpacklo_pd(na0, _mm_set_sd(na)));
    _mm_store_pd(bb.g + i, _mm_unpacklo_pd(gb0, _mm_set_sd(gb)));
    _mm_store_pd(bb.h + i, _mm_unpacklo_pd(hb0, _mm_set_sd(hb)));
    _mm_store_pd(bb.n + i, _mm_unpacklo_pd(nb0, _mm_set_sd(nb)));
    qa += a1;
    qb += b1;
  }
  acc_a[0] = ga;
  acc_a[1] = ha;
  acc_a[2] = na;
  acc_b[0] = gb;
  acc_b[1] = hb;
  acc_b[2] = nb;
  // An odd last bin: the two features' sums are independent chains, so each
  // goes on alone.
  pa = prefix(qa, a1, a2, i, len, acc_a, ba);
  pb = prefix(qb, b1, b2, i, len, acc_b, bb);
}

// A run of candidates is skipped whole when a bound on its gains cannot beat
// the bar. Over the run, take the extremes of the left sums: A bounds every
// GL², B every GR², and cL, cR are bounded below by the denominators at the
// extreme HL. Every step of the gain (squares, sums, differences,
// divisions by positive numbers) is monotone, and so is rounding, so the
// gain computed from these extremes is at least every computed gain of the
// run: no slack is needed. NaN anywhere in the run reaches the running sums
// of its last candidate, which is tested first; min and max then see none.
constexpr std::size_t kRun = 64;

[[gnu::target("avx2")]] inline bool run_cannot_win(const SplitSearch& s,
                                                   const NumericFeature& f,
                                                   const Block& blk,
                                                   std::size_t from,
                                                   std::size_t to,
                                                   double bar) {
  if (std::isnan(f.Gm + blk.g[to - 1]) || std::isnan(f.Hm + blk.h[to - 1]))
    return false;
  const __m256d vGm = _mm256_set1_pd(f.Gm), vHm = _mm256_set1_pd(f.Hm);
  __m256d gmin = _mm256_add_pd(vGm, _mm256_load_pd(blk.g + from));
  __m256d hmin = _mm256_add_pd(vHm, _mm256_load_pd(blk.h + from));
  __m256d gmax = gmin, hmax = hmin;
  for (std::size_t i = from + 4; i < to; i += 4) {
    const __m256d GL = _mm256_add_pd(vGm, _mm256_load_pd(blk.g + i));
    const __m256d HL = _mm256_add_pd(vHm, _mm256_load_pd(blk.h + i));
    gmin = _mm256_min_pd(gmin, GL);
    gmax = _mm256_max_pd(gmax, GL);
    hmin = _mm256_min_pd(hmin, HL);
    hmax = _mm256_max_pd(hmax, HL);
  }
  alignas(32) double lo_g[4], hi_g[4], lo_h[4], hi_h[4];
  _mm256_store_pd(lo_g, gmin);
  _mm256_store_pd(hi_g, gmax);
  _mm256_store_pd(lo_h, hmin);
  _mm256_store_pd(hi_h, hmax);
  const double g_lo = std::min({lo_g[0], lo_g[1], lo_g[2], lo_g[3]});
  const double g_hi = std::max({hi_g[0], hi_g[1], hi_g[2], hi_g[3]});
  const double h_lo = std::min({lo_h[0], lo_h[1], lo_h[2], lo_h[3]});
  const double h_hi = std::max({hi_h[0], hi_h[1], hi_h[2], hi_h[3]});

  const double cL = h_lo + s.l2;
  const double cR = (s.H - h_hi) + s.l2;
  if (!(cL > 0.0 && cR > 0.0)) return false;
  const double A = std::max(g_lo * g_lo, g_hi * g_hi);
  const double r_lo = s.G - g_hi, r_hi = s.G - g_lo;
  const double B = std::max(r_lo * r_lo, r_hi * r_hi);
  const double bound = (A / cL + B / cR) - s.P;
  return bound <= bar;  // false for NaN
}

[[gnu::target("avx2")]] void screen_block(const SplitSearch& s,
                                          const NumericFeature& f,
                                          const Block& blk,
                                          std::uint64_t start,
                                          std::size_t len, Local& l) {
  const __m256d vGm = _mm256_set1_pd(f.Gm), vHm = _mm256_set1_pd(f.Hm),
                vNm = _mm256_set1_pd(f.Nm);
  const __m256d vG = _mm256_set1_pd(s.G), vH = _mm256_set1_pd(s.H),
                vN = _mm256_set1_pd(s.N);
  const __m256d vl2 = _mm256_set1_pd(s.l2), vm = _mm256_set1_pd(s.m);
  const __m256d vinf =
      _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d vtiny = _mm256_set1_pd(kScreenTiny);
  const double P = s.P;
  __m256d vT = _mm256_set1_pd(screen_bar(l.bar, P));

  const std::size_t len4 = len & ~std::size_t{3};
  for (std::size_t run = 0; run < len4; run += kRun) {
    const std::size_t run_end = std::min(run + kRun, len4);
    if (run_cannot_win(s, f, blk, run, run_end, l.bar)) continue;
    for (std::size_t i = run; i < run_end; i += 4) {
      const __m256d GL = _mm256_add_pd(vGm, _mm256_load_pd(blk.g + i));
      const __m256d HL = _mm256_add_pd(vHm, _mm256_load_pd(blk.h + i));
      const __m256d GR = _mm256_sub_pd(vG, GL);
      const __m256d HR = _mm256_sub_pd(vH, HL);
      const __m256d cL = _mm256_add_pd(HL, vl2);
      const __m256d cR = _mm256_add_pd(HR, vl2);
      const __m256d aL = _mm256_mul_pd(GL, GL);
      const __m256d aR = _mm256_mul_pd(GR, GR);
      const __m256d Q =
          _mm256_add_pd(_mm256_mul_pd(aL, cR), _mm256_mul_pd(aR, cL));
      const __m256d rhs = _mm256_mul_pd(vT, _mm256_mul_pd(cL, cR));
      const __m256d cannot_win =
          _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(rhs, vtiny, _CMP_GT_OQ),
                                      _mm256_cmp_pd(rhs, vinf, _CMP_LT_OQ)),
                        _mm256_cmp_pd(Q, rhs, _CMP_LT_OQ));
      const int out = _mm256_movemask_pd(cannot_win);
      if (out != 0xF) [[unlikely]] {
        // The count tests only matter for the rare group that passes the
        // screen; they spare it the divisions when they reject every lane.
        const __m256d NL = _mm256_add_pd(vNm, _mm256_load_pd(blk.n + i));
        const __m256d NR = _mm256_sub_pd(vN, NL);
        const __m256d count_fail =
            _mm256_or_pd(_mm256_cmp_pd(vm, NL, _CMP_GT_OQ),
                         _mm256_cmp_pd(vm, NR, _CMP_GT_OQ));
        if ((out | _mm256_movemask_pd(count_fail)) != 0xF) {
          for (std::size_t j = i; j < i + 4; ++j)
            exact_candidate(s, f, blk, start, j, l);
          vT = _mm256_set1_pd(screen_bar(l.bar, P));
        }
      }
    }
  }
  for (std::size_t i = len4; i < len; ++i)
    exact_candidate(s, f, blk, start, i, l);
}

[[gnu::target("avx2")]] void scan_avx2(SplitSearch& s,
                                       const NumericFeature& a,
                                       const NumericFeature* b) {
  Block ba, bb;
  double acc_a[3] = {0.0, 0.0, 0.0}, acc_b[3] = {0.0, 0.0, 0.0};
  const double* pa = a.base;
  const double* pb = b ? b->base : nullptr;
  Local la{s.best}, lb{s.best};
  const std::uint64_t na = a.n_cand, nb = b ? b->n_cand : 0;
  const bool packed = a.s1 == 3 && a.s2 == 1;
  for (std::uint64_t start = 0; start < std::max(na, nb); start += kBlock) {
    const auto len_a = static_cast<std::size_t>(
        start < na ? std::min<std::uint64_t>(kBlock, na - start) : 0);
    const auto len_b = static_cast<std::size_t>(
        start < nb ? std::min<std::uint64_t>(kBlock, nb - start) : 0);
    const std::size_t both = std::min(len_a, len_b);
    if (both > 0) {
      if (packed)
        prefix_pair<true>(pa, pb, a.s1, a.s2, both, acc_a, acc_b, ba, bb);
      else
        prefix_pair<false>(pa, pb, a.s1, a.s2, both, acc_a, acc_b, ba, bb);
    }
    if (len_a > both) pa = prefix(pa, a.s1, a.s2, both, len_a, acc_a, ba);
    if (len_b > both) pb = prefix(pb, b->s1, b->s2, both, len_b, acc_b, bb);
    if (len_a > 0) screen_block(s, a, ba, start, len_a, la);
    if (len_b > 0) {
      lb.bar = std::max(lb.bar, la.bar);
      screen_block(s, *b, bb, start, len_b, lb);
    }
  }
  offer(s, a, la);
  if (b) offer(s, *b, lb);
}
#endif  // VARDELMOSS_X86

// Plain scan for machines without AVX2, with the same results: every
// candidate is evaluated exactly, in scan order.
void scan_generic(SplitSearch& s, const NumericFeature& f) {
  Block blk;
  double acc[3] = {0.0, 0.0, 0.0};
  const double* p = f.base;
  Local l{s.best};
  for (std::uint64_t start = 0; start < f.n_cand; start += kBlock) {
    const auto len = static_cast<std::size_t>(
        std::min<std::uint64_t>(kBlock, f.n_cand - start));
    p = prefix(p, f.s1, f.s2, 0, len, acc, blk);
    for (std::size_t i = 0; i < len; ++i)
      exact_candidate(s, f, blk, start, i, l);
  }
  offer(s, f, l);
}

// Both searches: s holds the settings (and, where bounded, the constraint
// of every feature in monotonic); on return, the split found.
void search(SplitSearch& s, Vec<std::int64_t> n_bins_per_feature,
            Vec<Bool8> categorical_mask, double cat_smooth,
            std::int64_t min_data_per_group, std::int64_t max_cat_threshold,
            Vec<std::int64_t> monotonic = {}) {
  const detail::Hists& hist = s.hist;
  const double l2 = s.l2;
  const std::uint64_t n_features = hist.n_features;

  // Node totals from feature 0.
  if (hist.start != nullptr ? n_features > 0 : hist.n_bins > 0) {
    check_index("hist features", 0, n_features);
    // The first field read past the end is field n_fields itself.
    if (hist.n_fields < 3) fail_index("hist fields", hist.n_fields, hist.n_fields);
    double G = 0.0, H = 0.0, N = 0.0;
    for (std::uint64_t b = 0; b < hist.bins(0); ++b) {
      G += hist(0, b, 0);
      H += hist(0, b, 1);
      N += hist(0, b, 2);
    }
    s.G = G;
    s.H = H;
    s.N = N;
  }
  s.P = s.bounded ? detail::bounded_score(s, s.G, s.H) : (s.G * s.G) / (s.H + l2);

  // Numeric stage. Every feature's checks run in feature order; a scan
  // cannot fail, so pairing a feature's scan with the next one's moves no
  // failure.
#if VARDELMOSS_X86
  // The screens bound the unbounded gain; a bounded search evaluates every
  // candidate exactly instead.
  const bool paired = pool::isa_allows(pool::Isa::avx2) && !s.bounded;
  NumericFeature pending{};
  bool have_pending = false;
#endif
  // The scans, in order: a feature's missing-left scan, then its
  // missing-right one, then the next feature's.
  auto scan = [&](const NumericFeature& f) {
#if VARDELMOSS_X86
    if (paired) {
      if (have_pending) {
        scan_avx2(s, pending, &f);
        have_pending = false;
      } else {
        pending = f;
        have_pending = true;
      }
      return;
    }
#endif
    scan_generic(s, f);
  };
  for (std::uint64_t k = 0; k < n_features; ++k) {
    check_index("categorical_mask", k, categorical_mask.len);
    if (bool(categorical_mask[k]) || !s.may_use(k)) continue;
    check_index("n_bins_per_feature", k, n_bins_per_feature.len);
    const std::uint64_t nb = static_cast<std::uint64_t>(n_bins_per_feature[k]);
    if (nb < 2) continue;
    check_index("hist bins", nb, hist.bins(k));
    const NumericFeature f{
        static_cast<std::int64_t>(k),
        hist.base(k),
        hist.s1,
        hist.s2,
        nb - 1,
        hist(k, nb, 0),
        hist(k, nb, 1),
        hist(k, nb, 2),
        true};
    if (s.bounded) {
      check_index("monotonic", k, monotonic.len);
      s.sign = monotonic[k];
    }
    scan(f);
    if (s.learn_missing && f.Nm != 0.0) {
      NumericFeature right = f;
      right.Gm = right.Hm = right.Nm = 0.0;
      right.missing_left = false;
      scan(right);
    }
  }
#if VARDELMOSS_X86
  if (have_pending) scan_avx2(s, pending, nullptr);
#endif
  s.sign = 0;

  detail::categorical_stage(s, n_bins_per_feature, categorical_mask,
                            cat_smooth, min_data_per_group, max_cat_threshold);
}

}  // namespace

SplitResult find_best_split(Tensor3<double> hist,
                            Vec<std::int64_t> n_bins_per_feature,
                            std::int64_t min_samples_leaf, double l2,
                            Vec<Bool8> categorical_mask, double cat_smooth,
                            std::int64_t min_data_per_group,
                            std::int64_t max_cat_threshold) {
  SplitSearch s;
  s.hist = detail::Hists::dense(hist);
  s.l2 = l2;
  s.m = static_cast<double>(min_samples_leaf);
  search(s, n_bins_per_feature, categorical_mask, cat_smooth,
         min_data_per_group, max_cat_threshold);
  if (!s.found) return std::nullopt;
  return std::make_tuple(s.feature, s.bin, s.best,
                         detail::saturating_count(s.n_left),
                         detail::saturating_count(s.n_right),
                         std::move(s.left_categories));
}

TrainerSplit find_trainer_split(Mat<double> hist, const Layout& layout, const SplitParams& p,
                                const Bounds* bounds) {
  SplitSearch s;
  s.hist = detail::Hists::ragged(hist, layout);
  s.l2 = p.l2;
  s.m = static_cast<double>(p.min_samples_leaf);
  s.min_h = p.min_hessian;
  s.category_cost = p.category_cost;
  s.learn_missing = true;
  s.allowed = p.allowed;
  if (bounds != nullptr) {
    s.bounded = true;
    s.lo = bounds->lower;
    s.hi = bounds->upper;
  }
  search(s, p.n_bins_per_feature, p.categorical_mask, p.cat_smooth,
         p.min_data_per_group, p.max_cat_threshold,
         bounds != nullptr ? bounds->monotonic : Vec<std::int64_t>{});
  if (!s.found) return std::nullopt;
  // The search checked this feature's missing bin.
  const double missing_rows =
      s.hist(static_cast<std::uint64_t>(s.feature),
           static_cast<std::uint64_t>(p.n_bins_per_feature[static_cast<std::uint64_t>(s.feature)]), 2);
  const bool missing_left =
      missing_rows == 0.0 ? !(s.n_right > s.n_left) : s.missing_left;
  return std::make_tuple(s.feature, s.bin, s.best,
                         detail::saturating_count(s.n_left),
                         detail::saturating_count(s.n_right),
                         std::move(s.left_categories), missing_left);
}

}  // namespace vardelmoss::growing
