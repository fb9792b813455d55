#include "routing/apply_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pool/pool.hpp"
#include "pool/prefetch.hpp"
#include "routing/descend.hpp"

namespace vardelmoss::routing {
namespace descend {
namespace {

constexpr std::uint64_t kSerialMaxRows = 16383;
constexpr std::uint64_t kChunkRows = 8192;

// Nearly every cache line of x holds a value some path reads, so x is read
// whole, front to back, and routing can go no faster than memory delivers
// it. Its lines are fetched ahead, into a window from kAheadNear to
// kAheadFar bytes past the group being routed, a few lines per lockstep
// step: a burst per group leaves memory idle while the group computes and
// then asks for more lines than the core can have in flight.
constexpr std::uintptr_t kAheadNear = 4096;
constexpr std::uintptr_t kAheadFar = 24576;
constexpr int kFetchesPerStep = 3;
// Wider rows are not fetched whole: they would mostly bring in columns that
// no path reads.
constexpr std::uint64_t kPrefetchMaxRowBytes = 1024;

[[noreturn]] VARDELMOSS_COLD void fail_feature(
    std::uint64_t node, std::int32_t f, std::uint64_t n_features) {
  fail("index out of range: feature " + std::to_string(f) + " of node " +
       std::to_string(node) + " is not below the " +
       std::to_string(n_features) + " columns of X");
}

[[noreturn]] VARDELMOSS_COLD void fail_child(
    const char* side, std::uint64_t node, std::int32_t child,
    std::uint64_t n_nodes) {
  fail(std::string("index out of range: ") + side + " child " +
       std::to_string(child) + " of node " + std::to_string(node) +
       " is not below the length " + std::to_string(n_nodes) + " of leaf_id");
}

[[noreturn]] VARDELMOSS_COLD void fail_cycle(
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

}  // namespace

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

// Appends the set of codes cat_values[lo:hi] to `sets` when every code is a
// whole number in 0 .. 255 (then a value is in the set exactly when it is
// that number, -0.0 included, and has its bit); returns false, adding
// nothing, otherwise.
bool add_bitset(const Tree& t, std::uint64_t lo, std::uint64_t hi,
                std::vector<std::uint64_t>& sets) {
  std::uint64_t words[kSetWords] = {};
  for (std::uint64_t k = lo; k < hi; ++k) {
    const double c = t.cat_values[k];
    if (!(c >= 0.0 && c < 256.0)) return false;
    const auto code = static_cast<std::uint32_t>(c);
    if (static_cast<double>(code) != c) return false;
    words[code >> 6] |= std::uint64_t{1} << (code & 63);
  }
  sets.insert(sets.end(), words, words + kSetWords);
  return true;
}

// Builds the table, or returns false when some reachable node could fail a
// test of its visit (an entry missing, a column outside x, a child outside
// the tree, a category set past cat_values) or when the links do not form a
// tree of at most n_nodes records (a cycle; a shared subtree is simply
// copied). Every row then takes descend_checked, which fails where a plain
// walk fails.
bool build_table(const Tree& t, std::uint64_t n_features, Table& table) {
  const std::uint64_t n = t.n_nodes;
  if (n == 0 || n > kColumnMask || n_features > kColumnMask) return false;
  std::vector<Node>& nodes = table.nodes;
  std::vector<std::int32_t>& ids = table.ids;
  nodes.reserve(n);
  ids.reserve(n);
  // A record waiting in the queue holds its source index in `left`.
  nodes.push_back(Node{0.0, 0, 0});
  // Records are laid out level by level: [level_end, ...) is the next level.
  std::uint64_t level_end = 1;
  std::uint32_t depth = 0;
  bool leaf_seen = false;
  for (std::uint64_t i = 0; i < nodes.size(); ++i) {
    if (i == level_end) {
      ++depth;
      level_end = nodes.size();
    }
    const std::uint64_t src = nodes[i].left;
    const auto self = static_cast<std::uint32_t>(i);
    const std::int32_t id = t.leaf_id[src];
    ids.push_back(id);
    if (id >= 0) {
      nodes[i] = Node{std::numeric_limits<double>::infinity(), self, kLeaf | kMissingLeft};
      if (!leaf_seen) table.sure_steps = depth;
      leaf_seen = true;
      continue;
    }
    if (src >= t.n_feature || src >= t.n_threshold || src >= t.n_left ||
        src >= t.n_right || src >= t.n_missing_left || src + 1 >= t.n_cat_offsets)
      return false;
    const auto f = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.feature[src]));
    const auto l = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.left[src]));
    const auto r = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.right[src]));
    if (f >= n_features || l >= n || r >= n || nodes.size() + 2 > n) return false;
    std::uint32_t meta = static_cast<std::uint32_t>(f);
    if (static_cast<bool>(t.missing_left[src])) meta |= kMissingLeft;
    double threshold = t.threshold[src];
    const auto lo = static_cast<std::uint64_t>(t.cat_offsets[src]);
    const auto hi = static_cast<std::uint64_t>(t.cat_offsets[src + 1]);
    if (hi > lo) {
      if (hi > t.n_cat_values) return false;
      meta |= kCategorical;
      threshold = std::bit_cast<double>(kQuietNaN | src);  // src < n <= 2^28
      if (add_bitset(t, lo, hi, table.sets)) {
        meta |= kBitset;
        threshold = std::bit_cast<double>(kQuietNaN | (table.sets.size() / kSetWords - 1));
      }
    }
    nodes[i] = Node{threshold, static_cast<std::uint32_t>(nodes.size()), meta};
    nodes.push_back(Node{0.0, static_cast<std::uint32_t>(l), 0});
    nodes.push_back(Node{0.0, static_cast<std::uint32_t>(r), 0});
  }
  return true;
}

