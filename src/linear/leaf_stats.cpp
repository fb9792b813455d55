// Per-leaf linear statistics, single tree and pooled multiclass.
//
// Both entry points share everything but two details: where a row's g and h
// live (one strided column, or flat position row * K + col of a matrix) and
// which index tests guard that read. That difference is a small "source"
// policy; the leaf sums, the per-slot accumulation and the schedule are one
// code path.
//
// Speed without reordering any sum. Each output element is its own chain of
// additions over the leaf's rows in order, so the freedom lies entirely
// across elements: a block of rows is gathered into an aligned scratch copy,
// then the upper-triangle Gram is swept in register tiles (a few rows j of
// the Gram times a few vectors of columns m) that stay in registers across
// the whole block. Within a tile every accumulator still receives its terms
// one row at a time, in row order, as a separate multiply and add (the build
// forbids contraction into FMA), so the result is bit-for-bit the plain
// scalar loop. The tile code is written once over GCC vector types and
// compiled for SSE2, AVX2 and AVX-512F; the widest that the CPU offers (and
// VARDELMOSS_MAX_ISA allows) and that d can fill is picked at run time, which
// changes speed only.
#include "linear/leaf_stats.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "pool/isa.hpp"
#include "pool/pool.hpp"

// The vector helpers below pass AVX values by value, which GCC flags as an
// ABI change; they are always inlined into one target-specific function, so
// no such value ever crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vardelmoss::linear {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Below this much work (rows of all leaves times d) the pool's hand-over
// costs more than it saves.
constexpr std::uint64_t kSerialWork = 65535;

// ---------------------------------------------------------------------------
// Where g and h of a row come from.

// leaf_linear_stats: two 1-D arrays of any stride, indexed by row id.
struct ColumnSource {
  Vec<double> grad, hess;

  void fetch(std::uint64_t row, double& g, double& h) const {
    check_index("grad", row, grad.len);
    check_index("hess", row, hess.len);
    g = grad[row];
    h = hess[row];
  }
};

[[noreturn]] VARDELMOSS_COLD void fail_flat_overflow(
    std::uint64_t row, std::uint64_t k, std::uint64_t col) {
  fail("index out of range: flat position " + std::to_string(row) + " * " +
       std::to_string(k) + " + " + std::to_string(col) +
       " of grad does not fit in 64 bits");
}

[[noreturn]] VARDELMOSS_COLD void fail_leaf_class(
    std::uint64_t leaf, std::uint64_t col, std::uint64_t k) {
  // Shown signed, as the caller wrote it, when it is a wrapped negative.
  const auto as_signed = static_cast<std::int64_t>(col);
  fail("leaf_class[" + std::to_string(leaf) + "] = " +
       (as_signed < 0 ? std::to_string(as_signed) : std::to_string(col)) +
       " is not below the column count " + std::to_string(k) + " of grad");
}

[[noreturn]] VARDELMOSS_COLD void fail_hess_shape(Mat<double> grad,
                                                 Mat<double> hess) {
  fail("hess must have the shape of grad, (" + std::to_string(grad.rows) +
       ", " + std::to_string(grad.cols) + "), not (" +
       std::to_string(hess.rows) + ", " + std::to_string(hess.cols) + ")");
}

// leaf_linear_stats_mc: C-contiguous (n_rows, K) matrices of one shape,
// read flat at row * K + col with col < K. Only the flat position is
// tested, against the element count; a position too large for 64 bits is
// outside the matrices too.
struct FlatSource {
  const double* grad;
  const double* hess;
  std::uint64_t size, k, col;

  // False when row * k + col does not fit in 64 bits.
  bool position(std::uint64_t row, std::uint64_t& q) const {
    return !__builtin_mul_overflow(row, k, &q) &&
           !__builtin_add_overflow(q, col, &q);
  }
  void fetch(std::uint64_t row, double& g, double& h) const {
    std::uint64_t q;
    if (!position(row, q)) [[unlikely]]
      fail_flat_overflow(row, k, col);
    check_index("grad", q, size);
    g = grad[q];
    h = hess[q];
  }
};

