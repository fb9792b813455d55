"""A short tour of the seven native kernels on synthetic data.

Each kernel runs next to its NumPy reference on the same inputs: the
histograms of a node, its best split, the partition of its rows, the linear
statistics of two leaves (alone and pooled over two classes), their
predictions, and the routing of raw rows through a small tree. The script
checks that every answer agrees (bit for bit where the order of
accumulation is fixed) and prints the time of each. The leaf-statistics
references loop over rows in Python, so those two run on a small sample.

    python3.12 examples/demo.py
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vardelmoss_native as vm  # noqa: E402
from vardelmoss_ref import histograms, leaf_stats, partition, predict_linear, routing, split  # noqa: E402


def same(a, b) -> bool:
    """Equal results: arrays bit for bit, tuples and lists item by item."""
    if isinstance(a, (tuple, list)):
        return isinstance(b, (tuple, list)) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        b = np.asarray(b)
        return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()
    return a == b


def compare(name: str, native_call, reference_call) -> object:
    start = time.perf_counter()
    out = native_call()
    t_native = time.perf_counter() - start
    start = time.perf_counter()
    ref = reference_call()
    t_ref = time.perf_counter() - start
    identical = same(out, ref)
    print(f"{name:<22} native {t_native * 1e3:9.2f} ms   numpy {t_ref * 1e3:9.2f} ms   "
          f"speed-up {t_ref / max(t_native, 1e-9):6.1f}x   identical: {identical}")
    if not identical:
        raise SystemExit(f"{name}: native and NumPy results differ")
    return out


def main() -> None:
    rng = np.random.default_rng(0)
    n_rows, n_features, n_bins = 500_000, 16, 256
    print(f"synthetic node data: {n_rows:,} rows x {n_features} features, {n_bins - 1} bins + missing; "
          "features 14 and 15 categorical (32 categories)\n")
    nbpf = np.full(n_features, n_bins - 1, dtype=np.int64)
    nbpf[14:] = 32
    binned = (rng.integers(0, n_bins, size=(n_features, n_rows)) % (nbpf[:, None] + 1)).astype(np.uint16)
    grad = rng.standard_normal(n_rows) + 0.02 * binned[3]  # feature 3 carries signal
    hess = rng.random(n_rows) + 0.5
    rows = np.sort(rng.choice(n_rows, n_rows // 2, replace=False))
    cat = np.zeros(n_features, dtype=np.bool_)
    cat[14:] = True

    hist = compare("build_histograms", lambda: vm.build_histograms(binned, rows, grad, hess, n_bins),
                   lambda: histograms.build_histograms(binned, rows, grad, hess, n_bins))
    args = (hist, nbpf, 20, 1.0, cat, 10.0, 20, 32)
    best = compare("find_best_split", lambda: vm.find_best_split(*args), lambda: split.find_best_split(*args))
    assert best is not None
    f, b, _, _, _, codes = best
    left_codes = None if codes is None else np.array(codes, dtype=np.int64)
    part = (binned, rows, f, b, left_codes, int(nbpf[f]))
    left, right = compare("partition_rows", lambda: vm.partition_rows(*part), lambda: partition.partition_rows(*part))

    # Two leaves of 1,000 rows each, a 4-column embedding.
    d, few = 4, 1000
    z = rng.standard_normal((n_rows, d))
    order = np.concatenate((left[:few], right[:few])).astype(np.int64)
    offsets = np.array([0, few, 2 * few], dtype=np.int64)
    linear = np.array([0, 1], dtype=np.int64)
    stats = compare("leaf_linear_stats", lambda: vm.leaf_linear_stats(z, grad, hess, order, offsets, linear),
                    lambda: leaf_stats.leaf_linear_stats(z, grad, hess, order, offsets, linear))
    g2, h2, leaf_class = np.column_stack((grad, -grad)), np.column_stack((hess, hess)), np.array([0, 1], np.int64)
    compare("leaf_linear_stats_mc", lambda: vm.leaf_linear_stats_mc(z, g2, h2, order, offsets, linear, leaf_class),
            lambda: leaf_stats.leaf_linear_stats_mc(z, g2, h2, order, offsets, linear, leaf_class))

    _, _, _, _, _, z_min, z_max = stats
    leaf_idx = rng.integers(0, 2, n_rows).astype(np.int64)
    bias, weights = rng.standard_normal(2), rng.standard_normal((2, d))
    pargs = (leaf_idx, z, bias, weights, z_min, z_max, True)
    compare("predict_linear", lambda: vm.predict_linear(*pargs), lambda: predict_linear.predict_linear_ordered(*pargs))

    # A three-node tree over raw values: x[:, 0] <= 0.25 goes left, NaN too.
    x = rng.standard_normal((n_rows, 3))
    x[rng.random(n_rows) < 0.1, 0] = np.nan
    tree = (x, np.array([0, 0, 0], np.int32), np.array([0.25, 0.0, 0.0]), np.array([1, 0, 0], np.int32),
            np.array([2, 0, 0], np.int32), np.array([-1, 0, 1], np.int32), np.array([True, False, False]),
            np.zeros(4, np.int64), np.zeros(0))
    compare("apply_tree", lambda: vm.apply_tree(*tree), lambda: routing.apply_tree(*tree))


if __name__ == "__main__":
    main()
