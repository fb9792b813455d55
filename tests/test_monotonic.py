"""Monotonic constraints end to end: along a fine grid of a constrained
feature, predictions for many rows never move the wrong way (not by a
single ulp), with constant and with linear leaves, for every estimator and
loss that takes constraints; the constrained model still learns; and bad
constraints are refused at fit."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from vardelmoss import VardelmossClassifier, VardelmossRegressor, load

N = 2000
GRID = np.linspace(-3.5, 3.5, 281)


def data(seed=0):
    """y rises with x0 (with a wiggle that tempts a tree to fall), falls
    with x1, and depends on x2 (numeric, some of it missing) and x3 (a
    category) in ways that interact with x0."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((N, 4))
    x[:, 3] = rng.integers(0, 4, N)
    x[rng.random(N) < 0.05, 2] = np.nan
    x2 = np.nan_to_num(x[:, 2])
    y = x[:, 0] + 0.8 * np.sin(4 * x[:, 0]) - x[:, 1] ** 3 / 3 + x2 * x[:, 0] + (x[:, 3] - 1.5) * x[:, 0]
    return x, y + 0.5 * rng.standard_normal(N)


def worst_step(predict, x, feature, sign, n_rows=80):
    """The largest move against ``sign`` along the grid of ``feature``,
    over ``n_rows`` rows (0 when none goes the wrong way)."""
    worst = 0.0
    for row in x[:n_rows]:
        grid = np.tile(row, (len(GRID), 1))
        grid[:, feature] = GRID
        steps = np.diff(predict(grid)) * sign
        worst = min(worst, float(steps.min()))
    return worst


BASE = dict(max_iter=30, learning_rate=0.3, categorical_features=[3], early_stopping=False)
CASES = {
    "constant": ("reg", dict()),
    "constant-depthwise": ("reg", dict(max_depth=5, max_leaf_nodes=None)),
    "linear-constrained-features": ("reg", dict(linear_features=[0, 1, 2])),
    # Only x2 is linear: the leaves' slopes on it must still stay within bounds.
    "linear-other-feature": ("reg", dict(linear_features=[2])),
    "linear-sampled-interactions": ("reg", dict(linear_features=[0, 2], subsample=0.7, colsample_bytree=0.75,
                                                random_state=1, interaction_cst=[[0, 1, 3], [0, 2]])),
    "binary": ("bin", dict(linear_features=[0, 1])),
    "poisson-linear": ("count", dict(loss="poisson", linear_features=[0])),
    "absolute-error": ("reg", dict(loss="absolute_error")),
    "numpy-back-end": ("reg", dict(linear_features=[0, 2], backend="numpy", max_iter=8)),
}


@pytest.mark.parametrize("task, params", CASES.values(), ids=CASES.keys())
def test_predictions_never_go_the_wrong_way(task, params):
    x, y = data()
    if task == "bin":
        est = VardelmossClassifier(monotonic_cst=[1, -1, 0, 0], **{**BASE, **params}).fit(x, y > 0)
        predict = est.decision_function
    else:
        if task == "count":
            y = np.random.default_rng(1).poisson(np.exp(np.clip(y, -3, 3) / 2))
        est = VardelmossRegressor(monotonic_cst=[1, -1, 0, 0], **{**BASE, **params}).fit(x, y)
        predict = est.predict
    assert worst_step(predict, x, 0, +1) == 0.0
    assert worst_step(predict, x, 1, -1) == 0.0
    leaves = [t for r in est._model.trees for t in r]
    if "linear_features" in params:
        assert any((t.weights != 0).any() for t in leaves), "no linear leaf"
    # Unconstrained, the same fit does go the wrong way: the test can fail.
    free = type(est)(**{**est.get_params(), "monotonic_cst": None}).fit(x, y if task != "bin" else y > 0)
    free_predict = free.decision_function if task == "bin" else free.predict
    assert worst_step(free_predict, x, 0, +1) < 0.0


