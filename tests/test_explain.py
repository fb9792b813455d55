"""predict_contributions and predict_interactions: exact path-dependent
TreeSHAP values and interaction values. Equal to the shap package's
TreeExplainer on the same trees, and to Shapley values computed by
enumerating every coalition where shap cannot take our trees (category
sets, unseen categories); rows add up to the raw score; the same bits from
both back ends and at every thread count; refusals."""

from __future__ import annotations

import itertools
import math

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
from conftest import run_with_threads, same_bits
from vardelmoss import VardelmossClassifier, VardelmossRegressor, _container, load


def numeric_data(n=1500, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 5))
    x[rng.random(x.shape) < 0.1] = np.nan
    z = np.nan_to_num(x)
    y = z[:, 0] * (z[:, 4] > 0) + z[:, 1] ** 2 - z[:, 2] + 0.1 * rng.standard_normal(n)
    return x, y


def shap_trees(est, output=0):
    """Our trees of one output in the shap package's custom-tree form."""
    trees = []
    for round_trees in est._model.trees:
        t = round_trees[output]
        leaf = t.leaf_id >= 0
        trees.append(dict(
            children_left=np.where(leaf, -1, t.left), children_right=np.where(leaf, -1, t.right),
            children_default=np.where(leaf, -1, np.where(t.missing_left, t.left, t.right)),
            features=np.where(leaf, -2, t.feature), thresholds=np.where(leaf, 0.0, t.threshold),
            values=np.where(leaf, t.value[np.maximum(t.leaf_id, 0)], 0.0)[:, None],
            node_sample_weight=t.count.astype(np.float64)))
    return trees


