"""The boosting loop, one for every place the rows may be.

``boost`` adds rounds of trees to a model. Each round takes the gradients
of the loss at the current raw scores, grows one tree per output with
``TreeGrower`` from their histograms, and values the leaves from their sums
(a Newton step, linear in the model's linear features where a leaf has the
rows for it). The loop decides everything that is not arithmetic over rows,
in one place: each tree's row and column sample, which leaves are linear,
the learning rate, the losses reported and when to stop.

It never reads a row. What rows answer goes through ``Rows``: ``LocalRows``
holds the rows of this process (a single machine's, or one shard's on a
cluster) and ``_shard.ShardedRows`` the rows of many shards, whose sums it
adds in shard order. A round is one ``Rows.attempt``, so that rows spread
over a cluster can take a round again after losing a worker.
"""

from __future__ import annotations

import dataclasses
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NamedTuple, Protocol, TypeVar

import numpy as np

from ._backend import F64, I64, Backend, LeafStats
from .binning import Binner
from .constraints import hold_leaves
from .growing import (BinnedData, GrowthOptions, GrownTree, RootStatistics, TreeGrower, TreeRows, grow_tree,
                      split_groups)
from .linear import constant_values, fit_leaves, leaf_order, linear_credit, linear_leaf_rows, round_leaf_stats
from .losses import Loss, weighted_quantile, weighted_sum
from .model import Model, Tree

#: Above this many rows, early_stopping="auto" holds out a validation set.
AUTO_EARLY_STOPPING_ROWS = 10_000

T = TypeVar("T")


@dataclass(frozen=True)
class BoostOptions:
    """The loop's settings, taken from an estimator's parameters."""

    learning_rate: float
    max_iter: int
    l2: float
    linear_l2: float
    subsample: float
    colsample_bytree: float
    early_stopping: bool
    n_iter_no_change: int
    tol: float
    verbose: int
    growth: GrowthOptions

    @classmethod
    def of(cls, est: Any, n_rows: int, explicit_validation: bool,
           interaction_groups: tuple[frozenset[int], ...] | None = None,
           monotonic: tuple[int, ...] | None = None) -> BoostOptions:
        early = (explicit_validation or n_rows > AUTO_EARLY_STOPPING_ROWS) if isinstance(est.early_stopping, str) \
            else bool(est.early_stopping)
        # The linear leaves' width and penalties come from the model (boost).
        growth = GrowthOptions(est.max_depth, est.max_leaf_nodes, est.min_samples_leaf, float(est.l2_regularization),
                               float(est.min_child_weight), float(est.cat_smooth), est.min_data_per_group, est.max_cat_threshold,
                               interaction_groups, int(est.linear_split_bins), 0, (), monotonic,
                               float(est.cat_penalty))
        return cls(float(est.learning_rate), est.max_iter, float(est.l2_regularization), float(est.linear_l2),
                   float(est.subsample), float(est.colsample_bytree), early, est.n_iter_no_change, float(est.tol),
                   int(est.verbose), growth)


class TreeSample(NamedTuple):
    """The rows (ascending) and columns a tree grows on, None for all; and
    with splits scored by linear children, the groups of bins per feature
    that its histograms sum the leaves' linear statistics over."""

    rows: I64 | None
    columns: I64 | None
    linear_bins: int = 0


#: The leaves' sums a round's leaf values come from: gradient and hessian
#: sums for constant leaves, ``LeafStats`` with linear features.
LeafSums = tuple[F64, F64] | LeafStats
#: Every leaf's residuals (y minus the raw score) and their weights.
Residuals = list[tuple[F64, F64 | None]]


