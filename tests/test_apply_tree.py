"""apply_tree: per-row descents against the level-synchronous NumPy router,
the routing rules at their edges, and what a malformed tree does."""

from __future__ import annotations

import os

import numpy as np
import pytest

import vardelmoss_native as vm
from conftest import panic_type, run_with_threads
from vardelmoss_ref.routing import apply_tree as reference

ARGS = ("feature", "threshold", "left", "right", "leaf_id", "missing_left", "cat_offsets", "cat_values")


def build(nodes):
    """Flat tree arrays from a node list. Each node is ("leaf", id),
    ("num", feature, threshold, left, right, missing_left) or
    ("cat", feature, codes, left, right, missing_left)."""
    t = {"feature": [], "threshold": [], "left": [], "right": [], "leaf_id": [], "missing_left": []}
    offsets, values = [0], []
    for node in nodes:
        if node[0] == "leaf":
            fields = (0, 0.0, 0, 0, node[1], False)
        else:
            kind, f, rule, lo, hi, miss = node
            fields = (f, rule if kind == "num" else 0.0, lo, hi, -1, miss)
            if kind == "cat":
                values += list(rule)
        for key, value in zip(t, fields):
            t[key].append(value)
        offsets.append(len(values))
    return {
        "feature": np.array(t["feature"], np.int32),
        "threshold": np.array(t["threshold"], np.float64),
        "left": np.array(t["left"], np.int32),
        "right": np.array(t["right"], np.int32),
        "leaf_id": np.array(t["leaf_id"], np.int32),
        "missing_left": np.array(t["missing_left"], bool),
        "cat_offsets": np.array(offsets, np.int64),
        "cat_values": np.array(values, np.float64),
    }


def route(x, tree):
    return vm.apply_tree(np.asarray(x, np.float64), **tree)


def random_tree(rng, n_internal, n_features, categorical=0.3):
    """A random tree whose nodes are numbered in random order (children may
    come before their parent), with numeric and categorical nodes."""
    n_nodes = 2 * n_internal + 1
    order = np.concatenate([[0], 1 + rng.permutation(n_nodes - 1)])  # root stays node 0
    nodes = [None] * n_nodes
    open_slots, next_pos, leaf_ids = [0], 1, iter(rng.permutation(n_internal + 1) * 3)
    for _ in range(n_internal):
        slot = open_slots.pop(rng.integers(len(open_slots)))
        lo, hi = next_pos, next_pos + 1
        next_pos += 2
        f = int(rng.integers(n_features))
        miss = bool(rng.integers(2))
        if rng.random() < categorical:
            codes = rng.choice(8, size=rng.integers(1, 5), replace=False).astype(float)
            nodes[order[slot]] = ("cat", f, codes, order[lo], order[hi], miss)
        else:
            nodes[order[slot]] = ("num", f, float(rng.integers(0, 8)) - 0.5 * rng.integers(2), order[lo], order[hi], miss)
        open_slots += [lo, hi]
    for slot in open_slots:
        nodes[order[slot]] = ("leaf", int(next(leaf_ids)))
    return build(nodes)


def random_x(rng, n_rows, n_features):
    x = rng.integers(-1, 9, size=(n_rows, n_features)).astype(np.float64)
    x[rng.random(x.shape) < 0.3] += 0.5
    x[rng.random(x.shape) < 0.1] = np.nan
    x[rng.random(x.shape) < 0.03] = np.inf
    x[rng.random(x.shape) < 0.03] = -np.inf
    x[rng.random(x.shape) < 0.05] = -0.0
    return x


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("n_rows", [1, 13, 2000])
def test_matches_router(seed, n_rows):
    rng = np.random.default_rng(seed)
    n_features = int(rng.integers(1, 6))
    tree = random_tree(rng, int(rng.integers(1, 40)), n_features, categorical=[0.0, 0.4][seed % 2])
    x = random_x(rng, n_rows, n_features)
    np.testing.assert_array_equal(route(x, tree), reference(x, **tree))


def test_wide_rows_match_router():
    # Rows wider than the prefetcher fetches whole.
    rng = np.random.default_rng(7)
    tree = random_tree(rng, 50, 200)
    x = random_x(rng, 3000, 200)
    np.testing.assert_array_equal(route(x, tree), reference(x, **tree))