// The rows of one leaf: positions s, s+1, ..., e-1 of `order` when s < e
// (compared as signed). Positions are handed out as unsigned so that a
// negative start fails the range test of its first row.
struct LeafRange {
  std::uint64_t start = 0, count = 0;
};

LeafRange leaf_range(Vec<std::int64_t> offsets, std::uint64_t leaf) {
  const std::int64_t s = offsets[leaf], e = offsets[leaf + 1];
  if (s >= e) return {};
  return {static_cast<std::uint64_t>(s),
          static_cast<std::uint64_t>(e) - static_cast<std::uint64_t>(s)};
}

std::uint64_t row_at(Vec<std::int64_t> order, std::uint64_t position) {
  check_index("order", position, order.len);
  return static_cast<std::uint64_t>(order[position]);
}

// Gradient and hessian sums of every leaf, on the calling thread.
// `source_of(l)` runs the leaf's own tests (if any) and returns its source.
template <class SourceOf>
void leaf_sums(Vec<std::int64_t> order, Vec<std::int64_t> offsets,
               std::uint64_t n_leaves, SourceOf&& source_of, double* grad_sum,
               double* hess_sum) {
  for (std::uint64_t l = 0; l < n_leaves; ++l) {
    const auto source = source_of(l);
    const LeafRange r = leaf_range(offsets, l);
    double gs = 0.0, hs = 0.0;
    for (std::uint64_t i = 0; i < r.count; ++i) {
      double g, h;
      source.fetch(row_at(order, r.start + i), g, h);
      gs += g;
      hs += h;
    }
    grad_sum[l] = gs;
    hess_sum[l] = hs;
  }
}

// ---------------------------------------------------------------------------
// One slot: the accumulation proper.

template <class Source>
struct SlotJob {
  Mat<double> z;  // C-contiguous, z.cols >= 1
  Vec<std::int64_t> order;
  LeafRange rows;
  Source source;
  double* hz;    // d
  double* gram;  // d * d
  double* gz;    // d
  double* zmin;  // d
  double* zmax;  // d
};

// Per-thread scratch, grown on demand and kept: the pool's workers live as
// long as the process, and a slot must not pay an allocation.
struct Scratch {
  double* data = nullptr;
  std::size_t capacity = 0;
  ~Scratch() { std::free(data); }

  double* get(std::size_t n) {
    if (n > capacity) {
      std::free(data);
      data = nullptr;
      capacity = 0;
      const std::size_t bytes = (n * sizeof(double) + 63) / 64 * 64;
      data = static_cast<double*>(std::aligned_alloc(64, bytes));
      if (data == nullptr) throw std::bad_alloc();
      capacity = n;
    }
    return data;
  }
};
thread_local Scratch t_scratch;

constexpr std::uint64_t round8(std::uint64_t n) { return (n + 7) / 8 * 8; }

// Rows per block: the block's copy of Z and of h * Z, plus the padded Gram,
// should stay within L1.
std::uint64_t block_rows(std::uint64_t dp) {
  return std::clamp<std::uint64_t>(1536 / dp, 8, 128);
}

template <int W>
struct Simd;
template <>
struct Simd<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct Simd<4> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct Simd<8> {
  typedef double type __attribute__((vector_size(64)));
};

#define VARDELMOSS_INLINE inline __attribute__((always_inline))

