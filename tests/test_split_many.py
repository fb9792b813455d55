"""find_best_splits (the internal _vardelmoss_trainer module): the trainer's
split search, find_best_split with the missing bin tried on both sides and a
minimum hessian per child; every node's split the NumPy reference's, at
every thread count; its list argument held and checked as array arguments
are; and its failures."""

from __future__ import annotations

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
import vardelmoss_native as vm
from conftest import run_with_threads
from vardelmoss_ref import split as ref_split
from vardelmoss_ref.split import dense, ragged, slot_starts
from vardelmoss_ref.split import find_best_splits as reference

N_FEATURES, N_BINS = 6, 33
NBPF = np.array([32, 32, 5, 32, 10, 3], np.int64)
# n_bins_per_feature, min_samples_leaf, l2, min_hessian, categorical_mask, cat_smooth, min_data_per_group,
# max_cat_threshold, category_cost, allowed
SETTINGS = (NBPF, 5, 1.0, 3.0, np.array([0, 0, 1, 0, 1, 0], np.bool_), 10.0, 3, 8, 0.0, None)


def public(settings):
    """find_best_split's settings: those of the trainer's search but the minimum hessian and category cost."""
    return settings[:3] + settings[4:8]


def node_histograms(n_nodes, seed=0):
    """Histograms as nodes have them: counts per bin, hessians alike,
    gradients of either sign; some nodes empty or nearly so."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n_nodes):
        counts = rng.integers(0, 40 if i % 5 else 2, size=(N_FEATURES, N_BINS)).astype(np.float64)
        hist = np.stack([rng.standard_normal((N_FEATURES, N_BINS)) * counts, counts, counts], axis=2)
        out.append(ragged(hist, NBPF))
    return out


@pytest.mark.parametrize("n_nodes", [0, 1, 2, 40])
def test_each_split_is_the_reference(n_nodes):
    hists = node_histograms(n_nodes)
    if hists:
        hists[0] = np.repeat(hists[0], 2, axis=0)[::2]  # a strided view
    got = trainer.find_best_splits(hists, *SETTINGS)
    assert got == reference(hists, *SETTINGS)
    assert trainer.find_best_splits(tuple(hists), *SETTINGS) == got
    assert n_nodes < 2 or sum(s is not None for s in got) > n_nodes // 2
    if n_nodes == 40:
        assert {s[6] for s in got if s is not None} == {True, False}


def test_without_missing_rows_or_minimum_it_is_find_best_split():
    # Then only the rule for a missing value that training never saw differs:
    # it goes to the child of more rows, left on a tie.
    hists = node_histograms(40, seed=3)
    for h in hists:
        h[slot_starts(NBPF)[1:] - 1] = 0.0  # every feature's missing bin
    settings = (*SETTINGS[:3], -np.inf, *SETTINGS[4:])
    got = trainer.find_best_splits(hists, *settings)
    assert got == reference(hists, *settings)
    for hist, split in zip(hists, got, strict=True):
        expected = vm.find_best_split(dense(hist, NBPF), *public(settings))
        assert (split is None and expected is None) or split == (*expected, expected[3] >= expected[4])


def _hist(bins, missing):
    """A one-feature histogram of (gradient, count) per bin and of the
    missing rows; every row's hessian is 1."""
    return np.array([(g, n, n) for g, n in [*bins, missing]], np.float64)


# Bins of 10 rows with gradients -10 or +10; the missing rows join the side
# whose gradient they share. min_hessian 25 rules out a child of 20 rows
# (the best split without it).
# With one category on the left at most, a missing row can only join the
# larger side by going right.
MISSING_CASES = {
    "missing-like-high-bins-go-right": (
        [(-10, 10), (-10, 10), (10, 10), (10, 10)], (10, 10), False, 0, 8, (0, 1, 20, 30, None, False)),
    "missing-like-low-bins-stay-left": (
        [(-10, 10), (-10, 10), (10, 10), (10, 10)], (-10, 10), False, 0, 8, (0, 1, 30, 20, None, True)),
    "no-missing-rows-go-to-larger-child": (
        [(-10, 10), (10, 10), (10, 10), (10, 10)], (0, 0), False, 0, 8, (0, 0, 10, 30, None, False)),
    "no-missing-rows-tie-goes-left": (
        [(-10, 10), (-10, 10), (10, 10), (10, 10)], (0, 0), False, 0, 8, (0, 1, 20, 20, None, True)),
    "categorical-missing-joins-its-codes": (
        [(10, 10), (-10, 10), (10, 10), (-10, 10)], (-10, 10), True, 0, 8, (0, -1, 30, 20, [1, 3], True)),
    "categorical-missing-right": (
        [(10, 10), (-10, 10), (10, 10), (10, 10)], (10, 10), True, 0, 1, (0, -1, 10, 40, [1], False)),
    "min-hessian-rules-out-the-small-child": (
        [(-10, 10), (-10, 10), (10, 10), (10, 10), (10, 10)], (10, 10), False, 25, 8, (0, 1, 30, 30, None, True)),
}


