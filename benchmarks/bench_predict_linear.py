"""predict_linear against the library's NumPy expression
``bias[leaf_idx] + einsum("ij,ij->i", Z, weights[leaf_idx])`` (with np.clip
for the guarded form), and against the time NumPy takes merely to read Z
once (the faster of a sum and a max over it): the kernel is memory bound,
so that is its floor. GB/s is Z's size over the native time.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import vardelmoss_native  # noqa: E402
from vardelmoss_ref.predict_linear import predict_linear as expression  # noqa: E402

N_LEAVES = 255


def make(n_rows: int, d: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    leaf_idx = rng.integers(0, N_LEAVES, n_rows)
    z = rng.standard_normal((n_rows, d))
    bias = rng.standard_normal(N_LEAVES)
    weights = rng.standard_normal((N_LEAVES, d))
    z_min = -1.5 - rng.random((N_LEAVES, d))  # some values get clamped
    z_max = 1.5 + rng.random((N_LEAVES, d))
    return leaf_idx, z, bias, weights, z_min, z_max


def measure(threads: int, quick: bool) -> list[dict]:
    n_rows = 200_000 if quick else 1_000_000
    repeat = 3 if quick else 20
    out = []
    for d in (8, 32):
        args = make(n_rows, d)
        z = args[1]
        read_z = min(common.best_time(lambda: z.sum(), repeat), common.best_time(lambda: z.max(), repeat))
        for clip in (False, True):
            native = vardelmoss_native.predict_linear(*args, clip)
            np.testing.assert_allclose(native, expression(*args, clip), rtol=1e-9, atol=1e-9)
            case = f"{n_rows}x{d}, clip={clip}"
            t = common.best_time(lambda: vardelmoss_native.predict_linear(*args, clip), repeat)
            row = common.row("predict_linear", case, "native", threads, n_rows, t)
            row["z_gb_per_s"] = z.nbytes / t / 1e9
            out.append(row)
            if threads == 1:
                # NumPy runs on one thread; it is measured once, at one thread.
                out.append(common.row("predict_linear", case, "numpy", threads, n_rows,
                                      common.best_time(lambda: expression(*args, clip), repeat)))
                out.append(common.row("predict_linear", case, "read_z", threads, n_rows, read_z))
    return out


if __name__ == "__main__":
    common.main(__file__, measure)
