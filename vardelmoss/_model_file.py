"""The estimators' model files: what ``save`` writes, and everything ``load``
checks before it trusts the file.

The container (``_container``) proves only that a file is intact: anyone can
write one with a valid checksum, and people load models they were sent. So
everything in it is checked here, in this order, before anything derived
from it is allocated or handed to a kernel:

1. the metadata, field by field: types and ranges of the counts and
   parameters, and the labels, names and classes that inputs are encoded
   and predictions decoded with;
2. every array's name, dtype and shape, exactly as ``save`` writes them, so
   that nothing is converted or reinterpreted on the way to a kernel;
3. every ragged table (the bins of each feature, the trees' nodes and
   leaves, each node's category set): its offsets start at 0, never
   decrease and end at its values' length, so that cutting it up costs no
   more than the file holds;
4. every tree: each child after its parent and inside its tree (so every
   descent ends at a leaf), split features and leaf ids in range, a
   category set exactly on the splits of categorical features;
5. every value the model computes with is finite, and each linear leaf's
   guard is a range: ``z_min <= z_max``, neither of them NaN.

Whatever passes predicts without any kernel refusing it, and its own
``save`` writes a file that passes again. Every size the checks allocate by
is a length of an array the file holds, and the checks work on the flat
tables at once, so a file of many small trees loads about as fast as it is
read. Every refusal is a ``ValueError`` that names the file and the fault.
"""

from __future__ import annotations

import os
import re
from typing import Any

import numpy as np

from . import _container
from .binning import MAX_CATEGORY_CODES
from ._validation import ColumnPlan, resolve_interactions, resolve_monotonic
from .estimators import BaseVardelmoss, VardelmossClassifier, VardelmossRegressor
from .model import Model

__all__ = ["load", "save"]

MODEL_KIND = "vardelmoss-model"
_ESTIMATORS = {cls.__name__: cls for cls in (VardelmossRegressor, VardelmossClassifier)}
_META_KEYS = frozenset({"kind", "estimator", "params", "n_iter", "n_features_in", "feature_names_in", "labels"})

# Every array of a model file: its dtype and number of dimensions.
_ARRAYS = {
    "bins.max_bins": (np.int64, 0),
    "bins.categorical_mask": (np.bool_, 1),
    "bins.n_bins_per_feature": (np.int64, 1),
    "bins.edges.offsets": (np.int64, 1),
    "bins.edges.values": (np.float64, 1),
    "bins.categories.offsets": (np.int64, 1),
    "bins.categories.values": (np.float64, 1),
    "bins.category_code.offsets": (np.int64, 1),
    "bins.category_code.values": (np.int64, 1),
    "baseline": (np.float64, 1),
    "linear_features": (np.int64, 1),
    "z_fill": (np.float64, 1),
    "trees.node_offsets": (np.int64, 1),
    "trees.leaf_offsets": (np.int64, 1),
    "trees.cat_offsets": (np.int64, 1),
    "trees.cat_values": (np.float64, 1),
    "trees.feature": (np.int32, 1),
    "trees.threshold": (np.float64, 1),
    "trees.left": (np.int32, 1),
    "trees.right": (np.int32, 1),
    "trees.leaf_id": (np.int32, 1),
    "trees.missing_left": (np.bool_, 1),
    "trees.gain": (np.float64, 1),
    "trees.value": (np.float64, 1),
    "train_score": (np.float64, 1),
    "validation_score": (np.float64, 1),
}
# Optional: each node's training rows (files from before trees kept them lack it).
_COUNT_ARRAY = {"trees.count": (np.int64, 1)}
# Optional: the scale of each linear feature's ridge penalty (files from
# before models kept it lack it).
_RIDGE_SCALE = {"ridge_scale": (np.float64, 1)}
# A model with linear leaves has all three, one row per leaf.
_LINEAR_ARRAYS = {"trees.weights": (np.float64, 2), "trees.z_min": (np.float64, 2), "trees.z_max": (np.float64, 2)}
# Optional with them (files from before trees kept them lack them): each
# leaf's mean Z over its training rows, and what its model gains per column.
_LINEAR_EXTRAS = {"trees.z_mean": (np.float64, 2), "trees.linear_gain": (np.float64, 2)}
_NODE_ARRAYS = ("trees.feature", "trees.threshold", "trees.left", "trees.right", "trees.leaf_id",
                "trees.missing_left", "trees.gain")
