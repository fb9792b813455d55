"""Export to ONNX: a fitted estimator as a graph that ``onnxruntime`` (or
any runtime of the standard operators) runs without this library.

The graph takes ``X``, the features as float64 numbers in fit's column
order (``float64[N, n_features]``; missing values as NaN, a categorical
feature by its category values), and gives what the estimator predicts:

* a regressor: ``predictions`` (N,), ``predict``'s values, and
  ``raw_score`` (N,), ``predict(X, raw_score=True)``'s;
* a classifier: ``label`` (N,), the predicted classes, ``probabilities``
  (N, n_classes) and ``raw_score``, ``decision_function``'s.

All arithmetic is float64: thresholds, category sets, leaf values and
weights are the model's own numbers, so outputs differ from ours only by
the order of the additions (far inside float32 rounding).

How trees become operators. Every tree is one tree of a single
``TreeEnsemble`` (``ai.onnx.ml`` opset 5): a numeric split is
``BRANCH_LEQ`` on the threshold, a categorical one ``BRANCH_MEMBER`` of the
category values whose codes go left (so a category never seen in training
goes right, as ours do), and missing values take the way the split learnt
(``nodes_missing_value_tracks_true``). A tree of one leaf becomes a split
whose two ways lead to that leaf, which the operator needs to hold a root.

* Constant leaves: the ensemble's targets are the model's outputs and each
  leaf adds its value; then the baseline is added.
* Linear leaves: the ensemble's targets are the trees, and each leaf's
  "value" is its index in the forest's leaf tables, so the ensemble gives
  every row's leaf in every tree. Gather takes each leaf's bias, weights
  and range of Z; Z is read from X (a missing value filled with its
  training mean), clamped into the range, multiplied by the weights and
  summed, and the trees are added per output.

Then the link: exponential for the log-link losses, logistic or softmax
for classifiers, whose label is the class of the largest probability (the
first on a tie, as ``predict`` takes it).

What it cannot express raises ``ValueError`` before anything is built:
columns that fit read as labels (pandas categories or strings, which the
graph's numeric input cannot carry), target opsets older than the
operators it needs, and classes of a type ONNX tensors cannot hold.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from .losses import _LogLink

if TYPE_CHECKING:
    from .estimators import BaseVardelmoss

#: The opsets the graph is written for by default, and the oldest it can be:
#: ``TreeEnsemble`` came with ``ai.onnx.ml`` 5; ``ReduceSum`` and
#: ``Unsqueeze`` take their axes as inputs from opset 13.
DEFAULT_OPSET = 21
MIN_OPSET = 13
ML_OPSET = 5

_LEQ, _MEMBER = 0, 6


def to_onnx(model: BaseVardelmoss, *, target_opset: int | dict[str, int] | None = None,
            name: str = "vardelmoss") -> Any:
    """The ``onnx.ModelProto`` of a fitted estimator (see the module's
    description for its inputs and outputs). ``target_opset``: the
    default domain's opset (an int), or a dict that may also give
    ``"ai.onnx.ml"``'s; the defaults are 21 and 5, the oldest 13 and 5."""
    model._check_fitted()
    try:
        import onnx
        from onnx import TensorProto, helper, numpy_helper
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError("to_onnx needs the onnx package: pip install 'vardelmoss[onnx]'") from exc
    opset, ml_opset = _opsets(target_opset, onnx)
    plan = model._plan
    if plan.labels:
        columns = [plan.names[f] if plan.names else str(f) for f in sorted(plan.labels)]
        raise ValueError(f"to_onnx: fit read the columns {columns} as labels (pandas categories or strings), "
                         "which the graph's float64 input cannot carry; fit on numeric category values to export")
    classes = getattr(model, "classes_", None)
    if classes is not None and classes.dtype.kind not in "biufUSO":
        raise ValueError(f"to_onnx: classes of dtype {classes.dtype} have no ONNX tensor type")

    inner = model._model
    tables = inner.tree_tables()
    n_features, k = plan.n_features, inner.n_outputs
    linear = "trees.weights" in tables
    g = _Graph(helper, numpy_helper, TensorProto)
    n_trees = len(tables["trees.node_offsets"]) - 1
    ensemble = _ensemble(tables, inner.binner, k, linear, numpy_helper)
    if n_trees == 0:
        # The baseline on every row (N taken from X's shape: X * 0 would be NaN on missing values).
        rows = g.op("Gather", g.op("Shape", "X"), g.const(np.array([0], np.int64)), axis=0)
        raw = g.op("Expand", g.const(inner.baseline[None, :], "baseline"),
                   g.op("Concat", rows, g.const(np.array([k], np.int64)), axis=0))
    elif not linear:
        trees = g.op("TreeEnsemble", "X", domain="ai.onnx.ml", **ensemble)
        raw = g.op("Add", trees, g.const(inner.baseline[None, :], "baseline"))
    else:
        raw = _linear_raw(g, inner, tables, ensemble, n_trees, k)
    outputs = _outputs(g, model, raw, k, classes)

    graph = helper.make_graph(
        g.nodes, name, [helper.make_tensor_value_info("X", TensorProto.DOUBLE, [None, n_features])],
        [helper.make_tensor_value_info(out, kind, shape) for out, kind, shape in outputs], g.initializers)
    imports = [helper.make_opsetid("", opset), helper.make_opsetid("ai.onnx.ml", ml_opset)]
    proto = helper.make_model(graph, opset_imports=imports, producer_name="vardelmoss")
    # The IR version of the opsets, not of the installed onnx package, so
    # that older runtimes load what they can run.
    proto.ir_version = helper.find_min_ir_version_for(imports)
    onnx.checker.check_model(proto)
    return proto


