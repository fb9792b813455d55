"""The plots of a fitted model, written as PNG files for the README.

    python3.12 examples/plots.py [--out examples/images]

A regressor with linear leaves on diamonds-like synthetic data (no
download): the feature importances, the loss per round (training and
validation) and the first tree, whose leaves show their linear models.
"""

from __future__ import annotations

import argparse
import os

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vardelmoss import VardelmossRegressor  # noqa: E402
from vardelmoss.plotting import plot_importance, plot_metric, plot_tree  # noqa: E402


def data(n: int = 20_000, seed: int = 0) -> tuple[pd.DataFrame, np.ndarray]:
    rng = np.random.default_rng(seed)
    carat = rng.gamma(2.0, 0.4, n)
    cut = pd.Categorical(rng.choice(["Fair", "Good", "Very Good", "Premium", "Ideal"], n))
    depth = rng.normal(61.8, 1.4, n)
    table = rng.normal(57.5, 2.2, n)
    price = 8.0 + 1.7 * np.log(carat) + 0.08 * cut.codes - 0.02 * np.abs(depth - 61.8) + 0.05 * rng.standard_normal(n)
    return pd.DataFrame({"carat": carat, "cut": cut, "depth": depth, "table": table}), price


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "images"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    x, y = data()
    est = VardelmossRegressor(max_iter=60, max_depth=2, max_leaf_nodes=None, linear_features=["carat"],
                              early_stopping=True, n_iter_no_change=60, random_state=0).fit(x, y)
    for name, draw in (("importance", lambda: plot_importance(est)), ("metric", lambda: plot_metric(est)),
                       ("tree", lambda: plot_tree(est, 0))):
        ax = draw()
        ax.figure.tight_layout()
        path = os.path.join(args.out, f"plot_{name}.png")
        ax.figure.savefig(path, dpi=90)
        plt.close(ax.figure)
        print("wrote", path)


if __name__ == "__main__":
    main()
