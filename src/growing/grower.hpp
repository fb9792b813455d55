// The loop of a whole tree grown in one call, over a split search of either
// kind: constant leaves (grow_tree) or linear children (grow_linear_tree).
//
// Contract: the loop is TreeGrower.growth's (growing.py) as TreeRows drives
// it, compiled. Level by level, or best-first by a heap whose ties go to
// the lower node id; each split's rows routed by partition_level into a new
// array, its smaller child's histograms built and searched, its larger
// child's formed from the parent's less the smaller's and searched. The
// search decides nothing else, so a search that calls the same kernels on
// the same rows as TreeRows grows the same tree bit for bit.
//
// A Search provides, for nodes rows[starts[i]:ends[i]] of one array:
//   using Hist = ...  (the array type of one node's histograms)
//   Built build(Vec<std::int64_t> rows, starts, ends)
//     their histograms and best splits;
//   Built siblings(std::vector<Hist> parents, const Built& smalls, bool keep)
//     the larger children's (parents[i] less smalls.first[i]) and their
//     best splits; with keep false their histograms may be left empty, for
//     children that will never be split.
// A failure is a Panic, which passes through unchanged.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/kernel.hpp"
#include "growing/partition_level.hpp"

namespace vardelmoss::growing::grower {

template <class T>
Vec<T> view(const std::vector<T>& v) {
  return Vec<T>{v.data(), v.size(), 1};
}

inline Mat<double> view(const Array<double, 2>& a) {
  return Mat<double>{a.buffer.data(), a.shape[0], a.shape[1],
                     static_cast<std::int64_t>(a.shape[1]), 1};
}

inline Tensor3<double> view(const Array<double, 3>& a) {
  return Tensor3<double>{a.buffer.data(),
                         a.shape[0],
                         a.shape[1],
                         a.shape[2],
                         static_cast<std::int64_t>(a.shape[1] * a.shape[2]),
                         static_cast<std::int64_t>(a.shape[2]),
                         1};
}

template <class T>
Array<T, 1> to_array(const std::vector<T>& v) {
  auto buffer = Buffer<T>::reserve(v.size());
  std::copy(v.begin(), v.end(), buffer.data());
  buffer.set_length(v.size());
  return {std::move(buffer), {v.size()}};
}

// A split as the grower records it and the rows take it.
struct Found {
  std::int64_t feature, bin;  // bin -1: categorical, left codes `codes`
  double gain;
  std::int64_t n_left, n_right;
  std::vector<std::int64_t> codes;
  bool missing_left;
  bool categorical() const { return bin < 0; }
};

// Nodes' histograms and best splits, as a search returns them.
template <class Hist>
using Built = std::pair<std::vector<Hist>, std::vector<std::optional<Found>>>;

// (nodes, gain, cat_offsets, cat_codes, leaf_rows, leaf_offsets).
using GrownArrays =
    std::tuple<Array<std::int64_t, 2>, Array<double, 1>, Array<std::int64_t, 1>,
               Array<std::int64_t, 1>, Array<std::int64_t, 1>, Array<std::int64_t, 1>>;

// A node that may split: its best split and its histograms.
template <class Hist>
struct Open {
  std::int64_t node;
  Found split;
  Hist hist;
};

// Best-first order: the higher gain first, on a tie the lower node id. As a
// "less than" for std::push_heap, whose front is the greatest.
template <class Hist>
bool later(const Open<Hist>& a, const Open<Hist>& b) {
  return a.split.gain < b.split.gain || (a.split.gain == b.split.gain && a.node > b.node);
}

[[noreturn]] VARDELMOSS_COLD inline void fail_limit(const char* name, std::int64_t value) {
  fail(std::string(name) + " must be at least -1 (-1: no limit); got " + std::to_string(value));
}

// The tests every one-call grower makes first: its limits, and the codes
// (row-major, for the histograms) the transpose of binned (feature-major,
// for the routing).
template <class Code>
void check_tree(Mat<Code> codes, Mat<std::uint16_t> binned, std::int64_t max_depth,
                std::int64_t max_leaf_nodes) {
  if (max_depth < -1) fail_limit("max_depth", max_depth);
  if (max_leaf_nodes < -1) fail_limit("max_leaf_nodes", max_leaf_nodes);
  if (codes.rows != binned.cols || codes.cols != binned.rows)
    fail("codes (" + std::to_string(codes.rows) + " x " + std::to_string(codes.cols) +
         ") is not the transpose of binned (" + std::to_string(binned.rows) + " x " +
         std::to_string(binned.cols) + ")");
}

template <class Search>
class Grower {
 public:
  using Hist = typename Search::Hist;
  using Built = grower::Built<Hist>;
  using Open = grower::Open<Hist>;

