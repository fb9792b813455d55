"""The engine below the estimators: the grower against a naive grower, and
the boosting loop over the rows of this process against the same loop
over rows in shards (without a cluster: the shards' hosts live in this
process and every message is pickled, as it would be on the wire)."""

from __future__ import annotations

import heapq
import pickle

import numpy as np
import pytest

from vardelmoss import VardelmossRegressor
from vardelmoss._backend import Backend, SplitSettings
from vardelmoss._shard import ShardedRows, ShardHost, Source
from vardelmoss.binning import Binner
from vardelmoss.boosting import BoostOptions, LocalRows, ValidationRows, boost
from vardelmoss.growing import BinnedData, GrowthOptions, TreeGrower, TreeRows, grow_tree
from vardelmoss.losses import BinaryLogistic, MulticlassSoftmax, SquaredError
from vardelmoss.model import Model
from vardelmoss_ref import histograms, partition, split


# -- the grower ------------------------------------------------------------------------
def _naive_tree(binned, grad, settings, opt, n_bins_max):
    """Nodes split in the grower's order, every histogram built from the
    node's own rows (no subtraction) by the reference kernels."""
    def best(rows, depth):
        if (opt.max_depth is not None and depth >= opt.max_depth) or len(rows) < 2 * opt.min_samples_leaf:
            return None
        hist = histograms.build_histograms(binned, rows, grad, np.ones(len(grad)), n_bins_max)
        return split.find_best_splits([split.ragged(hist, settings.n_bins_per_feature)], *settings.args())[0]

    out = []  # (node, feature, bin, left codes, missing left, left id, right id)
    rows_of, depth_of = {0: np.arange(binned.shape[1])}, {0: 0}
    frontier = [(0, best(rows_of[0], 0))]
    n_leaves, next_id = 1, 1
    heap = [(-s[2], 0, s) for n, s in frontier if s is not None]
    level = [(n, s) for n, s in frontier if s is not None]
    while heap if opt.max_leaf_nodes else level:
        if opt.max_leaf_nodes:
            if n_leaves >= opt.max_leaf_nodes:
                break
            _, node, s = heapq.heappop(heap)
            batch = [(node, s)]
        else:
            batch, level = level, []
        for node, s in batch:
            f, b, codes, missing_left = s[0], s[1], s[5], s[6]
            left, right = partition.partition_rows(binned, rows_of.pop(node), f, b,
                                                   None if codes is None else np.asarray(codes, np.int64),
                                                   int(settings.n_bins_per_feature[f]), missing_left)
            ids = (next_id, next_id + 1)
            next_id += 2
            n_leaves += 1
            out.append((node, f, b, None if codes is None else list(codes), missing_left, *ids))
            for child, rows in zip(ids, (left, right)):
                rows_of[child], depth_of[child] = rows, depth_of[node] + 1
                cs = best(rows, depth_of[child])
                if cs is not None:
                    if opt.max_leaf_nodes:
                        heapq.heappush(heap, (-cs[2], child, cs))
                    else:
                        level.append((child, cs))
    return out, [rows_of[n] for n in sorted(rows_of)]


@pytest.mark.parametrize("backend", ["numpy", "native"])  # native: the whole tree in one call
@pytest.mark.parametrize("shape", [dict(max_depth=4, max_leaf_nodes=None), dict(max_depth=None, max_leaf_nodes=9),
                                   dict(max_depth=3, max_leaf_nodes=6)])
