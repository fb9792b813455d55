"""Training on Dask: one partition gives the single-machine model bit for bit,
several agree with it to rounding, a fixed partitioning gives one model
whatever the cluster, awkward partitions are handled or refused clearly,
and a worker killed mid-fit changes nothing."""

from __future__ import annotations

import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")


def _dd():
    """Dask DataFrames, which need the dataframe extra (pyarrow)."""
    return pytest.importorskip("dask.dataframe")


from vardelmoss import VardelmossClassifier, VardelmossRegressor, load  # noqa: E402
from vardelmoss.dask import DaskVardelmossClassifier, DaskVardelmossRegressor  # noqa: E402

pytestmark = pytest.mark.dask

N = 3000


def _data(n: int = N, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6))
    x[rng.random(x.shape) < 0.05] = np.nan
    x[:, 5] = rng.integers(0, 6, n)  # categorical
    y = 2 * np.nan_to_num(x[:, 0]) + np.sin(3 * np.nan_to_num(x[:, 1])) + (x[:, 5] == 2) + 0.1 * rng.normal(size=n)
    return x, y


X, Y = _data()
CLASSES = np.digitize(Y, [-0.5, 1.0])  # three classes


def _cluster(**kw) -> tuple:
    cluster = distributed.LocalCluster(dashboard_address=":0", **kw)
    return cluster, distributed.Client(cluster, set_as_default=False)


@pytest.fixture(scope="module")
def client():
    cluster, client = _cluster(n_workers=2, threads_per_worker=1, processes=True)
    yield client
    client.close()
    cluster.close()


def _arrays(model) -> dict:
    return model._model.arrays()


def assert_same_model(a, b) -> None:
    ma, mb = _arrays(a), _arrays(b)
    assert ma.keys() == mb.keys()
    for k in ma:
        assert ma[k].dtype == mb[k].dtype and ma[k].tobytes() == mb[k].tobytes(), k
    for attr in ("train_score_", "validation_score_"):
        assert getattr(a, attr).tobytes() == getattr(b, attr).tobytes(), attr
    assert a.n_iter_ == b.n_iter_


def _chunked(x, y, chunks, w=None):
    cx = da.from_array(x, chunks=(chunks, x.shape[1]))
    return cx, da.from_array(y, chunks=chunks), None if w is None else da.from_array(w, chunks=chunks)


SHAPE = dict(max_iter=12, random_state=3, categorical_features=[5])
CASES = {
    "depth-wise": (VardelmossRegressor, dict(max_depth=4, max_leaf_nodes=None)),
    "best-first": (VardelmossRegressor, dict(max_leaf_nodes=12)),
    "linear leaves": (VardelmossRegressor, dict(max_depth=3, max_leaf_nodes=None, linear_features=[0, 1, 2])),
    "row and column samples, held-out split": (VardelmossRegressor, dict(
        max_leaf_nodes=8, subsample=0.7, colsample_bytree=0.6, early_stopping=True, n_iter_no_change=3)),
    "weights": (VardelmossRegressor, dict(max_depth=3, max_leaf_nodes=None, l2_regularization=1.0)),
    "binary": (VardelmossClassifier, dict(max_leaf_nodes=8, early_stopping=True)),
    "3 classes, linear leaves": (VardelmossClassifier, dict(max_depth=3, max_leaf_nodes=None, linear_features=[0])),
    "3 classes, class weights, held-out split": (VardelmossClassifier, dict(
        max_leaf_nodes=8, class_weight="balanced", early_stopping=True)),
    "poisson, linear leaves": (VardelmossRegressor, dict(loss="poisson", max_leaf_nodes=8, linear_features=[0, 1])),
    "quantile, weights": (VardelmossRegressor, dict(loss="quantile", quantile=0.7, max_leaf_nodes=8)),
    "huber, linear leaves": (VardelmossRegressor, dict(loss="huber", alpha=2.0, max_leaf_nodes=8, linear_features=[0])),
    "interaction constraints": (VardelmossRegressor, dict(max_depth=4, max_leaf_nodes=None,
                                                          interaction_cst=[[0, 1], [2, 3, 5]])),
    "monotonic constraints, linear leaves": (VardelmossRegressor, dict(
        max_leaf_nodes=8, monotonic_cst=[1, -1, 0, 0, 1, 0], linear_features=[0, 2])),
}


def _target(cls, case: str) -> np.ndarray:
    if case.startswith("poisson"):
        return np.random.default_rng(2).poisson(np.exp(Y / Y.std())).astype(np.float64)
    if cls is VardelmossRegressor:
        return Y
    return (CLASSES > 0).astype(np.int64) if case == "binary" else np.array(["a", "b", "c"])[CLASSES]


