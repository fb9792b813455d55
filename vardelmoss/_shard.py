"""One row shard's side of data-parallel training.

Data-parallel training splits the rows into shards that stay where they
are; every function here runs on one shard and returns only what the driver
needs to reduce: sums over the shard's rows (histograms, leaf statistics,
loss and baseline parts, category counts) or the few rows that place the
bin edges. The driver adds the shards' sums in a fixed shard order, which
makes the model independent of where and when each shard ran, and with a
single shard bit-identical to training on one machine: the shards route and
sum with the per-node kernels where one machine uses the level kernels, but
every kernel adds a node's rows in their order, so each sum is the same.

Nothing here mutates its inputs. A shard's state between steps is a new
``State`` each time (arrays that do not change are shared), so a step
depends only on its arguments. ``ShardHost`` keeps one worker's shards
between steps; this module knows nothing of any scheduler.
"""

from __future__ import annotations

import copy
import dataclasses
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._backend import F64, I64, U16, Backend
from ._validation import ColumnPlan
from .binning import Binner, category_counts
from .growing import BinnedData
from .linear import round_leaf_stats, round_leaf_sums
from .losses import Loss, weighted_sum
from .model import Model, Tree

#: A split as the driver sends it: the node, its column in the tree's
#: binned data, threshold bin, left categories or None, missing bin, and
#: the ids of its two children.
SplitOrder = tuple[int, int, int, "I64 | None", int, int, int]


@dataclass(frozen=True)
class Source:
    """A partition after the same input checks the single-machine fit makes:
    the identity matrix, the encoded target and the weights."""

    x: F64
    y: F64
    w: F64 | None

    @property
    def n_rows(self) -> int:
        return len(self.x)


def frame_labels(part: Any, columns: list[int]) -> dict[int, list[Any]]:
    """The labels of each label-encoded column that occur in a DataFrame
    partition (a category column's own category list)."""
    out: dict[int, list[Any]] = {}
    for f in columns:
        col = part.iloc[:, f]
        out[f] = list(col.cat.categories) if str(col.dtype) == "category" else list(col.dropna().unique())
    return out


def target_labels(y: Any) -> np.ndarray:
    from .estimators import _column_y

    arr = _column_y(y)
    if arr.dtype.kind == "f" and (~np.isfinite(arr)).any():
        raise ValueError("Input y contains NaN or infinity.")
    if arr.dtype.kind == "f" and (arr != np.round(arr)).any():
        raise ValueError("Unknown label type: y holds continuous values; a classifier needs class labels")
    return np.unique(arr) if len(arr) else arr


def prepare(x: Any, y: Any, w: Any, plan: ColumnPlan, encoder: Any, name: str, index: int) -> tuple[Source, I64]:
    """A checked partition, and its row count per class (one entry, the
    rows, for regression) for the stratified validation split."""
    from .estimators import VardelmossClassifier
    from ._validation import check_sample_weight

    n = len(x)
    suffix = "_val" if name == "validation" else ""
    if n == 0:
        xx = np.empty((0, plan.n_features))
        if hasattr(x, "columns") and len(x.columns) != plan.n_features or getattr(x, "ndim", 2) != 2:
            raise ValueError(f"partition {index} of X{suffix} has {len(getattr(x, 'columns', []))} columns, "
                             f"expected {plan.n_features}")
    else:
        xx = plan.transform(x, f"partition {index} of X{suffix}", fitting=True, owner=type(encoder).__name__)
    if y is None:
        raise ValueError("requires y to be passed, but the target y is None")
    if len(y) != n:
        raise ValueError(f"partition {index} of X{suffix} has {n} rows but the same partition of y{suffix} has "
                         f"{len(y)}: X and y must be partitioned alike")
    yy = encoder._encode_y(y, n, validation=isinstance(encoder, VardelmossClassifier), name=f"y{suffix}")
    if w is not None and len(w) != n:
        raise ValueError(f"partition {index} of X{suffix} has {n} rows but the same partition of the sample "
                         f"weights has {len(w)}: X and the weights must be partitioned alike")
    ww = check_sample_weight(w, n, shard=True)
    if isinstance(encoder, VardelmossClassifier):
        counts = np.bincount(yy.astype(np.int64), minlength=len(encoder.classes_)).astype(np.int64)
    else:
        counts = np.array([n], dtype=np.int64)
    return Source(xx, yy, ww), counts


