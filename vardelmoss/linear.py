"""Leaf values: a Newton step per leaf, constant or linear in an embedding Z.

A constant leaf takes -G / (H + l2). A linear leaf fits ``bias + w . z`` by
one Newton step of the loss over its rows, the ridge system

    [[H + l2, hz'], [hz, Gram + diag(linear_l2)]] [bias; w] = -[G; gz]

built from the sums the kernels return (``leaf_linear_stats``). Each
column's penalty is the estimator's ``linear_l2`` times the column's
training variance (``Model.ridge_penalties``): a penalty in the units of
Z would make the model depend on them, leaving a column in metres free
and the same column in kilometres held to almost no slope. Leaves with
too few rows for their d + 1 unknowns keep a constant value. Every linear
leaf also keeps the range of Z over its training rows, the extrapolation
guard that prediction clamps Z into.
"""

from __future__ import annotations

import numpy as np

from ._backend import F64, I64, Backend, LeafStats
from .constraints import bounded_solutions, signed_solution

_TINY = np.finfo(np.float64).tiny


def constant_values(grad_sum: F64, hess_sum: F64, l2: float) -> F64:
    # With l2 = 0 a leaf whose hessians all underflowed would divide by zero.
    return -grad_sum / np.maximum(hess_sum + l2, _TINY)


def linear_leaf_rows(d: int, min_samples_leaf: int) -> int:
    """The fewest rows a leaf needs to fit its d + 1 unknowns linearly."""
    return max(2 * (d + 1), min_samples_leaf)


def ridge_systems(stats: LeafStats, linear: I64, l2: float, linear_l2: F64) -> tuple[F64, F64]:
    """The linear leaves' ridge systems: A (per leaf, d + 1 square) and the
    gradient sums [G; gz] whose negation is the right-hand side;
    ``linear_l2`` holds each column's ridge penalty."""
    g, h, hz, gram, gz = stats[:5]
    d = hz.shape[1]
    a = np.empty((len(linear), d + 1, d + 1))
    a[:, 0, 0] = h[linear] + l2
    a[:, 0, 1:] = a[:, 1:, 0] = hz
    a[:, 1:, 1:] = gram + np.diag(linear_l2)
    return a, np.concatenate((g[linear, None], gz), axis=1)


def fit_leaves(stats: LeafStats, linear: I64, l2: float, linear_l2: F64,
               signs: I64 | None = None, bounds: F64 | None = None) -> tuple[F64, F64, F64, F64]:
    """bias, weights, z_min and z_max of every leaf (unscaled by the learning
    rate); constant leaves get zero weights and an infinite guard. Under
    monotonic constraints, each weight has its column's sign of ``signs``
    (per column of Z: -1, 0, +1) and each linear leaf's output over its
    guard box keeps within its ``bounds`` (per leaf, lower and upper)."""
    g, h, lo, hi = stats.grad_sum, stats.hess_sum, stats.z_min, stats.z_max
    d = stats.hz_sum.shape[1]
    bias = constant_values(g, h, l2)
    weights = np.zeros((len(g), d))
    z_min, z_max = np.full((len(g), d), -np.inf), np.full((len(g), d), np.inf)
    if not len(linear):
        return bias, weights, z_min, z_max
    a, b = ridge_systems(stats, linear, l2, linear_l2)
    rhs = -b
    solution = np.zeros((len(linear), d + 1))
    ok = np.ones(len(linear), dtype=np.bool_)
    try:
        solution = np.linalg.solve(a, rhs[:, :, None])[:, :, 0]
    except np.linalg.LinAlgError:
        # A singular system (possible only without regularisation): solve
        # leaf by leaf and let the singular ones stay constant.
        for i in range(len(linear)):
            try:
                solution[i] = np.linalg.solve(a[i], rhs[i])
            except np.linalg.LinAlgError:
                ok[i] = False
    if signs is not None and signs.any():
        for i in np.flatnonzero(ok & (signs * solution[:, 1:] < 0).any(axis=1)).tolist():
            try:
                solution[i] = signed_solution(a[i], rhs[i], solution[i], signs)
            except np.linalg.LinAlgError:
                ok[i] = False
    if bounds is not None:
        held = ok & np.isfinite(solution).all(axis=1)
        solution[held] = bounded_solutions(a[held], rhs[held], solution[held], lo[held], hi[held],
                                           bounds[linear[held]])
    ok &= np.isfinite(solution).all(axis=1)
    fit = linear[ok]
    bias[fit], weights[fit], z_min[fit], z_max[fit] = solution[ok, 0], solution[ok, 1:], lo[ok], hi[ok]
    return bias, weights, z_min, z_max