def _opsets(target: int | dict[str, int] | None, onnx: Any) -> tuple[int, int]:
    newest = onnx.defs.onnx_opset_version()
    newest_ml = onnx.defs.get_schema("TreeEnsemble", domain="ai.onnx.ml").since_version \
        if onnx.defs.has("TreeEnsemble", domain="ai.onnx.ml") else 0
    if newest_ml < ML_OPSET:  # pragma: no cover - an onnx before 1.16
        raise ValueError(f"to_onnx needs the TreeEnsemble operator of ai.onnx.ml opset {ML_OPSET}, which onnx "
                         f"{onnx.__version__} does not have: upgrade onnx")
    if target is None:
        target = {}
    elif isinstance(target, (int, np.integer)) and not isinstance(target, bool):
        target = {"": int(target)}
    elif not isinstance(target, dict) or not set(target) <= {"", "ai.onnx.ml"}:
        raise ValueError(f"target_opset must be an int or a dict with the keys '' and 'ai.onnx.ml'; got {target!r}")
    opset, ml = target.get("", min(DEFAULT_OPSET, newest)), target.get("ai.onnx.ml", ML_OPSET)
    for domain, value, low, high in (("", opset, MIN_OPSET, newest), ("ai.onnx.ml", ml, ML_OPSET, newest_ml)):
        if not isinstance(value, (int, np.integer)) or isinstance(value, bool):
            raise ValueError(f"target_opset[{domain!r}] must be an int; got {value!r}")
        if value < low:
            raise ValueError(f"target_opset {value} of domain {domain!r} is too old: the graph needs opset "
                             f"{low} or later ({'TreeEnsemble' if domain else 'ReduceSum and Unsqueeze with axes inputs'})")
        if value > high:
            raise ValueError(f"target_opset {value} of domain {domain!r} is newer than onnx "
                             f"{onnx.__version__} knows ({high})")
    return int(opset), int(ml)


class _Graph:
    """Nodes and constants with fresh names."""

    def __init__(self, helper: Any, numpy_helper: Any, tensor: Any) -> None:
        self.helper, self.numpy_helper, self.tensor = helper, numpy_helper, tensor
        self.nodes: list[Any] = []
        self.initializers: list[Any] = []
        self._n = 0

    def _name(self, stem: str) -> str:
        self._n += 1
        return f"{stem}_{self._n}"

    def const(self, value: np.ndarray, stem: str = "c") -> str:
        name = self._name(stem)
        self.initializers.append(self.numpy_helper.from_array(np.asarray(value), name))
        return name

    def op(self, kind: str, *inputs: str, out: str | None = None, domain: str = "", **attrs: Any) -> str:
        out = out or self._name(kind.lower())
        self.nodes.append(self.helper.make_node(kind, list(inputs), [out], domain=domain or None, **attrs))
        return out


