// Routing the rows of a raw feature matrix through one tree to leaf ids.
#pragma once

#include <cstdint>

#include "frame/kernel.hpp"

namespace vardelmoss::routing {

inline constexpr const char kApplyTreeDoc[] =
    "apply_tree(x, feature, threshold, left, right, leaf_id, missing_left, "
    "cat_offsets, cat_values)\n--\n\n"
    "Route one tree natively: return the leaf id of every row of the raw\n"
    "feature matrix X.\n"
    "\n"
    "Replaces the level-synchronous NumPy router of Tree.apply (a Python loop\n"
    "over the depth of the tree plus, per level, an np.unique loop over the\n"
    "categorical nodes) by one parallel pass of independent root-to-leaf\n"
    "descents, one per row, over the flat tree arrays.\n"
    "\n"
    "Measurements showed routing to be most of the prediction time and the\n"
    "part that scales worst, which is why it is compiled; leaf outputs stay\n"
    "in NumPy or predict_linear.\n"
    "\n"
    "Categorical nodes are given as a CSR over node order: cat_offsets has\n"
    "n_nodes + 1 entries and cat_values[cat_offsets[i]:cat_offsets[i+1]]\n"
    "holds node i's left category codes, empty for numeric nodes and leaves.\n"
    "\n"
    "The result is index-exact with the NumPy path (int64 leaf ids).";

// Element r of the result is the leaf_id of the leaf that row r of x
// reaches. A node is a leaf when its leaf_id is >= 0. At an internal node a
// NaN goes where missing_left says; otherwise a node with a non-empty
// category set sends the value left when it equals one of its codes, and a
// numeric node sends it left when value <= threshold.
//
// Only what a descent visits is tested, when it is visited, in the order
// the fields are read; an internal node whose feature is not a column of x
// and a descent still going after n_nodes steps (a cycle) fail as well.
// Up to 16383 rows run on the calling thread, larger inputs in 8192-row
// chunks on the pool.
Array<std::int64_t, 1> apply_tree(Mat<double> x, Vec<std::int32_t> feature,
                                  Vec<double> threshold, Vec<std::int32_t> left,
                                  Vec<std::int32_t> right,
                                  Vec<std::int32_t> leaf_id,
                                  Vec<Bool8> missing_left,
                                  Vec<std::int64_t> cat_offsets,
                                  Vec<double> cat_values);

}  // namespace vardelmoss::routing
