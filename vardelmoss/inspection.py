"""A fitted model as plain data: one record per node of every tree.

``node_records`` gives the records that ``trees_to_dataframe`` tabulates
and ``dump_model`` nests per tree. Everything is in the user's terms:
features by name (``x<j>`` for columns without one), thresholds as raw
values, category sets as the categories (the labels of a pandas or string
column) that go left, leaf values as they are added to the raw score
(already scaled by the learning rate).

A row goes left at a numeric split when its value is at most ``threshold``,
at a categorical split when its category is in ``categories``; a missing
value goes where ``missing_left`` says, and a category never seen in
training goes right. A leaf adds ``value``, plus, for a linear leaf,
``weights[name] * clip(z, z_min[name], z_max[name])`` per linear feature,
a missing z taking the model's ``z_fill``.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from .estimators import BaseVardelmoss

#: The columns of ``trees_to_dataframe``, in order.
COLUMNS = ("tree", "round", "output", "node", "parent", "left", "right", "depth", "feature", "feature_index",
           "threshold", "categories", "missing_left", "gain", "count", "value", "weights", "z_min", "z_max")


def feature_names(est: BaseVardelmoss) -> list[str]:
    names = getattr(est, "feature_names_in_", None)
    return [str(n) for n in names] if names is not None else [f"x{j}" for j in range(est.n_features_in_)]


def _plain(v: Any) -> Any:
    """A NumPy scalar as the Python value JSON takes."""
    return v.item() if isinstance(v, np.generic) else v


def _categories(est: BaseVardelmoss, feature: int, codes: np.ndarray) -> list[Any]:
    """The categories of ``feature`` whose codes are ``codes`` (several may
    share the code of rare categories), as labels where the column had them."""
    binner = est._model.binner
    cats = binner.categories[feature][np.isin(binner.category_code[feature], codes)]
    labels = est._plan.labels.get(feature)
    if labels is not None:
        return [_plain(labels[int(c)]) for c in cats]
    return [int(c) if c == math.floor(c) else float(c) for c in cats]


def node_records(est: BaseVardelmoss) -> list[dict[str, Any]]:
    """Every node of every tree, round by round and output by output."""
    model = est._model
    names = feature_names(est)
    linear = [names[j] for j in model.linear_features.tolist()]
    k = model.n_outputs
    out: list[dict[str, Any]] = []
    for r in range(len(model.trees)):
        for c, tree in enumerate(model.trees[r]):
            t = r * k + c
            n = len(tree.feature)
            parent = np.full(n, -1, np.int64)
            depth = np.zeros(n, np.int64)
            for node in range(n):  # children follow their parent
                if tree.leaf_id[node] < 0:
                    for child in (tree.left[node], tree.right[node]):
                        parent[child], depth[child] = node, depth[node] + 1
            for node in range(n):
                leaf = int(tree.leaf_id[node])
                f = int(tree.feature[node])
                record: dict[str, Any] = dict.fromkeys(COLUMNS)
                record.update(tree=t, round=r, output=c, node=node, parent=int(parent[node]),
                              left=int(tree.left[node]) if leaf < 0 else -1,
                              right=int(tree.right[node]) if leaf < 0 else -1, depth=int(depth[node]),
                              count=None if tree.count is None else int(tree.count[node]))
                if leaf < 0:
                    codes = tree.cat_values[tree.cat_offsets[node]:tree.cat_offsets[node + 1]]
                    record.update(feature=names[f], feature_index=f, missing_left=bool(tree.missing_left[node]),
                                  gain=float(tree.gain[node]))
                    if len(codes):
                        record["categories"] = _categories(est, f, codes)
                    else:
                        record["threshold"] = float(tree.threshold[node])
                else:
                    record.update(feature_index=-1, value=float(tree.value[leaf]))
                    if tree.weights is not None and tree.z_min is not None and tree.z_max is not None \
                            and (tree.weights[leaf] != 0).any():
                        record["weights"] = dict(zip(linear, tree.weights[leaf].tolist()))
                        record["z_min"] = dict(zip(linear, tree.z_min[leaf].tolist()))
                        record["z_max"] = dict(zip(linear, tree.z_max[leaf].tolist()))
                out.append(record)
    return out


def trees_to_dataframe(est: BaseVardelmoss) -> Any:
    import pandas as pd

    return pd.DataFrame(node_records(est), columns=list(COLUMNS))


def dump_model(est: BaseVardelmoss) -> dict[str, Any]:
    model = est._model
    names = feature_names(est)
    records = node_records(est)
    trees: list[dict[str, Any]] = []
    for record in records:
        if record["node"] == 0:
            trees.append({"tree": record["tree"], "round": record["round"], "output": record["output"],
                          "nodes": []})
        node = {key: value for key, value in record.items() if key not in ("tree", "round", "output")}
        if node["threshold"] is None:
            del node["threshold"]
        trees[-1]["nodes"].append(node)
    classes = getattr(est, "classes_", None)
    return {
        "estimator": type(est).__name__,
        "loss": est.loss,
        "n_features": est.n_features_in_,
        "feature_names": names,
        "categorical_features": [names[j] for j in np.flatnonzero(est._plan.categorical).tolist()],
        "linear_features": [names[j] for j in model.linear_features.tolist()],
        "z_fill": dict(zip((names[j] for j in model.linear_features.tolist()), model.z_fill.tolist())),
        "classes": None if classes is None else [_plain(c) for c in classes],
        "n_outputs": model.n_outputs,
        "baseline": model.baseline.tolist(),
        "trees": trees,
    }
