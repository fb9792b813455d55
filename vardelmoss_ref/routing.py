"""Level-synchronous NumPy router: the leaf id of every row of X.

All rows still descending advance one level per pass of the Python loop: a
gather of their nodes' fields, one comparison, one step to a child. Nodes
with a category set are handled one by one (``np.unique`` over the nodes of
the level), since each has its own list of codes. Missing values (NaN) go
where ``missing_left`` says, at numeric and categorical nodes alike.

Meant for well-formed trees; it does no range checking of its own.
"""

from __future__ import annotations

import numpy as np


def apply_tree(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values):
    n_rows = x.shape[0]
    out = np.empty(n_rows, dtype=np.int64)
    rows = np.arange(n_rows)
    nodes = np.zeros(n_rows, dtype=np.int64)
    while rows.size:
        ids = leaf_id[nodes]
        at_leaf = ids >= 0
        out[rows[at_leaf]] = ids[at_leaf]
        rows, nodes = rows[~at_leaf], nodes[~at_leaf]
        if not rows.size:
            break

        values = x[rows, feature[nodes]]
        go_left = values <= threshold[nodes]

        lo, hi = cat_offsets[nodes], cat_offsets[nodes + 1]
        for node in np.unique(nodes[hi > lo]):
            here = nodes == node
            codes = cat_values[cat_offsets[node] : cat_offsets[node + 1]]
            go_left[here] = (values[here, None] == codes[None, :]).any(axis=1)

        missing = np.isnan(values)
        go_left[missing] = missing_left[nodes[missing]]

        nodes = np.where(go_left, left[nodes], right[nodes]).astype(np.int64)
    return out



def predict_forest(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values, trees, values,
                   baseline):
    """Raw scores (n_outputs, n_rows): the baseline plus each tree's leaf
    value, tree after tree, as the estimators add them. Tree t owns nodes
    trees[t, 0] up to the next tree's first node, values from trees[t, 1],
    and adds to output trees[t, 2]; cat_offsets index cat_values across the
    forest."""
    raw = np.tile(np.asarray(baseline, dtype=np.float64)[:, None], (1, x.shape[0]))
    for t, (first, first_value, output) in enumerate(trees):
        end = trees[t + 1][0] if t + 1 < len(trees) else len(leaf_id)
        nodes = slice(first, end)
        leaves = apply_tree(x, feature[nodes], threshold[nodes], left[nodes], right[nodes], leaf_id[nodes],
                            missing_left[nodes], cat_offsets[first : end + 1], cat_values)
        raw[output] += values[first_value + leaves]
    return raw
