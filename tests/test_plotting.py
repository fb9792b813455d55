"""The plots: each draws what it says on the axes it returns, on a model
with a categorical split, missing values and linear leaves, and refuses
what it cannot draw."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

from vardelmoss import VardelmossRegressor  # noqa: E402
from vardelmoss.plotting import plot_importance, plot_metric, plot_tree  # noqa: E402


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(0)
    n = 2000
    x = pd.DataFrame({"size": rng.uniform(0, 3, n), "kind": pd.Categorical(rng.choice(["a", "b", "c"], n)),
                      "noise": rng.standard_normal(n)})
    x.loc[rng.random(n) < 0.1, "size"] = np.nan
    y = np.nan_to_num(x["size"]) * np.where(x["kind"] == "b", 3.0, 1.0) + 0.1 * rng.standard_normal(n)
    return VardelmossRegressor(max_iter=20, max_depth=3, max_leaf_nodes=None, linear_features=["size"],
                               early_stopping=True, n_iter_no_change=20, random_state=0).fit(x, y)


def texts(ax):
    return "\n".join(t.get_text() for t in ax.texts)


def test_each_plot_draws_the_model(model):
    ax = plot_importance(model)
    labels = [t.get_text() for t in ax.get_yticklabels()]
    largest = model.feature_names_in_[np.argmax(model.feature_importances_)]
    assert labels[-1] == largest and len(ax.patches) == len(labels)  # the largest on top
    assert len(plot_importance(model, "split").patches) == len(labels)

    ax = plot_metric(model)
    assert [line.get_label() for line in ax.get_lines()] == ["training", "validation"]
    assert len(ax.get_lines()[0].get_xdata()) == model.n_iter_

    drawn = texts(plot_tree(model, 0))
    records = model.trees_to_dataframe().query("tree == 0")
    assert drawn.count("rows") == len(records)
    assert "kind in {" in drawn or "size <= " in drawn
    assert "missing left" in drawn or "missing right" in drawn
    assert " size\n" in drawn + "\n"  # a linear leaf's slope on size


@pytest.mark.parametrize("call, error, message", [
    (lambda m: plot_tree(m, 10**6), ValueError, r"tree must be an index below the model's \d+ trees"),
    (lambda m: plot_tree(m, -1), ValueError, "tree must be an index"),
    (lambda m: plot_importance(m, "cover"), ValueError, "importance_type"),
    (lambda m: plot_metric(VardelmossRegressor()), Exception, "not fitted"),
], ids=["tree-too-large", "negative-tree", "importance-type", "unfitted"])
def test_refusals(model, call, error, message):
    with pytest.raises(error, match=message):
        call(model)
