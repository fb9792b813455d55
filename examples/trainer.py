"""A compact histogram gradient-boosting trainer over the vardelmoss kernels.

It bins a data set once (quantile bins per numeric feature, one code per
category, then a missing code), grows depth-limited trees node by node with
build_histograms -> find_best_split -> partition_rows, turns each grown tree
into the flat arrays that apply_tree routes raw rows through, and can fit a
ridge-regularised linear model over an embedding Z in every leaf with enough
rows (leaf_linear_stats per tree, or one pooled leaf_linear_stats_mc call per
multiclass round; outputs through predict_linear).

The kernels are reached through a ``Backend``: "native" calls the compiled
module, "numpy" the NumPy references of ``vardelmoss_ref``, all of which add
in the kernels' order. The leaf statistics are the one exception: their
reference loops over rows in Python, so this file has a vectorised version in
the same order. Hence both back ends grow bitwise identical models; any
rounding difference would feed back through the gradients and could flip a
near-tied split. Every kernel call is timed under its phase.
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, NoReturn

import numpy as np
from numpy.typing import NDArray

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from vardelmoss_ref import histograms as ref_hist  # noqa: E402
from vardelmoss_ref import partition as ref_partition  # noqa: E402
from vardelmoss_ref import predict_linear as ref_predict  # noqa: E402
from vardelmoss_ref import routing as ref_routing  # noqa: E402
from vardelmoss_ref import split as ref_split  # noqa: E402

try:
    import vardelmoss_native as vm
except ImportError:  # the NumPy back ends still work without the build
    vm = None  # type: ignore[assignment]

F64 = NDArray[np.float64]
I64 = NDArray[np.int64]
I32 = NDArray[np.int32]
U16 = NDArray[np.uint16]
Bools = NDArray[np.bool_]
Stats = tuple[F64, F64, F64, F64, F64, F64, F64]
Split = tuple[int, int, float, int, int, list[int] | None]

PHASES = ("histograms", "splits", "partition", "linear stats", "prediction")
BACKENDS = ("native", "numpy")
TASKS = ("regression", "multiclass")


def _ordered_sum(terms: F64) -> F64:
    """Sum over axis 0 strictly in row order from +0.0, as the kernels add:
    cumsum is sequential, unlike sum (pairwise) or BLAS. Chunked to bound
    the memory of the running sums."""
    acc = np.zeros((1, *terms.shape[1:]))
    for s in range(0, len(terms), 8192):
        acc = np.cumsum(np.concatenate((acc, terms[s : s + 8192])), axis=0)[-1:]
    return acc[0]


def _ordered_stats(z: F64, grad: F64, hess: F64, order: I64, offsets: I64, linear: I64,
                   leaf_class: I64 | None = None) -> Stats:
    """Leaf statistics in the kernels' order of accumulation, vectorised over
    columns (the row-loop reference is far too slow for a real data set).
    With ``leaf_class``, grad and hess are (n_rows, K) and leaf l reads column
    leaf_class[l]."""
    n_leaves, d = len(offsets) - 1, z.shape[1]

    def leaf(l: int) -> tuple[I64, F64, F64]:
        s, e = int(offsets[l]), int(offsets[l + 1])
        rows = order[s:e] if s < e else order[:0]
        if leaf_class is None:
            return rows, grad[rows], hess[rows]
        return rows, grad[rows, leaf_class[l]], hess[rows, leaf_class[l]]

    sums = np.array([_ordered_sum(np.column_stack(leaf(l)[1:])) for l in range(n_leaves)]).reshape(n_leaves, 2)
    hz, gz = np.zeros((len(linear), d)), np.zeros((len(linear), d))
    gram = np.zeros((len(linear), d, d))
    z_min, z_max = np.full((len(linear), d), np.inf), np.full((len(linear), d), -np.inf)
    upper = np.triu_indices(d)
    for k, l in enumerate(linear):
        rows, g, h = leaf(int(l))
        if d == 0 or len(rows) == 0:
            continue
        x = z[rows]
        hx = h[:, None] * x
        # Gram terms (h x_j) x_m of the upper triangle only; the kernel mirrors it.
        terms = np.concatenate((hx, g[:, None] * x, (hx[:, :, None] * x[:, None, :])[:, upper[0], upper[1]]), axis=1)
        acc = _ordered_sum(terms)
        hz[k], gz[k] = acc[:d], acc[d : 2 * d]
        gram[k][upper] = acc[2 * d :]
        gram[k].T[upper] = acc[2 * d :]
        # The first minimum/maximum wins, as the kernel's strict comparisons keep it.
        z_min[k] = x[np.argmin(x, axis=0), np.arange(d)]
        z_max[k] = x[np.argmax(x, axis=0), np.arange(d)]
    return sums[:, 0].copy(), sums[:, 1].copy(), hz, gram, gz, z_min, z_max


class Backend:
    """The seven kernels from one source; ``times`` sums each phase's calls."""

    def __init__(self, name: str = "native") -> None:
        if name not in BACKENDS:
            raise ValueError(f"backend must be one of {BACKENDS}, got {name!r}")
        if name == "native" and vm is None:
            raise ValueError("backend 'native' needs the vardelmoss_native module, which is not importable")
        self.name = name
        self.native = name == "native"
        self.times = dict.fromkeys(PHASES, 0.0)

    def _call(self, phase: str, name: str, reference: Any, *args: Any) -> Any:
        """Calls kernel ``name`` of the module, or ``reference`` on the NumPy
        back end, and charges the time to ``phase``. A failing call ends the
        run, so its time is not counted."""
        start = time.perf_counter()
        out = getattr(vm, name)(*args) if self.native else reference(*args)
        self.times[phase] += time.perf_counter() - start
        return out

    def build_histograms(self, binned: U16, rows: I64, grad: F64, hess: F64, n_bins_max: int) -> F64:
        return self._call("histograms", "build_histograms", ref_hist.build_histograms,
                          binned, rows, grad, hess, n_bins_max)

    def find_best_split(self, hist: F64, n_bins_per_feature: I64, min_samples_leaf: int, l2: float,
                        categorical_mask: Bools, cat_smooth: float, min_data_per_group: int,
                        max_cat_threshold: int) -> Split | None:
        return self._call("splits", "find_best_split", ref_split.find_best_split,
                          hist, n_bins_per_feature, min_samples_leaf, l2, categorical_mask, cat_smooth,
                          min_data_per_group, max_cat_threshold)

    def partition_rows(self, binned: U16, rows: I64, feature: int, bin: int, left_categories: I64 | None,
                       missing_bin: int) -> tuple[I64, I64]:
        return self._call("partition", "partition_rows", ref_partition.partition_rows,
                          binned, rows, feature, bin, left_categories, missing_bin)

    def leaf_linear_stats(self, z: F64, grad: F64, hess: F64, order: I64, offsets: I64, linear: I64) -> Stats:
        return self._call("linear stats", "leaf_linear_stats", _ordered_stats,
                          z, grad, hess, order, offsets, linear)

    def leaf_linear_stats_mc(self, z: F64, grad: F64, hess: F64, order: I64, offsets: I64, linear: I64,
                             leaf_class: I64) -> Stats:
        return self._call("linear stats", "leaf_linear_stats_mc", _ordered_stats,
                          z, grad, hess, order, offsets, linear, leaf_class)

    def predict_linear(self, leaf_idx: I64, z: F64, bias: F64, weights: F64, z_min: F64, z_max: F64,
                       clip: bool) -> F64:
        return self._call("prediction", "predict_linear", ref_predict.predict_linear_ordered,
                          leaf_idx, z, bias, weights, z_min, z_max, clip)

    def apply_tree(self, x: F64, feature: I32, threshold: F64, left: I32, right: I32, leaf_id: I32,
                   missing_left: Bools, cat_offsets: I64, cat_values: F64) -> I64:
        return self._call("prediction", "apply_tree", ref_routing.apply_tree,
                          x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values)


