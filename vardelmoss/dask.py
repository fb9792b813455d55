"""Data-parallel training on Dask: ``DaskVardelmossRegressor`` and
``DaskVardelmossClassifier``.

The rows stay where Dask holds them, and the workers train among
themselves. The driver (this process) checks the partitions, bins them from
a sample and the partitions' category counts, and starts one engine per
worker that holds training rows: one long task (``_engine``) that keeps
that worker's partitions binned (``_shard.ShardHost``) and runs the single
machine's boosting loop (``boosting.boost``) and grower over every
partition of the fit (``_shard.ShardedRows``). The engines find each other
through Dask variables, then talk over TCP connections of their own
(``_collective``); nothing passes through the driver or the scheduler until
rank 0 returns the model.

Each step (a round's start, a tree level or best-first split, the leaves,
the validation losses) runs on every engine's own partitions, then:

* histograms are reduced by feature: engine k of W owns the k-th run of
  features (about a W-th of the histograms' rows); every engine sends each
  owner those features' rows of its partitions' histograms
  (reduce-scatter), and the owner adds them in the partitions' order
  (``_shard.add``: pairwise, the first half's sum plus the second's, down
  to single partitions). An engine that holds a whole half of that order
  adds it before it sends it, so that consecutive partitions on one worker
  travel as one; a fit with more partitions than workers first moves them
  into such runs (``_consecutive``), as Dask deals them to its workers in
  turn. Every engine also gets feature 0's sums, which every split search
  reads for a node's totals. Each engine derives its larger children by
  subtraction and searches its own features; the engines all-gather their
  best splits, and every node takes the highest gain, ties going to the
  split one search over every feature would have met first. Per level an
  engine receives (W - 1) / W of one partition's histograms, plus feature
  0's, when each worker holds consecutive partitions, where the driver
  used to receive P of them. Under monotonic constraints a split's bounds
  read its feature's histogram on every engine, so there the owners'
  sums are all-gathered instead (``allreduce_histograms``) and every
  engine searches every feature;
* the small replies (row counts, loss parts, leaf sums and linear
  statistics, validation losses) are all-gathered and added in the same
  order on every engine.

Every cell is one tree of additions over the partitions wherever the
partitions live, and a feature's search reads the same cells whoever owns
it, so every engine grows the same trees, one partition gives
the single machine's model bit for bit, and a fixed partitioning gives the
same model on any cluster.

Memory: while an engine trains, the memory its process frees stays in
its heap (``_heap_kept``), because a Dask worker's glibc would otherwise map
every level's histograms anew; the last fit of a process to end gives it
back.

Failures: every exchange among the engines has a deadline
(``STEP_TIMEOUT``): a stopped, hung or cut-off worker fails the fit with a
``RuntimeError`` naming it. A worker that dies (its connections close)
starts the fit again on shards rebuilt from the partitions (Dask
recomputes any it lost), which gives the undisturbed model; a closed client
fails the fit, and its engines stop at their next round.

Needs ``dask[distributed]`` (``pip install 'vardelmoss[dask]'``); importing
``vardelmoss`` alone never imports Dask.
"""

from __future__ import annotations

import contextlib
import copy
import ctypes
import dataclasses
import inspect
import operator
import os
import sys
import threading
import time
import uuid
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np

from . import _collective, _shard
from ._backend import I64, Backend
from ._shard import ShardedRows
from ._validation import ColumnPlan, resolve_interactions
from .binning import sample_rows
from .boosting import BoostOptions, boost
from .estimators import BaseVardelmoss, VardelmossClassifier, VardelmossRegressor, _seed_sequence
from .model import Model

T = TypeVar("T")

__all__ = ["DaskVardelmossClassifier", "DaskVardelmossRegressor"]

#: How long a fit waits for the cluster to have a worker again before it
#: gives up, rather than hanging on a cluster that lost them all.
NO_WORKER_TIMEOUT = 120.0
#: How long an engine waits for a peer: to start and connect, and for its
#: part of each step (a round's start, a level's histograms, the leaves'
#: sums, the losses), before the fit gives up. A worker that is stopped,
#: hung or cut off stays in the cluster until Dask's heartbeats drop it,
#: which can take many minutes. Raise it for steps that are slow by nature
#: (very large partitions on slow workers).
STEP_TIMEOUT = 120.0
#: How often one fit may lose a worker and start again on new shards.
MAX_RESTARTS = 3
#: How long a restart waits for the scheduler to notice a worker's death.
LOST_WORKER_GRACE = 30.0
_POLL = 1.0


def _distributed() -> Any:
    try:
        import distributed
    except ImportError as exc:  # pragma: no cover - the extra is missing
        raise ImportError("vardelmoss.dask needs Dask's distributed scheduler: pip install 'vardelmoss[dask]'") \
            from exc
    return distributed


# -- collections as partitions ------------------------------------------------------
def _is_dask_array(x: Any) -> bool:
    return type(x).__module__.split(".")[0] == "dask" and hasattr(x, "chunks") and hasattr(x, "to_delayed")


def _is_dask_frame(x: Any) -> bool:
    return type(x).__module__.split(".")[0] == "dask" and hasattr(x, "npartitions") and not _is_dask_array(x)


