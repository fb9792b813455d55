"""Contributions (exact path-dependent TreeSHAP) of ours against LightGBM's
``predict(pred_contrib=True)`` and XGBoost's ``predict(pred_contribs=True)``
on equal tree shapes: each system fits 100 trees of depth 6 (ours
``max_depth=6``; LightGBM ``max_depth=6, num_leaves=64``; XGBoost
``max_depth=6``) to the same 50,000 training rows of 20 features (a
Friedman-like target, 5% of the values missing), and the time is that of
the contributions of 10,000 held-out rows, each library's public call from
the array to the array (ours includes its column checks and binning of
categories). Best of 5 after a warm-up, each thread count in a fresh
process; the table shows the peers' times as multiples of ours (above 1x:
ours is faster).

    python3.12 benchmarks/bench_contributions.py [--quick] [--threads 1 2]
"""

from __future__ import annotations

import importlib.util
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from vardelmoss import VardelmossRegressor  # noqa: E402

N_TRAIN, N_EXPLAIN, N_FEATURES, TREES, DEPTH = 50_000, 10_000, 20, 100, 6


def data(n: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, N_FEATURES))
    y = (10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
         + rng.standard_normal(n))
    x[rng.random(x.shape) < 0.05] = np.nan
    return x, y


def measure(threads: int, quick: bool) -> list[dict]:
    n_train, n_explain = (N_TRAIN // 5, N_EXPLAIN // 5) if quick else (N_TRAIN, N_EXPLAIN)
    repeat = 2 if quick else 5
    x, y = data(n_train + n_explain)
    xt, yt, xe = x[:n_train], y[:n_train], x[n_train:]
    case = f"{n_explain} rows, {TREES} trees of depth {DEPTH}"
    out = []
    ours = VardelmossRegressor(max_iter=TREES, max_depth=DEPTH, max_leaf_nodes=None, early_stopping=False).fit(xt, yt)
    contributions = ours.predict_contributions(xe)
    np.testing.assert_allclose(contributions.sum(axis=1), ours.predict(xe), rtol=1e-9, atol=1e-9)
    out.append(common.row("contributions", case, "native", threads, n_explain,
                          common.best_time(lambda: ours.predict_contributions(xe), repeat)))
    if importlib.util.find_spec("lightgbm"):
        import lightgbm

        booster = lightgbm.train(dict(objective="regression", max_depth=DEPTH, num_leaves=2 ** DEPTH, verbose=-1,
                                      num_threads=threads), lightgbm.Dataset(xt, yt), num_boost_round=TREES)
        out.append(common.row("contributions", case, "lightgbm", threads, n_explain, common.best_time(
            lambda: booster.predict(xe, pred_contrib=True, num_threads=threads), repeat)))
    if importlib.util.find_spec("xgboost"):
        import xgboost

        booster = xgboost.train(dict(max_depth=DEPTH, nthread=threads, tree_method="hist"),
                                xgboost.DMatrix(xt, yt), num_boost_round=TREES)
        out.append(common.row("contributions", case, "xgboost", threads, n_explain, common.best_time(
            lambda: booster.predict(xgboost.DMatrix(xe, nthread=threads), pred_contribs=True), repeat)))
    return out


if __name__ == "__main__":
    rows = common.main(__file__, measure)
    if rows is not None:
        text = "\n".join(["# Contributions: vardelmoss against LightGBM and XGBoost", "",
                          f"{common.machine_line()}.", "Command: `python3.12 benchmarks/bench_contributions.py`.",
                          "", common.format_table(rows), ""])
        common.write_results(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                          "results"), "contributions", text, rows)