def test_constraints_by_column_name_and_in_model_files(tmp_path):
    x, y = data(2)
    frame = pd.DataFrame(x, columns=["up", "down", "other", "kind"])
    est = VardelmossRegressor(monotonic_cst={"up": 1, "down": -1}, linear_features=[0], **BASE).fit(frame, y)
    by_position = VardelmossRegressor(monotonic_cst=[1, -1, 0, 0], linear_features=[0], **BASE).fit(x, y)
    np.testing.assert_array_equal(est.predict(frame), by_position.predict(x))
    est.save(tmp_path / "named.vdm")
    loaded = load(tmp_path / "named.vdm")
    assert loaded.monotonic_cst == {"up": 1, "down": -1}
    np.testing.assert_array_equal(loaded.predict(frame), est.predict(frame))


def test_the_constrained_model_still_learns():
    # A target that does rise with x0 (at a slope that x2 sets) and fall
    # with x1: constrained, our trees learn it as well as scikit-learn's,
    # and linear leaves, held monotone too, learn it better.
    from sklearn.ensemble import HistGradientBoostingRegressor

    rng = np.random.default_rng(3)
    x = rng.standard_normal((3000, 3))
    y = (1 + 0.5 * np.tanh(x[:, 2])) * x[:, 0] + 0.5 * np.sin(2 * x[:, 0]) - x[:, 1] ** 3 / 3 + x[:, 2] ** 2 / 2
    y += 0.5 * rng.standard_normal(3000)
    train, test = slice(0, 2000), slice(2000, None)
    shape = dict(max_iter=100, learning_rate=0.1, max_leaf_nodes=15, early_stopping=False)

    def mse(est):
        return float(np.mean((est.fit(x[train], y[train]).predict(x[test]) - y[test]) ** 2))

    ours = mse(VardelmossRegressor(monotonic_cst=[1, -1, 0], **shape))
    theirs = mse(HistGradientBoostingRegressor(monotonic_cst=[1, -1, 0], **shape))
    linear = mse(VardelmossRegressor(monotonic_cst=[1, -1, 0], linear_features=[0, 1, 2], **shape))
    assert ours < 1.02 * theirs
    assert linear < 0.9 * ours


@pytest.mark.parametrize("cst, fit_kw, message", [
    ([1, 0, 0], {}, r"monotonic_cst has 3 entries; X has 4 columns"),
    ([1, 0, 0, 2], {}, r"monotonic_cst must hold only -1, 0 and 1; got 2"),
    ([True, 0, 0, 0], {}, r"monotonic_cst must hold only -1, 0 and 1; got True"),
    ([0.5, 0, 0, 0], {}, r"monotonic_cst must hold only -1, 0 and 1; got 0.5"),
    ("increasing", {}, r"monotonic_cst must be None, a sequence of -1/0/1 or a dict"),
    ([[1, 0], [0, 0]], {}, r"monotonic_cst must be None, a sequence of -1/0/1 or a dict"),
    ({"a": 1}, {}, r"monotonic_cst is a dict of column names, but X has no column names"),
    ({"a": 1}, dict(frame=True), r"monotonic_cst names columns that X does not have: \['a'\]"),
    ([0, 0, 0, 1], {}, r"monotonic_cst: categorical columns cannot be constrained; got a constraint on \[3\]"),
    ([1, 0, 0, 0], dict(classes=3), r"monotonic_cst is not supported for multiclass classification"),
], ids=["length", "value", "bool", "float", "string", "2-d", "dict-without-names", "unknown-name", "categorical",
        "multiclass"])
def test_bad_constraints_are_refused_at_fit(cst, fit_kw, message):
    x, y = data()
    frame = pd.DataFrame(x, columns=["p", "q", "r", "s"]) if fit_kw.get("frame") else x
    if fit_kw.get("classes"):
        est = VardelmossClassifier(monotonic_cst=cst, categorical_features=[3])
        target = np.digitize(y, [-1, 1])
    else:
        est, target = VardelmossRegressor(monotonic_cst=cst, categorical_features=[3]), y
    with pytest.raises(ValueError, match=message):
        est.fit(frame, target)