@pytest.mark.parametrize("kind", ["regression", "binary", "multiclass"])
def test_equal_to_the_shap_package(kind):
    shap = pytest.importorskip("shap")
    x, y = numeric_data()
    if kind == "regression":
        est = VardelmossRegressor(max_iter=15).fit(x, y)
    else:
        est = VardelmossClassifier(max_iter=10).fit(x, y > 1 if kind == "binary" else np.digitize(y, [0, 1.5]))
    rows = x[:200]
    got = est.predict_contributions(rows)
    k = est._model.n_outputs
    got = got[:, None, :] if k == 1 else got
    for c in range(k):
        explainer = shap.TreeExplainer({"trees": shap_trees(est, c), "base_offset": est._model.baseline[c]},
                                       feature_perturbation="tree_path_dependent")
        np.testing.assert_allclose(got[:, c, :-1], explainer.shap_values(rows), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(got[:, c, -1], explainer.expected_value[0], rtol=1e-12)
    raw = est.predict(rows, raw_score=True) if kind == "regression" else est.decision_function(rows)
    np.testing.assert_allclose(got.sum(axis=2), raw.reshape(len(rows), k), rtol=1e-12, atol=1e-12)
    if kind == "multiclass":
        return
    pairs = est.predict_interactions(rows[:40])
    explainer = shap.TreeExplainer({"trees": shap_trees(est), "base_offset": est._model.baseline[0]},
                                   feature_perturbation="tree_path_dependent")
    np.testing.assert_allclose(pairs[:, :-1, :-1], explainer.shap_interaction_values(rows[:40]), rtol=1e-9,
                               atol=1e-12)
    np.testing.assert_allclose(pairs.sum(axis=2), got[:40, 0], rtol=1e-12, atol=1e-12)


def leaf_value(tree, leaf, coalition, z, z_columns):
    """A leaf's output for a coalition: a linear leaf's output at its mean Z,
    plus w_j (clamp(z_j) - mean_j) for each column of Z in the coalition."""
    if tree.weights is None:
        return tree.value[leaf]
    w, mean = tree.weights[leaf], tree.z_mean[leaf]
    out = tree.value[leaf] + w @ mean
    for j, column in enumerate(z_columns):
        if column in coalition:
            out += w[j] * (np.clip(z[j], tree.z_min[leaf, j], tree.z_max[leaf, j]) - mean[j])
    return out


def path_value(tree, row, coalition, node=0, z=None, z_columns=()):
    """The path-dependent value of a coalition: its features follow the
    row, the others go down both sides weighted by the training rows."""
    if tree.leaf_id[node] >= 0:
        return leaf_value(tree, tree.leaf_id[node], coalition, z, z_columns)
    children = (tree.left[node], tree.right[node])
    f = tree.feature[node]
    if f in coalition:
        value = row[f]
        if np.isnan(value):
            left = tree.missing_left[node]
        else:
            codes = tree.cat_values[tree.cat_offsets[node]:tree.cat_offsets[node + 1]]
            left = value in codes if len(codes) else value <= tree.threshold[node]
        return path_value(tree, row, coalition, children[0] if left else children[1], z, z_columns)
    return sum(tree.count[c] * path_value(tree, row, coalition, c, z, z_columns) for c in children) / tree.count[node]


def brute_force(est, row, output=0):
    model = est._model
    encoded = model.binner.encode(row[None, :])[0]
    z = model.embedding(row[None, :])
    z = None if z is None else z[0]
    columns = model.linear_features.tolist()
    m = len(row)
    phi = np.zeros(m)
    for tree in (r[output] for r in model.trees):
        def v(s):
            return path_value(tree, encoded, s, 0, z, columns)
        for i in range(m):
            others = [j for j in range(m) if j != i]
            for size in range(m):
                for s in itertools.combinations(others, size):
                    weight = math.factorial(size) * math.factorial(m - size - 1) / math.factorial(m)
                    phi[i] += weight * (v({*s, i}) - v(set(s)))
    return phi


def brute_force_interactions(est, row):
    """Off the diagonal, the Shapley interaction index halved, as TreeSHAP
    defines its interaction values; on it, the rest of each feature's value."""
    model = est._model
    encoded = model.binner.encode(row[None, :])[0]
    m = len(row)
    phi = np.zeros((m, m))
    for tree in (t for r in model.trees for t in r):
        def v(s):
            return path_value(tree, encoded, set(s))
        for i, j in itertools.permutations(range(m), 2):
            others = [f for f in range(m) if f not in (i, j)]
            for size in range(m - 1):
                for s in itertools.combinations(others, size):
                    weight = math.factorial(size) * math.factorial(m - size - 2) / (2 * math.factorial(m - 1))
                    phi[i, j] += weight * (v({*s, i, j}) - v({*s, i}) - v({*s, j}) + v(s))
    np.fill_diagonal(phi, brute_force(est, row) - (phi.sum(axis=1) - np.diag(phi)))
    return phi


def test_equal_to_enumerated_coalitions_with_category_sets_and_unseen_categories():
    rng = np.random.default_rng(3)
    n = 800
    x = np.column_stack([rng.standard_normal(n), rng.integers(0, 6, n), rng.standard_normal(n),
                         rng.integers(0, 3, n)]).astype(np.float64)
    x[rng.random(n) < 0.15, 0] = np.nan
    x[rng.random(n) < 0.15, 1] = np.nan
    y = np.nan_to_num(x[:, 0]) * np.isin(x[:, 1], [1, 4]) + x[:, 2] * (x[:, 3] == 2) + np.isnan(x[:, 1])
    est = VardelmossRegressor(max_iter=3, max_leaf_nodes=8, min_samples_leaf=5, categorical_features=[1, 3],
                              min_data_per_group=5).fit(x, y)
    assert any(len(t.cat_values) for r in est._model.trees for t in r), "no category set"
    rows = np.vstack([x[:12], [[0.3, 9.0, -0.2, 7.0], [np.nan, np.nan, 1.0, 1.0]]])  # 9 and 7: never seen
    got = est.predict_contributions(rows)
    for row, values in zip(rows, got, strict=True):
        np.testing.assert_allclose(values[:-1], brute_force(est, row), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(got.sum(axis=1), est.predict(rows), rtol=1e-12, atol=1e-12)
    pairs = est.predict_interactions(rows[-4:])
    for row, values in zip(rows[-4:], pairs, strict=True):
        np.testing.assert_allclose(values[:-1, :-1], brute_force_interactions(est, row), rtol=1e-10, atol=1e-12)


def linear_data(n=600, seed=6):
    """A slope that depends on a category and on another feature's side,
    missing values in a linear column, a column both split on and linear."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.standard_normal(n), rng.integers(0, 3, n), rng.standard_normal(n),
                         rng.standard_normal(n), rng.standard_normal(n)])
    x[rng.random(n) < 0.1, 2] = np.nan
    z2 = np.nan_to_num(x[:, 2])
    y = (x[:, 1] + 1) * z2 * (x[:, 0] > 0) + 2 * x[:, 3] - np.abs(x[:, 4]) + 0.1 * rng.standard_normal(n)
    return x, y


@pytest.mark.parametrize("kind, descended", [("regression", False), ("binary", False), ("multiclass", False),
                                             ("regression", True)])
def test_linear_leaves_equal_enumerated_coalitions(kind, descended, monkeypatch):
    import vardelmoss_ref.shap as ref

    x, y = linear_data()
    params = dict(max_iter=3, max_leaf_nodes=5, min_samples_leaf=10, categorical_features=[1],
                  linear_features=[2, 3, 4], linear_l2=0.1)
    if kind == "regression":
        est = VardelmossRegressor(**params).fit(x, y)
        raw = est.predict
    else:
        est = VardelmossClassifier(**params).fit(x, y > 0 if kind == "binary" else np.digitize(y, [-1, 1]))
        raw = est.decision_function
    trees = [t for r in est._model.trees for t in r]
    assert any((t.weights != 0).any() for t in trees), "no linear leaf"
    assert any(3 in t.feature[t.leaf_id < 0] or 4 in t.feature[t.leaf_id < 0] for t in trees), \
        "no split on a linear column"
    if descended:
        # Too many path features for a table, in the reference: every leaf descended.
        monkeypatch.setattr(ref, "MAX_PATH_FEATURES", 0)
        est.set_params(backend="numpy")
    # Rows outside every leaf's range of Z (clamped) and with a missing linear value.
    rows = np.vstack([x[:6], [[0.5, 2, 9.0, -7.0, 0.1], [-0.5, 1, np.nan, 0.3, 8.0]]])
    got = est.predict_contributions(rows)
    k = est._model.n_outputs
    got3 = got[:, None, :] if k == 1 else got
    for row, values in zip(rows, got3, strict=True):
        for c in range(k):
            np.testing.assert_allclose(values[c, :-1], brute_force(est, row, c), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(got3.sum(axis=2), raw(rows).reshape(len(rows), k), rtol=1e-12, atol=1e-12)
    # The expected value is the mean raw score of the training rows (every
    # row trained every tree: no sampling, no validation split).
    np.testing.assert_allclose(got3[0, :, -1], raw(x).reshape(len(x), k).mean(axis=0), rtol=1e-12, atol=1e-12)


def test_linear_leaves_whose_paths_are_too_wide_to_tabulate():
    """A chain of splits on 14 features, linear in two of them (one on the
    path, one off): the kernel's descent is the reference's, bit for bit."""
    from vardelmoss_ref.shap import tree_shap_linear as reference

    feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values, values, counts = chain(14, 3)
    rng = np.random.default_rng(7)
    n_values = len(values)
    z_columns = np.array([2, 14], np.int64)  # column 14 is no split's
    weights = rng.standard_normal((n_values, 2))
    weights[::3, 1] = 0.0
    z_mean = rng.standard_normal((n_values, 2))
    z_min, z_max = z_mean - 1.0, z_mean + 1.0
    z_min[-1] = -np.inf
    x = rng.standard_normal((20, 15))
    z = np.ascontiguousarray(3 * x[:, z_columns])
    args = (x, z, z_columns, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values,
            np.zeros((1, 3), np.int64), values, weights, z_min, z_max, z_mean, counts, 1)
    got = trainer.tree_shap_linear(*args)
    assert same_bits(got, reference(*args))
    # Local accuracy: each row's values add up to its output less the
    # tree's count-weighted mean leaf value.
    raw = np.zeros(len(x))
    for r in range(len(x)):
        node = 0
        while leaf_id[node] < 0:
            node = left[node] if x[r, feature[node]] <= threshold[node] else right[node]
        leaf = leaf_id[node]
        raw[r] = values[leaf] + weights[leaf] @ (np.clip(z[r], z_min[leaf], z_max[leaf]) - z_mean[leaf])
    leaves = leaf_id >= 0
    expected = (values[leaf_id[leaves]] * counts[leaves]).sum() / counts[0]
    np.testing.assert_allclose(got[:, 0].sum(axis=1), raw - expected, rtol=1e-10, atol=1e-10)


def test_both_back_ends_and_every_thread_count_give_the_same_bits():
    x, y = numeric_data(600, seed=4)
    native = VardelmossClassifier(max_iter=4, max_leaf_nodes=6).fit(x, np.digitize(y, [0, 1.5]))
    numpy = VardelmossClassifier(max_iter=4, max_leaf_nodes=6, backend="numpy").fit(x, np.digitize(y, [0, 1.5]))
    assert same_bits(native.predict_contributions(x[:40]), numpy.predict_contributions(x[:40]))
    assert same_bits(native.predict_interactions(x[:10]), numpy.predict_interactions(x[:10]))
    x, y = linear_data()
    native, numpy = (VardelmossRegressor(max_iter=4, max_leaf_nodes=6, linear_features=[0, 2, 3], backend=backend)
                     .fit(x, y) for backend in ("native", "numpy"))
    assert same_bits(native.predict_contributions(x[:40]), numpy.predict_contributions(x[:40]))

    code = """
        import hashlib, numpy as np, sys
        sys.path.insert(0, "tests")
        from test_explain import numeric_data
        from vardelmoss import VardelmossRegressor
        x, y = numeric_data(3000, seed=5)
        est = VardelmossRegressor(max_iter=20, random_state=0).fit(x, y)
        print(hashlib.sha256(est.predict_contributions(x).tobytes()).hexdigest())
        print(hashlib.sha256(est.predict_interactions(x[:600]).tobytes()).hexdigest())
        est = VardelmossRegressor(max_iter=10, linear_features=[0, 2], random_state=0).fit(x, y)
        print(hashlib.sha256(est.predict_contributions(x).tobytes()).hexdigest())
    """
    digests = {threads: run_with_threads(code, threads) for threads in (1, 2, 3)}
    assert digests[1] == digests[2] == digests[3]


def test_refusals(tmp_path):
    x, y = numeric_data(400)
    with pytest.raises(Exception, match="not fitted"):
        VardelmossRegressor().predict_contributions(x)
    est = VardelmossRegressor(max_iter=3).fit(x, y)
    with pytest.raises(ValueError, match="X has 4 features, but VardelmossRegressor is expecting 5"):
        est.predict_contributions(x[:, :4])
    linear = VardelmossRegressor(max_iter=3, linear_features=[1]).fit(x, y)
    with pytest.raises(ValueError, match="predict_interactions: models with linear leaves are not supported"):
        linear.predict_interactions(x)
    # A file from before trees kept their node counts (or linear leaves
    # their mean Z) loads and predicts, but cannot explain.
    for fitted, old_array in ((est, "trees.count"), (linear, "trees.z_mean")):
        fitted.save(tmp_path / "m.vdm")
        meta, arrays = _container.load(tmp_path / "m.vdm")
        del arrays[old_array]
        _container.save(tmp_path / "old.vdm", meta, arrays)
        old = load(tmp_path / "old.vdm")
        assert same_bits(old.predict(x), fitted.predict(x))
        assert same_bits(load(tmp_path / "m.vdm").predict_contributions(x), fitted.predict_contributions(x))
        with pytest.raises(ValueError, match="older version"):
            old.predict_contributions(x)


def kernel_args(est):
    model = est._model
    return (*model.forest(), model.tree_tables()["trees.count"].copy(), model.n_outputs)


@pytest.mark.parametrize("edit, message", [
    (lambda a: a[10].__setitem__(3, 0), r"tree 0: node 3 has a count below 1"),
    (lambda a: a[2].__setitem__(0, -1), r"tree 0: node 0: child -1 is not after it"),
    (lambda a: a[0].__setitem__(0, 9), r"tree 0: node 0: feature 9 is not a column of x \(5\)"),
    (lambda a: a[8].__setitem__((1, 2), 3), r"tree 1: output 3 is not below n_outputs = 1"),
    (lambda a: a.__setitem__(10, a[10][:-1]), r"counts has length"),
], ids=["count", "child", "feature", "output", "counts-length"])
def test_the_kernel_refuses_bad_tables(edit, message):
    x, y = numeric_data(400)
    est = VardelmossRegressor(max_iter=3).fit(x, y)
    args = [np.array(a, copy=True) if isinstance(a, np.ndarray) else a for a in kernel_args(est)]
    edit(args)
    with pytest.raises(BaseException, match=message) as caught:
        trainer.tree_shap(est._model.binner.encode(x[:3]), *args)
    assert type(caught.value).__name__ == "KernelPanic"


def test_the_kernel_refuses_a_tree_too_deep_to_explain():
    # A chain of 1,100 splits: a descent would keep a path per level.
    depth = 1100
    n = 2 * depth + 1
    feature = np.zeros(n, np.int32)
    left = np.full(n, -1, np.int32)
    right = np.full(n, -1, np.int32)
    leaf_id = np.full(n, -1, np.int32)
    for level in range(depth):
        left[2 * level], right[2 * level] = 2 * level + 1, 2 * level + 2
        leaf_id[2 * level + 1] = level
    leaf_id[n - 1] = depth
    counts = np.ones(n, np.int64)
    counts[np.flatnonzero(leaf_id < 0)[::-1]] = np.arange(depth) + 2  # each node its children's sum
    with pytest.raises(BaseException, match=r"tree 0: it is 1100 levels deep, more than 1024"):
        trainer.tree_shap(np.zeros((1, 1)), feature, np.zeros(n), left, right, leaf_id, np.ones(n, np.bool_),
                          np.zeros(n + 1, np.int64), np.zeros(0), np.zeros((1, 3), np.int64), np.zeros(depth + 1),
                          counts, 1)


def chain(n_features, seed):
    """A tree of one split per feature, each sending its left rows to a leaf
    and the rest on: its deepest leaf's path holds every feature (more than
    a table per pattern is kept for), as predict_forest's tables."""
    rng = np.random.default_rng(seed)
    n = 2 * n_features + 1
    feature = np.zeros(n, np.int32)
    left, right, leaf_id = (np.full(n, -1, np.int32) for _ in range(3))
    counts = np.zeros(n, np.int64)
    rows = 10 ** 6
    for level in range(n_features):
        node = 2 * level
        feature[node], left[node], right[node] = level, node + 1, node + 2
        leaf_id[node + 1] = level
        counts[node] = rows
        counts[node + 1] = rng.integers(1, rows // 3)
        rows -= int(counts[node + 1])
    counts[n - 1], leaf_id[n - 1] = rows, n_features
    threshold = rng.standard_normal(n)
    return (feature, threshold, left, right, leaf_id, rng.random(n) < 0.5, np.zeros(n + 1, np.int64), np.zeros(0),
            rng.standard_normal(n_features + 1), counts)


def test_trees_too_wide_to_tabulate_take_the_descent():
    shap = pytest.importorskip("shap")
    from vardelmoss_ref.shap import tree_shap as reference

    wide, narrow = chain(14, 0), chain(5, 1)
    # The two trees as one forest of 14 features: the narrow one first.
    # (children are numbered within their tree, as in predict_forest's tables)
    parts = [np.concatenate((narrow[i], wide[i])) for i in range(6)]
    n_narrow = len(narrow[0])
    cat_offsets = np.zeros(len(parts[0]) + 1, np.int64)
    trees = np.array([[0, 0, 0], [n_narrow, len(narrow[8]), 0]], np.int64)
    values = np.concatenate((narrow[8], wide[8]))
    counts = np.concatenate((narrow[9], wide[9]))
    x = np.random.default_rng(2).standard_normal((30, 14))
    x[::4, 3] = np.nan
    args = (*parts, cat_offsets, np.zeros(0), trees, values, counts, 1)
    got = trainer.tree_shap(x, *args)
    assert same_bits(got, reference(x, *args))
    dicts = []
    for t in (narrow, wide):
        feature, threshold, left, right, leaf_id, missing_left, _, _, leaf_values, count = t
        leaf = leaf_id >= 0
        dicts.append(dict(children_left=np.where(leaf, -1, left), children_right=np.where(leaf, -1, right),
                          children_default=np.where(leaf, -1, np.where(missing_left, left, right)),
                          features=np.where(leaf, -2, feature), thresholds=np.where(leaf, 0.0, threshold),
                          values=np.where(leaf, leaf_values[np.maximum(leaf_id, 0)], 0.0)[:, None],
                          node_sample_weight=count.astype(np.float64)))
    explainer = shap.TreeExplainer({"trees": dicts, "base_offset": 0.0}, feature_perturbation="tree_path_dependent")
    np.testing.assert_allclose(got[:, 0], explainer.shap_values(x), rtol=1e-9, atol=1e-12)


def linear_kernel_args(est, x):
    model = est._model
    tables = model.tree_tables()
    return [model.binner.encode(x), model.embedding(x), model.linear_features.copy(), *model.routing()[:-1],
            tables["trees.value"].copy(), *(tables[f"trees.{n}"].copy() for n in ("weights", "z_min", "z_max",
                                                                                   "z_mean")),
            tables["trees.count"].copy(), model.n_outputs]


@pytest.mark.parametrize("edit, message", [
    (lambda a: a.__setitem__(1, a[1][:-1]), r"z has shape \(2, 2\), not \(3, 2\)"),
    (lambda a: a.__setitem__(1, np.asfortranarray(np.ones((3, 2)))), r"z must be C-contiguous"),
    (lambda a: a[2].__setitem__(1, 5), r"z_columns\[1\] = 5 is not a column of x \(5\)"),
    (lambda a: a.__setitem__(13, a[13][:, :1].copy()), r"weights has shape \(\d+, 1\), not \(\d+, 2\)"),
    (lambda a: a.__setitem__(16, a[16][:-1]), r"z_mean has shape"),
], ids=["z-rows", "z-layout", "z-column", "weights-width", "mean-rows"])
def test_the_linear_kernel_refuses_bad_tables(edit, message):
    x, y = linear_data(300)
    est = VardelmossRegressor(max_iter=2, linear_features=[0, 3]).fit(x, y)
    args = linear_kernel_args(est, x[:3])
    edit(args)
    with pytest.raises(BaseException, match=message) as caught:
        trainer.tree_shap_linear(*args)
    assert type(caught.value).__name__ == "KernelPanic"
