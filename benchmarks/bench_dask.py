"""Data-parallel training on Dask: fit time and held-out RMSE of
``vardelmoss.dask`` against LightGBM's and XGBoost's Dask training, with
single-machine vardelmoss as the reference for the error, and what our
engines send, receive and wait for at each tree level.

    python3.12 benchmarks/bench_dask.py [--quick] [--rows N] [--rounds N] [--repeat N] [--out results] [--systems ...]

Every system runs in a fresh process (``--child``) whose environment pins one
thread (``common.thread_env(1)``: ``VARDELMOSS_NUM_THREADS``,
``OMP_NUM_THREADS``, BLAS) before that process starts its own
``distributed.LocalCluster(n_workers=2, threads_per_worker=1,
processes=True)``; the workers inherit the environment. LightGBM's Dask
training sets ``num_threads`` from the worker's thread count (1); XGBoost
gets ``n_jobs=1``. The training rows are put on the cluster before the
clock starts: 2 row partitions, one on each worker (y likewise, next to its
rows). Fit time is the wall clock of ``fit`` only, the best of --repeat fits
(2 by default; the first fit in a fresh cluster also pays the workers'
imports). Held-out RMSE comes from each system's Dask ``predict`` on the
held-out rows, also in 2 partitions. The single-machine rows are
``VardelmossRegressor`` at 1 thread on NumPy, in a process without a cluster.

Systems: ours with constant leaves on 2 partitions and, simulating more
machines on the same 2 workers, on 8 (4 per worker); ``DaskLGBMRegressor``;
``xgboost.dask.DaskXGBRegressor``; ours with linear leaves
(``linear_features``: the 16 numeric columns) and ``DaskLGBMRegressor`` with
``linear_tree=True`` (LightGBM fits each leaf on the numeric features split
on along its branch). LightGBM forces its serial tree learner when
``linear_tree`` is set, so on Dask each worker trains on its own rows only
and the model returned is one worker's, fitted on half of them; and ours
with linear leaves on splits scored as for constant leaves
(``linear_split_bins=0``), as LightGBM's are. Then ours,
LightGBM's and XGBoost's constant-leaf Dask fits on 2 partitions of
200,000 rows of the first 8 numeric columns (20,000 with --quick), where a
level's histograms are small and its latency shows.

Tree shape, as in bench_fit.py: 30 rounds (10 with --quick), depth 8
(LightGBM ``num_leaves=256``), 255 bins (XGBoost ``max_bin=256``, as in
examples/main_job.py), learning rate 0.1, L2 1.0, at least 20 rows per leaf
(XGBoost ``min_child_weight=20``: the same thing for squared error), no
early stopping, a fixed seed. Categorical columns are categorical for every
system: ours ``categorical_features`` on a float Dask array (categories
coded 0 .. c-1, NaN where missing), LightGBM ``categorical_feature``,
XGBoost ``enable_categorical`` on a Dask DataFrame of category columns.

Data: ``examples/main_job.py: make_data`` as bench_fit.py takes it (16
numeric and 4 categorical columns, 5 % missing in 8 of them, the regression
target): 500,000 training rows by default (20,000 with --quick), and a
quarter as many held out.

Per tree level, from ``level_log_`` of our constant-leaf fits on 2 and 8
partitions: every engine step of a round ("begin", "level 1", ...,
"leaves") averaged over the rounds: the busiest engine's bytes sent to its
peers and received from them, and the slowest engine's time for the step
and its wait in the exchange.

Results: ``dask.md`` (the tables) and ``dask.json`` (every measurement) in
--out.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "examples")]

import common  # noqa: E402
from bench_fit import BINS, DEPTH, L2, LR, MIN_LEAF, OURS, fit_args, model, synthetic  # noqa: E402
from main_job import N_NUMERIC  # noqa: E402

LINEAR = list(range(N_NUMERIC))
XGB_BINS = BINS + 1
N_WORKERS = 2

#: id -> (label, library, linear leaves, row partitions; 0 is a single machine without a cluster)
SYSTEMS = {
    "ours": ("vardelmoss Dask", OURS, False, 2),
    "lightgbm": ("LightGBM Dask", "LightGBM", False, 2),
    "xgboost": ("XGBoost Dask", "XGBoost", False, 2),
    "ours-8": ("vardelmoss Dask, 8 partitions", OURS, False, 8),
    "ours-single": ("vardelmoss single machine", OURS, False, 0),
    "ours-linear": ("vardelmoss Dask, linear leaves", OURS, True, 2),
    "lightgbm-linear": ("LightGBM Dask, linear_tree", "LightGBM", True, 2),
    "ours-single-linear": ("vardelmoss single machine, linear leaves", OURS, True, 0),
    "ours-linear-cs": ("vardelmoss Dask, linear leaves, constant-gain splits", OURS, True, 2),
    "ours-narrow": ("vardelmoss Dask, 200,000 x 8", OURS, False, 2),
    "lightgbm-narrow": ("LightGBM Dask, 200,000 x 8", "LightGBM", False, 2),
    "xgboost-narrow": ("XGBoost Dask, 200,000 x 8", "XGBoost", False, 2),
}
PEERS = ("lightgbm", "xgboost")
#: The systems that train on the narrow data: the first 8 numeric columns of
#: NARROW_ROWS rows (a tenth with --quick), where a level's histograms are
#: small and the per-level latency shows.
NARROW = ("ours-narrow", "lightgbm-narrow", "xgboost-narrow")
NARROW_ROWS = 200_000
#: Linear leaves on splits scored as for constant leaves (``linear_split_bins=0``),
#: which is what LightGBM's linear_tree does.
CONSTANT_GAIN = ("ours-linear-cs",)


# -- the data on the cluster ---------------------------------------------------------
def place(client, data, n_parts: int):
    """``data`` (a NumPy array, pandas frame or series) as a Dask collection
    of ``n_parts`` row partitions, in order, consecutive partitions on the
    same worker: where rechunking one partition per worker would leave
    them. x and y are split alike, so a partition's target sits next to its
    rows."""
    import dask.array as da
    import dask.dataframe as dd

    workers = sorted(client.scheduler_info()["workers"])
    bounds = np.linspace(0, len(data), n_parts + 1).astype(int)
    blocks = [data[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    futures = [client.scatter(b, workers=[workers[i * len(workers) // n_parts]]) for i, b in enumerate(blocks)]
    if isinstance(data, np.ndarray):
        out = da.concatenate([da.from_delayed(f, shape=b.shape, dtype=b.dtype) for f, b in zip(futures, blocks)])
    else:
        out = dd.from_delayed(futures, meta=data[:0])
    return client.persist(out)


def per_worker(client, x, y) -> list[int]:
    """Partitions held by each worker."""
    import distributed

    distributed.wait([x, y])
    # A partition's key is (name, index[, 0]) for arrays and frames alike.
    where_x, where_y = ({key[1]: set(at) for key, at in client.who_has(c).items()} for c in (x, y))
    if any(not where_x[i] & where_y[i] for i in where_x):
        # The fit then starts by moving targets, which no real cluster's loader makes it do; it is
        # a small cost (8 bytes a row), so the measurement goes on and says so.
        print("note: a partition of y is not on the worker that holds its rows", file=sys.stderr)
    return [sum(w in at for at in where_x.values()) for w in sorted(client.scheduler_info()["workers"])]


# -- the systems ---------------------------------------------------------------
def ours(rounds: int, cat: list[int], linear: bool):
    return model(OURS, rounds, cat, 1).set_params(linear_features=LINEAR if linear else None)


def dask_model(library: str, rounds: int, cat: list[int], linear: bool, client):
    if library == OURS:
        from vardelmoss.dask import DaskVardelmossRegressor

        return DaskVardelmossRegressor(client=client, **ours(rounds, cat, linear).get_params())
    params = model(library, rounds, cat, 1).get_params()
    if library == "LightGBM":
        import lightgbm

        # The worker's thread count decides; passing it only earns a warning.
        params.pop("n_jobs")
        return lightgbm.DaskLGBMRegressor(client=client, linear_tree=linear, **params)
    import xgboost.dask

    return xgboost.dask.DaskXGBRegressor(**{**params, "max_bin": XGB_BINS})


def on_cluster(case: dict, x: np.ndarray, y: np.ndarray, n_train: int, cat: list[int]) -> dict:
    import distributed

    _, library, linear, n_parts = SYSTEMS[case["system"]]
    with distributed.LocalCluster(n_workers=N_WORKERS, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        if library == "XGBoost":
            import pandas as pd

            # Category lists from all rows, so that held-out codes mean what training codes do.
            frame, _ = fit_args(library, x, cat)
            xt, xv = frame[:n_train], frame[n_train:]
            yt = pd.Series(y[:n_train], index=xt.index)
            kw: dict = {}
        else:
            xt, xv, yt = x[:n_train], x[n_train:], y[:n_train]
            kw = {"categorical_feature": cat} if library == "LightGBM" else {}
        xt, yt, xv = place(client, xt, n_parts), place(client, yt, n_parts), place(client, xv, N_WORKERS)
        placement = per_worker(client, xt, yt)
        fit_s, est = float("inf"), None
        for _ in range(case["repeat"]):
            candidate = dask_model(library, case["rounds"], cat, linear, client)
            if case["system"] in CONSTANT_GAIN:
                candidate.set_params(linear_split_bins=0)
            start = time.perf_counter()
            candidate.fit(xt, yt, **kw)
            elapsed = time.perf_counter() - start
            if elapsed < fit_s:
                fit_s, est = elapsed, candidate
        pred = np.asarray(est.predict(xv).compute())
        out = {"fit_s": fit_s, "pred": pred, "partitions_per_worker": placement}
        if library == "LightGBM":
            # What LightGBM's model was trained on, to show where linear trees lose rows.
            out["rows_fitted"] = est.booster_.dump_model()["tree_info"][0]["tree_structure"]["internal_count"]
        if library == OURS:
            out["levels"] = per_level(est.level_log_)
            ranks = sorted({e["rank"] for e in est.level_log_})
            out["total"] = {k: max(sum(e[k] for e in est.level_log_ if e["rank"] == r) for r in ranks)
                            for k in ("bytes_sent", "bytes_received", "wait_s")}
        return out


def single_machine(case: dict, x: np.ndarray, y: np.ndarray, n_train: int, cat: list[int]) -> dict:
    _, _, linear, _ = SYSTEMS[case["system"]]
    fit_s, est = float("inf"), None
    for _ in range(case["repeat"]):
        candidate = ours(case["rounds"], cat, linear)
        start = time.perf_counter()
        candidate.fit(x[:n_train], y[:n_train])
        elapsed = time.perf_counter() - start
        if elapsed < fit_s:
            fit_s, est = elapsed, candidate
    return {"fit_s": fit_s, "pred": est.predict(x[n_train:])}


def describe(system: str) -> dict:
    label, library, linear, n_parts = SYSTEMS[system]
    return {"system": system, "label": label, "library": library, "linear": linear, "partitions": n_parts}


def narrow(n_train: int):
    x, y, n_train, _ = synthetic(n_train)
    return np.ascontiguousarray(x[:, :8]), y, n_train, []


def measure(case: dict) -> dict:
    """One system, in this (fresh) process."""
    x, y, n_train, cat = (narrow if case["system"] in NARROW else synthetic)(case["rows"])
    out = (on_cluster if SYSTEMS[case["system"]][3] else single_machine)(case, x, y, n_train, cat)
    pred = out.pop("pred")
    return {**describe(case["system"]), "rows": n_train, "held_out_rows": len(y) - n_train,
            "rounds": case["rounds"], "repeat": case["repeat"], **out,
            "rmse": float(np.sqrt(np.mean((pred - y[n_train:]) ** 2)))}


def child(case: dict) -> dict:
    """A failing system becomes a row that says why, so the others still report."""
    cmd = [sys.executable, __file__, "--child", json.dumps(case)]
    out = subprocess.run(cmd, env=common.thread_env(1), capture_output=True, text=True)
    # The workers share the child's stdout: the result is its last JSON line.
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith('{"system"')]
    if out.returncode == 0 and lines:
        return json.loads(lines[-1])
    tail = (out.stderr.strip().splitlines() or ["no output"])[-1]
    return {**describe(case["system"]), "error": f"exit {out.returncode}: {tail}"}


# -- report ----------------------------------------------------------------------
def per_level(log: list[dict]) -> list[dict]:
    """The engines' steps grouped by their name within a round ("round 3
    level 2" -> "level 2"), each engine's averaged over the rounds, then
    the busiest engine's bytes and the slowest engine's times, in tree
    order."""
    groups: dict[str, dict[int, list[dict]]] = {}
    for entry in log:
        groups.setdefault(entry["step"].split(" ", 2)[2], {}).setdefault(entry.get("rank", 0), []).append(entry)
    keys = ("bytes_sent", "bytes_received", "wait_s", "step_s")
    out = []
    for step, ranks in sorted(groups.items(), key=lambda g: step_order(g[0])):
        means = [{k: float(np.mean([e[k] for e in group])) for k in keys} for group in ranks.values()]
        out.append({"step": step, "count": len(next(iter(ranks.values()))),
                    **{k: max(m[k] for m in means) for k in keys}})
    return out


def step_order(step: str) -> float:
    """A round's steps in the order the engines take them; the last round
    only has "end", which scores the last tree."""
    if step.startswith("level "):
        return int(step.split()[1])
    return {"connect": -2, "shards": -1, "begin": 0, "leaves": 1e3, "validation": 1e3 + 1}.get(step, 1e3 + 2)


def table(rows: list[dict]) -> str:
    done = {r["system"]: r for r in rows if "error" not in r}
    lines = ["| system | partitions | fit s | fit / fastest Dask peer | held-out RMSE | RMSE / single-machine ours |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        where = "-, 1 thread"
        if r["partitions"]:
            held = "+".join(map(str, r.get("partitions_per_worker", []))) or "?"
            where = f"{r['partitions']} ({held} per worker)"
        if "error" in r:
            lines.append(f"| {r['label']} | {where} | failed: {r['error']} | | | |")
            continue
        on_narrow = r["system"] in NARROW
        ref = None if on_narrow else done.get("ours-single-linear" if r["linear"] else "ours-single")
        against = tuple(f"{p}-narrow" for p in PEERS) if on_narrow else ("lightgbm-linear",) if r["linear"] else PEERS
        peers = [done[p]["fit_s"] for p in against if p in done]
        ratio = f"{r['fit_s'] / min(peers):.2f}x" if peers else "-"
        rel = f"{r['rmse'] / ref['rmse']:.4f}" if ref else "-"
        lines.append(f"| {r['label']} | {where} | {r['fit_s']:.2f} | {ratio} | {r['rmse']:.4f} | {rel} |")
    return "\n".join(lines)


def level_table(runs: list[dict]) -> str:
    """Our per-level traffic and waits, one column group per run."""
    steps = sorted({lv["step"] for r in runs for lv in r["levels"]}, key=step_order)
    head = " | ".join(f"{r['partitions']} parts: sent KB | received KB | step ms | of it waiting ms" for r in runs)
    lines = [f"| step | {head} |", "|---" * (1 + 4 * len(runs)) + "|"]
    for step in steps:
        cells = []
        for r in runs:
            lv = next((v for v in r["levels"] if v["step"] == step), None)
            cells += ([f"{lv['bytes_sent'] / 1e3:.1f}", f"{lv['bytes_received'] / 1e3:.1f}",
                       f"{lv['step_s'] * 1e3:.1f}", f"{lv['wait_s'] * 1e3:.1f}"] if lv else ["", "", "", ""])
        lines.append(f"| {step} | {' | '.join(cells)} |")
    return "\n".join(lines)


def totals(runs: list[dict]) -> str:
    return "\n".join(
        f"- {r['partitions']} partitions: the busiest engine sent {r['total']['bytes_sent'] / 1e6:.1f} MB and "
        f"received {r['total']['bytes_received'] / 1e6:.1f} MB; the engine that waited longest for its peers "
        f"waited {r['total']['wait_s']:.2f} s of the {r['fit_s']:.2f} s fit ({r['total']['wait_s'] / r['fit_s']:.0%})."
        for r in runs)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help="20,000 rows and 10 rounds (a smoke test)")
    ap.add_argument("--rows", type=int, default=None, help="training rows (default 500,000, 20,000 with --quick)")
    ap.add_argument("--rounds", type=int, default=None, help="boosting rounds (default 30, 10 with --quick)")
    ap.add_argument("--repeat", type=int, default=2, help="fits per system, best kept")
    ap.add_argument("--systems", nargs="*", default=list(SYSTEMS), choices=list(SYSTEMS))
    ap.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "results"))
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(json.loads(args.child))), flush=True)
        return
    rows_n = args.rows or (20_000 if args.quick else 500_000)
    rounds = args.rounds or (10 if args.quick else 30)

    results = []
    for system in args.systems:
        n = (NARROW_ROWS // 10 if args.quick else NARROW_ROWS) if system in NARROW else rows_n
        r = child(dict(system=system, rows=n, rounds=rounds, repeat=args.repeat))
        print(f"{r['label']:>42}: " + (f"failed: {r['error']}" if "error" in r else
                                       f"fit {r['fit_s']:7.2f} s, RMSE {r['rmse']:.4f}"), flush=True)
        results.append(r)

    logged = [r for r in results if r["system"] in ("ours", "ours-8") and "error" not in r]
    notes = [
        "- 'fit / fastest Dask peer': fit time over the faster of LightGBM Dask and XGBoost Dask on the same data "
        "(with linear leaves: over LightGBM Dask's linear_tree); "
        "'RMSE / single-machine ours': held-out RMSE over single-machine vardelmoss's with the same leaves.",
        "- LightGBM Dask, linear_tree: LightGBM forces its serial tree learner for linear trees, so each worker "
        "trains on its own rows only and the model returned is one worker's"
        + "".join(f" (its first tree saw {r['rows_fitted']:,} of the {r['rows']:,} rows)" for r in results
                  if r["system"] == "lightgbm-linear" and "rows_fitted" in r) + ".",
        f"- Linear leaves: ours regress on the {len(LINEAR)} numeric columns; LightGBM's on the numeric columns "
        "split on along each leaf's branch.",
        "- Constant-gain splits: our linear leaves with `linear_split_bins=0`, splits scored as for constant "
        "leaves (as LightGBM's linear_tree scores them); by default ours score splits with linear children.",
        "- Categorical columns are categorical for all (XGBoost: a Dask DataFrame of category columns, "
        "enable_categorical=True).",
        f"- 200,000 x 8: {NARROW_ROWS // 10 if args.quick else NARROW_ROWS:,} training rows of the first 8 numeric "
        "columns only, the same target; ratios against the Dask peers on the same data.",
    ]
    flags = "".join([" --quick" if args.quick else "", f" --rows {args.rows}" if args.rows else "",
                     f" --rounds {args.rounds}" if args.rounds else "",
                     f" --repeat {args.repeat}" if args.repeat != 2 else "",
                     f" --systems {' '.join(args.systems)}" if args.systems != list(SYSTEMS) else ""])
    text = "\n".join([
        "# Dask benchmark: data-parallel training, vardelmoss against LightGBM and XGBoost", "",
        f"{common.machine_line()}.",
        f"Command: `python3.12 benchmarks/bench_dask.py{flags}`. Synthetic data, {rows_n:,} training rows, "
        f"{rows_n // 4:,} held out; {rounds} rounds of depth {DEPTH}, {BINS} bins, learning rate {LR}, L2 {L2}, min "
        f"{MIN_LEAF} rows per leaf, no early stopping. Each system in a fresh process with its own LocalCluster of "
        f"{N_WORKERS} workers, 1 thread each; fit time is the best of {args.repeat} fit(s) on data already on the "
        "cluster.", "", table(results), "", *notes, ""])
    if logged:
        text += "\n".join([
            "", "Our engines per step of a round (constant leaves), averaged over the rounds: the bytes the busiest "
            "engine sent to its peers and received from them, the slowest engine's time for the step (its own "
            "work and the exchange) and, of it, its wait in the exchange. The driver sends and receives nothing "
            "between the start and the model. With 8 partitions, 4 on each worker.", "", level_table(logged), "",
            totals(logged), ""])
    common.write_results(args.out, "dask", text, results)
    print("\n" + text)
    print(f"written: {args.out}/dask.md, dask.json")


if __name__ == "__main__":
    main()