# A column index as save writes it: no sign, no leading zero ("01" would
# be a second key for column 1).
_COLUMN_KEY = re.compile(r"0|[1-9][0-9]{0,17}")


# ------------------------------------------------------------------ writing


def save(est: BaseVardelmoss, path: Any) -> None:
    _container.save(path, *file_parts(est))


def file_parts(est: BaseVardelmoss) -> tuple[dict[str, Any], dict[str, np.ndarray]]:
    """The metadata and arrays of a fitted estimator's model file."""
    params = {k: _jsonable(v, k) for k, v in est.get_params().items()
              if k not in ("random_state", "class_weight", "interaction_cst", "monotonic_cst")}
    cst = est.interaction_cst
    params["interaction_cst"] = cst if cst is None or isinstance(cst, str) else \
        [_jsonable(sorted(g) if isinstance(g, (set, frozenset)) else g, "interaction_cst") for g in cst]
    mono = est.monotonic_cst
    params["monotonic_cst"] = {str(k): _jsonable(v, "monotonic_cst") for k, v in mono.items()} \
        if isinstance(mono, dict) else _jsonable(mono, "monotonic_cst")
    class_weight = getattr(est, "class_weight", None)
    if class_weight is not None:
        # A dict's keys are class labels, which JSON object keys (strings) would not keep: pairs do.
        params["class_weight"] = class_weight if isinstance(class_weight, str) else \
            [[_jsonable(k, "a class label"), _jsonable(float(v), "a class weight")] for k, v in class_weight.items()]
    # A seed is kept; a generator's state is not (it has moved on since fit).
    seed = est.random_state
    params["random_state"] = int(seed) if isinstance(seed, (int, np.integer)) and not isinstance(seed, bool) else None
    meta: dict[str, Any] = {
        "kind": MODEL_KIND, "estimator": type(est).__name__, "params": params,
        "n_iter": est.n_iter_, "n_features_in": est.n_features_in_,
        "feature_names_in": est._plan.names,
        "labels": {str(f): [_jsonable(v, "a category label") for v in labels]
                   for f, labels in est._plan.labels.items()}}
    if isinstance(est, VardelmossClassifier):
        meta["classes"] = _jsonable(est.classes_, "a class label")
    arrays = est._model.arrays()
    arrays["train_score"] = est.train_score_
    arrays["validation_score"] = est.validation_score_
    return meta, arrays


def _jsonable(value: Any, what: str) -> Any:
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, np.ndarray):
        return [_jsonable(v, what) for v in value.tolist()]
    if isinstance(value, (list, tuple)):
        return [_jsonable(v, what) for v in value]
    if value is None or isinstance(value, (bool, int, str)) or (isinstance(value, float) and np.isfinite(value)):
        return value
    raise ValueError(f"{what} {value!r} cannot be stored in a model file (only numbers, strings, booleans and "
                     "None can)")


# ------------------------------------------------------------------ reading


def load(path: Any) -> BaseVardelmoss:
    """Read a model file written by ``save``. A file that is not a complete,
    intact model file of a version this library reads, or whose model is
    not one that training could have made, raises ``ValueError``."""
    meta, arrays = _container.load(path)
    try:
        return from_file_parts(meta, arrays)
    except ValueError as exc:
        raise ValueError(f"{os.fspath(path)}: not a valid vardelmoss model file ({exc})") from None


def from_file_parts(meta: dict[str, Any], arrays: dict[str, np.ndarray]) -> BaseVardelmoss:
    """The fitted estimator of a model file's metadata and arrays, once all
    of them have passed the checks; ``ValueError`` on the first that fails."""
    head = _Meta(meta)
    k = head.n_outputs
    _check_schema(arrays, head)
    _check_bins(arrays, head)
    d = _check_linear(arrays, head)
    _require(arrays["baseline"].shape == (k,), f"the baseline has shape {arrays['baseline'].shape}, not ({k},)")
    _require_finite(arrays, "baseline")
    _check_trees(arrays, head, k, d)

    est = head.cls(**head.params)
    model = Model.from_arrays(arrays, head.n_iter)
    est._plan = ColumnPlan(head.n_features, head.names, model.binner.categorical_mask, head.labels)
    est._model = model
    est.n_features_in_ = head.n_features
    if head.names is not None:
        est.feature_names_in_ = np.array(head.names, dtype=object)
    est.n_iter_ = head.n_iter
    est.train_score_ = arrays["train_score"]
    est.validation_score_ = arrays["validation_score"]
    if isinstance(est, VardelmossClassifier) and head.classes is not None:
        est.classes_ = head.classes
    return est