@pytest.mark.parametrize("bins, missing, categorical, min_hessian, max_cats, expected", MISSING_CASES.values(),
                         ids=MISSING_CASES.keys())
def test_missing_side_and_minimum_hessian(bins, missing, categorical, min_hessian, max_cats, expected):
    hist = _hist(bins, missing)
    settings = (np.array([len(bins)], np.int64), 1, 0.0, float(min_hessian), np.array([categorical]), 0.0, 1,
                max_cats, 0.0, None)
    got = trainer.find_best_splits([hist], *settings)[0]
    assert got == reference([hist], *settings)[0]
    feature, bin_, n_left, n_right, cats, missing_left = expected
    assert (got[0], got[1], got[3], got[4], got[5], got[6]) == (feature, bin_, n_left, n_right, cats, missing_left)


SLOTS = int(slot_starts(NBPF)[-1])


@pytest.mark.parametrize("hists, error, message", [
    (np.zeros((2, SLOTS, 3)), TypeError,
     r"argument 'hists': expected a list or tuple of 2-D arrays, got 'numpy.ndarray'"),
    ([np.zeros((SLOTS, 3)), [[0.0]]], TypeError,
     r"argument 'hists': cannot convert 'list' object to a 2-D float64 array"),
    ([np.zeros((SLOTS, 3)), np.zeros((SLOTS, 3), np.float32)], TypeError,
     r"argument 'hists': cannot convert 'numpy.ndarray' of dtype float32 .* to a 2-D float64 array"),
    ([np.zeros((SLOTS, 3)), np.zeros((SLOTS, 2)), np.zeros((SLOTS, 2))],
     "panic", r"histogram 1 has shape \(120, 2\); the features' bins \(n_bins_per_feature \+ 1 each\) need \(120, 3\)"),
    ([np.zeros((SLOTS, 3)), np.zeros((N_FEATURES * N_BINS, 3))],
     "panic", r"histogram 1 has shape \(198, 3\)"),
], ids=["not-a-list", "not-an-array", "dtype", "first-misshapen", "dense-tensor-size"])
def test_failures(hists, error, message):
    with pytest.raises(type(_panic()) if error == "panic" else error, match=f"^{message}"):
        trainer.find_best_splits(hists, *SETTINGS)


def test_features_not_allowed_are_passed_over():
    # Interaction constraints: the search sees only the allowed features,
    # exactly as if the others had a single bin.
    hists = node_histograms(20, seed=8)
    best = {s[0] for s in trainer.find_best_splits(hists, *SETTINGS) if s is not None}
    allowed = np.ones(N_FEATURES, np.bool_)
    allowed[sorted(best)[:2]] = False
    got = trainer.find_best_splits(hists, *SETTINGS[:-1], allowed)
    assert got == reference(hists, *SETTINGS[:-1], allowed)
    assert all(s is None or allowed[s[0]] for s in got) and any(s is not None for s in got)
    with pytest.raises(type(_panic()), match=r"^allowed must hold one entry per feature \(6\); got 5$"):
        trainer.find_best_splits(hists, *SETTINGS[:-1], allowed[:5])


def _panic() -> BaseException:
    try:
        trainer.find_best_splits([np.zeros((SLOTS, 2))], *SETTINGS)
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return exc
    raise AssertionError("a histogram without its fields was accepted")