class Rows(Protocol):
    """The training (and validation) rows and their statistics, wherever
    they lie. The loop calls, per round: ``begin``, then unless it stops
    there ``grow`` and ``leaf_sums``, all inside ``attempt``."""

    n_rows: int

    def attempt(self, body: Callable[[], T]) -> T:
        """Runs one round."""

    def begin(self, previous: list[Tree] | None, samples: list[TreeSample], build_root: bool) -> tuple[float, float | None]:
        """Adds the previous round's trees to the raw scores and returns the
        training and validation losses there (None without validation rows).
        With ``samples``, takes the gradients for a round of trees on them;
        ``build_root`` says that their roots will need histograms."""

    def noise(self) -> list[float]:
        """Per tree of the round, sum(g^2) / sum(h) over its rows (a row of
        weight w as w rows of weight 1): the scale of the gain that noise
        alone finds (``price_categories``)."""

    def grow(self, growers: list[TreeGrower]) -> list[GrownTree]:
        """Grows the round's trees, tree c from ``samples[c]``."""

    def leaf_sums(self, grown: list[GrownTree], linear: I64 | None) -> LeafSums:
        """The sums of the round's leaves, numbered across its trees; with
        ``linear`` (those leaves that fit a linear model) ``LeafStats``."""

    def leaf_residuals(self, grown: list[GrownTree]) -> Residuals:
        """The residuals of the round's leaves, numbered across its trees."""


def _print(line: str) -> None:
    print(line, file=sys.stdout, flush=True)


class _Progress:
    """One line per round, for verbose fits: on standard output, or where
    ``say`` sends it."""

    def __init__(self, verbose: int, loss_name: str, say: Callable[[str], None] = _print) -> None:
        self.on = verbose > 0
        self.loss_name = loss_name
        self.say = say

    def round(self, it: int, n_leaves: int, train: float, val: float | None, seconds: float) -> None:
        if self.on:
            v = f", validation {self.loss_name} {val:.6g}" if val is not None else ""
            self.say(f"[vardelmoss] round {it:4d}: {n_leaves:4d} leaves, train {self.loss_name} {train:.6g}{v}, "
                     f"{seconds:.3f} s")


def no_improvement(losses: list[float], n_iter_no_change: int, tol: float) -> bool:
    """True when none of the last n_iter_no_change rounds lowered the loss
    by more than tol times the loss just before them. Relative, because a
    loss scales with the target's units (squared error with their square)."""
    if len(losses) <= n_iter_no_change:
        return False
    reference = losses[-n_iter_no_change - 1]
    bar = reference - tol * abs(reference)
    return not any(v < bar for v in losses[-n_iter_no_change:])


def boost(opt: BoostOptions, loss: Loss, model: Model, rows: Rows, be: Backend,
          rng: np.random.Generator, say: Callable[[str], None] = _print) -> tuple[list[float], list[float]]:
    """Adds up to ``opt.max_iter`` rounds to ``model.trees``; returns the
    training and validation losses after each round. A verbose fit reports
    each round through ``say``."""
    binner = model.binner
    n_features = len(binner.n_bins_per_feature)
    bins = BinnedData(np.empty((n_features, 0), dtype=np.uint16), binner.n_bins_per_feature,
                      binner.categorical_mask, binner.n_bins_max, np.arange(n_features, dtype=np.int64))
    rounds = model.trees
    assert isinstance(rounds, list)  # a model in training, not one loaded from a file
    n_rows, d = rows.n_rows, len(model.linear_features)
    growth = dataclasses.replace(opt.growth, linear_dims=d,
                                 linear_l2=tuple(model.ridge_penalties(opt.linear_l2).tolist()))
    opt = dataclasses.replace(opt, growth=growth)
    # The constraint of each linear feature, under monotonic constraints.
    signs = None if growth.monotonic is None else np.asarray(growth.monotonic, np.int64)[model.linear_features]
    n_sample = max(1, int(round(opt.subsample * n_rows)))
    n_cols = max(1, int(round(opt.colsample_bytree * n_features)))
    history: tuple[list[float], list[float]] = ([], [])
    stop_on: list[float] = []
    progress = _Progress(opt.verbose, loss.name, say)
    previous: list[Tree] | None = None
    start = time.perf_counter()
    # One more turn than rounds: it only reports the losses after the last.
    for it in range(1, opt.max_iter + 2):
        samples = []
        if it <= opt.max_iter:
            for _ in range(loss.n_outputs):
                sample = None if n_sample == n_rows else np.sort(rng.choice(n_rows, n_sample, replace=False))
                keep = None if n_cols == n_features else np.sort(rng.choice(n_features, n_cols, replace=False))
                samples.append(TreeSample(sample, keep, growth.linear_split_bins if growth.scores_linear else 0))
        growers = [TreeGrower(be, bins if keep is None else bins.columns(keep), growth) for _, keep, _ in samples]

        def one_round() -> tuple[tuple[float, float | None], list[Tree] | None]:
            build_root = bool(growers) and growers[0].splittable(n_sample, 0)
            losses = rows.begin(previous, samples, build_root)
            current = losses[1] if losses[1] is not None else losses[0]
            if not samples or (it > 1 and opt.early_stopping and
                               no_improvement([*stop_on, current], opt.n_iter_no_change, opt.tol)):
                return losses, None
            if growth.cat_penalty > 0.0 and binner.categorical_mask.any():
                for g, noise in zip(growers, rows.noise(), strict=True):
                    g.price_categories(noise)
            grown = rows.grow(growers)
            if loss.leaf_quantile is not None:
                values = [weighted_quantile(r, w, loss.leaf_quantile) for r, w in rows.leaf_residuals(grown)]
                return losses, make_trees(grown, binner, np.array(values), None, opt, signs)
            linear = None
            if d:
                sizes = np.array([len(r) for g in grown for r in g.leaf_rows], dtype=np.int64)
                linear = np.flatnonzero(sizes >= linear_leaf_rows(d, opt.growth.min_samples_leaf)).astype(np.int64)
            return losses, make_trees(grown, binner, rows.leaf_sums(grown, linear), linear, opt, signs)

        (train_loss, val_loss), trees = rows.attempt(one_round)
        if it > 1:
            history[0].append(train_loss)
            if val_loss is not None:
                history[1].append(val_loss)
            progress.round(it - 1, sum(t.n_leaves for t in rounds[-1]), train_loss, val_loss,
                           time.perf_counter() - start)
            start = time.perf_counter()
        if it == 1 or opt.early_stopping:
            stop_on.append(val_loss if val_loss is not None else train_loss)
        if trees is None:
            break
        rounds.append(trees)
        previous = trees
    return history


