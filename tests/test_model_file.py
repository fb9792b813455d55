"""Model files from strangers.

A valid checksum proves only that a file is intact, not that its writer
meant well. Every hostile file here is written through the container's own
writer, so only the model checks stand between it and the user: it must be
refused with a ``ValueError`` before anything sized by it is allocated (the
files are loaded in a child process under an address-space cap), and a
model that is accepted must predict, score and save without any other
exception. A seeded fuzzer then changes array values and metadata fields
at random and holds every outcome to the same rule.
"""

from __future__ import annotations

import copy
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import warnings
from functools import cache

import numpy as np
import pandas as pd
import pytest

import vardelmoss
from conftest import same_bits
from vardelmoss import VardelmossClassifier, VardelmossRegressor, _container, _model_file


@cache
def fitted() -> dict[str, tuple]:
    """Per kind of model, the estimator and rows to predict: linear leaves
    with categories and missing values; a classifier of three string classes
    from a frame with a labelled category column and names."""
    rng = np.random.default_rng(5)
    n = 400
    x = np.column_stack([rng.standard_normal(n), rng.uniform(-1, 1, n), rng.integers(0, 6, n),
                         rng.integers(0, 40, n)]).astype(float)
    x[rng.random(n) < 0.1, 0] = np.nan
    x[rng.random(n) < 0.1, 2] = np.nan
    y = (np.nan_to_num(x[:, 0]) + x[:, 1] * (x[:, 2] > 2) + 3 * (np.nan_to_num(x[:, 2]) % 2) + 2 * (x[:, 3] % 3)
         + 0.1 * rng.standard_normal(n))
    base = dict(max_iter=4, max_leaf_nodes=6, min_samples_leaf=10, max_bins=16, min_data_per_group=5,
                early_stopping=False)
    reg = VardelmossRegressor(**base, categorical_features=[2, 3], linear_features=[0, 1]).fit(x[:300], y[:300])
    frame = pd.DataFrame({"a": x[:, 0], "t": x[:, 1], "kind": pd.Categorical([None if v != v else f"k{int(v)}"
                                                                              for v in x[:, 2]])})
    labels = np.array(["hi", "lo", "mid"])[np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))]
    clf = VardelmossClassifier(**base, linear_features=None).fit(frame[:300], labels[:300])
    xt = x[300:].copy()
    xt[::9, 3] = 77.0  # unseen categories
    return {"regressor": (reg, xt, y[300:]), "classifier": (clf, frame[300:], labels[300:])}


def parts(kind: str) -> tuple[dict, dict[str, np.ndarray]]:
    """A fresh copy of what load reads from the model's file."""
    return _container.loads(_container.dumps(*_model_file.file_parts(fitted()[kind][0])))


def use(est, x, y) -> None:
    """Every public method that reads the model. Once ``x`` passes the
    model's checks of X, none may raise; if it does not, predict must say
    so as those checks do."""
    classifier = isinstance(est, VardelmossClassifier)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a frame for a model without names
        try:
            est._plan.transform(x)
        except (ValueError, TypeError):
            with pytest.raises((ValueError, TypeError)):
                est.predict(x)
        else:
            est.predict(x)
            est.score(x, est.predict(x) if classifier else y)
            for _ in est.staged_predict(x):
                pass
            if classifier:
                est.predict_proba(x)
                est.decision_function(x)
                for _ in est.staged_predict_proba(x):
                    pass
        est.feature_importances_
    # Its own file must load again.
    _model_file.from_file_parts(*_container.loads(_container.dumps(*_model_file.file_parts(est))))


# ------------------------------------------------------------- hostile files


def _set(name, value, where=slice(None)):
    def edit(meta, arrays):
        arrays[name] = arrays[name].copy()
        arrays[name][where] = value
    return edit


def _array(name, make):
    def edit(meta, arrays):
        arrays[name] = make(arrays[name])
    return edit


def _meta(path, value):
    def edit(meta, arrays):
        *head, last = path
        node = meta
        for key in head:
            node = node[key]
        node[last] = value
    return edit


