"""Rows in shards: each shard's side of data-parallel training, and the
side that adds the shards' sums (on every worker, on Dask).

Data-parallel training splits the rows into shards that stay where they
are. A shard is a ``LocalRows``, the rows of one process, as a single
machine's are: the same level kernels route its rows, build its histograms
and sum its leaves. It replies with sums only (histograms, leaf statistics,
loss parts) or, before training, the few rows that place the bin edges and
its category counts. ``ShardedRows`` is the boosting loop's ``Rows`` over
them: it adds the shards' sums in a fixed shard order, which makes the
model independent of where and when each shard ran, and with a single
shard bit-identical to training on one machine.

``ShardHost`` keeps one worker's shards between steps; this module knows
nothing of any scheduler or network: ``ShardedRows`` reaches the hosts
through ``Hosts`` (on Dask, ``_collective.MeshHosts`` on every worker).
"""

from __future__ import annotations

import copy
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Protocol, TypeVar

import numpy as np

from ._backend import F64, I64, Backend, LeafStats, slot_starts
from ._validation import ColumnPlan
from .binning import Binner, category_counts, merge_category_counts
from .boosting import LeafSums, LocalRows, Residuals, TreeSample, ValidationRows
from .growing import Built, GrownTree, Step, TreeGrower, TreeRows
from .linear_splits import group_starts, value_groups
from .losses import Loss
from .model import Model, Tree

T = TypeVar("T")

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
    encoder._make_loss().check_target(yy, f"y{suffix}")
    if w is not None and len(w) != n:
        raise ValueError(f"partition {index} of X{suffix} has {n} rows but the same partition of the sample "
                         f"weights has {len(w)}: X and the weights must be partitioned alike")
    ww = check_sample_weight(w, n, shard=True)
    if isinstance(encoder, VardelmossClassifier):
        counts = np.bincount(yy.astype(np.int64), minlength=len(encoder.classes_)).astype(np.int64)
    else:
        counts = np.array([n], dtype=np.int64)
    return Source(xx, yy, ww), counts


def reweighted(source: Source, factors: F64) -> Source:
    """A partition whose rows' weights are multiplied by their class's factor."""
    scale = factors[source.y.astype(np.int64)]
    return Source(source.x, source.y, scale if source.w is None else source.w * scale)


def validation_positions(counts: I64, fraction: float, rng: np.random.Generator, classifier: bool) -> list[list[I64]]:
    """Each partition's validation rows (``counts``: per partition its rows
    of each class, or its rows), as ``split_validation`` takes them: the
    rows one pass over all the partitions would draw. Per class (stratified)
    or over all rows, a random ``fraction``, rounded up, of the positions
    among those rows in row order, which the counts map to partitions."""
    n = int(counts.sum())
    groups = counts.T if classifier else counts.T[:1]
    present = [g for g in groups if g.sum() > 0]
    picked: list[list[I64]] = [[] for _ in range(counts.shape[0])]
    for g in present:
        m = int(g.sum())
        k = int(np.ceil(fraction * m)) if len(present) > 1 else int(np.ceil(fraction * n))
        positions = np.sort(rng.permutation(m)[:k])
        for p, local in enumerate(local_rows(positions, np.concatenate(([0], np.cumsum(g))))):
            picked[p].append(local)
    return picked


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
              loss: Loss) -> tuple[F64, dict[int, tuple[F64, I64]], F64, F64, F64, F64, F64]:
    """What the driver needs to fit the bins and the first score: the rows
    ``sample`` (every row when None), the counts of each categorical
    column's categories, the sums and counts of the non-missing values of
    the linear features, the loss's baseline parts, the weight total and
    the linear features' sums of squared deviations from this shard's
    means."""
    x = source.x
    rows = x if sample is None else x[sample]
    counts = {int(f): category_counts(x[:, f]) for f in np.flatnonzero(categorical)}
    zx = x[:, linear_features]
    sums, present = np.nansum(zx, axis=0), (~np.isnan(zx)).sum(axis=0).astype(np.float64)
    # About the shard's own means, not by sums of squares, which cancel
    # catastrophically for a column far from zero (dates in days, say).
    with np.errstate(invalid="ignore", divide="ignore"):  # a column without values has no mean
        squares = np.nansum((zx - sums / present) ** 2, axis=0)
    return rows, counts, sums, present, loss.baseline_parts(source.y, source.w), \
        np.array(float(len(x)) if source.w is None else source.w.sum()), squares