@pytest.mark.parametrize("unused", [0, 40], ids=["too-many-copies", "copied"])
def test_shared_subtrees_route_like_a_tree(unused):
    # Node i sends both sides to node i + 1. Unfolded into a tree, as the
    # routing table is, that makes 31 nodes: more than the arrays' length
    # unless unused nodes pad it, and then the plain walk takes over.
    nodes = [("num", i % 2, 0.5 * i, i + 1, i + 1, bool(i % 2)) for i in range(3)]
    nodes.append(("cat", 0, [1.0, 2.0], 4, 5, False))
    nodes += [("leaf", 3), ("leaf", 4)] + [("leaf", 9)] * unused
    tree = build(nodes)
    x = random_x(np.random.default_rng(unused), 500, 2)
    out = route(x, tree)
    np.testing.assert_array_equal(out, reference(x, **tree))
    assert set(out.tolist()) == {3, 4}


# A numeric root on column 0 at threshold 1.5: leaf 10 left, leaf 20 right.
def stump(threshold=1.5, missing_left=True):
    return build([("num", 0, threshold, 1, 2, missing_left), ("leaf", 10), ("leaf", 20)])


@pytest.mark.parametrize(
    "threshold, values, expected",
    [
        (1.5, [1.5, np.nextafter(1.5, 2), -0.0, np.inf, -np.inf], [10, 20, 10, 20, 10]),
        (0.0, [-0.0, 0.0, 5e-324, -5e-324], [10, 10, 20, 10]),
        (np.inf, [np.inf, 1e308, -np.inf], [10, 10, 10]),
        (-np.inf, [-np.inf, -1e308], [10, 20]),
        (np.nan, [np.inf, -np.inf, 0.0], [20, 20, 20]),
    ],
    ids=["equal-goes-left", "signed-zero", "inf-threshold", "minus-inf-threshold", "nan-threshold"],
)
def test_numeric_threshold(threshold, values, expected):
    assert route(np.array(values)[:, None], stump(threshold)).tolist() == expected


@pytest.mark.parametrize("missing_left, expected", [(True, 10), (False, 20)])
def test_nan_follows_missing_left_at_both_node_kinds(missing_left, expected):
    numeric = stump(threshold=np.nan, missing_left=missing_left)
    categorical = build([("cat", 0, [np.nan, 1.0], 1, 2, missing_left), ("leaf", 10), ("leaf", 20)])
    nans = np.array([[np.nan], [-np.nan], [np.float64(np.frombuffer(b"\x01\x00\x00\x00\x00\x00\xf8\x7f", np.float64)[0])]])
    for tree in (numeric, categorical):
        assert route(nans, tree).tolist() == [expected] * 3


# Sets of whole numbers 0 .. 255 are looked up as bits, others searched.
@pytest.mark.parametrize("codes", [
    [3.0, 0.0, np.inf], [3.0, 0.0], [255.0, 0.0, 64.0, 63.0], [-1.0, 3.0], [256.0, 3.0], [2.5, 3.0], [-0.0, 128.0],
], ids=["inf", "small", "word-edges", "minus-one", "past-255", "fraction", "minus-zero"])
def test_categorical_membership_is_float_equality(codes):
    tree = build([("cat", 1, codes, 1, 2, False), ("leaf", 10), ("leaf", 20)])
    col = [3.0, 3.5, 0.0, -0.0, -3.0, 7.0, np.inf, -np.inf, 3.0000000000000004, 255.0, 256.0, 63.0, 64.0, 65.0,
           -1.0, 2.5, 1e300, 128.0, 127.99999999999999]
    x = np.column_stack([np.full(len(col), 99.0), col])
    assert route(x, tree).tolist() == [10 if any(v == c for c in codes) else 20 for v in col]


def test_no_rows_reads_no_tree():
    empty = {k: v[:0] for k, v in build([("leaf", 0)]).items()}
    out = route(np.zeros((0, 3)), empty)
    assert out.dtype == np.int64 and out.shape == (0,)


