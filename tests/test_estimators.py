"""The estimators end to end.

Both back ends must grow bitwise identical models, but a model both agree on
can still be wrong, so learning is tested too: the training loss falls, a
learnable task is learnt about as well as scikit-learn learns it, and linear
leaves pay off where the target is linear within leaves. Then prediction
(flat trees route rows exactly as training did), early stopping, and model
files and pickles.
"""

from __future__ import annotations

import dataclasses
import pickle
from functools import cache

import numpy as np
import pandas as pd
import pytest

import vardelmoss
from conftest import same_bits
from vardelmoss import VardelmossClassifier, VardelmossRegressor
from vardelmoss import _container
from vardelmoss.model import Tree

N_TRAIN = 300
CLASSES = ("bin", "3cl")  # the classification tasks of mixed_data
CATEGORICAL = [2, 3]
MANY_CATEGORIES = 3  # 40 categories, more than BASE["max_bins"]
BASE = dict(max_iter=6, learning_rate=0.3, max_leaf_nodes=8, min_samples_leaf=8, max_bins=16,
            categorical_features=CATEGORICAL, min_data_per_group=5, early_stopping=False)


@cache
def mixed_data():
    """Columns: 0 numeric with NaN, 1 numeric (a slope within categories),
    2 categorical with non-integer raw values and NaN, 3 categorical with 40
    categories and NaN, 4 numeric with few values. Rows past N_TRAIN also
    hold categories never seen in training."""
    rng = np.random.default_rng(11)
    n = N_TRAIN + 100
    x = np.column_stack([
        rng.standard_normal(n),
        rng.uniform(-1, 1, n),
        rng.choice([2.5, -1.0, 7.0, 100.0], n),
        rng.integers(0, 40, n).astype(float),
        rng.integers(0, 5, n).astype(float),
    ])
    for j in (0, 2, 3):
        x[rng.random(n) < 0.1, j] = np.nan
    x[N_TRAIN::7, 2] = 55.0  # unseen
    x[N_TRAIN + 3::7, 3] = 99.0  # unseen
    effect3 = rng.standard_normal(41) * 1.5
    slope = {2.5: 2.0, -1.0: -2.0, 7.0: 0.5, 100.0: 3.0}
    s = np.array([slope.get(v, 0.0) for v in x[:, 2]])
    category3 = np.nan_to_num(x[:, 3], nan=40).astype(int) % 41  # NaN has an effect of its own
    signal = np.nan_to_num(x[:, 0]) + 1.5 * (x[:, 2] == 7.0) + effect3[category3] + s * x[:, 1] + 0.3 * x[:, 4]
    y_reg = signal + 0.3 * rng.standard_normal(n)
    noisy = signal + 0.5 * rng.standard_normal(n)
    y_bin = (noisy > np.median(noisy)).astype(np.int64)
    y_3 = np.digitize(noisy, np.quantile(noisy, [1 / 3, 2 / 3]))
    w = rng.uniform(0.2, 3.0, n)
    w[::17] = 0.0
    mean = np.exp(signal / 3)
    y_count, y_amount = rng.poisson(mean).astype(np.float64), rng.gamma(2.0, mean / 2.0)
    return x, {"reg": y_reg, "bin": y_bin, "3cl": y_3, "count": y_count, "amount": y_amount}, w


def split(task):
    x, ys, w = mixed_data()
    y = ys[task]
    return x[:N_TRAIN], y[:N_TRAIN], w[:N_TRAIN], x[N_TRAIN:], y[N_TRAIN:]


def fit_mixed(task, backend="native", weights=False, val=False, **params):
    x, y, w, xt, yt = split(task)
    cls = VardelmossClassifier if task in CLASSES else VardelmossRegressor
    est = cls(**{**BASE, **params}, backend=backend)
    extra = dict(X_val=xt, y_val=yt) if val else {}
    return est.fit(x, y, sample_weight=w if weights else None, **extra)


def trees(est):
    return [t for round_trees in est._model.trees for t in round_trees]


def assert_same_trees(a, b):
    """Every array of every tree, bit for bit."""
    assert a.n_iter_ == b.n_iter_ and same_bits(a._model.baseline, b._model.baseline)
    for ta, tb in zip(trees(a), trees(b), strict=True):
        for field in dataclasses.fields(Tree):
            va, vb = getattr(ta, field.name), getattr(tb, field.name)
            assert (va is None) == (vb is None) and (va is None or same_bits(va, vb)), field.name


def depth(tree: Tree, node: int = 0) -> int:
    if tree.leaf_id[node] >= 0:
        return 0
    return 1 + max(depth(tree, tree.left[node]), depth(tree, tree.right[node]))


# ---------------------------------------------------------------- back ends

IDENTITY_CASES = {
    "regression": ("reg", {}),
    "regression-linear": ("reg", dict(linear_features=[0, 1])),
    # Fewer split groups than categories: numeric features take 4, the
    # 40-category one a group per category.
    "regression-linear-few-groups": ("reg", dict(linear_features=[0, 1], linear_split_bins=4)),
    "regression-depthwise": ("reg", dict(max_depth=3, max_leaf_nodes=None)),
    "regression-weights": ("reg", dict(weights=True)),
    "regression-sampled": ("reg", dict(subsample=0.7, colsample_bytree=0.6, random_state=3)),
    "regression-early-stopping": ("reg", dict(early_stopping=True, val=True, max_iter=40, n_iter_no_change=2)),
    "binary": ("bin", {}),
    "binary-linear-weights": ("bin", dict(linear_features=[1], weights=True)),
    "binary-depthwise-sampled": ("bin", dict(max_depth=3, max_leaf_nodes=None, subsample=0.8, random_state=5)),
    "multiclass": ("3cl", {}),
    "multiclass-linear": ("3cl", dict(linear_features=[0, 1])),
    "multiclass-sampled-early-stopping": ("3cl", dict(subsample=0.6, colsample_bytree=0.8, random_state=7,
                                                      early_stopping=True, val=True, max_iter=40,
                                                      n_iter_no_change=2)),
    "multiclass-class-weights": ("3cl", dict(class_weight="balanced", linear_features=[1])),
    "poisson-linear-weights": ("count", dict(loss="poisson", linear_features=[0, 1], weights=True)),
    "gamma-sampled": ("amount", dict(loss="gamma", subsample=0.7, random_state=3, val=True)),
    "tweedie-depthwise": ("count", dict(loss="tweedie", power=1.3, max_depth=3, max_leaf_nodes=None)),
    "quantile-weights": ("reg", dict(loss="quantile", quantile=0.8, weights=True)),
    "absolute-error-sampled": ("reg", dict(loss="absolute_error", subsample=0.7, random_state=2, val=True)),
    "huber-linear-weights": ("reg", dict(loss="huber", alpha=0.5, linear_features=[0, 1], weights=True)),
    "interaction-constraints": ("3cl", dict(interaction_cst=[[0, 3], [1, 2, 3]], max_depth=4, max_leaf_nodes=None)),
    "monotonic-linear-weights": ("reg", dict(monotonic_cst=[1, 1, 0, 0, -1], linear_features=[0, 1], weights=True)),
    "binary-monotonic-depthwise": ("bin", dict(monotonic_cst=[1, 0, 0, 0, 1], max_depth=3, max_leaf_nodes=None)),
    "quantile-monotonic": ("reg", dict(loss="quantile", quantile=0.8, monotonic_cst=[1, 0, 0, 0, 0])),
}