def start_model(parts: list[tuple[F64, dict[int, tuple[F64, I64]], F64, F64, F64, F64, F64]], max_bins: int,
                min_category_rows: int, categorical: np.ndarray, linear_features: I64, loss: Loss) -> Model:
    """The model before its first tree, from the shards' ``summaries``
    (one shard's for a single machine): the bins, the first raw score, the
    training means that stand in for a missing linear feature and the
    scale of each one's ridge penalty."""
    binner = Binner(max_bins, categorical, min_category_rows).fit_summaries(
        np.concatenate([p[0] for p in parts]),
        {f: merge_category_counts([p[1][f] for p in parts]) for f in np.flatnonzero(categorical).tolist()})
    with np.errstate(invalid="ignore", divide="ignore"):  # an all-missing column has no mean: 0
        z_fill = np.nan_to_num(add([p[2] for p in parts]) / add([p[3] for p in parts])) \
            if len(linear_features) else np.zeros(0)
    return Model(binner, loss.baseline_from(loss.merge_parts([p[4] for p in parts])), [], linear_features,
                 np.asarray(z_fill, dtype=np.float64), ridge_scale([(p[2], p[3], p[6]) for p in parts]))


def ridge_scale(parts: list[tuple[F64, F64, F64]]) -> F64:
    """Each linear feature's variance over the training rows that have it,
    1 where it has none, from the shards' (sums, counts, squared deviations
    from their means), merged in shard order by the pairwise update of
    Chan, Golub and LeVeque, so that a single shard (one machine's data)
    gives exactly its own squares over its count."""
    n, mean, squares = (np.zeros(len(parts[0][0])) for _ in range(3))
    with np.errstate(invalid="ignore", divide="ignore"):
        for sums, count, own in parts:
            total = n + count
            delta = np.where(count > 0, sums / count, 0.0) - mean
            squares = squares + own + np.where(total > 0, delta * delta * (n * count / total), 0.0)
            mean = np.where(total > 0, mean + delta * (count / total), 0.0)
            n = total
        variance = squares / n
    return np.where(np.isfinite(variance) & (variance > 0), variance, 1.0)


#: What a shard replies of a tree's histograms of one step: the nodes'
#: histograms as its kernels built them.
Sent = list[F64]


def add_any(parts: list[Sent]) -> list[F64]:
    """The shards' histograms of a tree, added node by node and cell by
    cell in shard order; a single shard's (or the sums already added in
    shard order elsewhere) as they are."""
    if len(parts) == 1:
        return list(parts[0])
    return [add([p[i] for p in parts]) for i in range(len(parts[0]))]


# -- reductions in shard order ---------------------------------------------------------
def halves(lo: int, hi: int) -> int:
    """Where ``add`` cuts shards ``lo`` to ``hi``: the first half takes the
    odd one, so that three shards add as ``(a + b) + c``."""
    return lo + (hi - lo + 1) // 2


def add(parts: list[Any]) -> Any:
    """Sums of the shards in shard order, pairwise: the sum of the first
    half plus the sum of the second (``halves``), down to one shard's own
    values. The order depends on the number of shards only, and a worker
    that holds a whole half can add it before it sends it
    (``_collective.allreduce_histograms``)."""
    if len(parts) == 1:
        return np.array(parts[0], dtype=np.float64, copy=True)
    mid = halves(0, len(parts))
    out = add(parts[:mid])
    out += add(parts[mid:])
    return out


