"""Explanations: each feature's contribution to a prediction.

``contributions`` gives exact path-dependent TreeSHAP values (Lundberg et
al., 2020): for a row, the Shapley value of every feature in the model's
raw score, where a feature outside a coalition lets the row go down both
sides of each of its splits, weighted by the training rows each side took
(the trees' node counts). The last column is the expected value: the
baseline plus each tree's leaf values weighted by their training rows, so
that a row's values add up to its raw score (to rounding). Rows are routed
as prediction routes them: missing values, category sets and categories
never seen in training alike.

The kernels are the trainer's ``tree_shap`` and ``tree_shap_interactions``
(their NumPy references in ``vardelmoss_ref.shap``), which spread rows over
the threads and give the same bits at any thread count. ``tree_shap``
tabulates each tree's leaves (Yang, 2021, "Fast TreeSHAP"): a leaf's terms
depend on the row only through which of its path's features the row
follows, so they are computed once per pattern and looked up per row.
Interaction values hold each feature in and out of every coalition in
turn (Lundberg et al., 2020), a descent per feature and row.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from ._backend import F64, Backend
from .model import Model

if TYPE_CHECKING:
    from .estimators import BaseVardelmoss


def expected_values(model: Model) -> F64:
    """Per output, the baseline plus every tree's count-weighted mean leaf value."""
    tables = model.tree_tables()
    nodes, leaves = tables["trees.node_offsets"], tables["trees.leaf_offsets"]
    count, leaf_id = tables["trees.count"], tables["trees.leaf_id"]
    tree = np.repeat(np.arange(len(nodes) - 1), np.diff(nodes))
    is_leaf = leaf_id >= 0
    weighted = tables["trees.value"][leaves[tree[is_leaf]] + leaf_id[is_leaf]] * count[is_leaf]
    per_tree = np.zeros(len(nodes) - 1)
    np.add.at(per_tree, tree[is_leaf], weighted)
    per_tree /= count[nodes[:-1]]
    out = model.baseline.copy()
    np.add.at(out, np.arange(len(per_tree)) % model.n_outputs, per_tree)
    return out


def _explainable(est: BaseVardelmoss, what: str) -> Model:
    model = est._model
    if len(model.linear_features):
        raise ValueError(f"{what}: models with linear leaves are not supported yet")
    if model.n_outputs and len(model.trees) and model.trees[0][0].count is None:
        raise ValueError(f"{what} needs the training rows of every node, which this model file does not hold "
                         "(it was written by an older version): refit the model")
    return model


def contributions(est: BaseVardelmoss, X: Any) -> F64:
    model = _explainable(est, "predict_contributions")
    x = est._plan.transform(X, owner=type(est).__name__)
    forest = model.forest()
    assert forest is not None  # constant leaves
    counts = model.tree_tables()["trees.count"]
    phi = Backend(est.backend).tree_shap(model.binner.encode(x), forest, counts, model.n_outputs)
    out = np.concatenate((phi, np.broadcast_to(expected_values(model)[None, :, None],
                                               (len(phi), model.n_outputs, 1))), axis=2)
    return out[:, 0, :] if model.n_outputs == 1 else out


def interactions(est: BaseVardelmoss, X: Any) -> F64:
    model = _explainable(est, "predict_interactions")
    x = est._plan.transform(X, owner=type(est).__name__)
    forest = model.forest()
    assert forest is not None
    counts = model.tree_tables()["trees.count"]
    phi = Backend(est.backend).tree_shap_interactions(model.binner.encode(x), forest, counts, model.n_outputs)
    n, k, m = phi.shape[0], phi.shape[1], phi.shape[2]
    out = np.zeros((n, k, m + 1, m + 1))
    out[:, :, :m, :m] = phi
    out[:, :, m, m] = expected_values(model)[None, :]
    return out[:, 0] if k == 1 else out
