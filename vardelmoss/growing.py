"""Growing one tree on binned data.

With ``max_leaf_nodes`` the grower keeps a heap of splittable nodes, each
with its best split already found, and always splits the node of highest
gain next (best-first growth) until the tree has that many leaves. Without
it, the tree grows level by level until ``max_depth`` or
``min_samples_leaf`` stops it, each level's routing, histograms and split
searches a kernel call apiece.

``Nodes`` is the bookkeeping of the flat tree, ``TreeGrower`` decides the
order of growth, and every piece of arithmetic is a kernel call through the
``Backend``. A node's histogram is built only for the smaller child; the
larger one is its parent's minus the smaller, in the parent's buffer.

On rows of this process, a tree without constraints is grown by the native
back end in one call (``grow_at_once``, or ``grow_linear_at_once`` where its
splits are scored with linear children, once its root's statistics are
built here): the loop of ``TreeGrower.growth`` and ``TreeRows.take``
compiled, calling the same kernels on the same rows in the same order, so
it grows the same tree without a return to Python per level (about a third
of a small fit's time went there). ``TreeGrower`` stays the one description
of growth: the NumPy back end, constrained trees and the shards of a
cluster take its steps.
"""

from __future__ import annotations

import dataclasses
import heapq
from collections.abc import Callable, Generator, Sized
from dataclasses import dataclass, field
from typing import Any, NamedTuple, overload

import numpy as np

from ._backend import F64, I64, U8, U16, Backend, Bools, Split, SplitRule, SplitSettings, slot_starts
from .constraints import UNBOUNDED, split_bounds
from .linear import linear_leaf_rows
from .linear_splits import LINEAR_PRICE_SHARE, LinearScoring, SplitGroups, to_split


@dataclass(frozen=True)
class GrowthOptions:
    max_depth: int | None
    max_leaf_nodes: int | None
    min_samples_leaf: int
    l2: float
    min_hessian: float
    cat_smooth: float
    min_data_per_group: int
    max_cat_threshold: int
    #: Interaction constraints: groups of columns (of the full data set);
    #: a node splits only on columns of the groups that hold every column
    #: split on above it. None: no constraint.
    interaction_groups: tuple[frozenset[int], ...] | None = None
    #: Splits scored with linear children (``linear_splits``): the groups
    #: of bins per feature (0 scores constant children), the leaves' number
    #: of linear features and the ridge penalty of each.
    linear_split_bins: int = 0
    linear_dims: int = 0
    linear_l2: tuple[float, ...] = ()
    #: Monotonic constraints: per column of the full data set -1, 0 or +1.
    #: None: no constraint.
    monotonic: tuple[int, ...] | None = None
    #: A categorical split's price per category it sorts past two, in units
    #: of the gradients' noise (``TreeGrower.price_categories``).
    cat_penalty: float = 0.0

    @property
    def scores_linear(self) -> bool:
        # Under monotonic constraints splits are scored with constant
        # children, whose order the search can test.
        return self.linear_split_bins > 0 and self.linear_dims > 0 and self.monotonic is None


@dataclass
class BinnedData:
    """The training codes a tree is grown on: feature-major ``binned`` with
    its bins, and ``features``, the column of the full data set of each of
    its rows (a subset when columns are subsampled). ``codes``, when given,
    holds the same codes row-major (uint8, or uint16 where a categorical
    feature has more than 255 codes), from which histograms are
    built: a deep node's rows lie scattered over the matrix, and there a row
    costs one cache line of codes instead of one per feature."""

    binned: U16
    n_bins_per_feature: I64
    categorical_mask: Bools
    n_bins_max: int
    features: I64
    codes: U8 | U16 | None = None

    @classmethod
    def with_codes(cls, binned: U16, n_bins_per_feature: I64, categorical_mask: Bools, n_bins_max: int,
                   features: I64) -> BinnedData:
        # Every code is below n_bins_max: one byte holds them unless a
        # categorical feature has more than 255 categories.
        codes: U8 | U16 = np.ascontiguousarray(binned.T, dtype=np.uint8) if n_bins_max <= 256 else \
            np.ascontiguousarray(binned.T)
        return cls(binned, n_bins_per_feature, categorical_mask, n_bins_max, features, codes)

    def columns(self, keep: I64) -> BinnedData:
        return BinnedData(np.ascontiguousarray(self.binned[keep]), self.n_bins_per_feature[keep],
                          self.categorical_mask[keep], self.n_bins_max, self.features[keep],
                          None if self.codes is None else np.ascontiguousarray(self.codes[:, keep]))  # type: ignore[arg-type]


