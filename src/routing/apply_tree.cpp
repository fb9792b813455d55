#include "routing/apply_tree.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pool/pool.hpp"

namespace vardelmoss::routing {
namespace {

constexpr std::uint64_t kSerialMaxRows = 16383;
constexpr std::uint64_t kChunkRows = 8192;

// Rows that descend in lockstep. A single descent is a chain of dependent
// loads (node -> feature -> x -> compare -> child) with little for the core
// to overlap; interleaving independent rows fills that latency.
constexpr std::uint64_t kLanes = 8;

// How far ahead rows are prefetched, and the widest row fetched whole.
constexpr std::uint64_t kPrefetchRows = 4 * kLanes;
constexpr std::uint64_t kPrefetchMaxRowBytes = 1024;

// Every layout test has passed, so each array is its data pointer and
// length (element i at data[i]).
struct Tree {
  const std::int32_t* feature;
  std::uint64_t n_feature;
  const double* threshold;
  std::uint64_t n_threshold;
  const std::int32_t* left;
  std::uint64_t n_left;
  const std::int32_t* right;
  std::uint64_t n_right;
  const std::int32_t* leaf_id;
  std::uint64_t n_nodes;
  const Bool8* missing_left;
  std::uint64_t n_missing_left;
  const std::int64_t* cat_offsets;
  std::uint64_t n_cat_offsets;
  const double* cat_values;
  std::uint64_t n_cat_values;
};

struct Matrix {
  const double* data;
  std::uint64_t n_features;
  const double* row(std::uint64_t r) const { return data + r * n_features; }
};

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void fail_feature(
    std::uint64_t node, std::int32_t f, std::uint64_t n_features) {
  fail("index out of range: feature " + std::to_string(f) + " of node " +
       std::to_string(node) + " is not below the " +
       std::to_string(n_features) + " columns of X");
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void fail_child(
    const char* side, std::uint64_t node, std::int32_t child,
    std::uint64_t n_nodes) {
  fail(std::string("index out of range: ") + side + " child " +
       std::to_string(child) + " of node " + std::to_string(node) +
       " is not below the length " + std::to_string(n_nodes) + " of leaf_id");
}

[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void fail_cycle(
    std::uint64_t row, std::uint64_t n_nodes) {
  fail("row " + std::to_string(row) + " reached no leaf after " +
       std::to_string(n_nodes) +
       " steps: the tree's child links form a cycle");
}

bool in_set(const double* codes, std::uint64_t lo, std::uint64_t hi,
            double value) {
  for (std::uint64_t k = lo; k < hi; ++k)
    if (codes[k] == value) return true;
  return false;
}

// One descent with every test made at the moment of the visit, in the
// order the fields are read. This is the reference behaviour; the lockstep
// path below is taken only where it cannot differ from it.
std::int64_t descend_checked(const Tree& t, const Matrix& x, std::uint64_t r) {
  if (t.n_nodes == 0) fail_index("leaf_id", 0, 0);
  const double* xr = x.row(r);
  std::uint64_t node = 0;
  // A path that reaches a leaf visits every node at most once, so it has
  // followed at most n_nodes - 2 links when it stands on an internal node.
  // Bounding the walk keeps a cyclic tree from hanging the interpreter,
  // which holds its lock for the whole call.
  for (std::uint64_t steps = 0;; ++steps) {
    const std::int32_t v = t.leaf_id[node];  // node < n_nodes: child test
    if (v >= 0) return v;
    if (steps >= t.n_nodes) fail_cycle(r, t.n_nodes);

    check_index("feature", node, t.n_feature);
    const std::int32_t f = t.feature[node];
    // A column outside x is no valid tree; refuse rather than read past the
    // row (a negative f widens to a huge unsigned value).
    if (static_cast<std::uint64_t>(static_cast<std::int64_t>(f)) >=
        x.n_features)
      fail_feature(node, f, x.n_features);
    const double value = xr[f];

    bool go_left;
    if (value != value) {
      check_index("missing_left", node, t.n_missing_left);
      go_left = static_cast<bool>(t.missing_left[node]);
    } else {
      check_index("cat_offsets", node + 1, t.n_cat_offsets);
      const auto lo = static_cast<std::uint64_t>(t.cat_offsets[node]);
      const auto hi = static_cast<std::uint64_t>(t.cat_offsets[node + 1]);
      if (hi > lo) {
        if (hi > t.n_cat_values) fail_range("cat_values", hi, t.n_cat_values);
        go_left = in_set(t.cat_values, lo, hi, value);
      } else {
        check_index("threshold", node, t.n_threshold);
        go_left = value <= t.threshold[node];
      }
    }

    std::int32_t child;
    if (go_left) {
      check_index("left", node, t.n_left);
      child = t.left[node];
    } else {
      check_index("right", node, t.n_right);
      child = t.right[node];
    }
    const auto next = static_cast<std::uint64_t>(static_cast<std::int64_t>(child));
    if (next >= t.n_nodes)
      fail_child(go_left ? "left" : "right", node, child, t.n_nodes);
    node = next;
  }
}

enum class Shape {
  // Some node could fail a test: every row takes descend_checked.
  checked,
  // The root is a leaf: every row gets its id, x is never read.
  leaf_root,
  // Every internal node is sound (entries present, feature a column of x,
  // children inside the tree, category sets inside cat_values), and none is
  // categorical / some are.
  numeric,
  mixed,
};

// Whether every test descend_checked makes, for any node at all, would
// pass (cycles aside, which the lockstep path bounds itself). If so, no
// visit can fail and the tests can be skipped without changing anything.
Shape classify(const Tree& t, std::uint64_t n_features) {
  if (t.n_nodes == 0) return Shape::checked;
  if (t.leaf_id[0] >= 0) return Shape::leaf_root;
  const std::uint64_t n = t.n_nodes;
  if (t.n_feature < n || t.n_threshold < n || t.n_left < n || t.n_right < n ||
      t.n_missing_left < n || t.n_cat_offsets <= n)
    return Shape::checked;
  bool categorical = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (t.leaf_id[i] >= 0) continue;
    const auto f = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.feature[i]));
    const auto l = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.left[i]));
    const auto r = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.right[i]));
    if (f >= n_features || l >= n || r >= n) return Shape::checked;
    const auto lo = static_cast<std::uint64_t>(t.cat_offsets[i]);
    const auto hi = static_cast<std::uint64_t>(t.cat_offsets[i + 1]);
    if (hi > lo) {
      if (hi > t.n_cat_values) return Shape::checked;
      categorical = true;
    }
  }
  return categorical ? Shape::mixed : Shape::numeric;
}

