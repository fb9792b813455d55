"""Splits scored with linear children: the trainer's linear_histograms_rows
and find_linear_splits bit for bit against their NumPy references at every
thread count, the gain against a ridge fit of the children's rows, their
failures, and what the scoring learns that constant children cannot."""

from __future__ import annotations

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
from conftest import assert_bitwise, run_with_threads
from vardelmoss import VardelmossRegressor
from vardelmoss.growing import RootStatistics
from vardelmoss.linear_splits import SplitGroups
from vardelmoss_ref.histograms import linear_gradient_histograms_rows as ref_gradient_histograms
from vardelmoss_ref.histograms import linear_histograms_rows as ref_histograms
from vardelmoss_ref.linear_split import find_linear_splits as ref_splits
from vardelmoss_ref.linear_split import find_linear_splits_of_difference as ref_difference

N_BINS_MAX = 24  # 23 value codes at most, then the missing code


def make_rows(n=3000, n_features=5, d=2, seed=0, categorical=(3,), missing=0.1, groups_per_feature=6):
    """Row-major codes (the missing bin is each feature's n_bins), their
    groups, z, grad and hess."""
    rng = np.random.default_rng(seed)
    n_bins = rng.integers(2, N_BINS_MAX, n_features)
    n_bins[0] = N_BINS_MAX - 1
    codes = (rng.random((n, n_features)) * n_bins).astype(np.uint8)
    codes[rng.random((n, n_features)) < missing] = 0
    codes = np.where(rng.random((n, n_features)) < missing, n_bins, codes).astype(np.uint8)
    mask = np.isin(np.arange(n_features), categorical)
    groups = SplitGroups.of(n_bins, mask, N_BINS_MAX, groups_per_feature)
    z = rng.standard_normal((n, d))
    z[rng.random((n, d)) < 0.05] = -0.0
    grad, hess = rng.standard_normal(n), rng.random(n) + 0.1
    grad[:7] = 0.0
    return codes, groups, z, grad, hess


def level(n, n_nodes, seed=1):
    """A shuffled row array and node ranges, some empty, one overlapping the others."""
    rng = np.random.default_rng(seed)
    rows = rng.permutation(n).astype(np.int64)
    cuts = np.sort(rng.integers(0, n, n_nodes - 1))
    starts, ends = np.concatenate(([0], cuts)), np.concatenate((cuts, [n]))
    starts[-1] = 0  # the last node: every row
    return rows, starts.astype(np.int64), ends.astype(np.int64)


def trainer_panic() -> type[BaseException]:
    try:
        trainer.linear_histograms_rows(np.zeros((2, 2), np.uint8).T, *[np.zeros(0, np.int64)] * 3,
                                       np.zeros((2, 1), np.uint8), np.arange(3), np.zeros((0, 1)), np.zeros(0), None)
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return type(exc)
    raise AssertionError("non-contiguous codes were accepted")


def linear_args(codes, groups, z, grad, hess, rows, starts, ends):
    return codes, rows, starts, ends, groups.groups, groups.starts, z, grad, hess


# d up to 16 takes the register path on x86 (one vector of AVX-512 at 8,
# one that fills no vector, its widest at 16); 17 the plain one.
@pytest.mark.parametrize("d, unit_hessian, categorical", [(1, False, ()), (3, False, (1, 3)), (2, True, (0,)),
                                                          (5, True, ()), (8, False, (1,)), (11, False, ()),
                                                          (16, True, (2,)), (17, False, ())])
