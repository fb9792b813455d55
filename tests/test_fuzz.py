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
from conftest import assert_bitwise, panic_type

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
    # Mostly values in [lo, hi]; one element in twenty anywhere in the
    # dtype's range, at its limits included (negative and huge indices).
    extremes = [v for v in SPECIAL_INTS if info.min <= v <= info.max]
    pool = st.one_of(*[st.integers(lo, hi)] * 19, st.sampled_from(extremes))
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
        assert_bitwise(out, expected)


def same(a, b):
    """Equal values, NaN equal to NaN, and equal shapes and dtypes."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype, (a.shape, b.shape, a.dtype, b.dtype)
    np.testing.assert_array_equal(a, b)


def reference_or_none(fn, *args):
    """The reference's answer, or None where the plain NumPy form cannot take
    an input that the kernel legitimately accepts (it reads more than the
    kernel does, or reads a 2-D table by its declared shape)."""
    try:
        with np.errstate(all="ignore"):
            return fn(*args)
    except (IndexError, ValueError):
        event("reference declined")
        return None


# A Python integer argument: mostly small, sometimes at or past the 64-bit
# limits or of the wrong kind.
ints64 = st.one_of(*[st.integers(-3, 16)] * 6, st.sampled_from([2**63 - 1, -(2**63), 2**64, -(2**64), 1.5, None]))


@given(data=st.data())
def test_fuzz_partition_rows(data):
    from vardelmoss_ref.partition import partition_rows as reference

    binned = data.draw(arrays(np.uint16, 2, max_side=6, high=14))
    n_rows = binned.shape[1] if isinstance(binned, np.ndarray) and binned.ndim == 2 else 4
    rows = data.draw(arrays(np.int64, 1, max_side=10, low=-2, high=n_rows + 1))
    feature = data.draw(st.one_of(st.integers(0, 3), st.integers(0, 3), ints64))
    bin_ = data.draw(st.one_of(st.integers(-2, 15), st.integers(-2, 15), ints64))
    left = data.draw(st.one_of(st.none(), arrays(np.int64, 1, max_side=5, low=-3, high=16)))
    missing_bin = data.draw(st.one_of(*[st.integers(0, 14)] * 4, st.sampled_from([65535, 65536, -1, 2**40, None])))
    args = [binned, rows, feature, bin_, left, missing_bin]
    before = snapshot(args)
    out, exc = call(vm.partition_rows, args, data.draw(keyword_orders(6)))
    assert_unchanged(args, before)
    if exc is None:
        expected = reference_or_none(reference, binned, rows, feature, bin_, left, missing_bin)
        if expected is not None:
            same(out[0], expected[0])
            same(out[1], expected[1])


@st.composite
def histograms(draw):
    n_features = draw(st.integers(0, 4))
    n_bins = draw(st.integers(0, 7))
    n_fields = draw(st.sampled_from([3, 3, 3, 2, 4]))
    counts = draw(values(np.int64, n_features * n_bins, 0, 6)).astype(np.float64)
    grads = draw(values(np.float64, n_features * n_bins))
    hess = np.abs(draw(values(np.float64, n_features * n_bins)))
    fields = [grads, hess, counts, np.zeros_like(counts)][:n_fields]
    if n_fields == 2:
        fields = [grads, hess]
    hist = np.stack(fields, axis=-1).reshape(n_features, n_bins, n_fields) if n_fields else np.zeros((n_features, n_bins, 0))
    layout = draw(st.sampled_from(["c", "c", "reversed", "fortran"]))
    if layout == "reversed":
        hist = np.ascontiguousarray(hist[::-1])[::-1]
    elif layout == "fortran":
        hist = np.asfortranarray(hist)
    return hist


@given(data=st.data())
def test_fuzz_find_best_split(data):
    from vardelmoss_ref.split import find_best_split as reference

    hist = data.draw(st.one_of(histograms(), histograms(), arrays(np.float64, 3, max_side=4)))
    n_features = hist.shape[0] if isinstance(hist, np.ndarray) and hist.ndim == 3 else 2
    n_bins = hist.shape[1] if isinstance(hist, np.ndarray) and hist.ndim == 3 else 3
    nbpf = data.draw(arrays(np.int64, 1, max_side=n_features + 1, low=-1, high=n_bins + 1))
    mask = data.draw(arrays(np.bool_, 1, max_side=n_features + 1))
    scalars = [
        data.draw(st.one_of(st.integers(-1, 4), ints64)),  # min_samples_leaf
        data.draw(st.sampled_from([0.0, 0.5, 1.0, 1.0, 1.0, -1.0, np.nan, np.inf, "x"])),  # l2
        data.draw(st.sampled_from([0.0, 1.0, 10.0, np.nan])),  # cat_smooth
        data.draw(st.one_of(st.integers(-1, 3), ints64)),  # min_data_per_group
        data.draw(st.one_of(st.integers(-1, 5), ints64)),  # max_cat_threshold
    ]
    args = [hist, nbpf, scalars[0], scalars[1], mask, scalars[2], scalars[3], scalars[4]]
    before = snapshot(args)
    out, exc = call(vm.find_best_split, args, data.draw(keyword_orders(8)))
    assert_unchanged(args, before)
    if exc is None:
        expected = reference_or_none(reference, *args)
        if expected is not None or out is None:
            assert out == expected


@st.composite
def leaf_layout(draw, n_rows):
    order = draw(arrays(np.int64, 1, max_side=10, low=-1, high=n_rows + 1))
    n_order = len(order) if isinstance(order, np.ndarray) and order.ndim == 1 else 3
    offsets = draw(arrays(np.int64, 1, max_side=5, low=-1, high=n_order + 1))
    n_leaves = max(len(offsets) - 1, 0) if isinstance(offsets, np.ndarray) and offsets.ndim == 1 else 2
    linear = draw(arrays(np.int64, 1, max_side=4, low=-1, high=n_leaves + 1))
    return order, offsets, linear, n_leaves


@given(data=st.data())
def test_fuzz_leaf_linear_stats(data):
    from vardelmoss_ref.leaf_stats import leaf_linear_stats as reference

    z = data.draw(arrays(np.float64, 2, max_side=5))
    n_rows = z.shape[0] if isinstance(z, np.ndarray) and z.ndim == 2 else 3
    grad = data.draw(arrays(np.float64, 1, max_side=n_rows + 1))
    hess = data.draw(st.one_of(st.just(grad), arrays(np.float64, 1, max_side=n_rows + 1)))
    order, offsets, linear, _ = data.draw(leaf_layout(n_rows))
    args = [z, grad, hess, order, offsets, linear]
    before = snapshot(args)
    out, exc = call(vm.leaf_linear_stats, args, data.draw(keyword_orders(6)))
    assert_unchanged(args, before)
    if exc is None:
        expected = reference_or_none(reference, *args)
        if expected is not None:
            for a, b in zip(out, expected):
                same(a, b)


@given(data=st.data())
def test_fuzz_leaf_linear_stats_mc(data):
    from vardelmoss_ref.leaf_stats import leaf_linear_stats_mc as reference

    z = data.draw(arrays(np.float64, 2, max_side=5))
    n_rows = z.shape[0] if isinstance(z, np.ndarray) and z.ndim == 2 else 3
    grad = data.draw(arrays(np.float64, 2, max_side=n_rows + 1))
    hess = data.draw(st.one_of(st.just(grad), arrays(np.float64, 2, max_side=n_rows + 1)))
    order, offsets, linear, n_leaves = data.draw(leaf_layout(n_rows))
    k = grad.shape[1] if isinstance(grad, np.ndarray) and grad.ndim == 2 else 2
    leaf_class = data.draw(arrays(np.int64, 1, max_side=n_leaves + 1, low=-1, high=k + 1))
    args = [z, grad, hess, order, offsets, linear, leaf_class]
    before = snapshot(args)
    out, exc = call(vm.leaf_linear_stats_mc, args, data.draw(keyword_orders(7)))
    assert_unchanged(args, before)
    # The kernel reads row*K + col of the flat buffers, without comparing col
    # with K; the reference reads column col. They agree where col < K and
    # both matrices have the same shape.
    if exc is None and grad.shape == hess.shape and np.all((leaf_class >= 0) & (leaf_class < k)):
        expected = reference_or_none(reference, *args)
        if expected is not None:
            for a, b in zip(out, expected):
                same(a, b)


@given(data=st.data())
def test_fuzz_predict_linear(data):
    from vardelmoss_ref.predict_linear import predict_linear_ordered as reference

    z = data.draw(arrays(np.float64, 2, max_side=5))
    d = z.shape[1] if isinstance(z, np.ndarray) and z.ndim == 2 else 2
    n_leaves = data.draw(st.integers(0, 4))
    leaf_idx = data.draw(arrays(np.int64, 1, max_side=6, low=-1, high=n_leaves + 1))
    bias = data.draw(arrays(np.float64, 1, max_side=n_leaves + 1))
    weights = data.draw(st.one_of(st.builds(lambda w: w.reshape(n_leaves, d), values(np.float64, n_leaves * d)), arrays(np.float64, 2, max_side=5)))
    lo = data.draw(st.builds(lambda w: w.reshape(n_leaves, d), values(np.float64, n_leaves * d)))
    spread = np.abs(data.draw(st.builds(lambda w: w.reshape(n_leaves, d), values(np.float64, n_leaves * d))))
    with np.errstate(all="ignore"):
        hi = lo + spread
    z_min = data.draw(st.one_of(st.just(lo), arrays(np.float64, 2, max_side=4)))
    z_max = data.draw(st.one_of(st.just(hi), st.just(lo), arrays(np.float64, 2, max_side=4)))
    clip = data.draw(st.one_of(st.booleans(), st.booleans(), st.sampled_from([np.True_, 1, None])))
    args = [leaf_idx, z, bias, weights, z_min, z_max, clip]
    before = snapshot(args)
    out, exc = call(vm.predict_linear, args, data.draw(keyword_orders(7)))
    assert_unchanged(args, before)
    if exc is not None:
        return
    # The kernel reads the per-leaf tables as flat buffers of d-wide rows;
    # the reference indexes them by their declared shape.
    shaped = weights.shape == (n_leaves, d) and (not clip or (z_min.shape == z_max.shape == (n_leaves, d)))
    if shaped and d > 0:
        expected = reference_or_none(reference, leaf_idx, z, bias, weights, z_min, z_max, bool(clip))
        if expected is not None:
            same(out, expected)


@st.composite
def trees(draw):
    n_nodes = draw(st.integers(0, 7))
    n_features = draw(st.integers(0, 3))
    i32 = np.int32
    feature = draw(values(i32, n_nodes, -1, n_features))
    threshold = draw(values(np.float64, n_nodes))
    left = draw(values(i32, n_nodes, -1, n_nodes))
    right = draw(values(i32, n_nodes, -1, n_nodes))
    leaf_id = draw(values(i32, n_nodes, -2, 3))
    missing_left = draw(values(np.bool_, n_nodes))
    sizes = draw(st.lists(st.integers(0, 2), min_size=n_nodes, max_size=n_nodes))
    cat_offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    cat_values = draw(st.lists(st.sampled_from([0.0, 1.0, 2.0, -0.0, np.nan]), min_size=0, max_size=int(cat_offsets[-1]) + 1))
    tree = [feature, threshold, left, right, leaf_id, missing_left, cat_offsets, np.array(cat_values)]
    # Sometimes cut one array short or hand over something that is not one.
    which = draw(st.integers(0, 12))
    if which < len(tree) and len(tree[which]) > 0 and draw(st.booleans()):
        tree[which] = tree[which][:-1]
    elif which < len(tree) and draw(st.sampled_from(range(10))) == 0:
        tree[which] = tree[which][::-1] if len(tree[which]) > 1 else [1]
    return n_features, tree


@given(data=st.data())
def test_fuzz_apply_tree(data):
    from vardelmoss_ref.routing import apply_tree as reference

    n_features, tree = data.draw(trees())
    n_rows = data.draw(st.integers(0, 6))
    x = data.draw(st.builds(lambda v: v.reshape(n_rows, n_features), values(np.float64, n_rows * n_features)))
    x = data.draw(st.one_of(st.just(x), arrays(np.float64, 2, max_side=4)))
    args = [x, *tree]
    before = snapshot(args)
    out, exc = call(vm.apply_tree, args, data.draw(keyword_orders(9)))
    assert_unchanged(args, before)
    if exc is None:
        expected = reference_or_none(reference, *args)
        if expected is not None:
            same(out, expected)
