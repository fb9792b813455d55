"""Per-leaf statistics for fitting embedded-linear leaves.

Two forms:

* ``leaf_linear_stats`` / ``leaf_linear_stats_mc`` accumulate one row at a
  time in leaf order, exactly the order the native kernels promise, so they
  agree with them bit for bit. They are slow (a Python loop over rows) and
  meant for tests.
* ``leaf_linear_stats_blas`` is what the library would otherwise run: one
  gather and one BLAS Gram product per leaf. It agrees only up to rounding
  and serves as the speed baseline.

All return the tuple (grad_sum, hess_sum, hz_sum, gram, gz_sum, z_min,
z_max). Index errors are not reproduced; inputs are assumed valid.
"""

from __future__ import annotations

import numpy as np


def _leaf_rows(order: np.ndarray, offsets: np.ndarray, leaf: int) -> np.ndarray:
    s, e = int(offsets[leaf]), int(offsets[leaf + 1])
    return order[s:e] if s < e else order[:0]


def _one_leaf(z: np.ndarray, g: np.ndarray, h: np.ndarray, rows: np.ndarray):
    """Statistics of one leaf; g and h are indexed by row id."""
    d = z.shape[1]
    hz = np.zeros(d)
    gram = np.zeros((d, d))
    gz = np.zeros(d)
    z_min = np.full(d, np.inf)
    z_max = np.full(d, -np.inf)
    for r in rows:
        x = z[r]
        hx = h[r] * x
        hz += hx
        gz += g[r] * x
        # gram[j, m] += (h * x_j) * x_m; the lower triangle is replaced below.
        gram += np.outer(hx, x)
        # A NaN compares false and leaves the running range alone.
        z_min = np.where(x < z_min, x, z_min)
        z_max = np.where(x > z_max, x, z_max)
    lower = np.tril_indices(d, -1)
    gram[lower] = gram.T[lower]
    return hz, gram, gz, z_min, z_max


def _linear_outputs(n_lin: int, d: int):
    """The per-linear-leaf arrays before any row: zero sums, and a guard
    range that starts empty (+inf, -inf)."""
    return (
        np.zeros((n_lin, d)),
        np.zeros((n_lin, d, d)),
        np.zeros((n_lin, d)),
        np.full((n_lin, d), np.inf),
        np.full((n_lin, d), -np.inf),
    )


def _stats(z, order, offsets, linear, column_of):
    """Shared body: ``column_of(leaf)`` gives the (g, h) vectors of a leaf."""
    n_leaves = len(offsets) - 1
    d = z.shape[1]
    grad_sum = np.zeros(n_leaves)
    hess_sum = np.zeros(n_leaves)
    for leaf in range(n_leaves):
        g, h = column_of(leaf)
        for r in _leaf_rows(order, offsets, leaf):
            grad_sum[leaf] += g[r]
            hess_sum[leaf] += h[r]
    hz_sum, gram, gz_sum, z_min, z_max = _linear_outputs(len(linear), d)
    if d > 0:
        for k, leaf in enumerate(linear):
            g, h = column_of(int(leaf))
            rows = _leaf_rows(order, offsets, int(leaf))
            hz_sum[k], gram[k], gz_sum[k], z_min[k], z_max[k] = _one_leaf(z, g, h, rows)
    return grad_sum, hess_sum, hz_sum, gram, gz_sum, z_min, z_max


def leaf_linear_stats(z, grad, hess, order, offsets, linear):
    """Row-ordered statistics of one tree's leaves (bitwise reference)."""
    return _stats(z, order, offsets, linear, lambda leaf: (grad, hess))


def leaf_linear_stats_mc(z, grad, hess, order, offsets, linear, leaf_class):
    """Pooled multiclass form: leaf l reads column leaf_class[l] of the
    (n_rows, K) grad and hess matrices (bitwise reference)."""
    return _stats(
        z, order, offsets, linear,
        lambda leaf: (grad[:, leaf_class[leaf]], hess[:, leaf_class[leaf]]),
    )


def leaf_linear_stats_blas(z, grad, hess, order, offsets, linear):
    """The batched BLAS form: per linear leaf, gather its rows once and form
    ``Zl.T @ (h[:, None] * Zl)``. Sums agree with the ordered form only up to
    rounding."""
    n_leaves = len(offsets) - 1
    d = z.shape[1]
    grad_sum = np.zeros(n_leaves)
    hess_sum = np.zeros(n_leaves)
    for leaf in range(n_leaves):
        rows = _leaf_rows(order, offsets, leaf)
        grad_sum[leaf] = grad[rows].sum()
        hess_sum[leaf] = hess[rows].sum()
    hz_sum, gram, gz_sum, z_min, z_max = _linear_outputs(len(linear), d)
    for k, leaf in enumerate(linear):
        rows = _leaf_rows(order, offsets, int(leaf))
        if len(rows) == 0:
            continue
        zl = z[rows]
        h = hess[rows]
        hzl = h[:, None] * zl
        gram[k] = zl.T @ hzl
        hz_sum[k] = hzl.sum(axis=0)
        gz_sum[k] = grad[rows] @ zl
        z_min[k] = np.fmin.reduce(zl, axis=0, initial=np.inf)
        z_max[k] = np.fmax.reduce(zl, axis=0, initial=-np.inf)
    return grad_sum, hess_sum, hz_sum, gram, gz_sum, z_min, z_max


def leaf_sums(rows: np.ndarray, offsets: np.ndarray, grad: np.ndarray,
              hess: np.ndarray | None) -> tuple[np.ndarray, np.ndarray]:
    """Every leaf's gradient and hessian sums over its rows
    ``rows[offsets[l]:offsets[l + 1]]``, added in that order from +0.0
    (cumsum adds left to right); ``hess`` None counts the rows."""
    def ordered(values: np.ndarray) -> float:
        return float(np.cumsum(np.concatenate(([0.0], values)))[-1])

    bounds = list(zip(offsets[:-1], offsets[1:]))
    g = np.array([ordered(grad[rows[s:e]]) for s, e in bounds], dtype=np.float64)
    h = np.array([float(e - s) if hess is None else ordered(hess[rows[s:e]]) for s, e in bounds], dtype=np.float64)
    return g, h


def leaf_z_sums(leaf_of: np.ndarray, n_leaves: int, z: np.ndarray) -> np.ndarray:
    """Every leaf's column sums of z over the rows r with ``leaf_of[r]`` the
    leaf (-1: none), in ascending r: bincount adds its weights in order."""
    slot = np.where(leaf_of < 0, n_leaves, leaf_of)  # rows of no leaf go to a dropped slot
    out = np.zeros((n_leaves, z.shape[1]))
    for j in range(z.shape[1]):
        out[:, j] = np.bincount(slot, weights=z[:, j], minlength=n_leaves + 1)[:n_leaves]
    return out


def leaf_outputs(rows: np.ndarray, offsets: np.ndarray, values: np.ndarray, base: np.ndarray) -> np.ndarray:
    """base plus values[l] at every row of leaf l, base alone at rows of no
    leaf; a row listed twice gets both values added, in order."""
    out = np.array(base, dtype=np.float64)
    for l, (s, e) in enumerate(zip(offsets[:-1], offsets[1:])):
        np.add.at(out, rows[s:e], values[l])
    return out