def _dask_class(cls):
    return DaskVardelmossRegressor if cls is VardelmossRegressor else DaskVardelmossClassifier


@pytest.mark.parametrize("case", list(CASES))
def test_one_partition_is_the_single_machine_model(client, case: str) -> None:
    cls, params = CASES[case]
    y = _target(cls, case)
    w = np.random.default_rng(1).integers(0, 4, N).astype(np.float64) if "weights" in case else None
    local = cls(**SHAPE, **params).fit(X, y, sample_weight=w)
    dx, dy, dw = _chunked(X, y, N, w)
    model = _dask_class(cls)(client=client, **SHAPE, **params).fit(dx, dy, sample_weight=dw)
    assert_same_model(local, model)
    assert model.to_local().predict(X[:50]).tobytes() == local.predict(X[:50]).tobytes()
    if case.startswith("poisson"):  # raw scores on the link scale, per partition
        assert model.predict(dx, raw_score=True).compute().tobytes() == local.predict(X, raw_score=True).tobytes()


@pytest.mark.parametrize("held, want", [
    ("ab", None),  # one partition each
    ("aabb", None),  # already in runs
    ("abab", {"a": [0, 1], "b": [2, 3]}),  # dealt in turn, as Dask does
    ("babab", {"b": [0, 1, 2], "a": [3, 4]}),
    ("aaab", {"a": [0, 1], "b": [2, 3]}),  # 0-1 and 2-3 are the halves that add first
    ("abcabca", {"a": [0, 1], "c": [2, 3], "b": [4, 5, 6]}),
])
def test_partitions_are_moved_into_runs_only_where_that_sends_less(held, want) -> None:
    from vardelmoss.dask import _consecutive

    assert _consecutive([[w] for w in held], sorted(set(held))) == want


def test_explicit_validation_set_is_the_single_machine_model(client) -> None:
    params = dict(max_depth=3, max_leaf_nodes=None, **SHAPE)
    local = VardelmossRegressor(**params).fit(X[:2000], Y[:2000], X_val=X[2000:], y_val=Y[2000:])
    dx, dy, _ = _chunked(X[:2000], Y[:2000], 2000)
    vx, vy, _ = _chunked(X[2000:], Y[2000:], 400)  # partitioned unlike the training rows
    model = DaskVardelmossRegressor(client=client, **params).fit(dx, dy, X_val=vx, y_val=vy)
    assert len(model.validation_score_) == model.n_iter_
    # The validation losses are means over three partitions, added in another order.
    np.testing.assert_allclose(model.validation_score_, local.validation_score_, rtol=1e-12)
    ma, mb = _arrays(local), _arrays(model)
    assert all(ma[k].tobytes() == mb[k].tobytes() for k in ma)


@pytest.mark.parametrize("cls, params", [
    (VardelmossRegressor, dict(max_depth=4, max_leaf_nodes=None)),
    (VardelmossRegressor, dict(max_leaf_nodes=10, linear_features=[0, 1])),
    (VardelmossClassifier, dict(max_depth=3, max_leaf_nodes=None)),
], ids=["depth-wise", "best-first linear", "3 classes"])
def test_several_partitions_agree_with_one_machine_to_rounding(client, cls, params) -> None:
    # No categorical feature here: equal-ratio categories are exact ties
    # whose order rounding may flip.
    x = X[:, :5]
    y = _target(cls, "")
    local = cls(max_iter=12, random_state=0, **params).fit(x, y)
    dx, dy, _ = _chunked(x, y, 700)
    model = _dask_class(cls)(client=client, max_iter=12, random_state=0, **params).fit(dx, dy)
    held_out, _ = _data(500, seed=7)
    held_out = held_out[:, :5]
    method = "predict" if cls is VardelmossRegressor else "predict_proba"
    got = getattr(model, method)(da.from_array(held_out, chunks=(200, 5))).compute()
    want = getattr(local, method)(held_out)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    # Linear leaves' means of Z add up over the partitions too.
    got = model.predict_contributions(da.from_array(held_out, chunks=(200, 5))).compute()
    np.testing.assert_allclose(got, local.predict_contributions(held_out), rtol=1e-8, atol=1e-10)
    # The bins are the same, bit for bit, whatever the partitioning.
    for name, arr in local._model.binner.state().items():
        assert arr.tobytes() == model._model.binner.state()[name].tobytes(), name
    for a, b in zip(local._model.trees, model._model.trees, strict=True):
        for ta, tb in zip(a, b, strict=True):
            assert np.array_equal(ta.feature, tb.feature) and np.array_equal(ta.threshold, tb.threshold)


