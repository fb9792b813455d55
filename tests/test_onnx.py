"""ONNX export: onnxruntime runs the exported graph to our predictions
(within float64 rounding, far inside float32's) for every kind of model,
with missing values, category sets, unseen categories, one-leaf trees and
linear leaves; what cannot be exported is refused clearly."""

from __future__ import annotations

import numpy as np
import pytest

from vardelmoss import VardelmossClassifier, VardelmossRegressor, load

ort = pytest.importorskip("onnxruntime")
pytest.importorskip("onnx")
from vardelmoss.onnx import to_onnx  # noqa: E402


def data(n=2000, seed=0):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.standard_normal(n), rng.integers(0, 8, n), rng.standard_normal(n),
                         rng.standard_normal(n)])
    x[rng.random(x.shape) < 0.1] = np.nan
    z = np.nan_to_num(x)
    y = z[:, 0] * (z[:, 1] % 3) + z[:, 2] + np.isnan(x[:, 3]) + 0.1 * rng.standard_normal(n)
    return x, y


def run(est, x, **kwargs):
    session = ort.InferenceSession(to_onnx(est, **kwargs).SerializeToString(), providers=["CPUExecutionProvider"])
    return dict(zip([o.name for o in session.get_outputs()], session.run(None, {"X": x}), strict=True))


def held_out():
    x, _ = data(300, seed=1)
    # Categories 9 and 11 were never seen in training; a row all missing.
    return np.vstack([x, [[0.1, 11.0, 0.2, 0.3], [-2.0, 9.0, np.nan, 1.0], [np.nan] * 4]])


CASES = {
    "squared error": (VardelmossRegressor, dict(), "y"),
    "linear leaves": (VardelmossRegressor, dict(linear_features=[0, 2]), "y"),
    "poisson, linear leaves": (VardelmossRegressor, dict(loss="poisson", linear_features=[2]), "counts"),
    "one-leaf trees": (VardelmossRegressor, dict(min_samples_leaf=5000), "y"),
    "binary": (VardelmossClassifier, dict(), "binary"),
    "binary, linear leaves": (VardelmossClassifier, dict(linear_features=[0]), "binary"),
    "3 classes as strings": (VardelmossClassifier, dict(), "strings"),
    "3 classes, linear leaves": (VardelmossClassifier, dict(linear_features=[0, 2, 3]), "classes"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_onnxruntime_predicts_as_we_do(case, tmp_path):
    cls, params, target = CASES[case]
    x, y = data()
    y = {"y": y, "counts": np.random.default_rng(2).poisson(np.exp(y / 3)).astype(float), "binary": y > 0.5,
         "strings": np.array(["ash", "elm", "oak"])[np.digitize(y, [-1, 1])],
         "classes": np.digitize(y, [-1, 1])}[target]
    est = cls(max_iter=15, categorical_features=[1], **params).fit(x, y)
    if case == "one-leaf trees":
        assert all(len(t.feature) == 1 for r in est._model.trees for t in r)
    est.save(tmp_path / "m.vdm")
    rows = held_out()
    for model in (est, load(tmp_path / "m.vdm")):
        got = run(model, rows)
        if cls is VardelmossRegressor:
            np.testing.assert_allclose(got["predictions"], est.predict(rows), rtol=1e-12, atol=1e-12)
            np.testing.assert_allclose(got["raw_score"], est.predict(rows, raw_score=True), rtol=1e-12, atol=1e-12)
        else:
            np.testing.assert_allclose(got["probabilities"], est.predict_proba(rows), rtol=1e-12, atol=1e-12)
            np.testing.assert_allclose(got["raw_score"], est.decision_function(rows), rtol=1e-12, atol=1e-12)
            assert np.array_equal(got["label"], est.predict(rows))


def test_a_model_of_no_trees_predicts_its_baseline():
    x, y = data(500)
    est = VardelmossClassifier(max_iter=2).fit(x, np.digitize(y, [-1, 1]))
    est._model.trees = est._model.trees[:0]
    got = run(est, x[:5])
    np.testing.assert_allclose(got["probabilities"], est.predict_proba(x[:5]), rtol=1e-12)


@pytest.mark.parametrize("opset, message", [
    (12, r"target_opset 12 of domain '' is too old: the graph needs opset 13"),
    ({"ai.onnx.ml": 4}, r"target_opset 4 of domain 'ai.onnx.ml' is too old: the graph needs opset 5 or later "
                        r"\(TreeEnsemble\)"),
    (10**4, r"is newer than onnx"),
    ("21", r"target_opset must be an int or a dict"),
    ({"": 13.0}, r"target_opset\[''\] must be an int"),
])
def test_refused_opsets(opset, message):
    x, y = data(300)
    est = VardelmossRegressor(max_iter=2).fit(x, y)
    with pytest.raises(ValueError, match=message):
        to_onnx(est, target_opset=opset)


def test_oldest_opsets_run():
    x, y = data(500)
    est = VardelmossClassifier(max_iter=3, linear_features=[0]).fit(x, np.digitize(y, [-1, 1]))
    got = run(est, x[:50], target_opset={"": 13, "ai.onnx.ml": 5})
    np.testing.assert_allclose(got["probabilities"], est.predict_proba(x[:50]), rtol=1e-12, atol=1e-12)


def test_refusals():
    with pytest.raises(Exception, match="not fitted"):
        to_onnx(VardelmossRegressor())
    pd = pytest.importorskip("pandas")
    x, y = data(300)
    frame = pd.DataFrame(x, columns=list("abcd")).assign(b=lambda f: pd.Categorical(f["b"].map(str)))
    est = VardelmossRegressor(max_iter=2).fit(frame, y)
    with pytest.raises(ValueError, match=r"fit read the columns \['b'\] as labels"):
        to_onnx(est)
    # The graph's input has the model's width: onnxruntime refuses another.
    est = VardelmossRegressor(max_iter=2).fit(x, y)
    with pytest.raises(Exception, match="X"):
        run(est, x[:, :3])


def test_the_example_runs():
    import os
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, os.path.join(root, "examples", "explain_and_export.py")],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    gap = float(out.stdout.rsplit("predict ", 1)[1])
    assert gap < 1e-9