template <class V>
VARDELMOSS_INLINE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
VARDELMOSS_INLINE void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// gram rows j0 .. j0+J-1, columns m0 .. m0+M*W-1 of the padded accumulator
// (row stride dp), over the nb rows of the block. Each accumulator adds
// z[m] * hx[j] row after row; the J * M chains are independent, which is
// what keeps the multipliers and adders busy.
template <int W, int J, int M>
VARDELMOSS_INLINE void gram_tile(double* G, std::uint64_t dp, const double* hx,
                                 const double* zb, std::uint64_t nb,
                                 std::uint64_t j0, std::uint64_t m0) {
  using V = typename Simd<W>::type;
  V acc[J][M];
#pragma GCC unroll 16
  for (int a = 0; a < J; ++a)
#pragma GCC unroll 16
    for (int b = 0; b < M; ++b) acc[a][b] = load<V>(G + (j0 + a) * dp + m0 + b * W);
  for (std::uint64_t i = 0; i < nb; ++i) {
    const double* zr = zb + i * dp + m0;
    const double* hr = hx + i * dp + j0;
    V zv[M];
#pragma GCC unroll 16
    for (int b = 0; b < M; ++b) zv[b] = load<V>(zr + b * W);
#pragma GCC unroll 16
    for (int a = 0; a < J; ++a) {
      const double s = hr[a];
#pragma GCC unroll 16
      for (int b = 0; b < M; ++b) acc[a][b] += zv[b] * s;
    }
  }
#pragma GCC unroll 16
  for (int a = 0; a < J; ++a)
#pragma GCC unroll 16
    for (int b = 0; b < M; ++b) store(G + (j0 + a) * dp + m0 + b * W, acc[a][b]);
}

// Tile shapes per vector width, sized to the register file: J Gram rows
// times up to kMaxM vectors of columns, plus the M column vectors and one
// broadcast. AVX-512 (32 registers) takes a whole 8-row group when the
// group spans at most two vectors.
template <int W>
struct Shape;
template <>
struct Shape<2> {
  static constexpr int kRows = 2, kMaxM = 4, kWideRows = 2, kWideMaxM = 4;
};
template <>
struct Shape<4> {
  static constexpr int kRows = 4, kMaxM = 2, kWideRows = 4, kWideMaxM = 2;
};
template <>
struct Shape<8> {
  static constexpr int kRows = 4, kMaxM = 4, kWideRows = 8, kWideMaxM = 2;
};

template <int W, int J, int MaxM>
VARDELMOSS_INLINE void gram_strip(double* G, std::uint64_t dp, const double* hx,
                                  const double* zb, std::uint64_t nb,
                                  std::uint64_t j0, std::uint64_t mv,
                                  std::uint64_t nv) {
  while (mv < nv) {
    const std::uint64_t left = nv - mv;
    const std::uint64_t m0 = mv * W;
    if (left >= MaxM) {
      gram_tile<W, J, MaxM>(G, dp, hx, zb, nb, j0, m0);
      mv += MaxM;
      continue;
    }
    if constexpr (MaxM > 3)
      if (left == 3) {
        gram_tile<W, J, 3>(G, dp, hx, zb, nb, j0, m0);
        return;
      }
    if constexpr (MaxM > 2)
      if (left == 2) {
        gram_tile<W, J, 2>(G, dp, hx, zb, nb, j0, m0);
        return;
      }
    gram_tile<W, J, 1>(G, dp, hx, zb, nb, j0, m0);
    return;
  }
}

// The upper triangle (and some of the lower, wherever a vector straddles
// the diagonal; the mirror step overwrites it) of the block's Gram terms.
template <int W>
VARDELMOSS_INLINE void gram_block(double* G, std::uint64_t d, std::uint64_t dp,
                                  const double* hx, const double* zb,
                                  std::uint64_t nb) {
  using S = Shape<W>;
  const std::uint64_t nv = dp / W;
  for (std::uint64_t jb = 0; jb < nv; ++jb) {
    // Every row of this W-row group first needs the column vector jb.
    if (nv - jb <= static_cast<std::uint64_t>(S::kWideMaxM)) {
      gram_strip<W, S::kWideRows, S::kWideMaxM>(G, dp, hx, zb, nb, jb * W, jb, nv);
      continue;
    }
    for (int jj = 0; jj < W; jj += S::kRows) {
      const std::uint64_t j0 = jb * W + jj;
      if (j0 >= d) break;
      gram_strip<W, S::kRows, S::kMaxM>(G, dp, hx, zb, nb, j0, jb, nv);
    }
  }
}

