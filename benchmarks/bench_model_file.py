"""Model files: time and memory of load, save and the first prediction.

Two files: a realistic model (100 rounds of 31 leaves over 20 features, 5 of
them categorical) and the worst case for per-tree costs, 200,000 trees of
one leaf each. Every measurement runs in a fresh process, which reports the
best of three wall times and how much its resident memory grew, against
the file's size.

    python benchmarks/bench_model_file.py [--quick]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def make_files(folder: str, n_trees: int) -> dict[str, str]:
    import vardelmoss
    from vardelmoss import _container, _model_file

    rng = np.random.default_rng(0)
    x = rng.standard_normal((20_000, 20))
    x[:, 15:] = rng.integers(0, 30, (len(x), 5))
    y = x[:, 0] + np.sin(x[:, 1]) + (x[:, 15] % 4) + 0.1 * rng.standard_normal(len(x))
    est = vardelmoss.VardelmossRegressor(max_iter=100, early_stopping=False, categorical_features=list(range(15, 20)))
    est.fit(x, y)
    paths = {"100 rounds of 31 leaves": os.path.join(folder, "real.vdm")}
    est.save(paths["100 rounds of 31 leaves"])

    # The same bins and metadata, and n_trees trees of one leaf.
    meta, arrays = _model_file.file_parts(est)
    meta["n_iter"] = n_trees
    arrays = {k: v for k, v in arrays.items() if not k.startswith("trees.")}
    arrays.update({
        "trees.node_offsets": np.arange(n_trees + 1, dtype=np.int64),
        "trees.leaf_offsets": np.arange(n_trees + 1, dtype=np.int64),
        "trees.cat_offsets": np.zeros(2 * n_trees, np.int64), "trees.cat_values": np.zeros(0),
        "trees.feature": np.full(n_trees, -1, np.int32), "trees.threshold": np.zeros(n_trees),
        "trees.left": np.full(n_trees, -1, np.int32), "trees.right": np.full(n_trees, -1, np.int32),
        "trees.leaf_id": np.zeros(n_trees, np.int32), "trees.missing_left": np.ones(n_trees, np.bool_),
        "trees.gain": np.zeros(n_trees), "trees.value": np.full(n_trees, 1e-6),
        "train_score": np.zeros(n_trees), "validation_score": np.zeros(0)})
    paths[f"{n_trees:,} trees of one leaf"] = os.path.join(folder, "many.vdm")
    _container.save(paths[f"{n_trees:,} trees of one leaf"], meta, arrays)
    return paths


def measure(path: str) -> dict[str, float]:
    """In this (fresh) process: load, save and first-predict times, and the
    growth of resident memory through a load and a prediction."""
    import vardelmoss

    x = np.random.default_rng(1).standard_normal((1000, 20))
    x[:, 15:] = 3
    before = rss_mib()
    model = vardelmoss.load(path)
    after_load = rss_mib()
    start = time.perf_counter()
    model.predict(x)
    first_predict = time.perf_counter() - start
    after_predict = rss_mib()
    load = save = float("inf")
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(3):
            start = time.perf_counter()
            vardelmoss.load(path)
            load = min(load, time.perf_counter() - start)
            start = time.perf_counter()
            model.save(os.path.join(folder, "again.vdm"))
            save = min(save, time.perf_counter() - start)
    return {"load s": load, "save s": save, "first predict s": first_predict,
            "memory after load MiB": after_load - before, "memory after predict MiB": after_predict - before}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="20,000 one-leaf trees instead of 200,000")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.measure)))
        return
    with tempfile.TemporaryDirectory() as folder:
        paths = make_files(folder, 20_000 if args.quick else 200_000)
        print("| file | size MiB | load s | save s | first predict s | memory after load MiB | "
              "memory after predict MiB |\n|---|---|---|---|---|---|---|")
        for name, path in paths.items():
            out = subprocess.run([sys.executable, __file__, "--measure", path], capture_output=True, text=True,
                                 check=True).stdout
            row = json.loads(out)
            print(f"| {name} | {os.path.getsize(path) / 2**20:.1f} | " +
                  " | ".join(f"{row[k]:.3f}" if k.endswith(" s") else f"{row[k]:.1f}" for k in row) + " |")


if __name__ == "__main__":
    main()
