"""The histograms of a depth-8 tree's levels: one build_histograms call per
node against one build_histograms_many call per level, on 200,000 and
1,000,000 rows x 20 features with 256 bin codes.

The tree splits every node on a random feature at a random code (10% to 90%
of its rows go left); as the grower does, each level asks for the histograms
of the smaller child of every split only (the larger one is the parent's
minus the smaller one's), and the root's at depth 0. A depth-8 tree asks at
depths 0 to 7: 1, 1, 2, 4, ... 64 nodes. The one-call time includes joining
the level's row arrays into one array and its offsets, which the grower has
to do. "native" is one call per level, "per_node" one call per node (above
1x: the level call is faster).

Each level's results are dropped before the next level, as in the grower.
Where the allocator gives freed memory back to the system, every call pays
page faults on fresh result pages (both ways alike), which can hide the
difference; MALLOC_TRIM_THRESHOLD_=4000000000 MALLOC_MMAP_THRESHOLD_=4000000000
in the environment measures the histograms alone.

    python benchmarks/bench_histograms_many.py [--quick] [--threads 1 2]
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import common  # noqa: E402

import _vardelmoss_trainer as trainer  # noqa: E402
import vardelmoss_native as vm  # noqa: E402

N_FEATURES = 20
N_BINS = 256
DEPTH = 8


def tree_levels(binned: np.ndarray, seed: int = 0) -> list[list[np.ndarray]]:
    """The row arrays whose histograms each level of the tree asks for."""
    rng = np.random.default_rng(seed)
    nodes = [np.arange(binned.shape[1], dtype=np.int64)]
    levels = [list(nodes)]
    for _ in range(DEPTH - 1):
        children, smaller = [], []
        for rows in nodes:
            codes = binned[rng.integers(N_FEATURES), rows]
            go_left = codes <= rng.integers(25, 230)
            left, right = rows[go_left], rows[~go_left]
            children += [left, right]
            smaller.append(left if len(left) <= len(right) else right)
        nodes = children
        levels.append(smaller)
    return levels


def per_node(binned, level, grad, hess):
    return [vm.build_histograms(binned, rows, grad, hess, N_BINS) for rows in level]


def one_call(binned, level, grad, hess):
    offsets = np.zeros(len(level) + 1, np.int64)
    np.cumsum([len(rows) for rows in level], out=offsets[1:])
    return trainer.build_histograms_many(binned, np.concatenate(level), offsets, grad, hess, N_BINS)


def measure(threads: int, quick: bool) -> list[dict]:
    out = []
    for n_rows in (200_000,) if quick else (200_000, 1_000_000):
        rng = np.random.default_rng(1)
        binned = rng.integers(0, N_BINS, size=(N_FEATURES, n_rows), dtype=np.uint16)
        grad = rng.standard_normal(n_rows)
        hess = rng.random(n_rows) + 0.5
        levels = tree_levels(binned)
        cases = {"depths 0-3": levels[:4], "depths 4-7": levels[4:], "whole tree": levels}
        repeat = 3 if quick else 7
        for case, chosen in cases.items():
            label = f"{n_rows:,} rows, {case}"
            n_hist_rows = sum(len(rows) for level in chosen for rows in level)
            for impl, fn in (("per_node", per_node), ("native", one_call)):
                t = common.best_time(lambda: [len(fn(binned, level, grad, hess)) for level in chosen], repeat)
                out.append(common.row("histograms of tree levels", label, impl, threads, n_hist_rows, t))
    return out


if __name__ == "__main__":
    # Both ways give the same bits; checked once here so that the timing
    # compares equal work.
    if "--child" not in sys.argv:
        rng = np.random.default_rng(2)
        b = rng.integers(0, N_BINS, size=(N_FEATURES, 20_000), dtype=np.uint16)
        g, h = rng.standard_normal(20_000), rng.random(20_000)
        for level in tree_levels(b):
            many = one_call(b, level, g, h)
            assert [a.tobytes() for a in many] == [a.tobytes() for a in per_node(b, level, g, h)]
    common.main(__file__, measure)