def test_one_leaf_needs_no_columns():
    tree = build([("leaf", 7)])
    assert route(np.zeros((5, 0)), tree).tolist() == [7] * 5
    # Leaves ignore their other fields; ids are widened, not reinterpreted.
    tree["feature"][:] = -9
    tree["leaf_id"][:] = 2**31 - 1
    assert route(np.zeros((20, 0)), tree).tolist() == [2**31 - 1] * 20


def test_leaf_fields_are_never_read():
    # Leaf 2 has a junk feature, children and a category range far past
    # cat_values; enough rows to take every path of the kernel.
    tree = build([("cat", 0, [1.0], 1, 2, True), ("leaf", 5), ("leaf", 6)])
    tree["feature"][1:] = [-4, 10**6]
    tree["left"][1:] = tree["right"][1:] = -1
    tree["cat_offsets"][-1] = 10**12
    x = np.array([[1.0], [2.0], [np.nan]] * 7000)
    assert route(x, tree).tolist() == [5, 6, 5] * 7000


# --- malformed trees ----------------------------------------------------------

# Column 0 decides at the root: 0.0 goes to node 1, 2.0 to node 2.
def broken(**changes):
    tree = build([("num", 0, 1.0, 1, 2, True), ("leaf", 0), ("num", 1, 1.0, 3, 4, False), ("leaf", 1), ("leaf", 2)])
    for key, value in changes.items():
        tree[key] = value(tree[key]) if callable(value) else value
    return tree


def set_at(i, value):
    def change(a):
        a = a.copy()
        a[i] = value
        return a
    return change


@pytest.mark.parametrize(
    "tree, row, message",
    [
        (broken(leaf_id=lambda a: a[:0]), [0.0, 0.0], "index 0 is not below the length 0 of leaf_id"),
        (broken(right=set_at(0, -1)), [2.0, 0.0], "right child -1 of node 0 is not below the length 5 of leaf_id"),
        (broken(left=set_at(2, 5)), [2.0, 0.0], "left child 5 of node 2 is not below the length 5 of leaf_id"),
        (broken(feature=set_at(2, 2)), [2.0, 0.0], "feature 2 of node 2 is not below the 2 columns of X"),
        (broken(feature=set_at(2, -1)), [2.0, 0.0], "feature -1 of node 2 is not below the 2 columns of X"),
        (broken(feature=lambda a: a[:2]), [2.0, 0.0], "index 2 is not below the length 2 of feature"),
        (broken(threshold=lambda a: a[:2]), [2.0, 0.0], "index 2 is not below the length 2 of threshold"),
        (broken(right=lambda a: a[:2]), [2.0, 2.0], "index 2 is not below the length 2 of right"),
        (broken(missing_left=lambda a: a[:2]), [2.0, np.nan], "index 2 is not below the length 2 of missing_left"),
        (broken(cat_offsets=lambda a: a[:3]), [2.0, 0.0], "index 3 is not below the length 3 of cat_offsets"),
        (
            broken(cat_offsets=lambda a: np.array([0, 0, 0, 2, 2, 2]), cat_values=np.array([1.0])),
            [2.0, 0.0],
            "range end 2 exceeds the length 1 of cat_values",
        ),
        (broken(cat_offsets=set_at(3, -1)), [2.0, 0.0], "range end 18446744073709551615 exceeds the length 0"),
    ],
    ids=[
        "empty-tree", "negative-child", "child-past-end", "feature-past-columns", "negative-feature",
        "no-feature-entry", "no-threshold-entry", "no-right-entry", "no-missing_left-entry",
        "no-next-offset", "set-past-values", "negative-offset-end",
    ],
)
def test_visited_defects_fail(tree, row, message):
    with pytest.raises(panic_type(), match=message):
        route([[0.0, 0.0], row], tree)