def add_stats(parts: list[LeafStats]) -> LeafStats:
    g, h, hz, gram, gz = (add([p[i] for p in parts]) for i in range(5))
    lo, hi = parts[0].z_min.copy(), parts[0].z_max.copy()
    for p in parts[1:]:
        # Strict comparisons: the first shard's value wins a tie, as the
        # first row's does within one shard.
        np.copyto(lo, p.z_min, where=p.z_min < lo)
        np.copyto(hi, p.z_max, where=p.z_max > hi)
    z_sum = None if parts[0].z_sum is None else add([p.z_sum for p in parts])
    return LeafStats(g, h, hz, gram, gz, lo, hi, z_sum)


def ratio(parts: list[F64]) -> float:
    total = add(parts)
    return float(total[0] / total[1])


def local_rows(rows: I64, bounds: I64) -> list[I64]:
    """Ascending rows of all shards as each shard's own rows (shard p holds
    rows ``bounds[p]`` to ``bounds[p + 1]``)."""
    cut = np.searchsorted(rows, bounds)
    return [np.ascontiguousarray(rows[cut[p]:cut[p + 1]] - bounds[p]) for p in range(len(bounds) - 1)]


# -- adding the shards' sums -------------------------------------------------------------------
class Hosts(Protocol):
    """The shards' hosts as the boosting loop reaches them; ``call`` and
    ``collect`` return the replies in shard order: one per shard, or one
    already summed over the shards in shard order."""

    n_val: int

    def attempt(self, round: int, body: Callable[[], T]) -> T: ...

    def send(self, method: str, step: str | None, per_shard: list[Any] | None, *args: Any,
             validation: bool = False) -> Any: ...

    def collect(self, call: Any) -> list[Any]: ...

    def call(self, method: str, step: str | None, per_shard: list[Any] | None, *args: Any) -> list[Any]: ...


class _Growth:
    """One tree's growth, taken by the shards: the steps of
    ``TreeGrower.growth`` up to one that builds histograms go out in one
    message (a step that builds none needs no reply), and the shards'
    summed histograms come back to the grower."""

    def __init__(self, grower: TreeGrower, n_rows: int, root: F64 | None) -> None:
        self.steps = grower.growth(n_rows)
        self.step: Step | None = None
        self.grown: GrownTree | None = None
        self.sent: list[Step] = []
        self._advance(None)
        if root is not None:
            assert self.step is not None and self.step.build == [0] and not self.step.splits
            self._advance(([root], None))

    def _advance(self, built: Built | None) -> None:
        try:
            self.step = next(self.steps) if built is None else self.steps.send(built)
        except StopIteration as done:
            self.step, self.grown = None, done.value

    def orders(self) -> list[Step]:
        self.sent = []
        while self.step is not None:
            self.sent.append(self.step)
            if self.step.build:
                break
            self._advance(([], []))
        return self.sent

    def reply(self, counts: I64, hists: list[F64] | None) -> None:
        expected = [(s.n_left, s.n_right) for step in self.sent for s in step.splits]
        if [tuple(c) for c in counts.reshape(-1, 2).tolist()] != expected:
            raise RuntimeError("the shards' partition of a split disagrees with its histogram's row counts")
        if hists is not None and self.step is not None:
            self._advance((hists, None))


