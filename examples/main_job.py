"""Train vardelmoss's estimators on the NumPy back end and on the native
kernels, show that both build the same models, and compare with the peers.

A synthetic data set is generated in memory: 16 numeric and 4 categorical
features with missing values in both, and 8 embedding columns that the
linear leaves use (``linear_features``). A regressor and a 3-class
classifier are trained with linear leaves and categorical features, each
back end in a fresh process of its own, so neither inherits the other's heap
and caches. The NumPy back end adds in the same order as the kernels, so the
check is strict: every tree array, leaf model and prediction must be bitwise
identical between the back ends.

When scikit-learn, LightGBM or XGBoost are installed (``pip install .[bench]``),
each is trained on the same data and tree shape in a fresh process, and a
side-by-side table of fit time and held-out error follows.

    python3.12 examples/main_job.py            # 200,000 training rows
    python3.12 examples/main_job.py --quick    # a small run in seconds
"""

from __future__ import annotations

import argparse
import importlib.util
import multiprocessing
import sys
import time

import numpy as np

N_NUMERIC, CARDINALITIES, EMBED_DIM = 16, (4, 12, 40, 150), 8
#: The phases the table shows, each the sum of the estimators' phases: the
#: native back end grows a whole tree, its linear statistics included, in
#: one call ("trees"), where the NumPy one takes it a step (and a phase) at
#: a time.
PHASES = {"binning": ("binning",),
          "trees and linear statistics": ("trees", "histograms", "splits", "partition", "linear stats"),
          "prediction": ("prediction",)}


def make_data(n_rows: int, seed: int = 0):
    """X (n_rows, 28): 16 numeric columns, 4 categorical ones (category ids
    as floats), then the 8 embedding columns; 5 % missing in 8 of the
    columns. Returns X, the categorical and linear column indices, and a
    regression and a 3-class target."""
    rng = np.random.default_rng(seed)
    num = np.column_stack([
        rng.standard_normal((n_rows, 8)),
        rng.uniform(-2, 2, (n_rows, 4)),
        rng.lognormal(0, 1, (n_rows, 2)),
        rng.integers(0, 7, (n_rows, 2)).astype(float),  # few distinct values
    ])
    cats = np.column_stack([rng.integers(0, c, n_rows) for c in CARDINALITIES]).astype(float)
    # Category ids need not be 0..c-1: raw values are kept.
    cats[:, 2] = 1000 + 7 * cats[:, 2]
    z = np.tanh(rng.standard_normal((n_rows, 4)) @ rng.standard_normal((4, EMBED_DIM)) / 2)
    z += 0.1 * rng.standard_normal(z.shape)
    effect = [rng.normal(0, 1, c) for c in CARDINALITIES]
    c0, c1, c3 = (cats[:, i].astype(int) for i in (0, 1, 3))
    # Both targets are linear in Z with slopes that depend on a category, the
    # case linear leaves are for.
    slope = rng.normal(0, 1.5, (CARDINALITIES[0], EMBED_DIM, 4))
    in_z = np.einsum("nd,ndk->nk", z, slope[c0])
    y_reg = (2 * np.sin(num[:, 0]) + 0.5 * num[:, 1] ** 2 + 1.5 * (num[:, 8] > 0.5) - np.log1p(num[:, 12])
             + effect[1][c1] + 0.7 * effect[3][c3] + num[:, 14] * (num[:, 2] > 0) + in_z[:, 3]
             + 0.5 * rng.standard_normal(n_rows))
    logits = np.column_stack([num[:, 0] + num[:, 3], num[:, 1] * num[:, 9], effect[1][c1] - num[:, 13]]) + in_z[:, :3]
    y_cls = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)

    x = np.column_stack([num, cats, z])
    for j in (0, 2, 5, 9, 12, 15, 17, 19):  # missing values, numeric and categorical
        x[rng.random(n_rows) < 0.05, j] = np.nan
    categorical = list(range(N_NUMERIC, N_NUMERIC + len(CARDINALITIES)))
    linear = list(range(x.shape[1] - EMBED_DIM, x.shape[1]))
    return x, categorical, linear, y_reg, y_cls