@dataclass
class GrownTree:
    """A tree in bin space. Per node: the split ``feature`` (a column of the
    full data set, -1 for leaves), the threshold ``bin`` of a numeric split,
    the ``left_codes`` of a categorical one, the side its missing values
    take (``missing_left``), its ``gain`` and ``leaf_id`` (-1 for internal
    nodes); per leaf, in leaf-id order, its training rows."""

    feature: list[int] = field(default_factory=list)
    bin: list[int] = field(default_factory=list)
    left_codes: list[I64 | None] = field(default_factory=list)
    missing_left: list[bool] = field(default_factory=list)
    gain: list[float] = field(default_factory=list)
    left: list[int] = field(default_factory=list)
    right: list[int] = field(default_factory=list)
    leaf_id: list[int] = field(default_factory=list)
    #: Per node, its training rows (of the tree's sample).
    count: list[int] = field(default_factory=list)
    leaf_rows: list[I64] = field(default_factory=list)
    #: Under monotonic constraints, each leaf's value bounds (n_leaves, 2).
    bounds: F64 | None = None

    @property
    def n_leaves(self) -> int:
        return len(self.leaf_rows)


class Nodes:
    """Bookkeeping of the flat tree while it grows."""

    def __init__(self) -> None:
        self.tree = GrownTree()
        # A leaf's rows, as a range of their number: the rows themselves
        # are the caller's (in this process, or on the shards of a cluster).
        self.rows: list[Any] = []
        self.depth: list[int] = []

    def add(self, rows: Sized, depth: int) -> int:
        t = self.tree
        t.feature.append(-1)
        t.bin.append(-1)
        t.left_codes.append(None)
        t.missing_left.append(True)
        t.gain.append(0.0)
        t.left.append(-1)
        t.right.append(-1)
        t.leaf_id.append(-1)
        t.count.append(len(rows))
        self.rows.append(rows)
        self.depth.append(depth)
        return len(t.feature) - 1

    def split(self, node: int, feature: int, rule: SplitRule, gain: float, n_left: int,
              n_right: int) -> tuple[int, int]:
        """Records a node's split on ``feature`` (a column of the full data
        set) and adds its two children, of ``n_left`` and ``n_right`` rows;
        returns their ids."""
        t = self.tree
        left = len(t.feature)
        t.feature[node], t.bin[node], t.left_codes[node], t.gain[node] = feature, rule.bin, rule.left_codes, gain
        t.missing_left[node] = rule.missing_left
        t.left[node], t.right[node] = left, left + 1
        t.feature += (-1, -1)
        t.bin += (-1, -1)
        t.left_codes += (None, None)
        t.missing_left += (True, True)
        t.gain += (0.0, 0.0)
        t.left += (-1, -1)
        t.right += (-1, -1)
        t.leaf_id += (-1, -1)
        t.count += (n_left, n_right)
        self.rows[node] = None  # only leaves keep their rows
        self.rows += (range(n_left), range(n_right))
        depth = self.depth[node] + 1
        self.depth += (depth, depth)
        return left, left + 1

    def finish(self) -> GrownTree:
        """Numbers the leaves in node order and hands over their rows."""
        t = self.tree
        for node, rows in enumerate(self.rows):
            if t.left[node] < 0:
                assert rows is not None
                t.leaf_id[node] = len(t.leaf_rows)
                t.leaf_rows.append(rows)
        return t


class SplitOrder(NamedTuple):
    """A split as the rows take it: route ``node``'s rows by ``rule`` to its
    children ``left`` and ``right``, which must receive ``n_left`` and
    ``n_right`` of them."""

    node: int
    rule: SplitRule
    left: int
    right: int
    n_left: int
    n_right: int