class _Partitions:
    """A row-partitioned Dask collection as a list of delayed partitions,
    with its row counts where Dask knows them."""

    def __init__(self, x: Any, name: str) -> None:
        if _is_dask_array(x):
            if x.ndim != 2:
                raise ValueError(f"{name} must be a 2-D Dask array; got {x.ndim} dimensions")
            if x.numblocks[1] > 1:  # shards split rows only
                x = x.rechunk({1: -1})
            self.parts = list(x.to_delayed()[:, 0])
            self.futures: list[Any] | None = None
            self.rows: tuple[float, ...] | None = x.chunks[0]
            self.meta: Any = np.empty((0, x.shape[1]), dtype=x.dtype)
            self.frame = False
        elif _is_dask_frame(x) and hasattr(x, "columns"):
            self.parts = list(x.to_delayed())
            self.futures = None
            self.rows = None
            self.meta = x._meta
            self.frame = True
        else:
            raise TypeError(f"{name} must be a Dask array or a Dask DataFrame partitioned by rows; got "
                            f"{type(x).__name__} (in-memory data trains with the single-machine estimators)")

    @property
    def known_rows(self) -> bool:
        return self.rows is not None and all(np.isfinite(self.rows))

    def align(self, v: Any, name: str) -> list[Any] | None:
        """The partitions of ``v`` (one entry per row of X) matching X's."""
        if v is None:
            return None
        n = len(self.parts)
        if _is_dask_array(v) or _is_dask_frame(v):
            if _is_dask_array(v) and v.ndim == 2 and v.shape[1] == 1:
                v = v[:, 0]
            if _is_dask_array(v):
                if v.ndim != 1:
                    raise ValueError(f"{name} must be 1-D, one value per row; got {v.ndim} dimensions")
                chunks = v.chunks[0]
                if self.known_rows and all(np.isfinite(chunks)) and tuple(chunks) != tuple(self.rows or ()):
                    if sum(chunks) != sum(self.rows or ()):
                        raise ValueError(f"{name} has {int(sum(chunks))} rows but X has {int(sum(self.rows or ()))}")
                    v = v.rechunk((self.rows,))
                parts = list(v.to_delayed().ravel())
            else:
                parts = list(v.to_delayed())
            if len(parts) != n:
                raise ValueError(f"{name} has {len(parts)} partitions but X has {n}: X and {name} must be "
                                 "partitioned alike (the same number of rows in each partition)")
            return parts
        from dask import delayed

        if not self.known_rows:
            raise ValueError(f"{name} is in memory but the partition sizes of X are unknown; pass {name} as a Dask "
                             "collection partitioned like X, or compute X's chunk sizes first")
        arr = np.asarray(v)
        total = int(sum(self.rows or ()))
        if len(arr) != total:
            raise ValueError(f"{name} has {len(arr)} rows but X has {total}")
        bounds = np.concatenate(([0], np.cumsum(np.asarray(self.rows, dtype=np.int64))))
        return [delayed(arr[bounds[i]:bounds[i + 1]]) for i in range(n)]


# -- talking to the cluster ------------------------------------------------------
class _Session:
    """One fit's conversation with the cluster: named keys, and waits that
    cannot hang on a cluster that has lost its workers or its client."""

    def __init__(self, client: Any) -> None:
        self.client = client
        self.tag = uuid.uuid4().hex[:12]
        self.count = 0

    def next(self) -> int:
        self.count += 1
        return self.count

    def _closed(self, exc: BaseException) -> None:
        """Raises the closed-client failure when the client is closed: then
        whatever a call raised (a Dask error or anything from its teardown)
        comes from the closing."""
        if self.client.status != "running":
            raise RuntimeError("the Dask client was closed during the fit; no model was made") from exc

    def submit(self, name: str, fn: Callable[..., Any], *args: Any) -> Any:
        try:
            return self.client.submit(fn, *args, key=f"vardelmoss-{name}-{self.tag}-{self.next()}")
        except Exception as exc:  # a closed client, say
            self._closed(exc)
            raise _failed(exc) from exc

    def each(self, name: str, fn: Callable[..., Any], per_shard: list[tuple[Any, ...]]) -> list[Any]:
        return [self.submit(name, fn, *args) for args in per_shard]

    def reply(self, futures: list[Any]) -> list[Any]:
        return [self.submit("reply", operator.getitem, f, 1) for f in futures]

    def state(self, futures: list[Any]) -> list[Any]:
        return [self.submit("state", operator.getitem, f, 0) for f in futures]

    def workers(self) -> list[str]:
        """The scheduler's workers now; a closed client raises."""
        if self.client.status != "running":
            raise RuntimeError("the Dask client was closed during the fit; no model was made")
        try:
            return sorted(self.client.scheduler_info().get("workers", {}))
        except Exception as exc:
            self._closed(exc)
            raise _failed(exc) from exc

    def _healthy(self, since: list[float | None]) -> None:
        """Raises when waiting longer could only hang."""
        has_workers = bool(self.workers())
        now = time.perf_counter()
        if has_workers:
            since[0] = None
        elif since[0] is None:
            since[0] = now
        elif now - since[0] > NO_WORKER_TIMEOUT:
            raise RuntimeError(f"the Dask cluster has had no workers for {NO_WORKER_TIMEOUT:.0f} s; the fit was "
                               "abandoned and no model was made")

    def wait(self, futures: list[Any]) -> None:
        dist = _distributed()
        since: list[float | None] = [None]
        while True:
            try:
                dist.wait(futures, timeout=_POLL)
                return
            except (TimeoutError, dist.TimeoutError):
                self._healthy(since)
            except Exception as exc:
                self._closed(exc)
                raise _failed(exc) from exc

    def gather(self, futures: list[Any]) -> list[Any]:
        self.wait(futures)
        try:
            return list(self.client.gather(futures))
        except Exception as exc:
            self._closed(exc)
            if _is_dask_failure(exc):
                raise _failed(exc) from exc
            raise


