"""The trained model: flat trees with their leaf values, and its file form.

A ``Tree`` holds the flat arrays that ``apply_tree`` routes rows through
(node 0 is the root; missing values go where the node's ``missing_left``
says, as they did in training) and the value of every leaf: a constant ``value``, or for a tree
with linear leaves ``value + weights . clip(z, z_min, z_max)``, where
constant leaves have zero weights and an infinite guard.

``Model`` is a whole ensemble: the bins, the first raw score of every output,
and per boosting round one tree per output. It predicts raw scores; the
estimators turn them into predictions. ``Model.arrays`` and
``Model.from_arrays`` give its plain-array form, which the model files store:
the trees' tables one after another, which a loaded model keeps as they are
(``FlatTrees``) and which prediction packs the forest from.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import overload

import numpy as np

from ._backend import F64, I32, I64, Backend, Bools
from .binning import Binner
from .growing import GrownTree

_TREE_FIELDS = ("feature", "threshold", "left", "right", "leaf_id", "missing_left", "gain")
_LEAF_FIELDS = ("value", "weights", "z_min", "z_max")
# Optional per-leaf tables of linear leaves, which older model files lack.
_LINEAR_EXTRAS = ("z_mean", "linear_gain")


@dataclass
class Tree:
    feature: I32
    threshold: F64
    left: I32
    right: I32
    leaf_id: I32
    missing_left: Bools
    cat_offsets: I64
    cat_values: F64
    gain: F64  # per node, 0 at leaves: the loss reduction of its split
    value: F64  # per leaf
    weights: F64 | None = None  # (n_leaves, d) for a tree with linear leaves
    z_min: F64 | None = None
    z_max: F64 | None = None
    # Per node, the training rows that reached it (of the tree's sample);
    # None in a model file written before trees kept it.
    count: I64 | None = None
    # Per leaf of a tree with linear leaves, the mean of Z over its training
    # rows, which explanations centre the leaf's linear terms on; None in a
    # model file written before trees kept it.
    z_mean: F64 | None = None
    # Per leaf of a tree with linear leaves and column of Z, the column's
    # share of what the leaf's model gains over a constant value, in the
    # units of ``gain``; None in a model file written before trees kept it.
    linear_gain: F64 | None = None

    @classmethod
    def from_grown(cls, grown: GrownTree, binner: Binner) -> Tree:
        """The routing form of a tree grown in bin space: numeric thresholds
        become the bins' upper edges, categorical ones their code lists."""
        n = len(grown.feature)
        threshold = np.zeros(n)
        lengths = np.zeros(n, dtype=np.int64)
        sets: list[I64] = []
        # Only internal nodes carry a threshold or a set; a tree has as many
        # leaves, so these loops skip half the nodes.
        for node, (f, codes) in enumerate(zip(grown.feature, grown.left_codes, strict=True)):
            if f < 0:
                continue
            if codes is None:
                threshold[node] = binner.edges[f][grown.bin[node]]
            else:
                sets.append(codes)
                lengths[node] = len(codes)
        offsets = np.zeros(n + 1, dtype=np.int64)
        np.cumsum(lengths, out=offsets[1:])
        cat_values = np.concatenate(sets).astype(np.float64) if sets else np.zeros(0)
        return cls(np.array(grown.feature, np.int32), threshold, np.array(grown.left, np.int32),
                   np.array(grown.right, np.int32), np.array(grown.leaf_id, np.int32),
                   np.array(grown.missing_left, np.bool_),
                   offsets, cat_values, np.array(grown.gain, np.float64), np.zeros(grown.n_leaves),
                   count=np.array(grown.count, np.int64))

    @property
    def n_leaves(self) -> int:
        return len(self.value)

    def __setstate__(self, state: dict) -> None:
        # Unpickled from out-of-band buffers (as Dask and other frameworks
        # send arrays), an array may sit at any byte offset, and the kernels
        # read only aligned memory: those arrays are copied.
        self.__dict__.update({k: v.copy() if isinstance(v, np.ndarray) and not v.flags.aligned else v
                              for k, v in state.items()})

    def apply(self, be: Backend, x: F64) -> I64:
        return be.apply_tree(x, self.feature, self.threshold, self.left, self.right, self.leaf_id,
                             self.missing_left, self.cat_offsets, self.cat_values)

    def outputs(self, be: Backend, leaves: I64, z: F64 | None) -> F64:
        if self.weights is None or self.z_min is None or self.z_max is None or z is None:
            return self.value[leaves]
        return be.predict_linear(leaves, z, self.value, self.weights, self.z_min, self.z_max, True)