@pytest.mark.parametrize("task, params", IDENTITY_CASES.values(), ids=IDENTITY_CASES.keys())
def test_back_ends_grow_bitwise_identical_models(task, params):
    native = fit_mixed(task, "native", **params)
    numpy = fit_mixed(task, "numpy", **params)

    # The fixture exercises what the case is meant to exercise.
    flat = trees(native)
    assert any(len(t.cat_values) for t in flat), "no categorical split"
    assert any(MANY_CATEGORIES in t.feature[t.cat_offsets[1:] > t.cat_offsets[:-1]] for t in flat)
    if "linear_features" in params:
        assert any((t.weights != 0).any() for t in flat), "no linear leaf"
    if params.get("max_depth"):
        assert max(depth(t) for t in flat) == params["max_depth"]
    if params.get("early_stopping"):
        assert native.n_iter_ < params["max_iter"]

    assert_same_trees(native, numpy)
    assert same_bits(native.train_score_, numpy.train_score_)
    assert same_bits(native.validation_score_, numpy.validation_score_)
    xt = split(task)[3]
    methods = ["predict", "predict_proba", "decision_function"] if task in CLASSES else ["predict"]
    for method in methods:
        assert same_bits(getattr(native, method)(xt), getattr(numpy, method)(xt)), method


@pytest.mark.parametrize("task, params", [("reg", {}), ("3cl", dict(linear_features=[1], weights=True))],
                         ids=["regression", "multiclass-linear-weights"])
def test_growth_orders_agree_where_no_leaf_limit_binds(task, params):
    # Best-first and depth-wise growth are two orders of one grower: with
    # more leaves allowed than the depth permits, they make the same splits
    # (numbered in another order) and leaves of the same rows, so the same
    # predictions bit for bit.
    depth_wise = fit_mixed(task, max_depth=4, max_leaf_nodes=None, **params)
    best_first = fit_mixed(task, max_depth=4, max_leaf_nodes=2**4, **params)
    limited = fit_mixed(task, max_depth=4, max_leaf_nodes=5, **params)
    xt = split(task)[3]
    assert same_bits(depth_wise.decision_function(xt) if task != "reg" else depth_wise.predict(xt),
                     best_first.decision_function(xt) if task != "reg" else best_first.predict(xt))
    assert [t.n_leaves for t in trees(depth_wise)] == [t.n_leaves for t in trees(best_first)]
    assert max(t.n_leaves for t in trees(depth_wise)) > 5
    assert max(t.n_leaves for t in trees(limited)) == 5


# ---------------------------------------------------------------- learning


@pytest.mark.parametrize("task, params", [("reg", {}), ("reg", dict(linear_features=[0, 1], weights=True)),
                                          ("bin", {}), ("3cl", dict(linear_features=[1]))],
                         ids=["regression", "regression-linear-weights", "binary", "multiclass-linear"])
def test_training_loss_falls_round_by_round(task, params):
    est = fit_mixed(task, max_iter=15, learning_rate=0.1, **params)
    score = est.train_score_
    assert len(score) == est.n_iter_ == 15
    assert (np.diff(score) <= 0).all(), score
    assert score[-1] < 0.8 * score[0]