def _is_dask_failure(exc: BaseException) -> bool:
    import asyncio
    import concurrent.futures

    module = type(exc).__module__.split(".")[0]
    return module in ("distributed", "tornado") or isinstance(
        exc, (asyncio.CancelledError, concurrent.futures.CancelledError, OSError, EOFError))


def _failed(exc: BaseException) -> RuntimeError:
    return RuntimeError(f"the Dask fit failed: {type(exc).__name__}: {exc}. No model was made: the cluster lost "
                        "data that Dask could not recompute, or the connection to it")


# -- the estimators ------------------------------------------------------------------
class _DaskMixin:
    """Fit and predict on Dask collections; everything else is the
    single-machine estimator's."""

    _local_class: type[BaseVardelmoss]
    client: Any

    def _client(self) -> Any:
        dist = _distributed()
        if self.client is not None:
            return self.client
        try:
            return dist.default_client()
        except ValueError as exc:
            raise ValueError("no Dask client: pass client=... or create a distributed.Client first") from exc

    def __sklearn_clone__(self) -> Any:
        # A client cannot be deep-copied, and a clone should train on the
        # same cluster anyway: it is shared, the other parameters copied.
        params = {k: copy.deepcopy(v) for k, v in self._local_params().items()}
        maker: Any = type(self)
        return maker(client=self.client, **params)

    def _local_params(self) -> dict[str, Any]:
        return {k: v for k, v in self.get_params().items() if k != "client"}  # type: ignore[attr-defined]

    def to_local(self) -> BaseVardelmoss:
        """The single-machine estimator with the same parameters and trees."""
        self._check_fitted()  # type: ignore[attr-defined]
        local = self._local_class(**self._local_params())
        for attr in ("_plan", "_model", "n_features_in_", "feature_names_in_", "n_iter_", "train_score_",
                     "validation_score_", "classes_"):
            if attr in vars(self):
                setattr(local, attr, getattr(self, attr))
        return local

    def save(self, path: Any) -> None:
        """Write the model file of ``to_local()``; ``vardelmoss.load`` reads it
        back as the single-machine estimator."""
        self.to_local().save(path)

    def score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        """The single-machine estimator's score, of predictions made on the
        cluster; ``y`` and ``sample_weight`` are gathered to the driver."""
        pred = np.asarray(self.predict(X))  # type: ignore[attr-defined]
        gathered = (None if a is None else np.asarray(a) for a in (y, sample_weight))
        return self._score(pred, *gathered)  # type: ignore[attr-defined]

    # -- prediction -----------------------------------------------------------------
    def predict_contributions(self, X: Any) -> Any:
        """``predict_contributions`` of every partition, as a Dask array."""
        est: Any = self
        est._check_fitted()
        k, width = est._model.n_outputs, est.n_features_in_ + 1
        return self._map(X, "predict_contributions", (width,) if k == 1 else (k, width), np.float64)

    def predict_interactions(self, X: Any) -> Any:
        """``predict_interactions`` of every partition, as a Dask array."""
        est: Any = self
        est._check_fitted()
        k, width = est._model.n_outputs, est.n_features_in_ + 1
        return self._map(X, "predict_interactions", (width, width) if k == 1 else (k, width, width), np.float64)

    def _map(self, X: Any, method: str, tail: tuple[int, ...], dtype: Any) -> Any:
        import dask.array as da
        from dask import delayed

        local = self.to_local()
        parts = _Partitions(X, "X")
        model = delayed(local, pure=True, traverse=False)
        rows = parts.rows if parts.known_rows else [np.nan] * len(parts.parts)
        blocks = [da.from_delayed(delayed(_shard.predict_block)(model, p, method), shape=(r, *tail), dtype=dtype)
                  for p, r in zip(parts.parts, rows or (), strict=True)]
        return da.concatenate(blocks, axis=0) if len(blocks) > 1 else blocks[0]

    # -- fit --------------------------------------------------------------------------
    def fit(self, X: Any, y: Any, sample_weight: Any = None, *, X_val: Any = None, y_val: Any = None,
            sample_weight_val: Any = None) -> Any:
        """Fit on row-partitioned Dask collections: X a Dask array or
        DataFrame, y, sample_weight (and X_val, y_val, sample_weight_val)
        partitioned alike."""
        est: Any = self
        est._check_params()
        if est.warm_start:
            raise ValueError("warm_start=True is not supported by the Dask estimators: fit with to_local() to add "
                             "rounds on one machine")
        for attr in [a for a in vars(self) if a.endswith("_") and not a.startswith("__")] + ["_model"]:
            self.__dict__.pop(attr, None)
        est._check_params()
        if y is None:
            raise ValueError("requires y to be passed, but the target y is None")
        if (X_val is None) != (y_val is None):
            raise ValueError("X_val and y_val must be given together")
        session = _Session(self._client())
        # Waits and Dask's helpers look for the current client, which need
        # not be the default one.
        with session.client.as_current():
            _Fit(est, session).run(X, y, sample_weight, X_val, y_val, sample_weight_val)
        return self


