#include "routing/shap.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pool/pool.hpp"

namespace vardelmoss::routing {
namespace {

// Deeper trees are refused: a descent keeps one path per level, so the
// paths of a tree of D levels take (D + 2)(D + 3) / 2 elements per thread.
constexpr std::uint64_t kMaxDepth = 1024;
constexpr std::uint64_t kBlockRows = 64;
constexpr std::uint64_t kSerialMaxRows = 256;

// One tree, tested: its node arrays (local indices) and values.
struct ShapTree {
  const std::int32_t* feature;
  const double* threshold;
  const std::int32_t* left;
  const std::int32_t* right;
  const std::int32_t* leaf_id;
  const Bool8* missing_left;
  const std::int64_t* cat_offsets;  // n_nodes + 1, into the forest's cat_values
  const std::int64_t* counts;
  // Each child's share of its parent's rows, counts[child] / counts[parent]
  // (computed once per call: a division per node and row would cost more
  // than the rest of the visit).
  const double* share;
  const double* values;
  std::uint64_t first_value;  // of values[0], in the forest's leaf tables
  std::uint64_t output;
  std::uint64_t n_nodes;
  std::uint64_t depth;  // levels below the root
};

// An element of the path of features from the root to the current node:
// the share of the rows that reach the node when the feature is left out
// (zero) and when it is in and the row takes this way (one, 0 or 1), and
// the weight of the subsets of the path of each size.
struct PathElement {
  std::int64_t feature;
  double zero, one, weight;
};

[[noreturn]] VARDELMOSS_COLD void fail_tree(std::uint64_t t, const std::string& what) {
  fail("tree " + std::to_string(t) + ": " + what);
}

// The ratios of path lengths that extending and unwinding a path of depth
// d multiply by, computed once per call: a division apiece would cost more
// than the rest of a descent. A path element's `one` is 0 or 1 (a product
// of the row's own ways, 1, and of the other ways, 0), which leaves only
// divisions by a `zero` share.
class Ratios {
 public:
  explicit Ratios(std::uint64_t deepest)
      : stride_(deepest + 2), table_(4 * stride_ * stride_) {
    for (std::uint64_t d = 0; d < stride_; ++d) {
      const double n = static_cast<double>(d + 1);
      for (std::uint64_t k = 0; k <= d; ++k) {
        double* at = &table_[4 * (d * stride_ + k)];
        at[0] = static_cast<double>(k + 1) / n;  // rise
        at[1] = static_cast<double>(d - k) / n;  // fall
        at[2] = n / static_cast<double>(k + 1);  // up
        at[3] = d > k ? n / static_cast<double>(d - k) : 0.0;  // back
      }
    }
  }
  const double* at(std::uint64_t d, std::uint64_t k) const { return &table_[4 * (d * stride_ + k)]; }

