#include "linear/predict.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "pool/isa.hpp"
#include "pool/pool.hpp"
#include "pool/prefetch.hpp"

#if VARDELMOSS_X86
#include <immintrin.h>
#endif

namespace vardelmoss::linear {
namespace {

constexpr std::uint64_t kSerialMaxWork = 65535;
constexpr std::uint64_t kChunkRows = 8192;

// Rows computed together by the grouped path: pairs of rows share a
// two-lane vector accumulator, so one vector addition advances two
// independent sums, and four pairs keep four addition chains in flight.
constexpr std::uint64_t kGroup = 8;

// How far ahead of the current group the rows of z are prefetched.
constexpr std::uint64_t kPrefetchRows = 2 * kGroup;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Every layout test has passed, so each table is its data pointer (row l
// of a per-leaf table at flat position l * d) and counts of whole rows.
struct Inputs {
  const std::int64_t* leaf_idx;
  const double* z;
  const double* bias;
  const double* weights;
  const double* z_min;
  const double* z_max;
  std::uint64_t d;
  bool clip;
  // Rows of d values present in each table (unused when d == 0).
  std::uint64_t z_rows, weight_rows, min_rows, max_rows;
  std::uint64_t n_bias;
  // Leaf ids below this pass every table test of a row, and rows below
  // z_limit exist in z: the grouped path tests only these two.
  std::uint64_t leaf_limit, z_limit;
  // With clip: every guard entry of the leaves below leaf_limit is known to
  // pass its test, so no row can fail it.
  bool guards_sound;
};

std::string shortest(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

[[noreturn]] VARDELMOSS_COLD void fail_width(
    const char* table, std::uint64_t cols, std::uint64_t d) {
  fail(std::string(table) + " must have as many columns as Z (" +
       std::to_string(d) + "), not " + std::to_string(cols));
}

void require_width(const char* table, const Mat<double>& m, std::uint64_t d) {
  if (m.cols != d) [[unlikely]] fail_width(table, m.cols, d);
}

[[noreturn]] VARDELMOSS_COLD void fail_guard(
    std::uint64_t leaf, std::uint64_t column, double lo, double hi) {
  fail("extrapolation guard of leaf " + std::to_string(leaf) + ", column " +
       std::to_string(column) +
       ": min is greater than max or one of them is NaN (z_min = " +
       shortest(lo) + ", z_max = " + shortest(hi) + ")");
}

// Whether lo[i] <= hi[i] for all i < n. Only speeds up the row loop: the
// rows themselves still fail as their own tests say, since a table with a
// bad entry anywhere takes the path that tests every entry in place.
bool guards_sound(const double* lo, const double* hi, std::uint64_t n) {
  bool sound = true;
  for (std::uint64_t i = 0; i < n; ++i) sound &= lo[i] <= hi[i];
  return sound;
}

// The clamp as written: a NaN x fails both comparisons and stays NaN.
inline double clamp(double x, double lo, double hi) {
  if (lo > x) x = lo;
  if (hi < x) x = hi;
  return x;
}

// One row with every test at its place in the order of the row
// computation. The grouped path falls back to this whenever a group might
// fail, so failures are always reported for the first failing row, as a
// plain serial pass would.
double predict_row_checked(const Inputs& in, std::uint64_t r) {
  const auto l = static_cast<std::uint64_t>(in.leaf_idx[r]);
  const std::uint64_t d = in.d;
  if (d != 0) {
    // With d >= 1 "(r + 1) * d within z" is r < z_rows, and "l * d ..
    // (l + 1) * d - 1 within weights" is l < weight_rows, with no product
    // that could wrap (a negative l is a huge unsigned one).
    check_index("Z", r, in.z_rows);
    check_index("weights", l, in.weight_rows);
  }
  check_index("bias", l, in.n_bias);
  if (in.clip && d != 0) {
    check_index("z_min", l, in.min_rows);
    check_index("z_max", l, in.max_rows);
  }
  const double* zr = in.z + r * d;
  const double* w = in.weights + l * d;
  double acc = in.bias[l];
  if (in.clip) {
    const double* lo = in.z_min + l * d;
    const double* hi = in.z_max + l * d;
    for (std::uint64_t j = 0; j < d; ++j) {
      if (!(lo[j] <= hi[j])) fail_guard(l, j, lo[j], hi[j]);
      acc = acc + clamp(zr[j], lo[j], hi[j]) * w[j];
    }
  } else {
    for (std::uint64_t j = 0; j < d; ++j) acc = acc + zr[j] * w[j];
  }
  return acc;
}

// Two float64 lanes: element k belongs to row 2p + k of a group. Each
// lane performs exactly the scalar operations of its row (a rounded
// product, then one addition to that row's own accumulator), so the lanes
// change nothing but the number of instructions.
typedef double V2 __attribute__((vector_size(16)));
typedef std::int64_t M2 __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lanes I and J of the four lanes of a and b, each compiler by its own builtin.
template <int I, int J>
inline V2 shuffle(V2 a, V2 b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I, J);
#else
  return __builtin_shuffle(a, b, M2{I, J});
#endif
}

// {a[0], b[0]} and {a[1], b[1]}: a 2x2 transpose, turning two rows' product
// pairs (columns j, j+1) into column j and column j+1 across the two rows.
inline V2 low_lanes(V2 a, V2 b) { return shuffle<0, 2>(a, b); }
inline V2 high_lanes(V2 a, V2 b) { return shuffle<1, 3>(a, b); }

inline V2 clamp2(V2 x, V2 lo, V2 hi) {
  x = lo > x ? lo : x;
  x = hi < x ? hi : x;
  return x;
}

// kGroup consecutive rows from r, each accumulated exactly as
// predict_row_checked does: bias, then column 0, 1, ... in turn. Returns
// false, writing nothing, when some test of the group would fail.
template <bool kClip>
bool predict_group(const Inputs& in, std::uint64_t r, double* out) {
  if (r + kGroup > in.z_limit) return false;
  std::uint64_t l[kGroup];
  bool ok = true;
  for (std::uint64_t g = 0; g < kGroup; ++g) {
    l[g] = static_cast<std::uint64_t>(in.leaf_idx[r + g]);
    ok &= l[g] < in.leaf_limit;
  }
  if (!ok) return false;

  constexpr std::uint64_t kPairs = kGroup / 2;
  const std::uint64_t d = in.d;
  const double* zr[kGroup];
  const double* w[kGroup];
  const double* lo[kGroup];
  const double* hi[kGroup];
  for (std::uint64_t g = 0; g < kGroup; ++g) {
    zr[g] = in.z + (r + g) * d;
    w[g] = in.weights + l[g] * d;
    if constexpr (kClip) {
      lo[g] = in.z_min + l[g] * d;
      hi[g] = in.z_max + l[g] * d;
    }
  }
  V2 acc[kPairs];
  for (std::uint64_t p = 0; p < kPairs; ++p)
    acc[p] = V2{in.bias[l[2 * p]], in.bias[l[2 * p + 1]]};
  M2 sound = {-1, -1};

  std::uint64_t j = 0;
  for (; j + 2 <= d; j += 2) {
    for (std::uint64_t p = 0; p < kPairs; ++p) {
      const std::uint64_t a = 2 * p, b = 2 * p + 1;
      V2 xa = load2(zr[a] + j), xb = load2(zr[b] + j);
      if constexpr (kClip) {
        const V2 la = load2(lo[a] + j), ha = load2(hi[a] + j);
        const V2 lb = load2(lo[b] + j), hb = load2(hi[b] + j);
        sound &= (la <= ha) & (lb <= hb);
        xa = clamp2(xa, la, ha);
        xb = clamp2(xb, lb, hb);
      }
      const V2 pa = xa * load2(w[a] + j), pb = xb * load2(w[b] + j);
      acc[p] = acc[p] + low_lanes(pa, pb);
      acc[p] = acc[p] + high_lanes(pa, pb);
    }
  }
  if (j < d) {
    for (std::uint64_t p = 0; p < kPairs; ++p) {
      const std::uint64_t a = 2 * p, b = 2 * p + 1;
      V2 x = {zr[a][j], zr[b][j]};
      if constexpr (kClip) {
        const V2 lv = {lo[a][j], lo[b][j]}, hv = {hi[a][j], hi[b][j]};
        sound &= lv <= hv;
        x = clamp2(x, lv, hv);
      }
      acc[p] = acc[p] + x * V2{w[a][j], w[b][j]};
    }
  }
  if constexpr (kClip)
    if ((sound[0] & sound[1]) != -1) return false;
  for (std::uint64_t p = 0; p < kPairs; ++p) {
    out[r + 2 * p] = acc[p][0];
    out[r + 2 * p + 1] = acc[p][1];
  }
  return true;
}

#if VARDELMOSS_X86
// ---------------------------------------------------------------------------
// AVX2: four rows in the four lanes of a 256-bit register. Each row's sum is
// a chain of d dependent additions, so the only way to go faster is more
// rows per addition. A block of 4 rows x 4 columns of products is formed
// row-wise (a multiplication rounds the same whatever lane it sits in), then
// transposed, so that one vector addition advances four rows' sums by one
// column each, still bias first and in ascending column order. A quad's
// additions are one chain; the out-of-order core overlaps consecutive
// quads, which measured as fast as interleaving two quads by hand.

constexpr std::uint64_t kQuad = 4;

// z is read once, front to back, at about the speed memory delivers it, so
// its lines are fetched ahead (pool/prefetch.hpp): into a window from
// kAheadNear to kAheadFar bytes past the quad being computed, a few lines per
// column block.
constexpr std::uintptr_t kAheadNear = 2048;
constexpr std::uintptr_t kAheadFar = 8192;
using Prefetcher = pool::Prefetcher<kAheadNear, kAheadFar>;

#define VARDELMOSS_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

template <bool kTail>
VARDELMOSS_AVX2 __m256d load4(const double* p, __m256i mask) {
  if constexpr (kTail) return _mm256_maskload_pd(p, mask);
  return _mm256_loadu_pd(p);
}

// The quad's sums advanced by columns j .. j+3 (only the first `count` with
// kTail, whose masked loads leave the other lanes zero and touch no memory
// past a row's end). zq is the quad's first row of z; w, lo and hi its rows'
// leaf rows. The clamp is clamp()'s: max(lo, x) is "lo > x ? lo : x" and
// min(hi, x) is "hi < x ? hi : x", so a NaN x passes through both.
template <bool kClip, bool kTail>
VARDELMOSS_AVX2 __m256d advance_quad(__m256d acc, const double* zq,
                                     std::uint64_t d, const double* const* w,
                                     const double* const* lo,
                                     const double* const* hi, std::uint64_t j,
                                     __m256i mask, int count) {
  __m256d p[4];
  for (std::uint64_t k = 0; k < 4; ++k) {
    __m256d x = load4<kTail>(zq + k * d + j, mask);
    if constexpr (kClip) {
      x = _mm256_max_pd(load4<kTail>(lo[k] + j, mask), x);
      x = _mm256_min_pd(load4<kTail>(hi[k] + j, mask), x);
    }
    // Kept apart from the addition below: never a fused multiply-add.
    p[k] = _mm256_mul_pd(x, load4<kTail>(w[k] + j, mask));
  }
  // 4x4 transpose: lane c of p[k] becomes lane k of column c.
  const __m256d t0 = _mm256_unpacklo_pd(p[0], p[1]);  // p00 p10 p02 p12
  const __m256d t1 = _mm256_unpackhi_pd(p[0], p[1]);  // p01 p11 p03 p13
  const __m256d t2 = _mm256_unpacklo_pd(p[2], p[3]);  // p20 p30 p22 p32
  const __m256d t3 = _mm256_unpackhi_pd(p[2], p[3]);  // p21 p31 p23 p33
  const __m256d col[4] = {_mm256_permute2f128_pd(t0, t2, 0x20),
                          _mm256_permute2f128_pd(t1, t3, 0x20),
                          _mm256_permute2f128_pd(t0, t2, 0x31),
                          _mm256_permute2f128_pd(t1, t3, 0x31)};
  for (int c = 0; c < (kTail ? count : 4); ++c) acc = _mm256_add_pd(acc, col[c]);
  return acc;
}

// Rows r .. r+3, each accumulated exactly as predict_row_checked does.
// Returns false, writing nothing, when some test of these rows could fail
// (with kClip the caller has already found every guard entry sound).
template <bool kClip>
VARDELMOSS_AVX2 bool predict_quad(const Inputs& in, std::uint64_t r,
                                  Prefetcher& pf, double* out) {
  if (r + kQuad > in.z_limit) return false;
  const std::uint64_t d = in.d;
  const double* w[kQuad];
  const double* lo[kQuad] = {};
  const double* hi[kQuad] = {};
  double b[kQuad];
  // A plain loop with an early exit: one compare, multiply and load per
  // row, cheaper here than anything vectorised.
  for (std::uint64_t k = 0; k < kQuad; ++k) {
    const auto l = static_cast<std::uint64_t>(in.leaf_idx[r + k]);
    if (l >= in.leaf_limit) return false;
    const std::uint64_t off = l * d;
    w[k] = in.weights + off;
    if constexpr (kClip) {
      lo[k] = in.z_min + off;
      hi[k] = in.z_max + off;
    }
    b[k] = in.bias[l];
  }
  const double* zq = in.z + r * d;
  // Built from registers: a vector load of the four scalars just stored
  // would wait for the stores to drain (no forwarding across four stores).
  __m256d acc = _mm256_setr_pd(b[0], b[1], b[2], b[3]);
  std::uint64_t j = 0;
  for (; j + 4 <= d; j += 4) {
    pf.step();
    acc = advance_quad<kClip, false>(acc, zq, d, w, lo, hi, j, __m256i{}, 4);
  }
  if (j < d) {
    pf.step();
    const int rest = static_cast<int>(d - j);  // 1, 2 or 3 columns
    const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(rest),
                                            _mm256_setr_epi64x(0, 1, 2, 3));
    acc = advance_quad<kClip, true>(acc, zq, d, w, lo, hi, j, mask, rest);
  }
  _mm256_storeu_pd(out + r, acc);
  return true;
}

#undef VARDELMOSS_AVX2

[[gnu::noinline]] void predict_rows_checked(const Inputs& in,
                                            std::uint64_t begin,
                                            std::uint64_t end, double* out) {
  for (std::uint64_t r = begin; r < end; ++r) out[r] = predict_row_checked(in, r);
}

template <bool kClip>
[[gnu::target("avx2")]] void predict_rows_avx2(const Inputs& in,
                                               std::uint64_t begin,
                                               std::uint64_t end, double* out) {
  Prefetcher pf{};
  pf.end = reinterpret_cast<std::uintptr_t>(in.z + std::min(end, in.z_limit) * in.d);
  // A quad's rows take 4 * d * 8 bytes, two lines per column block of 4,
  // plus the line a misaligned quad straddles; narrow rows have few blocks
  // to spread that extra line over.
  pf.per_step = in.d <= 16 ? 3 : 2;
  std::uint64_t r = begin;
  for (; r + kQuad <= end; r += kQuad) {
    pf.window(in.z + r * in.d);
    if (!predict_quad<kClip>(in, r, pf, out)) predict_rows_checked(in, r, r + kQuad, out);
  }
  predict_rows_checked(in, r, end, out);
}

#endif  // VARDELMOSS_X86

void predict_rows(const Inputs& in, std::uint64_t begin, std::uint64_t end,
                  double* out) {
#if VARDELMOSS_X86
  if (pool::isa_allows(pool::Isa::avx2) && (!in.clip || in.guards_sound))
    return in.clip ? predict_rows_avx2<true>(in, begin, end, out)
                   : predict_rows_avx2<false>(in, begin, end, out);
#endif
  std::uint64_t r = begin;
  for (; r + kGroup <= end; r += kGroup) {
    // A group reads its rows of z column by column, kGroup rows at a time,
    // a pattern the hardware prefetcher follows poorly; fetch the rows of a
    // later group ahead of time instead.
    if (r + kPrefetchRows + kGroup <= std::min(end, in.z_limit)) {
      const auto from = reinterpret_cast<std::uintptr_t>(in.z + (r + kPrefetchRows) * in.d) &
                        ~std::uintptr_t{63};
      const auto to = reinterpret_cast<std::uintptr_t>(in.z + (r + kPrefetchRows + kGroup) * in.d);
      for (std::uintptr_t p = from; p < to; p += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(p));
    }
    const bool done = in.clip ? predict_group<true>(in, r, out)
                              : predict_group<false>(in, r, out);
    if (!done)
      for (std::uint64_t i = r; i < r + kGroup; ++i)
        out[i] = predict_row_checked(in, i);
  }
  for (; r < end; ++r) out[r] = predict_row_checked(in, r);
}

}  // namespace

Array<double, 1> predict_linear(Vec<std::int64_t> leaf_idx, Mat<double> z,
                                Vec<double> bias, Mat<double> weights,
                                Mat<double> z_min, Mat<double> z_max,
                                bool clip) {
  leaf_idx.require_contiguous("leaf_idx must be C-contiguous");
  z.require_contiguous("Z must be C-contiguous");
  bias.require_contiguous("bias must be C-contiguous");
  weights.require_contiguous("weights must be C-contiguous");
  z_min.require_contiguous("z_min must be C-contiguous");
  z_max.require_contiguous("z_max must be C-contiguous");
  // Leaf l's row of a table is read as the d values from l * d: a table of
  // another width would be read across its rows.
  require_width("weights", weights, z.cols);
  if (clip) {
    require_width("z_min", z_min, z.cols);
    require_width("z_max", z_max, z.cols);
  }

  const std::uint64_t n_rows = leaf_idx.len;
  // Every element is written below before the result is handed out, so the
  // buffer is not zeroed first.
  Array<double, 1> result{Buffer<double>::reserve(n_rows), {n_rows}};
  result.buffer.set_length(n_rows);
  if (n_rows == 0) return result;

  const std::uint64_t d = z.cols;
  Inputs in{};
  in.leaf_idx = leaf_idx.data;
  in.z = z.data;
  in.bias = bias.data;
  in.weights = weights.data;
  in.z_min = z_min.data;
  in.z_max = z_max.data;
  in.d = d;
  in.clip = clip;
  in.n_bias = bias.len;
  if (d == 0) {
    // No columns: no row of z or of a table is read, only bias.
    in.z_limit = kNoLimit;
    in.leaf_limit = bias.len;
  } else {
    in.z_rows = z.rows;
    in.weight_rows = weights.rows;
    in.min_rows = z_min.rows;
    in.max_rows = z_max.rows;
    in.z_limit = in.z_rows;
    in.leaf_limit = std::min(in.weight_rows, in.n_bias);
    if (clip) in.leaf_limit = std::min({in.leaf_limit, in.min_rows, in.max_rows});
  }
  // Looking at the whole guard table costs about as much as predicting
  // leaf_limit rows; worth it when there are more rows than that.
  if (clip && d != 0 && in.leaf_limit <= n_rows)
    in.guards_sound = guards_sound(in.z_min, in.z_max, in.leaf_limit * d);
  double* out = result.buffer.data();

  if (saturating_mul(n_rows, d) <= kSerialMaxWork) {
    predict_rows(in, 0, n_rows, out);
  } else {
    const std::uint64_t n_chunks = (n_rows + kChunkRows - 1) / kChunkRows;
    pool::parallel_for(n_chunks, [&](std::size_t i) {
      const std::uint64_t begin = i * kChunkRows;
      predict_rows(in, begin, std::min(begin + kChunkRows, n_rows), out);
    });
  }
  return result;
}

}  // namespace vardelmoss::linear
