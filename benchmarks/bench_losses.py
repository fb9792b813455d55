"""Loss benchmark: held-out loss and fit time of vardelmoss's regression
losses against scikit-learn's HistGradientBoostingRegressor, LightGBM and
XGBoost with the same loss, each where it has it.

    python3.12 benchmarks/bench_losses.py [--quick] [--seeds N] [--out results]

Data are drawn from each loss's family (no download): 6 uniform features,
a Friedman-like mean, 20,000 training rows and 10,000 held out (2,000 and
1,000 with --quick), a new draw per seed. Poisson counts; gamma amounts;
Tweedie (power 1.5) compound Poisson-gamma amounts, a third of them zero;
Student-t noise (3 degrees of freedom) for the absolute error and Huber
(threshold 0.9, LightGBM's ``alpha``; XGBoost has only a smooth cousin,
pseudo-Huber, left out as another loss); noise whose
spread grows with a feature for the 0.9 quantile, which also reports the
held-out coverage (the share of rows at or below the prediction).

Tree shape, shared by all: 100 rounds, depth 6 (LightGBM ``num_leaves``
64), 255 bins, learning rate 0.1, L2 1.0, at least 20 rows per leaf
(XGBoost counts hessian, so it keeps its default ``min_child_weight``), no
early stopping, one thread. Each system, loss and seed runs in a fresh
process; the table gives the mean over the seeds.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
import common  # noqa: E402

SYSTEMS = {"vardelmoss": "vardelmoss", "scikit-learn": "sklearn", "LightGBM": "lightgbm", "XGBoost": "xgboost"}
ROUNDS, DEPTH, LR, L2, MIN_LEAF, BINS = 100, 6, 0.1, 1.0, 20, 255
POWER, ALPHA, DELTA = 1.5, 0.9, 0.9
LOSSES = ("poisson", "gamma", "tweedie", "absolute_error", "quantile", "huber")
# Each system's objective for our loss, where it has one.
OBJECTIVES = {
    "scikit-learn": {"poisson": "poisson", "gamma": "gamma", "absolute_error": "absolute_error",
                     "quantile": "quantile"},
    "LightGBM": {"poisson": "poisson", "gamma": "gamma", "tweedie": "tweedie", "absolute_error": "l1",
                 "quantile": "quantile", "huber": "huber"},
    "XGBoost": {"poisson": "count:poisson", "gamma": "reg:gamma", "tweedie": "reg:tweedie",
                "absolute_error": "reg:absoluteerror", "quantile": "reg:quantileerror"},
}


def draw(loss: str, n: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (n, 6))
    f = 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]
    mean = np.exp((f - 14.0) / 5.0)  # log-means of about -2.8 to 2.8
    if loss == "poisson":
        return x, rng.poisson(mean).astype(np.float64)
    if loss == "gamma":
        return x, rng.gamma(2.0, mean / 2.0)
    if loss == "tweedie":
        counts = rng.poisson(0.8 * mean ** 0.5)
        return x, np.array([rng.gamma(2.0, m / 2.0, c).sum() for c, m in zip(counts, mean)])
    if loss == "quantile":
        return x, f + (0.5 + 3 * x[:, 5]) * rng.standard_normal(n)
    return x, f + rng.standard_t(3, size=n)


def held_out_loss(loss: str, y: np.ndarray, pred: np.ndarray) -> float:
    from sklearn.metrics import mean_gamma_deviance, mean_poisson_deviance, mean_tweedie_deviance

    if loss == "poisson":
        return float(mean_poisson_deviance(y, np.maximum(pred, 1e-12)))
    if loss == "gamma":
        return float(mean_gamma_deviance(y, np.maximum(pred, 1e-12)))
    if loss == "tweedie":
        return float(mean_tweedie_deviance(y, np.maximum(pred, 1e-12), power=POWER))
    d = y - pred
    if loss == "absolute_error":
        return float(np.mean(np.abs(d)))
    if loss == "quantile":
        return float(np.mean(np.maximum(ALPHA * d, (ALPHA - 1) * d)))
    r = np.abs(d)
    return float(np.mean(np.where(r <= DELTA, 0.5 * r * r, DELTA * (r - 0.5 * DELTA))))


def model(system: str, loss: str):
    if system == "vardelmoss":
        from vardelmoss import VardelmossRegressor

        return VardelmossRegressor(loss=loss, power=POWER, quantile=ALPHA, alpha=DELTA, max_iter=ROUNDS,
                                   max_depth=DEPTH, max_leaf_nodes=None, learning_rate=LR, l2_regularization=L2,
                                   min_samples_leaf=MIN_LEAF, max_bins=BINS, early_stopping=False, random_state=0)
    objective = OBJECTIVES[system][loss]
    if system == "scikit-learn":
        from sklearn.ensemble import HistGradientBoostingRegressor

        return HistGradientBoostingRegressor(loss=objective, quantile=ALPHA if loss == "quantile" else None,
                                             max_iter=ROUNDS, max_depth=DEPTH, max_leaf_nodes=None,
                                             learning_rate=LR, l2_regularization=L2, min_samples_leaf=MIN_LEAF,
                                             max_bins=BINS, early_stopping=False, random_state=0)
    if system == "LightGBM":
        import lightgbm

        return lightgbm.LGBMRegressor(objective=objective, alpha=ALPHA if loss == "quantile" else DELTA,
                                      tweedie_variance_power=POWER, n_estimators=ROUNDS, max_depth=DEPTH,
                                      num_leaves=2**DEPTH, learning_rate=LR, reg_lambda=L2,
                                      min_child_samples=MIN_LEAF, max_bin=BINS, n_jobs=1, verbose=-1)
    import xgboost

    return xgboost.XGBRegressor(objective=objective, tweedie_variance_power=POWER, quantile_alpha=ALPHA,
                                n_estimators=ROUNDS, max_depth=DEPTH, learning_rate=LR,
                                reg_lambda=L2, max_bin=BINS, tree_method="hist", n_jobs=1)


def measure(case: dict) -> dict:
    n = 2_000 if case["quick"] else 20_000
    x, y = draw(case["loss"], n + n // 2, case["seed"])
    xt, xv, yt, yv = x[:n], x[n:], y[:n], y[n:]
    est = model(case["system"], case["loss"])
    start = time.perf_counter()
    est.fit(xt, yt)
    fit_s = time.perf_counter() - start
    pred = est.predict(xv)
    return {**case, "fit_s": fit_s, "loss_value": held_out_loss(case["loss"], yv, pred),
            "coverage": float(np.mean(yv <= pred))}


def child(case: dict) -> dict:
    cmd = [sys.executable, __file__, "--child", json.dumps(case)]
    out = subprocess.run(cmd, env=common.thread_env(1), check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def table(rows: list[dict]) -> str:
    lines = ["| loss | system | held-out loss | ours / best peer | fit s | coverage |", "|---|---|---|---|---|---|"]
    for loss in LOSSES:
        means = {}
        for system in SYSTEMS:
            got = [r for r in rows if r["loss"] == loss and r["system"] == system]
            if got:
                means[system] = {k: float(np.mean([r[k] for r in got])) for k in ("loss_value", "fit_s", "coverage")}
        peers = [v["loss_value"] for s, v in means.items() if s != "vardelmoss"]
        for system, m in means.items():
            ratio = f"**{means['vardelmoss']['loss_value'] / min(peers):.3f}**" if system == "vardelmoss" and peers \
                and "vardelmoss" in means else ""
            coverage = f"{m['coverage']:.3f}" if loss == "quantile" else ""
            lines.append(f"| {loss} | {system} | {m['loss_value']:.4f} | {ratio} | {m['fit_s']:.2f} | {coverage} |")
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help="2,000 training rows and one seed (a smoke test)")
    ap.add_argument("--seeds", type=int, default=None, help="draws of the data per loss (default 3, 1 with --quick)")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "results"))
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(json.loads(args.child))), flush=True)
        return
    seeds = args.seeds or (1 if args.quick else 3)
    systems = [s for s in SYSTEMS if importlib.util.find_spec(SYSTEMS[s]) is not None]
    rows = []
    for loss in LOSSES:
        for seed in range(seeds):
            for system in systems:
                if system != "vardelmoss" and loss not in OBJECTIVES[system]:
                    continue
                r = child(dict(system=system, loss=loss, seed=seed, quick=args.quick))
                print(f"{loss:>15} seed {seed} {system:>12}: loss {r['loss_value']:.4f}, fit {r['fit_s']:.2f} s",
                      flush=True)
                rows.append(r)
    text = "\n".join([
        "# Loss benchmark: vardelmoss's regression losses against scikit-learn, LightGBM and XGBoost", "",
        f"{common.machine_line()}.",
        f"Command: `python3.12 benchmarks/bench_losses.py{' --quick' if args.quick else ''} --seeds {seeds}`. "
        f"{'2,000' if args.quick else '20,000'} training rows drawn from each loss's family, held-out loss (mean "
        f"deviance for Poisson, gamma and Tweedie {POWER}; mean absolute error; pinball loss of the {ALPHA} "
        f"quantile; Huber loss at {DELTA}) as the mean over {seeds} draw(s); {ROUNDS} rounds of depth {DEPTH}, "
        f"learning rate {LR}, L2 {L2}, no early stopping, one thread, each fit in a fresh process.",
        "'ours / best peer': our held-out loss over the best peer's with the same loss. Coverage: the share of "
        "held-out rows at or below the predicted quantile.", "", table(rows), ""])
    common.write_results(args.out, "losses", text, rows)
    print("\n" + text)
    print(f"written: {args.out}/losses.md, losses.json")


if __name__ == "__main__":
    main()