def make_trees(grown: list[GrownTree], binner: Binner, sums: LeafSums | F64, linear: I64 | None,
               opt: BoostOptions, signs: I64 | None = None) -> list[Tree]:
    """The flat trees of one round with their leaf values, scaled by the
    learning rate, from the leaves' ``sums`` (or their values) numbered
    across the round; under monotonic constraints (``signs``: those of the
    linear features) every leaf held within its bounds."""
    lr = opt.learning_rate
    trees = [Tree.from_grown(g, binner) for g in grown]
    if isinstance(sums, np.ndarray):
        value = sums.copy()
    elif linear is not None:
        assert isinstance(sums, LeafStats)
        bounds = None if grown[0].bounds is None else np.concatenate([g.bounds for g in grown if g.bounds is not None])
        penalties = np.asarray(opt.growth.linear_l2, dtype=np.float64)
        value, weights, z_min, z_max = fit_leaves(sums, linear, opt.l2, penalties, signs, bounds)
        # In the units of the trees' split gains: the linear split search
        # scores half the objective's fall, the constant one all of it.
        credit = linear_credit(sums, linear, opt.l2, penalties, value, weights)
        credit *= 1.0 if opt.growth.scores_linear else 2.0
        weights *= lr
        z_mean = _leaf_means(grown, sums.z_sum)
    else:
        value = constant_values(sums[0], sums[1], opt.l2)
    value *= lr
    first = 0
    for tree, g in zip(trees, grown, strict=True):
        part = slice(first, first + g.n_leaves)
        first += g.n_leaves
        tree.value = np.ascontiguousarray(value[part])
        if linear is not None:
            tree.weights, tree.z_min, tree.z_max, tree.z_mean, tree.linear_gain = (
                np.ascontiguousarray(t[part]) for t in (weights, z_min, z_max, z_mean, credit))
        if g.bounds is not None:
            # The bounds are of unscaled values: scaled like the leaves, the
            # children of a constrained split still share their bound.
            hold_leaves(tree.value, tree.weights, tree.z_min, tree.z_max, g.bounds * lr)
    return trees


def _leaf_means(grown: list[GrownTree], z_sum: F64 | None) -> F64:
    """Every leaf's mean Z over its training rows, numbered across the round."""
    assert z_sum is not None
    counts = np.zeros(len(z_sum))
    first = 0
    for g in grown:
        for leaf, count in zip(g.leaf_id, g.count, strict=True):
            if leaf >= 0:
                counts[first + leaf] = count
        first += g.n_leaves
    return z_sum / counts[:, None]