// Routes rows first .. first + count - 1 (count <= kLanes) of a sound tree
// together. Leaves step to themselves, so a lane that has arrived just
// idles until the slowest row of the group is done; child selection is
// branch-free for numeric nodes. Returns false, writing nothing, if some
// row is still descending after n_nodes steps (a cycle).
template <bool kCategorical>
bool route_lanes(const Tree& t, const Matrix& x, std::uint64_t first,
                 std::uint64_t count, std::int64_t* out) {
  const std::int32_t* __restrict feature = t.feature;
  const double* __restrict threshold = t.threshold;
  const std::int32_t* __restrict left = t.left;
  const std::int32_t* __restrict right = t.right;
  const std::int32_t* __restrict leaf_id = t.leaf_id;
  const Bool8* __restrict missing_left = t.missing_left;

  std::uint32_t node[kLanes];
  const double* xr[kLanes];
  for (std::uint64_t k = 0; k < kLanes; ++k) {
    node[k] = 0;
    // Spare lanes repeat the last row, so every lane reads a real row.
    xr[k] = x.row(first + std::min(k, count - 1));
  }
  for (std::uint64_t step = 0;; ++step) {
    std::int32_t active = 0;
    for (std::uint64_t k = 0; k < kLanes; ++k) {
      const std::uint32_t n = node[k];
      // All ones at an internal node, zero at a leaf.
      const std::int32_t internal = leaf_id[n] >> 31;
      active |= internal;
      // A leaf's feature is never validated: read column 0 for it instead
      // (x has a column, since the root is an internal node).
      const double v = xr[k][feature[n] & internal];
      bool go_left;
      if constexpr (kCategorical) {
        const auto lo = static_cast<std::uint64_t>(t.cat_offsets[n]);
        const auto hi = static_cast<std::uint64_t>(t.cat_offsets[n + 1]);
        if (internal != 0 && hi > lo) [[unlikely]]
          go_left = in_set(t.cat_values, lo, hi, v);
        else
          go_left = v <= threshold[n];
      } else {
        go_left = v <= threshold[n];
      }
      // Missing values are rare; every other direction is a coin toss the
      // branch predictor cannot learn, so the child is picked without a
      // branch.
      if (v != v) [[unlikely]]
        go_left = static_cast<bool>(missing_left[n]);
      const std::int32_t* side = go_left ? left : right;
      const auto child = static_cast<std::uint32_t>(side[n]);
      node[k] = internal != 0 ? child : n;
    }
    if (active == 0) break;
    if (step >= t.n_nodes) return false;
  }
  for (std::uint64_t k = 0; k < count; ++k) out[first + k] = leaf_id[node[k]];
  return true;
}

