"""The split search that scores candidates by the fit of linear children,
the way the NumPy path of the library runs it: the same candidates, sums
and operations, in the same order, as the trainer's ``find_linear_splits``,
vectorised over nodes and candidates."""

from __future__ import annotations

import numpy as np


def ridge_scores(stats: np.ndarray, d: int, l2: float, linear_l2: np.ndarray, min_rows: int) -> np.ndarray:
    """Each row of ``stats`` (a linear histogram's cells) scored as a leaf:
    half of b' A^-1 b by a Cholesky factorisation, or the constant leaf's
    half of g^2 / (h + l2) where the leaf has fewer than ``min_rows`` rows or
    A is not positive definite. ``linear_l2`` holds the ridge penalty of
    each of the d columns of z."""
    stats = np.ascontiguousarray(stats.T)  # a cell's values side by side
    g, h = stats[1], stats[2]
    denom = h + l2
    positive = denom > 0
    const = np.where(positive, 0.5 * (g * g / np.where(positive, denom, 1.0)), 0.0)
    if d == 0 or not stats.shape[1]:
        return const
    n = d + 1
    gram_at = {}
    k = 3 + 2 * d
    for j in range(d):
        for m in range(j, d):
            gram_at[j, m] = k
            k += 1

    def a(i: int, j: int) -> np.ndarray:  # i >= j
        if i == 0:
            return denom
        if j == 0:
            return stats[2 + i]
        v = stats[gram_at[j - 1, i - 1]]
        return v + linear_l2[i - 1] if i == j else v

    ok = stats[0] >= min_rows
    low: dict[tuple[int, int], np.ndarray] = {}
    for j in range(n):
        s = a(j, j)
        for q in range(j):
            s = s - low[j, q] * low[j, q]
        ok &= s > 0
        diag = np.sqrt(np.where(s > 0, s, 1.0))
        low[j, j] = diag
        for i in range(j + 1, n):
            t = a(i, j)
            for q in range(j):
                t = t - low[i, q] * low[j, q]
            low[i, j] = t / diag
    y: list[np.ndarray] = []
    for i in range(n):
        t = g if i == 0 else stats[2 + d + i]
        for q in range(i):
            t = t - low[i, q] * y[q]
        y.append(t / low[i, i])
    total = np.zeros(stats.shape[1])
    for v in y:
        total = total + v * v
    linear = 0.5 * total
    ok &= np.isfinite(linear)
    return np.where(ok, linear, const)


def _ordered_cumsum(parts: np.ndarray, axis: int) -> np.ndarray:
    """Running sums along ``axis`` from +0.0 (a leading zero keeps the sign
    of a first -0.0 from surviving, as the kernels' sums start at +0.0)."""
    zero = np.zeros_like(np.take(parts, [0], axis=axis))
    return np.delete(np.cumsum(np.concatenate((zero, parts), axis=axis), axis=axis), 0, axis=axis)