def _require(ok: Any, what: str) -> None:
    if not ok:
        raise ValueError(what)


def _is_int(x: Any) -> bool:
    return isinstance(x, int) and not isinstance(x, bool)


def _is_scalar(x: Any) -> bool:
    # The JSON scalars; the container has refused non-finite numbers.
    return x is None or isinstance(x, (bool, int, float, str))


class _Meta:
    """The metadata of a model file, every field checked."""

    def __init__(self, meta: dict[str, Any]) -> None:
        estimator = meta.get("estimator")
        _require(meta.get("kind") == MODEL_KIND and isinstance(estimator, str) and estimator in _ESTIMATORS,
                 "the file holds no vardelmoss estimator")
        self.cls = _ESTIMATORS[str(estimator)]
        classifier = self.cls is VardelmossClassifier
        want = _META_KEYS | {"classes"} if classifier else _META_KEYS
        _require(meta.keys() == want, f"its metadata has the fields {sorted(meta)!r:.300}, not {sorted(want)}")
        self.params = self._params(meta["params"])
        n_iter, n_features = meta["n_iter"], meta["n_features_in"]
        _require(_is_int(n_iter) and n_iter >= 1, f"n_iter is {n_iter!r:.40}, not a whole number of rounds >= 1")
        _require(_is_int(n_features) and n_features >= 1,
                 f"n_features_in is {n_features!r:.40}, not a whole number of columns >= 1")
        self.n_iter: int = n_iter
        self.n_features: int = n_features
        try:
            resolve_interactions(self.params.get("interaction_cst"), n_features)
        except ValueError as exc:
            raise ValueError(f"its parameters are invalid: {str(exc):.300}") from None
        names = meta["feature_names_in"]
        _require(names is None or (isinstance(names, list) and len(names) == n_features
                                   and all(isinstance(n, str) for n in names)),
                 f"feature_names_in is neither null nor a list of {n_features} strings")
        self.names: list[str] | None = names
        try:
            resolve_monotonic(self.params.get("monotonic_cst"), n_features, names, None, False)
        except ValueError as exc:
            raise ValueError(f"its parameters are invalid: {str(exc):.300}") from None
        self.labels = self._labels(meta["labels"], n_features)
        self.classes = self._classes(meta["classes"]) if classifier else None
        # One output per class, or one for regression and two classes.
        self.n_outputs = len(self.classes) if self.classes is not None and len(self.classes) > 2 else 1

    def _params(self, params: Any) -> dict[str, Any]:
        _require(isinstance(params, dict), "params is not an object")
        unknown = sorted(set(params) - set(self.cls._get_param_names()))
        _require(not unknown, f"params has unknown keys {unknown!r:.200}")
        seed = params.get("random_state")
        _require(seed is None or _is_int(seed) and seed >= 0, "random_state is neither null nor a seed >= 0")
        pairs = params.get("class_weight")
        if isinstance(pairs, list):
            _require(all(isinstance(p, list) and len(p) == 2 and all(_is_scalar(v) for v in p) for p in pairs),
                     "class_weight is neither a string nor a list of [class, weight] pairs")
            _require(all(isinstance(w, (int, float)) and not isinstance(w, bool) and w >= 0 for _, w in pairs),
                     "class_weight holds a weight that is not a number >= 0")
            weights = {k: w for k, w in pairs}
            _require(len(weights) == len(pairs), "class_weight names a class twice")
            params = {**params, "class_weight": weights}
        for key, value in params.items():
            # What save writes: scalars, and lists of them for column selections.
            groups = key == "interaction_cst" and isinstance(value, list) and \
                all(isinstance(g, list) and all(_is_scalar(v) for v in g) for g in value)
            by_name = key == "monotonic_cst" and isinstance(value, dict) and all(_is_scalar(v) for v in value.values())
            _require(_is_scalar(value) or (isinstance(value, list) and all(_is_scalar(v) for v in value))
                     or key == "class_weight" and isinstance(value, dict) or groups or by_name,
                     f"parameter {key} is neither a JSON scalar nor a list of them")
        try:
            self.cls(**params)._check_params()
        except ValueError as exc:
            raise ValueError(f"its parameters are invalid: {str(exc):.300}") from None
        return params

    @staticmethod
    def _labels(labels: Any, n_features: int) -> dict[int, list[Any]]:
        _require(isinstance(labels, dict), "labels is not an object")
        out: dict[int, list[Any]] = {}
        for key, values in labels.items():
            _require(_COLUMN_KEY.fullmatch(key) is not None and int(key) < n_features,
                     f"labels has a key {key!r:.40} that is not a column below {n_features}")
            _require(isinstance(values, list) and all(v is not None and _is_scalar(v) for v in values),
                     f"the labels of column {key} are not a list of strings, numbers or booleans")
            # Inputs are encoded by a dict of the labels: equal labels (1, 1.0
            # and True among them) would make one of them unreachable.
            _require(len(set(values)) == len(values), f"the labels of column {key} repeat a label")
            out[int(key)] = values
        return out

    @staticmethod
    def _classes(classes: Any) -> np.ndarray:
        _require(isinstance(classes, list) and len(classes) >= 2, "the classes are not a list of at least two labels")
        kind = type(classes[0])
        _require(kind in (str, int, float, bool) and all(type(c) is kind for c in classes),
                 "the classes are not all strings, all integers, all floats or all booleans")
        # Sorted and distinct, as fit leaves them: predictions index them.
        _require(all(a < b for a, b in zip(classes, classes[1:])), "the classes are not sorted and distinct")
        if kind is int:
            # As fit found them: int64, or uint64 above its range.
            signed = -2**63 <= classes[0] and classes[-1] < 2**63
            _require(signed or 0 <= classes[0] and classes[-1] < 2**64, "the classes are integers out of 64-bit range")
            return np.array(classes, dtype=np.int64 if signed else np.uint64)
        return np.asarray(classes)


