"""The kernels from one of two sources, behind one interface.

``"native"`` calls the compiled ``vardelmoss_native`` module (and the internal
``_vardelmoss_trainer`` for the trainer's own entry points); ``"numpy"`` the
plain NumPy references of ``vardelmoss_ref``, which add in the kernels' order.
The leaf statistics are the one exception: their reference loops over rows in
Python, so this module has a vectorised version in the same order. Hence both
back ends grow bitwise identical models; any rounding difference would feed
back through the gradients and could flip a near-tied split.

Every call is timed under its phase, so that a fit can say where its time went.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

F64 = NDArray[np.float64]
I64 = NDArray[np.int64]
I32 = NDArray[np.int32]
U8 = NDArray[np.uint8]
U16 = NDArray[np.uint16]
Bools = NDArray[np.bool_]


class Split(NamedTuple):
    """The best split of a node, as the split search finds it."""

    feature: int  # a column of the binned data the tree grows on
    bin: int  # a numeric split's last bin on the left; -1 for a categorical one
    gain: float
    n_left: int
    n_right: int
    left_categories: list[int] | None  # a categorical split's codes that go left
    missing_left: bool  # where the missing bin goes


class SplitRule(NamedTuple):
    """What routing a node's rows needs of its split."""

    feature: int
    bin: int
    left_codes: I64 | None
    missing_bin: int  # the bin of the feature's missing values
    missing_left: bool  # whether they go left


def slot_starts(n_bins_per_feature: I64) -> I64:
    """Where each feature's slots start in a node's histograms, and (last)
    how many slots there are: the trainer's histograms are ragged, an array
    (slots, 3) in which feature f has its bins and then its missing bin,
    ``n_bins_per_feature[f] + 1`` slots, so that a feature of many
    categories widens its own histogram only."""
    return np.concatenate(([0], np.cumsum(np.asarray(n_bins_per_feature, dtype=np.int64) + 1)))


@dataclass(frozen=True)
class SplitSettings:
    """Everything the split search needs besides a node's histograms: the
    bins of the data a tree grows on and the split parameters."""

    n_bins_per_feature: I64
    min_samples_leaf: int
    l2: float
    min_hessian: float  # of either child
    categorical_mask: Bools
    cat_smooth: float
    min_data_per_group: int
    max_cat_threshold: int
    #: What a categorical split's gain pays for each category it sorts past two.
    category_cost: float = 0.0
    #: The features a split may use (interaction constraints); None for all.
    allowed: Bools | None = None

    def args(self) -> tuple[Any, ...]:
        """The kernels' trailing arguments, in their order (the searches
        take ``allowed`` after them)."""
        return (self.n_bins_per_feature, self.min_samples_leaf, self.l2, self.min_hessian, self.categorical_mask,
                self.cat_smooth, self.min_data_per_group, self.max_cat_threshold, self.category_cost)


class LeafStats(NamedTuple):
    """The sums a leaf's value is fitted from (all leaves; the next five
    only of the linear ones, in the order of ``linear``), and, of every
    leaf, the sum of Z over its rows, which explanations centre it on (the
    rows' process adds it; the kernels leave it None)."""

    grad_sum: F64
    hess_sum: F64
    hz_sum: F64
    gram: F64
    gz_sum: F64
    z_min: F64
    z_max: F64
    z_sum: F64 | None = None


# The BaseExceptions that are not a kernel's panic: the kernels' panic types
# are created at their first use, so they are told apart from these.
_NOT_PANICS = (Exception, KeyboardInterrupt, SystemExit, GeneratorExit)

PHASES = ("binning", "trees", "histograms", "splits", "partition", "leaf values", "linear stats", "prediction")
BACKENDS = ("native", "numpy")


def _ordered_sum(terms: F64) -> F64:
    """Sum over axis 0 strictly in row order from +0.0, as the kernels add:
    cumsum is sequential, unlike sum (pairwise) or BLAS. Chunked to bound
    the memory of the running sums."""
    acc = np.zeros((1, *terms.shape[1:]))
    for s in range(0, len(terms), 8192):
        acc = np.cumsum(np.concatenate((acc, terms[s : s + 8192])), axis=0)[-1:]
    return acc[0]