 private:
  std::uint64_t stride_;
  std::vector<double> table_;
};

void extend(PathElement* path, std::uint64_t depth, double zero, double one, std::int64_t feature,
            const Ratios& r) {
  path[depth] = {feature, zero, one, depth == 0 ? 1.0 : 0.0};
  for (std::uint64_t k = depth; k-- > 0;) {
    const double* q = r.at(depth, k);
    path[k + 1].weight += one * path[k].weight * q[0];
    path[k].weight = zero * path[k].weight * q[1];
  }
}

void unwind(PathElement* path, std::uint64_t depth, std::uint64_t index, const Ratios& r) {
  const double one = path[index].one, zero = path[index].zero;
  double next = path[depth].weight;
  for (std::uint64_t k = depth; k-- > 0;) {
    const double* q = r.at(depth, k);
    if (one != 0.0) {
      const double kept = path[k].weight;
      path[k].weight = next * q[2];
      next = kept - path[k].weight * zero * q[1];
    } else {
      path[k].weight = path[k].weight * q[3] / zero;
    }
  }
  for (std::uint64_t k = index; k < depth; ++k) {
    path[k].feature = path[k + 1].feature;
    path[k].zero = path[k + 1].zero;
    path[k].one = path[k + 1].one;
  }
}

// A leaf's terms: each element i = 1 .. depth of the path adds to its
// feature (one - zero) times the leaf's value times the total weight of the
// path with element i unwound (unwind's weights, summed):
//  * one = 0: the sum over k of weight[k] * back, shared by every such
//    element, over its zero share;
//  * one = 1: a chain over k = depth - 1 .. 0 of w = next * up, total += w,
//    next = weight[k] - w * zero * fall. Each chain alone is bound by its
//    latency, so the chains of all such elements run side by side, k outer,
//    over contiguous arrays.
// scratch holds 3 (depth + 1) doubles.
void leaf_terms(const PathElement* path, std::uint64_t depth, double value, double fraction, const Ratios& r,
                double* scratch, double* phi) {
  double* zero = scratch;
  double* next = scratch + depth + 1;
  double* total = scratch + 2 * (depth + 1);
  std::uint64_t hot = 0;
  for (std::uint64_t i = 1; i <= depth; ++i) {
    if (path[i].one != 0.0) zero[hot++] = path[i].zero;
  }
  for (std::uint64_t j = 0; j < hot; ++j) {
    next[j] = path[depth].weight;
    total[j] = 0.0;
  }
  double cold_sum = 0.0;
  for (std::uint64_t k = depth; k-- > 0;) {
    const double* q = r.at(depth, k);
    const double wk = path[k].weight, up = q[2], fall = q[1];
    cold_sum += wk * q[3];
    for (std::uint64_t j = 0; j < hot; ++j) {
      const double w = next[j] * up;
      total[j] += w;
      next[j] = wk - w * zero[j] * fall;
    }
  }
  std::uint64_t j = 0;
  for (std::uint64_t i = 1; i <= depth; ++i) {
    const double sum = path[i].one != 0.0 ? total[j++] : cold_sum / path[i].zero;
    phi[path[i].feature] += sum * (path[i].one - path[i].zero) * value * fraction;
  }
}

// The linear leaves of a forest: per leaf of the forest's tables (d values
// each, row-major), its weights, the guard its Z is clamped into and its
// mean Z over its training rows; the column of x that each Z column is.
struct LinearLeaves {
  Mat<double> z;
  const std::int64_t* columns;
  std::uint64_t d;
  const double* weights;
  const double* z_min;
  const double* z_max;
  const double* z_mean;
};

// The clamp as prediction writes it: a NaN fails both tests and stays NaN.
double clamp(double x, double lo, double hi) {
  if (lo > x) x = lo;
  if (hi < x) x = hi;
  return x;
}

// A linear leaf's terms beyond its value at its mean Z (which leaf_terms
// takes as its value): each weight w_j adds w_j (clamp(z_j) - mean_j) where
// its column is in the coalition and nothing where it is out, the path's
// product times one more element of shares zero 0 and one 1. A column the
// path splits on already merges into its element (zero 0, one unchanged);
// a row that leaves that element's way has no such terms. `spare` holds
// depth + 2 elements.
void linear_terms(const ShapTree& t, const LinearLeaves& lin, const double* z, std::uint64_t leaf,
                  const PathElement* path, std::uint64_t depth, double fraction, const Ratios& r,
                  PathElement* spare, double* scratch, double* phi) {
  const std::uint64_t base = (t.first_value + leaf) * lin.d;
  for (std::uint64_t j = 0; j < lin.d; ++j) {
    const double w = lin.weights[base + j];
    if (w == 0.0) continue;
    const std::int64_t column = lin.columns[j];
    std::uint64_t top = depth, at = 1;
    while (at <= depth && path[at].feature != column) ++at;
    if (at <= depth && path[at].one == 0.0) continue;
    std::copy(path, path + depth + 1, spare);
    if (at <= depth) {
      unwind(spare, depth, at, r);
      --top;
    }
    extend(spare, top + 1, 0.0, 1.0, column, r);
    const double delta = w * (clamp(z[j], lin.z_min[base + j], lin.z_max[base + j]) - lin.z_mean[base + j]);
    leaf_terms(spare, top + 1, delta, fraction, r, scratch, phi);
  }
}

bool goes_left(const ShapTree& t, const double* cat_values, std::uint64_t node, const double* row) {
  const double value = row[t.feature[node]];
  if (value != value) return static_cast<bool>(t.missing_left[node]);
  const auto lo = static_cast<std::uint64_t>(t.cat_offsets[node]);
  const auto hi = static_cast<std::uint64_t>(t.cat_offsets[node + 1]);
  if (hi > lo) {
    for (std::uint64_t k = lo; k < hi; ++k)
      if (cat_values[k] == value) return true;
    return false;
  }
  return value <= t.threshold[node];
}

// A feature held in (sign +1) or out (sign -1) of every coalition, for
// interaction values; sign 0 holds none.
struct Condition {
  int sign = 0;
  std::int64_t feature = -1;
};

// One node of the descent; `parent` holds the path above it (depth + 1
// elements in use counting the root's empty one), and this node's path is
// built right after it. A held feature never enters the path: held in,
// its splits send the row its own way only; held out, both ways, each
// weighted by its share of the rows (`fraction`).
// With `lin`, the leaves are linear (z: the row's Z; spare: a path of
// depth + 3 elements).
struct LinearRow {
  const LinearLeaves* lin = nullptr;
  const double* z = nullptr;
  PathElement* spare = nullptr;
};

void descend(const ShapTree& t, const double* cat_values, const double* row, const Ratios& r,
             double* phi, double* scratch, std::uint64_t node, PathElement* parent, std::uint64_t depth,
             double zero, double one, std::int64_t feature, Condition c, double fraction,
             const LinearRow& linear = {}) {
  if (fraction == 0.0) return;
  PathElement* path = parent + depth + 1;
  std::copy(parent, parent + depth + 1, path);
  if (c.sign == 0 || c.feature != feature) extend(path, depth, zero, one, feature, r);
  const std::int32_t leaf = t.leaf_id[node];
  if (leaf >= 0) {
    leaf_terms(path, depth, t.values[leaf], fraction, r, scratch, phi);
    if (linear.lin != nullptr)
      linear_terms(t, *linear.lin, linear.z, static_cast<std::uint64_t>(leaf), path, depth, fraction, r,
                   linear.spare, scratch, phi);
    return;
  }
  const bool left = goes_left(t, cat_values, node, row);
  const auto hot = static_cast<std::uint64_t>(left ? t.left[node] : t.right[node]);
  const auto cold = static_cast<std::uint64_t>(left ? t.right[node] : t.left[node]);
  const double hot_zero = t.share[hot];
  const double cold_zero = t.share[cold];
  double in_zero = 1.0, in_one = 1.0;
  const std::int64_t split = t.feature[node];
  std::uint64_t at = 1;
  while (at <= depth && path[at].feature != split) ++at;
  if (at <= depth) {
    // A feature split on again: its earlier element is taken out of the
    // path and its shares carried into this split's.
    in_zero = path[at].zero;
    in_one = path[at].one;
    unwind(path, depth, at, r);
    --depth;
  }
  double hot_fraction = fraction, cold_fraction = fraction;
  if (c.sign != 0 && split == c.feature) {
    if (c.sign > 0) {
      cold_fraction = 0.0;
    } else {
      hot_fraction *= hot_zero;
      cold_fraction *= cold_zero;
    }
    --depth;  // the children do not extend the path
  }
  descend(t, cat_values, row, r, phi, scratch, hot, path, depth + 1, hot_zero * in_zero, in_one, split, c,
          hot_fraction, linear);
  descend(t, cat_values, row, r, phi, scratch, cold, path, depth + 1, cold_zero * in_zero, 0.0, split, c,
          cold_fraction, linear);
}

// The levels below node 0 of a tree whose children follow their parent.
std::uint64_t tree_depth(const ShapTree& t, std::uint64_t n) {
  std::vector<std::uint64_t> level(n, 0);
  std::uint64_t deepest = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (t.leaf_id[i] >= 0) continue;
    for (const std::int32_t c : {t.left[i], t.right[i]}) {
      const auto child = static_cast<std::uint64_t>(c);
      level[child] = std::max(level[child], level[i] + 1);
      deepest = std::max(deepest, level[child]);
    }
  }
  return deepest;
}

std::vector<ShapTree> shap_trees(Mat<double> x, Vec<std::int32_t> feature, Vec<double> threshold,
                                 Vec<std::int32_t> left, Vec<std::int32_t> right,
                                 Vec<std::int32_t> leaf_id, Vec<Bool8> missing_left,
                                 Vec<std::int64_t> cat_offsets, Vec<double> cat_values,
                                 Mat<std::int64_t> trees, Vec<double> values,
                                 Vec<std::int64_t> counts, std::uint64_t n_outputs,
                                 std::vector<double>& shares) {
  const std::uint64_t n_nodes = leaf_id.len;
  for (const auto& [name, len, want] :
       {std::tuple{"feature", feature.len, n_nodes}, std::tuple{"threshold", threshold.len, n_nodes},
        std::tuple{"left", left.len, n_nodes}, std::tuple{"right", right.len, n_nodes},
        std::tuple{"missing_left", missing_left.len, n_nodes},
        std::tuple{"counts", counts.len, n_nodes},
        std::tuple{"cat_offsets", cat_offsets.len, n_nodes + 1}}) {
    if (len != want)
      fail(std::string(name) + " has length " + std::to_string(len) + ", not " + std::to_string(want) +
           " (one per node of leaf_id" + (want == n_nodes ? ")" : ", plus one)"));
  }
  if (trees.cols != 3 && trees.rows > 0)
    fail("trees must have 3 columns (first node, first value, output)");
  std::vector<ShapTree> out(trees.rows);
  shares.assign(n_nodes, 1.0);
  for (std::uint64_t t = 0; t < trees.rows; ++t) {
    const bool last = t + 1 == trees.rows;
    const std::int64_t first = trees(t, 0), value = trees(t, 1), output = trees(t, 2);
    const std::int64_t end = last ? static_cast<std::int64_t>(n_nodes) : trees(t + 1, 0);
    const std::int64_t value_end = last ? static_cast<std::int64_t>(values.len) : trees(t + 1, 1);
    if (first < 0 || end <= first || static_cast<std::uint64_t>(end) > n_nodes)
      fail_tree(t, "its nodes " + std::to_string(first) + " .. " + std::to_string(end) +
                       " are not a non-empty range inside the " + std::to_string(n_nodes) + " nodes");
    if (value < 0 || value_end < value || static_cast<std::uint64_t>(value_end) > values.len)
      fail_tree(t, "its values " + std::to_string(value) + " .. " + std::to_string(value_end) +
                       " are not a range inside the " + std::to_string(values.len) + " values");
    if (output < 0 || static_cast<std::uint64_t>(output) >= n_outputs)
      fail_tree(t, "output " + std::to_string(output) + " is not below n_outputs = " +
                       std::to_string(n_outputs));
    const auto f = static_cast<std::uint64_t>(first);
    const auto n = static_cast<std::uint64_t>(end - first);
    const auto n_values = static_cast<std::uint64_t>(value_end - value);
    ShapTree& s = out[t];
    s = {feature.data + f, threshold.data + f, left.data + f, right.data + f, leaf_id.data + f,
         missing_left.data + f, cat_offsets.data + f, counts.data + f, shares.data() + f, values.data + value,
         static_cast<std::uint64_t>(value), static_cast<std::uint64_t>(output), n, 0};
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::string at = "node " + std::to_string(i);
      if (s.counts[i] < 1) fail_tree(t, at + " has a count below 1");
      if (s.leaf_id[i] >= 0) {
        if (static_cast<std::uint64_t>(s.leaf_id[i]) >= n_values)
          fail_tree(t, at + ": leaf id " + std::to_string(s.leaf_id[i]) + " is not below its " +
                           std::to_string(n_values) + " values");
        continue;
      }
      if (s.feature[i] < 0 || static_cast<std::uint64_t>(s.feature[i]) >= x.cols)
        fail_tree(t, at + ": feature " + std::to_string(s.feature[i]) + " is not a column of x (" +
                         std::to_string(x.cols) + ")");
      for (const std::int32_t c : {s.left[i], s.right[i]}) {
        if (c <= static_cast<std::int64_t>(i) || static_cast<std::uint64_t>(c) >= n)
          fail_tree(t, at + ": child " + std::to_string(c) + " is not after it inside the tree's " +
                           std::to_string(n) + " nodes");
      }
      if (!(s.cat_offsets[i] >= 0 && s.cat_offsets[i] <= s.cat_offsets[i + 1] &&
            static_cast<std::uint64_t>(s.cat_offsets[i + 1]) <= cat_values.len))
        fail_tree(t, at + ": its category set is not a range inside cat_values");
    }
    // Every count is tested (at least 1) before any share is taken.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (s.leaf_id[i] >= 0) continue;
      const double rows = static_cast<double>(s.counts[i]);
      for (const std::int32_t c : {s.left[i], s.right[i]})
        shares[f + static_cast<std::uint64_t>(c)] = static_cast<double>(s.counts[c]) / rows;
    }
    s.depth = tree_depth(s, n);
    if (s.depth > kMaxDepth)
      fail_tree(t, "it is " + std::to_string(s.depth) + " levels deep, more than " +
                       std::to_string(kMaxDepth));
  }
  return out;
}

}  // namespace