def test_the_grower_splits_as_a_grower_without_subtraction(shape, backend):
    # Whole-number gradients add exactly in any order, so histograms got by
    # subtraction equal those built from the rows, and so must every split.
    # Missing codes (the last) carry a signal of their own in two features,
    # so that some splits send them right. A hessian of 1 per row makes the
    # minimum hessian a row count, one that binds before min_samples_leaf.
    rng = np.random.default_rng(5)
    n, n_features, n_bins = 3000, 5, 12
    binned = rng.integers(0, n_bins + 1, size=(n_features, n)).astype(np.uint16)
    grad = rng.integers(-20, 21, size=n).astype(np.float64) + 6.0 * (binned[1] > 5) - 4.0 * np.isin(binned[3], [2, 7, 9])
    grad += 9.0 * (binned[0] == n_bins) - 9.0 * (binned[3] == n_bins)
    n_bins_per_feature = np.full(n_features, n_bins, np.int64)
    categorical = np.zeros(n_features, np.bool_)
    categorical[3] = True
    opt = GrowthOptions(shape["max_depth"], shape["max_leaf_nodes"], 15, 1.0, 21.0, 10.0, 5, 8)
    data = BinnedData.with_codes(binned, n_bins_per_feature, categorical, n_bins + 1,
                                 np.arange(n_features, dtype=np.int64))
    be = Backend(backend)
    grower = TreeGrower(be, data, opt)
    grown = grow_tree(grower, TreeRows(be, data, grad, None, np.arange(n, dtype=np.int64), grower.settings), n)
    assert be.times["trees"] > 0 if backend == "native" else be.times["histograms"] > 0
    expected, leaf_rows = _naive_tree(binned, grad, SplitSettings(n_bins_per_feature, 15, 1.0, 21.0, categorical, 10.0, 5, 8),
                                      opt, n_bins + 1)
    got = [(node, grown.feature[node], grown.bin[node] if grown.left_codes[node] is None else -1,
            None if grown.left_codes[node] is None else list(grown.left_codes[node]), grown.missing_left[node],
            grown.left[node], grown.right[node]) for node, *_ in expected]
    assert got == expected
    assert len(grown.feature) == 2 * len(expected) + 1
    assert [r.tolist() for r in grown.leaf_rows] == [r.tolist() for r in leaf_rows]
    assert any(codes is not None for _, _, _, codes, *_ in expected)
    assert {missing_left for _, _, _, _, missing_left, *_ in expected} == {True, False}
    assert min(len(r) for r in leaf_rows) >= 21


# -- one loop, rows in this process or in shards -------------------------------------------
class InProcessHosts:
    """Shard hosts in this process: two of them, the shards dealt in turn,
    the validation shards on the last. Every message and reply is pickled."""

    def __init__(self, sources, vals, model, loss, keep_routed, backend, tamper=None):
        self.n_val = len(vals)
        train = [list(range(len(sources)))[h::2] for h in range(2)]
        val = [[], list(range(len(vals)))]
        self.hosts = [(ShardHost(t, v, *[sources[p] for p in t], *[vals[p] for p in v]), t, v)
                      for t, v in zip(train, val)]
        self.tamper = tamper
        self.call("setup", None, None, model, loss, keep_routed, backend, per_host=True)

    def attempt(self, round, body):
        return body()

    def send(self, method, step, per_shard, *args, validation=False, per_host=False):
        replies = {}
        for host, train, val in self.hosts:
            own = () if per_shard is None else ({p: per_shard[p] for p in (val if validation else train)},)
            reply = getattr(host, method)(*pickle.loads(pickle.dumps((*own, *args))))
            if per_host:
                continue
            replies.update(pickle.loads(pickle.dumps(reply)))
        if self.tamper and method == "grow":
            self.tamper(replies)
        return [replies[p] for p in sorted(replies)]

    def collect(self, call):
        return call

    def call(self, method, step, per_shard, *args, **kw):
        return self.send(method, step, per_shard, *args, **kw)


def _data(task, n=1500, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 5))
    x[rng.random(x.shape) < 0.05] = np.nan
    x[:, 4] = rng.integers(0, 6, n)
    signal = np.nan_to_num(x[:, 0]) * 2 + np.sin(3 * np.nan_to_num(x[:, 1])) + np.array([0.0, 1.3, -0.7, 2.1, 0.4, -1.6])[x[:, 4].astype(int)] + rng.normal(size=n)
    if task == "reg":
        return x, signal, SquaredError()
    if task == "binary":
        return x, (signal > np.median(signal)).astype(np.float64), BinaryLogistic()
    return x, np.digitize(signal, np.quantile(signal, [0.3, 0.7])).astype(np.float64), MulticlassSoftmax(3)