def friedman(task, seed=0, n=3000):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, 6))  # column 5 is noise, and 4 for classes
    if task == "reg":
        y = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
        return x, y + rng.standard_normal(n)
    scores = np.column_stack([3 * x[:, 0], 2 * np.sin(6 * x[:, 1]), 3 * x[:, 2] * x[:, 3]])
    if task == "bin":
        logit = 2 * (scores[:, 0] - scores[:, 1] - scores[:, 2])
        return x, (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(np.int64)
    return x, np.argmax(scores + 0.25 * rng.gumbel(size=scores.shape), axis=1)


def held_out_loss(task, y, pred):
    """Mean squared error, or log loss of predicted probabilities."""
    if task == "reg":
        return float(np.mean((pred - y) ** 2))
    return float(-np.mean(np.log(np.clip(pred[np.arange(len(y)), y], 1e-15, None))))


@pytest.mark.parametrize("task", ["reg", "bin", "3cl"])
def test_learns_about_as_well_as_scikit_learn(task):
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    x, y = friedman(task)
    train, test = slice(0, 2000), slice(2000, None)
    settings = dict(learning_rate=0.1, max_iter=100, max_leaf_nodes=31, min_samples_leaf=20, early_stopping=False)
    if task == "reg":
        ours, theirs = VardelmossRegressor(**settings), HistGradientBoostingRegressor(**settings)
        prior = np.full(len(y[test]), y[train].mean())
        predict = "predict"
    else:
        ours, theirs = VardelmossClassifier(**settings), HistGradientBoostingClassifier(**settings)
        prior = np.tile(np.bincount(y[train]) / len(y[train]), (len(y[test]), 1))
        predict = "predict_proba"
    loss = held_out_loss(task, y[test], getattr(ours.fit(x[train], y[train]), predict)(x[test]))
    reference = held_out_loss(task, y[test], getattr(theirs.fit(x[train], y[train]), predict)(x[test]))
    baseline = held_out_loss(task, y[test], prior)
    assert loss < (0.1 if task == "reg" else 0.75) * baseline
    # Not worse than scikit-learn's (better is welcome: the classifiers' L2 makes them so here).
    assert loss / reference < (1.05 if task == "reg" else 1.08), (loss, reference)
    # The noise column matters least.
    importances = ours.feature_importances_
    assert importances[5] < importances[:5 if task == "reg" else 4].min()


def mean_deviance(loss, y, pred):
    from sklearn.metrics import mean_gamma_deviance, mean_poisson_deviance

    return (mean_poisson_deviance if loss == "poisson" else mean_gamma_deviance)(y, pred)


@pytest.mark.parametrize("loss", ["poisson", "gamma"])
def test_log_link_losses_learn_about_as_well_as_scikit_learn(loss):
    from sklearn.ensemble import HistGradientBoostingRegressor

    x, y = friedman("reg")
    rng = np.random.default_rng(4)
    mean = np.exp((y - y.mean()) / y.std())
    target = rng.poisson(mean).astype(np.float64) if loss == "poisson" else rng.gamma(3.0, mean / 3.0)
    train, test = slice(0, 2000), slice(2000, None)
    settings = dict(loss=loss, learning_rate=0.1, max_iter=100, max_leaf_nodes=31, min_samples_leaf=20,
                    early_stopping=False)
    model = VardelmossRegressor(**settings).fit(x[train], target[train])
    ours = model.predict(x[test])
    theirs = HistGradientBoostingRegressor(**settings).fit(x[train], target[train]).predict(x[test])
    prior = np.full(len(ours), target[train].mean())
    assert (ours > 0).all()
    # Raw scores are on the link scale: log-means.
    assert same_bits(np.exp(model.predict(x[test], raw_score=True)), ours)
    deviance, reference = (mean_deviance(loss, target[test], p) for p in (ours, theirs))
    assert deviance < 0.8 * mean_deviance(loss, target[test], prior)
    assert deviance < 1.03 * reference, (deviance, reference)


@pytest.mark.parametrize("loss, q", [("absolute_error", 0.5), ("quantile", 0.9), ("quantile", 0.2)])
def test_quantile_losses_learn_about_as_well_as_scikit_learn(loss, q):
    from sklearn.ensemble import HistGradientBoostingRegressor

    rng = np.random.default_rng(6)
    x = rng.uniform(0, 1, (4000, 4))
    y = 5 * x[:, 0] + np.sin(6 * x[:, 1]) + (0.5 + x[:, 2]) * rng.standard_t(3, size=len(x))
    train, test = slice(0, 3000), slice(3000, None)
    settings = dict(loss=loss, learning_rate=0.1, max_iter=100, max_leaf_nodes=31, min_samples_leaf=20,
                    early_stopping=False)
    ours = VardelmossRegressor(**settings, quantile=q).fit(x[train], y[train]).predict(x[test])
    theirs = HistGradientBoostingRegressor(**settings, **({"quantile": q} if loss == "quantile" else {})).fit(
        x[train], y[train]).predict(x[test])

    def pinball(pred):
        d = y[test] - pred
        return float(np.mean(np.maximum(q * d, (q - 1) * d)))

    assert pinball(ours) < 0.8 * pinball(np.full(len(ours), np.quantile(y[train], q)))
    assert pinball(ours) < 1.02 * pinball(theirs), (pinball(ours), pinball(theirs))
    assert abs(np.mean(y[test] <= ours) - q) < 0.06


def test_huber_and_absolute_error_shrug_off_heavy_tails():
    rng = np.random.default_rng(8)
    x = rng.uniform(0, 1, (4000, 3))
    truth = 5 * x[:, 0] + np.sin(6 * x[:, 1])
    y = truth + rng.standard_t(1.5, size=len(x))
    error = {loss: float(np.mean((VardelmossRegressor(loss=loss, early_stopping=False).fit(x[:3000], y[:3000])
                                  .predict(x[3000:]) - truth[3000:]) ** 2))
             for loss in ("squared_error", "huber", "absolute_error")}
    assert max(error["huber"], error["absolute_error"]) < 0.5 * error["squared_error"], error


def test_tweedie_of_power_one_is_the_poisson_loss():
    poisson = fit_mixed("count", loss="poisson", linear_features=[0])
    tweedie = fit_mixed("count", loss="tweedie", power=1.0, linear_features=[0])
    assert_same_trees(poisson, tweedie)
    assert same_bits(poisson.predict(split("count")[3]), tweedie.predict(split("count")[3]))


@pytest.mark.parametrize("task, class_weight, params", [
    ("bin", "balanced", {}),
    ("3cl", {0: 3.0, 2: 0.25}, dict(weights=True)),
    ("3cl", "balanced", dict(early_stopping=True, max_iter=30, random_state=2)),
    ("bin", {1: 2.0}, dict(val=True, linear_features=[1])),
])
def test_class_weight_is_the_matching_sample_weight(task, class_weight, params):
    x, y, w, xt, yt = split(task)
    weights, val = params.pop("weights", False), params.pop("val", False)
    counts = np.bincount(y)
    factors = (len(y) / (len(counts) * counts) if class_weight == "balanced" else
               np.array([class_weight.get(c, 1.0) for c in range(len(counts))]))
    sw = factors[y] * (w if weights else 1.0)
    extra = dict(X_val=xt, y_val=yt) if val else {}
    weighted = VardelmossClassifier(**{**BASE, **params}, class_weight=class_weight).fit(
        x, y, sample_weight=w if weights else None, **extra)
    matching = VardelmossClassifier(**{**BASE, **params}).fit(
        x, y, sample_weight=sw, **({**extra, "sample_weight_val": factors[yt]} if val else {}))
    assert_same_trees(weighted, matching)
    assert same_bits(weighted.validation_score_, matching.validation_score_)
    if params.get("early_stopping"):
        assert len(weighted.validation_score_) > 0


def _estimator(task, **params):
    cls = VardelmossClassifier if task in CLASSES else VardelmossRegressor
    return cls(**{**BASE, **params})


@pytest.mark.parametrize("task, params", [
    ("reg", {}),
    ("reg", dict(linear_features=[0, 1], subsample=0.7, random_state=3)),
    ("3cl", dict(colsample_bytree=0.6, random_state=1)),
    ("count", dict(loss="poisson", max_depth=3, max_leaf_nodes=None)),
])
def test_warm_start_continues_to_the_model_of_one_fit(task, params):
    x, y, *_ = split(task)
    one = _estimator(task, **params, max_iter=12).fit(x, y)
    warm = _estimator(task, **params, max_iter=5, warm_start=True).fit(x, y)
    warm = pickle.loads(pickle.dumps(warm))  # a pickled model continues as well
    warm.set_params(max_iter=12).fit(x, y)
    assert_same_trees(one, warm)
    assert same_bits(one.train_score_, warm.train_score_)
    trees_before = trees(warm)
    assert warm.fit(x, y).n_iter_ == 12 and all(a is b for a, b in zip(trees(warm), trees_before, strict=True))


@pytest.mark.parametrize("change, match", [
    (lambda x, y, est: (x[:, :4], y, est), "warm_start=True: X has 4 features"),
    (lambda x, y, est: (x, y, est.set_params(loss="poisson")), "warm_start=True needs the loss"),
    (lambda x, y, est: (x, y, est.set_params(max_iter=3)), "warm_start=True needs max_iter >= n_iter_=5"),
    (lambda x, y, est: (x, y, est.set_params(linear_features=[1])), "warm_start=True needs the linear_features"),
])
def test_warm_start_refuses_what_it_cannot_continue(change, match):
    x, y, *_ = split("count")
    est = _estimator("count", max_iter=5, warm_start=True).fit(x, y)
    before = trees(est)
    x2, y2, est = change(x, y, est)
    with pytest.raises(ValueError, match=match):
        est.set_params(**({"max_iter": 8} if est.max_iter == 5 else {})).fit(x2, y2)
    assert est.n_iter_ == 5 and all(a is b for a, b in zip(trees(est), before, strict=True))


def test_warm_start_refuses_other_classes():
    x, y, *_ = split("3cl")
    est = _estimator("3cl", max_iter=3, warm_start=True).fit(x, y)
    with pytest.raises(ValueError, match="warm_start=True needs the classes of the first fit"):
        est.set_params(max_iter=6).fit(x, np.where(y == 2, 1, y))
    assert est.classes_.tolist() == [0, 1, 2]


def paths(tree, node=0, above=()):
    """The columns split on along every path from ``node`` to a leaf."""
    if tree.leaf_id[node] >= 0:
        return [set(above)]
    below = (*above, int(tree.feature[node]))
    return paths(tree, tree.left[node], below) + paths(tree, tree.right[node], below)


@pytest.mark.parametrize("task, cst, groups, extra", [
    ("reg", [[0, 1], [2, 3]], [{0, 1}, {2, 3}, {4}], {}),
    ("reg", [[0, 1, 2], [1, 3, 4]], [{0, 1, 2}, {1, 3, 4}], {}),
    ("3cl", "no_interactions", [{f} for f in range(5)], {}),
    ("bin", "pairwise", [{i, j} for i in range(5) for j in range(i + 1, 5)], {}),
    # Splits scored with linear children search each node's allowed columns too.
    ("reg", [[0, 1], [2, 3]], [{0, 1}, {2, 3}, {4}], dict(linear_features=[0, 1])),
])
@pytest.mark.parametrize("shape", [dict(max_depth=5, max_leaf_nodes=None), dict(max_leaf_nodes=16)],
                         ids=["depth-wise", "best-first"])
def test_every_path_keeps_to_one_interaction_group(task, cst, groups, extra, shape):
    est = fit_mixed(task, interaction_cst=cst, min_samples_leaf=4, **extra, **shape)
    walked = [p for t in trees(est) for p in paths(t)]
    assert all(any(p <= g for g in groups) for p in walked)
    assert max(len(p) for p in walked) >= (1 if cst == "no_interactions" else 2)  # the trees did grow
    free = fit_mixed(task, min_samples_leaf=4, **extra, **shape)  # and unconstrained they break the groups
    assert not all(any(p <= g for g in groups) for t in trees(free) for p in paths(t))


def test_split_counts_and_gains_per_feature():
    # Linear leaves count as uses of the feature they read, and add what
    # their models gain over constant leaves.
    est = fit_mixed("reg", linear_features=[1])
    internal = [(t.feature[t.leaf_id < 0], t.gain[t.leaf_id < 0]) for t in trees(est)]
    counts = np.bincount(np.concatenate([f for f, _ in internal]), minlength=5)
    counts[1] += sum(int((t.weights[:, 0] != 0).sum()) for t in trees(est))
    assert est.feature_importance("split").tolist() == counts.tolist()
    gain = est.feature_importance("gain")
    split_gain = np.bincount(np.concatenate([f for f, _ in internal]), np.concatenate([g for _, g in internal]), 5)
    credit = sum(t.linear_gain[:, 0].sum() for t in trees(est))
    assert credit > 0
    np.testing.assert_allclose(gain, split_gain + np.eye(5)[1] * credit, rtol=1e-12)
    np.testing.assert_allclose(gain / gain.sum(), est.feature_importances_)
    with pytest.raises(ValueError, match="importance_type"):
        est.feature_importance("cover")


def test_a_feature_only_leaf_models_read_is_the_most_important():
    # Splits scored with linear children leave the slope to the leaves and
    # split on the step alone: without the leaves' credit, x0 would hold
    # 99% of the gain.
    rng = np.random.default_rng(4)
    x = rng.standard_normal((3000, 4))
    y = 4 * x[:, 2] + np.where(x[:, 0] > 0, 1.0, -1.0) + 0.1 * rng.standard_normal(3000)
    est = VardelmossRegressor(max_iter=20, linear_features=[2]).fit(x, y)
    assert est.feature_importances_[2] > 0.9


def test_linear_leaves_beat_constant_leaves_on_piecewise_linear_data():
    rng = np.random.default_rng(0)
    n = 1000
    category = rng.integers(0, 4, n).astype(float)
    t = rng.uniform(0, 2, n)
    y = np.array([-3.0, -1.0, 1.0, 3.0])[category.astype(int)] * t + 0.1 * rng.standard_normal(n)
    x = np.column_stack([category, t])
    settings = dict(max_iter=3, learning_rate=1.0, max_leaf_nodes=4, categorical_features=[0], early_stopping=False)
    mse = {}
    for linear in (None, [1]):
        est = VardelmossRegressor(linear_features=linear, **settings).fit(x[:600], y[:600])
        mse[linear is not None] = np.mean((est.predict(x[600:]) - y[600:]) ** 2)
    assert mse[True] < 0.05 and mse[True] < 0.25 * mse[False], mse


@pytest.mark.parametrize("factor", [1e-4, 1e4])
def test_linear_leaves_do_not_depend_on_the_units_of_their_columns(factor):
    # A column in other units (kilograms for grams) bins the same and should
    # fit the same leaves: a ridge penalty in the units of Z would let the
    # small-unit column's slope be penalised away.
    rng = np.random.default_rng(5)
    x = rng.uniform(0, 1, (2000, 3))
    y = np.where(x[:, 0] > 0.5, 3.0, -2.0) * x[:, 1] + 2.0 * x[:, 2] + 0.05 * rng.standard_normal(2000)
    settings = dict(max_iter=10, learning_rate=0.5, linear_features=[1, 2], linear_l2=1.0, early_stopping=False)
    scaled = x * [1.0, factor, 1.0]
    base = VardelmossRegressor(**settings).fit(x, y)
    other = VardelmossRegressor(**settings).fit(scaled, y)
    np.testing.assert_allclose(other.predict(scaled), base.predict(x), rtol=0, atol=1e-9)
    assert np.sqrt(np.mean((base.predict(x) - y) ** 2)) < 0.2


def test_one_linear_leaf_is_a_scaled_least_squares_fit():
    # No split is possible, so the one leaf fits the residuals y - mean(y),
    # exactly linear in z, by least squares; the learning rate scales it all.
    rng = np.random.default_rng(2)
    z = rng.standard_normal((50, 2))
    y = 1.5 + z @ [2.0, -0.5]
    est = VardelmossRegressor(max_iter=1, learning_rate=0.5, min_samples_leaf=50, l2_regularization=0.0,
                              linear_l2=0.0, linear_features=[0, 1], early_stopping=False).fit(z, y)
    np.testing.assert_allclose(est.predict(z), y.mean() + 0.5 * (y - y.mean()), rtol=0, atol=1e-12)
    # Beyond the leaf's training range, z is clamped into it.
    far = np.array([[100.0, -100.0], [-100.0, 0.0]])
    assert same_bits(est.predict(far), est.predict(np.clip(far, z.min(axis=0), z.max(axis=0))))


@pytest.mark.parametrize("task", ["reg", "bin"])
def test_integer_sample_weights_act_as_repeated_rows(task):
    x, y = split(task)[0][:200], split(task)[1][:200]  # fewer distinct values than bins: the same bins
    counts = np.random.default_rng(3).integers(1, 4, len(y))
    settings = dict(BASE, min_samples_leaf=1, min_data_per_group=1, max_bins=255)
    cls = VardelmossRegressor if task == "reg" else VardelmossClassifier
    weighted = cls(**settings).fit(x, y, sample_weight=counts)
    repeated = cls(**settings).fit(np.repeat(x, counts, axis=0), np.repeat(y, counts))
    # The same model, up to the order of the sums. (On the training rows: a
    # category split and its mirror image can tie, and rounding picks one,
    # which decides only where categories unseen in the node go.)
    assert [t.n_leaves for t in trees(weighted)] == [t.n_leaves for t in trees(repeated)]
    method = "predict" if task == "reg" else "decision_function"
    np.testing.assert_allclose(getattr(weighted, method)(x), getattr(repeated, method)(x), rtol=1e-9, atol=1e-9)


# ---------------------------------------------------------------- prediction


@pytest.mark.parametrize("task, params", [("reg", {}), ("reg", dict(linear_features=[0, 1], weights=True)),
                                          ("reg", dict(subsample=0.6, colsample_bytree=0.6, random_state=1)),
                                          ("bin", dict(linear_features=[1])), ("3cl", dict(weights=True))],
                         ids=["regression", "regression-linear-weights", "regression-sampled", "binary-linear",
                              "multiclass-weights"])
def test_prediction_routes_training_rows_as_training_did(task, params):
    # Training keeps each leaf's rows from the partition of bin codes;
    # prediction routes raw values through the flat trees. The loss of the
    # predictions must be the recorded training loss, to the last bit.
    est = fit_mixed(task, **params)
    x, y, w = split(task)[:3]
    w = w if params.get("weights") else None
    if task == "reg":
        assert float(np.average((est.predict(x) - y) ** 2, weights=w)) == est.train_score_[-1]
    else:
        raw = est.decision_function(x)
        raw = raw[None, :] if raw.ndim == 1 else raw.T
        assert est._make_loss()(raw, np.searchsorted(est.classes_, y).astype(float), w) == est.train_score_[-1]


def _misaligned(a: np.ndarray) -> np.ndarray:
    """A copy of ``a`` one byte past an aligned address, as an array can
    arrive inside a message buffer."""
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(buf.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_misaligned_inputs_and_models_predict_the_same():
    est = fit_mixed("3cl", linear_features=[1])
    xt = split("3cl")[3]
    want = est.predict_proba(xt)
    assert same_bits(est.predict_proba(_misaligned(np.ascontiguousarray(xt, dtype=np.float64))), want)
    # A model unpickled with its arrays out of band, as a Dask worker gets it.
    buffers: list = []
    data = pickle.dumps(est, protocol=5, buffer_callback=buffers.append)
    moved = []
    for b in buffers:
        shifted = np.zeros(b.raw().nbytes + 1, dtype=np.uint8)
        shifted[1:] = np.frombuffer(b.raw(), dtype=np.uint8)
        moved.append(shifted[1:])
    assert all(m.ctypes.data % 2 for m in moved if m.nbytes)
    assert same_bits(pickle.loads(data, buffers=moved).predict_proba(xt), want)


def test_few_rows_encode_and_predict_as_many_do():
    # Up to 16 rows take dictionary lookups for their categories, more a
    # table (whole-number categories, column 3) or a search (column 2):
    # unseen ones, NaN, fractions, huge values and a category 0.0 met as -0.0
    # must come out alike.
    est = fit_mixed("reg")
    xt = split("reg")[3].copy()
    xt[:8, 3] = [-0.0, 0.0, 3.5, -2.0, 1e9, 1e300, -1e300, 39.0]
    xt[8:12, 2] = [-0.0, 2.5, 1e300, 7.0]
    batch, binner = est.predict(xt), est._model.binner
    for k in (1, 16):
        for start in range(0, 32, k):
            rows = xt[start:start + k]
            assert same_bits(binner.encode(rows), binner.encode(xt)[start:start + k])
            assert same_bits(est.predict(rows), batch[start:start + k])
    codes = binner.encode(xt)[:8, 3]
    assert codes[0] == codes[1] and (codes[2:7] == -1).all() and codes[7] >= 0


@pytest.mark.parametrize("categories, table", [
    (np.arange(1990.0, 2021.0), True),  # whole numbers away from 0: a table from the first
    (np.arange(-3.0, 4.0), True),
    (np.array([0.0, 2.0, 5.0, 9.0]), True),
    (np.array([0.0, 65535.0]), False),  # sparse: a table would be sized by the largest
    (np.array([65535.0]), True),
    (np.array([0.5, 1.0]), False),
], ids=["years", "negative", "gaps", "sparse", "one large", "fractions"])
def test_category_tables_are_sized_by_the_categories(categories, table):
    from vardelmoss.binning import Binner

    x = np.repeat(categories, 3)[:, None]
    binner = Binner(255, np.array([True])).fit(x, np.random.default_rng(0))
    assert (0 in binner._tables()) == table
    if table:
        assert len(binner._tables()[0][1]) <= 4 * (len(categories) + 1) + 1
    probes = np.concatenate((categories, categories - 1, categories + 1, categories + 0.5, [-0.0, np.nan, 1e300]))
    rows = np.resize(probes, (40, 1))  # more rows than take the dictionary lookups
    many = binner.encode(rows)
    for start in range(0, len(rows), 8):  # 8 rows at a time take them
        assert same_bits(binner.encode(rows[start:start + 8]), many[start:start + 8])


def test_a_kernel_refusal_reaches_users_as_a_runtime_error():
    # Never expected once the model is checked; if it happens all the same,
    # `except Exception` in the caller must catch it.
    est = fit_mixed("reg", linear_features=[0, 1])
    tree = est._model.trees[0][0]
    tree.z_min, tree.z_max = tree.z_max.copy(), tree.z_min.copy()
    with pytest.raises(RuntimeError, match="internal error: the kernel predict_linear refused"):
        est.predict(split("reg")[3])


@pytest.mark.parametrize("task", ["reg", "3cl"])
@pytest.mark.parametrize("linear", [None, [1]], ids=["forest", "linear"])
def test_staged_predictions_end_at_the_predictions(task, linear):
    # Constant leaves predict through the whole-forest kernel, the stages tree by tree.
    est = fit_mixed(task, linear_features=linear)
    xt = split(task)[3]
    stages = list(est.staged_predict(xt))
    assert len(stages) == est.n_iter_
    assert same_bits(stages[-1], est.predict(xt))
    if task != "reg":
        assert same_bits(list(est.staged_predict_proba(xt))[-1], est.predict_proba(xt))
        # Early stages differ: they are stages, not copies of the end.
        assert not np.array_equal(list(est.staged_predict_proba(xt))[0], est.predict_proba(xt))


@pytest.mark.parametrize("frame", [False, True], ids=["array", "pandas"])
def test_unseen_category_goes_right(frame):
    labels = np.array(["a", "b", "c", "d"])
    codes = np.repeat([0, 1, 2, 3], 10)
    y = np.array([5.0, 0.0, 5.0, 0.0])[codes]
    if frame:
        x = pd.DataFrame({"c": pd.Categorical(labels[codes])})
        rows = pd.DataFrame({"c": pd.Categorical(["a", "b", "c", "d", "zz"])})
    else:
        x = codes[:, None].astype(float)
        rows = np.array([[0.0], [1.0], [2.0], [3.0], [17.0]])
    est = VardelmossRegressor(max_iter=1, learning_rate=1.0, max_leaf_nodes=2, min_samples_leaf=1,
                              min_data_per_group=1, categorical_features="from_dtype" if frame else [0],
                              early_stopping=False).fit(x, y)
    (tree,) = est._model.trees[0]
    left = set(tree.cat_values.tolist())
    assert tree.feature[0] == 0 and left and len(left) < 4
    pred = est.predict(rows)
    assert set(pred[:4]) == {0.0, 5.0}
    right = [p for code, p in enumerate(pred[:4]) if code not in left]
    assert right and pred[4] == right[0]


def many_levels(n_levels, rows_per_level, effect, seed=0):
    """A categorical column 0 whose levels each shift the target by a
    normal ``effect`` (noise 1), beside two numeric noise columns."""
    rng = np.random.default_rng(seed)
    n = n_levels * rows_per_level
    level = rng.integers(0, n_levels, n)
    y = rng.normal(0.0, effect, n_levels)[level] + rng.normal(0.0, 1.0, n)
    return np.column_stack([level.astype(float), rng.normal(size=(n, 2))]), y


def test_a_category_of_many_small_levels_is_learned_alike_by_both_back_ends(tmp_path):
    # 400 levels of about 12 rows each: more codes than a byte holds, every
    # level below the old per-category minimum of 20 rows.
    x, y = many_levels(400, 12, 3.0)
    params = dict(max_iter=30, categorical_features=[0], early_stopping=False)
    native = VardelmossRegressor(**params).fit(x, y)
    assert native._model.binner.n_bins_per_feature[0] > 256
    assert np.sqrt(np.mean((native.predict(x) - y) ** 2)) < 0.4 * y.std()
    # Prediction routes codes past 255 (no bit sets there) as training did.
    assert float(np.average((native.predict(x) - y) ** 2)) == native.train_score_[-1]
    assert_same_trees(native, VardelmossRegressor(**params, backend="numpy").fit(x, y))
    # Splits scored with linear children read the wide codes too.
    linear = dict(params, max_iter=5, linear_features=[1])
    assert_same_trees(VardelmossRegressor(**linear).fit(x, y), VardelmossRegressor(**linear, backend="numpy").fit(x, y))
    native.save(tmp_path / "m.vdm")
    assert same_bits(vardelmoss.load(tmp_path / "m.vdm").predict(x), native.predict(x))


def test_a_category_of_thousands_of_levels_keeps_them_beside_many_columns():
    # A node's histograms hold each feature's own bins, so 5,000 levels beside
    # 24 numeric columns keep a code each (a tensor of as many bins for every
    # column would have held 1,309 of them).
    x, y = many_levels(5_000, 8, 3.0, seed=1)
    x = np.column_stack([x, np.random.default_rng(2).normal(size=(len(x), 22))])
    est = VardelmossRegressor(max_iter=40, categorical_features=[0], early_stopping=False).fit(x, y)
    # A code for every level of min_data_per_group (5) rows, one for the rest.
    assert est._model.binner.n_bins_per_feature[0] == (np.unique(x[:, 0], return_counts=True)[1] >= 5).sum() + 1
    assert np.sqrt(np.mean((est.predict(x) - y) ** 2)) < 0.5 * y.std()


@pytest.mark.parametrize("cat_penalty, uses_identifier", [(0.0, True), (0.75, False)])
def test_an_identifier_of_noise_categories_pays_for_its_categories(cat_penalty, uses_identifier):
    # The target depends on column 1 only; column 0 is an identifier of 300
    # levels that do not matter. Sorted by their noisy means, its levels
    # still win splits by chance unless each sorted category has its price.
    rng = np.random.default_rng(4)
    x, _ = many_levels(300, 20, 0.0, seed=4)
    y = np.where(x[:, 1] > 0, 1.0, -1.0) + rng.normal(0.0, 1.0, len(x))
    est = VardelmossRegressor(max_iter=20, categorical_features=[0], early_stopping=False,
                              cat_penalty=cat_penalty).fit(x, y)
    assert (est.feature_importances_[0] > 0.05) == uses_identifier


STUMP = dict(max_iter=1, learning_rate=1.0, max_depth=1, max_leaf_nodes=None, min_samples_leaf=1,
             min_data_per_group=1, early_stopping=False)


@pytest.mark.parametrize("categorical", [False, True])
@pytest.mark.parametrize("backend", ["native", "numpy"])
def test_missing_values_go_to_the_side_they_resemble(categorical, backend):
    # The missing rows share the high codes' target: a stump puts them on
    # the high codes' side (right of a numeric threshold), in training (its
    # leaves' values) and in prediction.
    rng = np.random.default_rng(0)
    x = rng.integers(0, 8, (2000, 1)).astype(np.float64)
    y = (x[:, 0] >= 4).astype(np.float64)
    x[::5], y[::5] = np.nan, 1.0
    est = VardelmossRegressor(**STUMP, categorical_features=[0] if categorical else None, backend=backend).fit(x, y)
    (tree,) = est._model.trees[0]
    assert tree.feature[0] == 0 and (categorical or not tree.missing_left[0])
    np.testing.assert_allclose(est.predict([[np.nan], [7.0], [1.0]]), [1.0, 1.0, 0.0], rtol=0, atol=1e-12)


@pytest.mark.parametrize("cut, nan_goes_to", [(2.5, 1.0), (6.5, 0.0), (4.5, 0.0)],
                         ids=["right-larger", "left-larger", "tie-left"])
def test_missing_values_unseen_in_training_go_to_the_larger_child(cut, nan_goes_to):
    x = np.repeat(np.arange(10.0), 100)[:, None]
    y = (x[:, 0] > cut).astype(np.float64)
    est = VardelmossRegressor(**STUMP).fit(x, y)
    assert est.predict([[np.nan]])[0] == pytest.approx(nan_goes_to, abs=1e-12)


def test_pandas_category_columns_are_their_categories_positions():
    x, y, _, xt, _ = split("reg")
    palette = ["red", "green", "blue", "grey"]  # not sorted: positions follow the categories' order
    codes = {2.5: 0, -1.0: 1, 7.0: 2, 100.0: 3}

    def frame(rows, categories=(*palette, "pink")):
        color = [palette[codes[v]] if v in codes else ("pink" if v == 55.0 else None) for v in rows[:, 2]]
        color = pd.Categorical(color, categories=list(categories))
        return pd.DataFrame({"a": rows[:, 0], "t": rows[:, 1], "color": color})

    def coded(rows):
        out = rows[:, :3].copy()
        out[:, 2] = [codes.get(v, -1.0) if v == v else np.nan for v in rows[:, 2]]
        return out

    settings = dict(BASE, categorical_features="from_dtype", linear_features=["t"])
    by_dtype = VardelmossRegressor(**settings).fit(frame(x, palette), y)
    by_code = VardelmossRegressor(**dict(settings, categorical_features=[2], linear_features=[1])).fit(coded(x), y)
    assert list(by_dtype.feature_names_in_) == ["a", "t", "color"] and by_dtype.n_features_in_ == 3
    assert not hasattr(by_code, "feature_names_in_")
    assert any(2 in t.feature[t.cat_offsets[1:] > t.cat_offsets[:-1]] for t in trees(by_dtype))
    expect = by_code.predict(coded(xt))
    assert same_bits(by_dtype.predict(frame(xt)), expect)
    # Labels, not pandas' codes, identify a category: another order of the
    # categories (with an unseen one) predicts the same.
    reordered = frame(xt, categories=["pink", "grey", "blue", "red", "green"])
    assert same_bits(by_dtype.predict(reordered), expect)


def test_categorical_features_by_column_name():
    x, y, _, xt, _ = split("reg")
    names = ["a", "t", "k", "m", "n"]
    by_name = VardelmossRegressor(**dict(BASE, categorical_features=["k", "m"])).fit(pd.DataFrame(x, columns=names), y)
    by_index = fit_mixed("reg")
    assert same_bits(by_name.predict(pd.DataFrame(xt, columns=names)), by_index.predict(xt))
    assert list(by_name._model.binner.categorical_mask) == [False, False, True, True, False]


@pytest.mark.parametrize("task", ["bin", "3cl"])
def test_string_class_labels(task):
    x, y, _, xt, _ = split(task)
    names = np.array(["ant", "bee", "cow"])  # sorted as the integer labels are
    by_name = VardelmossClassifier(**BASE).fit(x, list(names[y]))
    by_int = fit_mixed(task)
    assert list(by_name.classes_) == list(names[np.unique(y)])
    assert same_bits(by_name.predict_proba(xt), by_int.predict_proba(xt))
    assert list(by_name.predict(xt)) == list(names[by_int.predict(xt)])


def test_fitted_attributes():
    est = fit_mixed("reg", linear_features=[1])
    assert est.n_features_in_ == 5 and not hasattr(est, "feature_names_in_")
    assert est.n_iter_ == BASE["max_iter"] == len(est._model.trees) == len(est.train_score_)
    importances = est.feature_importances_
    assert importances.shape == (5,) and (importances >= 0).all()
    assert np.isclose(importances.sum(), 1.0, rtol=0, atol=1e-12)
    assert len(VardelmossClassifier(**BASE).fit(*split("3cl")[:2]).classes_) == 3


SCORE_REFUSALS = {
    "y longer than X": ("reg", lambda x, y, w: (x[:1], y[:5], None), "inconsistent numbers of samples"),
    "labels longer than X": ("bin", lambda x, y, w: (x[:1], y[:5], None), "inconsistent numbers of samples"),
    "NaN in y": ("reg", lambda x, y, w: (x, np.where(y > 0, y, np.nan), None), "NaN"),
    "a missing label": ("bin", lambda x, y, w: (x, np.where(y > 0, 1.0, np.nan), None), "missing labels"),
    "string labels against integer classes": ("bin", lambda x, y, w: (x, np.where(y > 0, "1", "0"), None),
                                              "string labels"),
    "X of another width": ("reg", lambda x, y, w: (x[:, :3], y, None), "3 features"),
    "negative weights": ("reg", lambda x, y, w: (x, y, -w), "non-negative"),
    "NaN weights": ("bin", lambda x, y, w: (x, y, np.full(len(y), np.nan)), "NaN"),
    "all-zero weights": ("reg", lambda x, y, w: (x, y, 0 * w), "positive sum"),
    "weights of another length": ("bin", lambda x, y, w: (x, y, w[:3]), r"sample_weight.shape == \(3,\)"),
}


@pytest.mark.parametrize("task, make, match", SCORE_REFUSALS.values(), ids=SCORE_REFUSALS.keys())
def test_score_checks_its_input_as_predict_and_fit_do(task, make, match):
    est = fit_mixed(task)
    _, _, _, xt, yt = split(task)
    with pytest.raises(ValueError, match=match):
        est.score(*make(xt, yt, np.ones(len(yt))))


def test_score_is_the_weighted_r2_or_accuracy():
    metrics = pytest.importorskip("sklearn.metrics")
    w = np.random.default_rng(3).uniform(0, 2, 100)
    reg, clf = fit_mixed("reg"), fit_mixed("3cl")
    _, _, _, xt, yt = split("reg")
    assert np.isclose(reg.score(xt, yt, w), metrics.r2_score(yt, reg.predict(xt), sample_weight=w), rtol=1e-12)
    _, _, _, xt, yt = split("3cl")
    yt = np.where(np.arange(len(yt)) % 10 == 0, 7, yt)  # a label that is no class counts as wrong
    assert clf.score(xt, yt, w) == pytest.approx(metrics.accuracy_score(yt, clf.predict(xt), sample_weight=w))


@pytest.mark.parametrize("est", [VardelmossRegressor, VardelmossClassifier, "DaskVardelmossRegressor",
                                 "DaskVardelmossClassifier"], ids=str)
def test_every_parameter_and_attribute_is_documented(est):
    if isinstance(est, str):
        est = getattr(pytest.importorskip("vardelmoss.dask"), est)
    doc = est.__doc__
    params, attributes = doc.split("\n    Parameters\n    ----------\n")[1].split("\n    Attributes\n    ----------\n")
    documented = {line.split(" : ")[0].strip() for line in params.splitlines() if " : " in line}
    assert documented == set(est()._get_param_names())
    fitted = {line.split(" : ")[0].strip() for line in attributes.splitlines() if " : " in line}
    assert {"n_iter_", "train_score_", "feature_importances_"} <= fitted
    assert ("classes_" in fitted) == issubclass(est, VardelmossClassifier)


@pytest.mark.parametrize("verbose, val", [(0, False), (1, False), (1, True), (True, False), (False, False)])
def test_verbose_prints_one_line_per_round(capsys, verbose, val):
    est = fit_mixed("reg", verbose=verbose, val=val, max_iter=4)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == (est.n_iter_ if verbose else 0)
    assert all(line.startswith("[vardelmoss] round") and ("validation" in line) == val for line in lines)


# ---------------------------------------------------------------- early stopping


@pytest.mark.parametrize("task", ["reg", "bin"])
def test_early_stopping_stops_on_a_noisy_target(task):
    rng = np.random.default_rng(4)
    x = rng.standard_normal((400, 3))
    noisy = 0.5 * x[:, 0] + rng.standard_normal(400)
    y = noisy if task == "reg" else (noisy > 0).astype(np.int64)
    cls = VardelmossRegressor if task == "reg" else VardelmossClassifier
    est = cls(early_stopping=True, max_iter=200, learning_rate=0.1, n_iter_no_change=5, random_state=0).fit(x, y)
    assert 5 < est.n_iter_ < 200
    assert len(est.train_score_) == len(est.validation_score_) == len(est._model.trees) == est.n_iter_
    # It stopped because the last n_iter_no_change rounds did not improve.
    assert est.validation_score_[-5:].min() >= est.validation_score_[-6] * (1 - est.tol)


def test_early_stopping_does_not_depend_on_the_target_units():
    # A power of two scales every gradient, leaf and loss exactly, so the
    # same fit must stop at the same round: the tolerance is relative. (Not
    # so far that the least gain of a split, 1e-12, starts to bind.)
    rng = np.random.default_rng(4)
    x = rng.standard_normal((400, 3))
    y = 0.5 * x[:, 0] + rng.standard_normal(400)
    fits = [VardelmossRegressor(early_stopping=True, max_iter=200, n_iter_no_change=5, tol=1e-4, random_state=0)
            .fit(x, y * scale) for scale in (1.0, 2.0**-10, 2.0**10)]
    assert fits[0].n_iter_ > 10
    assert [f.n_iter_ for f in fits] == [fits[0].n_iter_] * 3


def test_without_early_stopping_validation_is_tracked_only_when_given():
    x, y, _, xt, yt = split("reg")
    plain = fit_mixed("reg")
    assert plain.validation_score_.shape == (0,) and plain.n_iter_ == BASE["max_iter"]
    tracked = fit_mixed("reg", val=True, max_iter=30, learning_rate=1.0)  # overfits, but does not stop
    assert tracked.n_iter_ == 30 and len(tracked.validation_score_) == 30
    assert tracked.validation_score_.argmin() < 29
    assert float(np.mean((tracked.predict(xt) - yt) ** 2)) == tracked.validation_score_[-1]


def test_auto_early_stopping_turns_on_above_ten_thousand_rows():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((10_001, 1))
    y = x[:, 0] + rng.standard_normal(10_001)
    est = VardelmossRegressor(max_iter=2, random_state=0)
    assert est.fit(x[:10_000], y[:10_000]).validation_score_.shape == (0,)
    assert est.fit(x, y).validation_score_.shape == (2,)
    assert est.fit(x[:100], y[:100], X_val=x[100:200], y_val=y[100:200]).validation_score_.shape == (2,)


# ---------------------------------------------------------------- model files


def pandas_model():
    """String class labels; a category column of string labels (NaN and
    unseen ones too) and a linear feature, both named."""
    x, y, _, xt, _ = split("3cl")

    def frame(rows):
        kind = [None if v != v else f"k{int(v)}" for v in rows[:, 3]]
        return pd.DataFrame({"a": rows[:, 0], "t": rows[:, 1], "kind": pd.Categorical(kind)})

    est = VardelmossClassifier(**dict(BASE, categorical_features="from_dtype", linear_features=["t"]))
    return est.fit(frame(x), np.array(["lo", "mid", "hi"])[y]), frame(xt)


FILE_CASES = {
    "regression": lambda: (fit_mixed("reg"), split("reg")[3]),
    "regression-linear-early-stopping": lambda: (fit_mixed("reg", linear_features=[0, 1], val=True,
                                                           early_stopping=True, max_iter=40, n_iter_no_change=2),
                                                 split("reg")[3]),
    "binary": lambda: (fit_mixed("bin", weights=True), split("bin")[3]),
    "multiclass-linear": lambda: (fit_mixed("3cl", linear_features=[1]), split("3cl")[3]),
    "pandas-labels": pandas_model,
    "tweedie-class-weights": lambda: (fit_mixed("count", loss="tweedie", power=1.7), split("count")[3]),
    "class-weights": lambda: (fit_mixed("3cl", class_weight={0: 2.0, 2: 0.5}), split("3cl")[3]),
}


def assert_same_estimator(a, b, x):
    assert type(a) is type(b) and a.get_params() == b.get_params()
    assert a.n_features_in_ == b.n_features_in_
    assert list(getattr(a, "feature_names_in_", [])) == list(getattr(b, "feature_names_in_", []))
    for name in ("train_score_", "validation_score_"):
        assert same_bits(getattr(a, name), getattr(b, name))
    assert_same_trees(a, b)
    if isinstance(a, VardelmossClassifier):
        assert a.classes_.tolist() == b.classes_.tolist()
        assert a.predict(x).tolist() == b.predict(x).tolist()
        assert same_bits(a.predict_proba(x), b.predict_proba(x))
        assert same_bits(a.decision_function(x), b.decision_function(x))
    else:
        assert same_bits(a.predict(x), b.predict(x))


@pytest.mark.parametrize("make", FILE_CASES.values(), ids=FILE_CASES.keys())
def test_model_file_and_pickle_round_trips(make, tmp_path):
    est, x = make()
    path = tmp_path / "model.vdm"
    est.save(path)
    assert_same_estimator(est, vardelmoss.load(path), x)
    assert_same_estimator(est, pickle.loads(pickle.dumps(est)), x)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A model file with categorical splits and linear leaves."""
    path = tmp_path_factory.mktemp("model") / "model.vdm"
    fit_mixed("reg", linear_features=[0, 1]).save(path)
    return path


DAMAGE = {
    "truncated": lambda b: b[:-100],
    "one flipped byte": lambda b: b[:len(b) // 2] + bytes([b[len(b) // 2] ^ 0x10]) + b[len(b) // 2 + 1:],
    "foreign": lambda b: b"PK\x03\x04" + bytes(200),
    "newer version": lambda b: b[:8] + (_container.FORMAT_VERSION + 1).to_bytes(4, "little") + b[12:],
}


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
def test_load_refuses_damaged_files(saved, damage, tmp_path):
    path = tmp_path / "damaged.vdm"
    path.write_bytes(damage(saved.read_bytes()))
    with pytest.raises(ValueError):
        vardelmoss.load(path)


def first_tree(arrays):
    """Slices of tree 0 in the flat node tables, and its internal nodes and leaves."""
    nodes = slice(0, int(arrays["trees.node_offsets"][1]))
    leaf_id = arrays["trees.leaf_id"][nodes]
    return nodes, np.flatnonzero(leaf_id < 0), np.flatnonzero(leaf_id >= 0)


def _set(name, pick, value):
    def edit(meta, arrays):
        _, internal, leaves = first_tree(arrays)
        arrays[name][pick(internal, leaves)] = value(arrays) if callable(value) else value
    return edit


def _replace(name, make):
    def edit(meta, arrays):
        arrays[name] = make(arrays[name])
    return edit


def _meta(key, make):
    def edit(meta, arrays):
        meta[key] = make(meta[key])
    return edit


MALFORMED = {
    "root is its own child": _set("trees.left", lambda i, l: 0, 0),
    "child points backwards": _set("trees.right", lambda i, l: i[-1], lambda a: first_tree(a)[1][-1] - 1),
    "child past the end": _set("trees.right", lambda i, l: 0, 10**6),
    "leaf id out of range": _set("trees.leaf_id", lambda i, l: l[0], lambda a: len(first_tree(a)[2])),
    "duplicate leaf id": _set("trees.leaf_id", lambda i, l: l[0], 1),
    "split feature out of range": _set("trees.feature", lambda i, l: 0, 5),
    "negative split feature": _set("trees.feature", lambda i, l: 0, -3),
    "category sets past their values": _set("trees.cat_offsets", lambda i, l: -1, 10**6),
    "linear feature out of range": _set("linear_features", lambda i, l: 0, 9),
    "more rounds than trees": _meta("n_iter", lambda n: n + 1),
    "wider than its bins": _meta("n_features_in", lambda n: n + 1),
    "leaf values missing": _replace("trees.value", lambda v: v[:-1]),
    "linear weights of another width": _replace("trees.weights", lambda w: w[:, :1]),
    "linear ranges of another dtype": _replace("trees.z_max", lambda v: v.astype(np.float32)),
    "node table of another dtype": _replace("trees.left", lambda v: v.astype(np.int64)),
    "thresholds of another dtype": _replace("trees.threshold", lambda v: v.astype(np.float32)),
    "two-column thresholds": _replace("trees.threshold", lambda v: np.column_stack([v, v])),
    "category codes missing": _replace("bins.category_code.values", lambda v: v[:-1]),
    "categories out of order": _replace("bins.categories.values", lambda v: v[::-1].copy()),
    "fill values missing": _replace("z_fill", lambda v: v[:1]),
    "three classes on one output": lambda meta, arrays: meta.update(
        estimator="VardelmossClassifier", classes=["a", "b", "c"], params=dict(meta["params"], loss="log_loss")),
}


@pytest.mark.parametrize("edit", MALFORMED.values(), ids=MALFORMED.keys())
def test_load_refuses_malformed_models_with_a_valid_checksum(saved, edit, tmp_path):
    # Such a model must be refused when read, not crash or loop at predict.
    meta, arrays = _container.load(saved)
    edit(meta, arrays)
    path = tmp_path / "malformed.vdm"
    _container.save(path, meta, arrays)
    with pytest.raises(ValueError):
        vardelmoss.load(path)


def test_untampered_resave_loads(saved, tmp_path):
    # The tampering above re-saves through the container; unedited, that loads.
    path = tmp_path / "resaved.vdm"
    _container.save(path, *_container.load(saved))
    xt = split("reg")[3]
    assert same_bits(vardelmoss.load(path).predict(xt), vardelmoss.load(saved).predict(xt))