template <int W, class Source>
VARDELMOSS_INLINE void run_slot(const SlotJob<Source>& job) {
  using V = typename Simd<W>::type;
  const std::uint64_t d = job.z.cols;
  const std::uint64_t nv = (d + W - 1) / W;
  const std::uint64_t dp = nv * W;
  const std::uint64_t nb_max = block_rows(dp);

  // Scratch layout, each part starting on a 64-byte boundary.
  const std::uint64_t n_gram = round8(dp * dp), n_blk = round8(nb_max * dp),
                      n_row = round8(nb_max), n_vec = round8(dp);
  double* G = t_scratch.get(n_gram + 2 * n_blk + 2 * n_row + 4 * n_vec);
  double* zb = G + n_gram;
  double* hx = zb + n_blk;
  double* gs = hx + n_blk;
  double* hs = gs + n_row;
  double* hz = hs + n_row;
  double* gz = hz + n_vec;
  double* mn = gz + n_vec;
  double* mx = mn + n_vec;
  // Padding columns d .. dp-1 of the block copies stay zero; whatever they
  // feed lands only in padding or in the lower triangle, never in a result.
  std::fill(G, G + dp * dp, 0.0);
  std::fill(zb, zb + 2 * n_blk, 0.0);
  std::fill(hz, hz + 2 * n_vec, 0.0);
  std::fill(mn, mn + n_vec, kInf);
  std::fill(mx, mx + n_vec, -kInf);

  const double* zdata = job.z.data;
  for (std::uint64_t done = 0; done < job.rows.count;) {
    const std::uint64_t nb = std::min(nb_max, job.rows.count - done);
    for (std::uint64_t i = 0; i < nb; ++i) {
      const std::uint64_t row = row_at(job.order, job.rows.start + done + i);
      job.source.fetch(row, gs[i], hs[i]);
      check_index("Z", row, job.z.rows);
      const double* zr = zdata + row * d;
      double* dst = zb + i * dp;
      std::uint64_t o = 0;
      for (; o + W <= d; o += W) store(dst + o, load<V>(zr + o));
      for (; o < d; ++o) dst[o] = zr[o];
    }
    done += nb;

    // Per-column sums and the guard range, and h * z for the Gram sweep.
    for (std::uint64_t v = 0; v < nv; ++v) {
      const std::uint64_t o = v * W;
      V ahz = load<V>(hz + o), agz = load<V>(gz + o);
      V amn = load<V>(mn + o), amx = load<V>(mx + o);
      for (std::uint64_t i = 0; i < nb; ++i) {
        const V x = load<V>(zb + i * dp + o);
        const V hxv = x * hs[i];
        store(hx + i * dp + o, hxv);
        ahz += hxv;
        agz += x * gs[i];
        // A NaN compares false and leaves the range alone.
        amn = amn > x ? x : amn;
        amx = x > amx ? x : amx;
      }
      store(hz + o, ahz);
      store(gz + o, agz);
      store(mn + o, amn);
      store(mx + o, amx);
    }

    gram_block<W>(G, d, dp, hx, zb, nb);
  }

  std::memcpy(job.hz, hz, d * sizeof(double));
  std::memcpy(job.gz, gz, d * sizeof(double));
  std::memcpy(job.zmin, mn, d * sizeof(double));
  std::memcpy(job.zmax, mx, d * sizeof(double));
  for (std::uint64_t j = 0; j < d; ++j) {
    std::memcpy(job.gram + j * d + j, G + j * dp + j, (d - j) * sizeof(double));
    for (std::uint64_t m = 0; m < j; ++m) job.gram[j * d + m] = job.gram[m * d + j];
  }
}

#if VARDELMOSS_X86
template <class Source>
__attribute__((target("avx512f"))) void run_slot_avx512(const SlotJob<Source>& job) {
  run_slot<8>(job);
}
template <class Source>
__attribute__((target("avx2"))) void run_slot_avx2(const SlotJob<Source>& job) {
  run_slot<4>(job);
}
#endif
// Two lanes: SSE2 on x86-64, NEON on aarch64, and what the compiler makes
// of GCC vectors elsewhere (lane by lane at worst); always available.
template <class Source>
void run_slot_sse2(const SlotJob<Source>& job) {
  run_slot<2>(job);
}

