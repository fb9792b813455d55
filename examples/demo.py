"""A short tour of the native kernels on synthetic data.

Each kernel that the module provides is run next to its NumPy reference on the
same inputs; the script checks that the answers agree and prints the time of
each. Run it after installing the module:

    python3.12 examples/demo.py
"""

from __future__ import annotations

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import vardelmoss_native as vm  # noqa: E402
from vardelmoss_ref.histograms import build_histograms as ref_histograms  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def main() -> None:
    rng = np.random.default_rng(0)
    n_rows, n_features, n_bins = 500_000, 16, 256
    print(f"synthetic node data: {n_rows:,} rows x {n_features} features, {n_bins - 1} bins + missing")
    binned = rng.integers(0, n_bins, size=(n_features, n_rows), dtype=np.uint16)
    grad = rng.standard_normal(n_rows)
    hess = rng.random(n_rows) + 0.5
    rows = np.sort(rng.choice(n_rows, n_rows // 2, replace=False))

    native, t_native = timed(lambda: vm.build_histograms(binned, rows, grad, hess, n_bins))
    numpy, t_numpy = timed(lambda: ref_histograms(binned, rows, grad, hess, n_bins))
    identical = np.array_equal(native.view(np.uint64), numpy.view(np.uint64))
    print(f"build_histograms  native {t_native * 1e3:8.2f} ms   numpy {t_numpy * 1e3:8.2f} ms   "
          f"speed-up {t_numpy / t_native:5.1f}x   bitwise identical: {identical}")
    if not identical:
        raise SystemExit("native and NumPy histograms differ")


if __name__ == "__main__":
    main()