class _Fit:
    """One Dask fit, from partitions to the model."""

    def __init__(self, est: Any, session: _Session) -> None:
        self.est = est
        self.s = session
        self.classifier = isinstance(est, VardelmossClassifier)

    # -- the columns and the target ---------------------------------------------------
    def _plan(self, parts: _Partitions) -> ColumnPlan:
        est = self.est
        if not parts.frame:
            return ColumnPlan.learn(parts.meta, est.categorical_features)
        plan = ColumnPlan.learn(parts.meta, est.categorical_features)
        label_columns = sorted(plan.labels)
        if label_columns:
            # Categories from the union of the partitions: a category that
            # occurs in one partition only still gets its own code.
            seen = self.s.gather([self.s.submit("labels", _shard.frame_labels, p, label_columns)
                                  for p in self._x_futures(parts)])
            for f in label_columns:
                lists = [s[f] for s in seen]
                if all(lst == lists[0] for lst in lists) and str(parts.meta.dtypes.iloc[f]) == "category":
                    plan.labels[f] = lists[0]
                    continue
                union = list(dict.fromkeys(v for lst in lists for v in lst))
                try:
                    union.sort()
                except TypeError:
                    union.sort(key=repr)
                plan.labels[f] = union
        return plan

    def _compute(self, delayed_parts: list[Any]) -> list[Any]:
        try:
            return list(self.s.client.compute(delayed_parts))
        except Exception as exc:
            raise _failed(exc) from exc

    def _x_futures(self, parts: _Partitions) -> list[Any]:
        """X's partitions on the cluster, computed once for the label pass
        and the checks."""
        if parts.futures is None:
            parts.futures = self._compute(parts.parts)
        return parts.futures

    def _encoder(self, ys: list[Any]) -> Any:
        est = self.est
        encoder = est._local_class(**est._local_params())
        if self.classifier:
            labels = self.s.gather([self.s.submit("classes", _shard.target_labels, y) for y in ys])
            nonempty = [lab for lab in labels if len(lab)]
            try:
                classes = np.unique(np.concatenate(nonempty)) if nonempty else np.empty(0)
            except TypeError as exc:
                raise ValueError(f"y holds labels that cannot be sorted: {exc}") from exc
            if len(classes) < 2:
                raise ValueError(f"y must hold at least two classes; it holds {len(classes)}: {classes.tolist()}")
            encoder.classes_ = est.classes_ = classes
        return encoder

    def _prepare(self, parts: _Partitions, y: Any, w: Any, plan: ColumnPlan, encoder: Any,
                 name: str) -> tuple[list[Any], I64]:
        ys = parts.align(y, "y" if name == "training" else "y_val")
        ws = parts.align(w, "sample_weight" if name == "training" else "sample_weight_val")
        assert ys is not None
        xf, yf = self._x_futures(parts), self._compute(ys)
        wf = self._compute(ws) if ws is not None else [None] * len(xf)
        if name == "training" and self.classifier:
            encoder = self._encoder(yf)
        futures = self.s.each("prepare", _shard.prepare, [(xf[p], yf[p], wf[p], plan, encoder, name, p)
                                                          for p in range(len(xf))])
        # The checked partitions replace the raw ones, which Dask may then
        # free (and still recompute from the collection if a source is lost).
        parts.futures = None
        counts = np.array(self.s.gather(self.s.reply(futures)), dtype=np.int64)
        return self.s.state(futures), counts

    # -- the fit ------------------------------------------------------------------------
    def run(self, X: Any, y: Any, w: Any, X_val: Any, y_val: Any, w_val: Any) -> None:
        est, s = self.est, self.s
        parts = _Partitions(X, "X")
        plan = self._plan(parts)
        linear_features = est._linear_columns(plan)
        seeds = _seed_sequence(est.random_state).spawn(3)
        rng_split, rng_bins, rng_trees = (np.random.default_rng(seed) for seed in seeds)
        encoder = est._local_class(**est._local_params())
        sources, counts = self._prepare(parts, y, w, plan, encoder, "training")
        if self.classifier:
            encoder.classes_ = est.classes_
        n_rows = int(counts.sum())
        if n_rows == 0:
            raise ValueError(f"Found array with 0 sample(s) (shape=(0, {plan.n_features})) while a minimum of 1 is "
                             "required for X.")
        opts = BoostOptions.of(est, n_rows, X_val is not None, resolve_interactions(est.interaction_cst,
                                                                                    plan.n_features),
                               est._monotonic(plan))
        factors = est._class_factors(counts.sum(axis=0)) if self.classifier else None
        if factors is not None:
            sources = s.each("class weights", _shard.reweighted, [(src, factors) for src in sources])
        vals: list[Any] = []
        if X_val is not None:
            vparts = _Partitions(X_val, "X_val")
            vals, val_counts = self._prepare(vparts, y_val, w_val, plan, encoder, "validation")
            if factors is not None:
                vals = s.each("class weights", _shard.reweighted, [(v, factors) for v in vals])
            vals = [v for v, n in zip(vals, val_counts.sum(axis=1), strict=True) if n]
        elif opts.early_stopping and est.validation_fraction is not None:
            picked = _shard.validation_positions(counts, est.validation_fraction, rng_split, self.classifier)
            split = s.each("split", _shard.split_validation, [(sources[p], picked[p], self.classifier)
                                                              for p in range(len(sources))])
            sources, vals = s.state(split), s.reply(split)
            n_val = sum(len(v) for pk in picked for v in pk)
            if n_val == 0 or n_val == n_rows:
                raise ValueError(f"validation_fraction={est.validation_fraction} leaves no rows for training or "
                                 f"for validation out of {n_rows}")
            val_rows = np.array([sum(len(v) for v in pk) for pk in picked])
            vals = [v for v, n in zip(vals, val_rows, strict=True) if n]
            counts = counts.sum(axis=1, keepdims=True) - val_rows[:, None]
        # A partition without training rows adds nothing to any sum (adding
        # +0.0 is exact), so it is left out rather than sent to the kernels.
        sources = [src for src, n in zip(sources, counts.sum(axis=1), strict=True) if n]
        counts = counts[counts.sum(axis=1) > 0]
        train_rows = counts.sum(axis=1).astype(np.int64)
        n_train = int(train_rows.sum())
        bounds = np.concatenate(([0], np.cumsum(train_rows))).astype(np.int64)
        est._plan = plan
        est.n_features_in_ = plan.n_features
        if plan.names is not None:
            est.feature_names_in_ = np.array(plan.names, dtype=object)

        # The bins, the fill of missing Z and the first score, from summaries.
        loss = encoder._make_loss()
        sample = sample_rows(n_train, rng_bins)
        local_sample = _shard.local_rows(sample, bounds) if sample is not None else [None] * len(sources)
        summaries = s.gather(s.each("summaries", _shard.summaries, [
            (sources[p], local_sample[p], plan.categorical, linear_features, loss) for p in range(len(sources))]))
        weight_total = _shard.add([r[5] for r in summaries])
        if w is not None and not weight_total > 0:
            raise ValueError("sample_weight must have a positive sum; all weights of the training rows are zero")
        model = _shard.start_model(summaries, est.max_bins, est.min_data_per_group, plan.categorical, linear_features, loss)
        model, history, log = _Engines(s, sources, vals).run(dict(
            model=model, opts=opts, loss=loss, backend=est.backend, keep_routed=est.subsample < 1.0, rng=rng_trees,
            bounds=bounds, n_val=len(vals)))
        est._model = model
        est.n_iter_ = len(model.trees)
        est.train_score_ = np.array(history[0])
        est.validation_score_ = np.array(history[1])
        est.level_log_ = log