def ordered_leaf_stats(z: F64, grad: F64, hess: F64, order: I64, offsets: I64, linear: I64,
                       leaf_class: I64 | None = None) -> LeafStats:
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
    return LeafStats(sums[:, 0].copy(), sums[:, 1].copy(), hz, gram, gz, z_min, z_max)


def thread_count() -> int:
    """The threads the kernels' pool runs on: VARDELMOSS_NUM_THREADS when it
    holds a positive whole number, else the CPUs this process may use."""
    value = os.environ.get("VARDELMOSS_NUM_THREADS", "")
    if value.isdigit() and int(value) > 0:
        return min(int(value), 1024)
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        return os.cpu_count() or 1


def _by_width(name: str, codes: np.ndarray) -> str:
    """The entry point of a kernel over row-major codes for their width."""
    return name if codes.dtype == np.uint8 else f"{name}_wide"


class Backend:
    """The kernels from one source; ``times`` sums each phase's calls."""

    def __init__(self, name: str = "native") -> None:
        if name not in BACKENDS:
            raise ValueError(f"backend must be one of {BACKENDS}, got {name!r}")
        if name == "native":
            try:
                import vardelmoss_native as module
            except ImportError as exc:  # pragma: no cover - a broken install
                raise ValueError("backend 'native' needs the vardelmoss_native module, which is not "
                                 f"importable ({exc}); use backend='numpy'") from exc
            import _vardelmoss_trainer

            self._native: Any = module
            self._trainer: Any = _vardelmoss_trainer
        else:
            from vardelmoss_ref import (binning, histograms, leaf_stats, linear_split, partition, predict_linear,
                                        routing, shap, split)

            self._native = None
            self._trainer = None
            self._ref: dict[str, Callable[..., Any]] = {
                "bin_columns": binning.bin_columns,
                "build_histograms_rows": histograms.build_histograms_rows,
                "build_histograms_rows_wide": histograms.build_histograms_rows,
                "find_best_split": split.find_best_split,
                "partition_level": partition.partition_level,
                "find_best_splits": split.find_best_splits,
                "find_constrained_splits": split.find_constrained_splits,
                "leaf_sums": leaf_stats.leaf_sums,
                "leaf_outputs": leaf_stats.leaf_outputs,
                "leaf_z_sums": leaf_stats.leaf_z_sums,
                "leaf_linear_stats": ordered_leaf_stats,
                "linear_histograms_rows": histograms.linear_histograms_rows,
                "linear_histograms_rows_wide": histograms.linear_histograms_rows,
                "linear_gradient_histograms_rows": histograms.linear_gradient_histograms_rows,
                "find_linear_splits_of_difference": linear_split.find_linear_splits_of_difference,
                "linear_gradient_histograms_rows_wide": histograms.linear_gradient_histograms_rows,
                "find_linear_splits": linear_split.find_linear_splits,
                "leaf_linear_stats_mc": ordered_leaf_stats,
                "predict_linear": predict_linear.predict_linear_ordered,
                "apply_tree": routing.apply_tree,
                "predict_forest": routing.predict_forest,
                "tree_shap": shap.tree_shap,
                "tree_shap_linear": shap.tree_shap_linear,
                "tree_shap_interactions": shap.tree_shap_interactions}
        self.name = name
        self.times = dict.fromkeys(PHASES, 0.0)

    def _call(self, phase: str, name: str, *args: Any, trainer: bool = False) -> Any:
        """Calls kernel ``name`` (of the internal trainer module when
        ``trainer``) and charges its time to ``phase``."""
        start = time.perf_counter()
        if self._native is None:
            out = self._ref[name](*args)
        else:
            try:
                out = getattr(self._trainer if trainer else self._native, name)(*args)
            except _NOT_PANICS:
                raise
            except BaseException as exc:
                # A kernel's panic. Everything the library passes a kernel has
                # been checked, so it is a bug of ours; it must not escape as
                # a BaseException, past the callers' `except Exception`.
                raise RuntimeError(f"internal error: the kernel {name} refused its input ({exc}); please report "
                                   "this as a bug of vardelmoss") from exc
        self.times[phase] += time.perf_counter() - start
        return out

    def bin_columns(self, x: F64, edge_offsets: I64, edges: F64, categorical_mask: Bools, categories: F64,
                    category_offsets: I64, category_codes: I64, n_bins_per_feature: I64) -> U16:
        return self._call("binning", "bin_columns", x, edge_offsets, edges, categorical_mask, categories,
                          category_offsets, category_codes, n_bins_per_feature, trainer=True)

    def build_histograms_rows(self, codes: U8 | U16, rows: I64, starts: I64, ends: I64, grad: F64, hess: F64 | None,
                              settings: SplitSettings) -> tuple[list[F64], list[Split | None]]:
        """The ragged histograms (``slot_starts``) of the nodes
        ``rows[starts[i]:ends[i]]`` from the codes laid out row-major
        (``hess`` None for a hessian of 1 on every row), and the best split
        of each. Codes are uint8, or uint16 where a categorical feature has
        more codes."""
        hists, splits = self._call("histograms", _by_width("build_histograms_rows", codes), codes, rows, starts, ends, grad, hess,
                                   *settings.args(), trainer=True)
        return hists, [None if s is None else Split._make(s) for s in splits]

    @property
    def grows_trees(self) -> bool:
        """Whether ``grow_tree`` exists: a whole tree in one native call."""
        return self._native is not None

    def grow_tree(self, codes: U8 | U16, binned: U16, rows: I64, grad: F64, hess: F64 | None,
                  max_depth: int | None, max_leaf_nodes: int | None,
                  settings: SplitSettings) -> tuple[I64, F64, I64, I64, I64, I64]:
        """The tree the grower grows on ``rows`` without constraints, from
        one call: (nodes, gain, cat_offsets, cat_codes, leaf_rows,
        leaf_offsets), the kernel's tables (native back end only)."""
        return self._call("trees", _by_width("grow_tree", codes), codes, binned, rows, grad, hess,
                          -1 if max_depth is None else max_depth, -1 if max_leaf_nodes is None else max_leaf_nodes,
                          *settings.args(), trainer=True)

    def grow_linear_tree(self, codes: U8 | U16, binned: U16, rows: I64, root: F64 | None, groups: U8,
                         group_starts: I64, z: F64, grad: F64, hess: F64 | None, categorical: Bools,
                         n_bins_per_feature: I64,
                         max_depth: int | None, max_leaf_nodes: int | None, min_samples_leaf: int,
                         min_hessian: float, l2: float, linear_l2: F64, min_linear_rows: int,
                         cat_smooth: float, category_cost: float) -> tuple[I64, F64, I64, I64, I64, I64]:
        """``grow_tree`` with splits scored by linear children, from the
        root's linear histograms (None where the root cannot split)."""
        return self._call("trees", _by_width("grow_linear_tree", codes), codes, binned, rows, root, groups,
                          group_starts, z, grad, hess, categorical, n_bins_per_feature,
                          -1 if max_depth is None else max_depth, -1 if max_leaf_nodes is None else max_leaf_nodes,
                          min_samples_leaf, min_hessian, l2, linear_l2, min_linear_rows, cat_smooth, category_cost,
                          trainer=True)

    def find_best_splits(self, hists: list[F64], settings: SplitSettings) -> list[Split | None]:
        """The best split of every node's ragged histograms of ``hists``,
        each with the side its missing values take, from one call."""
        splits = self._call("splits", "find_best_splits", hists, *settings.args(), settings.allowed, trainer=True)
        return [None if s is None else Split._make(s) for s in splits]

    def find_constrained_splits(self, hists: list[F64], lower: F64, upper: F64, monotonic: I64,
                                settings: SplitSettings) -> list[Split | None]:
        """find_best_splits under monotonic constraints: node i's values
        clamped into [lower[i], upper[i]], and a feature of ``monotonic``
        +1 (-1) split only where its left value is at most (least) the right."""
        splits = self._call("splits", "find_constrained_splits", hists, lower, upper, monotonic, *settings.args(),
                            settings.allowed, trainer=True)
        return [None if s is None else Split._make(s) for s in splits]

    def partition_level(self, binned: U16, rows: I64, starts: I64, ends: I64,
                        rules: list[SplitRule]) -> tuple[I64, I64]:
        """partition_rows of several nodes, ``rows[starts[i]:ends[i]]`` each,
        by their rules: the nodes one after another, each left rows then
        right rows, and each node's number of left rows."""
        # One table of the rules' numbers, read by columns: a level's rules
        # cost one conversion instead of one per field.
        table = np.array([(r.feature, r.bin, r.missing_bin, r.missing_left,
                           -1 if r.left_codes is None else len(r.left_codes)) for r in rules],
                         np.int64).reshape(len(rules), 5).T
        n_codes = table[4]
        categorical = n_codes >= 0
        cat_offsets = np.zeros(len(rules) + 1, dtype=np.int64)
        cats = [r.left_codes for r in rules if r.left_codes is not None]
        if cats:
            np.cumsum(np.maximum(n_codes, 0), out=cat_offsets[1:])
        return self._call("partition", "partition_level", binned, rows, starts, ends, table[0], table[1], table[2],
                          table[3] != 0, categorical, np.concatenate(cats) if cats else np.zeros(0, np.int64),
                          cat_offsets, trainer=True)

    def leaf_sums(self, rows: I64, offsets: I64, grad: F64, hess: F64 | None) -> tuple[F64, F64]:
        """Every leaf's gradient and hessian sums over its rows
        ``rows[offsets[l]:offsets[l + 1]]`` in that order; ``hess`` None
        counts them."""
        return self._call("leaf values", "leaf_sums", rows, offsets, grad, hess, trainer=True)

    def leaf_z_sums(self, leaf_of: I64, n_leaves: int, z: F64) -> F64:
        """Per leaf, the column sums of ``z`` over the rows r with
        ``leaf_of[r]`` the leaf (-1: none), in ascending r."""
        return self._call("linear stats", "leaf_z_sums", leaf_of, n_leaves, z, trainer=True)

    def leaf_outputs(self, rows: I64, offsets: I64, values: F64, base: F64) -> F64:
        """``base`` plus every row's leaf value (nothing for rows in no leaf)."""
        return self._call("leaf values", "leaf_outputs", rows, offsets, values, base, trainer=True)

    def linear_histograms_rows(self, codes: U8 | U16, rows: I64, starts: I64, ends: I64, groups: U8,
                               group_starts: I64, z: F64, grad: F64, hess: F64 | None) -> list[F64]:
        """Per node ``rows[starts[i]:ends[i]]``, its row count and linear
        statistics per feature and group of bins (``groups[f, code]``, in
        slot ``group_starts[f]`` + group), the histograms that splits scored
        with linear children are searched in."""
        return self._call("linear stats", _by_width("linear_histograms_rows", codes), codes, rows, starts, ends, groups,
                          group_starts, z, grad, hess, trainer=True)

    def linear_gradient_histograms_rows(self, codes: U8 | U16, rows: I64, starts: I64, ends: I64, groups: U8,
                                        group_starts: I64, z: F64, grad: F64) -> list[F64]:
        """The cells of ``linear_histograms_rows`` that the gradient enters
        (g, then g z_j) alone, as (n_slots, 1 + d) per node."""
        return self._call("linear stats", _by_width("linear_gradient_histograms_rows", codes), codes, rows, starts,
                          ends, groups, group_starts, z, grad, trainer=True)

    def find_linear_splits(self, hists: list[F64], group_starts: I64, categorical: Bools, allowed: Bools, d: int,
                           min_samples_leaf: int, min_hessian: float, l2: float, linear_l2: F64,
                           min_linear_rows: int, cat_smooth: float, category_cost: float) -> list[Any]:
        """The best split of each node by the gain of linear children, from
        its linear histograms: None or (feature, kind, k, gain, n_left,
        n_right, missing_left, left_groups)."""
        return self._call("splits", "find_linear_splits", hists, group_starts, categorical, allowed, d, min_samples_leaf,
                          min_hessian, l2, linear_l2, min_linear_rows, cat_smooth, category_cost, trainer=True)

    def find_linear_splits_of_difference(self, parents: list[F64], smalls: list[F64], group_starts: I64,
                                         categorical: Bools, allowed: Bools, d: int, min_samples_leaf: int,
                                         min_hessian: float, l2: float, linear_l2: F64, min_linear_rows: int,
                                         cat_smooth: float, category_cost: float,
                                         keep: bool = True) -> tuple[list[Any], list[F64]]:
        """``find_linear_splits`` of the histograms ``parents[i] -
        smalls[i]`` (the larger children's), with those histograms where
        ``keep`` (otherwise none: the children will not be split)."""
        return self._call("splits", "find_linear_splits_of_difference", parents, smalls, group_starts, categorical,
                          allowed, d, min_samples_leaf, min_hessian, l2, linear_l2, min_linear_rows, cat_smooth,
                          category_cost, keep, trainer=True)

    def leaf_linear_stats(self, z: F64, grad: F64, hess: F64, order: I64, offsets: I64, linear: I64) -> LeafStats:
        return LeafStats(*self._call("linear stats", "leaf_linear_stats", z, grad, hess, order, offsets, linear))

    def leaf_linear_stats_mc(self, z: F64, grad: F64, hess: F64, order: I64, offsets: I64, linear: I64,
                             leaf_class: I64) -> LeafStats:
        return LeafStats(*self._call("linear stats", "leaf_linear_stats_mc", z, grad, hess, order, offsets,
                                          linear, leaf_class))

    def predict_linear(self, leaf_idx: I64, z: F64, bias: F64, weights: F64, z_min: F64, z_max: F64,
                       clip: bool) -> F64:
        return self._call("prediction", "predict_linear", leaf_idx, z, bias, weights, z_min, z_max, clip)

    def apply_tree(self, x: F64, feature: I32, threshold: F64, left: I32, right: I32, leaf_id: I32,
                   missing_left: Bools, cat_offsets: I64, cat_values: F64) -> I64:
        return self._call("prediction", "apply_tree", x, feature, threshold, left, right, leaf_id,
                          missing_left, cat_offsets, cat_values)

    def tree_shap(self, x: F64, forest: tuple[np.ndarray, ...], counts: I64, n_outputs: int) -> F64:
        """Path-dependent TreeSHAP of the forest ``predict_forest`` takes
        (without its baseline): (n_rows, n_outputs, n_features)."""
        return self._call("prediction", "tree_shap", x, *forest, counts, n_outputs, trainer=True)

    def tree_shap_linear(self, x: F64, z: F64, z_columns: I64, forest: tuple[np.ndarray, ...], centred: F64,
                         leaves: tuple[F64, F64, F64, F64], counts: I64, n_outputs: int) -> F64:
        """TreeSHAP of the same forest with linear leaves: ``centred`` each
        leaf's output at its mean Z, ``leaves`` their weights, z_min, z_max
        and z_mean."""
        return self._call("prediction", "tree_shap_linear", x, z, z_columns, *forest[:-1], centred, *leaves, counts,
                          n_outputs, trainer=True)

    def tree_shap_interactions(self, x: F64, forest: tuple[np.ndarray, ...], counts: I64, n_outputs: int) -> F64:
        """TreeSHAP interaction values of the same forest: (n_rows,
        n_outputs, n_features, n_features)."""
        return self._call("prediction", "tree_shap_interactions", x, *forest, counts, n_outputs, trainer=True)

    def predict_forest(self, x: F64, forest: tuple[np.ndarray, ...], baseline: F64) -> F64:
        """Raw scores of a forest of constant-leaf trees packed by
        ``Model.forest``: the baseline plus every tree's leaf value in order."""
        return self._call("prediction", "predict_forest", x, *forest, baseline, trainer=True)