class Step(NamedTuple):
    """One request of the grower to the rows it grows on: carry out
    ``splits``, then build the histograms (and search the best splits) of
    the nodes in ``build``."""

    splits: list[SplitOrder]
    build: list[int]


#: What the rows answer a step: the histograms of its ``build`` nodes, and
#: their best splits where the rows searched them with the histograms.
Built = tuple[list[F64], "list[Split | None] | None"]


class TreeGrower:
    """Grows a tree: decides which nodes to split, in what order, and which
    histograms to build. It never sees a row: ``growth`` is a generator of
    the steps that the rows must take, whether they lie in this process
    (``TreeRows``, ``grow_tree``) or on the shards of a cluster (the Dask
    driver). ``data`` gives the bins only; its rows are never read."""

    def __init__(self, backend: Backend, data: BinnedData, options: GrowthOptions) -> None:
        self.be = backend
        self.data = data
        self.opt = options
        # As Python ints: read once per split, where a NumPy scalar would cost more.
        self._missing_bin = data.n_bins_per_feature.tolist()
        self._slot_start = slot_starts(data.n_bins_per_feature).tolist()
        self._column = data.features.tolist()
        self.settings = SplitSettings(data.n_bins_per_feature, options.min_samples_leaf, options.l2,
                                      options.min_hessian, data.categorical_mask, options.cat_smooth, options.min_data_per_group,
                                      options.max_cat_threshold)
        self._allowed_cache: dict[frozenset[int], SplitSettings] = {}
        # Where the splits are searched by the features' owners: the
        # features searched here, and how every searcher's winners meet.
        self._owned: Bools | None = None
        self._share: Callable[[list[Split | None]], list[list[Split | None]]] | None = None
        # The constraint of each feature of the data, under monotonic constraints.
        self.signs = None if options.monotonic is None else \
            np.asarray(options.monotonic, dtype=np.int64)[data.features]
        self.linear = None if not options.scores_linear else LinearScoring(
            split_groups(data, options.linear_split_bins), options.linear_dims, options.l2,
            np.asarray(options.linear_l2, dtype=np.float64),
            linear_leaf_rows(options.linear_dims, options.min_samples_leaf), options.cat_smooth)

    def splittable(self, n_rows: int, depth: int) -> bool:
        max_depth = self.opt.max_depth
        return (max_depth is None or depth < max_depth) and n_rows >= 2 * max(self.opt.min_samples_leaf, 1)

    @property
    def searches_alone(self) -> bool:
        """True when its rows must not search splits with the histograms:
        every node may then have its own allowed columns, or its splits be
        scored with linear children."""
        return self.opt.interaction_groups is not None or self.linear is not None or self.signs is not None

    def best_splits(self, hists: list[F64], paths: list[frozenset[int]],
                    bounds: list[tuple[float, float]] | None = None) -> list[Split | None]:
        """The best split of each node, given the columns split on above it
        and, under monotonic constraints, its value bounds."""
        if self.linear is not None:
            return self._linear_splits(hists, paths)
        if self.signs is not None:
            assert bounds is not None
            lower, upper = np.array(bounds, dtype=np.float64).reshape(-1, 2).T.copy()
            if self.opt.interaction_groups is None:
                return self.be.find_constrained_splits(hists, lower, upper, self.signs, self.settings)
            return [self.be.find_constrained_splits([h], lower[i:i + 1], upper[i:i + 1], self.signs,
                                                    self._allowed(p))[0]
                    for i, (h, p) in enumerate(zip(hists, paths, strict=True))]
        if self.opt.interaction_groups is None:
            return self.be.find_best_splits(hists, self.settings)
        return [self.be.find_best_splits([h], self._allowed(p))[0] for h, p in zip(hists, paths, strict=True)]

    @overload
    def _linear_splits(self, hists: list[F64], paths: list[frozenset[int]]) -> list[Split | None]: ...

    @overload
    def _linear_splits(self, hists: list[F64], paths: list[frozenset[int]],
                       parents: list[F64], keep: bool) -> tuple[list[Split | None], list[F64 | None]]: ...

    def _linear_splits(self, hists: list[F64], paths: list[frozenset[int]],
                       parents: list[F64] | None = None, keep: bool = True) -> Any:
        """The best splits of nodes whose histograms are ``hists``, or, given
        their ``parents``, of their siblings (``parents[i] - hists[i]``),
        with those siblings' histograms (None unless ``keep``)."""
        lin, s = self.linear, self.settings
        assert lin is not None
        settings = [s if self.opt.interaction_groups is None else self._allowed(p) for p in paths]
        allowed = np.stack([(t.n_bins_per_feature > 1) & (True if t.allowed is None else t.allowed)
                            for t in settings]) if settings else \
            np.zeros((0, len(s.n_bins_per_feature)), dtype=np.bool_)
        rest = (lin.groups.starts, lin.groups.categorical, allowed, lin.d, s.min_samples_leaf, s.min_hessian, lin.l2,
                lin.linear_l2, lin.min_linear_rows, lin.cat_smooth, LINEAR_PRICE_SHARE * s.category_cost)
        if parents is None:
            return [to_split(f, lin.groups) for f in self.be.find_linear_splits(hists, *rest)]
        found, siblings = self.be.find_linear_splits_of_difference(parents, hists, *rest, keep)
        return [to_split(f, lin.groups) for f in found], siblings if keep else [None] * len(found)

    def search_only(self, owned: Bools, share: Callable[[list[Split | None]], list[list[Split | None]]]) -> None:
        """Searches the ``owned`` features alone, whose histograms are all
        this process sums (the others' are +0.0); ``share`` gives every
        searcher's best splits of the same nodes, by searcher, and each
        node takes the best of them: the split one search over every
        feature would find."""
        self._owned = np.asarray(owned, dtype=np.bool_)
        self._share = share
        allowed = self.settings.allowed
        self.settings = dataclasses.replace(self.settings,
                                            allowed=self._owned if allowed is None else allowed & self._owned)
        self._allowed_cache.clear()

    def _settle(self, *found: list[Split | None]) -> tuple[list[Split | None], ...]:
        """The splits every searcher found for the same nodes, settled: the
        highest gain wins, and a tie goes to the split one search would
        have met first (constant children: every numeric feature in order,
        then every categorical one; linear children: features in order)."""
        if self._share is None:
            return found
        flat = [s for splits in found for s in splits]
        theirs = self._share(flat)
        categorical = self.data.categorical_mask.tolist()
        staged = self.linear is None

        def first(s: Split) -> tuple[int, int]:
            return (int(categorical[s.feature]) if staged else 0, s.feature)

        settled: list[Split | None] = []
        for candidates in zip(*theirs, strict=True):
            best = None
            for s in candidates:
                if s is not None and (best is None or s.gain > best.gain or
                                      (s.gain == best.gain and first(s) < first(best))):
                    best = s
            settled.append(best)
        out, at = [], 0
        for splits in found:
            out.append(settled[at:at + len(splits)])
            at += len(splits)
        return tuple(out)

    def _allowed(self, path: frozenset[int]) -> SplitSettings:
        """The split settings of a node whose path split on ``path``: the
        search passes over a column outside every group that holds the path."""
        cached = self._allowed_cache.get(path)
        if cached is None:
            groups = self.opt.interaction_groups or ()
            allowed = sorted(set().union(*(g for g in groups if path <= g)))
            keep = np.isin(self.data.features, allowed)
            if self._owned is not None:
                keep &= self._owned
            cached = self._allowed_cache[path] = dataclasses.replace(self.settings, allowed=keep)
        return cached

    def price_categories(self, noise: float) -> None:
        """Sets the price of a categorical split's categories from the
        gradients' ``noise``: sum(g^2) / sum(h) over the tree's rows (rows
        of weight w as w rows of weight 1). It is
        what G^2 / H of a category whose rows differ from the node's in
        nothing comes to on average, so sorting q such categories and taking
        the best prefix finds about q - 1 of it (a q-valued feature's
        between-group sum of squares); the first category past a binary
        split pays ``cat_penalty`` times it, shrunk at each node by the L2
        (the search does that). Without this a feature of many small noise
        categories (an identifier) wins splits by chance."""
        cost = self.opt.cat_penalty * noise
        if not (np.isfinite(cost) and cost >= 0.0):
            cost = 0.0  # no usable scale (no hessian): no price
        self.settings = dataclasses.replace(self.settings, category_cost=float(cost))
        self._allowed_cache.clear()

    def split_order(self, split: Split) -> SplitRule:
        """The rule that routes rows by a split."""
        codes = split.left_categories
        return SplitRule(split.feature, split.bin, None if codes is None else np.asarray(codes, dtype=np.int64),
                         self._missing_bin[split.feature], split.missing_left)

    def growth(self, n_rows: int) -> Generator[Step, Built, GrownTree]:
        """The steps that grow one tree over ``n_rows`` rows, each sent back
        what its rows built; returns the tree, whose leaves' rows are ranges
        of their number (the rows themselves are the caller's).

        Best-first with ``max_leaf_nodes``: a heap of splittable nodes, each
        with its best split found, and a step per split of the node of
        highest gain. Otherwise depth-wise: a step per level, which splits
        every splittable node of the level at once. Either way a split's
        smaller child gets its histogram built, and the larger one takes its
        parent's minus the smaller, in the parent's buffer."""
        nodes = Nodes()
        root = nodes.add(range(n_rows), 0)
        best_first = self.opt.max_leaf_nodes is not None
        max_leaves = self.opt.max_leaf_nodes
        # splittable(), inlined: this loop runs for every node of every tree.
        max_depth = n_rows if self.opt.max_depth is None else self.opt.max_depth  # no tree grows that deep
        min_rows = 2 * max(self.opt.min_samples_leaf, 1)
        # Splittable nodes with their best split and histogram. Heap
        # entries lead with -gain and the node id, which breaks ties, so the
        # order of growth never depends on the histograms. A histogram is
        # None where no one will read it (the node's children cannot split).
        heap: list[tuple[float, int, Split, F64 | None]] = []
        level: list[tuple[int, Split, F64 | None]] = []
        # The columns split on above each node, for interaction constraints.
        constrained = self.opt.interaction_groups is not None
        paths: dict[int, frozenset[int]] = {root: frozenset()}
        # The value bounds of each node, under monotonic constraints.
        signs = self.signs
        bounds: dict[int, tuple[float, float]] = {root: UNBOUNDED}

        if self.splittable(n_rows, 0):
            hists, splits = yield Step([], [root])
            split = splits[0] if splits is not None else \
                self._settle(self.best_splits(hists[:1], [paths[root]], [UNBOUNDED]))[0][0]
            if split is not None and best_first:
                heap.append((-split.gain, root, split, hists[0]))
            elif split is not None:
                level.append((root, split, hists[0]))
        n_leaves = 1
        while heap if best_first else level:
            if best_first:
                if n_leaves >= max_leaves:  # type: ignore[operator]
                    break
                _, node, split, hist = heapq.heappop(heap)
                batch = [(node, split, hist)]
            else:
                batch, level = level, []
            orders: list[SplitOrder] = []
            # The children whose histograms are built, and their parents' histograms.
            pending: list[tuple[int, int, int, int, int]] = []
            parent_hists: list[F64] = []
            for node, split, hist in batch:
                rule = self.split_order(split)
                nl, nr, depth = split.n_left, split.n_right, nodes.depth[node] + 1
                left, right = nodes.split(node, self._column[split.feature], rule, split.gain, nl, nr)
                orders.append(SplitOrder(node, rule, left, right, nl, nr))
                n_leaves += 1
                if constrained:
                    paths[left] = paths[right] = paths[node] | {self._column[split.feature]}
                if signs is not None:
                    assert hist is not None
                    f = split.feature
                    column = hist[self._slot_start[f]:self._slot_start[f + 1]]
                    bounds[left], bounds[right] = split_bounds(column, split, self._missing_bin[f], self.opt.l2,
                                                               int(signs[f]), bounds[node])
                # Where either child may split, the smaller one's histogram
                # is built.
                if depth < max_depth and (nl if nl > nr else nr) >= min_rows:
                    assert hist is not None
                    pending.append((left, nl, right, nr, depth))
                    parent_hists.append(hist)
            batch = []  # the parents' histograms are parent_hists' now
            small_hists, small_splits = yield Step(orders, [l if nl <= nr else r for l, nl, r, nr, _ in pending])
            if not pending:
                continue
            # Siblings share their path: one list of paths serves both.
            sibling_paths = [paths.get(p[0], frozenset()) for p in pending]
            small_bounds = big_bounds = None
            if signs is not None:
                small_bounds = [bounds[l if nl <= nr else r] for l, nl, r, nr, _ in pending]
                big_bounds = [bounds[r if nl <= nr else l] for l, nl, r, nr, _ in pending]
            if small_splits is None:
                small_splits = self.best_splits(small_hists, sibling_paths, small_bounds)
            # The parents are done with their histograms: each becomes its
            # larger child's, and those children's splits come from one call
            # (with linear statistics, the call that forms the differences,
            # after which the parents' are freed).
            big_hists: list[F64 | None]
            if self.linear is not None:
                # A child whose children cannot split is never a parent, so
                # its histogram is needed only by its own search (and by
                # its bounds, under monotonic constraints).
                keep = signs is not None or any(p[4] + 1 < max_depth for p in pending)
                big_splits, big_hists = self._linear_splits(small_hists, sibling_paths, parent_hists, keep)
            else:
                subtracted = [np.subtract(p, h, out=p) for p, h in zip(parent_hists, small_hists, strict=True)]
                big_splits = self.best_splits(subtracted, sibling_paths, big_bounds)
                big_hists = list(subtracted)
            parent_hists = []
            small_splits, big_splits = self._settle(small_splits, big_splits)
            for (left, nl, right, nr, depth), hs, ss, hb, sb in zip(pending, small_hists, small_splits, big_hists,
                                                                   big_splits, strict=True):
                left_small = nl <= nr
                for child, n, split, hist in ((left, nl, *((ss, hs) if left_small else (sb, hb))),
                                              (right, nr, *((sb, hb) if left_small else (ss, hs)))):
                    if split is None or n < min_rows or depth >= max_depth:
                        continue
                    if best_first:
                        heapq.heappush(heap, (-split.gain, child, split, hist))
                    else:
                        level.append((child, split, hist))
        grown = nodes.finish()
        if signs is not None:
            # Leaves are numbered in node order.
            grown.bounds = np.array([bounds[n] for n, leaf in enumerate(grown.leaf_id) if leaf >= 0],
                                    dtype=np.float64).reshape(-1, 2)
        return grown