def find_linear_splits(hists: list[np.ndarray], group_starts: np.ndarray, categorical: np.ndarray, allowed: np.ndarray,
                       d: int, min_samples_leaf: int, min_hessian: float, l2: float, linear_l2: np.ndarray,
                       min_linear_rows: int, cat_smooth: float, category_cost: float) -> list:
    """Per node, None or (feature, kind, k, gain, n_left, n_right,
    missing_left, left_groups): kind 0 a threshold after value group k, 1
    group k alone on the left, 2 the first k groups by gradient over
    hessian. Feature f's groups are slots ``group_starts[f]`` to
    ``group_starts[f + 1] - 1``, its missing group last. Inputs are
    assumed valid."""
    if not hists:
        return []
    h = np.stack(hists)
    at = np.asarray(group_starts, dtype=np.int64).tolist()
    n_nodes, n_features = len(h), len(at) - 1
    if n_features == 0:
        return [None] * n_nodes
    parent = _ordered_cumsum(h[:, at[0]:at[1]], axis=1)[:, -1]
    # A categorical feature's candidates pay for its categories past two,
    # shrunk by the node's hessian as the constant search shrinks it.
    hess, half = parent[:, 2], 0.5 * parent[:, 2]
    positive = hess > 0
    shrink = np.where(positive, (half / np.where(positive, half + l2, 1.0)) * (hess / np.where(positive, hess + l2, 1.0)),
                      0.0)
    prices: list[np.ndarray] = []
    # Per candidate: its left sums (node, candidate, cells) and what it is.
    lefts: list[np.ndarray] = []
    what: list[tuple[int, str, int, bool]] = []  # feature, kind, group or prefix length, missing left
    valid: list[np.ndarray] = []
    orders: dict[int, np.ndarray] = {}
    for f in range(n_features):
        first, nv = at[f], at[f + 1] - at[f] - 1
        if nv == 0:
            continue
        missing = h[:, first + nv]
        has_missing = missing[:, 0] > 0
        if categorical[f]:
            values = h[:, first:first + nv]
            denom = values[:, :, 2] + cat_smooth
            ratio = np.where(denom > 0, values[:, :, 1] / np.where(denom > 0, denom, 1.0), 0.0)
            # Empty groups last, where no prefix reaches them.
            key = np.where(values[:, :, 0] > 0, ratio, np.inf)
            order = np.argsort(key, axis=1, kind="stable")
            orders[f] = order
            prefix = _ordered_cumsum(np.take_along_axis(values, order[:, :, None], axis=1), axis=1)
            nonempty = (values[:, :, 0] > 0).sum(axis=1)
            # Each group alone, then the prefixes of the order.
            block = np.concatenate((values, prefix[:, : nv - 1]), axis=1)
            ok = np.concatenate((values[:, :, 0] > 0, np.arange(1, nv)[None, :] < nonempty[:, None]), axis=1)
            kinds = [("one", k) for k in range(nv)] + [("prefix", i) for i in range(1, nv)]
            price = np.where(nonempty > 2, (category_cost * np.maximum(nonempty - 2, 0).astype(np.float64)) * shrink,
                             0.0)
        else:
            block = _ordered_cumsum(h[:, first:first + nv], axis=1)[:, : nv - 1]
            ok = np.ones(block.shape[:2], dtype=np.bool_)
            kinds = [("threshold", k) for k in range(nv - 1)]
            price = np.zeros(n_nodes)
        for side in (True, False):
            lefts.append(block + missing[:, None, :] if side else block)
            what += [(f, kind, k, side) for kind, k in kinds]
            valid.append(ok & (allowed[:, f] & (has_missing | side))[:, None])
            prices.append(np.repeat(price[:, None], len(kinds), axis=1))
    if not lefts:
        return [None] * n_nodes
    left = np.concatenate(lefts, axis=1)  # (nodes, candidates, cells)
    right = parent[:, None, :] - left
    min_rows, min_h = float(max(min_samples_leaf, 1)), min_hessian
    fine = (np.concatenate(valid, axis=1) & (left[:, :, 0] >= min_rows) & (right[:, :, 0] >= min_rows)
            & (left[:, :, 2] >= min_h) & (right[:, :, 2] >= min_h))
    # Only the candidates that may win are scored (as the kernel does).
    s_left, s_right = np.zeros(fine.shape), np.zeros(fine.shape)
    s_left[fine] = ridge_scores(left[fine], d, l2, linear_l2, min_linear_rows)
    s_right[fine] = ridge_scores(right[fine], d, l2, linear_l2, min_linear_rows)
    gain = ((s_left + s_right) - ridge_scores(parent, d, l2, linear_l2, min_linear_rows)[:, None]) \
        - np.concatenate(prices, axis=1)
    fine &= gain > 0
    gain = np.where(fine, gain, -np.inf)
    best = np.argmax(gain, axis=1)
    out: list = []
    for node, c in enumerate(best.tolist()):
        if not fine[node, c]:
            out.append(None)
            continue
        f, kind, k, side = what[c]
        n_left, n_right = int(left[node, c, 0]), int(right[node, c, 0])
        if not h[node, at[f + 1] - 1, 0] > 0:
            side = n_left >= n_right  # no missing rows here: they follow the larger child
        code = {"threshold": 0, "one": 1, "prefix": 2}[kind]
        groups = None if kind == "threshold" else [k] if kind == "one" else orders[f][node, :k].tolist()
        out.append((f, code, k, float(gain[node, c]), n_left, n_right, bool(side), groups))
    return out


def find_linear_splits_of_difference(parents: list[np.ndarray], smalls: list[np.ndarray], group_starts: np.ndarray,
                                     categorical: np.ndarray, allowed: np.ndarray, d: int, min_samples_leaf: int,
                                     min_hessian: float, l2: float, linear_l2: np.ndarray, min_linear_rows: int,
                                     cat_smooth: float, category_cost: float,
                                     keep: bool) -> tuple[list, list[np.ndarray]]:
    """The histograms ``parents[i] - smalls[i]`` (none unless ``keep``) and
    their :func:`find_linear_splits`. Inputs are assumed valid."""
    bigs = [np.subtract(p, s) for p, s in zip(parents, smalls, strict=True)]
    return find_linear_splits(bigs, group_starts, categorical, allowed, d, min_samples_leaf, min_hessian, l2, linear_l2,
                              min_linear_rows, cat_smooth, category_cost), bigs if keep else []
