"""Train the example trainer on the NumPy back end and on the native module and
show that both build the same model, the native one much faster.

A synthetic data set is generated in memory: numeric and categorical
features with missing values in both, an 8-column embedding Z, a regression
target and a 3-class target. Both tasks fit linear leaves over Z, so all seven
kernels take part. The NumPy back end adds in the same order as the kernels,
so the check is strict: every tree array, leaf model, leaf id and raw score
(training and held-out) must be bitwise identical between the back ends.

Each back end trains in a fresh process of its own, so neither inherits the
other's heap and caches; the models come back to this process for the check.

    python3.12 examples/main_job.py            # 200,000 training rows
    python3.12 examples/main_job.py --quick    # a small run in seconds
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from trainer import PHASES, Backend, Binner, Model, Params, fit  # noqa: E402

N_NUMERIC, CARDINALITIES, EMBED_DIM = 16, (4, 12, 40, 150), 8


def make_data(n_rows: int, seed: int = 0):
    """X (n_rows, 20): 16 numeric columns then 4 categorical ones (raw values
    are category ids as floats), 5 % missing in 8 of the columns."""
    rng = np.random.default_rng(seed)
    num = np.column_stack([
        rng.standard_normal((n_rows, 8)),
        rng.uniform(-2, 2, (n_rows, 4)),
        rng.lognormal(0, 1, (n_rows, 2)),
        rng.integers(0, 7, (n_rows, 2)).astype(float),  # few distinct values
    ])
    cats = np.column_stack([rng.integers(0, c, n_rows) for c in CARDINALITIES]).astype(float)
    # Category ids need not be 0..c-1: the trainer keeps raw values.
    cats[:, 2] = 1000 + 7 * cats[:, 2]
    z = np.tanh(rng.standard_normal((n_rows, 4)) @ rng.standard_normal((4, EMBED_DIM)) / 2)
    z += 0.1 * rng.standard_normal(z.shape)

    effect = [rng.normal(0, 1, c) for c in CARDINALITIES]
    c1, c3 = cats[:, 1].astype(int), cats[:, 3].astype(int)
    # Both targets are linear in Z with slopes that depend on a category, the
    # case linear leaves are for.
    c0 = cats[:, 0].astype(int)
    slope = rng.normal(0, 1.5, (CARDINALITIES[0], EMBED_DIM, 4))
    in_z = np.einsum("nd,ndk->nk", z, slope[c0])
    y_reg = (2 * np.sin(num[:, 0]) + 0.5 * num[:, 1] ** 2 + 1.5 * (num[:, 8] > 0.5) - np.log1p(num[:, 12])
             + effect[1][c1] + 0.7 * effect[3][c3] + num[:, 14] * (num[:, 2] > 0) + in_z[:, 3]
             + 0.5 * rng.standard_normal(n_rows))
    logits = np.column_stack([num[:, 0] + num[:, 3], num[:, 1] * num[:, 9], effect[1][c1] - num[:, 13]]) + in_z[:, :3]
    y_cls = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1).astype(float)

    x = np.column_stack([num, cats])
    for j in (0, 2, 5, 9, 12, 15, 17, 19):  # missing values, numeric and categorical
        x[rng.random(n_rows) < 0.05, j] = np.nan
    categorical = list(range(N_NUMERIC, N_NUMERIC + len(CARDINALITIES)))
    return x, categorical, z, y_reg, y_cls


def make_tasks(rounds: tuple[int, int], y_reg: np.ndarray, y_cls: np.ndarray) -> dict:
    return {
        "regression": (Params(task="regression", n_rounds=rounds[0], max_depth=8, min_samples_leaf=20,
                              linear_leaves=True, min_linear_rows=200), y_reg),
        "3-class linear": (Params(task="multiclass", n_rounds=rounds[1], max_depth=8, min_samples_leaf=50,
                                  linear_leaves=True, min_linear_rows=200), y_cls),
    }


def train_in_fresh_process(name: str, n_train: int, rounds: tuple[int, int]) -> dict:
    """train_all on back end ``name`` in a new interpreter, which regenerates
    the (seeded) data set itself; the child's progress lines share our
    stdout."""
    sys.stdout.flush()
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(_train_child, (name, n_train, rounds))


def _train_child(name: str, n_train: int, rounds: tuple[int, int]) -> dict:
    x, categorical, z, y_reg, y_cls = make_data(n_train + n_train // 4)
    out = train_all(name, x, categorical, z, make_tasks(rounds, y_reg, y_cls), n_train)
    sys.stdout.flush()
    return out


def train_all(name: str, x, categorical: list[int], z, tasks: dict, n_train: int) -> dict:
    """Bin once, then train and predict every task on one back end."""
    start = time.perf_counter()
    bins = Binner(x[:n_train], categorical)
    out: dict = {"binning": time.perf_counter() - start}
    for task, (params, y) in tasks.items():
        be = Backend(name)
        start = time.perf_counter()
        model = fit(x[:n_train], y[:n_train], categorical=categorical, z=z[:n_train], params=params, backend=be,
                    log=print, bins=bins)
        pred = model.predict_raw(be, x[n_train:], z[n_train:])
        out[task] = {"model": model, "pred": pred, "seconds": time.perf_counter() - start, "phases": be.times}
    return out


def report_error(task: str, raw: np.ndarray, y_test: np.ndarray) -> None:
    if raw.shape[1] == 1:
        rmse = np.sqrt(np.mean((raw[:, 0] - y_test) ** 2))
        print(f"{task}: held-out RMSE {rmse:.4f} (predicting the mean: {np.std(y_test):.4f})")
    else:
        prob = np.exp(raw - raw.max(axis=1, keepdims=True))
        prob /= prob.sum(axis=1, keepdims=True)
        loss = -np.mean(np.log(prob[np.arange(len(y_test)), y_test.astype(int)]))
        print(f"{task}: held-out accuracy {np.mean(raw.argmax(axis=1) == y_test):.4f}, log-loss {loss:.4f} "
              f"(most frequent class: {np.bincount(y_test.astype(int)).max() / len(y_test):.4f})")


def check_identical(task: str, a: Model, b: Model, pred_a: tuple, pred_b: tuple) -> None:
    """Every tree array, every leaf output and every raw score bit for bit."""
    fields = ("feature", "threshold", "left", "right", "leaf_id", "missing_left", "cat_offsets", "cat_values",
              "bias", "weights", "z_min", "z_max")
    n_trees = 0
    for rnd, (trees_a, trees_b) in enumerate(zip(a.trees, b.trees, strict=True)):
        for c, (ta, tb) in enumerate(zip(trees_a, trees_b, strict=True)):
            n_trees += 1
            for name in fields:
                va, vb = getattr(ta, name), getattr(tb, name)
                if not same_bits(va, vb):
                    sys.exit(f"{task}: tree {c} of round {rnd + 1} differs between the back ends in {name!r}")
    if not np.array_equal(pred_a[1], pred_b[1]):
        sys.exit(f"{task}: held-out leaf ids differ between the back ends")
    for what, ra, rb in (("training", a.train_raw, b.train_raw), ("held-out", pred_a[0], pred_b[0])):
        if not same_bits(ra, rb):
            sys.exit(f"{task}: {what} raw scores differ, max |diff| {np.max(np.abs(ra - rb)):.3g}")
    print(f"{task}: {n_trees} trees identical on both back ends; held-out leaf ids equal; "
          f"training and held-out raw scores bitwise identical")


def same_bits(a: np.ndarray | None, b: np.ndarray | None) -> bool:
    if a is None or b is None:
        return a is b
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def print_table(runs: dict, tasks: dict) -> None:
    rows = [(phase, *(sum(runs[n][t]["phases"][phase] for t in tasks) for n in ("numpy", "native")))
            for phase in PHASES]
    rows.append(("binning (shared code)", runs["numpy"]["binning"], runs["native"]["binning"]))
    e2e = {t: tuple(runs[n][t]["seconds"] for n in ("numpy", "native")) for t in tasks}
    total = tuple(runs[n]["binning"] + sum(e2e[t][i] for t in tasks) for i, n in enumerate(("numpy", "native")))
    rows.append(("other NumPy work (shared)", *(total[i] - sum(r[1 + i] for r in rows) for i in (0, 1))))
    rows += [(f"end to end, {t}", *e2e[t]) for t in tasks]
    rows.append(("end to end, all with binning", *total))
    print(f"\n{'phase':<32}{'NumPy s':>9}{'native s':>10}{'speed-up':>10}")
    for i, (label, t_np, t_nat) in enumerate(rows):
        if i == len(PHASES) + 2:
            print("-" * 61)
        print(f"{label:<32}{t_np:>9.2f}{t_nat:>10.2f}{t_np / max(t_nat, 1e-9):>9.1f}x")
    ratio = total[0] / total[1]
    # Two decimals near the goal, so that "10.0x" never reads as a miss.
    shown = f"{ratio:.2f}" if 9.9 <= ratio < 10.1 else f"{ratio:.1f}"
    print(f"\nnative is {shown}x faster end to end ({'meets' if ratio >= 10 else 'misses'} the 10x goal)")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="20,000 training rows and a few rounds")
    ap.add_argument("--rows", type=int, help="training rows (default 200,000, or 20,000 with --quick)")
    ap.add_argument("--rounds", type=int, nargs=2, metavar=("REG", "MC"), help="boosting rounds of the two tasks")
    args = ap.parse_args()
    n_train = args.rows or (20_000 if args.quick else 200_000)
    rounds = args.rounds or ((4, 3) if args.quick else (30, 10))
    x, categorical, z, y_reg, y_cls = make_data(n_train + n_train // 4)
    print(f"synthetic data: {n_train:,} training + {n_train // 4:,} held-out rows, {x.shape[1]} features "
          f"({len(categorical)} categorical), {np.isnan(x).mean():.1%} missing, embedding of {z.shape[1]} columns")
    tasks = make_tasks(rounds, y_reg, y_cls)
    runs = {name: train_in_fresh_process(name, n_train, rounds) for name in ("numpy", "native")}
    for task, (_, y) in tasks.items():
        a, b = runs["numpy"][task], runs["native"][task]
        check_identical(task, a["model"], b["model"], a["pred"], b["pred"])
        report_error(task, b["pred"][0], y[n_train:])
    print_table(runs, tasks)


if __name__ == "__main__":
    main()