#: task -> (estimator, target, shared tree shape)
def tasks(rounds: tuple[int, int]) -> dict[str, tuple[str, int, dict]]:
    return {
        "regression": ("VardelmossRegressor", 0, dict(max_iter=rounds[0], max_depth=8, min_samples_leaf=20)),
        "3-class": ("VardelmossClassifier", 1, dict(max_iter=rounds[1], max_depth=8, min_samples_leaf=50)),
    }


def _fresh(func, *args):
    """func(*args) in a new interpreter; its progress lines share our stdout."""
    sys.stdout.flush()
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(func, args)


def _ours(backend: str, n_train: int, rounds: tuple[int, int], linear_leaves: bool) -> dict:
    import vardelmoss

    x, categorical, linear, *ys = make_data(n_train + n_train // 4)
    out = {}
    for task, (cls_name, target, shape) in tasks(rounds).items():
        est = getattr(vardelmoss, cls_name)(max_leaf_nodes=None, learning_rate=0.1, categorical_features=categorical,
                                            linear_features=linear if linear_leaves else None,
                                            early_stopping=False, backend=backend, **shape)
        start = time.perf_counter()
        est.fit(x[:n_train], ys[target][:n_train])
        fit_s = time.perf_counter() - start
        start = time.perf_counter()
        held_out = est.predict_proba(x[n_train:]) if target else est.predict(x[n_train:])
        out[task] = {"trees": [t for ts in est._model.trees for t in ts], "held_out": held_out,
                     "train_score": est.train_score_, "fit": fit_s, "predict": time.perf_counter() - start,
                     "phases": est.phase_times_}
        print(f"[{backend:>6}] {task}: {est.n_iter_} rounds in {fit_s:.2f} s", flush=True)
    return out


def _peer(name: str, n_train: int, rounds: tuple[int, int]) -> dict:
    """A peer on the same data and tree shape (constant leaves, native
    categorical handling where it has one, no early stopping)."""
    x, categorical, _, *ys = make_data(n_train + n_train // 4)
    out = {}
    for task, (_, target, shape) in tasks(rounds).items():
        depth, n_iter, min_leaf = shape["max_depth"], shape["max_iter"], shape["min_samples_leaf"]
        xt = x.copy()
        for j in categorical:  # the peers want category ids 0 .. c-1
            col = xt[:, j]
            _, codes = np.unique(col[~np.isnan(col)], return_inverse=True)
            col[~np.isnan(col)] = codes
        if name == "scikit-learn":
            from sklearn import ensemble

            cls = ensemble.HistGradientBoostingClassifier if target else ensemble.HistGradientBoostingRegressor
            est = cls(max_iter=n_iter, max_depth=depth, max_leaf_nodes=None, min_samples_leaf=min_leaf,
                      learning_rate=0.1, categorical_features=categorical, early_stopping=False)
        elif name.startswith("LightGBM"):
            import lightgbm

            cls = lightgbm.LGBMClassifier if target else lightgbm.LGBMRegressor
            # linear_tree: each leaf regresses on the numeric features split on above it.
            est = cls(n_estimators=n_iter, max_depth=depth, num_leaves=2**depth, min_child_samples=min_leaf,
                      learning_rate=0.1, max_bin=255, verbose=-1, linear_tree=name.endswith("linear_tree"))
        else:
            import xgboost

            cls = xgboost.XGBClassifier if target else xgboost.XGBRegressor
            est = cls(n_estimators=n_iter, max_depth=depth, learning_rate=0.1, tree_method="hist", max_bin=256,
                      min_child_weight=0, enable_categorical=False)
        kw = {"categorical_feature": categorical} if name.startswith("LightGBM") else {}
        start = time.perf_counter()
        est.fit(xt[:n_train], ys[target][:n_train], **kw)
        fit_s = time.perf_counter() - start
        held_out = est.predict_proba(xt[n_train:]) if target else est.predict(xt[n_train:])
        out[task] = {"held_out": held_out, "fit": fit_s}
    return out


def same_bits(a, b) -> bool:
    if a is None or b is None:
        return a is b
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


FIELDS = ("feature", "threshold", "left", "right", "leaf_id", "missing_left", "cat_offsets", "cat_values",
          "value", "weights", "z_min", "z_max")


def check_identical(task: str, a: dict, b: dict) -> None:
    for i, (ta, tb) in enumerate(zip(a["trees"], b["trees"], strict=True)):
        for name in FIELDS:
            if not same_bits(getattr(ta, name), getattr(tb, name)):
                sys.exit(f"{task}: tree {i} differs between the back ends in {name!r}")
    if not same_bits(a["held_out"], b["held_out"]) or not same_bits(a["train_score"], b["train_score"]):
        sys.exit(f"{task}: predictions or training losses differ between the back ends")
    n_linear = sum(int((t.weights != 0).any(axis=1).sum()) for t in a["trees"] if t.weights is not None)
    print(f"{task}: {len(a['trees'])} trees ({n_linear} linear leaves) identical on both back ends; held-out "
          "predictions and training losses bitwise identical")


def held_out_error(task: str, pred: np.ndarray, y: np.ndarray) -> str:
    if task == "regression":
        return f"RMSE {np.sqrt(np.mean((pred - y) ** 2)):.4f}"
    p = np.clip(pred[np.arange(len(y)), y], 1e-15, None)
    return f"log-loss {-np.mean(np.log(p)):.4f}, accuracy {np.mean(pred.argmax(axis=1) == y):.4f}"


def print_phases(runs: dict, names: tuple[str, str]) -> None:
    rows = [(label, *(sum(runs[n][t]["phases"][p] for t in runs[n] for p in parts) for n in names))
            for label, parts in PHASES.items()]
    fits = tuple(sum(runs[n][t]["fit"] for t in runs[n]) for n in names)
    rows.append(("other Python and NumPy work", *(fits[i] - sum(r[1 + i] for r in rows) for i in (0, 1))))
    rows.append(("fit, both tasks", *fits))
    print(f"\n{'phase':<30}{'NumPy s':>9}{'native s':>10}{'speed-up':>10}")
    for label, t_np, t_nat in rows:
        print(f"{label:<30}{t_np:>9.2f}{t_nat:>10.2f}{t_np / max(t_nat, 1e-9):>9.1f}x")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="20,000 training rows and a few rounds")
    ap.add_argument("--rows", type=int, help="training rows (default 200,000, or 20,000 with --quick)")
    ap.add_argument("--rounds", type=int, nargs=2, metavar=("REG", "MC"), help="boosting rounds of the two tasks")
    ap.add_argument("--no-peers", action="store_true", help="skip the comparison with other libraries")
    args = ap.parse_args()
    n_train = args.rows or (20_000 if args.quick else 200_000)
    rounds = tuple(args.rounds or ((4, 3) if args.quick else (30, 10)))
    x, categorical, linear, y_reg, y_cls = make_data(n_train + n_train // 4)
    print(f"synthetic data: {n_train:,} training + {n_train // 4:,} held-out rows, {x.shape[1]} features "
          f"({len(categorical)} categorical, {len(linear)} used by linear leaves), {np.isnan(x).mean():.1%} missing")
    runs = {name: _fresh(_ours, name, n_train, rounds, True) for name in ("numpy", "native")}
    ys = {"regression": y_reg[n_train:], "3-class": y_cls[n_train:]}
    for task in runs["native"]:
        check_identical(task, runs["numpy"][task], runs["native"][task])
        print(f"{task}: held-out {held_out_error(task, runs['native'][task]['held_out'], ys[task])}")
    print_phases(runs, ("numpy", "native"))

    if args.no_peers:
        return
    systems = {"vardelmoss, linear leaves": runs["native"],
               "vardelmoss, constant leaves": _fresh(_ours, "native", n_train, rounds, False)}
    for peer, module in (("scikit-learn", "sklearn"), ("LightGBM", "lightgbm"), ("LightGBM linear_tree", "lightgbm"),
                         ("XGBoost", "xgboost")):
        if importlib.util.find_spec(module) is not None:
            systems[peer] = _fresh(_peer, peer, n_train, rounds)
    print("\nside by side (same rounds and depth, 255 bins, learning rate 0.1, no early stopping; each system in a "
          "fresh process):")
    print(f"{'system':<30}{'task':<12}{'fit s':>8}  held-out")
    for name, res in systems.items():
        for task in res:
            print(f"{name:<30}{task:<12}{res[task]['fit']:>8.2f}  {held_out_error(task, res[task]['held_out'], ys[task])}")
    if len(systems) == 2:
        print("(install scikit-learn, lightgbm and xgboost-cpu, or `pip install .[bench]`, to compare with them)")


if __name__ == "__main__":
    main()
