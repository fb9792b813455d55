"""Property-based fuzzing of every function with hypothesis.

For every drawn call: it returns or raises TypeError, OverflowError,
MemoryError or the panic exception -- never anything else, never a crash or a
hang; no input array changes; and a result agrees with the NumPy reference.

The default profile runs a fixed number of examples so that the suite stays
quick; VARDELMOSS_FUZZ=long runs many more.
"""

from __future__ import annotations

import faulthandler
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import vardelmoss_native as vm
from conftest import panic_type

settings.register_profile(
    "default",
    max_examples=150,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "long",
    max_examples=5000,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.load_profile("long" if os.environ.get("VARDELMOSS_FUZZ") == "long" else "default")

ALLOWED = (TypeError, OverflowError, MemoryError)


@pytest.fixture(autouse=True)
def no_hangs():
    # A call that never returns would otherwise stall the whole run.
    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def requires(name):
    return pytest.mark.skipif(not hasattr(vm, name), reason=f"{name} not built")


# --- strategies ---------------------------------------------------------------

DTYPES = [np.float64, np.float32, np.int64, np.int32, np.uint16, np.uint8, np.bool_, np.uint64]
SPECIAL_FLOATS = [0.0, -0.0, 1.0, -1.0, np.nan, np.inf, -np.inf, 1e308, 5e-324]
SPECIAL_INTS = [0, 1, 2, 3, -1, -2, 2**31 - 1, -(2**31), 2**62, 2**63 - 1, -(2**63), 65535, 65536]


@st.composite
def values(draw, dtype, size, low=None, high=None):
    """``size`` values of ``dtype``: mostly small, sometimes extreme."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        pool = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(-1e3, 1e3, width=64))
        data = draw(st.lists(pool, min_size=size, max_size=size))
        with np.errstate(over="ignore"):
            return np.array(data, dtype=np.float64).astype(dtype)
    if dtype.kind == "b":
        return np.array(draw(st.lists(st.booleans(), min_size=size, max_size=size)), dtype=dtype)
    info = np.iinfo(dtype)
    lo = info.min if low is None else max(info.min, low)
    hi = info.max if high is None else min(info.max, high)
    extremes = [v for v in SPECIAL_INTS if info.min <= v <= info.max]
    pool = st.one_of(st.integers(lo, hi), st.sampled_from(extremes)) if extremes else st.integers(lo, hi)
    return np.array(draw(st.lists(pool, min_size=size, max_size=size)), dtype=dtype)


@st.composite
def arrays(draw, dtype, ndim, max_side=6, low=None, high=None, wrong_one_in=30):
    """An array argument: usually of the asked dtype and dimensionality, laid
    out contiguous, reversed, stepped or transposed; sometimes of the wrong
    dtype, dimensionality or not an array at all."""
    # sampled_from rather than a float threshold: hypothesis favours the
    # boundaries of numeric ranges, which would make wrong kinds the norm.
    if draw(st.sampled_from(range(wrong_one_in))) == wrong_one_in - 1:
        kind = draw(st.sampled_from(["dtype", "ndim", "list", "none", "scalar"]))
        if kind == "dtype":
            dtype = draw(st.sampled_from(DTYPES))
        elif kind == "ndim":
            ndim = draw(st.integers(0, 3))
        elif kind == "list":
            return [1, 2, 3]
        elif kind == "none":
            return None
        else:
            return np.float64(1.0)
    shape = tuple(draw(st.lists(st.integers(0, max_side), min_size=ndim, max_size=ndim)))
    layout = draw(st.sampled_from(["c", "c", "c", "reversed", "stepped", "transposed", "fortran"]))
    size = int(np.prod(shape)) if shape else 1
    if layout == "stepped" and ndim >= 1:
        big_shape = shape[:-1] + (2 * shape[-1],)
        big = values(dtype, int(np.prod(big_shape)), low, high)
        base = draw(big).reshape(big_shape)
        return base[..., ::2]
    base = draw(values(dtype, size, low, high)).reshape(shape)
    if layout == "reversed" and ndim >= 1:
        return np.ascontiguousarray(base[..., ::-1])[..., ::-1]
    if layout == "transposed" and ndim >= 2:
        return np.ascontiguousarray(base.T).T
    if layout == "fortran":
        return np.asfortranarray(base)
    return base


def snapshot(args):
    return [np.copy(a) if isinstance(a, np.ndarray) else None for a in args]


def assert_unchanged(args, before):
    for a, b in zip(args, before):
        if b is not None:
            np.testing.assert_array_equal(a, b)


def call(fn, args, kwargs_order=None):
    """Calls ``fn``, positionally or with the arguments as keywords in a
    drawn order; returns (result, exception)."""
    names = list(fn.__text_signature__.strip("()").split(", "))
    try:
        if kwargs_order is None:
            out = fn(*args)
        else:
            out = fn(**{names[i]: args[i] for i in kwargs_order})
        event("returned")
        return out, None
    except ALLOWED as exc:
        event(type(exc).__name__)
        return None, exc
    except BaseException as exc:  # noqa: BLE001
        if type(exc) is panic_type():
            event("panic")
            return None, exc
        raise


def keyword_orders(n):
    return st.one_of(st.none(), st.permutations(list(range(n))))


# --- build_histograms ---------------------------------------------------------


@given(data=st.data())
def test_fuzz_build_histograms(data):
    binned = data.draw(arrays(np.uint16, 2, max_side=8, high=12))
    n_rows = binned.shape[1] if isinstance(binned, np.ndarray) and binned.ndim == 2 else 4
    rows = data.draw(arrays(np.int64, 1, max_side=12, low=-2, high=n_rows + 1))
    grad = data.draw(arrays(np.float64, 1, max_side=10))
    hess = data.draw(st.one_of(st.just(grad), arrays(np.float64, 1, max_side=10)))
    n_bins_max = data.draw(st.one_of(st.integers(1, 14), st.integers(1, 14), st.sampled_from([0, 2**62, 2**64 - 1, -1, 2**64, 1.5, True])))
    args = [binned, rows, grad, hess, n_bins_max]
    before = snapshot(args)
    out, exc = call(vm.build_histograms, args, data.draw(keyword_orders(5)))
    assert_unchanged(args, before)
    if exc is None:
        from vardelmoss_ref.histograms import build_histograms as reference

        expected = reference(binned, rows, grad, hess, n_bins_max)
        np.testing.assert_array_equal(out.view(np.uint64), expected.view(np.uint64))
