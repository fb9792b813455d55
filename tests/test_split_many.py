"""find_best_splits (the internal _vardelmoss_trainer module): every node's
split exactly find_best_split's (and the NumPy reference's), at every thread
count; its list argument held and checked as array arguments are; and its
failures."""

from __future__ import annotations

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
import vardelmoss_native as vm
from conftest import run_with_threads
from vardelmoss_ref.split import find_best_splits as reference

N_FEATURES, N_BINS = 6, 33
# n_bins_per_feature, min_samples_leaf, l2, categorical_mask, cat_smooth, min_data_per_group, max_cat_threshold
SETTINGS = (np.array([32, 32, 5, 32, 10, 3], np.int64), 5, 1.0, np.array([0, 0, 1, 0, 1, 0], np.bool_), 10.0, 3, 8)


def node_histograms(n_nodes, seed=0):
    """Histograms as nodes have them: counts per bin, hessians alike,
    gradients of either sign; some nodes empty or nearly so."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n_nodes):
        counts = rng.integers(0, 40 if i % 5 else 2, size=(N_FEATURES, N_BINS)).astype(np.float64)
        hist = np.stack([rng.standard_normal((N_FEATURES, N_BINS)) * counts, counts, counts], axis=2)
        out.append(hist)
    return out


@pytest.mark.parametrize("n_nodes", [0, 1, 2, 40])
def test_each_split_is_find_best_split(n_nodes):
    hists = node_histograms(n_nodes)
    if hists:
        hists[0] = np.repeat(hists[0], 2, axis=1)[:, ::2]  # a strided view
    got = trainer.find_best_splits(hists, *SETTINGS)
    assert got == [vm.find_best_split(h, *SETTINGS) for h in hists] == reference(hists, *SETTINGS)
    assert trainer.find_best_splits(tuple(hists), *SETTINGS) == got
    assert n_nodes < 2 or sum(s is not None for s in got) > n_nodes // 2


@pytest.mark.parametrize("hists, error, message", [
    (np.zeros((2, N_FEATURES, N_BINS, 3)), TypeError,
     r"argument 'hists': expected a list or tuple of 3-D arrays, got 'numpy.ndarray'"),
    ([np.zeros((N_FEATURES, N_BINS, 3)), [[[0.0]]]], TypeError,
     r"argument 'hists': cannot convert 'list' object to a 3-D float64 array"),
    ([np.zeros((N_FEATURES, N_BINS, 3)), np.zeros((N_FEATURES, N_BINS, 3), np.float32)], TypeError,
     r"argument 'hists': cannot convert 'numpy.ndarray' of dtype float32 .* to a 3-D float64 array"),
    ([np.zeros((N_FEATURES, N_BINS, 3)), np.zeros((N_FEATURES, N_BINS, 2)), np.zeros((N_FEATURES, N_BINS, 2))],
     "panic", r"node 1: index out of range: .* hist fields"),
], ids=["not-a-list", "not-an-array", "dtype", "lowest-failing-node"])
def test_failures(hists, error, message):
    with pytest.raises(type(_panic()) if error == "panic" else error, match=f"^{message}"):
        trainer.find_best_splits(hists, *SETTINGS)


def _panic() -> BaseException:
    try:
        trainer.find_best_splits([np.zeros((N_FEATURES, N_BINS, 2))], *SETTINGS)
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
hists[7] = hists[7][:, :, :2]
hists[250] = hists[250][:, :, :1]
try:
    trainer.find_best_splits(hists, *SETTINGS)
except BaseException as e:
    print(type(e).__name__, e)
"""


def test_same_splits_and_failure_at_every_thread_count():
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    assert results[1].splitlines()[1].startswith("KernelPanic node 7: ")