def _start_raw(be: Backend, model: Model, x: F64) -> F64:
    """Raw scores of ``x`` under ``model``: its trees add up in the order and
    on the leaves training added them, so a shard rebuilt mid-fit resumes
    where training left it, bit for bit."""
    if model.trees and len(x):
        return model.raw(be, x)
    return np.tile(model.baseline[:, None], (1, len(x)))


class ValidationRows:
    """Validation rows of this process and their raw scores."""

    def __init__(self, be: Backend, loss: Loss, model: Model, x: F64, y: F64, w: F64 | None) -> None:
        self.be, self.loss, self.y, self.w = be, loss, y, w
        self.routed, self.z = model.binner.encode(x), model.embedding(x)
        self.raw = _start_raw(be, model, x)

    def add(self, trees: list[Tree] | None) -> F64:
        """Adds a round's trees; returns the loss's parts (``weighted_sum``) after them."""
        for c, tree in enumerate(trees or ()):
            self.raw[c] += tree.outputs(self.be, tree.apply(self.be, self.routed), self.z)
        return weighted_sum(self.loss.row_losses(self.raw, self.y), self.w)


class LocalRows:
    """Training rows of this process: the single machine's ``Rows``, and
    the arithmetic of one shard of a cluster (``begin_parts``, ``plant``,
    ``sums``), which leaves the reductions to the shards' driver."""

    def __init__(self, be: Backend, loss: Loss, model: Model, x: F64, y: F64, w: F64 | None,
                 validation: ValidationRows | None = None, keep_routed: bool = False) -> None:
        binner = model.binner
        self.be, self.loss, self.y, self.w, self.validation = be, loss, y, w, validation
        self.n_rows = len(x)
        self.data = BinnedData.with_codes(binner.bin(x, be), binner.n_bins_per_feature, binner.categorical_mask,
                                          binner.n_bins_max, np.arange(x.shape[1], dtype=np.int64))
        self.z = model.embedding(x)
        # Rows outside a tree's sample lie in none of its leaves' row lists:
        # with row sampling every round routes all rows anew.
        self.routed = binner.encode(x) if keep_routed else None
        self.raw = _start_raw(be, model, x)
        self.unit_hessian = loss.unit_hessian(w)
        self.grad = self.hess = np.empty((0, 0))
        self.samples: list[TreeSample] = []
        self.trees: list[TreeRows] = []
        self.leaves_of: list[tuple[I64, I64]] = []
        # Per tree of a round, the linear statistics its roots share, where
        # every root has all rows and columns.
        self.roots: dict[int, RootStatistics] = {}

    # -- the Rows interface, for a single machine ------------------------------
    def attempt(self, body: Callable[[], T]) -> T:
        return body()

    def begin(self, previous: list[Tree] | None, samples: list[TreeSample], build_root: bool) -> tuple[float, float | None]:
        train, val = self.begin_parts(previous, samples)
        return float(train[0] / train[1]), None if val is None else float(val[0] / val[1])

    def noise(self) -> list[float]:
        return [float(g / h) if h > 0 else 0.0 for g, h in self.noise_parts()]

    def grow(self, growers: list[TreeGrower]) -> list[GrownTree]:
        trees = self.plant([None if g.searches_alone else g.settings for g in growers])
        return [grow_tree(g, rows, len(sample.rows) if sample.rows is not None else self.n_rows)
                for g, rows, sample in zip(growers, trees, self.samples, strict=True)]

    def leaf_sums(self, grown: list[GrownTree], linear: I64 | None) -> LeafSums:
        return self.sums(linear, [g.leaf_rows for g in grown])

    def leaf_residuals(self, grown: list[GrownTree]) -> Residuals:
        return self.residuals([g.leaf_rows for g in grown])

    # -- a shard's steps -------------------------------------------------------
    def begin_parts(self, previous: list[Tree] | None, samples: list[TreeSample]) -> tuple[F64, F64 | None]:
        """``begin``, with the losses as their parts (``weighted_sum``),
        which the parts of other shards add to."""
        if previous:
            self._add(previous)
        train = weighted_sum(self.loss.row_losses(self.raw, self.y), self.w)
        val = None if self.validation is None else self.validation.add(previous)
        self.samples = samples
        if samples:
            self.grad, self.hess = self.loss.gradients(self.raw, self.y, self.w)
        return train, val

    def noise_parts(self) -> F64:
        """Per tree of the round, (sum(g^2 / w), sum(h)) over its rows, which
        other shards' parts add to. Dividing by the weight w makes a row of
        weight k count as k rows of weight 1 (and a weight of 0 count as no
        row), as everywhere else in training."""
        out = np.zeros((len(self.samples), 2))
        for c, sample in enumerate(self.samples):
            take = (lambda a: a) if sample.rows is None else (lambda a: a[sample.rows])
            g = take(self.grad[c])
            if self.w is None:
                out[c, 0] = np.sum(g * g)
            else:
                w = take(self.w)
                out[c, 0] = np.sum(np.divide(g * g, w, out=np.zeros(len(g)), where=w > 0))
            out[c, 1] = len(g) if self.unit_hessian else np.sum(take(self.hess[c]))
        return out

    def plant(self, settings: list[Any]) -> list[TreeRows]:
        """The roots of this round's trees, each searching its splits with
        its ``settings`` (None: the histograms only)."""
        everyone = np.arange(self.n_rows, dtype=np.int64)
        self.trees = []
        for c, ((rows, keep, linear_bins), s) in enumerate(zip(self.samples, settings, strict=True)):
            data = self.data if keep is None else self.data.columns(keep)
            linear = None
            if linear_bins:
                assert self.z is not None
                linear = (split_groups(data, linear_bins), self.z)
            root = None
            if linear is not None and rows is None and keep is None:
                root = self.roots.setdefault(c, RootStatistics())
            self.trees.append(TreeRows(self.be, data, self.grad[c], None if self.unit_hessian else self.hess[c],
                                       everyone if rows is None else rows, s, linear, root))
        return self.trees

    def sums(self, linear: I64 | None, leaf_rows: list[list[I64]] | None = None) -> LeafSums:
        """The leaves' sums of the round's trees, numbered across them
        (``leaf_rows``: per tree its leaves' rows, when known)."""
        leaf_rows = leaf_rows or [t.leaves() for t in self.trees]
        self.leaves_of = [leaf_order(r) for r in leaf_rows]
        if linear is not None:
            assert self.z is not None
            return round_leaf_stats(self.be, leaf_rows, self.z, self.grad, self.hess, linear)
        parts = [self.be.leaf_sums(rows, offsets, self.grad[c], None if self.unit_hessian else self.hess[c])
                 for c, (rows, offsets) in enumerate(self.leaves_of)]
        return np.concatenate([g for g, _ in parts]), np.concatenate([h for _, h in parts])

    def residuals(self, leaf_rows: list[list[I64]] | None = None) -> Residuals:
        """The leaves' residuals and weights (None for all ones) of the
        round's one tree, a quantile loss's."""
        leaf_rows = leaf_rows or [t.leaves() for t in self.trees]
        self.leaves_of = [leaf_order(r) for r in leaf_rows]
        y, raw, w = self.y, self.raw[0], self.w
        return [(y[rows] - raw[rows], None if w is None else w[rows]) for tree in leaf_rows for rows in tree]

    def _add(self, trees: list[Tree]) -> None:
        be, n = self.be, self.n_rows
        for c, tree in enumerate(trees):
            if self.routed is not None:
                self.raw[c] += tree.outputs(be, tree.apply(be, self.routed), self.z)
            elif tree.weights is None:
                # Without row sampling every row lies in a leaf of the tree.
                scores = be.leaf_outputs(*self.leaves_of[c], tree.value, self.raw[c])
                if len(trees) == 1:
                    self.raw = scores[None, :]  # the new scores as they are, not copied in
                else:
                    self.raw[c] = scores
            else:
                # Leaf ids as values: whole numbers, exact in float64.
                ids = be.leaf_outputs(*self.leaves_of[c], np.arange(tree.n_leaves, dtype=np.float64), np.zeros(n))
                self.raw[c] += tree.outputs(be, ids.astype(np.int64), self.z)