def _ragged_bomb(table, pairs=None):
    """The issue's memory bomb: every feature's part of a table claimed to be
    the whole of a 131,072-value array (1 MB), ``pairs`` times over."""
    def edit(meta, arrays):
        n = 2**17
        values = arrays[f"bins.{table}.values"]
        arrays[f"bins.{table}.values"] = np.zeros(n, values.dtype)
        if table == "categories":
            arrays["bins.category_code.values"] = np.zeros(n, np.int64)
        if pairs:
            offsets = np.tile(np.array([0, n], np.int64), pairs)
        else:  # as many entries as the table has, each feature's part all of it
            offsets = np.resize(np.array([0, n], np.int64), len(arrays[f"bins.{table}.offsets"]))
            offsets[-1] = n
        arrays[f"bins.{table}.offsets"] = offsets
        if table == "categories":
            arrays["bins.category_code.offsets"] = offsets
    return edit


def _drop(name):
    def edit(meta, arrays):
        del arrays[name]
    return edit


HOSTILE = {
    # Sizes claimed by the file, far beyond what it holds.
    "edge offsets: 1,500 pairs over the whole table": ("regressor", _ragged_bomb("edges", 1500)),
    "edge offsets: one whole table per feature": ("regressor", _ragged_bomb("edges")),
    "category offsets: 1,500 pairs over the whole table": ("regressor", _ragged_bomb("categories", 1500)),
    "tree node offsets past the tables": ("regressor", _set("trees.node_offsets", 2**40, -1)),
    "tree node offsets that go back": ("regressor", _set("trees.node_offsets", 0, 2)),
    "leaf offsets past the values": ("regressor", _set("trees.leaf_offsets", 2**62, 1)),
    "category offsets of a tree past its values": ("regressor", _set("trees.cat_offsets", 2**62, -1)),
    "category offsets that wrap around": ("regressor", _set("trees.cat_offsets", -2**63, -2)),
    "a billion rounds": ("regressor", _meta(["n_iter"], 10**9)),
    "a trillion features": ("regressor", _meta(["n_features_in"], 10**12)),
    # Linear leaves whose guard the kernels refuse.
    "z_min above z_max": ("regressor", _set("trees.z_min", 1e300, (0, 0))),
    "NaN in z_min": ("regressor", _set("trees.z_min", np.nan, (0, 0))),
    "NaN in z_max": ("regressor", _set("trees.z_max", np.nan, (-1, 1))),
    "z_min of +inf": ("regressor", lambda m, a: (_set("trees.z_min", np.inf, (0, 0))(m, a),
                                                 _set("trees.z_max", np.inf, (0, 0))(m, a))),
    # Accepted before, then wrong or broken later.
    "baseline of shape (1, 1)": ("regressor", _array("baseline", lambda v: v.reshape(1, 1))),
    "linear features of shape (2, 1)": ("regressor", _array("linear_features", lambda v: v.reshape(2, 1))),
    "linear features repeated": ("regressor", _set("linear_features", 0)),
    "linear feature that is categorical": ("regressor", _set("linear_features", 2, 1)),
    "labels as a list": ("classifier", _meta(["labels"], [["k1", "k2"]])),
    "labels of a column as a dict": ("classifier", _meta(["labels", "2"], {"k1": 0})),
    "labels for a numeric column": ("classifier", _meta(["labels", "0"], ["x", "y"])),
    "labels under a key that shadows another": ("classifier", _meta(["labels", "02"], ["k1", "k2"])),
    "labels that repeat": ("classifier", _meta(["labels", "2"], ["k1", "k1", "k2", "k3", "k4", "k5"])),
    "labels fewer than the categories": ("classifier", _meta(["labels", "2"], ["k1"])),
    "n_iter -1": ("regressor", _meta(["n_iter"], -1)),
    "n_iter as a string": ("regressor", _meta(["n_iter"], "4")),
    "n_iter as a fraction": ("regressor", _meta(["n_iter"], 4.5)),
    "n_iter as a boolean": ("regressor", _meta(["n_iter"], True)),
    "n_features_in as a float": ("regressor", _meta(["n_features_in"], 4.0)),
    "feature names of the wrong length": ("classifier", _meta(["feature_names_in"], ["a", "t"])),
    "feature names that are not strings": ("classifier", _meta(["feature_names_in"], ["a", "t", 3])),
    "duplicate classes": ("classifier", _meta(["classes"], ["hi", "hi", "mid"])),
    "unsorted classes": ("classifier", _meta(["classes"], ["mid", "lo", "hi"])),
    "classes of mixed types": ("classifier", _meta(["classes"], ["hi", 1, "mid"])),
    "classes for a regressor": ("regressor", _meta(["classes"], [0, 1])),
    "backend 'bogus'": ("regressor", _meta(["params", "backend"], "bogus")),
    "verbose as a string": ("regressor", _meta(["params", "verbose"], "yes")),
    "random_state as a string": ("regressor", _meta(["params", "random_state"], "42")),
    "a negative random_state": ("regressor", _meta(["params", "random_state"], -1)),
    "a learning rate that is a string": ("regressor", _meta(["params", "learning_rate"], "fast")),
    "a parameter that does not exist": ("regressor", _meta(["params", "eval"], "os.system('x')")),
    "a parameter that is an object": ("regressor", _meta(["params", "linear_features"], {"0": 1})),
    "interaction groups naming a column that does not exist": (
        "regressor", _meta(["params", "interaction_cst"], [[0, 10**9]])),
    "interaction groups as a number": ("regressor", _meta(["params", "interaction_cst"], 10**20)),
    "monotonic constraints of the wrong length": ("regressor", _meta(["params", "monotonic_cst"], [1, 0])),
    "a monotonic constraint of 5": ("regressor", _meta(["params", "monotonic_cst"], [5] * 8)),
    "monotonic constraints naming a column by a list": (
        "regressor", _meta(["params", "monotonic_cst"], {"a": [1]})),
    "a Tweedie power of 3": ("regressor", _meta(["params", "power"], 3.0)),
    "a class weight that is a string": ("classifier", _meta(["params", "class_weight"], [[0, "heavy"]])),
    "a class weighed twice": ("classifier", _meta(["params", "class_weight"], [[0, 1.0], [0, 2.0]])),
    "an unknown metadata field": ("regressor", _meta(["note"], "hello")),
    "estimator named by a list": ("regressor", _meta(["estimator"], ["VardelmossRegressor"])),
    "NaN in the baseline": ("regressor", _set("baseline", np.nan)),
    "infinity in the baseline": ("classifier", _set("baseline", np.inf, 1)),
    "NaN in a leaf value": ("regressor", _set("trees.value", np.nan, 3)),
    "infinity in a linear weight": ("regressor", _set("trees.weights", -np.inf, (2, 0))),
    "NaN in a linear leaf's mean": ("regressor", _set("trees.z_mean", np.nan, (1, 0))),
    "a negative linear leaf's gain": ("regressor", _set("trees.linear_gain", -1.0, (1, 0))),
    "infinity in a linear leaf's gain": ("regressor", _set("trees.linear_gain", np.inf, (0, 0))),
    "linear leaves' means of another width": ("regressor", _array("trees.z_mean", lambda v: v[:, :1].copy())),
    "NaN in a threshold": ("regressor", _set("trees.threshold", np.nan, 0)),
    "NaN in a fill value": ("regressor", _set("z_fill", np.nan, 0)),
    "a ridge scale of 0": ("regressor", _set("ridge_scale", 0.0, 0)),
    "NaN in a ridge scale": ("regressor", _set("ridge_scale", np.nan, 1)),
    "ridge scales of another width": ("regressor", _array("ridge_scale", lambda v: v[:1].copy())),
    "infinity in the bins' edges": ("regressor", _set("bins.edges.values", np.inf, 0)),
    "edges out of order": ("regressor", _array("bins.edges.values", lambda v: v[::-1].copy())),
    "a category code past its bins": ("regressor", _set("bins.category_code.values", 255, 0)),
    "a numeric feature of more bins than max_bins": ("regressor", _set("bins.n_bins_per_feature", 17, 0)),
    "a categorical feature of more bins than codes hold": ("regressor", _set("bins.n_bins_per_feature", 65536, 3)),
    "a negative bin count": ("regressor", _set("bins.n_bins_per_feature", -1, 2)),
    "a category set listing a code past its bins": ("regressor", _set("trees.cat_values", 1e6, 0)),
    "a category set on a numeric split": ("regressor", lambda m, a: a.update(
        {"bins.categorical_mask": np.zeros_like(a["bins.categorical_mask"])})),
    "a node count of 0": ("regressor", _set("trees.count", 0, 3)),
    "a node count that is not its children's sum": ("regressor", _set("trees.count", 10**18, 0)),
    "node counts of the wrong length": ("regressor", _array("trees.count", lambda v: v[:-1])),
    "a leaf value table of the wrong dtype": ("regressor", _array("trees.value", lambda v: v.astype(np.float32))),
    "an array that is unknown": ("regressor", lambda m, a: a.update({"trees.extra": np.zeros(3)})),
    "an array that is missing": ("regressor", _drop("trees.gain")),
    "a train score per round missing": ("regressor", _array("train_score", lambda v: v[:-1])),
    "linear leaves without their ranges": ("regressor", _drop("trees.z_max")),
    "linear leaves' means without the leaves": ("regressor", lambda m, a: [a.pop(k) for k in
                                                                          ("trees.weights", "trees.z_min",
                                                                           "trees.z_max")]),
}