def test_an_item_changed_by_a_later_conversion_fails():
    # The list's arrays are held and checked like any array argument: one
    # resized while a later argument converts is refused, not read.
    hists = node_histograms(3)
    victim = hists[1]

    class Leaf:
        def __index__(self):
            victim.resize(1, refcheck=False)
            return 5

    settings = list(SETTINGS)
    settings[1] = Leaf()
    with pytest.raises(type(_panic()), match=r"^hists changed while the arguments were converted"):
        trainer.find_best_splits(hists, *settings)


THREADED = """
import sys
import numpy as np, _vardelmoss_trainer as trainer
sys.path.insert(0, "tests")
from test_split_many import SETTINGS, node_histograms
hists = node_histograms(300, seed=4)
print(repr(trainer.find_best_splits(hists, *SETTINGS)))
# A categorical bin of rows whose gradient is NaN: no order sorts it.
for i in (7, 250):
    hists[i][66] = (np.nan, 10.0, 10.0)
try:
    trainer.find_best_splits(hists, *SETTINGS)
except BaseException as e:
    print(type(e).__name__, e)
"""


def test_same_splits_and_failure_at_every_thread_count():
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    assert results[1].splitlines()[1] == "KernelPanic node 7: finite sort ratios"


# -- find_constrained_splits: the search under monotonic constraints ----------------------------------------------

def _constrained_reference(*args):
    from vardelmoss_ref.split import find_constrained_splits

    return find_constrained_splits(*args)


def test_constrained_splits_are_the_reference():
    rng = np.random.default_rng(5)
    hists = node_histograms(60, seed=6)
    hists[0] = np.repeat(hists[0], 2, axis=0)[::2]  # a strided view
    centre = rng.standard_normal(60)
    # Tight, one-sided, point-like and open bounds.
    lower = centre - rng.choice([0.0, 0.05, 1.0, np.inf], 60)
    upper = centre + rng.choice([0.0, 0.05, 1.0, np.inf], 60)
    for signs in ([1, -1, 0, 1, 0, -1], [0] * N_FEATURES, [-1] * N_FEATURES):
        monotonic = np.array(signs, np.int64)
        got = trainer.find_constrained_splits(hists, lower, upper, monotonic, *SETTINGS)
        assert got == _constrained_reference(hists, lower, upper, monotonic, *SETTINGS)
        assert sum(s is not None for s in got) > 10
    # Open bounds and no sign: the unconstrained search, bit for bit.
    open_ = np.full(60, np.inf)
    assert trainer.find_constrained_splits(hists, -open_, open_, np.zeros(N_FEATURES, np.int64), *SETTINGS) == \
        trainer.find_best_splits(hists, *SETTINGS)


# Two bins of 10 rows (hessian 1, l2 0): gradients -20 then +20 give values
# +2 on the left and -2 on the right, a falling split of gain 80.
FALLING = [(-20.0, 10.0), (20.0, 10.0)]


@pytest.mark.parametrize("sign, bounds, expected_gain", [
    (0, (-np.inf, np.inf), 80.0),
    (-1, (-np.inf, np.inf), 80.0),
    (1, (-np.inf, np.inf), None),  # the only candidate falls
    # Values clamped to +-1 score -(2 G v + H v^2) = 40 - 10 each; the node's 0.
    (-1, (-1.0, 1.0), 60.0),
    # Both children clamped to 1: they are equal, which a rising split allows,
    # but the split gains 30 + (-(40 + 10)) - (-(0 + 20)) = 0.
    (1, (1.0, 1.0), None),
], ids=["unconstrained", "falling-allowed", "rising-refused", "clamped-gain", "equal-values-gain-nothing"])
def test_constrained_order_and_clamped_gain(sign, bounds, expected_gain):
    hist = _hist(FALLING, (0.0, 0.0))
    settings = (np.array([2], np.int64), 1, 0.0, -np.inf, np.array([False]), 1.0, 1, 8, 0.0, None)
    args = ([hist], np.array([bounds[0]]), np.array([bounds[1]]), np.array([sign], np.int64), *settings)
    got = trainer.find_constrained_splits(*args)[0]
    assert got == _constrained_reference(*args)[0]
    assert (got and got[2]) == expected_gain


