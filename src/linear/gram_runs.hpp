// Linear histograms' sums formed in vector registers, for d <= 16 on x86.
//
// The plain pass forms each row's 3 + 2 d + d (d + 1) / 2 terms once and
// adds them to its slot of every feature: at d = 8 that is 448 bytes of
// terms read, and 448 bytes of slot read and written, per row and feature,
// and the pass is bound by moving them between the L1 and L2 caches. Here
// a chunk's rows are ordered by group, feature by feature (stably), and
// each group's rows are summed into vector registers loaded from its slot
// before the first row and stored after the last; the terms are formed in
// those registers from the row's z and h z (64 bytes each at d = 8) as they
// are added. The Gram terms are formed a row of the matrix at a time,
// h z_j times every z_m (the lanes below the diagonal are formed, then
// never stored). Each cell receives the same products, rounded the same
// way, in the same row order, as the plain pass: the same bits.
//
// Masked loads and stores read and write exactly a slot's cells; a masked
// lane is not accessed.
//
// This header holds the lanes' operations and the slot's layout; the passes
// themselves (gram_runs.inc) are compiled once per instruction set, inside a
// region that enables it, so that every call inlines.
#pragma once

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>
#include <utility>

namespace vardelmoss::linear::gram_runs {

// The widest d with a register path: past it a slot's units outnumber the
// registers several times over, and its passes re-read the run as often.
inline constexpr std::uint64_t kMaxDims = 16;

// One chunk's rows as the runs read them: row k's z (padded with zeros to
// whole vectors of the widest path, pitch<D>() doubles), h z likewise, and
// its head's terms (1, g, h) likewise.
template <std::uint64_t D>
constexpr std::uint64_t pitch() {
  return (D + 7) / 8 * 8;
}
struct Chunk {
  const double* z;
  const double* hz;
  const double* head;
};

struct Avx512 {
  using V = __m512d;
  using Mask = __mmask8;
  static constexpr std::uint64_t L = 8;
  [[gnu::target("avx512f"), gnu::always_inline]] static inline Mask mask(unsigned bits) {
    return static_cast<Mask>(bits);
  }
  [[gnu::target("avx512f"), gnu::always_inline]] static inline V load(Mask m, const double* p) {
    return _mm512_maskz_loadu_pd(m, p);
  }
  [[gnu::target("avx512f"), gnu::always_inline]] static inline void store(double* p, Mask m, V v) {
    _mm512_mask_storeu_pd(p, m, v);
  }
  [[gnu::target("avx512f"), gnu::always_inline]] static inline V at(const double* p) {
    return _mm512_loadu_pd(p);
  }
  [[gnu::target("avx512f"), gnu::always_inline]] static inline V all(double x) { return _mm512_set1_pd(x); }
  [[gnu::target("avx512f"), gnu::always_inline]] static inline V add(V a, V b) { return _mm512_add_pd(a, b); }
  [[gnu::target("avx512f"), gnu::always_inline]] static inline V mul(V a, V b) { return _mm512_mul_pd(a, b); }
};

struct Avx2 {
  using V = __m256d;
  using Mask = __m256i;
  static constexpr std::uint64_t L = 4;
  [[gnu::target("avx2"), gnu::always_inline]] static inline Mask mask(unsigned bits) {
    return _mm256_set_epi64x(bits & 8 ? -1 : 0, bits & 4 ? -1 : 0, bits & 2 ? -1 : 0, bits & 1 ? -1 : 0);
  }
  [[gnu::target("avx2"), gnu::always_inline]] static inline V load(Mask m, const double* p) {
    return _mm256_maskload_pd(p, m);
  }
  [[gnu::target("avx2"), gnu::always_inline]] static inline void store(double* p, Mask m, V v) {
    _mm256_maskstore_pd(p, m, v);
  }
  [[gnu::target("avx2"), gnu::always_inline]] static inline V at(const double* p) { return _mm256_loadu_pd(p); }
  [[gnu::target("avx2"), gnu::always_inline]] static inline V all(double x) { return _mm256_set1_pd(x); }
  [[gnu::target("avx2"), gnu::always_inline]] static inline V add(V a, V b) { return _mm256_add_pd(a, b); }
  [[gnu::target("avx2"), gnu::always_inline]] static inline V mul(V a, V b) { return _mm256_mul_pd(a, b); }
};

// A slot's vector registers ("units"), in order: the head (1, g, h), the
// vectors of h z, those of g z, then for each row j of the Gram matrix the
// vectors that hold its columns m >= j.
enum class Kind { head, hz, gz, gram };
struct Unit {
  Kind kind;
  std::uint64_t j, v;  // Gram row j, vector v (lanes v L .. v L + L - 1)
};

template <std::uint64_t L, std::uint64_t D>
inline constexpr std::uint64_t kVectors = (D + L - 1) / L;

template <std::uint64_t L, std::uint64_t D>
constexpr std::uint64_t unit_count() {
  std::uint64_t n = 1 + 2 * kVectors<L, D>;
  for (std::uint64_t j = 0; j < D; ++j) n += kVectors<L, D> - j / L;
  return n;
}

template <std::uint64_t L, std::uint64_t D>
constexpr Unit unit(std::uint64_t u) {
  constexpr std::uint64_t nv = kVectors<L, D>;
  if (u == 0) return {Kind::head, 0, 0};
  if (u < 1 + nv) return {Kind::hz, 0, u - 1};
  if (u < 1 + 2 * nv) return {Kind::gz, 0, u - 1 - nv};
  u -= 1 + 2 * nv;
  for (std::uint64_t j = 0; j < D; ++j) {
    const std::uint64_t here = nv - j / L;
    if (u < here) return {Kind::gram, j, j / L + u};
    u -= here;
  }
  return {Kind::head, 0, 0};  // not reached
}

// Where a unit's lane 0 lies in the slot, and which lanes are its cells:
// lane l of Gram row j's vector v is column m = v L + l, a cell when
// j <= m < D, at the row's first cell plus m - j.
template <std::uint64_t L, std::uint64_t D>
constexpr std::uint64_t unit_offset(std::uint64_t u) {
  const Unit x = unit<L, D>(u);
  switch (x.kind) {
    case Kind::head: return 0;
    case Kind::hz: return 3 + x.v * L;
    case Kind::gz: return 3 + D + x.v * L;
    case Kind::gram: break;
  }
  const std::uint64_t row_start = 3 + 2 * D + x.j * D - x.j * (x.j - 1) / 2;
  return row_start - x.j + x.v * L;
}

template <std::uint64_t L, std::uint64_t D>
constexpr unsigned unit_mask(std::uint64_t u) {
  const Unit x = unit<L, D>(u);
  if (x.kind == Kind::head) return 0b111;
  unsigned bits = 0;
  for (std::uint64_t l = 0; l < L; ++l) {
    const std::uint64_t m = x.v * L + l;
    if (m < D && (x.kind != Kind::gram || m >= x.j)) bits |= 1u << l;
  }
  return bits;
}

}  // namespace vardelmoss::linear::gram_runs

#endif
