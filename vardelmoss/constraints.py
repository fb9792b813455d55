"""Monotonic constraints: the value bounds that keep a forest monotone.

Every node has bounds on its value, unbounded at the root. A split on a
feature constrained to rise (+1) gives its left child the bounds
[lower, mid] and its right child [mid, upper], ``mid`` the mean of the two
children's bounded values (-1: the other way round); a split on any other
feature passes its node's bounds to both children. The split search
(``find_constrained_splits``) clamps every value into its node's bounds,
scores it there and takes a constrained feature's split only where the
children's values are in order; every leaf's value is then held within its
bounds. Along a constrained feature each tree therefore never moves the
wrong way, and neither does their sum: floating-point addition is monotone.

Linear leaves are held the same way, which needs two things more:

- the slope of a constrained feature that is also a linear feature takes the
  constrained sign: the ridge fit is solved again without the slopes that
  came out of the wrong sign, until none does (the same Newton step on
  fewer unknowns);
- the leaf's output over its guard box, ``bias + w . clip(z, z_min, z_max)``,
  lies within the leaf's bounds: of the slopes scaled down by a common
  factor (down to a constant leaf) and the best bias for each, clipped to
  what the bounds allow, the leaf takes the one whose Newton objective is
  lowest (``bounded_solutions``). Once scaled by the learning rate, the
  box's extreme outputs are computed exactly as prediction computes them
  (the bias, then each term added in column order, every step monotone in
  its term); the bias moves by what rounding left outside the bounds, and
  a leaf still outside falls back to a constant value (``hold_leaves``).
"""

from __future__ import annotations

import math

import numpy as np

from ._backend import F64, I64, Split

UNBOUNDED = (-math.inf, math.inf)

# Slopes shrunk to fit a leaf's bounds keep this share of the room, so that
# the rounding of the box's extreme outputs stays within them.
_SHRINK_SLACK = 1.0 - 2.0 ** -20


def split_bounds(column: F64, split: Split, n_bins: int, l2: float, sign: int,
                 bounds: tuple[float, float]) -> tuple[tuple[float, float], tuple[float, float]]:
    """The bounds of a split's two children, from its node's histogram of
    the split feature (a row per bin, fields gradient, hessian, count);
    ``n_bins`` is the feature's missing bin and ``sign`` its constraint."""
    if sign == 0:
        return bounds, bounds
    lo, hi = bounds
    if split.left_categories is None:
        left = column[:split.bin + 1, :2].sum(axis=0)
    else:
        left = column[np.asarray(split.left_categories, dtype=np.int64), :2].sum(axis=0)
    if split.missing_left:
        left = left + column[n_bins, :2]
    right = column[:n_bins + 1, :2].sum(axis=0) - left
    with np.errstate(all="ignore"):
        values = np.clip(-np.array([left[0], right[0]]) / (np.array([left[1], right[1]]) + l2), lo, hi)
    mid = float(np.clip((values[0] + values[1]) / 2, lo, hi))
    if not math.isfinite(mid):
        # A value the search could not have scored: keep the children within
        # the node's bounds, at one of its finite ends if it has one.
        mid = lo if math.isfinite(lo) else hi if math.isfinite(hi) else 0.0
    below, above = (lo, mid), (mid, hi)
    return (below, above) if sign > 0 else (above, below)


def signed_solution(a: F64, rhs: F64, solution: F64, signs: I64) -> F64:
    """One leaf's ridge solution ``[bias; w]`` of ``a x = rhs`` with every
    slope of sign ``signs[j]`` (-1, 0, +1) of that sign: the slopes of the
    wrong sign are fixed at 0 and the rest solved again, until none is."""
    free = np.ones(len(solution), dtype=np.bool_)
    while True:
        wrong = free[1:] & (signs * solution[1:] < 0)
        if not wrong.any():
            return solution
        free[1:] &= ~wrong
        solution = np.zeros_like(solution)
        solution[free] = np.linalg.solve(a[np.ix_(free, free)], rhs[free])


#: The slope scales tried for a linear leaf that its bounds constrain.
_SCALES = np.linspace(0.0, 1.0, 17)


