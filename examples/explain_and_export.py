"""Explain a model with linear leaves, then run it without this library.

    python3.12 examples/explain_and_export.py

Prices whose slope in carat depends on the cut: the leaves regress on
carat. ``predict_contributions`` splits each prediction among the
features (the linear leaves' terms go to carat, which the trees need not
split on); ``vardelmoss.onnx.to_onnx`` writes the model as ONNX, which
onnxruntime runs to the same numbers.
"""

from __future__ import annotations

import numpy as np

from vardelmoss import VardelmossRegressor

NAMES = ["carat", "cut", "depth", "table"]


def data(n: int = 20_000, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    carat = rng.gamma(2.0, 0.4, n)
    cut = rng.integers(0, 5, n).astype(np.float64)  # a category by its code
    depth, table = rng.normal(61.8, 1.4, n), rng.normal(57.5, 2.2, n)
    depth[rng.random(n) < 0.05] = np.nan  # missing values are fine
    price = (3000 + 600 * cut) * carat - 20 * np.nan_to_num(depth - 61.8) + rng.normal(0, 300, n)
    return np.column_stack([carat, cut, depth, table]), price


def main() -> None:
    x, y = data()
    model = VardelmossRegressor(max_iter=60, categorical_features=[1], linear_features=[0]).fit(x, y)

    rows = x[:3]
    phi = model.predict_contributions(rows)
    print("contributions (last column: the training rows' mean prediction):")
    print("  " + "  ".join(f"{name:>8}" for name in [*NAMES, "expected"]) + "  prediction")
    for values, prediction in zip(phi, model.predict(rows), strict=True):
        print("  " + "  ".join(f"{v:8.1f}" for v in values) + f"  {prediction:10.1f}")
    assert np.allclose(phi.sum(axis=1), model.predict(rows))

    try:
        import onnxruntime
    except ImportError:
        print("onnxruntime is not installed: pip install 'vardelmoss[onnx]' to run the export")
        return
    from vardelmoss.onnx import to_onnx

    session = onnxruntime.InferenceSession(to_onnx(model).SerializeToString(), providers=["CPUExecutionProvider"])
    got = session.run(["predictions"], {"X": x[:1000]})[0]
    gap = np.abs(got - model.predict(x[:1000])).max()
    print(f"onnxruntime on 1,000 rows: largest difference from predict {gap:.2e}")


if __name__ == "__main__":
    main()