def _many_categories(n_features: int = 2500, code: float = 65535.0) -> tuple[dict, dict[str, np.ndarray]]:
    """A valid model of one one-leaf tree over ``n_features`` categorical
    features whose only category is ``code``: about 60 KB of file."""
    meta, _ = parts("regressor")
    meta.update(n_iter=1, n_features_in=n_features, labels={})
    meta["params"]["linear_features"] = None
    f = n_features
    arrays = {
        "bins.max_bins": np.array(255), "bins.categorical_mask": np.ones(f, np.bool_),
        "bins.n_bins_per_feature": np.ones(f, np.int64),
        "bins.edges.offsets": np.zeros(f + 1, np.int64), "bins.edges.values": np.zeros(0),
        "bins.categories.offsets": np.arange(f + 1, dtype=np.int64), "bins.categories.values": np.full(f, code),
        "bins.category_code.offsets": np.arange(f + 1, dtype=np.int64),
        "bins.category_code.values": np.zeros(f, np.int64),
        "baseline": np.array([0.25]), "linear_features": np.zeros(0, np.int64), "z_fill": np.zeros(0),
        "trees.node_offsets": np.array([0, 1]), "trees.leaf_offsets": np.array([0, 1]),
        "trees.cat_offsets": np.zeros(2, np.int64), "trees.cat_values": np.zeros(0),
        "trees.feature": np.array([-1], np.int32), "trees.threshold": np.zeros(1),
        "trees.left": np.array([-1], np.int32), "trees.right": np.array([-1], np.int32),
        "trees.leaf_id": np.zeros(1, np.int32), "trees.missing_left": np.ones(1, np.bool_),
        "trees.gain": np.zeros(1), "trees.value": np.array([0.5]),
        "train_score": np.ones(1), "validation_score": np.zeros(0)}
    return meta, arrays