def bounded_solutions(a: F64, rhs: F64, solution: F64, z_min: F64, z_max: F64, bounds: F64) -> F64:
    """Linear leaves' ridge solutions ``[bias; w]`` (one per row, of the
    systems ``a x = rhs``) brought within their ``bounds`` over their guard
    boxes. The slopes keep their direction and shrink by a scale s in [0, 1]
    (0: a constant leaf), the bias is the best one for those slopes clipped
    to what the bounds allow, and of the scales 0, 1/16, ..., 1 and the
    largest one the bounds allow, the one of the lowest Newton objective
    1/2 x'Ax - rhs'x wins."""
    w = solution[:, 1:]
    lo, hi = bounds[:, 0], bounds[:, 1]
    half = (z_max - z_min) / 2
    centre = (w * (z_min + half)).sum(axis=1)
    reach = (np.abs(w) * half).sum(axis=1)  # the output's half range over the box
    with np.errstate(divide="ignore", invalid="ignore"):
        widest = np.where(reach > 0, (hi - lo) / (2 * reach), np.inf)
    scales = np.concatenate((np.broadcast_to(_SCALES, (len(w), len(_SCALES))),
                             np.minimum(widest, 1.0)[:, None]), axis=1)
    a00 = a[:, 0, 0]
    hz_w = np.einsum("ij,ij->i", a[:, 0, 1:], w)
    best = np.full(len(w), np.inf)
    out = solution.copy()
    for j in range(scales.shape[1]):
        s = scales[:, j]
        feasible = s <= widest
        with np.errstate(invalid="ignore"):
            bias = np.clip((rhs[:, 0] - s * hz_w) / a00, lo - s * (centre - reach), hi - s * (centre + reach))
        x = np.concatenate((bias[:, None], s[:, None] * w), axis=1)
        objective = 0.5 * np.einsum("ij,ijk,ik->i", x, a, x) - np.einsum("ij,ij->i", rhs, x)
        better = feasible & (objective < best)
        best[better] = objective[better]
        out[better] = x[better]
    return out


def _extreme_outputs(bias: F64, weights: F64, z_min: F64, z_max: F64) -> tuple[F64, F64]:
    """The smallest and largest output of each leaf over its guard box,
    computed in prediction's order: the bias, then each term in turn."""
    rising = weights > 0
    low, high = bias.copy(), bias.copy()
    for j in range(weights.shape[1]):
        w = weights[:, j]
        low = low + np.where(rising[:, j], z_min[:, j], z_max[:, j]) * w
        high = high + np.where(rising[:, j], z_max[:, j], z_min[:, j]) * w
    return low, high


def hold_leaves(value: F64, weights: F64 | None, z_min: F64 | None, z_max: F64 | None, bounds: F64) -> None:
    """Holds every leaf's output within its ``bounds`` (n_leaves, 2), in
    place: a constant leaf's value is clipped, a linear leaf (weights not all
    zero) has its output over its guard box brought inside."""
    lo, hi = bounds[:, 0], bounds[:, 1]
    linear = np.zeros(len(value), dtype=np.bool_)
    if weights is not None:
        linear = (weights != 0).any(axis=1) & ~(np.isneginf(lo) & np.isposinf(hi))
    np.clip(value, lo, hi, out=value, where=~linear)
    if not linear.any():
        return
    assert weights is not None and z_min is not None and z_max is not None
    rows = np.flatnonzero(linear)
    b, w, zl, zh, l, h = value[rows], weights[rows], z_min[rows], z_max[rows], lo[rows], hi[rows]
    with np.errstate(all="ignore"):
        half_width = (np.abs(w) * (zh - zl)).sum(axis=1) / 2
        room = (h - l) / 2
        shrink = half_width > room
        w[shrink] *= (np.where(half_width > 0, room / half_width, 0.0) * _SHRINK_SLACK)[shrink, None]
        half_width = (np.abs(w) * (zh - zl)).sum(axis=1) / 2
        center = b + (w * (zl + (zh - zl) / 2)).sum(axis=1)
        target = np.minimum(np.maximum(center, l + half_width), h - half_width)
        b = b + (target - center)
        # Rounding may leave an extreme output an ulp or so outside: move the
        # bias by what is left, a few times at most.
        for _ in range(4):
            low, high = _extreme_outputs(b, w, zl, zh)
            over, under = high > h, low < l
            if not (over | under).any():
                break
            b = np.where(over, b - (high - h), np.where(under, b + (l - low), b))
        low, high = _extreme_outputs(b, w, zl, zh)
        failed = ~((low >= l) & (high <= h))
    # What rounding cannot bring inside becomes a constant leaf.
    w[failed] = 0.0
    b[failed] = np.clip(np.where(np.isfinite(target), target, l), l, h)[failed]
    value[rows], weights[rows] = b, w