class TreeRows:
    """The rows of one growing tree's nodes, in this process: on a single
    machine all its rows, on a shard of a cluster the shard's. Every node's
    rows are a range of one array, the rows a step routed, each node's two
    children one after the other. A step's nodes all lie in one such array
    (one node, or a whole level), so its routing, and then its histograms,
    take one kernel call each.

    With ``settings`` the histograms come with their best splits, searched
    while they are still in cache; without, only the histograms (a shard's
    are summed with the others' before any search)."""

    def __init__(self, be: Backend, data: BinnedData, grad: F64, hess: F64 | None, rows: I64,
                 settings: SplitSettings | None, linear: tuple[SplitGroups, F64] | None = None,
                 root: RootStatistics | None = None) -> None:
        # Rows in this process always come with the row-major codes (BinnedData.with_codes).
        assert data.codes is not None
        self.be, self.data, self.grad, self.hess = be, data, grad, hess
        self.search = settings is not None
        # Every feature categorical and no category of enough rows to sort:
        # a search that finds nothing, at the cost of one comparison per
        # slot (numeric features would be scanned candidate by candidate).
        self.settings = settings or SplitSettings(data.n_bins_per_feature, 1, 0.0, -np.inf,
                                                  np.ones_like(data.categorical_mask), 1.0, 2**62, 1)
        self.where: dict[int, tuple[I64, int, int]] = {0: (rows, 0, len(rows))}
        # With splits scored by linear children, a node's histograms are its
        # linear statistics per group of bins (and its rows search nothing).
        self.linear = linear
        # Where the root's rows, z and unit hessians are those of every tree
        # of the fit: what its linear statistics owe nothing to the gradient.
        self.root = root if linear is not None and hess is None else None

    def take(self, step: Step) -> tuple[list[int], Built]:
        """Carries out a step; returns the rows each split sent left and
        the histograms (and splits, when searched) of its ``build`` nodes."""
        d, where = self.data, self.where
        n_left: list[int] = []
        if step.splits:
            spans = [where.pop(s.node) for s in step.splits]
            starts = np.array([s for _, s, _ in spans], np.int64)
            ends = np.array([e for _, _, e in spans], np.int64)
            routed, lefts = self.be.partition_level(d.binned, spans[0][0], starts, ends, [s.rule for s in step.splits])
            n_left = lefts.tolist()
            hi = 0
            for order, nl, (_, start, end) in zip(step.splits, n_left, spans, strict=True):
                lo, mid, hi = hi, hi + nl, hi + end - start
                where[order.left], where[order.right] = (routed, lo, mid), (routed, mid, hi)
        if not step.build:
            return n_left, ([], [])
        spans = [where[b] for b in step.build]
        assert d.codes is not None
        starts, ends = np.array([s for _, s, _ in spans], np.int64), np.array([e for _, _, e in spans], np.int64)
        if self.linear is not None:
            groups, z = self.linear
            if self.root is not None and step.build == [0]:
                return n_left, ([self.root.histogram(self.be, d.codes, spans[0][0], starts, ends, groups, z,
                                                     self.grad)], None)
            return n_left, (self.be.linear_histograms_rows(d.codes, spans[0][0], starts, ends, groups.groups,
                                                           groups.starts, z, self.grad, self.hess), None)
        hists, splits = self.be.build_histograms_rows(
            d.codes, spans[0][0], starts, ends, self.grad, self.hess, self.settings)
        return n_left, (hists, splits if self.search else None)

    def leaves(self) -> list[I64]:
        """The rows of every leaf in leaf order (of node ids, as ``Nodes.finish`` numbers them)."""
        return [rows[start:end] for _, (rows, start, end) in sorted(self.where.items())]


