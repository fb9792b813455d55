"""Linear-leaf prediction: bias plus the dot product of a row's embedding
with its leaf's weights, optionally clamped into the leaf's training range.

``predict_linear`` is the library's NumPy expression. ``predict_linear_ordered``
accumulates every row as bias first, then the products in ascending column
order, one float64 addition each (a loop over columns, all rows at once),
which fixes every rounding step.
"""

from __future__ import annotations

import numpy as np


def predict_linear(leaf_idx, z, bias, weights, z_min, z_max, clip):
    z = z[: len(leaf_idx)]
    if clip:
        z = np.clip(z, z_min[leaf_idx], z_max[leaf_idx])
    return bias[leaf_idx] + np.einsum("ij,ij->i", z, weights[leaf_idx])


def predict_linear_ordered(leaf_idx, z, bias, weights, z_min, z_max, clip):
    acc = bias[leaf_idx].astype(np.float64)
    for j in range(z.shape[1]):
        x = z[: len(leaf_idx), j]
        if clip:
            lo, hi = z_min[leaf_idx, j], z_max[leaf_idx, j]
            x = np.where(lo > x, lo, x)  # NaN fails both tests and stays NaN
            x = np.where(hi < x, hi, x)
        acc = acc + x * weights[leaf_idx, j]
    return acc
