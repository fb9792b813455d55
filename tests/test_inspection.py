"""A model as plain data: ``dump_model`` is JSON-able and says enough to
predict, so a plain walk over it gives the model's raw scores (missing
values, category sets with labels and unseen categories, linear leaves);
``trees_to_dataframe`` holds the same nodes; node counts add up."""

from __future__ import annotations

import json
import math

import numpy as np
import pandas as pd
import pytest

from vardelmoss import VardelmossClassifier, VardelmossRegressor, load


def frame(n=600, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "a": rng.standard_normal(n),
        "b": rng.uniform(-1, 1, n),
        "colour": pd.Categorical(rng.choice(["red", "green", "blue", "grey"], n)),
        "code": rng.choice([3.0, 7.5, 11.0], n),
    })
    df.loc[rng.random(n) < 0.1, "a"] = np.nan
    df.loc[rng.random(n) < 0.1, "colour"] = np.nan
    y = np.nan_to_num(df["a"]) + (df["colour"] == "red") * df["b"] * 3 + (df["code"] == 7.5)
    return df, y.to_numpy() + 0.1 * rng.standard_normal(n)


def walk(dump, row):
    """Raw scores of one row (a dict of feature name to value) from the dump alone."""
    raw = list(dump["baseline"])
    categorical = set(dump["categorical_features"])
    for tree in dump["trees"]:
        node = tree["nodes"][0]
        while node["left"] >= 0:
            x = row[node["feature"]]
            missing = x is None or (isinstance(x, float) and math.isnan(x))
            if missing:
                left = node["missing_left"]
            elif node["feature"] in categorical:
                left = x in node["categories"]
            else:
                left = x <= node["threshold"]
            node = tree["nodes"][node["left"] if left else node["right"]]
        value = node["value"]
        for name, w in (node["weights"] or {}).items():
            z = row[name]
            z = dump["z_fill"][name] if math.isnan(z) else z
            value += w * min(max(z, node["z_min"][name]), node["z_max"][name])
        raw[tree["output"]] += value
    return raw


@pytest.mark.parametrize("make, raw_of", [
    (lambda: VardelmossRegressor(max_iter=8, max_leaf_nodes=8, categorical_features=["colour", "code"]),
     lambda est, x: est.predict(x, raw_score=True)[:, None]),
    (lambda: VardelmossRegressor(max_iter=8, max_depth=3, max_leaf_nodes=None, linear_features=["a", "b"],
                                 categorical_features=["colour", "code"]),
     lambda est, x: est.predict(x, raw_score=True)[:, None]),
    (lambda: VardelmossClassifier(max_iter=5, max_leaf_nodes=6, linear_features=["b"]),
     lambda est, x: est.decision_function(x).reshape(len(x), -1)),
], ids=["regression", "linear-leaves", "multiclass-linear"])
def test_a_walk_over_the_dump_predicts_the_raw_scores(make, raw_of, tmp_path):
    df, y = frame()
    est = make()
    target = np.digitize(y, [-0.5, 0.5]) if isinstance(est, VardelmossClassifier) else y
    est.fit(df, target)
    dump = est.dump_model()
    dump = json.loads(json.dumps(dump, allow_nan=False))  # plain JSON, nothing lost
    test = frame(200, seed=1)[0]
    test["colour"] = test["colour"].astype(object)
    test.loc[test.index[:5], "colour"] = "violet"  # a category never seen: it goes right
    rows = test.to_dict("records")
    expected = raw_of(est, test)
    got = np.array([walk(dump, {k: (np.nan if v is None else v) for k, v in r.items()}) for r in rows])
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    assert any(n.get("categories") for t in dump["trees"] for n in t["nodes"]), "no categorical split"
    # A model file gives the same dump, and so does the table.
    est.save(tmp_path / "m.vdm")
    assert load(tmp_path / "m.vdm").dump_model() == dump
    table = est.trees_to_dataframe()
    assert len(table) == sum(len(t["nodes"]) for t in dump["trees"])
    assert table.loc[table["left"] < 0, "value"].notna().all() and table.loc[table["left"] >= 0, "gain"].gt(0).all()


def test_node_counts_add_up():
    df, y = frame()
    table = VardelmossRegressor(max_iter=4, subsample=0.5, random_state=0).fit(df, y).trees_to_dataframe()
    internal = table[table["left"] >= 0]
    for _, node in internal.iterrows():
        children = table[(table["tree"] == node["tree"]) & table["node"].isin([node["left"], node["right"]])]
        assert children["count"].sum() == node["count"]
    assert (table.loc[table["node"] == 0, "count"] == 300).all()  # each tree's row sample