// The widest vectors worth using for this d on this CPU. Every variant
// performs the same float64 operations on every result element in the same
// order; only the speed differs.
template <class Source>
auto pick_slot_kernel([[maybe_unused]] std::uint64_t d)
    -> void (*)(const SlotJob<Source>&) {
#if VARDELMOSS_X86
  if (d > 4 && pool::isa_allows(pool::Isa::avx512)) return run_slot_avx512<Source>;
  if (d > 2 && pool::isa_allows(pool::Isa::avx2)) return run_slot_avx2<Source>;
#endif
  return run_slot_sse2<Source>;
}

// ---------------------------------------------------------------------------
// The shared driver.

struct Outputs {
  Array<double, 1> grad_sum, hess_sum;
  Array<double, 2> hz_sum;
  Array<double, 3> gram;
  Array<double, 2> gz_sum, z_min, z_max;

  LeafStats take() {
    return {std::move(grad_sum), std::move(hess_sum), std::move(hz_sum),
            std::move(gram),     std::move(gz_sum),   std::move(z_min),
            std::move(z_max)};
  }
};

std::uint64_t count_leaves(Vec<std::int64_t> offsets) {
  if (offsets.len == 0)
    fail("offsets is empty: it must hold n_leaves + 1 leaf boundaries");
  return offsets.len - 1;
}

void allocate_leaf_sums(Outputs& out, std::uint64_t n_leaves) {
  out.grad_sum = {Buffer<double>::zeros(n_leaves), {n_leaves}};
  out.hess_sum = {Buffer<double>::zeros(n_leaves), {n_leaves}};
}

void allocate_slot_outputs(Outputs& out, std::uint64_t n_lin, std::uint64_t d) {
  const std::uint64_t n_vec = checked_mul(n_lin, d);
  const std::uint64_t n_gram = checked_mul(n_vec, d);
  out.hz_sum = {Buffer<double>::zeros(n_vec), {n_lin, d}};
  out.gram = {Buffer<double>::zeros(n_gram), {n_lin, d, d}};
  out.gz_sum = {Buffer<double>::zeros(n_vec), {n_lin, d}};
  out.z_min = {Buffer<double>::filled(n_vec, kInf), {n_lin, d}};
  out.z_max = {Buffer<double>::filled(n_vec, -kInf), {n_lin, d}};
}