def split_validation(source: Source, picked: list[I64], classifier: bool) -> tuple[Source, Source]:
    """The training and validation parts of a partition. ``picked`` holds,
    per class (one group for regression), the positions of the validation
    rows among that class's rows of this partition."""
    if classifier:
        rows = np.concatenate([np.flatnonzero(source.y == c)[pos] for c, pos in enumerate(picked)])
    else:
        rows = picked[0]
    val = np.sort(rows)
    keep = np.ones(source.n_rows, dtype=np.bool_)
    keep[val] = False

    def part(take: Any) -> Source:
        return Source(source.x[take], source.y[take], None if source.w is None else source.w[take])

    return part(keep), part(val)


def summaries(source: Source, sample: I64 | None, categorical: np.ndarray, linear_features: I64,
              loss: Loss) -> tuple[F64, dict[int, tuple[F64, I64]], F64, F64, F64, F64]:
    """What the driver needs to fit the bins and the first score: the rows
    ``sample`` (every row when None), the counts of each categorical
    column's categories, the sums and counts of the non-missing values of
    the linear features, the loss's baseline parts and the weight total."""
    x = source.x
    rows = x if sample is None else x[sample]
    counts = {int(f): category_counts(x[:, f]) for f in np.flatnonzero(categorical)}
    zx = x[:, linear_features]
    return rows, counts, np.nansum(zx, axis=0), (~np.isnan(zx)).sum(axis=0).astype(np.float64), \
        loss.baseline_parts(source.y, source.w), \
        np.array(float(len(x)) if source.w is None else source.w.sum())


#: A shard's histograms of one step as it sends them, in three buffers
#: (one message frame each, however many nodes): the histograms' shape and
#: number, the gradient sums, the hessian sums (None where they equal the
#: row counts, as for unweighted squared error) and the row counts as uint32.
Packed = tuple[tuple[int, ...], int, F64, "F64 | None", NDArray[np.uint32]]


def pack_histograms(hists: list[F64], shape: tuple[int, ...]) -> Packed:
    """Histograms of one shape in half to five sixths of their bytes,
    losslessly: counts are whole numbers, and hessians that equal them need
    not travel."""
    cells = int(np.prod(shape[:-1]))
    grad, hess, counts = (np.empty(len(hists) * cells) for _ in range(3))
    # One strided copy per field and histogram, straight into the buffers.
    for i, h in enumerate(hists):
        part = slice(i * cells, (i + 1) * cells)
        flat = h.reshape(cells, 3)
        grad[part], hess[part], counts[part] = flat[:, 0], flat[:, 1], flat[:, 2]
    if counts.max(initial=0.0) >= 2.0**32:  # pragma: no cover - a shard of four billion rows
        raise ValueError("a shard holds 2**32 rows or more; split it into more partitions")
    return shape, len(hists), grad, None if np.array_equal(hess, counts) else hess, counts.astype(np.uint32)


def add_histograms(parts: list[Packed]) -> list[F64]:
    """The sums of the shards' histograms, cell by cell in shard order from
    the first shard's values: exactly the sums of the dense histograms, as
    whole-number counts add exactly as integers or as floats, and so do
    hessians equal to them."""
    shape, n, grad, hess, count = parts[0]
    grad = grad.copy()
    total_hess = count.astype(np.float64) if hess is None else hess.copy()
    total = count.astype(np.float64)
    for _, _, g, h, c in parts[1:]:
        grad += g
        total_hess += c if h is None else h
        total += c
    return list(np.stack((grad, total_hess, total), axis=1).reshape(n, *shape))


@dataclass(frozen=True)
class State:
    """A training shard while trees grow on it."""

    binned: U16  # feature-major codes of every training row
    y: F64
    w: F64 | None
    z: F64 | None
    routed: F64 | None  # the rows as trees route them, kept only for row subsampling
    raw: F64  # (n_outputs, n_rows)
    grad: F64 | None = None
    hess: F64 | None = None
    columns: tuple[I64 | None, ...] = ()  # per tree of the round: its column subset, None for all
    frontier: tuple[dict[int, I64], ...] = ()  # per tree: the rows of each node not yet split
    leaf_of_row: tuple[I64, ...] = ()  # per tree of the last finished round