class _WorkerLost(Exception):
    """A worker that held shards is gone."""

    def __init__(self, message: str, address: str | None = None) -> None:
        super().__init__(message)
        self.address = address


@dataclass(frozen=True)
class _Job:
    """What every worker's engine of one fit gets alike."""

    tag: str
    names: list[str]  # the workers' Dask addresses, by rank
    model: Model
    opts: BoostOptions
    loss: Any
    backend: str
    keep_routed: bool
    rng: np.random.Generator
    bounds: I64
    n_val: int
    timeout: float


def _listen_host(address: str) -> str:
    if address.startswith("inproc://"):
        return "127.0.0.1"
    from distributed.comm import get_address_host

    return get_address_host(address)


#: glibc's mallopt parameters (malloc.h) and its defaults for them.
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
_GLIBC_DEFAULT_THRESHOLD = 128 * 1024
#: Engines of this process in a fit, and the lock that counts them.
_heap_users = 0
_heap_lock = threading.Lock()


def _glibc_threshold(name: str) -> int:
    """A malloc threshold as the process was started with it (glibc reads
    these variables once, at start)."""
    try:
        return int(os.environ.get(name, _GLIBC_DEFAULT_THRESHOLD))
    except ValueError:
        return _GLIBC_DEFAULT_THRESHOLD


@contextlib.contextmanager
def _heap_kept() -> Iterator[None]:
    """Keeps the memory an engine frees in its heap while any engine of
    this process trains, and gives it back after the last. Dask's nanny
    starts workers with ``MALLOC_TRIM_THRESHOLD_`` set low (65536), which
    also fixes glibc's mmap threshold at 128 KB: every histogram of a level
    is then mapped anew and faults on each of its pages: half of a
    linear-leaf fit's time on 2 workers, a sixth of a constant-leaf one's.
    Where the C library is not glibc nothing changes."""
    global _heap_users
    try:
        libc = ctypes.CDLL(None)
        mallopt, trim = libc.mallopt, libc.malloc_trim
    except (OSError, AttributeError, TypeError):  # pragma: no cover - not glibc (Windows: no CDLL(None))
        yield
        return
    with _heap_lock:
        _heap_users += 1
        if _heap_users == 1:
            # 32 MB is the largest mmap threshold glibc takes.
            mallopt(_M_MMAP_THRESHOLD, 32 << 20)
            mallopt(_M_TRIM_THRESHOLD, 1 << 30)
    try:
        yield
    finally:
        with _heap_lock:
            _heap_users -= 1
            if _heap_users == 0:
                mallopt(_M_MMAP_THRESHOLD, _glibc_threshold("MALLOC_MMAP_THRESHOLD_"))
                mallopt(_M_TRIM_THRESHOLD, _glibc_threshold("MALLOC_TRIM_THRESHOLD_"))
                trim(0)


