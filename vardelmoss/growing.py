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
"""

from __future__ import annotations

import heapq
from collections.abc import Sized
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ._backend import F64, I64, U8, U16, Backend, Bools, Split, SplitRule, SplitSettings


@dataclass(frozen=True)
class GrowthOptions:
    max_depth: int | None
    max_leaf_nodes: int | None
    min_samples_leaf: int
    l2: float
    cat_smooth: float
    min_data_per_group: int
    max_cat_threshold: int


@dataclass
class BinnedData:
    """The training codes a tree is grown on: feature-major ``binned`` with
    its bins, and ``features``, the column of the full data set of each of
    its rows (a subset when columns are subsampled). ``codes``, when given,
    holds the same codes row-major as uint8, from which histograms are
    built: a deep node's rows lie scattered over the matrix, and there a row
    costs one cache line of codes instead of one per feature."""

    binned: U16
    n_bins_per_feature: I64
    categorical_mask: Bools
    n_bins_max: int
    features: I64
    codes: U8 | None = None

    @classmethod
    def with_codes(cls, binned: U16, n_bins_per_feature: I64, categorical_mask: Bools, n_bins_max: int,
                   features: I64) -> BinnedData:
        # Every code is below n_bins_max <= 256 (max_bins is at most 255, plus the missing bin).
        assert n_bins_max <= 256
        return cls(binned, n_bins_per_feature, categorical_mask, n_bins_max, features,
                   np.ascontiguousarray(binned.T, dtype=np.uint8))

    def columns(self, keep: I64) -> BinnedData:
        return BinnedData(np.ascontiguousarray(self.binned[keep]), self.n_bins_per_feature[keep],
                          self.categorical_mask[keep], self.n_bins_max, self.features[keep],
                          None if self.codes is None else np.ascontiguousarray(self.codes[:, keep]))


@dataclass
class GrownTree:
    """A tree in bin space. Per node: the split ``feature`` (a column of the
    full data set, -1 for leaves), the threshold ``bin`` of a numeric split,
    the ``left_codes`` of a categorical one, its ``gain`` and ``leaf_id``
    (-1 for internal nodes); per leaf, in leaf-id order, its training rows."""

    feature: list[int] = field(default_factory=list)
    bin: list[int] = field(default_factory=list)
    left_codes: list[I64 | None] = field(default_factory=list)
    gain: list[float] = field(default_factory=list)
    left: list[int] = field(default_factory=list)
    right: list[int] = field(default_factory=list)
    leaf_id: list[int] = field(default_factory=list)
    leaf_rows: list[I64] = field(default_factory=list)

    @property
    def n_leaves(self) -> int:
        return len(self.leaf_rows)


class Nodes:
    """Bookkeeping of the flat tree while it grows."""

    def __init__(self) -> None:
        self.tree = GrownTree()
        # A node's rows; on sharded data, where the rows stay on the
        # shards, a range of their number.
        self.rows: list[Any] = []
        self.depth: list[int] = []

    def add(self, rows: Sized, depth: int) -> int:
        t = self.tree
        t.feature.append(-1)
        t.bin.append(-1)
        t.left_codes.append(None)
        t.gain.append(0.0)
        t.left.append(-1)
        t.right.append(-1)
        t.leaf_id.append(-1)
        self.rows.append(rows)
        self.depth.append(depth)
        return len(t.feature) - 1

    def add_children(self, rows: list[Any], depth: int) -> None:
        """Adds nodes with these rows at one depth: ``add`` for a level."""
        t, n = self.tree, len(rows)
        t.feature += [-1] * n
        t.bin += [-1] * n
        t.left_codes += [None] * n
        t.gain += [0.0] * n
        t.left += [-1] * n
        t.right += [-1] * n
        t.leaf_id += [-1] * n
        self.rows += rows
        self.depth += [depth] * n

    def record_split(self, node: int, feature: int, bin: int, codes: I64 | None, gain: float,
                     children: tuple[int, int]) -> None:
        t = self.tree
        t.feature[node], t.bin[node], t.left_codes[node], t.gain[node] = feature, bin, codes, gain
        t.left[node], t.right[node] = children
        self.rows[node] = None  # only leaves keep their rows

    def finish(self) -> GrownTree:
        """Numbers the leaves in node order and hands over their rows."""
        t = self.tree
        for node, rows in enumerate(self.rows):
            if t.left[node] < 0:
                assert rows is not None
                t.leaf_id[node] = len(t.leaf_rows)
                t.leaf_rows.append(rows)
        return t


class TreeGrower:
    def __init__(self, backend: Backend, data: BinnedData, options: GrowthOptions) -> None:
        self.be = backend
        self.data = data
        self.opt = options
        # As Python ints: read once per split, where a NumPy scalar would cost more.
        self._missing_bin = data.n_bins_per_feature.tolist()
        self._column = data.features.tolist()
        self.settings = SplitSettings(data.n_bins_per_feature, options.min_samples_leaf, options.l2,
                                      data.categorical_mask, options.cat_smooth, options.min_data_per_group,
                                      options.max_cat_threshold)

    def splittable(self, n_rows: int, depth: int) -> bool:
        max_depth = self.opt.max_depth
        return (max_depth is None or depth < max_depth) and n_rows >= 2 * max(self.opt.min_samples_leaf, 1)

    def _histograms(self, rows: I64, starts: I64, ends: I64, grad: F64, hess: F64 | None
                    ) -> tuple[list[F64], list[Split | None]]:
        """The histograms of the nodes ``rows[starts[i]:ends[i]]`` and each
        one's best split, from one kernel call (the splits searched while the
        histograms are in cache); ``hess`` None when every hessian is 1."""
        d = self.data
        # Only a grower on a single machine's data builds histograms, and its
        # data always carries the row-major codes (BinnedData.with_codes).
        assert d.codes is not None
        return self.be.build_histograms_rows(d.codes, rows, starts, ends, grad, hess, d.n_bins_max, self.settings)

    def _histogram(self, rows: I64, grad: F64, hess: F64 | None) -> tuple[F64, Split | None]:
        hists, splits = self._histograms(rows, np.zeros(1, np.int64), np.array([len(rows)], np.int64), grad, hess)
        return hists[0], splits[0]

    def best_splits(self, hists: list[F64]) -> list[Split | None]:
        return self.be.find_best_splits(hists, self.settings)

    def best_split(self, hist: F64) -> Split | None:
        return self.be.find_best_split(hist, self.settings)

    def _split(self, nodes: Nodes, node: int, split: Split) -> tuple[int, int]:
        """Partitions a node's rows by its split and adds the two children."""
        node_rows = nodes.rows[node]
        assert node_rows is not None
        out, n_left = self.partition(node_rows, np.zeros(1, np.int64), np.array([len(node_rows)], np.int64),
                                     [self.split_order(split)])
        return self.record(nodes, node, split, out[: n_left[0]], out[n_left[0] :])

    def partition(self, rows: I64, starts: I64, ends: I64, rules: list[SplitRule]) -> tuple[I64, I64]:
        """Routes the nodes ``rows[starts[i]:ends[i]]`` by their rules: the
        nodes one after another, each its left rows then its right rows, and
        the number of left rows of each."""
        return self.be.partition_level(self.data.binned, rows, starts, ends, rules)

    def split_order(self, split: Split) -> SplitRule:
        """The rule that routes rows by a split."""
        codes = split.left_categories
        return SplitRule(split.feature, split.bin, None if codes is None else np.asarray(codes, dtype=np.int64),
                         self._missing_bin[split.feature])

    def record(self, nodes: Nodes, node: int, split: Split, lrows: Sized, rrows: Sized) -> tuple[int, int]:
        """Adds the children of a split node, given the rows that went each
        way (or, where the rows live elsewhere, anything of their length)."""
        f, b, gain, n_left, n_right, codes = split
        if (len(lrows), len(rrows)) != (n_left, n_right):
            raise RuntimeError(f"the partition of feature {f} disagrees with its split's row counts")
        depth = nodes.depth[node] + 1
        children = nodes.add(lrows, depth), nodes.add(rrows, depth)
        nodes.record_split(node, self._column[f], b, self.split_order(split).left_codes, gain, children)
        return children

    def needs_histograms(self, nodes: Nodes, children: tuple[int, int]) -> int | None:
        """The smaller child, whose histogram is built, when either child may
        split; None when neither can."""
        sizes = [len(nodes.rows[c]) for c in children]  # type: ignore[arg-type]
        depth = nodes.depth[children[0]]
        if not any(self.splittable(n, depth) for n in sizes):
            return None
        return children[0] if sizes[0] <= sizes[1] else children[1]

    def grow(self, grad: F64, hess: F64 | None, rows: I64) -> GrownTree:
        """Grows one tree over the training rows ``rows`` (ascending), which
        fix the order of every sum: best-first with ``max_leaf_nodes``, else
        level by level. ``hess`` None when every hessian is 1."""
        if self.opt.max_leaf_nodes is None:
            return self._grow_levels(grad, hess, rows)
        nodes = Nodes()
        root = nodes.add(rows, 0)
        # Heap entries: (-gain, node, split, histogram); the node id breaks
        # ties, so the order of growth never depends on the histograms.
        heap: list[tuple[float, int, Split, F64]] = []

        def consider(node: int, hist: F64, split: Split | None = None, searched: bool = False) -> None:
            node_rows = nodes.rows[node]
            assert node_rows is not None
            if not self.splittable(len(node_rows), nodes.depth[node]):
                return
            if not searched:
                split = self.best_split(hist)
            if split is not None:
                heapq.heappush(heap, (-split.gain, node, split, hist))

        if self.splittable(len(rows), 0):
            consider(root, *self._histogram(rows, grad, hess), searched=True)
        n_leaves = 1
        while heap and n_leaves < self.opt.max_leaf_nodes:
            _, node, split, hist = heapq.heappop(heap)
            children = self._split(nodes, node, split)
            n_leaves += 1
            small = self.needs_histograms(nodes, children)
            if small is not None:
                small_rows = nodes.rows[small]
                assert small_rows is not None
                h_small, small_split = self._histogram(small_rows, grad, hess)
                h_big = np.subtract(hist, h_small, out=hist)  # the parent is done with it
                for child in children:
                    if child == small:
                        consider(child, h_small, small_split, searched=True)
                    else:
                        consider(child, h_big)
        return nodes.finish()

    def _grow_levels(self, grad: F64, hess: F64 | None, rows: I64) -> GrownTree:
        """Depth-wise growth, one level at a time, so that the routing, the
        smaller children's histograms and splits, and the larger children's
        splits of a whole level each come from one kernel call that keeps
        every core busy. A level's rows are one array in which every node is
        a range; routing it gives the next level's array. The per-node work
        between the calls is that of ``record`` and ``needs_histograms``,
        written for a whole level: with hundreds of nodes per tree, it is
        what the kernels would otherwise wait for."""
        nodes = Nodes()
        t = nodes.tree
        root = nodes.add(rows, 0)
        min_rows = 2 * max(self.opt.min_samples_leaf, 1)
        max_depth = self.opt.max_depth
        # The nodes to split, in node order: ids, splits, histograms, and
        # their ranges in `level_rows`.
        ids: list[int] = []
        splits: list[Split] = []
        hists: list[F64] = []
        starts = ends = np.zeros(0, np.int64)
        level_rows = rows
        if self.splittable(len(rows), 0):
            hist, split = self._histogram(rows, grad, hess)
            if split is not None:
                ids, splits, hists = [root], [split], [hist]
                starts, ends = np.zeros(1, np.int64), np.array([len(rows)], np.int64)
        depth = 0
        while ids:
            depth += 1
            rules = [self.split_order(s) for s in splits]
            level_rows, n_left = self.partition(level_rows, starts, ends, rules)
            if n_left.tolist() != [s.n_left for s in splits]:
                bad = next(s for s, n in zip(splits, n_left.tolist(), strict=True) if s.n_left != n)
                raise RuntimeError(f"the partition of feature {bad.feature} disagrees with its split's row counts")
            # Node i's children are nodes first + 2i (left) and first + 2i + 1;
            # in the routed rows they are [lo, mid) and [mid, hi). A level has
            # tens of nodes: plain Python beats NumPy's per-call cost here.
            first = len(t.feature)
            bounds: list[tuple[int, int, int, int, int]] = []  # lo, mid, hi, n_left, n_right
            child_rows: list[I64] = []
            hi = 0
            for i, (node, (f, b, gain, nl, nr, _), rule) in enumerate(zip(ids, splits, rules, strict=True)):
                lo, mid, hi = hi, hi + nl, hi + nl + nr
                bounds.append((lo, mid, hi, nl, nr))
                child_rows += (level_rows[lo:mid], level_rows[mid:hi])
                t.feature[node], t.bin[node], t.left_codes[node], t.gain[node] = self._column[f], b, rule.left_codes, gain
                t.left[node], t.right[node] = first + 2 * i, first + 2 * i + 1
                nodes.rows[node] = None
            nodes.add_children(child_rows, depth)
            if max_depth is not None and depth >= max_depth:
                break
            # Where either child may split, the smaller child's histogram is
            # built and the larger one's is its parent's minus the smaller.
            pending = [(i, nl <= nr) for i, (_, _, _, nl, nr) in enumerate(bounds) if max(nl, nr) >= min_rows]
            small = np.array([bounds[i][:2] if left_is_small else bounds[i][1:3] for i, left_is_small in pending],
                             dtype=np.int64).reshape(-1, 2).T
            smalls, small_splits = self._histograms(level_rows, small[0], small[1], grad, hess)
            # The parents are done with their histograms: each becomes its
            # larger child's, and those children's splits come from one call.
            bigs = [np.subtract(hists[i], h_small, out=hists[i]) for (i, _), h_small in zip(pending, smalls, strict=True)]
            big_splits = self.best_splits(bigs)
            ids, splits, hists, next_starts, next_ends = [], [], [], [], []
            for (i, left_is_small), h_small, small_split, h_big, big_split in zip(pending, smalls, small_splits, bigs,
                                                                                 big_splits, strict=True):
                lo, mid, hi, _, _ = bounds[i]
                # (child, its rows, its histograms, whether it is the smaller)
                for child, s, e, h, is_small in ((first + 2 * i, lo, mid, h_small if left_is_small else h_big,
                                                  left_is_small),
                                                 (first + 2 * i + 1, mid, hi, h_big if left_is_small else h_small,
                                                  not left_is_small)):
                    if e - s < min_rows:
                        continue
                    split = small_split if is_small else big_split
                    if split is not None:
                        ids.append(child)
                        splits.append(split)
                        hists.append(h)
                        next_starts.append(s)
                        next_ends.append(e)
            starts, ends = np.array(next_starts, np.int64), np.array(next_ends, np.int64)
        return nodes.finish()
