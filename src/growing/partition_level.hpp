// Routing the rows of every node of a tree level by its split, in one call.
#pragma once

#include <cstdint>
#include <utility>

#include "frame/kernel.hpp"

namespace vardelmoss::growing {

// Declares the call that splits all nodes of one tree level together, along with its user-facing
// help text. Arguments are parallel arrays indexed by node, and the result packs every node's two
// children into one array plus a left count per node.
inline constexpr const char kPartitionLevelDoc[] =
    "partition_level(binned, rows, starts, ends, features, bins, missing_bins,\n"
    "                missing_left, categorical, left_categories,\n"
    "                category_offsets)\n"
    "--\n\n"
    "partition_rows for several nodes at once. Node i's rows are\n"
    "rows[starts[i]:ends[i]]; it is split on feature features[i] by the\n"
    "numeric rule (code at most bins[i]) or, where categorical[i], by its left\n"
    "categories left_categories[category_offsets[i]:category_offsets[i + 1]];\n"
    "a code equal to missing_bins[i] goes left where missing_left[i], else\n"
    "right.\n"
    "\n"
    "Returns (out, n_left): out holds the nodes one after another in node\n"
    "order, each as its left rows then its right rows, both in the order of\n"
    "its rows; n_left[i] is node i's number of left rows. Each child is\n"
    "exactly partition_rows(binned, rows_i, ...) (with missing_left[i] for\n"
    "the missing bin's side), whatever the number of\n"
    "threads; nodes are spread over the threads when there are enough rows.\n"
    "\n"
    "Every argument is tested before any row is read: equal lengths, ranges\n"
    "inside rows, features inside binned, missing bins in 0..65535, category\n"
    "offsets non-decreasing inside left_categories. A failure inside a node\n"
    "(a row outside binned, or a categorical code above the missing bin) is\n"
    "reported for the lowest failing node i, prefixed with \"node i: \".";

// Output positions follow the running sum of node lengths, not starts, so gaps or overlaps between
// the input ranges do not matter. With starts {0, 5} and ends {3, 9} the lengths are 3 and 4, and
// node 1 begins at out[3]; if n_left[1] is 1, its left child is out[3:4] and its right out[4:7].
// An empty node takes no space and gets n_left 0, yet its feature and missing bin must still be
// valid. category_offsets needs n_nodes + 1 entries even when no node is categorical.
std::pair<Array<std::int64_t, 1>, Array<std::int64_t, 1>> partition_level(
    Mat<std::uint16_t> binned, Vec<std::int64_t> rows, Vec<std::int64_t> starts,
    Vec<std::int64_t> ends, Vec<std::int64_t> features, Vec<std::int64_t> bins,
    Vec<std::int64_t> missing_bins, Vec<Bool8> missing_left, Vec<Bool8> categorical,
    Vec<std::int64_t> left_categories, Vec<std::int64_t> category_offsets);

}  // namespace vardelmoss::growing
