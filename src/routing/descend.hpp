// The descent of rows through one flat tree, shared by apply_tree and the
// trainer's forest predictor: the arrays of a tree, the checked walk that
// defines every failure, and the compact table that the fast lockstep path
// routes through once every reachable node has passed its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/kernel.hpp"

namespace vardelmoss::routing::descend {

// Rows that descend in lockstep. A single descent is a chain of dependent
// loads (record -> x -> compare -> next record) with little for the core to
// overlap; interleaving independent rows fills that latency.
constexpr std::uint64_t kLanes = 8;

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

// ---------------------------------------------------------------------------
// The fast path. Before routing, the nodes that a descent can reach are
// copied, once per call, into a compact table in breadth-first order, each
// internal node's two children side by side. A step then reads one 16-byte
// record instead of five arrays, the right child is left + 1, leaves point
// to themselves, and since every reachable node has passed every test of a
// visit, the steps make none.

struct Node {
  // Numeric node: its threshold. Leaf: +inf, so every non-missing value
  // "goes left", to the leaf itself. Categorical node: a NaN whose payload
  // is the node's index in the caller's arrays, where its category set is
  // found (for a kBitset node, its set's index in Table::sets); the
  // comparison with it is unordered, like the one with a missing value, so
  // one rarely taken branch catches both.
  double threshold;
  // Internal node: the left child's record (the right one follows it).
  // Leaf: its own record.
  std::uint32_t left;
  // The column of x in the low bits, and the flags below. A leaf reads
  // column 0 (x has one, since the root is an internal node).
  std::uint32_t meta;
};
static_assert(sizeof(Node) == 16);

constexpr std::uint32_t kMissingLeft = 1u << 31;
constexpr std::uint32_t kCategorical = 1u << 30;
constexpr std::uint32_t kLeaf = 1u << 29;
// A categorical node whose codes are all whole numbers 0 .. 255: its NaN
// threshold's payload is the index of its set in Table::sets, where
// membership is one bit, looked up without a branch.
constexpr std::uint32_t kBitset = 1u << 28;
constexpr std::uint32_t kColumnMask = kBitset - 1;
constexpr std::uint64_t kSetWords = 4;  // 256 bits
constexpr std::uint64_t kQuietNaN = 0x7ff8000000000000;
constexpr std::uint64_t kPayloadMask = (std::uint64_t{1} << 51) - 1;

struct Table {
  std::vector<Node> nodes;
  // The caller's leaf id of each leaf record (unused for internal ones).
  std::vector<std::int32_t> ids;
  // The depth of the shallowest leaf: no descent ends in fewer steps, so
  // that many steps need no test for the end of a group.
  std::uint32_t sure_steps = 0;
  // kSetWords words per kBitset node's set of codes, after an empty set
  // (set 0) that the steps of other nodes read instead.
  std::vector<std::uint64_t> sets = std::vector<std::uint64_t>(kSetWords, 0);
};

// The leaf id that row r of x reaches, with every test of apply_tree made
// at the moment of its visit; throws Panic where a plain walk fails.
std::int64_t descend_checked(const Tree& t, const Matrix& x, std::uint64_t r);

// Fills `table` from the nodes a descent can reach, or returns false when
// some reachable node could fail a test of its visit or the links do not
// form a tree; such a tree takes descend_checked.
bool build_table(const Tree& t, std::uint64_t n_features, Table& table);

// The leaf ids of rows first .. first + count - 1 (count <= kLanes), routed
// in lockstep through a table that build_table accepted, into out[first + k].
void route_group(const Tree& t, const Table& table, const Matrix& x, std::uint64_t first,
                 std::uint64_t count, std::int64_t* out);

}  // namespace vardelmoss::routing::descend