@dataclass(frozen=True)
class Validation:
    routed: F64
    z: F64 | None
    y: F64
    w: F64 | None
    raw: F64


def make_state(source: Source, binner: Binner, model: Model, keep_routed: bool, backend: str) -> State:
    be = Backend(backend)
    x = source.x
    binned = binner.bin(x, be) if len(x) else np.empty((x.shape[1], 0), dtype=np.uint16)
    raw = np.tile(model.baseline[:, None], (1, len(x)))
    return State(binned, source.y, source.w, model.embedding(x), binner.encode(x) if keep_routed else None, raw)


def make_validation(source: Source, model: Model) -> Validation:
    x = source.x
    return Validation(model.binner.encode(x), model.embedding(x), source.y, source.w,
                      np.tile(model.baseline[:, None], (1, len(x))))


def _tree_data(state: State, c: int, meta: BinnedData) -> BinnedData:
    data = BinnedData(state.binned, meta.n_bins_per_feature, meta.categorical_mask, meta.n_bins_max,
                      meta.features)
    keep = state.columns[c]
    return data if keep is None else data.columns(keep)


def _add_round(state: State, trees: list[Tree], be: Backend) -> F64:
    raw = state.raw.copy()
    for c, tree in enumerate(trees):
        # Without row sampling every training row lies in a leaf of the tree.
        leaves = state.leaf_of_row[c] if state.routed is None else tree.apply(be, state.routed)
        raw[c] += tree.outputs(be, leaves, state.z)
    return raw


def begin_round(state: State, previous: list[Tree] | None, loss: Loss, samples: list[tuple[I64 | None, I64 | None]],
                meta: BinnedData, build_root: bool, backend: str) -> tuple[State, tuple[F64, Packed | None]]:
    """Adds the previous round's trees to the raw scores and starts this
    round's trees: gradients, every tree's root rows (``samples``: local rows
    or None for all, and the column subset or None) and root histograms.
    Replies with the training loss parts before this round."""
    be = Backend(backend)
    raw = state.raw if previous is None else _add_round(state, previous, be)
    loss_parts = weighted_sum(loss.row_losses(raw, state.y), state.w)
    grad, hess = loss.gradients(raw, state.y, state.w)
    n = len(state.y)
    columns = tuple(keep for _, keep in samples)
    frontier = tuple({0: np.arange(n, dtype=np.int64) if rows is None else rows} for rows, _ in samples)
    new = dataclasses.replace(state, raw=raw, grad=grad, hess=hess, columns=columns, frontier=frontier,
                              leaf_of_row=())
    if not build_root:
        return new, (loss_parts, None)
    hists = []
    for c in range(len(samples)):
        d = _tree_data(new, c, meta)
        hists.append(be.build_histograms(d.binned, frontier[c][0], grad[c], hess[c], d.n_bins_max))
    # Every tree of a round has as many columns as the others.
    return new, (loss_parts, pack_histograms(hists, hists[0].shape))


def end_fit(state: State, previous: list[Tree], loss: Loss, backend: str) -> F64:
    """The training loss parts after the last round."""
    raw = _add_round(state, previous, Backend(backend))
    return weighted_sum(loss.row_losses(raw, state.y), state.w)


def grow_step(state: State, orders: list[tuple[list[SplitOrder], list[int]]], meta: BinnedData,
              backend: str) -> tuple[State, list[tuple[I64, Packed]]]:
    """Per tree: applies its splits to this shard's rows, then builds the
    histograms of the nodes it lists. Replies per tree with the left and
    right row counts of each split and the histograms."""
    be = Backend(backend)
    frontier = []
    reply = []
    assert state.grad is not None and state.hess is not None
    for c, (splits, build) in enumerate(orders):
        nodes = dict(state.frontier[c])
        d = _tree_data(state, c, meta)
        counts = _apply_splits(be, d, nodes, splits)
        hists = be.build_histograms_many(d.binned, [nodes[n] for n in build], state.grad[c], state.hess[c],
                                         d.n_bins_max) if build else []
        frontier.append(nodes)
        reply.append((counts, pack_histograms(hists, (len(d.n_bins_per_feature), d.n_bins_max, 3))))
    return dataclasses.replace(state, frontier=tuple(frontier)), reply


