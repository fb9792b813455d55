/*
 * Scores rows by walking each one down every tree and adding the value of the leaf it reaches to a
 * running total that starts at the baseline. The entry point tests layouts and lengths, has the
 * table of trees cut into per-tree views, fills the output with baselines, then hands out blocks
 * of rows. The list of trees is finished before routing starts and only read afterwards, so blocks
 * can share it. Blocks write disjoint rows and take the trees in list order, so the order of
 * additions for a row does not depend on the thread count.
 */
#include "routing/forest.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "pool/pool.hpp"
#include "routing/descend.hpp"

namespace vardelmoss::routing {
namespace {

using descend::kLanes;

// Rows that go through every tree together: their x stays in cache across
// the trees, where routing tree by tree would stream x once per tree.
constexpr std::uint64_t kBlockRows = 512;

// Below this many rows one thread routes everything.
constexpr std::uint64_t kSerialMaxRows = 4096;

// One tree, once its entry in the table of trees has passed every test,
// and its compact table when building one pays and succeeds.
struct Member {
  // Pointers into the caller's arrays, shifted to this tree's first node; nothing is copied. Child
  // links count from that node, while cat_offsets still count from the start of the whole forest's
  // cat_values.
  descend::Tree tree;
  std::uint64_t first_value, n_values, output;
  // Read only when fast is true; otherwise rows take descend_checked.
  descend::Table table;
  bool fast = false;
};

// `what` finishes the sentence, as in "left has length 9, not the 10 nodes of leaf_id".
void require_len(const char* name, std::uint64_t len, std::uint64_t want, const char* what) {
  if (len != want)
    fail(std::string(name) + " has length " + std::to_string(len) + ", not the " +
         std::to_string(want) + " " + what);
}

struct Nodes {
  Vec<std::int32_t> feature;
  Vec<double> threshold;
  Vec<std::int32_t> left, right, leaf_id;
  Vec<Bool8> missing_left;
  Vec<std::int64_t> cat_offsets;
  Vec<double> cat_values;
};

// Each tree's nodes and values, tested: a non-empty range of nodes inside
// the arrays, a range of values inside values, an output inside baseline.
std::vector<Member> members(const Nodes& a, Mat<std::int64_t> trees, std::uint64_t n_values,
                            std::uint64_t n_outputs, std::uint64_t n_rows,
                            std::uint64_t n_features) {
  // An empty table passes with any number of columns, since no row of it is read; the result is
  // then the baseline alone.
  if (trees.cols != 3 && trees.rows > 0)
    fail("trees must have 3 columns (first node, first value, output)");
  const std::uint64_t n_nodes = a.leaf_id.len;
  std::vector<Member> out(trees.rows);
  for (std::uint64_t t = 0; t < trees.rows; ++t) {
    const bool last = t + 1 == trees.rows;
    const std::int64_t first = trees(t, 0), value = trees(t, 1), output = trees(t, 2);
    // A tree ends where the next begins, so trees must be listed in ascending node order. With
    // first nodes 0 and 5 and 12 nodes in all, the ranges are [0, 5) and [5, 12).
    const std::int64_t end = last ? static_cast<std::int64_t>(n_nodes) : trees(t + 1, 0);
    const std::int64_t value_end = last ? static_cast<std::int64_t>(n_values) : trees(t + 1, 1);
    if (first < 0 || end <= first || static_cast<std::uint64_t>(end) > n_nodes)
      fail("tree " + std::to_string(t) + ": its nodes " + std::to_string(first) + " .. " +
           std::to_string(end) + " are not a non-empty range inside the " +
           std::to_string(n_nodes) + " nodes");
    // Unlike the node range, this one may be empty; any leaf reached in such a tree then fails the
    // index test in route_block.
    if (value < 0 || value_end < value || static_cast<std::uint64_t>(value_end) > n_values)
      fail("tree " + std::to_string(t) + ": its values " + std::to_string(value) + " .. " +
           std::to_string(value_end) + " are not a range inside the " +
           std::to_string(n_values) + " values");
    // route_block turns the output into a pointer offset without testing it again, so it has to be
    // in range here.
    if (output < 0 || static_cast<std::uint64_t>(output) >= n_outputs)
      fail("tree " + std::to_string(t) + ": output " + std::to_string(output) +
           " is not below the " + std::to_string(n_outputs) + " outputs of baseline");
    const auto f = static_cast<std::uint64_t>(first);
    const auto n = static_cast<std::uint64_t>(end - first);
    Member& m = out[t];
    // The n + 1 offsets include the entry where the last node's set ends, which is also the first
    // entry of the following tree. Since offsets are forest-wide, cat_values is passed whole and
    // unshifted.
    m.tree = {a.feature.data + f,      n, a.threshold.data + f, n, a.left.data + f, n,
              a.right.data + f,        n, a.leaf_id.data + f,   n, a.missing_left.data + f, n,
              a.cat_offsets.data + f,  n + 1, a.cat_values.data, a.cat_values.len};
    m.first_value = static_cast<std::uint64_t>(value);
    m.n_values = static_cast<std::uint64_t>(value_end - value);
    m.output = static_cast<std::uint64_t>(output);
    // As in apply_tree: a table costs about as much as routing n_nodes / 8
    // rows, and a root that is a leaf is reached without reading x.
    m.fast = m.tree.leaf_id[0] < 0 && saturating_mul(n_rows, 8) >= n &&
             descend::build_table(m.tree, n_features, m.table);
  }
  return out;
}

// Routes rows [begin, end) through every tree, adding each leaf's value to
// the row's raw score.
void route_block(const std::vector<Member>& forest, Mat<double> x, const double* values,
                 std::uint64_t begin, std::uint64_t end, double* out) {
  // Indexed from the start of the block, so end - begin must not exceed kBlockRows.
  std::int64_t leaves[kBlockRows];
  const std::uint64_t count = end - begin;
  // Shifted so that row 0 is row `begin` of x, which lets both routers use the same numbering as
  // leaves.
  const descend::Matrix block{x.data + begin * x.cols, x.cols};
  for (std::uint64_t t = 0; t < forest.size(); ++t) {
    const Member& m = forest[t];
    try {
      if (m.fast) {
        // The last group may be short: with 500 rows it starts at 496 and holds 4.
        for (std::uint64_t r = 0; r < count; r += kLanes)
          descend::route_group(m.tree, m.table, block, r, std::min(kLanes, count - r), leaves);
      } else {
        for (std::uint64_t r = 0; r < count; ++r) leaves[r] = descend::descend_checked(m.tree, block, r);
      }
      // Scores are stored output by output: with 1000 rows, output 2 of the block at row 512
      // starts at element 2512.
      double* raw = out + m.output * x.rows + begin;
      for (std::uint64_t r = 0; r < count; ++r) {
        // Tested before the read, because a leaf id past this tree's values could still land on
        // another tree's value within the array.
        check_index("the tree's values", static_cast<std::uint64_t>(leaves[r]), m.n_values);
        raw[r] += values[m.first_value + static_cast<std::uint64_t>(leaves[r])];
      }
    } catch (const Panic& panic) {
      throw Panic("tree " + std::to_string(t) + ": " + panic.message());
    }
  }
}

}  // namespace

Array<double, 2> predict_forest(Mat<double> x, Vec<std::int32_t> feature,
                                Vec<double> threshold, Vec<std::int32_t> left,
                                Vec<std::int32_t> right, Vec<std::int32_t> leaf_id,
                                Vec<Bool8> missing_left, Vec<std::int64_t> cat_offsets,
                                Vec<double> cat_values, Mat<std::int64_t> trees,
                                Vec<double> values, Vec<double> baseline) {
  // The code below works on bare data pointers, which a strided array would break. baseline needs
  // no such test, being read through its index operator.
  x.require_contiguous("x must be C-contiguous");
  const Nodes a{feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values};
  feature.require_contiguous("feature must be contiguous");
  threshold.require_contiguous("threshold must be contiguous");
  left.require_contiguous("left must be contiguous");
  right.require_contiguous("right must be contiguous");
  leaf_id.require_contiguous("leaf_id must be contiguous");
  missing_left.require_contiguous("missing_left must be contiguous");
  cat_offsets.require_contiguous("cat_offsets must be contiguous");
  cat_values.require_contiguous("cat_values must be contiguous");
  values.require_contiguous("values must be contiguous");
  trees.require_contiguous("trees must be C-contiguous");
  const std::uint64_t n_nodes = leaf_id.len;
  // members bounds node ranges by leaf_id's length alone, so the other node arrays must match it
  // before any pointer is shifted.
  require_len("feature", feature.len, n_nodes, "nodes of leaf_id");
  require_len("threshold", threshold.len, n_nodes, "nodes of leaf_id");
  require_len("left", left.len, n_nodes, "nodes of leaf_id");
  require_len("right", right.len, n_nodes, "nodes of leaf_id");
  require_len("missing_left", missing_left.len, n_nodes, "nodes of leaf_id");
  require_len("cat_offsets", cat_offsets.len, n_nodes + 1, "nodes of leaf_id plus one");

  const std::uint64_t n_rows = x.rows;
  const std::vector<Member> forest = members(a, trees, values.len, baseline.len, n_rows, x.cols);
  // checked_mul guards the product, so repeating it unchecked on the next line gives the same
  // number.
  Buffer<double> out = Buffer<double>::reserve(checked_mul(baseline.len, n_rows));
  out.set_length(baseline.len * n_rows);
  // An output that no tree names keeps its baseline.
  for (std::uint64_t k = 0; k < baseline.len; ++k)
    std::fill_n(out.data() + k * n_rows, n_rows, baseline[k]);
  // Rounds up: 5000 rows make 10 blocks, the last covering rows 4608 to 4999, and no rows make
  // none.
  const std::uint64_t n_blocks = (n_rows + kBlockRows - 1) / kBlockRows;
  auto block = [&](std::size_t b) {
    const std::uint64_t begin = b * kBlockRows;
    route_block(forest, x, values.data, begin, std::min(begin + kBlockRows, n_rows), out.data());
  };
  if (n_rows <= kSerialMaxRows) {
    for (std::uint64_t b = 0; b < n_blocks; ++b) block(b);
  } else {
    pool::parallel_for(n_blocks, block);
  }
  return {std::move(out), {baseline.len, n_rows}};
}

}  // namespace vardelmoss::routing