namespace {

// A forest ready for descents: tested, with its ratio table and the size of
// the scratch each thread needs.
struct Prepared {
  std::vector<double> shares;  // ShapTree::share of every tree
  std::vector<ShapTree> forest;
  Ratios ratios;
  std::uint64_t path_len, scratch_len, n_outputs;
};

Prepared prepare(Mat<double> x, Vec<std::int32_t> feature, Vec<double> threshold, Vec<std::int32_t> left,
                 Vec<std::int32_t> right, Vec<std::int32_t> leaf_id, Vec<Bool8> missing_left,
                 Vec<std::int64_t> cat_offsets, Vec<double> cat_values, Mat<std::int64_t> trees,
                 Vec<double> values, Vec<std::int64_t> counts, std::int64_t n_outputs) {
  x.require_contiguous("x must be C-contiguous");
  for (const auto& [name, ok] :
       {std::pair{"feature", feature.contiguous()}, std::pair{"threshold", threshold.contiguous()},
        std::pair{"left", left.contiguous()}, std::pair{"right", right.contiguous()},
        std::pair{"leaf_id", leaf_id.contiguous()}, std::pair{"missing_left", missing_left.contiguous()},
        std::pair{"cat_offsets", cat_offsets.contiguous()}, std::pair{"cat_values", cat_values.contiguous()},
        std::pair{"values", values.contiguous()}, std::pair{"counts", counts.contiguous()}}) {
    if (!ok) fail(std::string(name) + " must be contiguous");
  }
  trees.require_contiguous("trees must be C-contiguous");
  if (n_outputs < 1) fail("n_outputs must be at least 1, not " + std::to_string(n_outputs));
  const auto k = static_cast<std::uint64_t>(n_outputs);
  std::vector<double> shares;
  std::vector<ShapTree> forest = shap_trees(x, feature, threshold, left, right, leaf_id, missing_left,
                                            cat_offsets, cat_values, trees, values, counts, k, shares);
  std::uint64_t deepest = 0;
  for (const ShapTree& t : forest) deepest = std::max(deepest, t.depth);
  // Moving the vector keeps its buffer, which the trees point into.
  return {std::move(shares), std::move(forest), Ratios(deepest + 1), (deepest + 2) * (deepest + 3) / 2,
          3 * (deepest + 3), k};
}

// Every tree's terms for one row, under condition c, added to phi
// (n_outputs rows of n_features).
void explain_row(const Prepared& p, const double* cat_values, const double* row, std::uint64_t n_features,
                 Condition c, PathElement* path, double* scratch, double* phi) {
  for (const ShapTree& t : p.forest)
    descend(t, cat_values, row, p.ratios, phi + t.output * n_features, scratch, 0, path, 0, 1.0, 1.0, -1, c,
            1.0);
}

// The tabulated form of a tree (Yang, 2021, "Fast TreeSHAP"). A leaf's
// terms depend on the row only through which of its path's features the
// row follows on every split of the path (its pattern, one bit per
// feature), so for every leaf and pattern they are computed once per call,
// and a row's terms are a table lookup per leaf. Tables grow as 2^m m per
// leaf of m path features, so a tree is tabulated only while the forest's
// tables (and the path splits they keep) stay within kTableBudget entries,
// its leaves within kMaxPathFeatures features; the other trees take the
// descent. Which trees are tabulated
// depends on the trees alone, so a row's values never depend on the others.
constexpr std::uint64_t kTableBudget = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxPathFeatures = 12;

struct PathSplit {
  std::uint64_t node;
  bool left;              // the way the leaf's path takes
  std::uint32_t element;  // the path feature it tests (0-based)
};

struct LeafTable {
  std::uint64_t leaf;  // its value's index
  std::uint64_t m;     // path features
  std::uint64_t features, splits, n_splits, terms;  // offsets into Tabulated's arrays
  std::uint64_t linear, n_linear;                   // its LinearTables
};

// A linear leaf's terms of one nonzero weight, per pattern m + 1 of them:
// the path features' and, for a column off the path (element m), its own.
struct LinearTable {
  std::uint64_t j;        // the Z column
  std::uint64_t element;  // its path feature, or m
  std::uint64_t terms;    // offset into Tabulated::terms, pattern-major
};

struct Tabulated {
  const ShapTree* tree;
  std::vector<LeafTable> leaves;
  std::vector<std::int64_t> features;
  std::vector<PathSplit> splits;
  std::vector<double> terms;  // per leaf, pattern-major: terms[p * m + i]; then its LinearTables'
  std::vector<LinearTable> linear;
};

// Calls visit(leaf node, its path's splits) for every leaf, left first,
// until a call returns false; returns whether none did.
template <class Visit>
bool each_leaf_path(const ShapTree& t, std::uint64_t node, std::vector<PathSplit>& above, const Visit& visit) {
  if (t.leaf_id[node] >= 0) return visit(node, above);
  for (const bool left : {true, false}) {
    above.push_back({node, left, 0});
    const bool more = each_leaf_path(t, static_cast<std::uint64_t>(left ? t.left[node] : t.right[node]), above,
                                     visit);
    above.pop_back();
    if (!more) return false;
  }
  return true;
}

// The tables of a tree, or false (nothing kept) when they would pass the
// budget left. The budget counts the terms and the splits kept, and is
// tested leaf by leaf, so a tree far too large stops early.
bool tabulate(const ShapTree& t, const LinearLeaves* lin, const Ratios& r, std::uint64_t& budget,
              Tabulated& out) {
  std::vector<PathSplit> above;
  std::vector<std::pair<std::uint64_t, std::vector<PathSplit>>> paths;
  std::vector<std::vector<std::int64_t>> features;
  std::uint64_t size = 0;
  const bool fits = each_leaf_path(t, 0, above, [&](std::uint64_t node, const std::vector<PathSplit>& splits) {
    std::vector<PathSplit> marked = splits;
    std::vector<std::int64_t> seen;
    for (PathSplit& s : marked) {
      const std::int64_t f = t.feature[s.node];
      auto at = std::find(seen.begin(), seen.end(), f);
      if (at == seen.end()) at = seen.insert(seen.end(), f);
      s.element = static_cast<std::uint32_t>(at - seen.begin());
    }
    const std::uint64_t m = seen.size();
    if (m > kMaxPathFeatures) return false;
    size += (std::uint64_t{1} << m) * m + marked.size();
    if (lin != nullptr) {
      const std::uint64_t base = (t.first_value + static_cast<std::uint64_t>(t.leaf_id[node])) * lin->d;
      for (std::uint64_t j = 0; j < lin->d; ++j)
        if (lin->weights[base + j] != 0.0) size += (std::uint64_t{1} << m) * (m + 1);
    }
    if (size > budget) return false;
    paths.emplace_back(node, std::move(marked));
    features.push_back(std::move(seen));
    return true;
  });
  if (!fits) return false;
  budget -= size;
  out.tree = &t;
  std::vector<PathElement> path(kMaxPathFeatures + 3);
  std::vector<double> scratch(3 * (kMaxPathFeatures + 4)), terms(kMaxPathFeatures + 2);
  for (std::uint64_t l = 0; l < paths.size(); ++l) {
    const auto& [node, splits] = paths[l];
    const std::uint64_t m = features[l].size();
    // Each path feature's share of the rows: the product, root to leaf, of
    // the shares of the children its splits lead to.
    std::vector<double> zero(m, 1.0);
    for (const PathSplit& s : splits)
      zero[s.element] *= t.share[static_cast<std::uint64_t>(s.left ? t.left[s.node] : t.right[s.node])];
    out.leaves.push_back({static_cast<std::uint64_t>(t.leaf_id[node]), m, out.features.size(),
                          out.splits.size(), splits.size(), out.terms.size(), 0, 0});
    out.features.insert(out.features.end(), features[l].begin(), features[l].end());
    out.splits.insert(out.splits.end(), splits.begin(), splits.end());
    for (std::uint64_t pattern = 0; pattern < (std::uint64_t{1} << m); ++pattern) {
      // The path as a descent builds it, its features numbered 1 .. m.
      extend(path.data(), 0, 1.0, 1.0, -1, r);
      for (std::uint64_t i = 0; i < m; ++i)
        extend(path.data(), i + 1, zero[i], (pattern >> i) & 1 ? 1.0 : 0.0, static_cast<std::int64_t>(i + 1), r);
      std::fill(terms.begin(), terms.end(), 0.0);
      leaf_terms(path.data(), m, 1.0, 1.0, r, scratch.data(), terms.data());
      out.terms.insert(out.terms.end(), terms.begin() + 1, terms.begin() + 1 + static_cast<std::ptrdiff_t>(m));
    }
    if (lin == nullptr) continue;
    LeafTable& leaf = out.leaves.back();
    leaf.linear = out.linear.size();
    const std::uint64_t base = (t.first_value + leaf.leaf) * lin->d;
    for (std::uint64_t j = 0; j < lin->d; ++j) {
      if (lin->weights[base + j] == 0.0) continue;
      const auto on = std::find(features[l].begin(), features[l].end(), lin->columns[j]);
      const auto element = static_cast<std::uint64_t>(on - features[l].begin());
      out.linear.push_back({j, element, out.terms.size()});
      for (std::uint64_t pattern = 0; pattern < (std::uint64_t{1} << m); ++pattern) {
        std::fill(terms.begin(), terms.end(), 0.0);
        // A row off the way of the column's own splits has no terms.
        if (element == m || (pattern >> element) & 1) {
          extend(path.data(), 0, 1.0, 1.0, -1, r);
          for (std::uint64_t i = 0; i < m; ++i)
            extend(path.data(), i + 1, i == element ? 0.0 : zero[i], (pattern >> i) & 1 ? 1.0 : 0.0,
                   static_cast<std::int64_t>(i + 1), r);
          const std::uint64_t depth = element == m ? m + 1 : m;
          if (element == m) extend(path.data(), depth, 0.0, 1.0, static_cast<std::int64_t>(m + 1), r);
          leaf_terms(path.data(), depth, 1.0, 1.0, r, scratch.data(), terms.data());
        }
        out.terms.insert(out.terms.end(), terms.begin() + 1, terms.begin() + 2 + static_cast<std::ptrdiff_t>(m));
      }
    }
    leaf.n_linear = out.linear.size() - leaf.linear;
  }
  return true;
}

// A tabulated tree's terms for one row: `ways` holds scratch for one byte
// per node.
void tabulated_row(const Tabulated& tab, const double* cat_values, const double* row, const LinearRow& linear,
                   std::uint8_t* ways, double* phi) {
  const ShapTree& t = *tab.tree;
  for (std::uint64_t i = 0; i < t.n_nodes; ++i)
    if (t.leaf_id[i] < 0) ways[i] = goes_left(t, cat_values, i, row);
  for (const LeafTable& leaf : tab.leaves) {
    std::uint64_t pattern = (std::uint64_t{1} << leaf.m) - 1;
    for (std::uint64_t k = 0; k < leaf.n_splits; ++k) {
      const PathSplit& s = tab.splits[leaf.splits + k];
      if (static_cast<bool>(ways[s.node]) != s.left) pattern &= ~(std::uint64_t{1} << s.element);
    }
    const double value = t.values[leaf.leaf];
    const double* terms = tab.terms.data() + leaf.terms + pattern * leaf.m;
    for (std::uint64_t i = 0; i < leaf.m; ++i) phi[tab.features[leaf.features + i]] += terms[i] * value;
    if (linear.lin == nullptr) continue;
    const LinearLeaves& lin = *linear.lin;
    const std::uint64_t base = (t.first_value + leaf.leaf) * lin.d;
    for (std::uint64_t k = 0; k < leaf.n_linear; ++k) {
      const LinearTable& entry = tab.linear[leaf.linear + k];
      if (entry.element < leaf.m && !((pattern >> entry.element) & 1)) continue;
      const std::uint64_t at = base + entry.j;
      const double delta =
          lin.weights[at] * (clamp(linear.z[entry.j], lin.z_min[at], lin.z_max[at]) - lin.z_mean[at]);
      const double* own = tab.terms.data() + entry.terms + pattern * (leaf.m + 1);
      for (std::uint64_t i = 0; i < leaf.m; ++i) phi[tab.features[leaf.features + i]] += own[i] * delta;
      if (entry.element == leaf.m) phi[lin.columns[entry.j]] += own[leaf.m] * delta;
    }
  }
}

// Runs rows(begin, end, path, scratch) over blocks of rows, in the pool on large inputs.
template <class Rows>
void over_rows(const Prepared& p, std::uint64_t n_rows, std::uint64_t serial_max, const Rows& rows) {
  const std::uint64_t n_blocks = (n_rows + kBlockRows - 1) / kBlockRows;
  auto block = [&](std::size_t b) {
    std::vector<PathElement> path(p.path_len);
    std::vector<double> scratch(p.scratch_len);
    const std::uint64_t begin = b * kBlockRows;
    rows(begin, std::min(begin + kBlockRows, n_rows), path.data(), scratch.data());
  };
  if (n_rows <= serial_max) {
    for (std::uint64_t b = 0; b < n_blocks; ++b) block(b);
  } else {
    pool::parallel_for(n_blocks, block);
  }
}

}  // namespace