def _fit(task, params, shards=None, backend="native", weighted=False, validation=False, tamper=None):
    x, y, loss = _data(task)
    xv, yv = (x[1200:], y[1200:]) if validation else (None, None)
    x, y = x[:1200], y[:1200]
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(y)) if weighted else None
    est = VardelmossRegressor(max_iter=6, early_stopping=False, min_samples_leaf=10, **params)
    opts = BoostOptions.of(est, len(x), validation)
    categorical = np.zeros(5, np.bool_)
    categorical[4] = True
    binner = Binner(63, categorical).fit(x, np.random.default_rng(2))
    linear = np.array(params.get("linear_features", []), dtype=np.int64)
    model = Model(binner, loss.baseline(y, w), [], linear, np.nan_to_num(np.nanmean(x[:, linear], axis=0)))
    be = Backend(backend)
    if shards is None:
        val = ValidationRows(be, loss, model, xv, yv, None) if validation else None
        rows = LocalRows(be, loss, model, x, y, w, val, keep_routed=est.subsample < 1)
    else:
        bounds = np.linspace(0, len(x), shards + 1).astype(np.int64)
        sources = [Source(x[a:b], y[a:b], None if w is None else w[a:b]) for a, b in zip(bounds[:-1], bounds[1:])]
        cut = [] if xv is None else [0, len(xv)] if shards == 1 else [0, 150, len(xv)]
        vals = [Source(xv[a:b], yv[a:b], None) for a, b in zip(cut[:-1], cut[1:])]
        hosts = InProcessHosts(sources, vals, model, loss, est.subsample < 1, backend, tamper)
        rows = ShardedRows(hosts, bounds, model)
    history = boost(opts, loss, model, rows, be, np.random.default_rng(3))
    return model, history, x


CASES = {
    "best-first": ("reg", {}),
    "depth-wise": ("reg", dict(max_depth=3, max_leaf_nodes=None)),
    "samples": ("reg", dict(subsample=0.6, colsample_bytree=0.6)),
    "linear": ("reg", dict(linear_features=[0, 1], subsample=0.7)),
    "binary, linear": ("binary", dict(linear_features=[1], max_depth=4, max_leaf_nodes=None)),
    "multiclass": ("multi", dict(colsample_bytree=0.8)),
    "multiclass, linear": ("multi", dict(linear_features=[0])),
}


def _trees(model):
    return [[(t.feature, t.threshold, t.left, t.right, t.cat_offsets, t.cat_values, t.gain, t.value, t.weights,
              t.z_min, t.z_max) for t in trees] for trees in model.trees]


@pytest.mark.parametrize("backend", ["native", "numpy"])
@pytest.mark.parametrize("case", list(CASES))
def test_one_shard_is_the_rows_of_this_process_bit_for_bit(case, backend):
    if backend == "numpy" and case.startswith("multiclass"):
        pytest.skip("the NumPy back end is slow; its multiclass path is the native one's")
    task, params = CASES[case]
    extra = dict(weighted=case == "samples", validation=case in ("linear", "multiclass"))
    here, here_history, x = _fit(task, params, backend=backend, **extra)
    sharded, sharded_history, _ = _fit(task, params, shards=1, backend=backend, **extra)
    for a, b in zip(_trees(here), _trees(sharded), strict=True):
        for ta, tb in zip(a, b, strict=True):
            for fa, fb in zip(ta, tb, strict=True):
                assert (fa is None and fb is None) or np.array_equal(fa, fb)
    assert here_history == sharded_history
    assert len(here_history[1]) == (6 if extra["validation"] else 0)


@pytest.mark.parametrize("case", list(CASES))
def test_several_shards_agree_with_the_rows_of_this_process(case):
    task, params = CASES[case]
    here, here_history, x = _fit(task, params)
    sharded, sharded_history, _ = _fit(task, params, shards=5)
    be = Backend("native")
    np.testing.assert_allclose(sharded.raw(be, x), here.raw(be, x), rtol=1e-9, atol=1e-9)
    for got, want in zip(sharded_history, here_history, strict=True):
        np.testing.assert_allclose(got, want, rtol=1e-10)


def test_the_driver_refuses_shards_that_lose_rows():
    def drop_a_row(replies):
        counts, packed = replies[0][0]
        if len(counts):
            counts = counts.copy()
            counts[0] -= 1
        replies[0][0] = (counts, packed)

    with pytest.raises(RuntimeError, match="disagrees with its histogram's row counts"):
        _fit("reg", {}, shards=3, tamper=drop_a_row)