  // `missing_bin[f]` is feature f's missing bin, which partition_level takes.
  Grower(Search& search, Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
         Vec<std::int64_t> missing_bin, std::int64_t max_depth, std::int64_t min_samples_leaf)
      : search_(search), binned_(binned), missing_bin_(missing_bin),
        // No tree grows deeper than its rows are many.
        max_depth_(max_depth < 0 ? static_cast<std::int64_t>(rows.len) : max_depth),
        min_rows_(2 * std::max<std::int64_t>(min_samples_leaf, 1)) {
    rows_of_.push_back(rows);
    routed_.emplace_back();
    live_.push_back(1);
    Node root;
    root.count = static_cast<std::int64_t>(rows.len);
    root.end = root.count;
    nodes_.push_back(std::move(root));
  }

  // Whether the root may split.
  bool root_splittable() const { return max_depth_ > 0 && nodes_[0].count >= min_rows_; }

  // The root's split, given its histograms and best split.
  std::vector<Open> plant(Built root) {
    std::vector<Open> open;
    if (root.second[0]) open.push_back({0, std::move(*root.second[0]), std::move(root.first[0])});
    return open;
  }

  // Splits every node of `batch` (their rows all in one array), builds the
  // histograms of the children that may split and returns those that have
  // a split, each node's left child before its right.
  std::vector<Open> split(std::vector<Open> batch) {
    const std::size_t n = batch.size();
    std::vector<std::int64_t> starts, ends, features, bins, missing_bins, cat_offsets{0}, cats;
    std::vector<Bool8> missing_left, categorical;
    // The children that may split: their ids, rows and depth, and their
    // parent's histograms, which become the larger child's.
    struct Pending {
      std::int64_t left, n_left, right, n_right, depth;
    };
    std::vector<Pending> pending;
    std::vector<Hist> parents;
    const std::size_t array = nodes_[batch[0].node].array;
    for (Open& o : batch) {
      const Found& f = o.split;
      const std::int64_t left = static_cast<std::int64_t>(nodes_.size());
      const std::int64_t depth = nodes_[o.node].depth + 1;
      {
        Node& p = nodes_[o.node];
        starts.push_back(p.start);
        ends.push_back(p.end);
        p.feature = f.feature;
        p.bin = f.bin;
        p.gain = f.gain;
        p.missing_left = f.missing_left ? 1 : 0;
        p.codes = f.codes;
        p.left = left;
        p.right = left + 1;
      }
      features.push_back(f.feature);
      bins.push_back(f.bin);
      missing_bins.push_back(missing_bin_[static_cast<std::uint64_t>(f.feature)]);
      missing_left.push_back(Bool8{static_cast<std::uint8_t>(f.missing_left)});
      categorical.push_back(Bool8{static_cast<std::uint8_t>(f.categorical())});
      cats.insert(cats.end(), f.codes.begin(), f.codes.end());
      cat_offsets.push_back(static_cast<std::int64_t>(cats.size()));
      for (const std::int64_t count : {f.n_left, f.n_right}) {
        Node child;
        child.count = count;
        child.depth = depth;
        nodes_.push_back(std::move(child));
      }
      ++n_leaves_;
      if (depth < max_depth_ && std::max(f.n_left, f.n_right) >= min_rows_) {
        pending.push_back({left, f.n_left, left + 1, f.n_right, depth});
        parents.push_back(std::move(o.hist));
      }
    }
    auto [routed, n_left] =
        partition_level(binned_, rows_of_[array], view(starts), view(ends), view(features),
                        view(bins), view(missing_bins), view(missing_left), view(categorical),
                        view(cats), view(cat_offsets));
    const std::size_t to = rows_of_.size();
    rows_of_.push_back(Vec<std::int64_t>{routed.buffer.data(), routed.shape[0], 1});
    routed_.push_back(std::move(routed.buffer));
    live_.push_back(static_cast<std::int64_t>(2 * n));
    // The split nodes' rows now live in their children's: an array no
    // leaf-to-be still points into is freed, as the Python grower drops it,
    // or a best-first tree would hold every step's copy of its rows.
    live_[array] -= static_cast<std::int64_t>(n);
    if (live_[array] == 0 && array != 0) {
      routed_[array] = Buffer<std::int64_t>{};
      rows_of_[array] = Vec<std::int64_t>{};
    }
    std::int64_t hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Found& f = batch[i].split;
      if (n_left.buffer[i] != f.n_left) [[unlikely]]
        fail("the partition of feature " + std::to_string(f.feature) +
             " disagrees with its split's row counts");
      const std::int64_t lo = hi, mid = hi + f.n_left;
      hi += ends[i] - starts[i];
      Node& l = nodes_[static_cast<std::size_t>(nodes_[batch[i].node].left)];
      l.array = to, l.start = lo, l.end = mid;
      Node& r = nodes_[static_cast<std::size_t>(nodes_[batch[i].node].right)];
      r.array = to, r.start = mid, r.end = hi;
    }
    if (pending.empty()) return {};