namespace {

// Every row's contributions: each tree tabulated or not, in forest order
// while the budget lasts; with `lin`, the leaves are linear.
Array<double, 3> contributions(const Prepared& p, Mat<double> x, Vec<double> cat_values, const LinearLeaves* lin) {
  const std::uint64_t n_rows = x.rows, n_features = x.cols;
  std::vector<Tabulated> tables(p.forest.size());
  std::vector<bool> tabulated(p.forest.size(), false);
  std::uint64_t budget = kTableBudget, widest = 0;
  for (std::uint64_t t = 0; t < p.forest.size(); ++t) {
    tabulated[t] = tabulate(p.forest[t], lin, p.ratios, budget, tables[t]);
    widest = std::max(widest, p.forest[t].n_nodes);
  }
  const std::uint64_t per_row = checked_mul(p.n_outputs, n_features);
  auto out = Buffer<double>::zeros(checked_mul(n_rows, per_row));
  over_rows(p, n_rows, kSerialMaxRows, [&](std::uint64_t begin, std::uint64_t end, PathElement* path,
                                           double* scratch) {
    std::vector<std::uint8_t> ways(widest);
    // One more element than the deepest leaf's path, for a linear term's.
    std::vector<PathElement> spare(lin != nullptr ? p.path_len : 0);
    for (std::uint64_t r = begin; r < end; ++r) {
      const double* row = x.data + r * n_features;
      const LinearRow linear{lin, lin != nullptr ? lin->z.data + r * lin->d : nullptr, spare.data()};
      for (std::uint64_t t = 0; t < p.forest.size(); ++t) {
        const ShapTree& tree = p.forest[t];
        double* phi = out.data() + r * per_row + tree.output * n_features;
        if (tabulated[t])
          tabulated_row(tables[t], cat_values.data, row, linear, ways.data(), phi);
        else
          descend(tree, cat_values.data, row, p.ratios, phi, scratch, 0, path, 0, 1.0, 1.0, -1, {}, 1.0, linear);
      }
    }
  });
  return {std::move(out), {n_rows, p.n_outputs, n_features}};
}

}  // namespace

