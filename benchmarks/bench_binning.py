"""bin_columns (the trainer's internal module) against the NumPy path of
Binner.bin: np.searchsorted of each strided column against its edges, a
sorted lookup per categorical column.

The bins are learnt by vardelmoss.binning.Binner with max_bins=255 (254
quantile edges per numeric feature), and before anything is timed the native
codes are checked to equal the NumPy ones bit for bit.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _vardelmoss_trainer  # noqa: E402
import common  # noqa: E402
from vardelmoss.binning import Binner  # noqa: E402
from vardelmoss_ref.binning import bin_columns as numpy_bin_columns  # noqa: E402

N_FEATURES = 20


def make_data(n_rows: int, n_categorical: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n_rows, N_FEATURES))
    mask = np.zeros(N_FEATURES, dtype=bool)
    mask[N_FEATURES - n_categorical:] = True
    for f in np.flatnonzero(mask):
        x[:, f] = rng.integers(-20, 30, n_rows) * 0.5
    # About 5 % missing in a quarter of the columns.
    for f in range(0, N_FEATURES, 4):
        x[rng.random(n_rows) < 0.05, f] = np.nan
    return x, mask


def bin_arguments(binner: Binner) -> dict[str, np.ndarray]:
    def csr(parts: list[np.ndarray], dtype: type) -> tuple[np.ndarray, np.ndarray]:
        offsets = np.concatenate(([0], np.cumsum([len(p) for p in parts]))).astype(np.int64)
        return offsets, np.concatenate(parts).astype(dtype)

    edge_offsets, edges = csr(binner.edges, np.float64)
    category_offsets, categories = csr(binner.categories, np.float64)
    return {"edge_offsets": edge_offsets, "edges": edges, "categorical_mask": binner.categorical_mask,
            "categories": categories, "category_offsets": category_offsets,
            "category_codes": csr(binner.category_code, np.int64)[1],
            "n_bins_per_feature": binner.n_bins_per_feature}


def measure(threads: int, quick: bool) -> list[dict]:
    n_rows = 200_000 if quick else 1_000_000
    repeat = 2 if quick else 7
    out = []
    for n_categorical in (0, 4):
        x, mask = make_data(n_rows, n_categorical)
        args = bin_arguments(Binner(255, mask).fit(x, np.random.default_rng(0)))

        def native():
            return _vardelmoss_trainer.bin_columns(x, **args)

        def numpy_path():
            return numpy_bin_columns(x, **args)

        expected = numpy_path()
        got = native()
        assert got.dtype == expected.dtype and np.array_equal(got, expected), "native codes disagree with NumPy"
        case = f"{n_rows}x{N_FEATURES}, {N_FEATURES - n_categorical} numeric (254 edges), {n_categorical} categorical"
        out.append(common.row("bin_columns", case, "native", threads, n_rows, common.best_time(native, repeat)))
        if threads == 1:
            # Single-threaded NumPy: timed once, at one thread.
            out.append(common.row("bin_columns", case, "numpy", threads, n_rows,
                                  common.best_time(numpy_path, 1 if quick else 3)))
    return out


if __name__ == "__main__":
    common.main(__file__, measure)
