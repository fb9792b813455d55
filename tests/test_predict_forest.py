"""predict_forest (the internal _vardelmoss_trainer module): raw scores bit
for bit those of apply_tree and one addition per tree in order (and of the
NumPy reference), at every thread count, and its failures."""

from __future__ import annotations

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
import vardelmoss_native as vm
from conftest import run_with_threads, same_bits
from test_apply_tree import ARGS, build, random_tree, random_x
from vardelmoss_ref.routing import predict_forest as reference


def pack(trees, values, outputs):
    """The kernel's arguments for a forest of apply_tree trees."""
    first_node = np.cumsum([0] + [len(t["leaf_id"]) for t in trees])[:-1]
    first_value = np.cumsum([0] + [len(v) for v in values])[:-1]
    cat_base = np.cumsum([0] + [len(t["cat_values"]) for t in trees])
    joined = {name: np.concatenate([np.empty(0, trees[0][name].dtype if trees else np.float64)] +
                                   [t[name] for t in trees]) for name in ARGS if name != "cat_offsets"}
    joined["feature"], joined["left"], joined["right"], joined["leaf_id"] = (
        joined[k].astype(np.int32) for k in ("feature", "left", "right", "leaf_id"))
    joined["missing_left"] = joined["missing_left"].astype(bool)
    joined["cat_offsets"] = np.concatenate([t["cat_offsets"][:-1] + b for t, b in zip(trees, cat_base)]
                                           + [cat_base[-1:]]).astype(np.int64)
    table = np.column_stack((first_node, first_value, outputs)).astype(np.int64).reshape(-1, 3)
    return [joined[name] for name in ARGS] + [table, np.concatenate([np.empty(0)] + list(values))]


def per_tree(x, trees, values, outputs, baseline):
    raw = np.tile(baseline[:, None], (1, len(x)))
    for tree, v, k in zip(trees, values, outputs):
        raw[k] += v[vm.apply_tree(x, **tree)]
    return raw


def random_forest(rng, n_trees, n_features, n_outputs):
    trees = [random_tree(rng, int(rng.integers(0, 30)), n_features, categorical=0.3) for _ in range(n_trees)]
    values = [rng.standard_normal(3 * len(t["leaf_id"])) for t in trees]
    outputs = np.arange(n_trees) % n_outputs
    return trees, values, outputs, rng.standard_normal(n_outputs)


@pytest.mark.parametrize("n_rows", [0, 1, 7, 511, 512, 513, 4096, 4097, 20_000])
@pytest.mark.parametrize("n_outputs", [1, 3])
def test_matches_per_tree_additions_and_reference(n_rows, n_outputs):
    rng = np.random.default_rng(n_rows + n_outputs)
    trees, values, outputs, baseline = random_forest(rng, 12, 5, n_outputs)
    x = random_x(rng, n_rows, 5)
    got = trainer.predict_forest(x, *pack(trees, values, outputs), baseline)
    assert got.shape == (n_outputs, n_rows)
    assert same_bits(got, per_tree(x, trees, values, outputs, baseline))
    if n_rows <= 4096:
        assert same_bits(got, reference(x, *pack(trees, values, outputs), baseline))


def test_trees_that_are_one_leaf_need_no_columns():
    trees = [build([("leaf", 1)]), build([("leaf", 0)])]
    values = [np.array([5.0, 2.0]), np.array([0.25])]
    got = trainer.predict_forest(np.empty((3, 0)), *pack(trees, values, [0, 0]), np.array([1.0]))
    assert same_bits(got, np.full((1, 3), 3.25))
    # No trees at all: the baseline.
    empty = trainer.predict_forest(np.zeros((2, 4)), *pack([], [], []), np.array([1.5, -2.0]))
    assert same_bits(empty, np.array([[1.5, 1.5], [-2.0, -2.0]]))