Array<double, 3> tree_shap(Mat<double> x, Vec<std::int32_t> feature, Vec<double> threshold,
                           Vec<std::int32_t> left, Vec<std::int32_t> right,
                           Vec<std::int32_t> leaf_id, Vec<Bool8> missing_left,
                           Vec<std::int64_t> cat_offsets, Vec<double> cat_values,
                           Mat<std::int64_t> trees, Vec<double> values,
                           Vec<std::int64_t> counts, std::int64_t n_outputs) {
  const Prepared p = prepare(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values,
                             trees, values, counts, n_outputs);
  return contributions(p, x, cat_values, nullptr);
}

Array<double, 3> tree_shap_linear(Mat<double> x, Mat<double> z, Vec<std::int64_t> z_columns,
                                  Vec<std::int32_t> feature, Vec<double> threshold, Vec<std::int32_t> left,
                                  Vec<std::int32_t> right, Vec<std::int32_t> leaf_id, Vec<Bool8> missing_left,
                                  Vec<std::int64_t> cat_offsets, Vec<double> cat_values, Mat<std::int64_t> trees,
                                  Vec<double> values, Mat<double> weights, Mat<double> z_min, Mat<double> z_max,
                                  Mat<double> z_mean, Vec<std::int64_t> counts, std::int64_t n_outputs) {
  const Prepared p = prepare(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values,
                             trees, values, counts, n_outputs);
  const std::uint64_t d = z_columns.len;
  z_columns.require_contiguous("z_columns must be contiguous");
  z.require_contiguous("z must be C-contiguous");
  if (z.rows != x.rows || z.cols != d)
    fail("z has shape (" + std::to_string(z.rows) + ", " + std::to_string(z.cols) + "), not (" +
         std::to_string(x.rows) + ", " + std::to_string(d) + "): a row of x's and a column per z_columns");
  for (std::uint64_t j = 0; j < d; ++j) {
    if (z_columns[j] < 0 || static_cast<std::uint64_t>(z_columns[j]) >= x.cols)
      fail("z_columns[" + std::to_string(j) + "] = " + std::to_string(z_columns[j]) +
           " is not a column of x (" + std::to_string(x.cols) + ")");
  }
  for (const auto& [name, m] : {std::pair{"weights", weights}, std::pair{"z_min", z_min},
                                std::pair{"z_max", z_max}, std::pair{"z_mean", z_mean}}) {
    if (!m.contiguous()) fail(std::string(name) + " must be C-contiguous");
    if (m.rows != values.len || m.cols != d)
      fail(std::string(name) + " has shape (" + std::to_string(m.rows) + ", " + std::to_string(m.cols) +
           "), not (" + std::to_string(values.len) + ", " + std::to_string(d) + "): a row per value");
  }
  const LinearLeaves lin{z, z_columns.data, d, weights.data, z_min.data, z_max.data, z_mean.data};
  return contributions(p, x, cat_values, &lin);
}

