/*
 * Grows a whole tree with constant leaves by giving Grower a search over the histogram and split
 * kernels. build serves the root and each smaller child, choosing for every node between a
 * row-major and a feature-major pass; siblings turns the parents' histograms into the larger
 * children's by subtraction. Both return their splits through unpack in the form Grower records.
 * The settings are gathered and checked once, and the search refers to them for as long as the
 * tree grows.
 */
#include "growing/grow_tree.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "growing/grower.hpp"
#include "growing/histogram.hpp"
#include "growing/histogram_rows.hpp"
#include "growing/partition_level.hpp"
#include "growing/split.hpp"
#include "growing/split_many.hpp"

namespace vardelmoss::growing {
namespace {

using grower::Found;
using grower::view;
using Built = grower::Built<Array<double, 2>>;

// The bindings refer into split, so the codes are moved rather than copied. A split without codes
// gets an empty list; it is bin < 0, not the list, that marks a split as categorical in Found.
std::optional<Found> unpack(TrainerSplit&& split) {
  if (!split) return std::nullopt;
  auto& [feature, bin, gain, n_left, n_right, codes, missing_left] = *split;
  return Found{feature, bin, gain, n_left, n_right,
               codes ? std::move(*codes) : std::vector<std::int64_t>{}, missing_left};
}

// Keeps the order of the nodes, so histogram i and split i still belong together; a node without a
// split keeps an empty entry.
Built unpack(std::pair<std::vector<Array<double, 2>>, std::vector<TrainerSplit>>&& built) {
  Built out;
  out.first = std::move(built.first);
  out.second.reserve(built.second.size());
  for (TrainerSplit& s : built.second) out.second.push_back(unpack(std::move(s)));
  return out;
}

// The constant-leaf search: build_histograms_rows (or, for large nodes
// with hessians, the feature-major pass) and find_best_splits.
template <class Code>
class ConstantSearch {
 public:
  using Hist = Array<double, 2>;

  ConstantSearch(Mat<Code> codes, Mat<std::uint16_t> binned, Vec<double> grad,
                 std::optional<Vec<double>> hess, const SplitParams& s)
      : codes_(codes), binned_(binned), grad_(grad), hess_(hess),
        layout_(Layout::ragged(s.n_bins_per_feature)), s_(s) {}

  // The histograms and best split of nodes rows[starts[i]:ends[i]]. With
  // hessians, a node of more than a quarter of the rows is built from the
  // feature-major codes: a thread then adds a few features' slots per pass
  // over the rows, which stay in cache, where from row-major codes it adds
  // every feature's (a million rows of 32 features: 17.7 ms against 21.9 at
  // 1 thread, 8.5 against 11.8 at 2). Both add each slot's rows in row
  // order, so the bits are the same; below a quarter the row-major pass
  // wins, as it does at every size without hessians.
  Built build(Vec<std::int64_t> rows, const std::vector<std::int64_t>& starts,
              const std::vector<std::int64_t>& ends) {
    const std::size_t n = starts.size();
    std::vector<std::int64_t> rest_starts, rest_ends;
    std::vector<std::size_t> rest, dense;
    for (std::size_t i = 0; i < n; ++i) {
      const auto count = static_cast<std::uint64_t>(ends[i] - starts[i]);
      // The count is compared with all rows of the code matrix, not with the rows this tree grows
      // on, so a tree on a small sample may never take the dense path. With 1000 rows in the
      // matrix, a node of 250 goes by rows (1000 > 1000 fails) and one of 251 is dense (1004 >
      // 1000).
      if (hess_ && saturating_mul(count, 4) > codes_.rows) {
        dense.push_back(i);
      } else {
        rest.push_back(i);
        rest_starts.push_back(starts[i]);
        rest_ends.push_back(ends[i]);
      }
    }
    if (dense.empty()) return unpack(by_rows(rows, starts, ends));
    Built out;
    // Sized up front so that both passes can write each result at its node's own index, whatever
    // order they run in.
    out.first.resize(n);
    out.second.resize(n);
    if (!rest.empty()) {
      Built part = unpack(by_rows(rows, rest_starts, rest_ends));
      for (std::size_t k = 0; k < rest.size(); ++k) {
        // Entry k of the partial result belongs to node rest[k]. If node 1 of three is dense, rest
        // is {0, 2} and part.first[1] goes to out.first[2].
        out.first[rest[k]] = std::move(part.first[k]);
        out.second[rest[k]] = std::move(part.second[k]);
      }
    }
    for (const std::size_t i : dense) {
      Hist& hist = out.first[i];
      // The pass adds into the slots, so they have to start at zero. The layout is that of the
      // row-major pass, since siblings may subtract a histogram made by one pass from one made by
      // the other.
      hist = {Buffer<double>::zeros(checked_mul(layout_.slots(), 3)), {layout_.slots(), 3}};
      // The start is scaled by the stride, because the root's rows are the caller's array and need
      // not be contiguous. With starts 3, ends 7 and stride 2, the view begins at element 6 and
      // has 4 entries.
      const Vec<std::int64_t> node{rows.data + starts[i] * rows.stride,
                                   static_cast<std::uint64_t>(ends[i] - starts[i]), rows.stride};
      try {
        fill_node_histograms(binned_, node, grad_, *hess_, layout_, hist.buffer.data());
        out.second[i] = unpack(find_trainer_split(view(hist), layout_, s_));
      } catch (const Panic& panic) {
        // The number i is the node's place in this batch, not its id in the tree.
        throw Panic("node " + std::to_string(i) + ": " + panic.message());
      }
    }
    return out;
  }