def _check_schema(arrays: dict[str, np.ndarray], head: _Meta) -> None:
    want = dict(_ARRAYS)
    if any(name in arrays for name in _LINEAR_ARRAYS):
        want.update(_LINEAR_ARRAYS)
    if "trees.count" in arrays:
        want.update(_COUNT_ARRAY)
    if "ridge_scale" in arrays:
        want.update(_RIDGE_SCALE)
    for name in _LINEAR_EXTRAS.keys() & arrays.keys():
        want[name] = _LINEAR_EXTRAS[name]
        want.update(_LINEAR_ARRAYS)
    missing, extra = sorted(want.keys() - arrays.keys()), sorted(arrays.keys() - want.keys())
    _require(not missing, f"it lacks the arrays {missing}")
    _require(not extra, f"it has unknown arrays {extra!r:.200}")
    for name, (dtype, ndim) in want.items():
        a = arrays[name]
        _require(a.dtype == dtype and a.ndim == ndim,
                 f"array {name} is {a.ndim}-D {a.dtype}, not {ndim}-D {np.dtype(dtype)}")
    n = head.n_iter
    _require(len(arrays["train_score"]) == n, f"train_score has {len(arrays['train_score'])} values, not {n}")
    _require(len(arrays["validation_score"]) in (0, n),
             f"validation_score has {len(arrays['validation_score'])} values, not 0 or {n}")


def _check_offsets(a: dict[str, np.ndarray], name: str, n_parts: int, n_values: int, nonempty: bool = False) -> None:
    """``a[name]`` cuts ``n_values`` values into ``n_parts`` consecutive parts."""
    offsets = a[name]
    _require(len(offsets) == n_parts + 1, f"{name} has {len(offsets)} entries, not {n_parts + 1}")
    # Compared, not subtracted: a difference of int64 offsets can wrap.
    step = offsets[1:] > offsets[:-1] if nonempty else offsets[1:] >= offsets[:-1]
    _require(offsets[0] == 0 and offsets[-1] == n_values and step.all(),
             f"{name} does not run {'up' if nonempty else 'without decreasing'} from 0 to {n_values}")


def _increasing_within(values: np.ndarray, offsets: np.ndarray) -> bool:
    """Whether every part ``values[offsets[i]:offsets[i + 1]]`` is strictly
    increasing (offsets already checked)."""
    ok = values[1:] > values[:-1]
    bounds = offsets[1:-1]
    ok[bounds[(bounds > 0) & (bounds < len(values))] - 1] = True  # pairs across two parts
    return bool(ok.all())