@dataclass
class Params:
    task: str = "regression"  # or "multiclass" (softmax, one tree per class and round)
    n_rounds: int = 20
    learning_rate: float = 0.1
    max_depth: int = 6
    min_samples_leaf: int = 20
    l2: float = 1.0
    cat_smooth: float = 10.0
    min_data_per_group: int = 20
    max_cat_threshold: int = 32
    max_bins: int = 255  # regular bins per numeric feature, categories per categorical one
    linear_leaves: bool = False
    linear_l2: float = 1.0  # ridge penalty on the leaf weights
    min_linear_rows: int = 100  # smaller leaves keep a constant output


@dataclass
class Tree:
    """One tree in apply_tree's flat form plus per-leaf outputs: a constant
    ``bias``, or for a linear tree the model bias + weights . clip(z) with the
    guard [z_min, z_max] (constant leaves: zero weights, infinite guard)."""

    feature: I32
    threshold: F64
    left: I32
    right: I32
    leaf_id: I32
    missing_left: Bools
    cat_offsets: I64
    cat_values: F64
    bias: F64
    weights: F64 | None = None
    z_min: F64 | None = None
    z_max: F64 | None = None

    def apply(self, be: Backend, x: F64) -> I64:
        return be.apply_tree(x, self.feature, self.threshold, self.left, self.right, self.leaf_id,
                             self.missing_left, self.cat_offsets, self.cat_values)

    def outputs(self, be: Backend, leaves: I64, z: F64 | None, clip: bool) -> F64:
        if self.weights is None or self.z_min is None or self.z_max is None or z is None:
            return self.bias[leaves]
        return be.predict_linear(leaves, z, self.bias, self.weights, self.z_min, self.z_max, clip)


