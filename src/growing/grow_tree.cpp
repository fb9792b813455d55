#include "growing/grow_tree.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "growing/histogram.hpp"
#include "growing/histogram_rows.hpp"
#include "growing/partition_level.hpp"
#include "growing/split.hpp"
#include "growing/split_many.hpp"

namespace vardelmoss::growing {
namespace {

template <class T>
Vec<T> view(const std::vector<T>& v) {
  return Vec<T>{v.data(), v.size(), 1};
}

Tensor3<double> view(const Array<double, 3>& a) {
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

// A split as the search found it, unpacked once.
struct Found {
  std::int64_t feature, bin;
  double gain;
  std::int64_t n_left, n_right;
  bool categorical;
  std::vector<std::int64_t> codes;  // a categorical split's left codes
  bool missing_left;
};

Found unpack(TrainerSplit&& split) {
  auto& [feature, bin, gain, n_left, n_right, codes, missing_left] = *split;
  return {feature, bin, gain, n_left, n_right, codes.has_value(),
          codes ? std::move(*codes) : std::vector<std::int64_t>{}, missing_left};
}

// A node that may split: its best split and its histograms.
struct Open {
  std::int64_t node;
  Found split;
  Array<double, 3> hist;
};

struct Node {
  std::int64_t feature = -1, bin = -1, missing_left = 1, left = -1, right = -1, count = 0, depth = 0;
  double gain = 0.0;
  std::vector<std::int64_t> codes;
  // Its rows: rows_of[array][start:end].
  std::size_t array = 0;
  std::int64_t start = 0, end = 0;
};

template <class Code>
class Grower {
 public:
  Grower(Mat<Code> codes, Mat<std::uint16_t> binned, Vec<std::int64_t> rows, Vec<double> grad,
         std::optional<Vec<double>> hess, std::uint64_t n_bins_max, std::int64_t max_depth,
         const SplitParams& s)
      : codes_(codes), binned_(binned), grad_(grad), hess_(hess), n_bins_max_(n_bins_max),
        // No tree grows deeper than its rows are many.
        max_depth_(max_depth < 0 ? static_cast<std::int64_t>(rows.len) : max_depth),
        min_rows_(2 * std::max<std::int64_t>(s.min_samples_leaf, 1)),
        s_(s) {
    rows_of_.push_back(rows);
    routed_.emplace_back();
    live_.push_back(1);
    Node root;
    root.count = static_cast<std::int64_t>(rows.len);
    root.end = root.count;
    nodes_.push_back(std::move(root));
  }

  // The root's split, if it may split and has one.
  std::vector<Open> plant() {
    std::vector<Open> open;
    if (max_depth_ > 0 && nodes_[0].count >= min_rows_) {
      const std::vector<std::int64_t> starts{0}, ends{nodes_[0].count};
      auto [hists, splits] = build(rows_of_[0], starts, ends);
      if (splits[0]) open.push_back({0, unpack(std::move(splits[0])), std::move(hists[0])});
    }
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
      Array<double, 3> parent;
    };
    std::vector<Pending> pending;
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
      missing_bins.push_back(s_.n_bins_per_feature[static_cast<std::uint64_t>(f.feature)]);
      missing_left.push_back(Bool8{static_cast<std::uint8_t>(f.missing_left)});
      categorical.push_back(Bool8{static_cast<std::uint8_t>(f.categorical)});
      cats.insert(cats.end(), f.codes.begin(), f.codes.end());
      cat_offsets.push_back(static_cast<std::int64_t>(cats.size()));
      for (const std::int64_t count : {f.n_left, f.n_right}) {
        Node child;
        child.count = count;
        child.depth = depth;
        nodes_.push_back(std::move(child));
      }
      ++n_leaves_;
      if (depth < max_depth_ && std::max(f.n_left, f.n_right) >= min_rows_)
        pending.push_back({left, f.n_left, left + 1, f.n_right, depth, std::move(o.hist)});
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
    for (const Pending& p : pending) {
      const Node& small = nodes_[static_cast<std::size_t>(p.n_left <= p.n_right ? p.left : p.right)];
      small_starts.push_back(small.start);
      small_ends.push_back(small.end);
    }
    auto [small_hists, small_splits] = build(rows_of_[to], small_starts, small_ends);
    // Each parent's histograms become its larger child's.
    std::vector<Tensor3<double>> big;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Buffer<double>& parent = pending[i].parent.buffer;
      const double* small = small_hists[i].buffer.data();
      for (std::uint64_t k = 0; k < parent.length(); ++k) parent[k] = parent[k] - small[k];
      big.push_back(view(pending[i].parent));
    }
    auto big_splits = find_best_splits(std::move(big), s_.n_bins_per_feature, s_.min_samples_leaf,
                                       s_.l2, s_.min_hessian, s_.categorical_mask, s_.cat_smooth,
                                       s_.min_data_per_group, s_.max_cat_threshold,
                                       s_.category_cost);
    std::vector<Open> out;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      const bool left_small = p.n_left <= p.n_right;
      TrainerSplit& ls = left_small ? small_splits[i] : big_splits[i];
      TrainerSplit& rs = left_small ? big_splits[i] : small_splits[i];
      Array<double, 3>& lh = left_small ? small_hists[i] : p.parent;
      Array<double, 3>& rh = left_small ? p.parent : small_hists[i];
      if (ls && p.n_left >= min_rows_ && p.depth < max_depth_)
        out.push_back({p.left, unpack(std::move(ls)), std::move(lh)});
      if (rs && p.n_right >= min_rows_ && p.depth < max_depth_)
        out.push_back({p.right, unpack(std::move(rs)), std::move(rh)});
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
  // The histograms and best split of nodes rows[starts[i]:ends[i]]. With
  // hessians, a node of more than a quarter of the rows is built from the
  // feature-major codes: a thread then adds a few features' slots per pass
  // over the rows, which stay in cache, where from row-major codes it adds
  // every feature's (a million rows of 32 features: 17.7 ms against 21.9 at
  // 1 thread, 8.5 against 11.8 at 2). Both add each slot's rows in row
  // order, so the bits are the same; below a quarter the row-major pass
  // wins, as it does at every size without hessians.
  std::pair<std::vector<Array<double, 3>>, std::vector<TrainerSplit>> build(
      Vec<std::int64_t> rows, const std::vector<std::int64_t>& starts,
      const std::vector<std::int64_t>& ends) {
    const std::size_t n = starts.size();
    std::vector<std::int64_t> rest_starts, rest_ends;
    std::vector<std::size_t> rest, dense;
    for (std::size_t i = 0; i < n; ++i) {
      const auto count = static_cast<std::uint64_t>(ends[i] - starts[i]);
      if (hess_ && saturating_mul(count, 4) > codes_.rows) {
        dense.push_back(i);
      } else {
        rest.push_back(i);
        rest_starts.push_back(starts[i]);
        rest_ends.push_back(ends[i]);
      }
    }
    if (dense.empty()) return by_rows(rows, starts, ends);
    std::pair<std::vector<Array<double, 3>>, std::vector<TrainerSplit>> out;
    out.first.resize(n);
    out.second.resize(n);
    if (!rest.empty()) {
      auto [hists, splits] = by_rows(rows, rest_starts, rest_ends);
      for (std::size_t k = 0; k < rest.size(); ++k) {
        out.first[rest[k]] = std::move(hists[k]);
        out.second[rest[k]] = std::move(splits[k]);
      }
    }
    const std::uint64_t n_features = codes_.cols;
    for (const std::size_t i : dense) {
      Array<double, 3>& hist = out.first[i];
      hist = {Buffer<double>::zeros(checked_mul(checked_mul(n_features, n_bins_max_), 3)),
              {n_features, n_bins_max_, 3}};
      const Vec<std::int64_t> node{rows.data + starts[i] * rows.stride,
                                   static_cast<std::uint64_t>(ends[i] - starts[i]), rows.stride};
      try {
        fill_node_histograms(binned_, node, grad_, *hess_, n_bins_max_, hist.buffer.data());
        out.second[i] = find_trainer_split(view(hist), s_);
      } catch (const Panic& panic) {
        throw Panic("node " + std::to_string(i) + ": " + panic.message());
      }
    }
    return out;
  }

  std::pair<std::vector<Array<double, 3>>, std::vector<TrainerSplit>> by_rows(
      Vec<std::int64_t> rows, const std::vector<std::int64_t>& starts,
      const std::vector<std::int64_t>& ends) {
    return build_histograms_rows<Code>(codes_, rows, view(starts), view(ends), grad_, hess_,
                                       n_bins_max_, s_.n_bins_per_feature, s_.min_samples_leaf,
                                       s_.l2, s_.min_hessian, s_.categorical_mask, s_.cat_smooth,
                                       s_.min_data_per_group, s_.max_cat_threshold,
                                       s_.category_cost);
  }

  Mat<Code> codes_;
  Mat<std::uint16_t> binned_;
  Vec<double> grad_;
  std::optional<Vec<double>> hess_;
  std::uint64_t n_bins_max_;
  std::int64_t max_depth_, min_rows_;
  SplitParams s_;
  std::vector<Node> nodes_;
  std::int64_t n_leaves_ = 1;
  // rows_of_[0] is the caller's rows; each later one a partition's output,
  // owned by the matching routed_ buffer, and live_ counts the unsplit
  // nodes whose rows lie in it.
  std::vector<Vec<std::int64_t>> rows_of_;
  std::vector<Buffer<std::int64_t>> routed_;
  std::vector<std::int64_t> live_;
};

// Best-first order: the higher gain first, on a tie the lower node id. As a
// "less than" for std::push_heap, whose front is the greatest.
bool later(const Open& a, const Open& b) {
  return a.split.gain < b.split.gain || (a.split.gain == b.split.gain && a.node > b.node);
}

[[noreturn]] VARDELMOSS_COLD void fail_limit(const char* name, std::int64_t value) {
  fail(std::string(name) + " must be at least -1 (-1: no limit); got " + std::to_string(value));
}

}  // namespace

template <class Code>
GrownArrays grow_tree(Mat<Code> codes, Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
                      Vec<double> grad, std::optional<Vec<double>> hess, std::uint64_t n_bins_max,
                      std::int64_t max_depth, std::int64_t max_leaf_nodes,
                      Vec<std::int64_t> n_bins_per_feature, std::int64_t min_samples_leaf, double l2,
                      double min_hessian, Vec<Bool8> categorical_mask, double cat_smooth,
                      std::int64_t min_data_per_group, std::int64_t max_cat_threshold,
                      double category_cost) {
  if (max_depth < -1) fail_limit("max_depth", max_depth);
  if (max_leaf_nodes < -1) fail_limit("max_leaf_nodes", max_leaf_nodes);
  if (codes.rows != binned.cols || codes.cols != binned.rows)
    fail("codes (" + std::to_string(codes.rows) + " x " + std::to_string(codes.cols) +
         ") is not the transpose of binned (" + std::to_string(binned.rows) + " x " +
         std::to_string(binned.cols) + ")");
  // find_trainer_split takes the cost as it is, so it is tested before any node.
  const SplitParams settings{n_bins_per_feature, min_samples_leaf, l2, min_hessian, categorical_mask,
                             cat_smooth, min_data_per_group, max_cat_threshold,
                             checked_cost(category_cost)};
  Grower<Code> grower(codes, binned, rows, grad, hess, n_bins_max, max_depth, settings);
  std::vector<Open> open = grower.plant();
  if (max_leaf_nodes < 0) {
    while (!open.empty()) open = grower.split(std::move(open));
    return grower.finish();
  }
  std::make_heap(open.begin(), open.end(), later);
  while (!open.empty() && grower.n_leaves() < max_leaf_nodes) {
    std::pop_heap(open.begin(), open.end(), later);
    std::vector<Open> batch;
    batch.push_back(std::move(open.back()));
    open.pop_back();
    for (Open& child : grower.split(std::move(batch))) {
      open.push_back(std::move(child));
      std::push_heap(open.begin(), open.end(), later);
    }
  }
  return grower.finish();
}

template GrownArrays grow_tree<std::uint8_t>(Mat<std::uint8_t>, Mat<std::uint16_t>, Vec<std::int64_t>,
                                             Vec<double>, std::optional<Vec<double>>, std::uint64_t,
                                             std::int64_t, std::int64_t, Vec<std::int64_t>, std::int64_t,
                                             double, double, Vec<Bool8>, double, std::int64_t,
                                             std::int64_t, double);
template GrownArrays grow_tree<std::uint16_t>(Mat<std::uint16_t>, Mat<std::uint16_t>, Vec<std::int64_t>,
                                              Vec<double>, std::optional<Vec<double>>, std::uint64_t,
                                              std::int64_t, std::int64_t, Vec<std::int64_t>, std::int64_t,
                                              double, double, Vec<Bool8>, double, std::int64_t,
                                              std::int64_t, double);

}  // namespace vardelmoss::growing