def _ensemble(tables: dict[str, np.ndarray], binner: Any, k: int, linear: bool, numpy_helper: Any) -> dict[str, Any]:
    """The TreeEnsemble attributes of every tree: with linear leaves, one
    target per tree whose leaves give their index in the leaf tables."""
    node_offsets, leaf_offsets = tables["trees.node_offsets"], tables["trees.leaf_offsets"]
    feature, threshold, left, right = (tables[f"trees.{n}"] for n in ("feature", "threshold", "left", "right"))
    leaf_id, missing_left, values = tables["trees.leaf_id"], tables["trees.missing_left"], tables["trees.value"]
    cat_offsets, cat_values = tables["trees.cat_offsets"], tables["trees.cat_values"]
    roots: list[int] = []
    feats: list[int] = []
    modes: list[int] = []
    splits: list[float] = []
    true_ids: list[int] = []
    true_leaf: list[int] = []
    false_ids: list[int] = []
    false_leaf: list[int] = []
    missing: list[int] = []
    members: list[float] = []
    leaf_targets: list[int] = []
    leaf_weights: list[float] = []
    cat_start = 0
    for t in range(len(node_offsets) - 1):
        first, end = int(node_offsets[t]), int(node_offsets[t + 1])
        offsets = cat_offsets[first + t:end + t + 1]
        ids = leaf_id[first:end]
        # Each internal node's index among the ensemble's split nodes, and
        # each leaf's among its leaves.
        internal = np.cumsum(ids < 0) - 1 + len(feats)
        leaf_base = len(leaf_weights)
        for leaf in range(int(leaf_offsets[t + 1] - leaf_offsets[t])):
            leaf_targets.append(t if linear else t % k)
            leaf_weights.append(float(leaf_offsets[t] + leaf) if linear else float(values[leaf_offsets[t] + leaf]))

        def way(child: int, first: int = first, ids: np.ndarray = ids, internal: np.ndarray = internal,
                leaf_base: int = leaf_base) -> tuple[int, int]:
            child_id = int(ids[child])
            return (leaf_base + child_id, 1) if child_id >= 0 else (int(internal[child]), 0)

        if ids[0] >= 0:
            # One leaf: a split whose two ways lead to it.
            roots.append(len(feats))
            feats.append(0)
            modes.append(_LEQ)
            splits.append(0.0)
            true_ids.append(leaf_base + int(ids[0]))
            false_ids.append(leaf_base + int(ids[0]))
            true_leaf.append(1)
            false_leaf.append(1)
            missing.append(0)
            cat_start += int(offsets[-1])
            continue
        roots.append(len(feats))
        for node in range(end - first):
            if ids[node] >= 0:
                continue
            f = int(feature[first + node])
            lo, hi = int(offsets[node]), int(offsets[node + 1])
            feats.append(f)
            if hi > lo:
                codes = cat_values[cat_start + lo:cat_start + hi]
                raw = binner.categories[f][np.isin(binner.category_code[f], codes)]
                if len(raw):
                    modes.append(_MEMBER)
                    splits.append(np.nan)
                    members.extend([*raw.tolist(), np.nan])
                else:
                    # No category goes left: every value goes right.
                    modes.append(_LEQ)
                    splits.append(-np.inf)
            else:
                modes.append(_LEQ)
                splits.append(float(threshold[first + node]))
            (ti, tl), (fi, fl) = way(int(left[first + node])), way(int(right[first + node]))
            true_ids.append(ti)
            true_leaf.append(tl)
            false_ids.append(fi)
            false_leaf.append(fl)
            missing.append(int(missing_left[first + node]))
        cat_start += int(offsets[-1])
    attrs: dict[str, Any] = dict(
        n_targets=(len(node_offsets) - 1) if linear else k, aggregate_function=1, post_transform=0,
        tree_roots=roots, nodes_featureids=feats,
        nodes_modes=numpy_helper.from_array(np.array(modes, np.uint8)),
        nodes_splits=numpy_helper.from_array(np.array(splits, np.float64)),
        nodes_truenodeids=true_ids, nodes_trueleafs=true_leaf, nodes_falsenodeids=false_ids,
        nodes_falseleafs=false_leaf, nodes_missing_value_tracks_true=missing,
        leaf_targetids=leaf_targets, leaf_weights=numpy_helper.from_array(np.array(leaf_weights, np.float64)))
    if members:
        attrs["membership_values"] = numpy_helper.from_array(np.array(members, np.float64))
    return attrs


