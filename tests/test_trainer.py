"""End-to-end checks of the example trainer (examples/trainer.py).

The trainer drives all seven kernels; its NumPy back end adds in the
kernels' order, so on the same data both back ends must build bitwise
identical models. Also: the flat trees route raw rows exactly as training
routed their bin codes, bad input is refused before any kernel runs, and the
type stubs agree with the module.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from functools import cache

import numpy as np
import pytest

from vardelmoss_ref import leaf_stats as ref_stats

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import trainer  # noqa: E402
from trainer import Backend, Params, fit  # noqa: E402

N_TRAIN = 400
CATEGORICAL = [4, 5]


@cache
def data():
    """Numeric columns (quantile-binned, few values, constant), categorical
    ones with non-integer raw values, NaN in both; Z of 3 columns."""
    rng = np.random.default_rng(7)
    n = N_TRAIN + 100
    x = np.column_stack([
        rng.standard_normal(n),
        rng.uniform(-1, 1, n),
        rng.integers(0, 4, n).astype(float),
        np.full(n, 3.0),
        rng.choice([2.5, -1.0, 7.0, 100.0], n),
        rng.integers(0, 9, n).astype(float),
    ])
    for j in (0, 2, 4, 5):
        x[rng.random(n) < 0.1, j] = np.nan
    z = rng.standard_normal((n, 3))
    signal = np.nan_to_num(x[:, 0]) + (x[:, 4] == 7.0) + 0.3 * np.nan_to_num(x[:, 5]) + z @ [0.5, -1.0, 0.2]
    y_reg = signal + 0.1 * rng.standard_normal(n)
    y_cls = np.digitize(signal + 0.3 * rng.standard_normal(n), [-0.5, 0.7]).astype(float)
    return x, z, y_reg, y_cls


CASES = {
    "regression": (False, dict(task="regression")),
    "regression-linear": (False, dict(task="regression", linear_leaves=True)),
    "multiclass": (True, dict(task="multiclass")),
    "multiclass-linear": (True, dict(task="multiclass", linear_leaves=True)),
}


def train(case: str, backend: str) -> tuple[trainer.Model, Backend]:
    x, z, y_reg, y_cls = data()
    multiclass, kw = CASES[case]
    params = Params(n_rounds=3, max_depth=3, min_samples_leaf=5, min_data_per_group=5, max_bins=16,
                    min_linear_rows=20, **kw)
    be = Backend(backend)
    y = y_cls if multiclass else y_reg
    model = fit(x[:N_TRAIN], y[:N_TRAIN], categorical=CATEGORICAL, z=z[:N_TRAIN], params=params, backend=be)
    return model, be


def same_bits(a, b) -> bool:
    if a is None or b is None:
        return a is b
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


TREE_FIELDS = ("feature", "threshold", "left", "right", "leaf_id", "missing_left", "cat_offsets", "cat_values",
               "bias", "weights", "z_min", "z_max")


@pytest.mark.parametrize("case", CASES)
def test_back_ends_build_bitwise_identical_models(case):
    x, z, _, _ = data()
    models = {name: train(case, name) for name in ("numpy", "native")}
    (a, be_a), (b, be_b) = models["numpy"], models["native"]
    assert len(a.trees) == len(b.trees) == 3
    n_internal = 0
    for trees_a, trees_b in zip(a.trees, b.trees, strict=True):
        for ta, tb in zip(trees_a, trees_b, strict=True):
            n_internal += int((ta.leaf_id < 0).sum())
            for name in TREE_FIELDS:
                assert same_bits(getattr(ta, name), getattr(tb, name)), name
    assert n_internal > 0, "the fixture should grow real trees"
    assert same_bits(a.train_raw, b.train_raw)
    raw_a, ids_a = a.predict_raw(be_a, x[N_TRAIN:], z[N_TRAIN:])
    raw_b, ids_b = b.predict_raw(be_b, x[N_TRAIN:], z[N_TRAIN:])
    assert np.array_equal(ids_a, ids_b)
    assert same_bits(raw_a, raw_b)
    if CASES[case][1].get("linear_leaves"):
        assert any(t.weights is not None and np.any(t.weights != 0) for ts in b.trees for t in ts)
        assert be_b.times["linear stats"] > 0


@pytest.mark.parametrize("case", CASES)
def test_flat_trees_route_training_rows_like_their_bin_codes(case):
    # Prediction routes raw values (thresholds in raw units, category values,
    # NaN left); training routed bin codes. Same leaves give the same scores.
    x, z, _, _ = data()
    model, be = train(case, "native")
    assert any(len(t.cat_values) for ts in model.trees for t in ts), "no categorical split in the fixture"
    raw, _ = model.predict_raw(be, x[:N_TRAIN], z[:N_TRAIN])
    assert same_bits(np.ascontiguousarray(raw), np.ascontiguousarray(model.train_raw))


def test_ordered_leaf_stats_match_the_row_loop_reference():
    # The NumPy back end's vectorised statistics must add exactly as the
    # reference does: empty leaves, a leaf listed twice, ties at -0.0/0.0.
    rng = np.random.default_rng(3)
    n, d = 300, 4
    z = rng.standard_normal((n, d))
    z[[3, 8], 1] = [0.0, -0.0]
    grad, hess = rng.standard_normal((n, 2)), rng.random((n, 2))
    order = rng.permutation(n).astype(np.int64)
    offsets = np.array([0, 40, 40, 200, 150, 300], dtype=np.int64)
    linear = np.array([0, 2, 1, 3, 2, 4], dtype=np.int64)
    leaf_class = np.array([0, 1, 1, 0, 1], dtype=np.int64)
    single = trainer._ordered_stats(z, grad[:, 0], hess[:, 0], order, offsets, linear)
    expect = ref_stats.leaf_linear_stats(z, grad[:, 0], hess[:, 0], order, offsets, linear)
    assert all(same_bits(a, b) for a, b in zip(single, expect, strict=True))
    pooled = trainer._ordered_stats(z, grad, hess, order, offsets, linear, leaf_class)
    expect = ref_stats.leaf_linear_stats_mc(z, grad, hess, order, offsets, linear, leaf_class)
    assert all(same_bits(a, b) for a, b in zip(pooled, expect, strict=True))


def _bad(**change):
    x, z, y_reg, y_cls = data()
    args = dict(x=x[:N_TRAIN], y=y_reg[:N_TRAIN], categorical=CATEGORICAL, z=z[:N_TRAIN],
                params=Params(linear_leaves=True))
    args.update(change)
    return args


x0, z0, y0, yc0 = data()
BAD_FIT = [
    (_bad(x=x0[:N_TRAIN].tolist()), "X must be a NumPy array"),
    (_bad(x=x0[:N_TRAIN, 0]), "X must be 2-D"),
    (_bad(x=x0[:N_TRAIN].astype(str)), "X must hold real numbers"),
    (_bad(x=x0[:0]), "at least one row"),
    (_bad(y=y0[: N_TRAIN - 1]), "y has 399 values but X has 400 rows"),
    (_bad(y=np.where(np.arange(N_TRAIN) == 5, np.nan, y0[:N_TRAIN])), "y contains NaN"),
    (_bad(y=y0[:N_TRAIN, None]), "y must be a 1-D"),
    (_bad(y=yc0[:N_TRAIN] + 0.5, params=Params(task="multiclass")), "class labels"),
    (_bad(y=np.zeros(N_TRAIN), params=Params(task="multiclass")), "at least two classes"),
    (_bad(categorical=[4, 4]), "distinct feature indices"),
    (_bad(categorical=[6]), "distinct feature indices"),
    (_bad(categorical=[0]), "categorical feature 0 has"),
    (_bad(z=None), "Z must be a NumPy array"),
    (_bad(z=z0[: N_TRAIN - 1]), "Z has 399 rows, expected 400"),
    (_bad(z=np.where(z0[:N_TRAIN] > 2.5, np.inf, z0[:N_TRAIN])), "Z contains NaN or infinite"),
    (_bad(params=Params(task="ranking")), "task must be one of"),
    (_bad(params=Params(n_rounds=0)), "n_rounds >= 1"),
    (_bad(params=Params(l2=0.0)), "l2 > 0"),
    (_bad(params=Params(max_bins=256)), "max_bins must be in 2 .. 255"),
]


@pytest.mark.parametrize("args, message", BAD_FIT)
def test_fit_refuses_bad_input_before_any_kernel_call(args, message):
    be = Backend("native")
    with pytest.raises(ValueError, match=message):
        fit(args.pop("x"), args.pop("y"), backend=be, **args)
    assert not any(be.times.values())


def test_predict_refuses_bad_input_before_any_kernel_call():
    x, z, _, _ = data()
    model, _ = train("regression-linear", "native")
    be = Backend("native")
    for args, message in [
        ((x[:, :5], z), "X has 5 columns, expected 6"),
        ((x, None), "Z must be a NumPy array"),
        ((x, z[:, :2]), "Z has 2 columns, expected 3"),
        ((x, z[:-1]), "Z has 499 rows, expected 500"),
    ]:
        with pytest.raises(ValueError, match=message):
            model.predict_raw(be, *args)
    assert not any(be.times.values())
    with pytest.raises(ValueError, match="backend must be one of"):
        Backend("torch")


def test_main_job_runs_and_checks_identity():
    out = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "main_job.py"), "--rows", "2000", "--rounds", "2", "1"],
        capture_output=True, text=True, timeout=300,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("bitwise identical") == 2
    assert "end to end, all with binning" in out.stdout


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """Environment and config for mypy runs that share one cache. A stub-only
    package is found only when installed; copied under the module's own name
    it can be put on MYPYPATH."""
    pytest.importorskip("mypy")
    tmp = tmp_path_factory.mktemp("mypy")
    shutil.copytree(os.path.join(ROOT, "vardelmoss_native-stubs"), tmp / "stubs" / "vardelmoss_native")
    (tmp / "mypy.ini").write_text(f"[mypy]\ncache_dir = {tmp / 'cache'}\n")
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(tmp / "stubs"), ROOT]))
    # The runtime module that stubtest compares with: the one under test.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(trainer.vm.__file__), env.get("PYTHONPATH")]))
    return env, tmp


def run_mypy(mypy_env, *args: str) -> None:
    env, tmp = mypy_env
    out = subprocess.run([sys.executable, "-m", *args], env=env, cwd=tmp, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


def test_stubs_match_the_module(mypy_env):
    run_mypy(mypy_env, "mypy.stubtest", "--mypy-config-file", str(mypy_env[1] / "mypy.ini"), "vardelmoss_native")


def test_trainer_type_checks_against_the_stubs(mypy_env):
    run_mypy(mypy_env, "mypy", "--config-file", str(mypy_env[1] / "mypy.ini"),
             os.path.join(ROOT, "examples", "trainer.py"))