void route_rows(const Tree& t, const Matrix& x, Shape shape,
                std::uint64_t begin, std::uint64_t end, std::int64_t* out) {
  switch (shape) {
    case Shape::leaf_root:
      std::fill(out + begin, out + end, std::int64_t{t.leaf_id[0]});
      return;
    case Shape::checked:
      for (std::uint64_t r = begin; r < end; ++r) out[r] = descend_checked(t, x, r);
      return;
    case Shape::numeric:
    case Shape::mixed:
      break;
  }
  // Each step of a descent reads one value at a scattered column of its
  // row, too irregular for the hardware prefetcher; the lanes then wait on
  // memory at every step. Narrow rows are fetched whole, a few groups
  // ahead, so the descents find them in cache. (Wide rows would mostly
  // bring in columns no path reads.)
  const std::uint64_t row_bytes = x.n_features * sizeof(double);
  const bool prefetch = row_bytes <= kPrefetchMaxRowBytes;
  for (std::uint64_t r = begin; r < end; r += kLanes) {
    const std::uint64_t count = std::min(kLanes, end - r);
    if (prefetch) {
      const std::uint64_t ahead = std::min(r + kPrefetchRows, end);
      const std::uint64_t stop = std::min(ahead + kLanes, end);
      if (ahead < stop) {
        // From the cache line that holds the first byte (a prefetch never
        // faults, even before the buffer's start).
        const auto from = reinterpret_cast<std::uintptr_t>(x.row(ahead)) & ~std::uintptr_t{63};
        const auto to = reinterpret_cast<std::uintptr_t>(x.row(stop));
        for (std::uintptr_t p = from; p < to; p += 64)
          __builtin_prefetch(reinterpret_cast<const void*>(p));
      }
    }
    const bool done = shape == Shape::numeric
                          ? route_lanes<false>(t, x, r, count, out)
                          : route_lanes<true>(t, x, r, count, out);
    // A cycle: replay the group one row at a time, which fails at the
    // same row and with the same message as a plain serial walk.
    if (!done)
      for (std::uint64_t i = r; i < r + count; ++i) out[i] = descend_checked(t, x, i);
  }
}

}  // namespace

Array<std::int64_t, 1> apply_tree(Mat<double> x, Vec<std::int32_t> feature,
                                  Vec<double> threshold, Vec<std::int32_t> left,
                                  Vec<std::int32_t> right,
                                  Vec<std::int32_t> leaf_id,
                                  Vec<Bool8> missing_left,
                                  Vec<std::int64_t> cat_offsets,
                                  Vec<double> cat_values) {
  x.require_contiguous("X must be C-contiguous");
  feature.require_contiguous("feature must be C-contiguous");
  threshold.require_contiguous("threshold must be C-contiguous");
  left.require_contiguous("left must be C-contiguous");
  right.require_contiguous("right must be C-contiguous");
  leaf_id.require_contiguous("leaf_id must be C-contiguous");
  missing_left.require_contiguous("missing_left must be C-contiguous");
  cat_offsets.require_contiguous("cat_offsets must be C-contiguous");
  cat_values.require_contiguous("cat_values must be C-contiguous");

  const std::uint64_t n_rows = x.rows;
  // Every element is written below before the result is handed out, so the
  // buffer is not zeroed first.
  Array<std::int64_t, 1> result{Buffer<std::int64_t>::reserve(n_rows), {n_rows}};
  result.buffer.set_length(n_rows);
  if (n_rows == 0) return result;

  const Tree t{feature.data,      feature.len,     threshold.data,
               threshold.len,     left.data,       left.len,
               right.data,        right.len,       leaf_id.data,
               leaf_id.len,       missing_left.data, missing_left.len,
               cat_offsets.data,  cat_offsets.len, cat_values.data,
               cat_values.len};
  const Matrix xm{x.data, x.cols};
  // The soundness scan costs about as much as routing n_nodes / 8 rows;
  // a handful of rows through a huge tree just takes the checked walk.
  const Shape shape = saturating_mul(n_rows, 8) >= t.n_nodes
                          ? classify(t, x.cols)
                          : Shape::checked;
  std::int64_t* out = result.buffer.data();

  if (n_rows <= kSerialMaxRows) {
    route_rows(t, xm, shape, 0, n_rows, out);
  } else {
    const std::uint64_t n_chunks = (n_rows + kChunkRows - 1) / kChunkRows;
    pool::parallel_for(n_chunks, [&](std::size_t i) {
      const std::uint64_t begin = i * kChunkRows;
      route_rows(t, xm, shape, begin, std::min(begin + kChunkRows, n_rows), out);
    });
  }
  return result;
}

}  // namespace vardelmoss::routing