def _fit_on_one_worker(params: dict, dx, dy, threads_per_worker: int):
    """A regressor fitted on a cluster of one in-process worker."""
    cluster, other = _cluster(n_workers=1, threads_per_worker=threads_per_worker, processes=False)
    try:
        return DaskVardelmossRegressor(client=other, **params).fit(dx, dy)
    finally:
        other.close()
        cluster.close()


def test_fixed_partitioning_gives_one_model_on_any_cluster(client) -> None:
    params = dict(max_leaf_nodes=10, linear_features=[0, 1], **SHAPE)
    dx, dy, _ = _chunked(X, Y, 800)
    first = DaskVardelmossRegressor(client=client, **params).fit(dx, dy)
    assert_same_model(first, DaskVardelmossRegressor(client=client, **params).fit(dx, dy))
    assert_same_model(first, _fit_on_one_worker(params, dx, dy, threads_per_worker=2))


def _two_sides() -> tuple[np.ndarray, np.ndarray, list[int]]:
    """Every column of X twice, the copies among the other engine's columns."""
    return np.column_stack([X, X]), Y, [5, 11]


def _two_kinds() -> tuple[np.ndarray, np.ndarray, list[int]]:
    """A two-level column, categorical first and numeric last: the two
    split the same rows for the same gain."""
    b = (X[:, 5] > 2).astype(np.float64)
    return np.column_stack([b, X[:, :4], b]), 2 * b + np.nan_to_num(X[:, 0]), [0]