namespace {

// Where a value goes at a node whose comparison was unordered: a missing
// value goes where missing_left says (at numeric and categorical nodes
// alike), a value at a categorical node goes left when it is in the set,
// and any other value at a numeric node with a NaN threshold goes right.
[[gnu::noinline]] std::uint32_t unordered_step(const Tree& t, const Node& nd,
                                               std::uint32_t meta, double v) {
  if (v != v) return (meta & kMissingLeft) != 0 ? 0 : 1;
  if ((meta & kCategorical) == 0) return 1;
  const std::uint64_t src = std::bit_cast<std::uint64_t>(nd.threshold) & kPayloadMask;
  const auto lo = static_cast<std::uint64_t>(t.cat_offsets[src]);
  const auto hi = static_cast<std::uint64_t>(t.cat_offsets[src + 1]);
  return in_set(t.cat_values, lo, hi, v) ? 0 : 1;
}

// The stream of x's lines ahead of the descents (see kAheadNear): each
// group moves the window on, each lockstep step fetches a few more lines.
using Prefetcher = pool::Prefetcher<kAheadNear, kAheadFar>;

// Routes rows first .. first + count - 1 (count <= kLanes) together. A lane
// that has arrived idles at its leaf until the slowest row of the group is
// done.
template <bool kPrefetch, bool kBitsets>
void route_lanes(const Tree& t, const Table& table, const Matrix& x,
                 std::uint64_t first, std::uint64_t count, Prefetcher& pf,
                 std::int64_t* out) {
  const Node* __restrict nodes = table.nodes.data();
  std::uint32_t node[kLanes];
  const double* xr[kLanes];
  for (std::uint64_t k = 0; k < kLanes; ++k) {
    node[k] = 0;
    // Spare lanes repeat the last row, so every lane reads a real row.
    xr[k] = x.row(first + std::min(k, count - 1));
  }
  // One lockstep step. Which way a value goes is a coin toss the branch
  // predictor cannot learn, so the child is picked without a branch;
  // unordered comparisons (missing values, categorical nodes) are rare and
  // may branch.
  const std::uint64_t* __restrict sets = table.sets.data();
  const auto step = [&](const std::uint32_t* meta) [[gnu::always_inline]] {
    if constexpr (kPrefetch) pf.step();
#pragma GCC unroll 16
    for (std::uint64_t k = 0; k < kLanes; ++k) {
      const Node& nd = nodes[node[k]];
      const double v = xr[k][meta[k] & kColumnMask];
      const bool bitset = kBitsets && (meta[k] & kBitset) != 0;
      std::uint32_t right;
      if (__builtin_isunordered(v, nd.threshold) & !bitset) [[unlikely]] {
        right = unordered_step(t, nd, meta[k], v);
      } else if constexpr (!kBitsets) {
        right = __builtin_isgreater(v, nd.threshold);
      } else if (bitset) {
        // Membership is one bit of the node's set: no search, no branch.
        const bool in_range = (v >= 0.0) & (v < 256.0);  // false for NaN
        const auto code = static_cast<std::uint32_t>(in_range ? v : 0.0);
        const std::uint64_t set = std::bit_cast<std::uint64_t>(nd.threshold) & kPayloadMask;
        const std::uint64_t word = sets[set * kSetWords + (code >> 6)];
        const std::uint32_t member = static_cast<std::uint32_t>(
            in_range & (static_cast<double>(code) == v) & ((word >> (code & 63)) & 1));
        const std::uint32_t missing_right = (meta[k] & kMissingLeft) == 0;
        right = v != v ? missing_right : 1 - member;
      } else {
        right = __builtin_isgreater(v, nd.threshold);
      }
      node[k] = nd.left + right;
    }
  };
  std::uint32_t meta[kLanes];
  for (std::uint32_t s = 0; s < table.sure_steps; ++s) {
#pragma GCC unroll 16
    for (std::uint64_t k = 0; k < kLanes; ++k) meta[k] = nodes[node[k]].meta;
    step(meta);
  }
  for (;;) {
    // Every lane's record first: the group is done once all of them are
    // leaves, and the step needs the columns anyway.
    std::uint32_t all = ~0u;
#pragma GCC unroll 16
    for (std::uint64_t k = 0; k < kLanes; ++k) {
      meta[k] = nodes[node[k]].meta;
      all &= meta[k];
    }
    if ((all & kLeaf) != 0) break;
    step(meta);
  }
  for (std::uint64_t k = 0; k < count; ++k) out[first + k] = table.ids[node[k]];
}

void route_rows(const Tree& t, const Table* table, const Matrix& x,
                std::uint64_t begin, std::uint64_t end, std::int64_t* out) {
  if (table == nullptr) {
    for (std::uint64_t r = begin; r < end; ++r) out[r] = descend_checked(t, x, r);
    return;
  }
  const std::uint64_t row_bytes = x.n_features * sizeof(double);
  if (row_bytes > kPrefetchMaxRowBytes) {
    for (std::uint64_t r = begin; r < end; r += kLanes)
      route_group(t, *table, x, r, std::min(kLanes, end - r), out);
    return;
  }
  Prefetcher pf{.end = reinterpret_cast<std::uintptr_t>(x.row(end)),
                .per_step = kFetchesPerStep};
  for (std::uint64_t r = begin; r < end; r += kLanes) {
    pf.window(x.row(r));
    if (table->sets.size() > kSetWords)
      route_lanes<true, true>(t, *table, x, r, std::min(kLanes, end - r), pf, out);
    else
      route_lanes<true, false>(t, *table, x, r, std::min(kLanes, end - r), pf, out);
  }
}

}  // namespace