class ShardedRows:
    """``Rows`` spread over shards, each a ``LocalRows`` in a ``ShardHost``
    behind ``hosts``. Every step reaches all shards in one message per
    host; their sums are added in an order of the shards (``add``),
    so the model does not depend on where or when a shard ran, and with one
    shard it is the single machine's bit for bit. The round's trees grow in
    step: one message per tree level (or best-first split), for all of them."""

    def __init__(self, hosts: Hosts, bounds: I64, model: Model, by_feature: bool = False) -> None:
        self.hosts, self.bounds, self.model = hosts, bounds, model
        # Whether each host searches the splits of its own features only
        # (hosts that offer it); otherwise every host gets whole histograms.
        self.by_feature = by_feature and hasattr(hosts, "by_feature")
        self.owned: list[np.ndarray] | None = None
        self.n_rows = int(bounds[-1])
        self.round = 0
        self.samples: list[TreeSample] = []
        self.roots: list[F64] | None = None
        self._noise: F64 | None = None
        self.builds: list[_Growth] = []
        self.rest: list[list[Step]] = []

    def attempt(self, body: Callable[[], T]) -> T:
        self.round += 1
        return self.hosts.attempt(self.round, body)

    def begin(self, previous: list[Tree] | None, samples: list[TreeSample], build_root: bool) -> tuple[float, float | None]:
        hosts, r = self.hosts, self.round
        n_shards = len(self.bounds) - 1
        local = [[None] * n_shards if s.rows is None else local_rows(s.rows, self.bounds) for s in samples]
        per_shard = [[s._replace(rows=local[c][p]) for c, s in enumerate(samples)] for p in range(n_shards)]
        if self.by_feature:
            self.owned = hosts.by_feature([self._feature_rows(s) for s in samples])  # type: ignore[attr-defined]
        training = hosts.send("begin", f"round {r} {'begin' if samples else 'end'}", per_shard, previous,
                              build_root)
        # Both in flight at once: the validation losses need only the trees.
        validating = hosts.send("validate", f"round {r} validation", None, previous, validation=True) \
            if hosts.n_val else None
        replies = hosts.collect(training)
        val = None if validating is None else ratio(hosts.collect(validating))
        self.samples = samples
        self.roots = add_any([p[1] for p in replies]) if samples and build_root else None
        self._noise = add([p[2] for p in replies]) if samples else None
        return ratio([p[0] for p in replies]), val

    def _feature_rows(self, sample: TreeSample) -> I64:
        """Where each feature of a tree's histograms starts on their first
        axis: its slots, or its groups' for linear statistics."""
        n_bins = self.model.binner.n_bins_per_feature
        categorical = self.model.binner.categorical_mask
        if sample.columns is not None:
            n_bins, categorical = n_bins[sample.columns], categorical[sample.columns]
        if sample.linear_bins:
            return group_starts(value_groups(n_bins, categorical, sample.linear_bins))
        return slot_starts(n_bins)

    def noise(self) -> list[float]:
        assert self._noise is not None
        return [float(g / h) if h > 0 else 0.0 for g, h in self._noise]

    def grow(self, growers: list[TreeGrower]) -> list[GrownTree]:
        if self.owned is not None:
            for grower, owned in zip(growers, self.owned, strict=True):
                grower.search_only(owned, self.hosts.share)  # type: ignore[attr-defined]
        self.builds = builds = [
            _Growth(g, self.n_rows if rows is None else len(rows), None if self.roots is None else self.roots[c])
            for c, (g, (rows, *_)) in enumerate(zip(growers, self.samples, strict=True))]
        orders = [b.orders() for b in builds]
        level = 0
        while any(b.step is not None for b in builds):
            level += 1
            replies = self.hosts.call("grow", f"round {self.round} level {level}", None, orders)
            for c, b in enumerate(builds):
                b.reply(np.sum([p[c][0] for p in replies], axis=0, dtype=np.int64),
                        add_any([p[c][1] for p in replies]))
            orders = [b.orders() for b in builds]
        self.rest = orders  # the last splits, which build nothing: sent with the leaves
        return [b.grown for b in builds]  # type: ignore[misc]

    def leaf_sums(self, grown: list[GrownTree], linear: I64 | None) -> LeafSums:
        replies = self._leaves("leaves", linear)
        if linear is not None:
            return add_stats([p[1] for p in replies])
        sums = add([p[1] for p in replies])
        return sums[0], sums[1]


    def leaf_residuals(self, grown: list[GrownTree]) -> Residuals:
        # A quantile is no sum: each leaf's residuals travel, in shard order.
        replies = self._leaves("residuals")
        return [(np.concatenate([p[1][i][0] for p in replies]), np.concatenate([p[1][i][1] for p in replies]))
                for i in range(sum(g.n_leaves for g in grown))]

    def _leaves(self, method: str, *args: Any) -> list[Any]:
        """``method`` of the shards after the last splits, whose counts it checks."""
        replies = self.hosts.call(method, f"round {self.round} leaves", None, self.rest, *args)
        for c, b in enumerate(self.builds):
            b.reply(np.sum([p[0][c] for p in replies], axis=0, dtype=np.int64), None)
        return replies