class RootStatistics:
    """The linear statistics of a root that every tree of a fit shares (all
    rows, all columns, unit hessians). Of its cells only g and g z_j change
    from tree to tree: the counts, hessian sums, h z and Gram terms are sums
    over the same rows of the same values. So the first tree's root keeps
    them, and later roots add only the gradient's cells
    (``linear_gradient_histograms_rows``, the same sums in the same order),
    a sixth of the work at d = 8."""

    def __init__(self) -> None:
        self.first: F64 | None = None

    def histogram(self, be: Backend, codes: U8 | U16, rows: I64, starts: I64, ends: I64, groups: SplitGroups,
                  z: F64, grad: F64) -> F64:
        if self.first is None:
            (hist,) = be.linear_histograms_rows(codes, rows, starts, ends, groups.groups, groups.starts, z, grad, None)
            # A copy: the grower subtracts the root's children from its own.
            self.first = hist.copy()
            return hist
        (part,) = be.linear_gradient_histograms_rows(codes, rows, starts, ends, groups.groups, groups.starts, z, grad)
        d = z.shape[1]
        hist = self.first.copy()
        hist[:, 1] = part[:, 0]
        hist[:, 3 + d:3 + 2 * d] = part[:, 1:]
        return hist


def split_groups(data: BinnedData, per_feature: int) -> SplitGroups:
    """The coarse groups of bins whose linear statistics score a tree's splits."""
    return SplitGroups.of(data.n_bins_per_feature, data.categorical_mask, data.n_bins_max, per_feature)


