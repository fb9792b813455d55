"""Missing-value benchmark: held-out RMSE on Friedman's regression data with
values missing at random, against scikit-learn's HistGradientBoosting,
LightGBM and XGBoost, each at its defaults.

    python3.12 benchmarks/bench_missing.py [--quick] [--seeds N] [--out results]

Data (no download): scikit-learn's ``make_friedman1``, 10,000 rows of 10
uniform features (5 of them noise), noise 1.0, a new draw per seed; 3% of
all values then set to NaN at random (and, for reference, the same draw
with none missing). 75% of the rows train, 25% are held out. Each system
keeps its defaults with 100 rounds and no early stopping, on one thread;
each (system, case) runs in a fresh process over every seed. The table
gives the mean RMSE over the seeds and its ratio to scikit-learn's (the
goal: at most 1.000 with values missing).

Friedman's target has a noise floor of RMSE 1.0 and differences between
the systems of a few tenths of a percent, well inside the spread of one
draw (about 2%), hence the many seeds.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
import common  # noqa: E402

SYSTEMS = {"vardelmoss": "vardelmoss", "scikit-learn": "sklearn", "LightGBM": "lightgbm", "XGBoost": "xgboost"}
CASES = {"3% missing at random": 0.03, "none missing": 0.0}
ROWS, QUICK_ROWS, ROUNDS, MISSING = 10_000, 2_000, 100, 0.03


def draw(n: int, seed: int, share: float) -> tuple[np.ndarray, np.ndarray]:
    from sklearn.datasets import make_friedman1

    x, y = make_friedman1(n_samples=n, noise=1.0, random_state=seed)
    if share:
        x[np.random.default_rng(seed).random(x.shape) < share] = np.nan
    return x, y


def model(system: str, seed: int):
    if system == "vardelmoss":
        from vardelmoss import VardelmossRegressor

        return VardelmossRegressor(max_iter=ROUNDS, early_stopping=False, random_state=seed)
    if system == "scikit-learn":
        from sklearn.ensemble import HistGradientBoostingRegressor

        return HistGradientBoostingRegressor(max_iter=ROUNDS, early_stopping=False, random_state=seed)
    if system == "LightGBM":
        import lightgbm

        return lightgbm.LGBMRegressor(n_estimators=ROUNDS, random_state=seed, n_jobs=1, verbose=-1)
    import xgboost

    return xgboost.XGBRegressor(n_estimators=ROUNDS, tree_method="hist", random_state=seed, n_jobs=1)


def measure(case: dict) -> dict:
    from sklearn.model_selection import train_test_split

    rmse = []
    for seed in range(case["seeds"]):
        x, y = draw(case["rows"], seed, CASES[case["case"]])
        xt, xv, yt, yv = train_test_split(x, y, test_size=0.25, random_state=seed)
        est = model(case["system"], seed)
        est.fit(xt, yt)
        rmse.append(float(np.sqrt(np.mean((np.asarray(est.predict(xv), dtype=float) - yv) ** 2))))
    return {**case, "rmse": rmse}


def child(case: dict) -> dict:
    cmd = [sys.executable, __file__, "--child", json.dumps(case)]
    out = subprocess.run(cmd, env=common.thread_env(1), check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def table(rows: list[dict]) -> str:
    systems = [s for s in SYSTEMS if any(r["system"] == s for r in rows)]
    lines = ["| case | " + " | ".join(systems) + " |", "|---|" + "---|" * len(systems)]
    for case in CASES:
        means = {r["system"]: float(np.mean(r["rmse"])) for r in rows if r["case"] == case}
        base = means.get("scikit-learn")
        cells = []
        for s in systems:
            ratio = f" ({means[s] / base:.4f})" if base else ""
            cell = f"{means[s]:.4f}{ratio}"
            cells.append(f"**{cell}**" if means[s] == min(means.values()) else cell)
        lines.append(f"| {case} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help=f"{QUICK_ROWS:,} rows and 2 seeds (a smoke test)")
    ap.add_argument("--seeds", type=int, default=None, help="draws of the data (default 30, 2 with --quick)")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "results"))
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(json.loads(args.child))), flush=True)
        return
    seeds = args.seeds or (2 if args.quick else 30)
    rows_n = QUICK_ROWS if args.quick else ROWS
    systems = [s for s in SYSTEMS if importlib.util.find_spec(SYSTEMS[s]) is not None]
    rows = []
    for case in CASES:
        for system in systems:
            r = child(dict(system=system, case=case, seeds=seeds, rows=rows_n))
            print(f"{case:>22} {system:>12}: RMSE {np.mean(r['rmse']):.4f}", flush=True)
            rows.append(r)
    command = f"python3.12 benchmarks/bench_missing.py{' --quick' if args.quick else ''} --seeds {seeds}"
    text = "\n".join([
        "# Missing-value benchmark: Friedman's data with values missing at random", "",
        f"{common.machine_line()}.",
        f"Command: `{command}`. `make_friedman1`, {rows_n:,} rows, noise 1.0, {MISSING:.0%} of the values "
        f"missing at random; held-out RMSE (25% of the rows) as the mean over {seeds} draws; each system at its "
        f"defaults with {ROUNDS} rounds, no early stopping, one thread, in a fresh process. In brackets: the "
        "ratio to scikit-learn's.", "", table(rows), ""])
    common.write_results(args.out, "missing", text, rows)
    print("\n" + text)
    print(f"written: {args.out}/missing.md, missing.json")


if __name__ == "__main__":
    main()