def _apply_splits(be: Backend, d: BinnedData, nodes: dict[int, I64], splits: list[SplitOrder]) -> I64:
    counts = np.zeros((len(splits), 2), dtype=np.int64)
    for i, (node, f, b, codes, missing_bin, left, right) in enumerate(splits):
        rows = nodes.pop(node)
        nodes[left], nodes[right] = be.partition_rows(d.binned, rows, f, b, codes, missing_bin)
        counts[i] = len(nodes[left]), len(nodes[right])
    return counts


def leaf_step(state: State, orders: list[tuple[list[SplitOrder], dict[int, int]]], meta: BinnedData,
              linear: I64 | None, backend: str) -> tuple[State, Any]:
    """Per tree: applies its last splits and numbers its leaves (``orders``
    maps each leaf's node to its leaf id). Replies with the split counts and
    the leaves' sums: per tree the gradient and hessian sums, or with
    ``linear`` (the leaves, numbered across the round's trees, that fit a
    linear model) the linear-leaf statistics of the whole round."""
    be = Backend(backend)
    assert state.grad is not None and state.hess is not None
    n = len(state.y)
    leaf_of_row = []
    split_counts = []
    leaf_rows: list[list[I64]] = []
    for c, (splits, leaf_ids) in enumerate(orders):
        nodes = dict(state.frontier[c])
        split_counts.append(_apply_splits(be, _tree_data(state, c, meta), nodes, splits))
        rows_of = [np.empty(0, dtype=np.int64)] * len(leaf_ids)
        for node, leaf in leaf_ids.items():
            rows_of[leaf] = nodes[node]
        leaf_rows.append(rows_of)
        # Rows outside the tree's sample get the extra leaf n_leaves.
        out = np.full(n, len(leaf_ids), dtype=np.int64)
        if rows_of:
            out[np.concatenate(rows_of)] = np.repeat(np.arange(len(rows_of)), [len(r) for r in rows_of])
        leaf_of_row.append(out)
    new = dataclasses.replace(state, frontier=(), leaf_of_row=tuple(leaf_of_row))
    if linear is None:
        sums = round_leaf_sums(list(leaf_of_row), [len(r) for r in leaf_rows], state.grad, state.hess)
        return new, (split_counts, np.stack(sums))
    assert state.z is not None
    return new, (split_counts, round_leaf_stats(be, leaf_rows, state.z, state.grad, state.hess, linear))


def validation_step(val: Validation, trees: list[Tree], loss: Loss, backend: str) -> tuple[Validation, F64]:
    """Adds a round's trees to the validation scores; replies with the loss
    parts after it."""
    be = Backend(backend)
    raw = val.raw.copy()
    for c, tree in enumerate(trees):
        raw[c] += tree.outputs(be, tree.apply(be, val.routed), val.z)
    return dataclasses.replace(val, raw=raw), weighted_sum(loss.row_losses(raw, val.y), val.w)


def predict_block(estimator: Any, x: Any, method: str) -> np.ndarray:
    """A fitted single-machine estimator's prediction of one partition."""
    if len(x) == 0:
        probe = getattr(estimator, method)(_one_row(estimator, x))
        return probe[:0]
    return np.asarray(getattr(estimator, method)(x))


def _one_row(estimator: Any, x: Any) -> Any:
    # An empty partition still has a dtype and width: predict a row of
    # missing values only to learn the output's shape and dtype.
    if hasattr(x, "columns"):
        import pandas as pd

        return pd.DataFrame([[np.nan] * len(x.columns)], columns=x.columns).astype(
            {c: ("float64" if str(t) != "category" else t) for c, t in x.dtypes.items()}) \
            if len(x.columns) else x
    return np.full((1, estimator.n_features_in_), np.nan)


