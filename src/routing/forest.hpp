// Raw scores of a whole forest of constant-leaf trees in one call.
#pragma once

#include <cstdint>

#include "frame/kernel.hpp"

namespace vardelmoss::routing {

// The text up to the "--" line is the form from which CPython takes a built-in function's
// signature, so its name and parameters must stay in step with the declaration below and the blank
// line after the dashes must remain.
inline constexpr const char kPredictForestDoc[] =
    "predict_forest(x, feature, threshold, left, right, leaf_id, missing_left,\n"
    "               cat_offsets, cat_values, trees, values, baseline)\n"
    "--\n\n"
    "Raw scores of a forest of constant-leaf trees: a float64 array\n"
    "(n_outputs, n_rows) whose [k, r] is baseline[k] plus, tree after tree,\n"
    "values[trees[t, 1] + leaf] of every tree t with trees[t, 2] == k, where\n"
    "leaf is apply_tree's leaf id of row r of x in tree t. These are the\n"
    "additions of apply_tree and a gather per tree, in the same order, so the\n"
    "result is the same to the bit, whatever the number of threads.\n"
    "\n"
    "The node arrays are those of apply_tree for all the trees one after\n"
    "another: tree t owns nodes trees[t, 0] .. trees[t + 1, 0] - 1 (the last\n"
    "tree up to the end), numbers its children within itself, and owns the\n"
    "values trees[t, 1] .. trees[t + 1, 1] - 1 (the last tree up to the end);\n"
    "cat_offsets has one entry per node and a last one, and indexes cat_values\n"
    "across the forest.\n"
    "\n"
    "Rows go through all the trees a block at a time, while the block is in\n"
    "cache. The table of trees is tested before any row is routed; a descent\n"
    "fails as apply_tree's does, prefixed with \"tree t: \", and a leaf id\n"
    "must be below its tree's number of values. Blocks go to the pool on large\n"
    "inputs; a failure is the one of the lowest failing block.";

// The length of baseline sets the number of outputs. With 12 nodes, 7 values and trees rows (0, 0,
// 0) and (5, 3, 1), the second tree owns nodes 5 to 11 and values 3 to 6, and a row reaching its
// leaf 2 adds values[5] to output 1. Arrays other than baseline must be contiguous, and a layout,
// length or range that fails its test stops the call before a score is computed.
Array<double, 2> predict_forest(Mat<double> x, Vec<std::int32_t> feature,
                                Vec<double> threshold, Vec<std::int32_t> left,
                                Vec<std::int32_t> right, Vec<std::int32_t> leaf_id,
                                Vec<Bool8> missing_left, Vec<std::int64_t> cat_offsets,
                                Vec<double> cat_values, Mat<std::int64_t> trees,
                                Vec<double> values, Vec<double> baseline);

}  // namespace vardelmoss::routing