def _engine(job: _Job, rank: int, train_ids: list[int], val_ids: list[int], *sources: Any) -> Any:
    """One worker's part of a fit: the whole boosting loop on the shards it
    holds, its sums combined with its peers' over direct connections
    (``_collective``). Every engine grows the same trees; rank 0 returns
    them. Runs as one long task, seceded from the worker's thread pool so
    that it never keeps a thread the worker needs for other work."""
    dist = _distributed()
    started = time.perf_counter()
    worker = dist.get_worker()
    key = worker.get_current_task()
    dist.secede()
    size = len(job.names)

    def wanted() -> bool:
        # The driver's future released (a fit given up, a client closed)
        # cancels the task on this worker; a running task sees it here.
        try:
            task = worker.state.tasks.get(key)
        except AttributeError:  # pragma: no cover - another Dask's worker state
            return True
        return task is not None and task.state not in ("cancelled", "released", "forgotten")

    listener, address = _collective.listen(_listen_host(worker.address)) if size > 1 else (None, "")
    mesh = None
    try:
        if size > 1:
            client = dist.get_client()
            dist.Variable(f"vardelmoss-mesh-{job.tag}-{rank}", client=client).set(address)
            addresses = []
            for r in range(size):
                try:
                    addresses.append(dist.Variable(f"vardelmoss-mesh-{job.tag}-{r}", client=client)
                                     .get(timeout=job.timeout))
                except (TimeoutError, dist.TimeoutError) as exc:
                    raise _collective.PeerTimeout(f"{job.names[r]} did not start its part of the fit within "
                                                  f"{job.timeout:g} s", job.names[r]) from exc
        else:
            addresses = [address]
        mesh = _collective.connect(rank, addresses, listener, job.tag.encode(), job.timeout,
                                   job.names)
        if listener is not None:
            listener.close()  # every peer is in; no one else gets to knock
            listener = None
        if size > 1:
            # A peer may dial this one before it has read every address, so
            # the addresses go only once every peer has answered once.
            mesh.allgather(None)
            dist.Variable(f"vardelmoss-mesh-{job.tag}-{rank}", client=client).delete()
        connected = time.perf_counter()
        with _heap_kept():
            host = _shard.ShardHost(train_ids, val_ids, *sources)
            host.setup(job.model, job.loss, job.keep_routed, job.backend)
            hosts = _collective.MeshHosts(mesh, host, len(job.bounds) - 1, job.n_val, wanted)
            hosts.note("fit setup connect", connected - started, waited=True)
            hosts.note("fit setup shards", time.perf_counter() - connected)
            # Every engine grows the same trees: the first reports them, as
            # events that the driver prints (``_Progress``).
            opts = job.opts if rank == 0 else dataclasses.replace(job.opts, verbose=0)
            # Under monotonic constraints a split's bounds read its feature's
            # whole histogram on every engine, so each gets whole histograms.
            rows = ShardedRows(hosts, job.bounds, job.model, by_feature=opts.growth.monotonic is None)
            history = boost(opts, job.loss, job.model, rows, Backend(job.backend),
                            job.rng, say=lambda line: worker.log_event(_progress_topic(job.tag), line))
        if rank == 0 and opts.verbose:
            worker.log_event(_progress_topic(job.tag), None)  # the last line went before this
        return (job.model, history, hosts.log) if rank == 0 else (None, None, hosts.log)
    finally:
        if mesh is not None:
            mesh.close()
        if listener is not None:
            listener.close()


def _consecutive(held: list[list[str]], engines: list[str]) -> dict[str, list[int]] | None:
    """Training partitions in runs of consecutive ids, one run per engine,
    each run on the engine that holds most of it; None where the
    partitions already lie so (each engine then sends one sum per level
    and owner, ``_collective.reduce_by_feature``). Dask deals a
    collection's partitions to its workers in turn, and moving them once,
    when the fit starts, costs less than sending each partition's
    histograms on its own at every level."""
    n = len(held)
    where = {p: ws[0] for p, ws in enumerate(held)}
    own = {w: {p for p in range(n) if where[p] == w} for w in engines}
    if sum(len(_collective.whole_halves(0, n, ps)) for ps in own.values()) <= len(engines):
        return None
    free = list(engines)
    out: dict[str, list[int]] = {}
    for a, b in _runs(0, n, len(engines)):
        run = list(range(a, b))
        best = max(free, key=lambda w: (sum(w in held[p] for p in run), -free.index(w)))
        free.remove(best)
        out[best] = run
    return out


def _runs(lo: int, hi: int, k: int) -> list[tuple[int, int]]:
    """Partitions ``lo`` to ``hi`` cut into ``k`` runs at the halves of
    their order of addition (``_shard.halves``), each half getting engines
    for its share of the partitions: every run then adds up before it
    travels."""
    if k <= 1:
        return [(lo, hi)]
    mid = _shard.halves(lo, hi)
    left = min(max(round(k * (mid - lo) / (hi - lo)), 1), k - 1)
    return _runs(lo, mid, left) + _runs(mid, hi, k - left)