# -- the shards' side -------------------------------------------------------------------
def _take(tree: TreeRows, steps: list[Step]) -> tuple[I64, list[F64]]:
    """A tree's steps on a shard's rows: the left and right rows of every
    split, and the histograms the last step builds."""
    counts: list[int] = []
    hists: list[F64] = []
    for step in steps:
        n_left, (hists, _) = tree.take(step)
        for order, nl in zip(step.splits, n_left, strict=True):
            _, start, end = tree.where[order.right]
            counts += (nl, end - start)
    return np.array(counts, dtype=np.int64), hists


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
        if all(a is b for a, b in zip(out, obj)):
            return obj
        return obj._make(out) if hasattr(obj, "_make") else type(obj)(out)  # named tuples too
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
    a caller's bug) would end the worker's process from inside its task; it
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
    """The shards that one worker holds, kept in its memory between steps.
    Every method takes one step on each of its shards, in shard order, and
    replies per shard id; ``ShardedRows`` is the other side."""

    def __init__(self, train_ids: list[int], val_ids: list[int], *sources: Source) -> None:
        sources = aligned(sources)  # moved from another worker, perhaps
        self.train_ids, self.val_ids = list(train_ids), list(val_ids)
        self._sources = dict(zip(train_ids, sources[:len(train_ids)], strict=True))
        self._val_sources = dict(zip(val_ids, sources[len(train_ids):], strict=True))
        self.rows: dict[int, LocalRows] = {}
        self.vals: dict[int, ValidationRows] = {}

    @_contained
    def setup(self, model: Model, loss: Loss, keep_routed: bool, backend: str) -> int:
        """Bins the shards; their raw scores start from ``model``'s trees,
        if it has any."""
        be = Backend(backend)
        self.rows = {p: LocalRows(be, loss, model, src.x, src.y, src.w, keep_routed=keep_routed)
                     for p, src in sorted(self._sources.items())}
        self.vals = {p: ValidationRows(be, loss, model, src.x, src.y, src.w)
                     for p, src in sorted(self._val_sources.items())}
        self._sources, self._val_sources = {}, {}  # the binned shards are all the steps read
        return len(self.rows)

    @_contained
    def begin(self, samples: dict[int, list[TreeSample]], previous: list[Tree] | None,
              build_root: bool) -> dict[int, tuple[F64, Sent | None, F64 | None]]:
        out = {}
        for p, rows in self.rows.items():
            train, _ = rows.begin_parts(previous, samples[p])
            hists = noise = None
            if samples[p]:
                noise = rows.noise_parts()
                trees = rows.plant([None] * len(samples[p]))
                if build_root:
                    hists = [t.take(Step([], [0]))[1][0][0] for t in trees]
            out[p] = (train, hists, noise)
        return out

    @_contained
    def grow(self, orders: list[list[Step]]) -> dict[int, list[tuple[I64, Sent]]]:
        out: dict[int, list[tuple[I64, Sent]]] = {}
        for p, rows in self.rows.items():
            out[p] = []
            for tree, steps in zip(rows.trees, orders, strict=True):
                out[p].append(_take(tree, steps))
        return out

    @_contained
    def leaves(self, orders: list[list[Step]], linear: I64 | None) -> dict[int, tuple[list[I64], Any]]:
        out = {}
        for p, rows in self.rows.items():
            counts = [_take(tree, steps)[0] for tree, steps in zip(rows.trees, orders, strict=True)]
            sums = rows.sums(linear)
            out[p] = (counts, sums if linear is not None else np.stack((sums[0], sums[1])))
        return out

    @_contained
    def residuals(self, orders: list[list[Step]]) -> dict[int, tuple[list[I64], Residuals]]:
        out: dict[int, tuple[list[I64], Residuals]] = {}
        for p, rows in self.rows.items():
            counts = [_take(tree, steps)[0] for tree, steps in zip(rows.trees, orders, strict=True)]
            out[p] = (counts, [(r, np.ones(len(r)) if w is None else w) for r, w in rows.residuals()])
        return out

    @_contained
    def validate(self, trees: list[Tree] | None) -> dict[int, F64]:
        return {p: val.add(trees) for p, val in self.vals.items()}
