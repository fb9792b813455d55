"""Row partitioning, the way the NumPy path of the library splits a node."""

from __future__ import annotations

import numpy as np


def partition_rows(
    binned: np.ndarray,
    rows: np.ndarray,
    feature: int,
    bin: int,  # noqa: A002 - the library's own name for the threshold
    left_categories: np.ndarray | None,
    missing_bin: int,
    missing_left: bool = True,
) -> tuple[np.ndarray, np.ndarray]:
    """Return (left, right): the entries of ``rows`` routed by one split, each
    child in the order of ``rows``.

    Missing rows (code == missing_bin) go left where ``missing_left`` (the
    public kernel's only rule), else right. Numeric split
    (``left_categories`` is None): code <= bin, compared as int64. Categorical
    split: the code is in ``left_categories``; a node row whose code is above
    ``missing_bin`` raises IndexError, like the native lookup table.
    """
    codes = binned[feature, rows]
    missing = codes == missing_bin
    if left_categories is None:
        go_left = codes.astype(np.int64) <= bin
    else:
        if np.any(codes > missing_bin):
            raise IndexError("category code above missing_bin")
        go_left = np.isin(codes, left_categories)
    go_left = np.where(missing, missing_left, go_left)
    return rows[go_left], rows[~go_left]


def partition_level(binned: np.ndarray, rows: np.ndarray, starts: np.ndarray, ends: np.ndarray,
                    features: np.ndarray, bins: np.ndarray, missing_bins: np.ndarray, missing_left: np.ndarray,
                    categorical: np.ndarray, left_categories: np.ndarray, category_offsets: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """:func:`partition_rows` of every node ``rows[starts[i]:ends[i]]`` of
    ``binned``: the nodes one after another, each as its left rows
    then its right rows, and each node's number of left rows."""
    parts, n_left = [np.empty(0, dtype=np.int64)], []
    for i in range(len(starts)):
        cats = left_categories[category_offsets[i] : category_offsets[i + 1]] if categorical[i] else None
        left, right = partition_rows(binned, rows[starts[i] : ends[i]], int(features[i]), int(bins[i]), cats,
                                     int(missing_bins[i]), bool(missing_left[i]))
        parts += [left, right]
        n_left.append(len(left))
    return np.concatenate(parts).astype(np.int64), np.array(n_left, dtype=np.int64)