@pytest.mark.parametrize("lower, upper, monotonic, message", [
    ([0.0], [1.0, 2.0], [0] * N_FEATURES, r"lower and upper must hold one bound per histogram \(2\); got 1 and 2"),
    ([0.0, 1.5], [1.0, 1.0], [0] * N_FEATURES, r"node 1: lower bound 1.5 is not at most upper bound 1"),
    ([0.0, np.nan], [1.0, 1.0], [0] * N_FEATURES, r"node 1: lower bound nan is not at most upper bound 1"),
    ([0.0, 0.0], [1.0, 1.0], [0, 0, 0, 2, 0, 0], r"monotonic\[3\] = 2 is not -1, 0 or 1"),
    ([0.0, 0.0], [1.0, 1.0], [0, 0], r"node 0: index out of range: .* monotonic"),
], ids=["bound-count", "crossed-bounds", "nan-bound", "bad-sign", "short-monotonic"])
def test_constrained_failures(lower, upper, monotonic, message):
    with pytest.raises(type(_panic()), match=f"^{message}"):
        trainer.find_constrained_splits(node_histograms(2), np.array(lower), np.array(upper),
                                        np.array(monotonic, np.int64), *SETTINGS)


# 60 rows of hessian 1 and gradient sum 0. Feature 0 (numeric): two bins of
# 30 rows, gradients -50 and +50, gain 2 * 50^2 / 30 = 166.7. Feature 1
# (categorical): six categories of 10 rows, gradients -30 ... +30; its best
# prefix, the three negative ones, gains 2 * 60^2 / 30 = 240 less the price
# of the 4 categories past two. Under an L2 of 30 the gains are 7200 / 60 =
# 120 and 5000 / 60 = 83.3, and the price shrinks by (30 / 60) * (60 / 90):
# a cost of 10 leaves the categories 106.7, where unshrunk it left them 80.
def _priced_hist():
    numeric = [(-50.0, 30.0), (50.0, 30.0), (0.0, 0.0)] + [(0.0, 0.0)] * 4
    categorical = [(g, 10.0) for g in (-30.0, -20.0, -10.0, 10.0, 20.0, 30.0)] + [(0.0, 0.0)]
    return np.array([(g, n, n) for g, n in numeric[:3] + categorical], np.float64)


@pytest.mark.parametrize("cost, l2, feature, gain", [
    (0.0, 0.0, 1, 240.0),
    (10.0, 0.0, 1, 200.0),
    (20.0, 0.0, 0, 2 * 50.0**2 / 30.0),  # 240 - 80 falls below the numeric split
    (10.0, 30.0, 1, 7200.0 / 60.0 - (10.0 * 4) * ((30.0 / 60.0) * (60.0 / 90.0))),
])
def test_categorical_gain_pays_category_cost_per_category_past_two(cost, l2, feature, gain):
    settings = (np.array([2, 6], np.int64), 1, l2, -np.inf, np.array([False, True]), 0.0, 1, 8, cost, None)
    hist = _priced_hist()
    got = trainer.find_best_splits([hist], *settings)[0]
    assert got == reference([hist], *settings)[0]
    assert (got[0], got[2]) == (feature, gain)
    assert feature == 0 or got[5] == [0, 1, 2]
    bounds = (np.array([-np.inf]), np.array([np.inf]), np.zeros(2, np.int64))
    assert trainer.find_constrained_splits([hist], *bounds, *settings) == [got]


@pytest.mark.parametrize("cost", [-1.0, np.nan, np.inf])
@pytest.mark.parametrize("kernel", ["find_best_splits", "find_constrained_splits", "build_histograms_rows"])
def test_category_cost_must_be_finite_and_not_negative(kernel, cost):
    settings = (*SETTINGS[:-2], cost, None)
    args = {"find_best_splits": (node_histograms(2), *settings),
            "find_constrained_splits": (node_histograms(2), np.zeros(2), np.zeros(2), np.zeros(N_FEATURES, np.int64),
                                        *settings),
            "build_histograms_rows": (np.zeros((4, N_FEATURES), np.uint8), np.arange(4), np.array([0]), np.array([4]),
                                      np.zeros(4), None, *settings[:-1])}[kernel]
    message = f"^category_cost must be finite and at least 0; got {cost:g}"
    with pytest.raises(type(_panic()), match=message):
        getattr(trainer, kernel)(*args)
    if kernel != "build_histograms_rows":
        with pytest.raises(ValueError, match="^category_cost must be finite and at least 0"):
            getattr(ref_split, kernel)(*args)