    std::vector<std::int64_t> small_starts, small_ends;
    bool keep = false;
    for (const Pending& p : pending) {
      const Node& small = nodes_[static_cast<std::size_t>(p.n_left <= p.n_right ? p.left : p.right)];
      small_starts.push_back(small.start);
      small_ends.push_back(small.end);
      // A child whose children cannot split is never a parent.
      keep = keep || p.depth + 1 < max_depth_;
    }
    Built smalls = search_.build(rows_of_[to], small_starts, small_ends);
    Built bigs = search_.siblings(std::move(parents), smalls, keep);
    std::vector<Open> out;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const Pending& p = pending[i];
      const bool left_small = p.n_left <= p.n_right;
      Built& lb = left_small ? smalls : bigs;
      Built& rb = left_small ? bigs : smalls;
      if (lb.second[i] && p.n_left >= min_rows_ && p.depth < max_depth_)
        out.push_back({p.left, std::move(*lb.second[i]), take(lb.first, i)});
      if (rb.second[i] && p.n_right >= min_rows_ && p.depth < max_depth_)
        out.push_back({p.right, std::move(*rb.second[i]), take(rb.first, i)});
    }
    return out;
  }

  std::int64_t n_leaves() const { return n_leaves_; }

  GrownArrays finish() {
    const std::size_t n = nodes_.size();
    auto table = Buffer<std::int64_t>::reserve(checked_mul(n, 7));
    std::vector<double> gain(n);
    std::vector<std::int64_t> cat_offsets{0}, cats, leaf_offsets{0};
    auto leaf_rows = Buffer<std::int64_t>::reserve(rows_of_[0].len);
    std::int64_t n_leaves = 0, filled = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Node& node = nodes_[i];
      const bool leaf = node.left < 0;
      const std::int64_t fields[7] = {node.feature, node.bin, node.missing_left, node.left,
                                      node.right, node.count, leaf ? n_leaves++ : -1};
      std::copy(fields, fields + 7, table.data() + 7 * i);
      gain[i] = node.gain;
      cats.insert(cats.end(), node.codes.begin(), node.codes.end());
      cat_offsets.push_back(static_cast<std::int64_t>(cats.size()));
      if (leaf) {
        const Vec<std::int64_t> from = rows_of_[node.array];
        for (std::int64_t r = node.start; r < node.end; ++r)
          leaf_rows[static_cast<std::uint64_t>(filled++)] = from[static_cast<std::uint64_t>(r)];
        leaf_offsets.push_back(filled);
      }
    }
    table.set_length(7 * n);
    leaf_rows.set_length(static_cast<std::uint64_t>(filled));
    return {Array<std::int64_t, 2>{std::move(table), {n, 7}}, to_array(gain), to_array(cat_offsets),
            to_array(cats), Array<std::int64_t, 1>{std::move(leaf_rows), {static_cast<std::uint64_t>(filled)}},
            to_array(leaf_offsets)};
  }

 private:
  struct Node {
    std::int64_t feature = -1, bin = -1, missing_left = 1, left = -1, right = -1, count = 0, depth = 0;
    double gain = 0.0;
    std::vector<std::int64_t> codes;
    // Its rows: rows_of_[array][start:end].
    std::size_t array = 0;
    std::int64_t start = 0, end = 0;
  };

  // Histogram i of `hists`, or none where the search kept none.
  static Hist take(std::vector<Hist>& hists, std::size_t i) {
    return i < hists.size() ? std::move(hists[i]) : Hist{};
  }

  Search& search_;
  Mat<std::uint16_t> binned_;
  Vec<std::int64_t> missing_bin_;
  std::int64_t max_depth_, min_rows_;
  std::vector<Node> nodes_;
  std::int64_t n_leaves_ = 1;
  // rows_of_[0] is the caller's rows; each later one a partition's output,
  // owned by the matching routed_ buffer, and live_ counts the unsplit
  // nodes whose rows lie in it.
  std::vector<Vec<std::int64_t>> rows_of_;
  std::vector<Buffer<std::int64_t>> routed_;
  std::vector<std::int64_t> live_;
};

// Grows the tree from its planted root: level by level with max_leaf_nodes
// -1, else best-first up to max_leaf_nodes leaves.
template <class Search>
GrownArrays grow(Grower<Search>& grower, std::vector<typename Grower<Search>::Open> open,
                 std::int64_t max_leaf_nodes) {
  using Open = typename Grower<Search>::Open;
  if (max_leaf_nodes < 0) {
    while (!open.empty()) open = grower.split(std::move(open));
    return grower.finish();
  }
  const auto order = later<typename Grower<Search>::Hist>;
  std::make_heap(open.begin(), open.end(), order);
  while (!open.empty() && grower.n_leaves() < max_leaf_nodes) {
    std::pop_heap(open.begin(), open.end(), order);
    std::vector<Open> batch;
    batch.push_back(std::move(open.back()));
    open.pop_back();
    for (Open& child : grower.split(std::move(batch))) {
      open.push_back(std::move(child));
      std::push_heap(open.begin(), open.end(), order);
    }
  }
  return grower.finish();
}

}  // namespace vardelmoss::growing::grower