def aligned(obj: Any) -> Any:
    """``obj`` with every array in it, in containers and in the library's own
    objects, aligned to its element size. An array that arrives in a Dask
    message may sit at any byte offset of its buffer, and the kernels read
    only aligned memory; the few arrays that need it are copied."""
    if isinstance(obj, np.ndarray):
        return obj if obj.flags.aligned else obj.copy()
    if isinstance(obj, (list, tuple)):
        out = [aligned(o) for o in obj]
        return obj if all(a is b for a, b in zip(out, obj)) else type(obj)(out)
    if isinstance(obj, dict):
        items = {k: aligned(v) for k, v in obj.items()}
        return obj if all(items[k] is v for k, v in obj.items()) else items
    if type(obj).__module__.startswith("vardelmoss.") and hasattr(obj, "__dict__"):
        fields = {k: aligned(v) for k, v in vars(obj).items()}
        if all(fields[k] is v for k, v in vars(obj).items()):
            return obj
        out = copy.copy(obj)
        for k, v in fields.items():
            object.__setattr__(out, k, v)  # frozen dataclasses too
        return out
    return obj


def _contained(method: Any) -> Any:
    """Runs a step on aligned arguments. A kernel's panic (a BaseException:
    a caller's bug) would end the worker's process from inside an actor; it
    reaches the driver as a RuntimeError instead."""
    import functools

    @functools.wraps(method)
    def run(self: Any, *args: Any) -> Any:
        try:
            return method(self, *aligned(args))
        except (Exception, KeyboardInterrupt, SystemExit, GeneratorExit):
            raise
        except BaseException as exc:
            raise RuntimeError(f"a kernel refused a shard's data: {type(exc).__name__}: {exc}") from exc

    return run


class ShardHost:
    """The shards that one worker holds, kept in its memory between steps
    (a Dask actor, so that a step costs one message each way rather than
    a round of scheduled tasks). Every method runs one step of the functions
    above on each of its shards and replies per shard id."""

    def __init__(self, train_ids: list[int], val_ids: list[int], *sources: Source) -> None:
        sources = aligned(sources)  # moved from another worker, perhaps
        self._sources = dict(zip(train_ids, sources[:len(train_ids)], strict=True))
        self._val_sources = dict(zip(val_ids, sources[len(train_ids):], strict=True))
        self.states: dict[int, State] = {}
        self.vals: dict[int, Validation] = {}

    @_contained
    def setup(self, binner: Binner, model: Model, keep_routed: bool, backend: str) -> int:
        """Bins the shards. The raw scores start from ``model``'s trees, if
        it has any (a fit resumed on a new worker), exactly as training left
        them: the trees add up in the same order on the same leaves."""
        be = Backend(backend)
        for p, src in self._sources.items():
            state = make_state(src, binner, model, keep_routed, backend)
            if model.trees and src.n_rows:
                state = dataclasses.replace(state, raw=model.raw(be, src.x))
            self.states[p] = state
        for p, src in self._val_sources.items():
            val = make_validation(src, model)
            if model.trees and src.n_rows:
                val = dataclasses.replace(val, raw=model.raw(be, src.x))
            self.vals[p] = val
        self._sources, self._val_sources = {}, {}  # the binned shards are all the steps read
        return len(self.states)

    @_contained
    def begin(self, samples: dict[int, list[tuple[I64 | None, I64 | None]]], previous: list[Tree] | None,
              loss: Loss, meta: BinnedData, build_root: bool, backend: str) -> dict[int, Any]:
        out = {}
        for p in sorted(self.states):
            self.states[p], out[p] = begin_round(self.states[p], previous, loss, samples[p], meta, build_root, backend)
        return out

    @_contained
    def grow(self, orders: list[tuple[list[SplitOrder], list[int]]], meta: BinnedData, backend: str) -> dict[int, Any]:
        out = {}
        for p in sorted(self.states):
            self.states[p], out[p] = grow_step(self.states[p], orders, meta, backend)
        return out

    @_contained
    def leaves(self, orders: list[tuple[list[SplitOrder], dict[int, int]]], meta: BinnedData, linear: I64 | None,
               backend: str) -> dict[int, Any]:
        out = {}
        for p in sorted(self.states):
            self.states[p], out[p] = leaf_step(self.states[p], orders, meta, linear, backend)
        return out

    @_contained
    def validate(self, trees: list[Tree], loss: Loss, backend: str) -> dict[int, F64]:
        out = {}
        for p in sorted(self.vals):
            self.vals[p], out[p] = validation_step(self.vals[p], trees, loss, backend)
        return out

    @_contained
    def end(self, previous: list[Tree], loss: Loss, backend: str) -> dict[int, F64]:
        return {p: end_fit(self.states[p], previous, loss, backend) for p in sorted(self.states)}