def test_descent_failure_names_its_tree():
    # Tree 1's root reads column 7 of a 2-column x: apply_tree's failure, prefixed.
    ok = build([("num", 0, 0.5, 1, 2, True), ("leaf", 0), ("leaf", 1)])
    bad = build([("num", 7, 0.5, 1, 2, True), ("leaf", 0), ("leaf", 1)])
    x = np.zeros((3, 2))
    with pytest.raises(BaseException) as single:
        vm.apply_tree(x, **bad)
    with pytest.raises(type(trainer_panic()), match="^tree 1: ") as forest:
        trainer.predict_forest(x, *pack([ok, bad], [np.ones(2), np.ones(2)], [0, 0]), np.zeros(1))
    assert str(forest.value) == f"tree 1: {single.value}"


def trainer_panic() -> BaseException:
    try:
        trainer.predict_forest(np.zeros((2, 2)).T, *pack([], [], []), np.zeros(1))
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return exc
    raise AssertionError("a transposed x was accepted")


@pytest.mark.parametrize("change, message", [
    (lambda a: a.__setitem__(8, np.array([[0, 0, 0], [0, 2, 0]])), r"tree 0: its nodes 0 \.\. 0 are not a non-empty range inside the 3 nodes"),
    (lambda a: a.__setitem__(8, np.array([[4, 0, 0]])), r"tree 0: its nodes 4 \.\. 3 .*"),
    (lambda a: a.__setitem__(8, np.array([[0, 3, 0]])), r"tree 0: its values 3 \.\. 2 are not a range inside the 2 values"),
    (lambda a: a.__setitem__(8, np.array([[0, 0, 1]])), r"tree 0: output 1 is not below the 1 outputs of baseline"),
    (lambda a: a.__setitem__(8, np.zeros((1, 2), np.int64)), r"trees must have 3 columns .*"),
    (lambda a: a.__setitem__(9, np.ones(1)), r"tree 0: index out of range: index 1 is not below the length 1 of the tree's values"),
    (lambda a: a.__setitem__(1, np.zeros(2)), r"threshold has length 2, not the 3 nodes of leaf_id"),
    (lambda a: a.__setitem__(6, np.zeros(3, np.int64)), r"cat_offsets has length 3, not the 4 nodes of leaf_id plus one"),
], ids=["empty-tree", "nodes-past-end", "values-backwards", "output", "columns", "leaf-past-values", "threshold",
        "cat-offsets"])
def test_refused_forests(change, message):
    tree = build([("num", 0, 0.5, 1, 2, True), ("leaf", 0), ("leaf", 1)])
    args = pack([tree], [np.ones(2)], [0])
    change(args)
    with pytest.raises(type(trainer_panic()), match=f"^{message}$"):
        trainer.predict_forest(np.array([[0.0], [1.0]]), *args, np.zeros(1))


def test_cycle_fails_instead_of_hanging():
    cyclic = build([("num", 0, 0.5, 1, 1, True), ("num", 0, 0.5, 0, 0, True)])
    with pytest.raises(type(trainer_panic()), match="^tree 0: row 0 reached no leaf after 2 steps"):
        trainer.predict_forest(np.zeros((1, 1)), *pack([cyclic], [np.ones(1)], [0]), np.zeros(1))


THREADED = """
import hashlib, sys
import numpy as np
sys.path.insert(0, "tests")
import _vardelmoss_trainer as trainer
from test_predict_forest import pack, random_forest
from test_apply_tree import random_x
rng = np.random.default_rng(11)
trees, values, outputs, baseline = random_forest(rng, 20, 6, 2)
x = random_x(rng, 30_000, 6)
args = pack(trees, values, outputs)
print(hashlib.sha256(trainer.predict_forest(x, *args, baseline).tobytes()).hexdigest())
# Too few columns for some trees: whatever thread meets which block first,
# the failure reported is the lowest failing block's.
try:
    trainer.predict_forest(np.ascontiguousarray(x[:, :2]), *args, baseline)
except BaseException as e:
    print(type(e).__name__, e)
"""


def test_same_bits_at_every_thread_count():
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    assert results[1].splitlines()[1].startswith("KernelPanic tree ")
