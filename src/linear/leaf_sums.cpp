#include "linear/leaf_sums.hpp"

#include <cstring>
#include <string>

#include "pool/pool.hpp"

namespace vardelmoss::linear {
namespace {

// Leaves with fewer rows than this in all are summed on the calling thread:
// the pool's hand-over would cost more than the adds.
constexpr std::uint64_t kParallelRows = 32768;

// n_leaves + 1 boundaries inside rows; returns n_leaves.
std::uint64_t check_offsets(Vec<std::int64_t> offsets, std::uint64_t n_rows) {
  if (offsets.len == 0) fail("offsets is empty: it must hold n_leaves + 1 leaf boundaries");
  check_boundaries("offsets", offsets, n_rows);
  return offsets.len - 1;
}

// Grad (and hess) read at scattered rows: asked for this many rows ahead,
// their cache misses overlap.
constexpr std::uint64_t kAhead = 16;

}  // namespace

std::pair<Array<double, 1>, Array<double, 1>> leaf_sums(Vec<std::int64_t> rows,
                                                        Vec<std::int64_t> offsets,
                                                        Vec<double> grad,
                                                        std::optional<Vec<double>> hess) {
  const std::uint64_t n_leaves = check_offsets(offsets, rows.len);
  Buffer<double> grad_sum = Buffer<double>::zeros(n_leaves);
  Buffer<double> hess_sum = Buffer<double>::zeros(n_leaves);
  auto one = [&](std::uint64_t l) {
    const auto start = static_cast<std::uint64_t>(offsets[l]);
    const auto end = static_cast<std::uint64_t>(offsets[l + 1]);
    double g = 0.0, h = 0.0;
    try {
      for (std::uint64_t k = start; k < end; ++k) {
        if (k + kAhead < end) {
          const auto ahead = static_cast<std::uint64_t>(rows[k + kAhead]);
          if (ahead < grad.len) __builtin_prefetch(grad.data + static_cast<std::int64_t>(ahead) * grad.stride);
        }
        const auto r = static_cast<std::uint64_t>(rows[k]);
        check_index("grad", r, grad.len);
        g += grad[r];
        if (hess) {
          check_index("hess", r, hess->len);
          h += (*hess)[r];
        }
      }
    } catch (const Panic& panic) {
      throw Panic("leaf " + std::to_string(l) + ": " + panic.message());
    }
    grad_sum.data()[l] = g;
    hess_sum.data()[l] = hess ? h : static_cast<double>(end - start);
  };
  // The pool raises the lowest failing leaf's failure, as a loop would.
  if (rows.len < kParallelRows) {
    for (std::uint64_t l = 0; l < n_leaves; ++l) one(l);
  } else {
    pool::parallel_for(n_leaves, [&](std::size_t l) { one(l); });
  }
  return {Array<double, 1>{std::move(grad_sum), {n_leaves}},
          Array<double, 1>{std::move(hess_sum), {n_leaves}}};
}

Array<double, 1> leaf_outputs(Vec<std::int64_t> rows, Vec<std::int64_t> offsets,
                              Vec<double> values, Vec<double> base) {
  const std::uint64_t n_leaves = check_offsets(offsets, rows.len);
  if (values.len != n_leaves)
    fail("values has length " + std::to_string(values.len) + ", not the " +
         std::to_string(n_leaves) + " leaves of offsets");
  const std::uint64_t n_rows = base.len;
  Buffer<double> out = Buffer<double>::reserve(n_rows);
  out.set_length(n_rows);
  double* o = out.data();
  if (base.stride == 1 || n_rows < 2) {
    if (n_rows > 0) std::memcpy(o, base.data, n_rows * sizeof(double));
  } else {
    for (std::uint64_t r = 0; r < n_rows; ++r) o[r] = base[r];
  }
  // Serial: a row listed twice gets both values added in order, and two
  // threads must never write one row.
  for (std::uint64_t l = 0; l < n_leaves; ++l) {
    const double v = values[l];
    const auto end = static_cast<std::uint64_t>(offsets[l + 1]);
    for (auto k = static_cast<std::uint64_t>(offsets[l]); k < end; ++k) {
      const auto r = static_cast<std::uint64_t>(rows[k]);
      check_index("base", r, n_rows);
      o[r] += v;
    }
  }
  return Array<double, 1>{std::move(out), {n_rows}};
}

Array<double, 2> leaf_z_sums(Vec<std::int64_t> leaf_of, std::int64_t n_leaves, Mat<double> z) {
  z.require_contiguous("z must be C-contiguous");
  if (leaf_of.len != z.rows)
    fail("leaf_of has length " + std::to_string(leaf_of.len) + ", not one entry per row of z (" +
         std::to_string(z.rows) + ")");
  if (n_leaves < 0) fail("n_leaves must be at least 0, got " + std::to_string(n_leaves));
  const auto leaves = static_cast<std::uint64_t>(n_leaves), d = z.cols;
  Buffer<double> out = Buffer<double>::zeros(checked_mul(leaves, d));
  double* const o = out.data();
  // Serial over the rows, so each sum adds them in ascending order; the
  // columns of one row are independent sums.
  for (std::uint64_t r = 0; r < z.rows; ++r) {
    const std::int64_t leaf = leaf_of[r];
    if (leaf == -1) continue;
    if (leaf < -1 || leaf >= n_leaves)
      fail("leaf_of[" + std::to_string(r) + "] = " + std::to_string(leaf) + " is not in [-1, " +
           std::to_string(n_leaves) + ")");
    double* __restrict sum = o + static_cast<std::uint64_t>(leaf) * d;
    const double* __restrict row = z.data + r * d;
    for (std::uint64_t j = 0; j < d; ++j) sum[j] += row[j];
  }
  return Array<double, 2>{std::move(out), {leaves, d}};
}

}  // namespace vardelmoss::linear