def grow_tree(grower: TreeGrower, rows: TreeRows, n_rows: int) -> GrownTree:
    """Grows a tree on rows of this process, whose leaves keep their rows:
    in one native call where the tree has no constraints (the grower's loop,
    compiled: the same kernels on the same rows in the same order, so the
    same tree), with constant or linear split scoring, else step by step."""
    if rows.be.grows_trees and grower.opt.interaction_groups is None and grower.signs is None:
        if rows.search and rows.linear is None and grower.linear is None:
            return grow_at_once(grower, rows)
        if rows.linear is not None and grower.linear is not None:
            return grow_linear_at_once(grower, rows, n_rows)
    return grow_by_steps(grower, rows, n_rows)


def grow_at_once(grower: TreeGrower, rows: TreeRows) -> GrownTree:
    """``grow_by_steps`` in one call of the native back end."""
    d, opt = rows.data, grower.opt
    assert d.codes is not None and list(rows.where) == [0]
    return _grown(rows, rows.be.grow_tree(
        d.codes, d.binned, rows.where[0][0], rows.grad, rows.hess, opt.max_depth, opt.max_leaf_nodes,
        grower.settings))


def grow_linear_at_once(grower: TreeGrower, rows: TreeRows, n_rows: int) -> GrownTree:
    """``grow_by_steps`` with splits scored by linear children, in one call
    of the native back end once the root's linear histograms are built as
    the steps build them (shared by the fit's trees where they can be)."""
    d, opt, lin = rows.data, grower.opt, grower.linear
    assert d.codes is not None and list(rows.where) == [0] and lin is not None and rows.linear is not None
    groups, z = rows.linear
    root = rows.take(Step([], [0]))[1][0][0] if grower.splittable(n_rows, 0) else None
    s = grower.settings
    return _grown(rows, rows.be.grow_linear_tree(
        d.codes, d.binned, rows.where[0][0], root, groups.groups, groups.starts, z, rows.grad, rows.hess,
        lin.groups.categorical, s.n_bins_per_feature, opt.max_depth, opt.max_leaf_nodes,
        s.min_samples_leaf, s.min_hessian, lin.l2, lin.linear_l2, lin.min_linear_rows, lin.cat_smooth,
        LINEAR_PRICE_SHARE * s.category_cost))