  // Each parent's histograms become its larger child's, in its buffer.
  Built siblings(std::vector<Hist> parents, const Built& smalls, bool) {
    std::vector<Mat<double>> big;
    for (std::size_t i = 0; i < parents.size(); ++i) {
      Buffer<double>& parent = parents[i].buffer;
      const double* small = smalls.first[i].buffer.data();
      // Slot by slot, what the smaller child does not hold is left for the larger: a count of 100
      // less 40 gives 60. The parent's values are gone afterwards, which is fine as a split node
      // is not searched again. The smaller child's buffer is only read, since Grower may still
      // take it for a later split.
      for (std::uint64_t k = 0; k < parent.length(); ++k) parent[k] = parent[k] - small[k];
      big.push_back(view(parents[i]));
    }
    auto splits = find_best_splits(std::move(big), s_.n_bins_per_feature, s_.min_samples_leaf, s_.l2,
                                   s_.min_hessian, s_.categorical_mask, s_.cat_smooth,
                                   s_.min_data_per_group, s_.max_cat_threshold, s_.category_cost,
                                   std::nullopt);
    // The unnamed flag can be ignored: the larger children's histograms already sit in the
    // parents' buffers, so returning them costs no further allocation.
    return unpack({std::move(parents), std::move(splits)});
  }

 private:
  std::pair<std::vector<Hist>, std::vector<TrainerSplit>> by_rows(
      Vec<std::int64_t> rows, const std::vector<std::int64_t>& starts,
      const std::vector<std::int64_t>& ends) {
    return build_histograms_rows<Code>(codes_, rows, view(starts), view(ends), grad_, hess_,
                                       s_.n_bins_per_feature, s_.min_samples_leaf,
                                       s_.l2, s_.min_hessian, s_.categorical_mask, s_.cat_smooth,
                                       s_.min_data_per_group, s_.max_cat_threshold,
                                       s_.category_cost);
  }

  Mat<Code> codes_;
  Mat<std::uint16_t> binned_;
  Vec<double> grad_;
  std::optional<Vec<double>> hess_;
  Layout layout_;
  // A reference, so the settings must outlive the search; grow_tree declares them first.
  const SplitParams& s_;
};

}  // namespace

template <class Code>
GrownArrays grow_tree(Mat<Code> codes, Mat<std::uint16_t> binned, Vec<std::int64_t> rows,
                      Vec<double> grad, std::optional<Vec<double>> hess,
                      std::int64_t max_depth, std::int64_t max_leaf_nodes,
                      Vec<std::int64_t> n_bins_per_feature, std::int64_t min_samples_leaf, double l2,
                      double min_hessian, Vec<Bool8> categorical_mask, double cat_smooth,
                      std::int64_t min_data_per_group, std::int64_t max_cat_threshold,
                      double category_cost) {
  grower::check_tree(codes, binned, max_depth, max_leaf_nodes);
  // find_trainer_split takes the cost as it is, so it is tested before any node.
  const SplitParams settings{n_bins_per_feature, min_samples_leaf, l2, min_hessian, categorical_mask,
                             cat_smooth, min_data_per_group, max_cat_threshold,
                             checked_cost(category_cost)};
  ConstantSearch<Code> search(codes, binned, grad, hess, settings);
  // The bin counts are passed as the missing bins too, since feature f's missing bin comes right
  // after its n_bins_per_feature[f] value bins.
  grower::Grower<ConstantSearch<Code>> grower(search, binned, rows, n_bins_per_feature, max_depth,
                                              min_samples_leaf);
  std::vector<grower::Open<Array<double, 2>>> open;
  if (grower.root_splittable()) {
    // The root is a batch of one node that covers all of rows. A root that may not split skips the
    // kernels altogether, and open stays empty.
    const std::vector<std::int64_t> starts{0}, ends{static_cast<std::int64_t>(rows.len)};
    open = grower.plant(search.build(rows, starts, ends));
  }
  return grower::grow(grower, std::move(open), max_leaf_nodes);
}

// Only these two code types can be linked from other sources, as the template's body is here;
// binned is uint16 in both.
template GrownArrays grow_tree<std::uint8_t>(Mat<std::uint8_t>, Mat<std::uint16_t>, Vec<std::int64_t>,
                                             Vec<double>, std::optional<Vec<double>>,
                                             std::int64_t, std::int64_t, Vec<std::int64_t>, std::int64_t,
                                             double, double, Vec<Bool8>, double, std::int64_t,
                                             std::int64_t, double);
template GrownArrays grow_tree<std::uint16_t>(Mat<std::uint16_t>, Mat<std::uint16_t>, Vec<std::int64_t>,
                                              Vec<double>, std::optional<Vec<double>>,
                                              std::int64_t, std::int64_t, Vec<std::int64_t>, std::int64_t,
                                              double, double, Vec<Bool8>, double, std::int64_t,
                                              std::int64_t, double);

}  // namespace vardelmoss::growing