_CHILD = """
    import json, resource, sys, warnings
    import numpy as np
    import vardelmoss
    warnings.simplefilter("ignore")
    paths = json.loads(sys.stdin.read())
    # 17 rows: more than take the few-rows path of dictionary lookups.
    x = np.full((17, 2500), 65535.0)
    # Warm up (imports, the kernels' pool), then cap the address space a
    # little above what that took: a bomb asks for gigabytes.
    vardelmoss.load(paths["many categories"]).predict(x)
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 300 * 2**20, resource.RLIM_INFINITY))
    out = {}
    for name, path in paths.items():
        try:
            model = vardelmoss.load(path)
            model.predict(x)
            out[name] = "loaded"
        except ValueError as exc:
            out[name] = "ValueError: " + str(exc)
        except BaseException as exc:
            out[name] = f"{type(exc).__name__}: {exc}"
    print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """Each hostile file (and the valid one of many categories) loaded, and
    predicted when it loads, in one child process under a memory cap."""
    if not sys.platform.startswith("linux"):
        pytest.skip("the memory cap needs Linux")
    folder = tmp_path_factory.mktemp("hostile")
    paths = {}
    for i, (name, (kind, edit)) in enumerate(HOSTILE.items()):
        meta, arrays = parts(kind)
        edit(meta, arrays)
        paths[name] = str(folder / f"{i}.vdm")
        _container.save(paths[name], meta, arrays)
    paths["many categories"] = str(folder / "many.vdm")
    _container.save(paths["many categories"], *_many_categories())
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(_CHILD)], input=json.dumps(paths), capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout)


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_file_is_refused_within_the_memory_cap(outcomes, name):
    assert outcomes[name].startswith("ValueError: "), outcomes[name]
    assert "not a valid vardelmoss model file" in outcomes[name]


def test_many_categories_with_large_codes_load_and_predict_within_the_memory_cap(outcomes):
    assert outcomes["many categories"] == "loaded"


def test_the_model_of_many_categories_predicts_its_leaf(tmp_path):
    path = tmp_path / "many.vdm"
    _container.save(path, *_many_categories(n_features=3, code=65535.0))
    x = np.array([[65535.0, 0.0, np.nan]] * 20)
    assert same_bits(vardelmoss.load(path).predict(x), np.full(20, 0.75))


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_unchanged_parts_load_and_predict_as_the_fitted_model(kind):
    est, x, y = fitted()[kind]
    loaded = _model_file.from_file_parts(*parts(kind))
    assert same_bits(loaded.predict(x), est.predict(x))
    assert same_bits(loaded.feature_importances_, est.feature_importances_)
    # A loaded model keeps its trees in the file's tables; they pickle too.
    assert same_bits(pickle.loads(pickle.dumps(loaded)).predict(x), est.predict(x))
    use(loaded, x, y)


def test_a_file_from_before_models_kept_ridge_scales_loads_and_predicts():
    est, x, y = fitted()["regressor"]
    meta, arrays = parts("regressor")
    del arrays["ridge_scale"]
    old = _model_file.from_file_parts(meta, arrays)
    assert old._model.ridge_scale is None
    assert same_bits(old.predict(x), est.predict(x))
    use(old, x, y)


@pytest.mark.parametrize("make", [lambda p: os.mkfifo(p), lambda p: os.mkdir(p)], ids=["fifo", "directory"])
def test_what_is_not_a_regular_file_is_refused_at_once(tmp_path, make):
    path = tmp_path / "model.vdm"
    make(path)
    outcome: list = []

    def load():
        try:
            vardelmoss.load(path)
        except BaseException as exc:  # noqa: BLE001 - reported below
            outcome.append(exc)

    reader = threading.Thread(target=load, daemon=True)  # a blocked open would never return
    reader.start()
    reader.join(timeout=30)
    assert not reader.is_alive(), "load blocked"
    assert isinstance(outcome[0], ValueError) and "not a regular file" in str(outcome[0])


# ------------------------------------------------------------------- fuzzing

_POOL = [None, True, False, 0, 1, -1, 2, 3, 255, 256, 2**31, 2**63, 10**20, 0.5, -2.5, 1e300, "", "x", "01", "1",
         "native", "numpy", "VardelmossClassifier", [], [0], [1, 2], ["a", "b"], [None], {}, {"0": ["a"]},
         {"1": [1, 1.0]}]
_NUMBERS = [0, 1, -1, 2, 3, 7, 15, 16, 255, 2**31 - 1, -2**31, 2**62, -2**63, np.nan, np.inf, -np.inf, 1e300,
            -1e-300, -0.0, 0.5, 65535.0]


def _meta_paths(node, path=()):
    yield path
    if isinstance(node, dict):
        for key, value in node.items():
            yield from _meta_paths(value, (*path, key))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from _meta_paths(value, (*path, i))


def _mutate(rng: np.random.Generator, meta: dict, arrays: dict[str, np.ndarray]) -> str:
    """One random change, in place; returns what it did."""
    choice = rng.random()
    if choice < 0.55:  # a value of an array
        name = str(rng.choice(sorted(arrays)))
        a = arrays[name] = arrays[name].copy()
        if not a.size:
            return f"{name} empty, unchanged"
        flat = a.reshape(-1)
        i = int(rng.integers(a.size))
        if rng.random() < 0.3:
            value = flat[int(rng.integers(a.size))]  # another entry's value
        else:
            value = _NUMBERS[int(rng.integers(len(_NUMBERS)))]
            if rng.random() < 0.3 and a.dtype.kind in "iuf":
                value = flat[i] + rng.choice([-1, 1])
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if a.dtype.kind in "iu" and not np.isfinite(value):
                value = 0
            flat[i] = np.array(value).astype(a.dtype)
        return f"{name}[{i}] = {flat[i]!r}"
    if choice < 0.7:  # the shape or type of an array
        name = str(rng.choice(sorted(arrays)))
        a = arrays[name]
        how = int(rng.integers(6))
        arrays[name] = [a[:-1] if a.ndim else a, np.concatenate((a.reshape(-1), a.reshape(-1)[:1])),
                        a.reshape(-1, 1), a.astype(np.float32 if a.dtype.kind == "f" else np.int32),
                        a.reshape(-1)[:0], a.astype(np.int64 if a.dtype.kind == "f" else np.float64)][how]
        if how == 5 and rng.random() < 0.5:
            del arrays[name]
            return f"{name} deleted"
        return f"{name} reshaped/retyped ({how})"
    paths = list(_meta_paths(meta))[1:]
    path = paths[int(rng.integers(len(paths)))]
    parent = meta
    for key in path[:-1]:
        parent = parent[key]
    if rng.random() < 0.15 and isinstance(parent, dict):
        del parent[path[-1]]
        return f"meta{list(path)} deleted"
    value = copy.deepcopy(_POOL[int(rng.integers(len(_POOL)))])
    parent[path[-1]] = value
    return f"meta{list(path)} = {value!r}"


FUZZ_CHUNKS, FUZZ_CASES = 30, 100


@pytest.mark.parametrize("chunk", range(FUZZ_CHUNKS))
def test_fuzzed_files_load_or_are_refused_and_loaded_models_work(chunk):
    accepted = 0
    for case in range(chunk * FUZZ_CASES, (chunk + 1) * FUZZ_CASES):
        rng = np.random.default_rng(case)
        kind = ["regressor", "classifier"][case % 2]
        meta, arrays = parts(kind)
        changes = [_mutate(rng, meta, arrays) for _ in range(int(rng.integers(1, 4)))]
        try:
            meta = json.loads(json.dumps(meta))  # as the container would read it back
            est = _model_file.from_file_parts(meta, arrays)
        except ValueError:
            continue
        except BaseException as exc:
            raise AssertionError(f"case {case} ({kind}: {changes}): load raised {exc!r}") from exc
        accepted += 1
        _, x, y = fitted()[kind]
        try:
            use(est, x, y)
        except BaseException as exc:
            raise AssertionError(f"case {case} ({kind}: {changes}): a loaded model raised {exc!r}") from exc
    # Some changes leave a valid model (a gain, a score, a parameter in
    # range), which must then work.
    assert accepted > 0


@pytest.mark.parametrize("classes", [
    np.array([-3, 7]), np.array([3, 2**63 + 5], dtype=np.uint64), np.array([False, True]), np.array([-1.0, 2.0, 9.0]),
    np.array(["b", "a c", "é"]),
], ids=["int64", "uint64 above int64", "bool", "float", "str"])
def test_classes_of_every_kind_come_back_as_they_were(classes, tmp_path):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((120, 2))
    y = classes[rng.integers(0, len(classes), len(x))]
    est = VardelmossClassifier(max_iter=2, min_samples_leaf=5).fit(x, y)
    est.save(tmp_path / "m.vdm")
    loaded = vardelmoss.load(tmp_path / "m.vdm")
    assert loaded.classes_.dtype.kind == est.classes_.dtype.kind and loaded.classes_.tolist() == est.classes_.tolist()
    assert loaded.predict(x).tolist() == est.predict(x).tolist()


@pytest.mark.parametrize("seed, kept", [(None, None), (7, 7), (np.int64(3), 3),
                                        (np.random.default_rng(0), None), (np.random.RandomState(0), None)],
                         ids=["None", "int", "NumPy int", "Generator", "RandomState"])
def test_a_seed_is_kept_in_the_file_and_a_generator_is_not(seed, kept, tmp_path):
    x = np.random.default_rng(1).standard_normal((100, 2))
    VardelmossRegressor(max_iter=2, random_state=seed).fit(x, x[:, 0]).save(tmp_path / "m.vdm")
    assert vardelmoss.load(tmp_path / "m.vdm").random_state == kept
