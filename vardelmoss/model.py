"""The trained model: flat trees with their leaf values, and its file form.

A ``Tree`` holds the flat arrays that ``apply_tree`` routes rows through
(node 0 is the root; missing values always go left, as they did in
training) and the value of every leaf: a constant ``value``, or for a tree
with linear leaves ``value + weights . clip(z, z_min, z_max)``, where
constant leaves have zero weights and an infinite guard.

``Model`` is a whole ensemble: the bins, the first raw score of every output,
and per boosting round one tree per output. It predicts raw scores; the
estimators turn them into predictions. ``Model.arrays`` and
``Model.from_arrays`` give its plain-array form, which the model files store.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np

from ._backend import F64, I32, I64, Backend, Bools
from .binning import Binner
from .growing import GrownTree

_TREE_FIELDS = ("feature", "threshold", "left", "right", "leaf_id", "missing_left", "gain")
_LEAF_FIELDS = ("value", "weights", "z_min", "z_max")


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
                   np.array(grown.right, np.int32), np.array(grown.leaf_id, np.int32), np.ones(n, np.bool_),
                   offsets, cat_values, np.array(grown.gain, np.float64), np.zeros(grown.n_leaves))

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


@dataclass
class Model:
    binner: Binner
    baseline: F64  # the first raw score of every output
    trees: list[list[Tree]]  # per round, one tree per output
    linear_features: I64  # columns of X that form the embedding Z of linear leaves
    z_fill: F64  # the value of a missing entry of Z: the column's training mean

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
        for round_trees in self.trees[:n_rounds]:
            for c, tree in enumerate(round_trees):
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
        has linear leaves. Packed once per set of trees."""
        rounds = self.trees[:n_rounds]
        # Rounds are only ever appended: their number and the last tree (held
        # by the cache, so compared by identity) identify the set.
        last = rounds[-1][-1] if rounds else None
        cached = self.__dict__.get("_forest")
        if cached is not None and cached[0] == len(rounds) and cached[1] is last:
            return cached[2]
        flat = [t for round_trees in rounds for t in round_trees]
        if any(t.weights is not None for t in flat):
            return None
        k = self.n_outputs
        # A tree's category offsets start at 0; across the forest they
        # continue from the categories of the trees before it.
        cat_base = np.cumsum([0] + [len(t.cat_values) for t in flat])
        cat_offsets = np.concatenate([t.cat_offsets[:-1] + b for t, b in zip(flat, cat_base)] + [cat_base[-1:]])
        first_node = np.cumsum([0] + [len(t.feature) for t in flat])[:-1]
        first_value = np.cumsum([0] + [t.n_leaves for t in flat])[:-1]

        def joined(name: str, dtype: type) -> np.ndarray:
            return np.concatenate([np.empty(0, dtype)] + [getattr(t, name) for t in flat]).astype(dtype)

        packed = (joined("feature", np.int32), joined("threshold", np.float64), joined("left", np.int32),
                  joined("right", np.int32), joined("leaf_id", np.int32), joined("missing_left", np.bool_),
                  cat_offsets.astype(np.int64), joined("cat_values", np.float64),
                  np.column_stack((first_node, first_value, np.arange(len(flat)) % k)).astype(np.int64),
                  joined("value", np.float64))
        self.__dict__["_forest"] = (len(rounds), last, packed)
        return packed

    def __getstate__(self) -> dict:
        # The packed forest is a cache of the trees, rebuilt on demand.
        return {k: v for k, v in self.__dict__.items() if k != "_forest"}

    def feature_importances(self, n_features: int) -> F64:
        """Total gain of the splits on every feature, normalised to sum 1."""
        total = np.zeros(n_features)
        for round_trees in self.trees:
            for tree in round_trees:
                internal = tree.leaf_id < 0
                np.add.at(total, tree.feature[internal], tree.gain[internal])
        s = total.sum()
        return total / s if s > 0 else total

    # -- plain-array form ------------------------------------------------
    def arrays(self) -> dict[str, np.ndarray]:
        flat = [t for round_trees in self.trees for t in round_trees]
        linear = any(t.weights is not None for t in flat)
        out: dict[str, np.ndarray] = {f"bins.{k}": v for k, v in self.binner.state().items()}
        out["baseline"] = self.baseline
        out["linear_features"] = self.linear_features
        out["z_fill"] = self.z_fill
        out["trees.node_offsets"] = np.concatenate(([0], np.cumsum([len(t.feature) for t in flat]))).astype(np.int64)
        out["trees.leaf_offsets"] = np.concatenate(([0], np.cumsum([t.n_leaves for t in flat]))).astype(np.int64)
        out["trees.cat_offsets"] = np.concatenate([t.cat_offsets for t in flat]) if flat else np.empty(0, np.int64)
        out["trees.cat_values"] = np.concatenate([t.cat_values for t in flat]) if flat else np.empty(0)
        for name in _TREE_FIELDS:
            out[f"trees.{name}"] = np.concatenate([getattr(t, name) for t in flat]) if flat else np.empty(0)
        d = len(self.linear_features)
        for name in _LEAF_FIELDS:
            if name == "value":
                parts = [t.value for t in flat]
            elif not linear:
                continue
            else:
                parts = [getattr(t, name) if t.weights is not None else np.zeros((t.n_leaves, d)) for t in flat]
            out[f"trees.{name}"] = np.concatenate(parts) if flat else np.empty((0, d) if name != "value" else 0)
        return out

    @classmethod
    def from_arrays(cls, a: dict[str, np.ndarray], n_rounds: int) -> Model:
        binner = Binner.from_state({k[5:]: v for k, v in a.items() if k.startswith("bins.")})
        baseline = a["baseline"].astype(np.float64)
        k = len(baseline)
        nodes, leaves = a["trees.node_offsets"], a["trees.leaf_offsets"]
        if len(nodes) != n_rounds * k + 1 or len(leaves) != len(nodes):
            raise ValueError("the model's tree tables do not match its number of rounds")
        linear = "trees.weights" in a
        flat: list[Tree] = []
        cat_start = 0
        for i in range(len(nodes) - 1):
            ns, ne, ls, le = int(nodes[i]), int(nodes[i + 1]), int(leaves[i]), int(leaves[i + 1])
            # Each tree's category offsets (n_nodes + 1 of them, from 0) follow
            # the previous tree's.
            co = np.ascontiguousarray(a["trees.cat_offsets"][ns + i: ne + i + 1])
            n_cats = int(co[-1]) if len(co) else 0

            def nodes_of(name: str) -> np.ndarray:
                return np.ascontiguousarray(a[f"trees.{name}"][ns:ne])

            tree = Tree(feature=nodes_of("feature"), threshold=nodes_of("threshold"), left=nodes_of("left"),
                        right=nodes_of("right"), leaf_id=nodes_of("leaf_id"), missing_left=nodes_of("missing_left"),
                        cat_offsets=co, cat_values=np.ascontiguousarray(a["trees.cat_values"][cat_start:cat_start + n_cats]),
                        gain=nodes_of("gain"), value=np.ascontiguousarray(a["trees.value"][ls:le]))
            cat_start += n_cats
            if linear:
                tree.weights, tree.z_min, tree.z_max = (np.ascontiguousarray(a[f"trees.{f}"][ls:le])
                                                        for f in ("weights", "z_min", "z_max"))
            flat.append(tree)
        trees = [flat[r * k:(r + 1) * k] for r in range(n_rounds)]
        return cls(binner, baseline, trees, a["linear_features"].astype(np.int64), a["z_fill"].astype(np.float64))