def _fail(message: str) -> NoReturn:
    raise ValueError(message)


def _matrix(name: str, a: Any, n_rows: int | None = None, n_cols: int | None = None, finite: bool = False) -> F64:
    if not isinstance(a, np.ndarray):
        _fail(f"{name} must be a NumPy array, got {type(a).__name__}")
    if a.ndim != 2:
        _fail(f"{name} must be 2-D, got shape {a.shape}")
    if a.dtype.kind not in "biuf":
        _fail(f"{name} must hold real numbers, got dtype {a.dtype}")
    if n_rows is not None and a.shape[0] != n_rows:
        _fail(f"{name} has {a.shape[0]} rows, expected {n_rows}")
    if n_cols is not None and a.shape[1] != n_cols:
        _fail(f"{name} has {a.shape[1]} columns, expected {n_cols}")
    out = np.ascontiguousarray(a, dtype=np.float64)
    if finite and not np.isfinite(out).all():
        _fail(f"{name} contains NaN or infinite values")
    return out


def _targets(y: Any, n_rows: int, task: str) -> tuple[F64, int]:
    if not isinstance(y, np.ndarray) or y.ndim != 1 or y.dtype.kind not in "biuf":
        _fail(f"y must be a 1-D NumPy array of real numbers, got {getattr(y, 'shape', type(y).__name__)}")
    if len(y) != n_rows:
        _fail(f"y has {len(y)} values but X has {n_rows} rows")
    y = y.astype(np.float64)
    if not np.isfinite(y).all():
        _fail("y contains NaN or infinite values")
    if task == "regression":
        return y, 1
    if (y < 0).any() or (y != np.floor(y)).any():
        _fail("multiclass y must hold class labels 0, 1, ..., n_classes - 1")
    n_classes = int(y.max()) + 1
    if n_classes < 2:
        _fail("multiclass y must hold at least two classes")
    return y, n_classes