def _progress_topic(tag: str) -> str:
    return f"vardelmoss-progress-{tag}"


class _Progress:
    """A verbose fit's lines from its first engine, printed by the driver
    as they come; ``finish`` waits briefly for the last of them, which may
    arrive after the model."""

    def __init__(self, client: Any, tag: str, verbose: bool) -> None:
        self.client, self.topic = client, _progress_topic(tag)
        self.done = threading.Event()
        self.on = verbose
        if verbose:
            client.subscribe_topic(self.topic, self._line)

    def _line(self, event: Any) -> None:
        _, line = event
        if line is None:
            self.done.set()
        else:
            print(line, file=sys.stdout, flush=True)

    def finish(self, ended: bool) -> None:
        if not self.on:
            return
        if ended:
            self.done.wait(timeout=5.0)
        if self.client.status == "running":
            self.client.unsubscribe_topic(self.topic)


class _Engines:
    """The fit's engines: one per worker that holds training rows, started
    together and watched until rank 0 returns the model. A worker lost
    mid-fit starts the fit again on shards rebuilt from the partitions
    (Dask recomputes any it lost); the sums are added in the partitions' order
    wherever the partitions live, so the model is the undisturbed one."""

    def __init__(self, session: _Session, sources: list[Any], vals: list[Any]) -> None:
        self.s = session
        self.sources, self.vals = sources, vals

    def run(self, job: dict[str, Any]) -> tuple[Model, tuple[list[float], list[float]], list[dict[str, Any]]]:
        lost: str | None = None
        for attempt in range(MAX_RESTARTS + 1):
            try:
                return self._once(job, lost)
            except _WorkerLost as exc:
                self.s.workers()  # a closed client is no lost worker
                if attempt == MAX_RESTARTS:
                    raise RuntimeError(f"the Dask fit lost a worker {attempt + 1} times; no model was made "
                                       f"({exc})") from exc
                warnings.warn(f"a Dask worker holding training rows was lost ({exc}); the fit starts again on "
                              "shards rebuilt from the data", RuntimeWarning, stacklevel=5)
                lost = exc.address
        raise AssertionError("unreachable")  # pragma: no cover

    def _placement(self, lost: str | None) -> list[tuple[str, list[int], list[int]]]:
        """Each engine's worker and partitions: the training partitions
        where they are (Dask recomputes any it lost), or moved into runs of
        consecutive partitions (``_consecutive``); validation partitions
        with an engine's, preferring one on their own worker."""
        s = self.s
        try:
            deadline = time.perf_counter() + LOST_WORKER_GRACE
            while lost is not None and lost in s.workers() and time.perf_counter() < deadline:
                time.sleep(0.05)
            s.wait(self.sources + self.vals)
            who = s.client.who_has(self.sources + self.vals)
            workers = [w for w in s.workers() if w != lost]
        except _WorkerLost:
            raise
        except Exception as exc:
            if _is_dask_failure(exc):
                raise _WorkerLost(str(exc)) from exc
            raise
        if not workers:
            raise _WorkerLost("no worker is left")
        held = [[w for w in who.get(f.key, ()) if w in workers] or [workers[p % len(workers)]]
                for p, f in enumerate(self.sources)]
        groups: dict[str, tuple[list[int], list[int]]] = {}
        for p, where in enumerate(held):
            groups.setdefault(where[0], ([], []))[0].append(p)
        runs = _consecutive(held, sorted(groups))
        if runs is not None:
            groups = {w: (train, []) for w, train in runs.items()}
        engines = sorted(groups)
        for p, f in enumerate(self.vals):
            where = [w for w in who.get(f.key, ()) if w in groups] or [engines[p % len(engines)]]
            groups[where[0]][1].append(p)
        return [(w, *groups[w]) for w in engines]

    def _once(self, fields: dict[str, Any], lost: str | None) -> Any:
        s = self.s
        placement = self._placement(lost)
        names = [w for w, _, _ in placement]
        job = _Job(tag=uuid.uuid4().hex[:16], names=names, timeout=STEP_TIMEOUT, **fields)
        progress = _Progress(s.client, job.tag, job.opts.verbose > 0)
        futures: list[Any] = []
        ended = False
        try:
            try:
                for rank, (address, train, val) in enumerate(placement):
                    args = [self.sources[p] for p in train] + [self.vals[p] for p in val]
                    futures.append(s.client.submit(_engine, job, rank, train, val, *args, workers=[address],
                                                   allow_other_workers=False, pure=False,
                                                   key=f"vardelmoss-engine-{s.tag}-{s.next()}"))
            except Exception as exc:
                s._closed(exc)
                raise _failed(exc) from exc
            out = self._watch(futures, names)
            ended = True
            return out
        finally:
            progress.finish(ended)
            # A closed client's futures are gone already (and cancelling
            # through it would wait for ever).
            if s.client.status == "running":
                try:
                    s.client.cancel(futures)
                except Exception:  # pragma: no cover - closing just now
                    pass

    def _watch(self, futures: list[Any], names: list[str]) -> Any:
        """Rank 0's reply, or the first failure among the engines: a lost
        worker as ``_WorkerLost``; an engine's own error as it is."""
        s = self.s
        dist = _distributed()
        since: list[float | None] = [None]
        while True:
            failed = [r for r, f in enumerate(futures) if f.status not in ("finished", "pending")]
            if failed:
                self._raise(futures, failed[0], names)
            pending = [f for f in futures if f.status == "pending"]
            if not pending:
                break
            try:
                dist.wait(pending, timeout=_POLL, return_when="FIRST_COMPLETED")
            except (TimeoutError, dist.TimeoutError):
                s._healthy(since)
            except Exception as exc:
                s._closed(exc)
                raise _failed(exc) from exc
        try:
            replies = s.client.gather(futures)
        except Exception as exc:
            s._closed(exc)
            raise _WorkerLost(f"{type(exc).__name__}: {exc}") from exc
        model, history, _ = replies[0]
        log = [entry for _, _, part in replies for entry in part]
        return model, history, log

    def _raise(self, futures: list[Any], rank: int, names: list[str]) -> None:
        failure = self._failure(futures, rank, names)
        if isinstance(failure, _collective.PeerLost) and failure.address in names:
            # The peer may have failed first for a reason of its own (a
            # deadline, a kernel's refusal): that one is the news.
            peer = futures[names.index(failure.address)]
            deadline = time.perf_counter() + 5.0
            while peer.status == "pending" and time.perf_counter() < deadline:
                time.sleep(0.05)
            if peer.status == "error":
                first = self._failure(futures, names.index(failure.address), names)
                if not isinstance(first, _collective.PeerLost):
                    failure = first
        if isinstance(failure, _collective.PeerTimeout):
            raise RuntimeError(
                f"the Dask worker {failure} (vardelmoss.dask.STEP_TIMEOUT): it may be stopped, hung or cut off "
                "from its peers; the fit was abandoned and no model was made") from failure
        if isinstance(failure, _collective.PeerLost):
            raise _WorkerLost(str(failure), failure.address) from failure
        raise failure

    def _failure(self, futures: list[Any], rank: int, names: list[str]) -> BaseException:
        f = futures[rank]
        try:
            exc = f.exception(timeout=_POLL) if f.status == "error" else None
        except Exception as e:
            exc = e
        if exc is None or _is_dask_failure(exc):
            self.s.workers()  # a closed client raises its own failure
            return _WorkerLost(f"{names[rank]}: {type(exc).__name__ if exc else f.status}", names[rank])
        return exc