Array<double, 4> tree_shap_interactions(Mat<double> x, Vec<std::int32_t> feature, Vec<double> threshold,
                                        Vec<std::int32_t> left, Vec<std::int32_t> right,
                                        Vec<std::int32_t> leaf_id, Vec<Bool8> missing_left,
                                        Vec<std::int64_t> cat_offsets, Vec<double> cat_values,
                                        Mat<std::int64_t> trees, Vec<double> values,
                                        Vec<std::int64_t> counts, std::int64_t n_outputs) {
  const Prepared p = prepare(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values,
                             trees, values, counts, n_outputs);
  const std::uint64_t n_rows = x.rows, m = x.cols, k = p.n_outputs;
  // A feature no tree splits on interacts with none: held in or out, it
  // changes no descent, so its row of values is zero without a descent.
  std::vector<bool> used(m, false);
  for (const ShapTree& t : p.forest) {
    // Reachable or not, every internal node's feature counts: marking one
    // too many only costs a descent.
    for (std::uint64_t i = 0; i < t.n_nodes; ++i)
      if (t.leaf_id[i] < 0) used[static_cast<std::uint64_t>(t.feature[i])] = true;
  }
  const std::uint64_t per_row = checked_mul(checked_mul(k, m), m);
  auto out = Buffer<double>::zeros(checked_mul(n_rows, per_row));
  over_rows(p, n_rows, kSerialMaxRows / 8, [&](std::uint64_t begin, std::uint64_t end, PathElement* path,
                                               double* scratch) {
    std::vector<double> plain(k * m), on(k * m), off(k * m);
    for (std::uint64_t r = begin; r < end; ++r) {
      const double* row = x.data + r * m;
      double* phi = out.data() + r * per_row;  // [output][i][j]
      std::fill(plain.begin(), plain.end(), 0.0);
      explain_row(p, cat_values.data, row, m, {}, path, scratch, plain.data());
      for (std::uint64_t i = 0; i < m; ++i) {
        if (!used[i]) continue;
        std::fill(on.begin(), on.end(), 0.0);
        std::fill(off.begin(), off.end(), 0.0);
        explain_row(p, cat_values.data, row, m, {1, static_cast<std::int64_t>(i)}, path, scratch, on.data());
        explain_row(p, cat_values.data, row, m, {-1, static_cast<std::int64_t>(i)}, path, scratch, off.data());
        for (std::uint64_t o = 0; o < k; ++o)
          for (std::uint64_t j = 0; j < m; ++j)
            if (j != i) phi[(o * m + i) * m + j] = (on[o * m + j] - off[o * m + j]) / 2.0;
      }
      // The main effects: each feature's value less its interactions, so
      // that every row of the matrix adds up to the feature's value.
      for (std::uint64_t o = 0; o < k; ++o) {
        for (std::uint64_t i = 0; i < m; ++i) {
          double rest = plain[o * m + i];
          for (std::uint64_t j = 0; j < m; ++j)
            if (j != i) rest -= phi[(o * m + i) * m + j];
          phi[(o * m + i) * m + i] = rest;
        }
      }
    }
  });
  return {std::move(out), {n_rows, k, m, m}};
}

}  // namespace vardelmoss::routing