@pytest.mark.parametrize("data, params", [
    (_two_sides, dict(max_depth=4, max_leaf_nodes=None)),
    (_two_sides, dict(max_leaf_nodes=8, linear_features=[0, 1])),
    (_two_kinds, dict(max_depth=3, max_leaf_nodes=None)),
    (_two_kinds, dict(max_depth=3, max_leaf_nodes=None, backend="numpy")),
], ids=["copies", "copies, linear leaves", "categorical and numeric", "categorical and numeric, NumPy"])
def test_tied_columns_split_as_one_search_of_every_column(client, data, params) -> None:
    # Each split is a tie between the two engines' searches. One search
    # settles it by column order, numeric columns before categorical ones
    # with constant children, and so must the engines.
    x, y, categorical = data()
    params = dict(params, max_iter=6, random_state=3, categorical_features=categorical)
    dx, dy, _ = _chunked(x, y, N // 2)
    model = DaskVardelmossRegressor(client=client, **params).fit(dx, dy)
    assert_same_model(model, _fit_on_one_worker(params, dx, dy, threads_per_worker=1))
    used = set(np.concatenate([t.feature[t.feature >= 0] for trees in model._model.trees for t in trees]).tolist())
    assert used and (max(used) < 6 if data is _two_sides else 5 in used and 0 not in used)


def test_an_empty_partition_changes_nothing(client) -> None:
    params = dict(max_depth=3, max_leaf_nodes=None, linear_features=[0], **SHAPE)
    x = da.from_array(X, chunks=((1000, 0, 2000), (6,)))
    y = da.from_array(Y, chunks=((1000, 0, 2000),))
    assert x.numblocks[0] == 3
    with_empty = DaskVardelmossRegressor(client=client, **params).fit(x, y)
    dx, dy = da.from_array(X, chunks=((1000, 2000), (6,))), da.from_array(Y, chunks=((1000, 2000),))
    assert_same_model(with_empty, DaskVardelmossRegressor(client=client, **params).fit(dx, dy))
    pred = with_empty.predict(x).compute()
    assert pred.tobytes() == with_empty.to_local().predict(X).tobytes()


def test_unknown_partition_sizes_are_found(client) -> None:
    params = dict(max_depth=3, max_leaf_nodes=None, **SHAPE)
    frame = _dd().from_pandas(pd.DataFrame(X, columns=[f"c{i}" for i in range(6)]).assign(y=Y), npartitions=3)
    x = frame.drop(columns="y").to_dask_array()
    y = frame["y"].to_dask_array()
    assert np.isnan(x.chunks[0]).all()
    known = da.from_array(X, chunks=(x.rechunk({1: -1}).compute_chunk_sizes().chunks[0], (6,)))
    ky = da.from_array(Y, chunks=(known.chunks[0],))
    assert_same_model(DaskVardelmossRegressor(client=client, **params).fit(x, y),
                      DaskVardelmossRegressor(client=client, **params).fit(known, ky))


def test_dataframe_categories_seen_in_some_partitions_only(client) -> None:
    labels = np.array(["ash", "birch", "elm", "fir", "oak", "yew"])
    frame = pd.DataFrame(X[:, :5], columns=list("abcde"))
    frame["tree"] = pd.Categorical(labels[X[:, 5].astype(int)])
    # Each partition knows only the categories it holds: "yew" rows sit in
    # the last partition alone.
    order = np.argsort(X[:, 5] == 5, kind="stable")
    frame, target = frame.iloc[order].reset_index(drop=True), Y[order]
    parts = _dd().from_pandas(frame, npartitions=3, sort=False)
    parts = parts.map_partitions(lambda p: p.assign(tree=p["tree"].cat.remove_unused_categories()))
    model = DaskVardelmossRegressor(client=client, max_depth=3, max_leaf_nodes=None, **{
        k: v for k, v in SHAPE.items() if k != "categorical_features"}).fit(parts, _dd().from_pandas(
            pd.Series(target), npartitions=3, sort=False))
    assert model._plan.labels[5] == sorted(labels)
    assert np.array_equal(model._model.binner.categories[5], np.arange(6.0))
    local = VardelmossRegressor(max_depth=3, max_leaf_nodes=None, **{
        k: v for k, v in SHAPE.items() if k != "categorical_features"}).fit(frame, target)
    np.testing.assert_allclose(model.to_local().predict(frame), local.predict(frame), rtol=1e-9, atol=1e-12)
    got = model.predict(parts).compute()
    np.testing.assert_allclose(got, local.predict(frame), rtol=1e-9, atol=1e-12)


def test_predictions_models_files_and_parameters(client, tmp_path) -> None:
    dx, dy, _ = _chunked(X, np.array(["a", "b", "c"])[CLASSES], 1000)
    model = DaskVardelmossClassifier(client=client, max_iter=5, max_leaf_nodes=6, **{
        k: v for k, v in SHAPE.items() if k != "max_iter"}).fit(dx, dy)
    local = model.to_local()
    assert type(local) is VardelmossClassifier
    proba, labels = model.predict_proba(dx), model.predict(dx)
    assert isinstance(proba, da.Array) and isinstance(labels, da.Array)
    assert proba.compute().tobytes() == local.predict_proba(X).tobytes()
    assert (labels.compute() == local.predict(X)).all()
    assert model.decision_function(dx).compute().tobytes() == local.decision_function(X).tobytes()
    assert model.predict_contributions(dx).compute().tobytes() == local.predict_contributions(X).tobytes()
    assert model.predict_interactions(dx[:40]).compute().tobytes() == local.predict_interactions(X[:40]).tobytes()
    model.save(tmp_path / "m.vdm")
    assert load(tmp_path / "m.vdm").predict_proba(X).tobytes() == local.predict_proba(X).tobytes()
    w = np.random.default_rng(2).uniform(0, 2, N)
    assert model.score(dx, dy, sample_weight=da.from_array(w, chunks=1000)) == local.score(X, dy.compute(), w)
    assert model.get_params()["client"] is client and "client" not in local.get_params()
    assert "client" in repr(DaskVardelmossRegressor(client=client))
    twin = pytest.importorskip("sklearn.base").clone(model)
    assert twin.client is client and twin.get_params()["max_iter"] == 5 and not hasattr(twin, "_model")


def test_a_verbose_fit_reports_each_round_once_on_the_driver(client, capsys) -> None:
    dx, dy, _ = _chunked(X, Y, 1000)
    DaskVardelmossRegressor(client=client, max_iter=3, max_depth=3, max_leaf_nodes=None, verbose=1).fit(dx, dy)
    lines = [ln for ln in capsys.readouterr().out.splitlines() if ln.startswith("[vardelmoss]")]
    assert [ln.split(":")[0] for ln in lines] == [f"[vardelmoss] round {i:4d}" for i in (1, 2, 3)]


@pytest.mark.parametrize("make, error, match", [
    (lambda: (X, Y), TypeError, "must be a Dask array or a Dask DataFrame"),
    (lambda: (da.from_array(Y, chunks=1000), Y), ValueError, "2-D Dask array"),
    (lambda: (da.from_array(X, chunks=(1000, 6)), da.from_array(Y[:2000], chunks=1000)), ValueError,
     "y has 2000 rows but X has 3000"),
    (lambda: (_dd().from_pandas(pd.DataFrame(X), npartitions=3), _dd().from_pandas(pd.Series(Y), npartitions=2)),
     ValueError, "y has 2 partitions but X has 3"),
    (lambda: (_dd().from_pandas(pd.DataFrame(X), npartitions=2),
              _dd().from_pandas(pd.Series(Y), npartitions=2).repartition(divisions=[0, 500, 2999])),
     ValueError, "X and y must be partitioned alike"),
    (lambda: (_dd().from_pandas(pd.DataFrame(X), npartitions=3).to_dask_array(), Y), ValueError,
     "partition sizes of X are unknown"),
    (lambda: (da.from_array(np.where(X == X, X, np.inf), chunks=(1000, 6)), da.from_array(Y, chunks=1000)),
     ValueError, "infinity"),
])
def test_bad_collections_are_refused(client, make, error, match) -> None:
    x, y = make()
    with pytest.raises(error, match=match):
        DaskVardelmossRegressor(client=client, max_iter=2).fit(x, y)


def test_warm_start_is_refused_with_its_way_round(client) -> None:
    dx, dy, _ = _chunked(X, Y, 1000)
    with pytest.raises(ValueError, match="warm_start=True is not supported by the Dask estimators: fit with to_local"):
        DaskVardelmossRegressor(client=client, warm_start=True).fit(dx, dy)


def test_a_classifier_refuses_continuous_labels(client) -> None:
    dx, dy, _ = _chunked(X, Y, 1000)
    with pytest.raises(ValueError, match="continuous values"):
        DaskVardelmossClassifier(client=client, max_iter=2).fit(dx, dy)


def test_no_client_is_a_clear_error() -> None:
    with pytest.raises(ValueError, match="no Dask client"):
        DaskVardelmossRegressor(max_iter=2).fit(*_chunked(X, Y, 1000)[:2])


def test_a_client_closed_mid_fit_stops_the_fit(client) -> None:
    own = distributed.Client(client.scheduler.address, set_as_default=False)
    dx, dy, _ = _chunked(X, Y, 1000)
    threading.Timer(1.0, own.close).start()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="closed"):
        DaskVardelmossRegressor(client=own, max_iter=100_000, max_depth=3, max_leaf_nodes=None,
                                early_stopping=False).fit(dx, dy)
    assert time.monotonic() - start < 60