class Binner:
    """Feature-major uint16 codes of a raw matrix, made once and shared by
    every model trained on it. Numeric feature f: ``edges[f]`` are the upper
    edges (raw units, inclusive) of bins 0 .. nb-2, quantiles of the data;
    categorical: the sorted raw category values, code = position. NaN gets
    code nb, the feature's missing bin."""

    def __init__(self, x: Any, categorical: Sequence[int] = (), max_bins: int = 255) -> None:
        x = _matrix("X", x)
        n_rows, n_features = x.shape
        if n_rows == 0 or n_features == 0:
            _fail(f"X must have at least one row and one column, got shape {x.shape}")
        if not 2 <= max_bins <= 255:
            _fail(f"max_bins must be in 2 .. 255, got {max_bins}")
        cat = [int(c) for c in categorical]
        if len(set(cat)) != len(cat) or any(not 0 <= c < n_features for c in cat):
            _fail(f"categorical must list distinct feature indices in 0 .. {n_features - 1}, got {list(categorical)}")
        self.categorical_mask = np.zeros(n_features, dtype=np.bool_)
        self.categorical_mask[cat] = True
        self.edges: list[F64] = []
        self.n_bins_per_feature = np.zeros(n_features, dtype=np.int64)
        self.binned = np.empty((n_features, n_rows), dtype=np.uint16)
        for f in range(n_features):
            missing = np.isnan(x[:, f])
            # NaN as +inf keeps argsort on its fast path; missing rows are recoded below.
            col = np.where(missing, np.inf, x[:, f])
            perm = np.argsort(col)
            s = col[perm]
            valid = s[: n_rows - int(missing.sum())]
            uniq = valid[np.concatenate(([True], valid[1:] != valid[:-1]))] if len(valid) else valid
            if self.categorical_mask[f]:
                if len(uniq) > max_bins:
                    _fail(f"categorical feature {f} has {len(uniq)} categories, more than max_bins={max_bins}")
                edges, nb = uniq, len(uniq)
            else:
                if len(uniq) <= max_bins:
                    edges = uniq[:-1]
                else:
                    edges = np.unique(valid[(np.arange(1, max_bins) * len(valid)) // max_bins])
                    edges = edges[edges < valid[-1]]
                nb = len(edges) + 1
            # Code = number of edges below the value, so code <= b exactly when
            # value <= edges[b]: the raw test apply_tree makes. Counted on the
            # sorted column, then scattered back.
            cut = np.searchsorted(s, edges, side="right")
            counts = np.diff(np.concatenate(([0], cut, [n_rows])))
            self.binned[f, perm] = np.repeat(np.arange(len(edges) + 1, dtype=np.uint16), counts)
            self.binned[f, missing] = nb
            self.edges.append(edges)
            self.n_bins_per_feature[f] = nb
        self.n_bins_max = int(self.n_bins_per_feature.max()) + 1


def _grow(be: Backend, bins: Binner, grad: F64, hess: F64, p: Params) -> tuple[Tree, list[I64]]:
    """Grow one tree depth-first (left child first); returns it without leaf
    outputs, and the training rows of each leaf in leaf-id order."""
    feature, threshold, left, right, leaf_id = [-1], [np.nan], [-1], [-1], [-1]
    cats: list[F64] = [np.empty(0)]
    leaves: list[I64] = []
    binned, nbpf, n_bins_max = bins.binned, bins.n_bins_per_feature, bins.n_bins_max

    def splittable(rows: I64, depth: int) -> bool:
        return depth < p.max_depth and len(rows) >= 2 * p.min_samples_leaf

    stack: list[tuple[int, I64, int, F64 | None]] = [(0, np.arange(binned.shape[1], dtype=np.int64), 0, None)]
    while stack:
        node, rows, depth, hist = stack.pop()
        split = None
        if splittable(rows, depth):
            if hist is None:
                hist = be.build_histograms(binned, rows, grad, hess, n_bins_max)
            split = be.find_best_split(hist, nbpf, p.min_samples_leaf, p.l2, bins.categorical_mask, p.cat_smooth,
                                       p.min_data_per_group, p.max_cat_threshold)
        if split is None or hist is None:
            leaf_id[node] = len(leaves)
            leaves.append(rows)
            continue
        f, b, _gain, n_left, n_right, codes = split
        left_codes = None if codes is None else np.asarray(codes, dtype=np.int64)
        lrows, rrows = be.partition_rows(binned, rows, f, b, left_codes, int(nbpf[f]))
        if (len(lrows), len(rrows)) != (n_left, n_right):
            raise RuntimeError(f"partition of feature {f} disagrees with the split's row counts")
        feature[node] = f
        if left_codes is None:
            threshold[node] = float(bins.edges[f][b])
        else:
            cats[node] = bins.edges[f][left_codes]
        left[node], right[node] = len(feature), len(feature) + 1
        for column, blank in ((feature, -1), (threshold, np.nan), (left, -1), (right, -1), (leaf_id, -1)):
            column += [blank, blank]
        cats += [np.empty(0), np.empty(0)]
        # Histogram the smaller child; the larger one is the parent minus it.
        hl = hr = None
        if splittable(lrows, depth + 1) or splittable(rrows, depth + 1):
            small_left = len(lrows) <= len(rrows)
            h_small = be.build_histograms(binned, lrows if small_left else rrows, grad, hess, n_bins_max)
            h_big = np.subtract(hist, h_small, out=hist)  # the parent is done with it
            hl, hr = (h_small, h_big) if small_left else (h_big, h_small)
        stack.append((right[node], rrows, depth + 1, hr))
        stack.append((left[node], lrows, depth + 1, hl))
    n_nodes = len(feature)
    tree = Tree(np.array(feature, np.int32), np.array(threshold), np.array(left, np.int32),
                np.array(right, np.int32), np.array(leaf_id, np.int32), np.ones(n_nodes, np.bool_),
                np.concatenate(([0], np.cumsum([len(c) for c in cats]))).astype(np.int64),
                np.concatenate(cats).astype(np.float64), np.zeros(len(leaves)))
    return tree, leaves


def _layout(leaf_sets: list[list[I64]], n_rows: int) -> tuple[I64, I64, list[I64]]:
    """Leaf-ordered rows of one or more trees (leaves numbered tree after
    tree), and per tree every training row's local leaf id."""
    flat = [rows for leaves in leaf_sets for rows in leaves]
    order = np.concatenate(flat).astype(np.int64)
    offsets = np.concatenate(([0], np.cumsum([len(r) for r in flat]))).astype(np.int64)
    row_leaf = []
    for leaves in leaf_sets:
        ids = np.empty(n_rows, dtype=np.int64)
        ids[np.concatenate(leaves)] = np.repeat(np.arange(len(leaves)), [len(r) for r in leaves])
        row_leaf.append(ids)
    return order, offsets, row_leaf


def _fit_leaves(stats: Stats, linear: I64, p: Params) -> tuple[F64, F64, F64, F64]:
    """Newton step per leaf: the constant -G/(H + l2), or for linear leaves the
    solution of [[H + l2, hz'], [hz, Gram + linear_l2 I]] [b; w] = -[G; gz]."""
    g, h, hz, gram, gz, lo, hi = stats
    d = hz.shape[1]
    bias = -g / (h + p.l2)
    weights = np.zeros((len(g), d))
    z_min, z_max = np.full((len(g), d), -np.inf), np.full((len(g), d), np.inf)
    if len(linear):
        a = np.empty((len(linear), d + 1, d + 1))
        a[:, 0, 0] = h[linear] + p.l2
        a[:, 0, 1:] = a[:, 1:, 0] = hz
        a[:, 1:, 1:] = gram + p.linear_l2 * np.eye(d)
        rhs = -np.concatenate((g[linear, None], gz), axis=1)
        sol = np.linalg.solve(a, rhs[:, :, None])[:, :, 0]
        bias[linear], weights[linear], z_min[linear], z_max[linear] = sol[:, 0], sol[:, 1:], lo, hi
    return p.learning_rate * bias, p.learning_rate * weights, z_min, z_max


@dataclass
class Model:
    params: Params
    n_features: int
    embed_dim: int  # columns of Z the linear leaves use (0: constant leaves)
    base: F64  # initial raw score per output column
    trees: list[list[Tree]]  # per round, one tree per output column
    train_raw: F64  # raw scores of the training rows after the last round

    def predict_raw(self, be: Backend, x: Any, z: Any = None) -> tuple[F64, I64]:
        """Raw scores (n_rows, n_outputs) and every tree's leaf ids
        (n_rows, n_trees), trees in round-major order."""
        x = _matrix("X", x, n_cols=self.n_features)
        z = _matrix("Z", z, len(x), self.embed_dim, finite=True) if self.embed_dim else None
        raw = np.tile(self.base[:, None], (1, len(x)))
        ids = []
        for round_trees in self.trees:
            for c, tree in enumerate(round_trees):
                ids.append(tree.apply(be, x))
                raw[c] += tree.outputs(be, ids[-1], z, clip=True)
        return raw.T, np.stack(ids, axis=1)


def fit(x: Any, y: Any, *, categorical: Sequence[int] = (), z: Any = None, params: Params | None = None,
        backend: Backend | None = None, log: Callable[[str], None] | None = None,
        bins: Binner | None = None) -> Model:
    """Train on raw X (NaN = missing). ``bins``: a Binner of this same X, to
    bin once for several models; it then fixes the categorical features."""
    p = params or Params()
    be = backend or Backend()
    if p.task not in TASKS:
        _fail(f"task must be one of {TASKS}, got {p.task!r}")
    if p.n_rounds < 1 or p.max_depth < 1 or p.min_samples_leaf < 1:
        _fail("need n_rounds >= 1, max_depth >= 1 and min_samples_leaf >= 1")
    # Both penalties keep every normal-equation matrix positive definite.
    if not (p.learning_rate > 0 and p.l2 > 0 and p.linear_l2 > 0 and p.cat_smooth >= 0):
        _fail("need learning_rate > 0, l2 > 0, linear_l2 > 0 and cat_smooth >= 0")
    bins = bins or Binner(x, categorical, p.max_bins)
    n_features, n_rows = bins.binned.shape
    if not isinstance(x, np.ndarray) or x.shape != (n_rows, n_features):
        _fail(f"X must be the {n_rows} x {n_features} matrix the bins were made from")
    y, k = _targets(y, n_rows, p.task)
    zz = _matrix("Z", z, n_rows, finite=True) if p.linear_leaves else None
    if zz is not None and zz.shape[1] == 0:
        _fail("Z needs at least one column for linear leaves")

    if k == 1:
        base = np.array([y.mean()])
    else:
        base = np.log(np.maximum(np.bincount(y.astype(np.int64), minlength=k) / n_rows, 1e-12))
    # Output-major raw scores (k, n_rows): each class's column is contiguous.
    raw = np.tile(base[:, None], (1, n_rows))
    labels = y.astype(np.int64)
    onehot = (np.arange(k)[:, None] == labels).astype(np.float64) if k > 1 else None
    prob = _softmax(raw) if k > 1 else raw
    trees: list[list[Tree]] = []
    for rnd in range(p.n_rounds):
        start = time.perf_counter()
        if onehot is None:
            grad, hess = raw - y, np.ones((1, n_rows))
        else:
            grad, hess = prob - onehot, prob * (1.0 - prob)
        grown = [_grow(be, bins, grad[c], hess[c], p) for c in range(k)]
        order, offsets, row_leaf = _layout([leaves for _, leaves in grown], n_rows)
        counts = np.diff(offsets)
        tables: tuple[F64, F64, F64] | None = None  # weights, z_min, z_max of linear trees
        if zz is not None:
            linear = np.flatnonzero(counts >= max(p.min_linear_rows, zz.shape[1] + 1)).astype(np.int64)
            if k == 1:
                stats = be.leaf_linear_stats(zz, grad[0], hess[0], order, offsets, linear)
            else:
                leaf_class = np.repeat(np.arange(k), [len(leaves) for _, leaves in grown]).astype(np.int64)
                stats = be.leaf_linear_stats_mc(zz, np.ascontiguousarray(grad.T), np.ascontiguousarray(hess.T),
                                                order, offsets, linear, leaf_class)
            bias, *fitted = _fit_leaves(stats, linear, p)
            tables = (fitted[0], fitted[1], fitted[2])
        else:
            # Per-leaf sums in one pass over the leaf-ordered rows (no leaf is empty).
            column = np.repeat(np.arange(k), [len(leaves) for _, leaves in grown])
            starts = offsets[:-1]
            g = np.add.reduceat(grad[np.repeat(column, counts), order], starts)
            h = np.add.reduceat(hess[np.repeat(column, counts), order], starts)
            bias = -p.learning_rate * g / (h + p.l2)
        first = 0
        for c, (tree, leaves) in enumerate(grown):
            part = slice(first, first + len(leaves))
            first += len(leaves)
            tree.bias = np.ascontiguousarray(bias[part])
            if tables is not None:
                tree.weights, tree.z_min, tree.z_max = (t[part] for t in tables)
            raw[c] += tree.outputs(be, row_leaf[c], zz, clip=False)
        trees.append([tree for tree, _ in grown])
        if k > 1:
            prob = _softmax(raw)
        if log is not None:
            if k == 1:
                metric = f"rmse {np.sqrt(np.mean((raw[0] - y) ** 2)):.4f}"
            else:
                picked = prob[labels, np.arange(n_rows)]
                metric = (f"logloss {-np.mean(np.log(np.maximum(picked, 1e-300))):.4f}, "
                          f"accuracy {np.mean(picked >= prob.max(axis=0)):.4f}")
            log(f"[{be.name:>6}] {p.task} round {rnd + 1:3d}/{p.n_rounds}: train {metric}, "
                f"{sum(len(ls) for _, ls in grown)} leaves, {time.perf_counter() - start:6.2f} s")
    return Model(p, n_features, 0 if zz is None else zz.shape[1], base, trees, raw.T)


def _softmax(raw: F64) -> F64:
    e = np.exp(raw - raw.max(axis=0))
    return e / e.sum(axis=0)
