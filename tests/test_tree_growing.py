"""The training road end to end: whole trees grown node by node, once with
the NumPy references and once with the module (build_histograms, then
find_best_split, then partition_rows), must agree at every node: the same
rows in the same order, bit-identical histograms and the same split."""

from __future__ import annotations

import numpy as np
import pytest

import vardelmoss_native as vm
from conftest import assert_bitwise, same_split
from vardelmoss_ref import histograms, partition, split


class Reference:
    build_histograms = staticmethod(histograms.build_histograms)
    find_best_split = staticmethod(split.find_best_split)
    partition_rows = staticmethod(partition.partition_rows)


# numeric features: 255, 17 and 2 regular bins; categorical: 12, 40 and 5 codes
N_BINS = np.array([255, 17, 2, 12, 40, 5], dtype=np.int64)
CATEGORICAL = np.array([False, False, False, True, True, True])
MAX_DEPTH = 6


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(2024)
    n_rows = 6000
    binned = np.empty((len(N_BINS), n_rows), dtype=np.uint16)
    for f, nb in enumerate(N_BINS):
        binned[f] = rng.integers(0, nb, size=n_rows)
        missing = rng.random(n_rows) < 0.08
        binned[f, missing] = nb  # the feature's missing code
    # A target with numeric, categorical and missing-value structure, so the
    # tree keeps finding splits several levels down.
    effect = rng.normal(size=int(N_BINS.max()) + 1)
    y = (
        np.where(binned[0] > 120, 1.5, -1.0)
        + 0.8 * (binned[1] % 3 == 0)
        + effect[binned[3]]
        + 0.7 * effect[binned[4]]
        + np.where(binned[2] == N_BINS[2], 2.0, 0.0)
        + 0.3 * rng.normal(size=n_rows)
    )
    grad = -(y - y.mean())
    hess = 0.5 + rng.random(n_rows)
    return binned, grad, hess


PARAMS = dict(min_samples_leaf=60, l2=1.0, cat_smooth=5.0, min_data_per_group=20, max_cat_threshold=8)


def grow(impl, binned, grad, hess, **params):
    """Breadth-first growth; returns one record per node:
    (depth, rows, hist, split)."""
    n_bins_max = int(N_BINS.max()) + 1
    nodes = []
    queue = [(np.arange(binned.shape[1], dtype=np.int64), 0)]
    while queue:
        rows, depth = queue.pop(0)
        hist = impl.build_histograms(binned, rows, grad, hess, n_bins_max)
        best = None
        if depth < MAX_DEPTH:
            best = impl.find_best_split(
                hist,
                N_BINS,
                params["min_samples_leaf"],
                params["l2"],
                CATEGORICAL,
                params["cat_smooth"],
                params["min_data_per_group"],
                params["max_cat_threshold"],
            )
        nodes.append((depth, rows, hist, best))
        if best is None:
            continue
        feature, bin_, _, n_left, n_right, cats = best
        left_categories = None if cats is None else np.asarray(cats, dtype=np.int64)
        left, right = impl.partition_rows(binned, rows, feature, bin_, left_categories, int(N_BINS[feature]))
        # The routing agrees with the statistics the split was chosen from.
        assert (len(left), len(right)) == (n_left, n_right)
        queue += [(left, depth + 1), (right, depth + 1)]
    return nodes


@pytest.fixture(scope="module")
def trees(dataset):
    binned, grad, hess = dataset
    return grow(Reference, binned, grad, hess, **PARAMS), grow(vm, binned, grad, hess, **PARAMS)


def test_every_node_matches(trees):
    want, got = trees
    assert len(got) == len(want)
    for (d1, rows1, hist1, split1), (d2, rows2, hist2, split2) in zip(got, want, strict=True):
        assert d1 == d2
        np.testing.assert_array_equal(rows1, rows2)
        assert_bitwise(hist1, hist2)
        assert same_split(split1, split2), (split1, split2)


def test_the_tree_exercises_the_interesting_paths(trees, dataset):
    _, nodes = trees
    binned = dataset[0]
    splits = [s for _, _, _, s in nodes if s is not None]
    assert max(d for d, _, _, _ in nodes) >= 4
    assert any(s[5] is None for s in splits) and any(s[5] is not None for s in splits)
    # Missing values reach split nodes on the split feature.
    assert any(
        np.any(binned[s[0], rows] == N_BINS[s[0]]) for _, rows, _, s in nodes if s is not None
    )
    # min_samples_leaf bites: some node would split differently without it.
    differs = 0
    for _, _, hist, s in nodes:
        loose = vm.find_best_split(hist, N_BINS, 1, 1.0, CATEGORICAL, 5.0, 20, 8)
        differs += loose != s
    assert differs > 0
