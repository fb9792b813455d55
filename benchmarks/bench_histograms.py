"""build_histograms against the NumPy reference and scikit-learn's Cython
histogram builder, on the same node: 1,000,000 rows x 32 features with 255
bins plus a missing code, for the root, a random 10% node and a 2,000-row
node.

scikit-learn moves uint8 codes and float32 gradients where we move uint16
codes and float64 gradients, so it carries half the bytes per row. For the
10% node the time NumPy takes merely to read binned, grad and hess once is
shown too, and for the 2000-row node the time it takes to gather the node's
codes (binned[:, rows]).

    python benchmarks/bench_histograms.py [--quick] [--threads 1 2]
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import common  # noqa: E402

import vardelmoss_native as vm  # noqa: E402
from vardelmoss_ref.histograms import build_histograms as numpy_reference  # noqa: E402

N_FEATURES = 32
N_BINS = 256  # 255 regular bins plus the missing code


def make_data(n_rows: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    binned = rng.integers(0, N_BINS, size=(N_FEATURES, n_rows), dtype=np.uint16)
    grad = rng.standard_normal(n_rows)
    hess = rng.random(n_rows) + 0.5
    nodes = {
        "root": np.arange(n_rows, dtype=np.int64),
        "10% node": np.sort(rng.choice(n_rows, n_rows // 10, replace=False)).astype(np.int64),
        "2000-row node": np.sort(rng.choice(n_rows, 2000, replace=False)).astype(np.int64),
    }
    return binned, grad, hess, nodes


def sklearn_builder(binned, grad, hess, threads):
    try:
        from sklearn.ensemble._hist_gradient_boosting.histogram import HistogramBuilder
    except ImportError:
        return None
    x_binned = np.asfortranarray(binned.T.astype(np.uint8))
    builder = HistogramBuilder(x_binned, N_BINS, grad.astype(np.float32), hess.astype(np.float32), False, threads)
    return builder


def measure(threads: int, quick: bool) -> list[dict]:
    n_rows = 200_000 if quick else 1_000_000
    binned, grad, hess, nodes = make_data(n_rows)
    builder = sklearn_builder(binned, grad, hess, threads)
    rows_out = []
    for case, rows in nodes.items():
        small = len(rows) <= 2000
        min_time = 0.05 if small else 0.0
        repeat = 3 if quick else 15
        t = common.best_time(lambda: vm.build_histograms(binned, rows, grad, hess, N_BINS), repeat, min_time)
        rows_out.append(common.row("build_histograms", case, "native", threads, len(rows), t))
        if threads == 1:  # the reference is single-threaded NumPy
            t = common.best_time(lambda: numpy_reference(binned, rows, grad, hess, N_BINS), 1 if not small else 3, min_time)
            rows_out.append(common.row("build_histograms", case, "numpy", threads, len(rows), t))
            if case == "10% node":
                # A 10% node has a row in nearly every cache line of every
                # code column, and of grad and hess: one pass over the
                # three arrays bounds it from below at one thread.
                t = common.best_time(lambda: (binned.max(), grad.sum(), hess.sum()), repeat)
                rows_out.append(common.row("build_histograms", case, "read_inputs", threads, len(rows), t))
            if small:
                # Each of a small node's codes sits in a cache line of its
                # own, far from the others: merely fetching them is the floor.
                t = common.best_time(lambda: binned[:, rows], 3, min_time)
                rows_out.append(common.row("build_histograms", case, "gather_codes", threads, len(rows), t))
        if builder is not None:
            idx = rows.astype(np.uint32)
            t = common.best_time(lambda: builder.compute_histograms_brute(idx), repeat, min_time)
            rows_out.append(common.row("build_histograms", case, "sklearn", threads, len(rows), t))
    return rows_out


if __name__ == "__main__":
    common.main(__file__, measure)