@pytest.mark.parametrize(
    "tree, row",
    [
        # The tests a visit makes depend on the value: a NaN reads neither the
        # category set nor the threshold, a numeric value not missing_left,
        # and only the child on the side taken is read.
        (broken(threshold=lambda a: a[:2], cat_offsets=lambda a: a[:2]), [2.0, np.nan]),
        (broken(missing_left=lambda a: a[:2]), [2.0, 2.0]),
        (broken(left=lambda a: a[:2]), [2.0, 2.0]),
        # Defects beyond node 2 are never reached from column-0 values < 1.
        (broken(right=set_at(2, -7), feature=set_at(2, 99), cat_offsets=set_at(3, 10**9)), [0.0, 0.0]),
    ],
    ids=["nan-reads-no-rule", "number-reads-no-missing-rule", "right-side-only", "unvisited-subtree"],
)
def test_unvisited_defects_do_not_fail(tree, row):
    route([[0.0, 0.0], row], tree)


def test_first_failing_read_of_a_visit_is_reported():
    # Node 2 lacks both its feature and its threshold entry: the feature is
    # read first.
    tree = broken(feature=lambda a: a[:2], threshold=lambda a: a[:2])
    with pytest.raises(panic_type(), match="length 2 of feature"):
        route([[2.0, 0.0]], tree)


@pytest.mark.parametrize("n_rows", [40, 20000])
def test_cycle_fails_at_the_first_row_that_loops(n_rows):
    # Node 2 sends values above 1.0 back to the root: a loop of two nodes.
    tree = broken(right=set_at(2, 0))
    x = np.zeros((n_rows, 2))
    x[n_rows - 30, :] = 2.0  # the first row that loops ...
    x[n_rows - 3, :] = 2.0  # ... and a later one, in the same group of rows
    with pytest.raises(panic_type(), match=f"row {n_rows - 30} reached no leaf after 5 steps"):
        route(x, tree)
    x[:, 1] = 0.0  # both rows now leave node 2 to the left
    assert route(x, tree)[n_rows - 30] == 1


def test_self_loop_fails():
    tree = build([("num", 0, 1.0, 0, 0, True)])
    with pytest.raises(panic_type(), match="row 0 reached no leaf after 1 steps"):
        route([[0.0]], tree)


# --- layout -------------------------------------------------------------------

def strided(a):
    doubled = np.repeat(a, 2, axis=0)
    return doubled[::2]


@pytest.mark.parametrize("name", ["x", *ARGS])
def test_layout_is_tested_in_parameter_order(name):
    tree = build([("cat", 0, [1.0, 2.0], 1, 2, True), ("leaf", 0), ("leaf", 1)])
    args = {"x": np.zeros((3, 2)), **tree}
    later = list(args)[list(args).index(name) + 1:]
    args[name] = strided(args[name])
    for other in later:  # later defects do not mask the first
        args[other] = strided(args[other])
    message = ("X" if name == "x" else name) + " must be C-contiguous"
    with pytest.raises(panic_type(), match=f"^{message}$"):
        vm.apply_tree(**args)


def test_one_element_views_and_transposed_x():
    tree = build([("leaf", 4)])
    tree = {k: v[::-1] for k, v in tree.items()}  # every array has one element, except cat_offsets
    tree["cat_offsets"] = np.zeros(1, np.int64)
    assert vm.apply_tree(np.zeros((3, 1)), **tree).tolist() == [4] * 3
    with pytest.raises(panic_type(), match="^X must be C-contiguous$"):
        vm.apply_tree(np.zeros((3, 2)).T, **tree)


# --- threads ------------------------------------------------------------------

THREADED = """
import hashlib, sys
import numpy as np, vardelmoss_native as vm
sys.path.insert(0, TESTS_DIR)
from test_apply_tree import random_tree, random_x
from vardelmoss_ref.routing import apply_tree as reference
rng = np.random.default_rng(11)
tree = random_tree(rng, 60, 4)
x = random_x(rng, 24577, 4)
for n in (8191, 8192, 8193, 16383, 16384, 16385, 24577):
    out = vm.apply_tree(x[:n], **tree)
    assert np.array_equal(out, reference(x[:n], **tree))
    print(n, hashlib.sha256(out.tobytes()).hexdigest())
"""


def test_chunk_boundaries_equal_across_thread_counts():
    code = THREADED.replace("TESTS_DIR", repr(os.path.dirname(os.path.abspath(__file__))))
    results = {threads: run_with_threads(code, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
