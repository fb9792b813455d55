"""Linear-leaf statistics: leaf_linear_stats against the per-leaf BLAS form a
library would otherwise run, and leaf_linear_stats_mc against one call per
class.

Single tree: 1,000,000 rows, d = 8, 16 and 32, 64 leaves that are all
linear, one of them holding half the rows (the rows of every leaf ascend, as
row partitioning leaves them). Implementations:

* native                     leaf_linear_stats
* blas                       per leaf: gather Zl = Z[rows], then
                             Zl.T @ (h[:, None] * Zl) and the other sums
* numpy-ordered (scaled)     the row-by-row reference that fixes the order of
                             every sum; a Python loop, so it is timed on a
                             20,000-row tree of the same shape and the time
                             is scaled linearly to the full row count

Pooled: 3 classes x 32 leaves over the same 1,000,000 rows (3,000,000 leaf
rows in all), d = 16, one leaf per class holding half (then 80 %) of that
class's rows.
"native" is one leaf_linear_stats_mc call, "per-class" three
leaf_linear_stats calls on the class columns (strided views of the same
matrices).

Before timing, the native output is checked bit for bit against the
ordered reference on the small tree and against the per-class calls.
"""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import vardelmoss_native as vm  # noqa: E402
from vardelmoss_ref import leaf_stats as ref  # noqa: E402

KERNEL = "leaf_linear_stats"
ORDERED_ROWS = 20_000


def layout(rng: np.random.Generator, n_rows: int, n_leaves: int, giant: float):
    """order/offsets of a tree whose leaf 0 takes `giant` of the rows and
    whose other leaves share the rest evenly."""
    leaf = rng.integers(1, n_leaves, n_rows)
    leaf[rng.random(n_rows) < giant] = 0
    order = np.argsort(leaf, kind="stable").astype(np.int64)
    offsets = np.searchsorted(leaf[order], np.arange(n_leaves + 1)).astype(np.int64)
    return order, offsets


def single_tree(n_rows: int, d: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    z = rng.standard_normal((n_rows, d))
    grad = rng.standard_normal(n_rows)
    hess = rng.random(n_rows) + 0.1
    order, offsets = layout(rng, n_rows, 64, 0.5)
    linear = np.arange(64, dtype=np.int64)
    return z, grad, hess, order, offsets, linear


def same_bits(a, b) -> bool:
    return all(np.array_equal(x.view(np.int64), np.asarray(y).view(np.int64)) for x, y in zip(a, b))


def measure(threads: int, quick: bool) -> list[dict]:
    n_rows = 100_000 if quick else 1_000_000
    repeat = 2 if quick else 5
    rows: list[dict] = []

    for d in (8, 16, 32):
        case = f"{n_rows // 1000}k rows, d={d}, 64 leaves (one half)"
        args = single_tree(n_rows, d)
        small = single_tree(ORDERED_ROWS, d, seed=1)
        assert same_bits(vm.leaf_linear_stats(*small), ref.leaf_linear_stats(*small))

        t_native = common.best_time(lambda: vm.leaf_linear_stats(*args), repeat)
        t_blas = common.best_time(lambda: ref.leaf_linear_stats_blas(*args), repeat)
        t_ordered = common.best_time(lambda: ref.leaf_linear_stats(*small), 1) * n_rows / ORDERED_ROWS
        rows.append(common.row(KERNEL, case, "native", threads, n_rows, t_native))
        rows.append(common.row(KERNEL, case, "blas", threads, n_rows, t_blas))
        rows.append(common.row(KERNEL, case, "numpy-ordered (scaled)", threads, n_rows, t_ordered))

    for giant in (0.5, 0.8):
        rows += pooled_rows(threads, n_rows, repeat, giant)
    return rows


def pooled_rows(threads: int, n_rows: int, repeat: int, giant: float) -> list[dict]:
    """One leaf_linear_stats_mc call against three per-class calls; each
    class has its own tree over all rows, one leaf holding `giant` of them."""
    d, n_classes, n_leaves = 16, 3, 32
    rng = np.random.default_rng(2)
    z = rng.standard_normal((n_rows, d))
    grad = rng.standard_normal((n_rows, n_classes))
    hess = rng.random((n_rows, n_classes)) + 0.1
    trees = [layout(rng, n_rows, n_leaves, giant) for _ in range(n_classes)]
    order = np.concatenate([t[0] for t in trees])
    offsets = np.concatenate([[0]] + [t[1][1:] + c * n_rows for c, t in enumerate(trees)]).astype(np.int64)
    linear = np.arange(n_classes * n_leaves, dtype=np.int64)
    leaf_class = np.repeat(np.arange(n_classes), n_leaves).astype(np.int64)
    local = np.arange(n_leaves, dtype=np.int64)
    # The per-class calls read the class columns in place, as the pooled
    # call does, so both touch the same memory.
    columns = [(grad[:, c], hess[:, c]) for c in range(n_classes)]

    def pooled():
        return vm.leaf_linear_stats_mc(z, grad, hess, order, offsets, linear, leaf_class)

    def per_class():
        return [vm.leaf_linear_stats(z, g, h, o, off, local) for (g, h), (o, off) in zip(columns, trees)]

    got, want = pooled(), per_class()
    for c, one in enumerate(want):
        s = slice(c * n_leaves, (c + 1) * n_leaves)
        assert same_bits([a[s] for a in got], one)

    case = f"pooled: {n_classes} classes x {n_leaves} leaves (giant {giant:.0%}), {n_rows // 1000}k rows, d={d}"
    total = n_classes * n_rows
    return [
        common.row("leaf_linear_stats_mc", case, "native", threads, total, common.best_time(pooled, repeat)),
        common.row("leaf_linear_stats_mc", case, "per-class", threads, total, common.best_time(per_class, repeat)),
    ]


if __name__ == "__main__":
    common.main(__file__, measure)
