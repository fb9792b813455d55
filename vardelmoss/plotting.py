"""Plots of a fitted model (matplotlib, imported when a plot is drawn).

Each function takes a fitted estimator (single-machine or Dask), draws on
``ax`` (a new figure's axes when None) and returns the axes.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .inspection import feature_names, node_records


def _axes(ax: Any, size: tuple[float, float]) -> Any:
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.subplots(figsize=size)[1]


def plot_importance(est: Any, importance_type: str = "gain", max_features: int | None = 20, ax: Any = None) -> Any:
    """Horizontal bars of every feature's importance, largest on top:
    ``"gain"`` (the total gain of its splits, as a share of all) or
    ``"split"`` (how many splits use it); features never used are left out."""
    est._check_fitted()
    values = est.feature_importance(importance_type)
    if importance_type == "gain" and values.sum() > 0:
        values = values / values.sum()
    names = feature_names(est)
    order = [i for i in np.argsort(-values, kind="stable") if values[i] > 0][:max_features]
    ax = _axes(ax, (6.0, 0.35 * max(len(order), 3) + 1.0))
    ax.barh(range(len(order)), values[order][::-1] if order else [], color="#4c72b0")
    ax.set_yticks(range(len(order)), [names[i] for i in order][::-1])
    ax.set_xlabel("share of the total gain" if importance_type == "gain" else "splits")
    ax.set_title("Feature importance")
    return ax


def plot_metric(est: Any, ax: Any = None) -> Any:
    """The training loss after every round, and the validation loss where
    the fit had a validation set."""
    est._check_fitted()
    ax = _axes(ax, (6.0, 4.0))
    rounds = np.arange(1, len(est.train_score_) + 1)
    ax.plot(rounds, est.train_score_, label="training")
    if len(est.validation_score_):
        ax.plot(rounds, est.validation_score_, label="validation")
    ax.set_xlabel("round")
    ax.set_ylabel(f"loss ({est.loss})")
    ax.legend()
    ax.set_title("Loss per round")
    return ax


def _condition(record: dict[str, Any]) -> str:
    missing = "missing left" if record["missing_left"] else "missing right"
    if record["categories"] is not None:
        shown = ", ".join(str(c) for c in record["categories"][:6]) + (", ..." if len(record["categories"]) > 6 else "")
        return f"{record['feature']} in {{{shown}}}\n{missing}"
    return f"{record['feature']} <= {record['threshold']:.4g}\n{missing}"


def _leaf_text(record: dict[str, Any]) -> str:
    text = f"{record['value']:.4g}"
    for name, w in (record["weights"] or {}).items():
        if w != 0:
            text += f"\n{'+' if w > 0 else '-'} {abs(w):.3g} {name}"
    return text


def plot_tree(est: Any, tree: int = 0, ax: Any = None, show_count: bool = True) -> Any:
    """One tree (``tree``: its index over all the model's trees, round by
    round and output by output): each split's condition and where missing
    values go, each leaf's value (with the learning rate applied) or linear
    model, and with ``show_count`` the training rows of every node."""
    est._check_fitted()
    n_trees = len(est._model.trees) * est._model.n_outputs
    if not (isinstance(tree, (int, np.integer)) and 0 <= tree < n_trees):
        raise ValueError(f"tree must be an index below the model's {n_trees} trees; got {tree!r}")
    records = [r for r in node_records(est) if r["tree"] == tree]
    by_node = {r["node"]: r for r in records}
    # Leaves spread evenly across, every internal node above the middle of its leaves.
    x: dict[int, float] = {}
    order = 0

    def place(node: int) -> float:
        nonlocal order
        r = by_node[node]
        if r["left"] < 0:
            x[node] = float(order)
            order += 1
        else:
            x[node] = (place(r["left"]) + place(r["right"])) / 2
        return x[node]

    place(0)
    depth = max(r["depth"] for r in records)
    ax = _axes(ax, (max(6.0, 1.6 * order), max(3.0, 1.4 * (depth + 1))))
    for r in records:
        if r["parent"] >= 0:
            p = by_node[r["parent"]]
            ax.plot([x[p["node"]], x[r["node"]]], [-p["depth"], -r["depth"]], color="#999999", zorder=1)
            ax.text((x[p["node"]] + x[r["node"]]) / 2, -(p["depth"] + r["depth"]) / 2,
                    "yes" if p["left"] == r["node"] else "no", fontsize=7, color="#666666", ha="center")
    for r in records:
        leaf = r["left"] < 0
        text = _leaf_text(r) if leaf else _condition(r)
        if show_count and r["count"] is not None:
            text += f"\n{r['count']} rows"
        ax.text(x[r["node"]], -r["depth"], text, ha="center", va="center", fontsize=8, zorder=2,
                bbox=dict(boxstyle="round", facecolor="#e8f0e0" if leaf else "#dde6f3", edgecolor="#888888"))
    ax.set_xlim(-0.7, order - 0.3)
    ax.set_ylim(-depth - 0.6, 0.6)
    ax.set_axis_off()
    ax.set_title(f"Tree {tree}")
    return ax
