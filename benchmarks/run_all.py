"""Runs every kernel benchmark and writes the results.

    python3.12 benchmarks/run_all.py [--quick] [--rounds N] [--out results]

Each benchmark script runs at the small ("quick") and the full size, at 1 and
2 threads, every thread count in a fresh process. The whole suite runs
--rounds times (3 by default) and every measurement keeps its best round: on
a shared machine a slow spell lasts seconds, longer than a script's repeats,
and rounds minutes apart rarely all fall into one. Written to the output
folder:

    benchmarks.md    the full-size table (native time, others as multiples)
    benchmarks.json  every measurement (its best round)
    benchmarks.png   time against rows at one thread, native vs NumPy vs
                     scikit-learn, one panel per kernel

With --quick only the small size runs (a smoke test of the whole suite).
Then bench_fit.py (whole models against the peers) runs once, with the same
--quick and --out, writing fit.md, fit.json and fit_scaling.png; --no-fit
skips it.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402

SCRIPTS = [
    "bench_histograms.py",
    "bench_partition.py",
    "bench_split.py",
    "bench_leaf_stats.py",
    "bench_predict_linear.py",
    "bench_apply_tree.py",
    "bench_binning.py",
    "bench_histograms_many.py",
]

# The case of each kernel that the plot follows across sizes.
PLOTTED = {
    "build_histograms": "root",
    "partition_rows": "numeric root split",
    "apply_tree": None,  # its only case
    "predict_linear": "x8, clip=False",
    "leaf_linear_stats": "d=16,",
}


def plot(rows: list[dict], path: str) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed: no plot", file=sys.stderr)
        return False
    kernels = [k for k in PLOTTED if any(r["kernel"] == k for r in rows)]
    fig, axes = plt.subplots(1, len(kernels), figsize=(4 * len(kernels), 3.6), squeeze=False)
    styles = {"native": "o-", "numpy": "s--", "sklearn": "^:", "blas": "d-."}
    for ax, kernel in zip(axes[0], kernels):
        wanted = PLOTTED[kernel]
        picked = [
            r for r in rows
            if r["kernel"] == kernel and r["threads"] == 1 and (wanted is None or wanted in r["case"])
        ]
        for impl in styles:
            points = sorted((r["rows"], r["seconds"]) for r in picked if r["impl"] == impl)
            if points:
                xs, ys = zip(*points)
                ax.plot(xs, [y * 1e3 for y in ys], styles[impl], label=impl)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(kernel if wanted is None else f"{kernel}\n{wanted}", fontsize=9)
        ax.set_xlabel("rows")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    axes[0][0].set_ylabel("time per call (ms), 1 thread")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    return True


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="only the small size")
    parser.add_argument("--rounds", type=int, default=3, help="times to run the suite; each measurement keeps its best")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "results"))
    parser.add_argument("--from-json", help="rewrite the table and plot from an earlier benchmarks.json")
    parser.add_argument("--no-fit", action="store_true", help="skip the whole-model benchmark (bench_fit.py)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    sizes = [True] if args.quick else [True, False]
    every: list[dict] = []
    if args.from_json:
        with open(args.from_json) as f:
            every = json.load(f)
    else:
        best: dict[tuple, dict] = {}
        for rnd in range(1, max(args.rounds, 1) + 1):
            for script in SCRIPTS:
                for quick in sizes:
                    label = "small" if quick else "full"
                    print(f"round {rnd}/{args.rounds}: running {script} ({label} size) ...", flush=True)
                    for r in common.collect(os.path.join(HERE, script), common.THREAD_COUNTS, quick):
                        r["size"] = label
                        key = (r["kernel"], r["case"], r["impl"], r["threads"], label)
                        if key not in best or r["seconds"] < best[key]["seconds"]:
                            best[key] = r
        every = list(best.values())
    largest = "small" if all(r["size"] == "small" for r in every) else "full"
    full = [r for r in every if r["size"] == largest]

    header = [
        "# Kernel benchmarks",
        "",
        f"{common.machine_line()}.",
        f"Command: `python3.12 benchmarks/run_all.py{' --quick' if args.quick else ''}"
        f"{f' --rounds {args.rounds}' if args.rounds != 3 else ''}`"
        + ("." if args.from_json else
           f"; each figure is the best of {args.rounds} round{'s' if args.rounds != 1 else ''} of the suite."),
        "Native time per call, and each other implementation's time as a multiple of it",
        "(above 1x: native is faster). Every thread count runs in a fresh process;",
        "NumPy references are single-threaded and measured at 1 thread.",
        "",
    ]
    table = common.format_table(full)
    common.write_results(args.out, "benchmarks", "\n".join(header) + "\n" + table + "\n", every)
    plotted = plot(every, os.path.join(args.out, "benchmarks.png"))
    print()
    print(table)
    print(f"\nwritten: {args.out}/benchmarks.md, benchmarks.json" + (", benchmarks.png" if plotted else ""))
    if not (args.no_fit or args.from_json):
        print("\nrunning bench_fit.py ...", flush=True)
        subprocess.run([sys.executable, os.path.join(HERE, "bench_fit.py"), "--out", args.out]
                       + (["--quick"] if args.quick else []), check=True)


if __name__ == "__main__":
    main()
