"""Whole trees grown in one native call against the same grower taking one
step at a time (the native kernels called from Python), with constant and
with linear split scoring: the same nodes, gains, category sets and leaf
rows, bit for bit, and the calls' own checks."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
from vardelmoss._backend import Backend
from vardelmoss.growing import (BinnedData, GrowthOptions, RootStatistics, TreeGrower, TreeRows, grow_at_once,
                                grow_by_steps, grow_linear_at_once, split_groups)


@pytest.fixture(scope="module")
def data():
    """Numeric features of 255 and 6 bins and a categorical one of 300 codes
    (uint16 codes), missing values in each, and a target that keeps
    splitting several levels down."""
    rng = np.random.default_rng(11)
    n = 5000
    n_bins = np.array([255, 6, 300], np.int64)
    binned = np.stack([rng.integers(0, b + 1, n) for b in n_bins]).astype(np.uint16)
    effect = rng.normal(size=301)
    y = np.sin(binned[0] / 40.0) + 0.5 * (binned[1] == 6) + effect[binned[2]] + 0.3 * rng.normal(size=n)
    return BinnedData.with_codes(binned, n_bins, np.array([False, False, True]), 301, np.array([4, 7, 9])), y


SHAPES = {"depth-wise": (6, None), "best-first": (None, 23), "best-first-shallow": (3, 40), "stump": (1, None),
          "unsplittable": (0, None)}


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("hessian, sample, cost", [(False, False, 0.0), (True, True, 0.05)],
                         ids=["unit-all-rows", "hessian-sample-priced"])
def test_one_call_grows_the_stepwise_tree(data, shape, hessian, sample, cost):
    binned, y = data
    rng = np.random.default_rng(3)
    n = len(y)
    rows = np.sort(rng.choice(n, n * 3 // 4, replace=False)) if sample else np.arange(n, dtype=np.int64)
    grad = -(y - y.mean())
    hess = 0.2 + rng.random(n) if hessian else None
    be = Backend("native")
    opt = GrowthOptions(*shape, min_samples_leaf=15, l2=0.5, min_hessian=1e-3, cat_smooth=5.0,
                        min_data_per_group=10, max_cat_threshold=32)
    grown = []
    for grow in (grow_at_once, lambda g, r: grow_by_steps(g, r, len(rows))):
        grower = TreeGrower(be, binned, opt)
        grower.settings = dataclasses.replace(grower.settings, category_cost=cost)
        grown.append(grow(grower, TreeRows(be, binned, grad, hess, rows, grower.settings)))
    assert_same_tree(*grown, split=shape[0] != 0)
    if shape[0] != 0:  # the fixture reaches both sides of a missing value
        assert not all(grown[0].missing_left)


def assert_same_tree(once, steps, split):
    for name in ("feature", "bin", "missing_left", "left", "right", "leaf_id", "count"):
        assert getattr(once, name) == getattr(steps, name), name
    assert [g.hex() for g in once.gain] == [g.hex() for g in steps.gain]
    assert [None if c is None else c.tolist() for c in once.left_codes] == \
        [None if c is None else c.tolist() for c in steps.left_codes]
    assert [r.tolist() for r in once.leaf_rows] == [r.tolist() for r in steps.leaf_rows]
    if split:
        assert any(c is not None for c in once.left_codes)


@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("hessian, sample", [(False, False), (True, True)], ids=["unit-all-rows", "hessian-sample"])
def test_one_call_grows_the_stepwise_linear_tree(data, shape, hessian, sample):
    """Splits scored with linear children: numeric groups of several bins,
    the categorical feature's codes past its groups sharing the last, and,
    on all rows with unit hessians, a second tree whose root reuses the
    first's statistics and adds only the gradient's cells."""
    binned, y = data
    rng = np.random.default_rng(5)
    n = len(y)
    rows = np.sort(rng.choice(n, n * 3 // 4, replace=False)) if sample else np.arange(n, dtype=np.int64)
    z = rng.normal(size=(n, 3))
    hess = 0.2 + rng.random(n) if hessian else None
    be = Backend("native")
    opt = GrowthOptions(*shape, min_samples_leaf=15, l2=0.5, min_hessian=1e-3, cat_smooth=5.0,
                        min_data_per_group=10, max_cat_threshold=32, linear_split_bins=16, linear_dims=3,
                        linear_l2=(1.0, 0.5, 30.0))
    roots = [None, None] if hessian else [RootStatistics(), RootStatistics()]
    trees = []
    for slope in (1.0, -2.0):
        # The target's slope on z changes with the categorical feature.
        grad = -(y - y.mean()) + slope * z[:, 0] * (binned.binned[2] % 3)
        grown = []
        for grow, root in zip((lambda g, r: grow_linear_at_once(g, r, len(rows)),
                               lambda g, r: grow_by_steps(g, r, len(rows))), roots, strict=True):
            grower = TreeGrower(be, binned, opt)
            tree_rows = TreeRows(be, binned, grad, hess, rows, None, (split_groups(binned, 16), z), root)
            grown.append(grow(grower, tree_rows))
        assert_same_tree(*grown, split=False)
        trees.append(grown[0])
    if shape[0] not in (0, 1):  # the fixture reaches a categorical split and both sides of a missing value
        assert any(c is not None for t in trees for c in t.left_codes)
        assert not all(m for t in trees for m in t.missing_left)


def _arguments(binned, **changed):
    n = binned.shape[1]
    args = dict(codes=np.ascontiguousarray(binned.T.astype(np.uint8)), binned=binned, rows=np.arange(n, dtype=np.int64), grad=np.ones(n), hess=None,
                max_depth=3, max_leaf_nodes=-1, n_bins_per_feature=np.full(binned.shape[0], 7),
                min_samples_leaf=1, l2=0.0, min_hessian=0.0, categorical_mask=np.zeros(binned.shape[0], np.bool_),
                cat_smooth=1.0, min_data_per_group=1, max_cat_threshold=4, category_cost=0.0)
    args.update(changed)
    return list(args.values())


@pytest.mark.parametrize("changed, message", [
    (dict(max_depth=-2), "max_depth must be at least -1"),
    (dict(max_leaf_nodes=-5), "max_leaf_nodes must be at least -1"),
    (dict(codes=np.zeros((40, 2), np.uint8)), "is not the transpose of binned"),
    (dict(rows=np.array([0, 99], np.int64)), "99"),
    (dict(category_cost=np.nan), "category_cost must be finite"),
])
def test_refuses_bad_arguments(changed, message):
    binned = (np.arange(3 * 40).reshape(3, 40) % 7).astype(np.uint16)
    with pytest.raises(BaseException, match=message) as info:
        trainer.grow_tree(*_arguments(binned, **changed))
    assert type(info.value).__name__ == "KernelPanic"


def _linear_arguments(binned, **changed):
    n, f = binned.shape[1], binned.shape[0]
    z = np.zeros((n, 2))
    groups = np.ascontiguousarray(np.minimum(np.arange(8)[None, :].repeat(f, 0), 4), dtype=np.uint8)
    codes = np.ascontiguousarray(binned.T.astype(np.uint8))
    rows = np.arange(n, dtype=np.int64)
    group_starts = np.arange(f + 1) * 5  # 4 groups of values and the missing one
    (root,) = trainer.linear_histograms_rows(codes, rows, np.array([0]), np.array([n]), groups, group_starts, z,
                                             np.ones(n), None)
    args = dict(codes=codes, binned=binned, rows=rows, root=root, groups=groups, group_starts=group_starts, z=z,
                grad=np.ones(n), hess=None, categorical=np.zeros(f, np.bool_),
                n_bins_per_feature=np.full(f, 7), max_depth=3, max_leaf_nodes=-1, min_samples_leaf=1,
                min_hessian=0.0, l2=0.0, linear_l2=np.ones(2), min_linear_rows=6, cat_smooth=1.0, category_cost=0.0)
    args.update(changed)
    return list(args.values())


@pytest.mark.parametrize("changed, message", [
    (dict(max_depth=-2), "max_depth must be at least -1"),
    (dict(codes=np.zeros((40, 2), np.uint8)), "is not the transpose of binned"),
    (dict(group_starts=np.arange(3) * 5), r"group_starts has 3 entries, not one per feature and one more \(4\)"),
    (dict(n_bins_per_feature=np.full(2, 7)), r"n_bins_per_feature needs one entry per feature \(3\)"),
    (dict(group_starts=np.array([0, 5, 14, 19])), r"feature 1 has 8 groups of values, more than n_bins_per_feature"),
    (dict(root=None), "root is None, but the root may split"),
    (dict(rows=np.array([0, 99], np.int64)), "99"),
])
def test_linear_refuses_bad_arguments(changed, message):
    binned = (np.arange(3 * 40).reshape(3, 40) % 7).astype(np.uint16)
    with pytest.raises(BaseException, match=message) as info:
        trainer.grow_linear_tree(*_linear_arguments(binned, **changed))
    assert type(info.value).__name__ == "KernelPanic"
    # A root that may not split needs no histograms.
    trainer.grow_linear_tree(*_linear_arguments(binned, root=None, max_depth=0))