void route_group(const Tree& t, const Table& table, const Matrix& x, std::uint64_t first,
                 std::uint64_t count, std::int64_t* out) {
  Prefetcher none{};
  if (table.sets.size() > kSetWords)
    route_lanes<false, true>(t, table, x, first, count, none, out);
  else
    route_lanes<false, false>(t, table, x, first, count, none, out);
}

}  // namespace descend

using namespace descend;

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
  std::int64_t* out = result.buffer.data();
  // A root that is a leaf sends every row there without reading x, which
  // may then have no columns at all.
  if (t.n_nodes != 0 && t.leaf_id[0] >= 0) {
    std::fill(out, out + n_rows, std::int64_t{t.leaf_id[0]});
    return result;
  }
  // Building the table costs about as much as routing n_nodes / 8 rows; a
  // handful of rows through a huge tree just takes the checked walk.
  Table table;
  const bool fast = saturating_mul(n_rows, 8) >= t.n_nodes && build_table(t, x.cols, table);
  const Table* tp = fast ? &table : nullptr;

  if (n_rows <= kSerialMaxRows) {
    route_rows(t, tp, xm, 0, n_rows, out);
  } else {
    const std::uint64_t n_chunks = (n_rows + kChunkRows - 1) / kChunkRows;
    pool::parallel_for(n_chunks, [&](std::size_t i) {
      const std::uint64_t begin = i * kChunkRows;
      route_rows(t, tp, xm, begin, std::min(begin + kChunkRows, n_rows), out);
    });
  }
  return result;
}

}  // namespace vardelmoss::routing