def _init_with_client(local: type[BaseVardelmoss]) -> Callable[..., None]:
    """An ``__init__`` that takes ``local``'s parameters and ``client``, and
    says so in its signature (which get_params reads)."""

    def __init__(self: Any, *, client: Any = None, **params: Any) -> None:
        local.__init__(self, **params)
        self.client = client

    sig = inspect.signature(local.__init__)
    client = inspect.Parameter("client", inspect.Parameter.KEYWORD_ONLY, default=None)
    __init__.__signature__ = sig.replace(parameters=[*sig.parameters.values(), client])  # type: ignore[attr-defined]
    return __init__


_CLIENT = """    client : distributed.Client or None, default=None
        The cluster to train on; the current client when None.
"""


def _dask_doc(local: type[BaseVardelmoss], summary: str) -> str:
    """The single-machine estimator's parameters and attributes, and ``client``."""
    doc = local.__doc__ or ""
    params, attributes = doc.index("\n    Parameters\n"), doc.index("\n    Attributes\n")
    return summary + doc[params:attributes] + _CLIENT + doc[attributes:]


class DaskVardelmossRegressor(_DaskMixin, VardelmossRegressor):
    __doc__ = _dask_doc(VardelmossRegressor, """``VardelmossRegressor`` trained on a Dask cluster.

    The rows stay on the workers that hold them. The model is the one a
    single machine grows from the same rows: bit for bit from one
    partition, and to rounding from several. ``predict`` returns a Dask
    array; ``to_local()`` the single-machine estimator with the same trees.
""")

    _local_class = VardelmossRegressor

    __init__ = _init_with_client(VardelmossRegressor)

    def predict(self, X: Any, *, raw_score: bool = False) -> Any:  # type: ignore[override]
        return self._map(X, "_raw_score" if raw_score else "predict", (), np.float64)


class DaskVardelmossClassifier(_DaskMixin, VardelmossClassifier):
    __doc__ = _dask_doc(VardelmossClassifier, """``VardelmossClassifier`` trained on a Dask cluster.

    The rows stay on the workers that hold them. The model is the one a
    single machine grows from the same rows: bit for bit from one
    partition, and to rounding from several. ``predict`` and
    ``predict_proba`` return Dask arrays; ``to_local()`` the single-machine
    estimator with the same trees.
""")

    _local_class = VardelmossClassifier

    __init__ = _init_with_client(VardelmossClassifier)

    def predict(self, X: Any) -> Any:  # type: ignore[override]
        self._check_fitted()
        return self._map(X, "predict", (), self.classes_.dtype)

    def predict_proba(self, X: Any) -> Any:  # type: ignore[override]
        self._check_fitted()
        return self._map(X, "predict_proba", (len(self.classes_),), np.float64)

    def decision_function(self, X: Any) -> Any:  # type: ignore[override]
        self._check_fitted()
        k = len(self.classes_)
        return self._map(X, "decision_function", (k,) if k > 2 else (), np.float64)