def test_linear_histograms_match_reference(d, unit_hessian, categorical):
    codes, groups, z, grad, hess = make_rows(d=d, categorical=categorical)
    hess = None if unit_hessian else hess
    rows, starts, ends = level(len(codes), 6)
    starts[1] = ends[1]  # an empty node
    args = linear_args(codes, groups, z, grad, hess, rows, starts, ends)
    got, want = trainer.linear_histograms_rows(*args), ref_histograms(*args)
    assert len(got) == len(want) == 6
    for g, w in zip(got, want, strict=True):
        assert g.shape == (groups.starts[-1], 3 + 2 * d + d * (d + 1) // 2)
        assert_bitwise(g, w)
    # Every row counts once per feature, in that feature's slots, and the
    # empty node is all +0.0.
    assert np.add.reduceat(got[-1][:, 0], groups.starts[:-1]).tolist() == [len(codes)] * codes.shape[1]
    assert not got[1].view(np.uint64).any()


@pytest.mark.parametrize("d", [1, 3, 8, 13])
def test_gradient_cells_alone_are_those_of_the_whole_histograms(d):
    codes, groups, z, grad, _ = make_rows(d=d)
    rows, starts, ends = level(len(codes), 6)
    starts[1] = ends[1]  # an empty node
    whole = trainer.linear_histograms_rows(*linear_args(codes, groups, z, grad, None, rows, starts, ends))
    args = (codes, rows, starts, ends, groups.groups, groups.starts, z, grad)
    gradient_cells = np.r_[1, 3 + d:3 + 2 * d]
    for got in (trainer.linear_gradient_histograms_rows(*args),
                trainer.linear_gradient_histograms_rows_wide(codes.astype(np.uint16), *args[1:]),
                ref_gradient_histograms(*args)):
        for g, w in zip(got, whole, strict=True):
            assert_bitwise(g, np.ascontiguousarray(w[:, gradient_cells]))


def test_wide_codes_give_the_same_linear_histograms():
    codes, groups, z, grad, hess = make_rows(d=2, categorical=(1,))
    args = linear_args(codes, groups, z, grad, hess, *level(len(codes), 6))
    narrow = trainer.linear_histograms_rows(*args)
    wide = trainer.linear_histograms_rows_wide(codes.astype(np.uint16), *args[1:])
    for a, b in zip(narrow, wide, strict=True):
        assert_bitwise(a, b)


THREADED = """
import hashlib, sys
import numpy as np
sys.path.insert(0, "tests")
import _vardelmoss_trainer as trainer
from test_linear_splits import linear_args, make_rows, level
codes, groups, z, grad, hess = make_rows(n=60_000, n_features=9, d=3)
rows, starts, ends = level(len(codes), 40)
hists = trainer.linear_histograms_rows(*linear_args(codes, groups, z, grad, hess, rows, starts, ends))
print(hashlib.sha256(b"".join(h.tobytes() for h in hists)).hexdigest())
allowed = np.ones((len(hists), codes.shape[1]), np.bool_)
found = trainer.find_linear_splits(hists, groups.starts, groups.categorical, allowed, 3, 20, 1e-3, 0.1, np.ones(3), 8,
                                 10.0, 0.5)
print([None if f is None else (*f[:3], float(f[3]).hex(), *f[4:]) for f in found])
broken = rows.copy()
broken[ends[30] - 1] = 10**9
broken[starts[5]] = 10**9 + 5
try:
    trainer.linear_histograms_rows(*linear_args(codes, groups, z, grad, hess, broken, starts, ends))
except BaseException as e:
    print(type(e).__name__, e)
"""


def test_same_results_and_failure_at_every_thread_count():
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    assert results[1].splitlines()[2].startswith("KernelPanic node 5: index out of range: index 1000000005")


def _bad_histogram_inputs():
    codes, groups, z, grad, hess = make_rows(n=50)
    rows, starts, ends = level(50, 2)
    good = dict(codes=codes, rows=rows, starts=starts, ends=ends, groups=groups.groups, group_starts=groups.starts,
                z=z, grad=grad, hess=hess)
    bad_row = rows.copy()
    bad_row[3] = 50
    bad_code = codes.copy()
    bad_code[rows[4], 2] = N_BINS_MAX
    high_group = groups.groups.copy()
    high_group[1, 5] = groups.n_value[1] + 1
    skipped, huge = groups.starts.copy(), groups.starts.copy()
    skipped[2] = skipped[1]
    huge[1:] += 300
    return good, {
        "codes not C-contiguous": (dict(codes=np.asfortranarray(codes)), "row-major codes must be C-contiguous"),
        "range outside rows": (dict(ends=np.array([10, 51], np.int64)), r"node 1: rows\[0:51\]"),
        "groups of another feature count": (dict(groups=groups.groups[:-1]), "groups has 4 rows, not one per feature"),
        "a group past its feature's": (dict(groups=high_group),
                                       r"groups\[1, 5\] = \d+ is not below feature 1's number of groups"),
        "group starts of another feature count": (dict(group_starts=groups.starts[:-1]),
                                                  "group_starts has 5 entries, not one per feature and one more"),
        "group starts not from 0": (dict(group_starts=groups.starts + 1), r"group_starts\[0\] is 1, not 0"),
        "a feature without groups": (dict(group_starts=skipped), "gives feature 1 not 1 to 256 groups"),
        "a feature of too many groups": (dict(group_starts=huge), "gives feature 0 not 1 to 256 groups"),
        "z not C-contiguous": (dict(z=np.asfortranarray(z)), "z must be C-contiguous"),
        "row outside the data": (dict(rows=bad_row), "^node [01]: index out of range: index 50"),
        "code outside groups": (dict(codes=bad_code), "index out of range: index 24"),
        "short z": (dict(z=z[:10]), "^node [01]: index out of range"),
    }


GOOD_HIST, BAD_HIST = _bad_histogram_inputs()


@pytest.mark.parametrize("case", list(BAD_HIST))
def test_linear_histograms_refuse_bad_input(case):
    change, message = BAD_HIST[case]
    with pytest.raises(trainer_panic(), match=message):
        trainer.linear_histograms_rows(*{**GOOD_HIST, **change}.values())
    with pytest.raises(trainer_panic(), match=message):
        trainer.linear_gradient_histograms_rows(*list({**GOOD_HIST, **change}.values())[:-1])


def found_bits(found):
    return [None if f is None else (*f[:3], float(f[3]).hex(), *f[4:]) for f in found]


SEARCH_CASES = {
    "defaults": dict(),
    "big children": dict(min_samples_leaf=400),
    "hessian floor": dict(min_hessian=300.0),
    "no ridge": dict(l2=0.0, linear_l2=0.0),
    "a penalty per column": dict(linear_l2=[0.05, 40.0]),
    "constant children only": dict(min_linear_rows=10**9),
    "every categorical": dict(categorical=(0, 1, 2, 3, 4)),
    "one feature allowed": dict(allowed=[False, False, True, False, False]),
    "no missing values": dict(missing=0.0),
    "wide d": dict(d=5),
    # Past the widths the search has compiled-in copies for.
    "wider d": dict(d=13),
    # Categorical splits pay for their categories past two.
    "priced categories": dict(categorical=(0, 3), category_cost=2.0),
}


@pytest.mark.parametrize("case", list(SEARCH_CASES))
def test_find_linear_splits_matches_reference(case):
    p = {**dict(d=2, categorical=(3,), missing=0.1, min_samples_leaf=20, min_hessian=1e-3, l2=0.1, linear_l2=1.0,
                min_linear_rows=8, cat_smooth=10.0, category_cost=0.0, allowed=None), **SEARCH_CASES[case]}
    codes, groups, z, grad, hess = make_rows(d=p["d"], categorical=p["categorical"], missing=p["missing"])
    rows, starts, ends = level(len(codes), 12)
    hists = trainer.linear_histograms_rows(*linear_args(codes, groups, z, grad, hess, rows, starts, ends))
    allowed = np.ones((len(hists), codes.shape[1]), np.bool_) if p["allowed"] is None else \
        np.tile(np.array(p["allowed"]), (len(hists), 1))
    args = (hists, groups.starts, groups.categorical, allowed, p["d"], p["min_samples_leaf"], p["min_hessian"],
            p["l2"], np.broadcast_to(np.asarray(p["linear_l2"], np.float64), (p["d"],)).copy(), p["min_linear_rows"],
            p["cat_smooth"], p["category_cost"])
    got, want = trainer.find_linear_splits(*args), ref_splits(*args)
    assert found_bits(got) == found_bits(want)
    assert any(f is not None for f in got)
    if p["category_cost"]:
        free = trainer.find_linear_splits(*args[:-1], 0.0)
        assert found_bits(free) != found_bits(got)  # the price moved some split
    for f, node in zip(got, range(len(hists)), strict=True):
        if f is None:
            continue
        assert f[4] >= p["min_samples_leaf"] and f[5] >= p["min_samples_leaf"] and f[4] + f[5] == ends[node] - starts[node]
        if p["allowed"] is not None:
            assert p["allowed"][f[0]]


@pytest.mark.parametrize("case", ["defaults", "every categorical", "one feature allowed", "no missing values"])
def test_splits_of_a_difference_are_those_of_the_subtracted_histograms(case):
    p = {**dict(d=2, categorical=(3,), missing=0.1, allowed=None), **SEARCH_CASES[case]}
    codes, groups, z, grad, hess = make_rows(d=p["d"], categorical=p["categorical"], missing=p["missing"])
    rows, starts, ends = level(len(codes), 12)
    hists = trainer.linear_histograms_rows(*linear_args(codes, groups, z, grad, hess, rows, starts, ends))
    # The last node holds every row: the others are the smaller children.
    parents, smalls = [hists[-1]] * 11, hists[:11]
    allowed = np.ones((11, codes.shape[1]), np.bool_) if p["allowed"] is None else \
        np.tile(np.array(p["allowed"]), (11, 1))
    rest = (groups.starts, groups.categorical, allowed, p["d"], 20, 1e-3, 0.1, np.ones(p["d"]), 8, 10.0, 0.5)
    bigs = [parent - small for parent, small in zip(parents, smalls)]
    want = trainer.find_linear_splits(bigs, *rest)
    # Without keep, the differences live only as long as their search.
    for keep in (True, False):
        for found, got_bigs in (trainer.find_linear_splits_of_difference(parents, smalls, *rest, keep),
                                ref_difference(parents, smalls, *rest, keep)):
            assert found_bits(found) == found_bits(want)
            assert len(got_bigs) == (len(bigs) if keep else 0)
            for g, w in zip(got_bigs, bigs):
                assert_bitwise(g, w)
    two = (*rest[:2], allowed[:2], *rest[3:], True)
    with pytest.raises(trainer_panic(), match="node 1: the smaller child's histogram is not of its parent's shape"):
        trainer.find_linear_splits_of_difference(parents[:2], [smalls[0], smalls[1][:, :-1]], *two)
    with pytest.raises(trainer_panic(), match="smalls has 1 histograms, not one per parent"):
        trainer.find_linear_splits_of_difference(parents[:2], smalls[:1], *two)


def ridge_score(z, g, h, l2, linear_l2):
    x = np.column_stack([np.ones(len(z)), z])
    a = x.T @ (h[:, None] * x) + np.diag([l2, *linear_l2])
    b = x.T @ g
    return 0.5 * b @ np.linalg.solve(a, b)


def test_gain_is_the_ridge_fit_of_the_children():
    codes, groups, z, grad, hess = make_rows(n=4000, d=3, categorical=(2,))
    rows = np.arange(len(codes), dtype=np.int64)
    bounds = np.array([0], np.int64), np.array([len(rows)], np.int64)
    # Each column its own penalty, far apart, so that one read off the
    # wrong column shows in the gain.
    penalties = np.array([2.0, 300.0, 0.01])
    hist = trainer.linear_histograms_rows(*linear_args(codes, groups, z, grad, hess, rows, *bounds))
    for feature in range(codes.shape[1]):
        allowed = (np.arange(codes.shape[1]) == feature)[None, :]
        f, kind, k, gain, n_left, n_right, missing_left, left_groups = trainer.find_linear_splits(
            hist, groups.starts, groups.categorical, allowed, 3, 20, 0.0, 0.5, penalties, 8, 10.0, 0.0)[0]
        code_group = groups.groups[f, codes[:, f]]
        missing = code_group == groups.n_value[f]
        left = code_group <= k if kind == 0 else np.isin(code_group, left_groups)
        left = np.where(missing, missing_left, left & ~missing)
        assert (left.sum(), (~left).sum()) == (n_left, n_right)
        scores = [ridge_score(z[s], grad[s], hess[s], 0.5, penalties) for s in (left, ~left, slice(None))]
        assert gain == pytest.approx(scores[0] + scores[1] - scores[2], rel=1e-9)


@pytest.mark.parametrize("change, message", [
    (dict(d=3), r"node 0: histogram of shape \(\d+, 10\), not \(\d+, 15\)"),
    (dict(group_starts=np.arange(5)), "group_starts has 5 entries, not one per feature and one more \\(6\\)"),
    (dict(group_starts=np.arange(6) * 2), r"node 0: histogram of shape \(\d+, 10\), not \(10, 10\)"),
    (dict(allowed=np.ones((1, 5), np.bool_)), "allowed must have one row per histogram"),
    (dict(d=0), "d must be between 1 and 1024"),
    (dict(linear_l2=np.ones(3)), r"linear_l2 must hold one penalty per column of z \(2\); got 3"),
    (dict(category_cost=-1.0), "category_cost must be finite and at least 0; got -1"),
    (dict(category_cost=np.nan), "category_cost must be finite and at least 0; got nan"),
])
def test_find_linear_splits_refuses_bad_input(change, message):
    codes, groups, z, grad, hess = make_rows(n=200)
    rows, starts, ends = level(200, 2)
    hists = trainer.linear_histograms_rows(*linear_args(codes, groups, z, grad, hess, rows, starts, ends))
    args = dict(hists=hists, group_starts=groups.starts, categorical=groups.categorical,
                allowed=np.ones((2, 5), np.bool_), d=2, min_samples_leaf=1, min_hessian=0.0, l2=0.0,
                linear_l2=np.ones(2), min_linear_rows=6, cat_smooth=1.0, category_cost=0.0)
    with pytest.raises(trainer_panic(), match=message):
        trainer.find_linear_splits(*{**args, **change}.values())


def slope_by_category(n, seed):
    """y = z * slope(c): the category sets the slope and nothing else, so
    constant children see no gain in splitting on it."""
    rng = np.random.default_rng(seed)
    c = rng.integers(0, 4, n)
    z = rng.standard_normal(n)
    noise = rng.standard_normal((n, 3))
    y = z * np.array([-2.0, -1.0, 1.0, 2.0])[c] + 0.1 * rng.standard_normal(n)
    return np.column_stack([c, z, noise]), y


@pytest.mark.parametrize("backend", ["native", "numpy"])
def test_roots_that_reuse_the_first_roots_statistics_grow_the_same_trees(backend, monkeypatch):
    x, y = slope_by_category(3000, 0)
    fit = dict(max_iter=6, max_depth=3, max_leaf_nodes=None, categorical_features=[0], linear_features=[1, 2],
               early_stopping=False, backend=backend)
    shared = VardelmossRegressor(**fit).fit(x, y)
    monkeypatch.setattr(RootStatistics, "histogram", lambda self, be, codes, rows, starts, ends, groups, z, grad:
                        be.linear_histograms_rows(codes, rows, starts, ends, groups.groups, groups.starts, z, grad,
                                                  None)[0])
    alone = VardelmossRegressor(**fit).fit(x, y)
    for a, b in zip(shared._model.trees, alone._model.trees, strict=True):
        assert a[0].feature.tolist() == b[0].feature.tolist()
        for name in ("threshold", "value", "weights"):
            assert_bitwise(getattr(a[0], name), getattr(b[0], name))


@pytest.mark.parametrize("backend", ["native", "numpy"])
def test_linear_scoring_learns_a_slope_set_by_a_category(backend):
    x, y = slope_by_category(3000, 0)
    xt, yt = slope_by_category(2000, 1)
    errors = {}
    for bins in (0, 32):
        est = VardelmossRegressor(max_iter=30, learning_rate=0.3, max_depth=3, max_leaf_nodes=None, categorical_features=[0],
                                  linear_features=[1], linear_split_bins=bins, early_stopping=False,
                                  backend=backend).fit(x, y)
        errors[bins] = np.sqrt(np.mean((est.predict(xt) - yt) ** 2))
        if bins:
            assert est._model.trees[0][0].feature[0] == 0  # the category, at the first root
    # The noise's standard deviation is 0.1.
    assert errors[32] < 0.12 and errors[32] < 0.5 * errors[0]


@pytest.mark.parametrize("n_bins, categorical, per_feature, n_value", [
    (100, False, 16, 16),  # numeric: coarse groups of about equal rows
    (100, True, 16, 100),  # categorical: a category to a group, whatever per_feature
    (300, True, 16, 255),  # past what a group id holds, the rarest share the last
    (3, False, 16, 3),
])
def test_split_groups_per_feature(n_bins, categorical, per_feature, n_value):
    groups = SplitGroups.of(np.array([n_bins, 5]), np.array([categorical, False]), 301, per_feature)
    assert groups.n_value.tolist() == [n_value, 5]
    assert groups.starts.tolist() == [0, n_value + 1, n_value + 7]
    row = groups.groups[0, :n_bins + 1].astype(np.int64)
    assert row[-1] == n_value  # the missing code's group
    if categorical:
        assert row[:n_bins].tolist() == np.minimum(np.arange(n_bins), n_value - 1).tolist()
    else:
        assert (np.diff(row[:n_bins]) >= 0).all() and row[0] == 0 and row[n_bins - 1] == n_value - 1


def test_linear_scoring_tells_apart_every_category_of_many():
    """40 categories, each its own line, with 4 split groups: lumped past
    the fourth, most categories could never be told apart."""
    rng = np.random.default_rng(0)
    slopes = rng.choice([-2.0, 2.0], 40)

    def data(n):
        c, z = rng.integers(0, 40, n), rng.standard_normal(n)
        return np.column_stack([c, z]), (z + 1.0) * slopes[c] + 0.1 * rng.standard_normal(n)

    (x, y), (xt, yt) = data(8000), data(2000)
    est = VardelmossRegressor(max_iter=20, learning_rate=0.3, max_depth=4, max_leaf_nodes=None, categorical_features=[0],
                              linear_features=[1], linear_split_bins=4, early_stopping=False).fit(x, y)
    assert np.sqrt(np.mean((est.predict(xt) - yt) ** 2)) < 0.15  # the noise's standard deviation is 0.1