def _once_engines_run(client, act) -> threading.Thread:
    """Calls ``act(pid of a worker running a fit's engine)`` once the
    engines run, from a thread of its own."""
    pids = client.run(os.getpid)

    def watch() -> None:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            busy = [w for w, keys in client.processing().items() if any("vardelmoss-engine" in k for k in keys)]
            if len(busy) == len(pids):
                time.sleep(0.3)
                act(pids[sorted(busy)[0]])
                return
            time.sleep(0.02)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


def test_a_worker_killed_mid_fit_changes_nothing() -> None:
    cluster, client = _cluster(n_workers=2, threads_per_worker=1, processes=True)
    try:
        x, y = _data(20_000, seed=2)
        dx, dy, _ = _chunked(x, y, 5000)
        params = dict(max_iter=300, max_depth=4, max_leaf_nodes=None, early_stopping=False, random_state=0)
        undisturbed = DaskVardelmossRegressor(client=client, **params).fit(dx, dy)

        # As the kernel's out-of-memory killer would: no goodbye to the scheduler.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            watcher = _once_engines_run(client, lambda pid: os.kill(pid, signal.SIGKILL))
            disturbed = DaskVardelmossRegressor(client=client, **params).fit(dx, dy)
        watcher.join()
        lost = [w for w in caught if "worker holding training rows was lost" in str(w.message)]
        if not lost:
            pytest.skip("the fit ended before the worker died")
        assert_same_model(undisturbed, disturbed)
    finally:
        client.close()
        cluster.close()


def test_a_stopped_worker_fails_the_fit_at_the_step_deadline(monkeypatch) -> None:
    # SIGSTOP: the worker holds its connections but answers nothing, and
    # the scheduler keeps it until its heartbeats time out, minutes later.
    import vardelmoss.dask as vdask

    monkeypatch.setattr(vdask, "STEP_TIMEOUT", 4.0)
    cluster, client = _cluster(n_workers=2, threads_per_worker=1, processes=True)
    stopped: list[int] = []

    def stop(pid: int) -> None:
        stopped.append(pid)
        os.kill(pid, signal.SIGSTOP)

    try:
        x, y = _data(4000, seed=2)
        dx, dy, _ = _chunked(x, y, 1000)
        model = DaskVardelmossRegressor(client=client, max_iter=100_000, max_depth=4, max_leaf_nodes=None,
                                        early_stopping=False)
        watcher = _once_engines_run(client, stop)
        start = time.perf_counter()
        with pytest.raises(RuntimeError, match=r"did not answer a step of the fit within 4 s"):
            model.fit(dx, dy)
        watcher.join()
        assert stopped and time.perf_counter() - start < 60
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        client.close()
        cluster.close()