def linear_credit(stats: LeafStats, linear: I64, l2: float, linear_l2: F64, bias: F64, weights: F64) -> F64:
    """Per leaf and column of Z, its share of what the leaf's model gains
    over a constant value: the fall of the Newton objective r.t + t'At/2
    from the constant leaf's to the fitted (bias, weights) t, shared among
    the columns with a nonzero weight in proportion to how much the ridge
    optimum rises when each is left out. Constant leaves credit nothing."""
    g, h = stats.grad_sum, stats.hess_sum
    d = stats.hz_sum.shape[1]
    out = np.zeros((len(g), d))
    if not len(linear) or not d:
        return out
    a, r = ridge_systems(stats, linear, l2, linear_l2)
    theta = np.concatenate((bias[linear, None], weights[linear]), axis=1)
    fitted = (r * theta).sum(axis=1) + 0.5 * np.einsum("ni,nij,nj->n", theta, a, theta)
    constant = -0.5 * g[linear] ** 2 / np.maximum(h[linear] + l2, _TINY)
    gained = np.maximum(constant - fitted, 0.0)

    def optimum(keep: list[int]) -> F64:
        sub, rhs = a[:, keep][:, :, keep], r[:, keep, None]
        try:
            solution = np.linalg.solve(sub, rhs)
        except np.linalg.LinAlgError:
            # An unregularised system may be singular: the pseudo-inverse
            # gives its least-norm optimum.
            solution = np.linalg.pinv(sub) @ rhs
        return -0.5 * (rhs * solution)[:, :, 0].sum(axis=1)

    best = optimum(list(range(d + 1)))
    rise = np.stack([optimum([i for i in range(d + 1) if i != j + 1]) - best for j in range(d)], axis=1)
    rise = np.where(np.isfinite(rise) & (weights[linear] != 0.0), np.maximum(rise, 0.0), 0.0)
    total = rise.sum(axis=1, keepdims=True)
    share = np.divide(rise, total, out=np.zeros_like(rise), where=total > 0.0)
    out[linear] = np.where(np.isfinite(gained), gained, 0.0)[:, None] * share
    return out


def leaf_order(leaf_rows: list[I64]) -> tuple[I64, I64]:
    """Leaves as the kernels take them: every leaf's rows one after another,
    and where each leaf starts (and the last ends)."""
    offsets = np.zeros(len(leaf_rows) + 1, dtype=np.int64)
    np.cumsum([len(r) for r in leaf_rows], out=offsets[1:])
    rows = np.concatenate(leaf_rows) if leaf_rows else np.zeros(0, np.int64)
    return rows.astype(np.int64, copy=False), offsets


def round_leaf_stats(be: Backend, leaf_rows: list[list[I64]], z: F64, grad: F64, hess: F64, linear: I64) -> LeafStats:
    """The linear statistics of every leaf of one round's trees (``leaf_rows``:
    per tree, per leaf, its rows), numbered across the trees; tree c reads
    row c of ``grad`` and ``hess``."""
    order, offsets = leaf_order([rows for tree_rows in leaf_rows for rows in tree_rows])
    if len(leaf_rows) == 1:
        stats = be.leaf_linear_stats(z, grad[0], hess[0], order, offsets, linear)
    else:
        leaf_class = np.repeat(np.arange(len(leaf_rows)), [len(r) for r in leaf_rows]).astype(np.int64)
        stats = be.leaf_linear_stats_mc(z, np.ascontiguousarray(grad.T), np.ascontiguousarray(hess.T), order,
                                        offsets, linear, leaf_class)
    return stats._replace(z_sum=leaf_z_sums(be, leaf_rows, z))


def leaf_z_sums(be: Backend, leaf_rows: list[list[I64]], z: F64) -> F64:
    """Every leaf's sum of Z over its rows, numbered across the trees. Each
    row's leaf is marked, then Z is summed per leaf in row order: Z is read
    in place rather than gathered leaf by leaf, and the order is the same on
    every back end."""
    sums = []
    for tree_rows in leaf_rows:
        leaf_of = np.full(len(z), -1, dtype=np.int64)  # rows outside the tree's sample
        for leaf, rows in enumerate(tree_rows):
            leaf_of[rows] = leaf
        sums.append(be.leaf_z_sums(leaf_of, len(tree_rows), z))
    return np.concatenate(sums) if sums else np.zeros((0, z.shape[1]))