// Runs every slot. `slot_source(k)` runs the slot's leaf-id tests, in their
// order, and yields the leaf and the source its rows read from.
template <class SlotSource>
void run_slots(Outputs& out, Mat<double> z, Vec<std::int64_t> order,
               Vec<std::int64_t> offsets, std::uint64_t n_lin,
               std::uint64_t n_leaves, SlotSource&& slot_source,
               const Vec<std::int64_t>& linear) {
  const std::uint64_t d = z.cols;
  using Source = decltype(slot_source(std::uint64_t{0}).second);
  const auto kernel = pick_slot_kernel<Source>(d);

  auto slot = [&](std::uint64_t k) {
    const auto [leaf, source] = slot_source(k);
    const LeafRange rows = leaf_range(offsets, leaf);
    if (rows.count == 0) return;  // the outputs already hold 0, +inf, -inf
    const SlotJob<Source> job{z,
                              order,
                              rows,
                              source,
                              out.hz_sum.buffer.data() + k * d,
                              out.gram.buffer.data() + k * d * d,
                              out.gz_sum.buffer.data() + k * d,
                              out.z_min.buffer.data() + k * d,
                              out.z_max.buffer.data() + k * d};
    kernel(job);
  };

  if (n_lin < 2 || saturating_mul(order.len, d) <= kSerialWork) {
    for (std::uint64_t k = 0; k < n_lin; ++k) slot(k);
    return;
  }

  // The pool hands out items in ascending order, so give it the biggest
  // leaves first: a giant leaf that starts last would finish long after
  // everything else. Each slot is still one item, accumulated whole.
  std::vector<std::uint64_t> by_size(n_lin);
  std::vector<std::uint64_t> size(n_lin);
  for (std::uint64_t k = 0; k < n_lin; ++k) {
    by_size[k] = k;
    const auto leaf = static_cast<std::uint64_t>(linear[k]);
    // Ids that fail their tests are ranked as empty; they fail in their item.
    size[k] = leaf < n_leaves ? leaf_range(offsets, leaf).count : 0;
  }
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return size[a] > size[b]; });
  // The pool would raise the failure of the first item in this order; the
  // serial loop above raises that of the lowest slot, so each slot keeps
  // its own and the lowest is raised.
  std::vector<std::exception_ptr> failures(n_lin);
  pool::parallel_for(n_lin, [&](std::size_t i) {
    try {
      slot(by_size[i]);
    } catch (...) {
      failures[by_size[i]] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

LeafStats leaf_linear_stats(Mat<double> z, Vec<double> grad, Vec<double> hess,
                            Vec<std::int64_t> order, Vec<std::int64_t> offsets,
                            Vec<std::int64_t> linear) {
  z.require_contiguous("Z must be C-contiguous");
  const std::uint64_t n_leaves = count_leaves(offsets);
  Outputs out;
  allocate_leaf_sums(out, n_leaves);

  const ColumnSource source{grad, hess};
  leaf_sums(order, offsets, n_leaves, [&](std::uint64_t) { return source; },
            out.grad_sum.buffer.data(), out.hess_sum.buffer.data());

  const std::uint64_t d = z.cols, n_lin = linear.len;
  allocate_slot_outputs(out, n_lin, d);
  if (d == 0) return out.take();
  linear.require_contiguous("linear indices must be C-contiguous");

  run_slots(
      out, z, order, offsets, n_lin, n_leaves,
      [&](std::uint64_t k) {
        const auto leaf = static_cast<std::uint64_t>(linear[k]);
        check_index("leaves", leaf, n_leaves);
        return std::pair{leaf, source};
      },
      linear);
  return out.take();
}

LeafStats leaf_linear_stats_mc(Mat<double> z, Mat<double> grad,
                               Mat<double> hess, Vec<std::int64_t> order,
                               Vec<std::int64_t> offsets,
                               Vec<std::int64_t> linear,
                               Vec<std::int64_t> leaf_class) {
  z.require_contiguous("Z must be C-contiguous");
  grad.require_contiguous("grad must be C-contiguous");
  hess.require_contiguous("hess must be C-contiguous");
  if (hess.rows != grad.rows || hess.cols != grad.cols) fail_hess_shape(grad, hess);
  const std::uint64_t n_leaves = count_leaves(offsets);
  Outputs out;
  allocate_leaf_sums(out, n_leaves);

  // The source of a leaf whose leaf_class entry exists. A class not below K
  // would read a neighbouring column of the row (or of the next one), so it
  // fails before the leaf's first row is read.
  const FlatSource flat{grad.data, hess.data, grad.size(), grad.cols, 0};
  auto class_source = [&](std::uint64_t leaf) {
    const auto col = static_cast<std::uint64_t>(leaf_class[leaf]);
    if (col >= flat.k) [[unlikely]]
      fail_leaf_class(leaf, col, flat.k);
    FlatSource s = flat;
    s.col = col;
    return s;
  };
  leaf_sums(
      order, offsets, n_leaves,
      [&](std::uint64_t l) {
        check_index("leaf_class", l, leaf_class.len);
        return class_source(l);
      },
      out.grad_sum.buffer.data(), out.hess_sum.buffer.data());

  const std::uint64_t d = z.cols, n_lin = linear.len;
  allocate_slot_outputs(out, n_lin, d);
  if (n_lin == 0 || d == 0) return out.take();
  linear.require_contiguous("linear indices C-contiguous");
  leaf_class.require_contiguous("leaf_class C-contiguous");

  run_slots(
      out, z, order, offsets, n_lin, n_leaves,
      [&](std::uint64_t k) {
        const auto leaf = static_cast<std::uint64_t>(linear[k]);
        check_index("leaf_class", leaf, leaf_class.len);
        check_index("leaves", leaf, n_leaves);
        return std::pair{leaf, class_source(leaf)};
      },
      linear);
  return out.take();
}

}  // namespace vardelmoss::linear