def _grown(rows: TreeRows, tables: tuple[I64, F64, I64, I64, I64, I64]) -> GrownTree:
    """The tree of a one-call grower's tables; its leaves' rows become the rows'."""
    d = rows.data
    nodes, gain, cat_offsets, cat_codes, leaf_rows, leaf_offsets = tables
    feature, bins, missing_left, left, right, count, leaf_id = nodes.T
    split = feature >= 0
    codes: list[I64 | None] = [None] * len(nodes)
    for node in np.flatnonzero(split & (bins < 0)).tolist():
        codes[node] = cat_codes[cat_offsets[node]:cat_offsets[node + 1]]
    bounds = leaf_offsets.tolist()
    leaves = np.flatnonzero(leaf_id >= 0).tolist()
    rows.where = {node: (leaf_rows, a, b) for node, a, b in zip(leaves, bounds[:-1], bounds[1:], strict=True)}
    return GrownTree(np.where(split, d.features[feature], -1).tolist(), bins.tolist(), codes,
                     (missing_left != 0).tolist(), gain.tolist(), left.tolist(), right.tolist(), leaf_id.tolist(),
                     count.tolist(), rows.leaves())


def grow_by_steps(grower: TreeGrower, rows: TreeRows, n_rows: int) -> GrownTree:
    """Grows a tree on rows of this process, a step of ``grower.growth`` at a time."""
    steps = grower.growth(n_rows)
    try:
        step = next(steps)
        while True:
            n_left, built = rows.take(step)
            for order, got in zip(step.splits, n_left, strict=True):
                if got != order.n_left:
                    raise RuntimeError(f"the partition of feature {order.rule.feature} disagrees with its split's "
                                       "row counts")
            step = steps.send(built)
    except StopIteration as done:
        grown: GrownTree = done.value
    grown.leaf_rows = rows.leaves()
    return grown