class FlatTrees(Sequence[list[Tree]]):
    """The rounds of a model as its file stores them: the tables of every
    tree one after another (``Model.tree_tables``). A round's trees are cut
    out of them, as views, only when it is asked for, so that a model read
    from a file costs about the file's size however many trees it has."""

    def __init__(self, tables: dict[str, np.ndarray], n_outputs: int) -> None:
        self.tables = tables
        self.n_outputs = n_outputs
        nodes = tables["trees.node_offsets"]
        n_trees = len(nodes) - 1
        # Where each tree's category values start (and the last ends).
        ends = tables["trees.cat_offsets"][nodes[1:] + np.arange(n_trees)]
        self._cat_starts = np.concatenate(([0], np.cumsum(ends))).astype(np.int64)

    def __len__(self) -> int:
        return (len(self.tables["trees.node_offsets"]) - 1) // self.n_outputs

    @overload
    def __getitem__(self, r: int) -> list[Tree]: ...

    @overload
    def __getitem__(self, r: slice) -> list[list[Tree]]: ...

    def __getitem__(self, r: int | slice) -> list[Tree] | list[list[Tree]]:
        if isinstance(r, slice):
            return [self[i] for i in range(*r.indices(len(self)))]
        n = len(self)
        if not -n <= r < n:
            raise IndexError(f"round {r} of {n}")
        k = self.n_outputs
        return [self._tree(t) for t in range((r % n) * k, (r % n + 1) * k)]

    def _tree(self, i: int) -> Tree:
        a = self.tables
        ns, ne = (int(v) for v in a["trees.node_offsets"][i:i + 2])
        ls, le = (int(v) for v in a["trees.leaf_offsets"][i:i + 2])
        cs, ce = (int(v) for v in self._cat_starts[i:i + 2])
        tree = Tree(*(a[f"trees.{name}"][ns:ne] for name in _TREE_FIELDS[:6]),  # type: ignore[call-arg]
                    # Its category offsets (n_nodes + 1 of them, from 0) follow
                    # the previous tree's.
                    a["trees.cat_offsets"][ns + i:ne + i + 1], a["trees.cat_values"][cs:ce],
                    a["trees.gain"][ns:ne], a["trees.value"][ls:le])
        if "trees.weights" in a:
            tree.weights, tree.z_min, tree.z_max = (a[f"trees.{name}"][ls:le] for name in _LEAF_FIELDS[1:])
        if "trees.count" in a:
            tree.count = a["trees.count"][ns:ne]
        for name in _LINEAR_EXTRAS:
            if f"trees.{name}" in a:
                setattr(tree, name, a[f"trees.{name}"][ls:le])
        return tree

    def first(self, n_rounds: int) -> dict[str, np.ndarray]:
        """The tables of the first ``n_rounds`` rounds."""
        a, t = self.tables, min(n_rounds, len(self)) * self.n_outputs
        n_nodes, n_leaves = int(a["trees.node_offsets"][t]), int(a["trees.leaf_offsets"][t])
        out = {name: a[name][:n_nodes] for name in (f"trees.{f}" for f in (*_TREE_FIELDS, "count")) if name in a}
        out.update({name: a[name][:n_leaves] for name in (f"trees.{f}" for f in (*_LEAF_FIELDS, *_LINEAR_EXTRAS))
                    if name in a})
        out["trees.node_offsets"] = a["trees.node_offsets"][:t + 1]
        out["trees.leaf_offsets"] = a["trees.leaf_offsets"][:t + 1]
        out["trees.cat_offsets"] = a["trees.cat_offsets"][:n_nodes + t]
        out["trees.cat_values"] = a["trees.cat_values"][:int(self._cat_starts[t])]
        return out

    def __setstate__(self, state: dict) -> None:
        # As for Tree: arrays unpickled from out-of-band buffers may be
        # misaligned, and the kernels read only aligned memory.
        state["tables"] = {k: v if v.flags.aligned else v.copy() for k, v in state["tables"].items()}
        self.__dict__.update(state)


