"""partition_rows against the NumPy reference and scikit-learn's
Splitter.split_indices on the same 1,000,000-row root split (a numeric
threshold near the median, so about half the rows go each way, in random
order), plus a categorical split for the native kernel and the reference.

scikit-learn partitions uint32 indices in place inside buffers it allocated
once; ours returns two new int64 arrays per call, as the library needs.
Its partition array is restored (untimed) before every call, so each call
sees the same unsorted node.

    python benchmarks/bench_partition.py [--quick] [--threads 1 2]
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import common  # noqa: E402

import vardelmoss_native as vm  # noqa: E402
from vardelmoss_ref.partition import partition_rows as numpy_reference  # noqa: E402

N_FEATURES = 4
MISSING = 255  # 255 regular bins, then the missing code
FEATURE = 1
THRESHOLD = 127


def make_data(n_rows: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    binned = rng.integers(0, MISSING + 1, size=(N_FEATURES, n_rows), dtype=np.uint16)
    rows = np.arange(n_rows, dtype=np.int64)
    cats = np.sort(rng.choice(MISSING, MISSING // 2, replace=False)).astype(np.int64)
    return binned, rows, cats


def best_time_with_reset(fn, reset, repeat: int) -> float:
    best = float("inf")
    reset()
    fn()
    for _ in range(repeat):
        reset()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def sklearn_split(binned, threads):
    try:
        from sklearn.ensemble._hist_gradient_boosting.splitting import SplitInfo, Splitter
    except ImportError:
        return None
    x_binned = np.asfortranarray(binned.T.astype(np.uint8))
    n = N_FEATURES
    splitter = Splitter(
        x_binned,
        np.full(n, MISSING, dtype=np.uint32),  # n_bins_non_missing
        MISSING,  # missing_values_bin_idx
        np.ones(n, dtype=np.uint8),  # has_missing_values
        np.zeros(n, dtype=np.uint8),  # is_categorical
        np.zeros(n, dtype=np.int8),  # monotonic_cst
        1.0,  # l2_regularization
        n_threads=threads,
    )
    info = SplitInfo(1.0, FEATURE, THRESHOLD, True, 0.0, 0.0, 0.0, 0.0, 0, 0, 0.0, 0.0, False, None)
    initial = splitter.partition.copy()

    def reset():
        splitter.partition[:] = initial

    def run():
        splitter.split_indices(info, splitter.partition)

    return run, reset


def measure(threads: int, quick: bool) -> list[dict]:
    n_rows = 200_000 if quick else 1_000_000
    repeat = 5 if quick else 15
    binned, rows, cats = make_data(n_rows)
    out = []

    def native_numeric():
        return vm.partition_rows(binned, rows, FEATURE, THRESHOLD, None, MISSING)

    def native_categorical():
        return vm.partition_rows(binned, rows, FEATURE, 0, cats, MISSING)

    # The module must agree with the reference before it is timed.
    for got, want in zip(native_numeric(), numpy_reference(binned, rows, FEATURE, THRESHOLD, None, MISSING)):
        assert np.array_equal(got, want)

    case = "numeric root split"
    out.append(common.row("partition_rows", case, "native", threads, n_rows, common.best_time(native_numeric, repeat)))
    sk = sklearn_split(binned, threads)
    if sk is not None:
        run, reset = sk
        out.append(common.row("partition_rows", case, "sklearn", threads, n_rows, best_time_with_reset(run, reset, repeat)))
    if threads == 1:
        t = common.best_time(lambda: numpy_reference(binned, rows, FEATURE, THRESHOLD, None, MISSING), 3)
        out.append(common.row("partition_rows", case, "numpy", threads, n_rows, t))

    case = "categorical root split"
    out.append(common.row("partition_rows", case, "native", threads, n_rows, common.best_time(native_categorical, repeat)))
    if threads == 1:
        t = common.best_time(lambda: numpy_reference(binned, rows, FEATURE, 0, cats, MISSING), 3)
        out.append(common.row("partition_rows", case, "numpy", threads, n_rows, t))
    return out


if __name__ == "__main__":
    common.main(__file__, measure)
