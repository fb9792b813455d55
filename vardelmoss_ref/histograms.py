"""Node histograms, the way the NumPy path of the library builds them."""

from __future__ import annotations

import operator
from collections.abc import Callable

import numpy as np

from .split import find_best_splits, ragged


def build_histograms(binned: np.ndarray, rows: np.ndarray, grad: np.ndarray, hess: np.ndarray, n_bins_max: int) -> np.ndarray:
    """Histogram tensor (n_features, n_bins_max, 3): per feature and bin code
    the sums of grad and hess and the row count over ``rows``.

    ``np.add.at`` is unbuffered and applies its updates one index at a time in
    the order given, so every slot is the left-to-right float64 sum over
    ``rows``, exactly the order the native kernel promises. Index errors are
    not reproduced here; inputs are assumed valid.
    """
    n_features = binned.shape[0]
    n_bins_max = operator.index(n_bins_max)
    hist = np.zeros((n_features, n_bins_max, 3), dtype=np.float64)
    if n_features == 0:  # nothing is read, not even the rows
        return hist
    g = grad[rows]
    h = hess[rows]
    for f in range(n_features):
        codes = binned[f, rows]
        np.add.at(hist[f, :, 0], codes, g)
        np.add.at(hist[f, :, 1], codes, h)
        np.add.at(hist[f, :, 2], codes, 1.0)
    return hist


def build_histograms_many(binned: np.ndarray, rows: np.ndarray, node_offsets: np.ndarray, grad: np.ndarray,
                          hess: np.ndarray, n_bins_max: int) -> list[np.ndarray]:
    """The histograms of the nodes whose rows are
    ``rows[node_offsets[i]:node_offsets[i + 1]]``: one array per node, each
    exactly :func:`build_histograms` of its rows. Inputs are assumed valid."""
    bounds = zip(node_offsets[:-1], node_offsets[1:])
    return [build_histograms(binned, rows[start:end], grad, hess, n_bins_max) for start, end in bounds]


def build_histograms_rows(codes: np.ndarray, rows: np.ndarray, starts: np.ndarray, ends: np.ndarray,
                          grad: np.ndarray, hess: np.ndarray | None, n_bins_per_feature: np.ndarray,
                          min_samples_leaf: int, l2: float, min_hessian: float, categorical_mask: np.ndarray,
                          cat_smooth: float, min_data_per_group: int, max_cat_threshold: int,
                          category_cost: float) -> tuple[list[np.ndarray], list]:
    """:func:`build_histograms` of the nodes ``rows[starts[i]:ends[i]]`` from
    row-major ``codes`` (row r's code in feature f at ``codes[r, f]``), as
    ragged histograms (slots, 3): each feature's bins and then its missing
    bin, ``n_bins_per_feature[f] + 1`` slots, one feature after another;
    and the trainer's split search (:func:`find_best_splits`) of each.
    ``hess`` None stands for a hessian of 1 on every row."""
    if hess is None:
        hess = np.ones(len(grad))
    n_bins_max = int(np.max(np.asarray(n_bins_per_feature), initial=-1)) + 1
    hists = [ragged(build_histograms(codes.T, rows[start:end], grad, hess, n_bins_max), n_bins_per_feature)
             for start, end in zip(starts, ends)]
    return hists, find_best_splits(hists, n_bins_per_feature, min_samples_leaf, l2, min_hessian, categorical_mask,
                                   cat_smooth, min_data_per_group, max_cat_threshold, category_cost)


def linear_terms(z: np.ndarray, grad: np.ndarray, hess: np.ndarray | None, rows: np.ndarray) -> np.ndarray:
    """Per row of ``rows``, what it adds to a linear histogram: 1, g, h,
    h z_j, g z_j and (h z_j) z_m over the upper triangle (j <= m, row-major)."""
    x = z[rows]
    g = grad[rows]
    h = np.ones(len(rows)) if hess is None else hess[rows]
    hx = h[:, None] * x
    upper = np.triu_indices(z.shape[1])
    return np.concatenate((np.ones((len(rows), 1)), g[:, None], h[:, None], hx, g[:, None] * x,
                           (hx[:, :, None] * x[:, None, :])[:, upper[0], upper[1]]), axis=1)


def linear_histograms_rows(codes: np.ndarray, rows: np.ndarray, starts: np.ndarray, ends: np.ndarray,
                           groups: np.ndarray, group_starts: np.ndarray, z: np.ndarray, grad: np.ndarray,
                           hess: np.ndarray | None) -> list[np.ndarray]:
    """Per node ``rows[starts[i]:ends[i]]`` an array (n_slots, cells): per
    feature and group (``groups[f, codes[r, f]]``, in slot
    ``group_starts[f]`` + group) the sums of
    :func:`linear_terms` over the node's rows, added in their order from
    +0.0 (``np.add.at`` applies its updates one index at a time, in order:
    here over the flattened cells, row after row). Inputs are assumed valid."""
    return _group_sums(codes, rows, starts, ends, groups, group_starts,
                       lambda node: linear_terms(z, grad, hess, node))


def linear_gradient_histograms_rows(codes: np.ndarray, rows: np.ndarray, starts: np.ndarray, ends: np.ndarray,
                                    groups: np.ndarray, group_starts: np.ndarray, z: np.ndarray,
                                    grad: np.ndarray) -> list[np.ndarray]:
    """The cells of :func:`linear_histograms_rows` that the gradient enters
    (g, then g z_j), alone, added in the same order."""
    d = z.shape[1]
    gradient = np.r_[1, 3 + d:3 + 2 * d]
    return _group_sums(codes, rows, starts, ends, groups, group_starts,
                       lambda node: linear_terms(z, grad, None, node)[:, gradient])


def _group_sums(codes: np.ndarray, rows: np.ndarray, starts: np.ndarray, ends: np.ndarray, groups: np.ndarray,
                group_starts: np.ndarray, node_terms: Callable[[np.ndarray], np.ndarray]) -> list[np.ndarray]:
    n_features = codes.shape[1]
    group_starts = np.asarray(group_starts, dtype=np.int64)
    out = []
    for start, end in zip(starts, ends):
        node = rows[start:end]
        terms = np.ascontiguousarray(node_terms(node))
        cells = terms.shape[1]
        hist = np.zeros(int(group_starts[-1]) * cells)
        each_cell = np.arange(cells)
        for f in range(n_features):
            slot = group_starts[f] + groups[f, codes[node, f]].astype(np.int64)
            np.add.at(hist, (slot[:, None] * cells + each_cell).ravel(), terms.ravel())
        out.append(hist.reshape(-1, cells))
    return out