def _require_finite(a: dict[str, np.ndarray], name: str) -> None:
    _require(np.isfinite(a[name]).all(), f"{name} holds NaN or infinity")


def _check_bins(a: dict[str, np.ndarray], head: _Meta) -> None:
    n = head.n_features
    mask, n_bins = a["bins.categorical_mask"], a["bins.n_bins_per_feature"]
    max_bins = int(a["bins.max_bins"])
    _require(2 <= max_bins <= 255, f"bins.max_bins is {max_bins}, not in [2, 255]")
    _require(len(mask) == n and len(n_bins) == n, f"the bins do not describe {n} features")
    _require((n_bins >= 0).all(), "a feature has a negative bin count")
    _require((n_bins[~mask] <= max_bins).all(), f"a numeric feature has more than {max_bins} bins")
    _require((n_bins[mask] <= MAX_CATEGORY_CODES).all(),
             f"a categorical feature has more than {MAX_CATEGORY_CODES} bins")
    edges, cats, codes = a["bins.edges.values"], a["bins.categories.values"], a["bins.category_code.values"]
    _check_offsets(a, "bins.edges.offsets", n, len(edges))
    _check_offsets(a, "bins.categories.offsets", n, len(cats))
    _check_offsets(a, "bins.category_code.offsets", n, len(codes))
    edge_counts = np.diff(a["bins.edges.offsets"])
    cat_counts = np.diff(a["bins.categories.offsets"])
    _require(np.array_equal(a["bins.category_code.offsets"], a["bins.categories.offsets"]),
             "the categories and their codes differ in number")
    _require(not edge_counts[mask].any() and not cat_counts[~mask].any(),
             "a numeric feature has categories or a categorical one has edges")
    _require(np.array_equal(n_bins[~mask], edge_counts[~mask] + 1),
             "a numeric feature's bin count does not match its edges")
    for name, values, offsets in (("edges", edges, "bins.edges.offsets"), ("categories", cats, "bins.categories.offsets")):
        _require(np.isfinite(values).all() and _increasing_within(values, a[offsets]),
                 f"the bins' {name} are not finite and increasing within each feature")
    _require(((codes >= 0) & (codes < np.repeat(n_bins, cat_counts))).all(),
             "a category's code is outside its feature's bins")
    for f, labels in head.labels.items():
        _require(mask[f], f"column {f} has labels but is not categorical")
        part = cats[a["bins.categories.offsets"][f]:a["bins.categories.offsets"][f + 1]]
        # A labelled column's categories are positions among its labels.
        _require(((part >= 0) & (part < len(labels)) & (part == np.floor(part))).all(),
                 f"the categories of column {f} are not positions among its labels")


def _check_linear(a: dict[str, np.ndarray], head: _Meta) -> int:
    features, fill = a["linear_features"], a["z_fill"]
    d = len(features)
    _require(fill.shape == (d,), f"z_fill has shape {fill.shape}, not ({d},)")
    _require_finite(a, "z_fill")
    if "ridge_scale" in a:
        scale = a["ridge_scale"]
        _require(scale.shape == (d,), f"ridge_scale has shape {scale.shape}, not ({d},)")
        _require(bool(np.isfinite(scale).all() and (scale > 0).all()), "ridge_scale is not finite and positive")
    _require(((features >= 0) & (features < head.n_features)).all() and (features[1:] > features[:-1]).all(),
             f"linear_features are not increasing columns below {head.n_features}")
    _require(not a["bins.categorical_mask"][features].any(), "a linear feature is categorical")
    return d


