"""find_best_split against the NumPy reference and scikit-learn's
Splitter.find_node_split, on the histograms of one 200,000-row node:

* numeric: 32 features x 256 bins (255 regular bins plus the missing bin);
* categorical: 8 categorical features of 64 categories each.

The histograms are built from data with structure, so gains vary as they do
in training. scikit-learn is told there are no missing values in the numeric
case, so it scans every feature once, as ours does (with missing values it
would scan twice). Both search serially at one thread; scikit-learn may use
its threads across features at two.

    python benchmarks/bench_split.py [--quick] [--threads 1 2]
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import common  # noqa: E402

import vardelmoss_native as vm  # noqa: E402
from vardelmoss_ref.split import find_best_split as numpy_reference  # noqa: E402

N_ROWS = 200_000
MIN_SAMPLES_LEAF = 20
L2 = 0.1
CAT_SMOOTH = 10.0
MIN_DATA_PER_GROUP = 10
MAX_CAT_THRESHOLD = 32


def node_histogram(n_features: int, n_regular: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    binned = rng.integers(0, n_regular, size=(n_features, N_ROWS), dtype=np.uint16)
    binned[rng.random((n_features, N_ROWS)) < 0.05] = n_regular  # missing
    effect = rng.normal(size=(n_features, n_regular + 1)) * rng.random((n_features, 1))
    y = effect[np.arange(n_features)[:, None], binned].sum(axis=0) + rng.normal(size=N_ROWS)
    grad = -(y - y.mean())
    hess = np.full(N_ROWS, 1.0)
    rows = np.arange(N_ROWS, dtype=np.int64)
    return vm.build_histograms(binned, rows, grad, hess, n_regular + 1)


def sklearn_search(hist: np.ndarray, categorical: bool, threads: int):
    try:
        from sklearn.ensemble._hist_gradient_boosting.common import HISTOGRAM_DTYPE
        from sklearn.ensemble._hist_gradient_boosting.splitting import Splitter
    except ImportError:
        return None
    n_features, n_slots, _ = hist.shape
    n_regular = n_slots - 1
    # scikit-learn keeps the missing values in bin 255 whatever the feature.
    sk_hist = np.zeros((n_features, 256), dtype=HISTOGRAM_DTYPE)
    for src, dst in ((slice(0, n_regular), slice(0, n_regular)), (n_regular, 255)):
        sk_hist["sum_gradients"][:, dst] = hist[:, src, 0]
        sk_hist["sum_hessians"][:, dst] = hist[:, src, 1]
        sk_hist["count"][:, dst] = hist[:, src, 2].astype(np.uint32)
    splitter = Splitter(
        np.zeros((1, n_features), dtype=np.uint8, order="F"),
        np.full(n_features, n_regular, dtype=np.uint32),
        255,
        np.full(n_features, categorical, dtype=np.uint8),  # has_missing_values
        np.full(n_features, categorical, dtype=np.uint8),  # is_categorical
        np.zeros(n_features, dtype=np.int8),
        L2,
        min_samples_leaf=MIN_SAMPLES_LEAF,
        n_threads=threads,
    )
    n = int(hist[0, :, 2].sum())
    G = float(hist[0, :, 0].sum())
    H = float(hist[0, :, 1].sum())
    value = -G / (H + L2)
    return lambda: splitter.find_node_split(n, sk_hist, G, H, value)


def measure(threads: int, quick: bool) -> list[dict]:
    repeat = 3 if quick else 7
    min_time = 0.02 if quick else 0.1
    out = []
    cases = {
        "32 numeric x 256 bins": (node_histogram(32, 255, 0), False),
        "8 categorical x 64": (node_histogram(8, 64, 1), True),
    }
    for case, (hist, categorical) in cases.items():
        n_features = hist.shape[0]
        args = (
            hist,
            np.full(n_features, hist.shape[1] - 1, dtype=np.int64),
            MIN_SAMPLES_LEAF,
            L2,
            np.full(n_features, categorical),
            CAT_SMOOTH,
            MIN_DATA_PER_GROUP,
            MAX_CAT_THRESHOLD,
        )
        got, want = vm.find_best_split(*args), numpy_reference(*args)
        assert got[:2] == want[:2] and got[2] == want[2] and got[3:] == want[3:], (got, want)
        n_candidates = n_features * hist.shape[1]
        t = common.best_time(lambda: vm.find_best_split(*args), repeat, min_time)
        out.append(common.row("find_best_split", case, "native", threads, n_candidates, t))
        search = sklearn_search(hist, categorical, threads)
        if search is not None:
            t = common.best_time(search, repeat, min_time)
            out.append(common.row("find_best_split", case, "sklearn", threads, n_candidates, t))
        if threads == 1:
            t = common.best_time(lambda: numpy_reference(*args), repeat, min_time)
            out.append(common.row("find_best_split", case, "numpy", threads, n_candidates, t))
    return out


if __name__ == "__main__":
    common.main(__file__, measure)