def _linear_raw(g: _Graph, inner: Any, tables: dict[str, np.ndarray], ensemble: dict[str, Any], n_trees: int,
                k: int) -> str:
    """Raw scores (N, k) of linear-leaf trees: each row's leaf of every tree
    from the ensemble, then bias + weights . clamp(z) per tree, summed per output."""
    leaves = g.op("Cast", g.op("TreeEnsemble", "X", domain="ai.onnx.ml", **ensemble), to=g.tensor.INT64)
    z = g.op("Gather", "X", g.const(inner.linear_features.astype(np.int64), "linear_features"), axis=1)
    z = g.op("Where", g.op("IsNaN", z), g.const(inner.z_fill.astype(np.float64), "z_fill"), z)
    z = g.op("Unsqueeze", z, g.const(np.array([1], np.int64)))  # (N, 1, d)
    weights, z_min, z_max = (g.op("Gather", g.const(tables[f"trees.{n}"], n), leaves, axis=0)
                             for n in ("weights", "z_min", "z_max"))  # (N, trees, d)
    clamped = g.op("Min", g.op("Max", z, z_min), z_max)
    per_tree = g.op("Add", g.op("Gather", g.const(tables["trees.value"], "bias"), leaves, axis=0),
                    g.op("ReduceSum", g.op("Mul", clamped, weights), g.const(np.array([2], np.int64)), keepdims=0))
    # Tree t adds to output t % k: (N, rounds, k), summed over the rounds.
    rounds = g.op("Reshape", per_tree, g.const(np.array([-1, n_trees // k, k], np.int64)))
    summed = g.op("ReduceSum", rounds, g.const(np.array([1], np.int64)), keepdims=0)
    return g.op("Add", summed, g.const(inner.baseline[None, :], "baseline"))


def _outputs(g: _Graph, model: Any, raw: str, k: int, classes: np.ndarray | None) -> list[tuple[str, int, list]]:
    t = g.tensor
    if classes is None:
        flat = g.op("Reshape", raw, g.const(np.array([-1], np.int64)), out="raw_score")
        if isinstance(model._make_loss(), _LogLink):
            g.op("Exp", flat, out="predictions")
        else:
            g.op("Identity", flat, out="predictions")
        return [("predictions", t.DOUBLE, [None]), ("raw_score", t.DOUBLE, [None])]
    if k == 1:
        g.op("Reshape", raw, g.const(np.array([-1], np.int64)), out="raw_score")
        p = g.op("Sigmoid", raw)
        proba = g.op("Concat", g.op("Sub", g.const(np.ones((1, 1))), p), p, out="probabilities", axis=1)
        raw_shape: list = [None]
    else:
        g.op("Identity", raw, out="raw_score")
        proba = g.op("Softmax", raw, out="probabilities", axis=1)
        raw_shape = [None, k]
    kind = classes.dtype.kind
    if kind in "USO":
        table, label_type = np.array([str(c) for c in classes], dtype=object), t.STRING
    elif kind == "b":
        table, label_type = classes.astype(np.bool_), t.BOOL
    elif kind == "u":
        table, label_type = classes.astype(np.uint64), t.UINT64
    elif kind == "i":
        table, label_type = classes.astype(np.int64), t.INT64
    else:
        table, label_type = classes.astype(np.float64), t.DOUBLE
    best = g.op("ArgMax", proba, axis=1, keepdims=0)
    g.op("Gather", g.const(table, "classes"), best, out="label", axis=0)
    return [("label", label_type, [None]), ("probabilities", t.DOUBLE, [None, len(classes)]),
            ("raw_score", t.DOUBLE, raw_shape)]