@dataclass
class Model:
    binner: Binner
    baseline: F64  # the first raw score of every output
    # Per round, one tree per output: a list while training appends to it,
    # the file's flat tables once loaded.
    trees: list[list[Tree]] | FlatTrees
    linear_features: I64  # columns of X that form the embedding Z of linear leaves
    z_fill: F64  # the value of a missing entry of Z: the column's training mean
    # Per column of Z, what ``linear_l2`` is multiplied by in that column's
    # ridge penalty: its training variance (1 where it has none). None in a
    # model file written before models kept it, whose penalties were in the
    # units of Z: a warm start of such a model keeps them so.
    ridge_scale: F64 | None = None

    def ridge_penalties(self, linear_l2: float) -> F64:
        """The ridge penalty of each column of Z."""
        scale = np.ones(len(self.linear_features)) if self.ridge_scale is None else self.ridge_scale
        return linear_l2 * scale

    @property
    def n_outputs(self) -> int:
        return len(self.baseline)

    def embedding(self, x: F64) -> F64 | None:
        """Z of the linear leaves, missing values filled; None without."""
        if not len(self.linear_features):
            return None
        z = np.ascontiguousarray(x[:, self.linear_features], dtype=np.float64)
        missing = np.isnan(z)
        if missing.any():
            z[missing] = np.broadcast_to(self.z_fill, z.shape)[missing]
        return z

    def staged_raw(self, be: Backend, x: F64, n_rounds: int | None = None) -> Iterator[F64]:
        """Raw scores (n_outputs, n_rows) after each round, in one buffer
        that every step updates in place."""
        routed = self.binner.encode(x)
        z = self.embedding(x)
        raw = np.tile(self.baseline[:, None], (1, len(x)))
        # Round by round: a loaded model cuts out one round's trees at a time.
        for r in range(len(self.trees) if n_rounds is None else min(n_rounds, len(self.trees))):
            for c, tree in enumerate(self.trees[r]):
                raw[c] += tree.outputs(be, tree.apply(be, routed), z)
            yield raw

    def raw(self, be: Backend, x: F64, n_rounds: int | None = None) -> F64:
        forest = self.forest(n_rounds)
        if forest is not None:
            return be.predict_forest(self.binner.encode(x), forest, self.baseline)
        raw = np.tile(self.baseline[:, None], (1, len(x)))
        for raw in self.staged_raw(be, x, n_rounds):
            pass
        return raw

    def forest(self, n_rounds: int | None = None) -> tuple[np.ndarray, ...] | None:
        """The first ``n_rounds`` rounds packed for ``predict_forest``, which
        routes each block of rows through every tree while it is in cache
        (and predicts one row without a call per tree); None when some tree
        has linear leaves."""
        packed, linear = self._packed(n_rounds)
        return None if linear else packed

    def routing(self, n_rounds: int | None = None) -> tuple[np.ndarray, ...]:
        """The first ``n_rounds`` rounds packed as ``forest`` packs them,
        linear leaves or not (their leaves' bias as the values)."""
        return self._packed(n_rounds)[0]

    def _packed(self, n_rounds: int | None) -> tuple[tuple[np.ndarray, ...], bool]:
        """Packed once per set of trees, with whether some tree has linear leaves."""
        n = len(self.trees) if n_rounds is None else min(n_rounds, len(self.trees))
        # Rounds are only ever appended to a list, and flat tables never
        # change: their number and the last round's last tree (held by the
        # cache, so compared by identity), or the tables, identify the set.
        last = self.trees if isinstance(self.trees, FlatTrees) else self.trees[n - 1][-1] if n else None
        cached = self.__dict__.get("_forest")
        if cached is not None and cached[0] == n and cached[1] is last:
            return cached[2]
        tables = self.tree_tables(n)
        nodes = tables["trees.node_offsets"]
        n_trees = len(nodes) - 1
        tree = np.repeat(np.arange(n_trees), np.diff(nodes))
        # A tree's category offsets start at 0 and its last one ends them;
        # across the forest they continue from the trees before it.
        sections = tables["trees.cat_offsets"]
        base = np.concatenate(([0], np.cumsum(sections[nodes[1:] + np.arange(n_trees)]))).astype(np.int64)
        cat_offsets = np.concatenate((sections[np.arange(nodes[-1]) + tree] + base[tree], base[-1:]))
        packed = (*(tables[f"trees.{f}"] for f in _TREE_FIELDS[:6]), cat_offsets, tables["trees.cat_values"],
                  np.column_stack((nodes[:-1], tables["trees.leaf_offsets"][:-1],
                                   np.arange(n_trees) % self.n_outputs)).astype(np.int64),
                  tables["trees.value"])
        self.__dict__["_forest"] = (n, last, (packed, "trees.weights" in tables))
        return packed, "trees.weights" in tables

    def __getstate__(self) -> dict:
        # The packed forest is a cache of the trees, rebuilt on demand.
        return {k: v for k, v in self.__dict__.items() if k != "_forest"}

    def feature_importances(self, n_features: int, importance_type: str = "gain") -> F64:
        """Per feature, the total gain of the splits on it ("gain") or their
        number ("split"). Linear leaves add what their models gain, shared
        among the features they read ("gain"), or the number of leaves
        whose model reads it ("split")."""
        tables = self.tree_tables()
        internal = tables["trees.leaf_id"] < 0
        weights = tables["trees.gain"][internal] if importance_type == "gain" else np.ones(int(internal.sum()))
        total = np.zeros(n_features)
        np.add.at(total, tables["trees.feature"][internal], weights)
        if "trees.weights" in tables:
            if importance_type == "split":
                total[self.linear_features] += (tables["trees.weights"] != 0.0).sum(axis=0)
            elif "trees.linear_gain" in tables:
                total[self.linear_features] += tables["trees.linear_gain"].sum(axis=0)
        return total

    # -- plain-array form ------------------------------------------------
    def tree_tables(self, n_rounds: int | None = None) -> dict[str, np.ndarray]:
        """The trees of the first ``n_rounds`` rounds (all by default) as flat
        tables: each tree's node tables and leaf values after the previous
        tree's, the offsets where each starts, and per tree its category
        offsets (n_nodes + 1 of them, from 0) after the previous tree's."""
        n = len(self.trees) if n_rounds is None else n_rounds
        if isinstance(self.trees, FlatTrees):
            return self.trees.first(n)
        flat = [t for round_trees in self.trees[:n] for t in round_trees]
        linear = any(t.weights is not None for t in flat)
        out: dict[str, np.ndarray] = {"trees.node_offsets": np.concatenate(([0], np.cumsum([len(t.feature) for t in flat]))).astype(np.int64),
               "trees.leaf_offsets": np.concatenate(([0], np.cumsum([t.n_leaves for t in flat]))).astype(np.int64)}
        out["trees.cat_offsets"] = np.concatenate([t.cat_offsets for t in flat]) if flat else np.empty(0, np.int64)
        out["trees.cat_values"] = np.concatenate([t.cat_values for t in flat]) if flat else np.empty(0)
        for name, dtype in zip(_TREE_FIELDS, (np.int32, np.float64, np.int32, np.int32, np.int32, np.bool_,
                                              np.float64), strict=True):
            out[f"trees.{name}"] = np.concatenate([getattr(t, name) for t in flat]) if flat else np.empty(0, dtype)
        if all(t.count is not None for t in flat):
            out["trees.count"] = np.concatenate([t.count for t in flat if t.count is not None]) if flat else \
                np.empty(0, np.int64)
        d = len(self.linear_features)
        for name in _LEAF_FIELDS:
            if name == "value":
                parts = [t.value for t in flat]
            elif not linear:
                continue
            else:
                parts = [getattr(t, name) if t.weights is not None else np.zeros((t.n_leaves, d)) for t in flat]
            out[f"trees.{name}"] = np.concatenate(parts) if flat else np.empty((0, d) if name != "value" else 0)
        for name in _LINEAR_EXTRAS:
            if linear and all(getattr(t, name) is not None or t.weights is None for t in flat):
                # A tree without linear leaves (a quantile loss's) reads no Z.
                out[f"trees.{name}"] = np.concatenate([getattr(t, name) if t.weights is not None
                                                       else np.zeros((t.n_leaves, d)) for t in flat])
        return out

    def arrays(self) -> dict[str, np.ndarray]:
        out: dict[str, np.ndarray] = {f"bins.{k}": v for k, v in self.binner.state().items()}
        out["baseline"] = self.baseline
        out["linear_features"] = self.linear_features
        out["z_fill"] = self.z_fill
        if self.ridge_scale is not None:
            out["ridge_scale"] = self.ridge_scale
        out.update(self.tree_tables())
        return out

    @classmethod
    def from_arrays(cls, a: dict[str, np.ndarray], n_rounds: int) -> Model:
        """The model of arrays that ``arrays`` wrote (and a model file's
        checks passed); its trees stay in the flat tables."""
        binner = Binner.from_state({k[5:]: v for k, v in a.items() if k.startswith("bins.")})
        k = len(a["baseline"])
        if len(a["trees.node_offsets"]) != n_rounds * k + 1 or len(a["trees.leaf_offsets"]) != n_rounds * k + 1:
            raise ValueError("the model's tree tables do not match its number of rounds")
        trees = FlatTrees({name: v for name, v in a.items() if name.startswith("trees.")}, k)
        return cls(binner, a["baseline"], trees, a["linear_features"], a["z_fill"], a.get("ridge_scale"))