def _check_trees(a: dict[str, np.ndarray], head: _Meta, k: int, d: int) -> None:
    n_trees = head.n_iter * k
    feature, left, right, leaf_id = (a[f"trees.{f}"] for f in ("feature", "left", "right", "leaf_id"))
    n_nodes, n_leaves = len(feature), len(a["trees.value"])
    for name in _NODE_ARRAYS:
        _require(len(a[name]) == n_nodes, f"{name} has {len(a[name])} entries, not one per node ({n_nodes})")
    _check_offsets(a, "trees.node_offsets", n_trees, n_nodes, nonempty=True)
    _check_offsets(a, "trees.leaf_offsets", n_trees, n_leaves, nonempty=True)
    for name in ("trees.threshold", "trees.gain", "trees.value", "trees.cat_values"):
        _require_finite(a, name)

    # Per node: its tree, its index in the tree and its tree's size.
    first_node = a["trees.node_offsets"][:-1]
    sizes = np.diff(a["trees.node_offsets"])
    tree = np.repeat(np.arange(n_trees), sizes)
    local = np.arange(n_nodes) - first_node[tree]
    internal = leaf_id < 0
    nodes, size = local[internal], sizes[tree[internal]]
    split_on = feature[internal]
    _require(((split_on >= 0) & (split_on < head.n_features)).all(), "a tree splits on a feature out of range")
    for child in (left[internal], right[internal]):
        # Children after their parent: every descent moves forward and ends.
        _require(((child > nodes) & (child < size)).all(), "a tree's child links are out of order or out of range")
    leaf_counts = np.diff(a["trees.leaf_offsets"])
    leaf_tree = tree[~internal]
    ids = leaf_id[~internal]
    _require(np.array_equal(np.bincount(leaf_tree, minlength=n_trees), leaf_counts)
             and (ids < leaf_counts[leaf_tree]).all()
             and np.bincount(a["trees.leaf_offsets"][leaf_tree] + ids, minlength=n_leaves).max() == 1,
             "a tree's leaf ids are not its leaves' values, each once")

    # Each tree's category offsets follow the previous tree's: n_nodes + 1
    # of them, from 0 to its number of category values.
    cat_offsets, cat_values = a["trees.cat_offsets"], a["trees.cat_values"]
    _require(len(cat_offsets) == n_nodes + n_trees,
             f"trees.cat_offsets has {len(cat_offsets)} entries, not {n_nodes + n_trees}")
    start = cat_offsets[first_node + np.arange(n_trees)]
    lo, hi = cat_offsets[np.arange(n_nodes) + tree], cat_offsets[np.arange(n_nodes) + tree + 1]
    ends = cat_offsets[a["trees.node_offsets"][1:] + np.arange(n_trees)]
    _require(not start.any() and (hi >= lo).all() and (ends <= len(cat_values)).all()
             and sum(ends.tolist()) == len(cat_values), "a tree's category sets do not tile its category values")
    set_size = hi - lo
    categorical = internal & a["bins.categorical_mask"][np.where(internal, feature, 0)]
    _require(np.array_equal(set_size > 0, categorical),
             "a tree's category sets are not exactly on its splits of categorical features")
    n_bins = a["bins.n_bins_per_feature"][np.repeat(feature, set_size)]
    _require(((cat_values >= 0) & (cat_values < n_bins) & (cat_values == np.floor(cat_values))).all(),
             "a category set lists a code outside its feature's bins")

    if "trees.count" in a:
        count = a["trees.count"]
        _require(len(count) == n_nodes, f"trees.count has {len(count)} entries, not one per node ({n_nodes})")
        parent = np.flatnonzero(internal)
        base = first_node[tree[internal]]
        # A difference, not a sum: of two counts >= 1 it cannot wrap.
        _require((count >= 1).all() and np.array_equal(count[parent] - count[base + left[internal]],
                                                       count[base + right[internal]]),
                 "trees.count is not at least 1 everywhere and each node's children's sum")
    if "trees.weights" in a:
        for name in (*_LINEAR_ARRAYS, *sorted(_LINEAR_EXTRAS.keys() & a.keys())):
            _require(a[name].shape == (n_leaves, d), f"{name} has shape {a[name].shape}, not ({n_leaves}, {d})")
        for name in ("trees.weights", *sorted(_LINEAR_EXTRAS.keys() & a.keys())):
            _require_finite(a, name)
        if "trees.linear_gain" in a:
            _require((a["trees.linear_gain"] >= 0).all(), "a linear leaf's gain is negative")
        z_min, z_max = a["trees.z_min"], a["trees.z_max"]
        # Infinite only outward (a constant leaf's guard is the whole line),
        # so that a clamped value is always finite.
        _require((z_min <= z_max).all() and (z_min < np.inf).all() and (z_max > -np.inf).all(),
                 "a linear leaf's range of Z is not an interval (z_min > z_max, or NaN)")
