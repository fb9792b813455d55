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

Linear leaves. A leaf's output ``b + w . clamp(z)`` is its value at its
training rows' mean Z, ``c = b + w . mean``, plus a term per weight,
``w_j (clamp(z_j) - mean_j)``. The value of a coalition S is path-dependent
TreeSHAP's for the leaves' values c, plus each term weighted by its leaf's
path weight under S where its feature is in S (and nothing where it is
out): a term belongs to the feature it reads and interacts with the
features of its leaf's path, as in a product game with one more player.
So a row's values still add up to its raw score, the expected value is
the mean raw score of the training rows (counts and means over the same
rows), and a feature that is only read by leaves, never split on, gets
its share too. Interaction values are for constant leaves only.

The kernels are the trainer's ``tree_shap``, ``tree_shap_linear`` and
``tree_shap_interactions``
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


def centred_values(tables: dict[str, np.ndarray]) -> F64:
    """Every leaf's output at its mean Z (its value, for constant leaves):
    what a linear leaf adds for a row beyond it is attributed to the
    features its weights read."""
    value = tables["trees.value"]
    if "trees.weights" not in tables:
        return value
    out = value.copy()
    weights, mean = tables["trees.weights"], tables["trees.z_mean"]
    for j in range(weights.shape[1]):
        used = weights[:, j] != 0.0
        out[used] += weights[used, j] * mean[used, j]
    return out


def expected_values(model: Model) -> F64:
    """Per output, the baseline plus every tree's count-weighted mean leaf
    output (at each leaf's mean Z): the mean raw score of the training rows."""
    tables = model.tree_tables()
    nodes, leaves = tables["trees.node_offsets"], tables["trees.leaf_offsets"]
    count, leaf_id = tables["trees.count"], tables["trees.leaf_id"]
    tree = np.repeat(np.arange(len(nodes) - 1), np.diff(nodes))
    is_leaf = leaf_id >= 0
    weighted = centred_values(tables)[leaves[tree[is_leaf]] + leaf_id[is_leaf]] * count[is_leaf]
    per_tree = np.zeros(len(nodes) - 1)
    np.add.at(per_tree, tree[is_leaf], weighted)
    per_tree /= count[nodes[:-1]]
    out = model.baseline.copy()
    np.add.at(out, np.arange(len(per_tree)) % model.n_outputs, per_tree)
    return out


_REFIT = "(it was written by an older version): refit the model"


def _explainable(est: BaseVardelmoss, what: str, linear: bool = True) -> tuple[Model, dict[str, np.ndarray]]:
    model = est._model
    tables = model.tree_tables()
    if "trees.weights" in tables and not linear:
        raise ValueError(f"{what}: models with linear leaves are not supported")
    if model.n_outputs and len(model.trees) and "trees.count" not in tables:
        raise ValueError(f"{what} needs the training rows of every node, which this model file does not hold {_REFIT}")
    if "trees.weights" in tables and "trees.z_mean" not in tables:
        raise ValueError(f"{what} needs each linear leaf's mean Z, which this model file does not hold {_REFIT}")
    return model, tables


def contributions(est: BaseVardelmoss, X: Any) -> F64:
    model, tables = _explainable(est, "predict_contributions")
    x = est._plan.transform(X, owner=type(est).__name__)
    be = Backend(est.backend)
    routed, counts = model.binner.encode(x), tables["trees.count"]
    if "trees.weights" in tables:
        z = model.embedding(x)
        assert z is not None
        leaves = tuple(tables[f"trees.{name}"] for name in ("weights", "z_min", "z_max", "z_mean"))
        phi = be.tree_shap_linear(routed, z, model.linear_features, model.routing(), centred_values(tables),
                                  leaves, counts, model.n_outputs)  # type: ignore[arg-type]
    else:
        forest = model.forest()
        assert forest is not None
        phi = be.tree_shap(routed, forest, counts, model.n_outputs)
    out = np.concatenate((phi, np.broadcast_to(expected_values(model)[None, :, None],
                                               (len(phi), model.n_outputs, 1))), axis=2)
    return out[:, 0, :] if model.n_outputs == 1 else out


def interactions(est: BaseVardelmoss, X: Any) -> F64:
    model, tables = _explainable(est, "predict_interactions", linear=False)
    x = est._plan.transform(X, owner=type(est).__name__)
    forest = model.forest()
    assert forest is not None
    phi = Backend(est.backend).tree_shap_interactions(model.binner.encode(x), forest, tables["trees.count"],
                                                      model.n_outputs)
    n, k, m = phi.shape[0], phi.shape[1], phi.shape[2]
    out = np.zeros((n, k, m + 1, m + 1))
    out[:, :, :m, :m] = phi
    out[:, :, m, m] = expected_values(model)[None, :]
    return out[:, 0] if k == 1 else out
