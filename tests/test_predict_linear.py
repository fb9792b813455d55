"""predict_linear: bitwise against an ordered accumulation, within rounding
of the library's NumPy expression, the clamp and its guard, and the range
tests of every row."""

from __future__ import annotations

import re

import numpy as np
import pytest

import vardelmoss_native as vm
from conftest import assert_bitwise, panic_type, run_with_threads
from vardelmoss_ref.predict_linear import predict_linear as expression
from vardelmoss_ref.predict_linear import predict_linear_ordered as ordered


def make(n_rows=50, d=3, n_leaves=4, seed=0):
    rng = np.random.default_rng(seed)
    leaf_idx = rng.integers(0, n_leaves, n_rows)
    z = rng.standard_normal((n_rows, d)) * 3
    bias = rng.standard_normal(n_leaves) * 1e3  # large bias: the order of the sum shows
    weights = rng.standard_normal((n_leaves, d))
    z_min = -rng.random((n_leaves, d)) * 2
    z_max = rng.random((n_leaves, d)) * 2
    return leaf_idx, z, bias, weights, z_min, z_max


@pytest.mark.parametrize("clip", [False, True])
@pytest.mark.parametrize("n_rows, d", [(1, 1), (7, 3), (500, 8), (3000, 33)])
def test_matches_ordered_sum_and_expression(n_rows, d, clip):
    args = make(n_rows, d, seed=n_rows + d)
    out = vm.predict_linear(*args, clip)
    assert_bitwise(out, ordered(*args, clip))
    np.testing.assert_allclose(out, expression(*args, clip), rtol=1e-12, atol=1e-9)


def assert_bitwise_or_nan(a, b):
    """Bitwise equal wherever b is a number, NaN wherever b is NaN (which NaN
    comes out where two different NaNs meet is not fixed)."""
    nan = np.isnan(b)
    np.testing.assert_array_equal(np.isnan(a), nan)
    assert_bitwise(a[~nan], b[~nan])


@pytest.mark.parametrize("clip", [False, True])
@pytest.mark.parametrize("d", [0, 1, 2, 3, 4, 5, 6, 7, 9, 16])
def test_every_row_and_column_remainder(d, clip):
    # Rows are summed four at a time over blocks of four columns; 4 to 11 rows
    # at these widths leave every remainder of both. Some values sit on their
    # leaf's bounds or are infinite, signed zeros or NaN.
    for n_rows in range(4, 12):
        leaf_idx, z, bias, weights, z_min, z_max = make(n_rows, d, n_leaves=3, seed=16 * d + n_rows)
        rng = np.random.default_rng(n_rows)
        kind = rng.integers(0, 10, z.shape)  # 0: on z_min, 1: on z_max, 2: special, else as drawn
        z = np.where(kind == 0, z_min[leaf_idx], z)
        z = np.where(kind == 1, z_max[leaf_idx], z)
        z = np.where(kind == 2, rng.choice([np.inf, -np.inf, -0.0, 0.0, np.nan], z.shape), z)
        args = (leaf_idx, z, bias, weights, z_min, z_max, clip)
        with np.errstate(invalid="ignore"):
            assert_bitwise_or_nan(vm.predict_linear(*args), ordered(*args))


@pytest.mark.parametrize("n_rows, n_leaves", [(9, 20), (41, 40)], ids=["fewer-rows-than-leaves", "bad-guard-unused"])
def test_clip_without_a_sound_guard_table(n_rows, n_leaves):
    # Rows whose guard table was not checked beforehand (fewer rows than
    # leaves), or holds a bad entry in a leaf no row uses, test it in place.
    leaf_idx, z, bias, weights, z_min, z_max = make(n_rows, 5, n_leaves=n_leaves, seed=n_rows)
    leaf_idx[leaf_idx == n_leaves - 1] = 0
    z_min[n_leaves - 1, 2] = np.nan
    args = (leaf_idx, z * 2, bias, weights, z_min, z_max, True)
    assert_bitwise(vm.predict_linear(*args), ordered(*args))


def test_bias_starts_the_sum():
    # (1e16 + 1) + 1 rounds twice to 1e16; 1e16 + (1 + 1) would not.
    out = vm.predict_linear(np.array([0]), np.ones((1, 2)), np.array([1e16]), np.ones((1, 2)), np.zeros((1, 2)), np.zeros((1, 2)), False)
    assert out[0] == 1e16


def test_zero_columns_give_the_bias():
    leaf_idx = np.array([2, 0, 2])
    bias = np.array([1.5, 2.5, -3.0])
    z = np.zeros((0, 0))  # fewer rows than leaf_idx is fine without columns
    out = vm.predict_linear(leaf_idx, z, bias, np.zeros((0, 0)), np.zeros((0, 0)), np.zeros((0, 0)), True)
    assert out.tolist() == [-3.0, 1.5, -3.0]
    with pytest.raises(panic_type(), match="index 3 is not below the length 3 of bias"):
        vm.predict_linear(np.array([3]), z, bias, np.zeros((0, 0)), np.zeros((0, 0)), np.zeros((0, 0)), False)


def test_empty_rows():
    out = vm.predict_linear(np.zeros(0, np.int64), np.zeros((0, 3)), np.zeros(0), np.zeros((0, 3)), np.zeros((0, 3)), np.zeros((0, 3)), True)
    assert out.dtype == np.float64 and out.shape == (0,)


def test_clamp():
    leaf_idx = np.array([0, 0, 0, 0, 0, 1, 1])
    z = np.array([[-5.0], [5.0], [0.5], [np.inf], [-np.inf], [np.nan], [7.0]])
    bias = np.array([0.0, 1.0])
    weights = np.array([[2.0], [3.0]])
    z_min = np.array([[-1.0], [4.0]])
    z_max = np.array([[1.0], [4.0]])  # leaf 1: a single point
    clipped = vm.predict_linear(leaf_idx, z, bias, weights, z_min, z_max, True)
    assert clipped[:5].tolist() == [-2.0, 2.0, 1.0, 2.0, -2.0]
    assert np.isnan(clipped[5]) and clipped[6] == 13.0
    plain = vm.predict_linear(leaf_idx, z, bias, weights, z_min, z_max, False)
    assert plain[[0, 1, 2, 6]].tolist() == [-10.0, 10.0, 1.0, 22.0]
    # Values inside their range are untouched by the clamp, bit for bit.
    args = make(300, 5)
    inside = (args[0], np.clip(args[1], args[4][args[0]], args[5][args[0]]), *args[2:])
    assert_bitwise(vm.predict_linear(*inside, True), vm.predict_linear(*inside, False))


@pytest.mark.parametrize("lo, hi", [(1.0, 0.0), (np.inf, -np.inf), (np.nan, 1.0), (0.0, np.nan)])
def test_bad_guard_fails_only_when_its_leaf_is_predicted_with_clip(lo, hi):
    leaf_idx, z, bias, weights, z_min, z_max = make(40, 3, n_leaves=4)
    z_min[3, 1], z_max[3, 1] = lo, hi
    leaf_idx[leaf_idx == 3] = 2
    vm.predict_linear(leaf_idx, z, bias, weights, z_min, z_max, True)  # leaf 3 unused
    leaf_idx[17] = 3
    vm.predict_linear(leaf_idx, z, bias, weights, z_min, z_max, False)
    message = f"leaf 3, column 1: min is greater than max or one of them is NaN \\(z_min = {lo:.17g}, z_max = {hi:.17g}\\)"
    with pytest.raises(panic_type(), match=message):
        vm.predict_linear(leaf_idx, z, bias, weights, z_min, z_max, True)


def test_guard_tables_are_not_read_without_clip():
    leaf_idx, z, bias, weights, _, _ = make(100, 4)
    nan_table = np.full((4, 4), np.nan)
    a = vm.predict_linear(leaf_idx, z, bias, weights, np.zeros((0, 4)), nan_table, False)
    assert_bitwise(a, ordered(leaf_idx, z, bias, weights, None, None, False))


def leaf_at_row_6(leaf, **tables):
    """Row 6 (inside a group of rows computed together) gets leaf `leaf`;
    the other rows use leaf 0, which every table below still holds."""
    def change(a):
        a["leaf_idx"] = np.zeros(10, np.int64)
        a["leaf_idx"][6] = leaf
        a.update({k: v(a[k]) for k, v in tables.items()})
    return change


def head(n):
    return lambda a: a[:n]


@pytest.mark.parametrize(
    "change, clip, message",
    [
        (leaf_at_row_6(4), False, "index 4 is not below the length 4 of weights"),
        (leaf_at_row_6(-1), False, "index -1 is not below the length 4 of weights"),
        (leaf_at_row_6(0, z=head(6)), False, "index 6 is not below the length 6 of Z"),
        (leaf_at_row_6(3, bias=head(3)), False, "index 3 is not below the length 3 of bias"),
        (leaf_at_row_6(3, z_min=head(3)), True, "index 3 is not below the length 3 of z_min"),
        (leaf_at_row_6(3, z_max=head(3)), True, "index 3 is not below the length 3 of z_max"),
        # Tested in the order of a row: Z, weights, bias, z_min, z_max.
        (leaf_at_row_6(3, z=head(6), weights=head(3)), False, "length 6 of Z"),
        (leaf_at_row_6(3, weights=head(3), bias=head(3)), False, "length 3 of weights"),
        (leaf_at_row_6(3, bias=head(3), z_min=head(3)), True, "length 3 of bias"),
        (leaf_at_row_6(3, z_min=head(3), z_max=head(3)), True, "length 3 of z_min"),
    ],
    ids=["leaf-past-end", "negative-leaf", "short-z", "short-bias", "short-z_min",
         "short-z_max", "z-before-weights", "weights-before-bias", "bias-before-guard", "z_min-before-z_max"],
)
def test_range_failures(change, clip, message):
    leaf_idx, z, bias, weights, z_min, z_max = make(10, 4)
    args = dict(leaf_idx=leaf_idx, z=z, bias=bias, weights=weights, z_min=z_min, z_max=z_max)
    change(args)
    with pytest.raises(panic_type(), match=message):
        vm.predict_linear(**args, clip=clip)


def test_longer_z_and_unread_guard_tables():
    # z's extra rows are ignored, and without clip the guard tables are not
    # read, whatever their width.
    leaf_idx, z, bias, weights, z_min, z_max = make(30, 4)
    out = vm.predict_linear(leaf_idx[:20], z, bias, weights, z_min, z_max, True)
    assert_bitwise(out, ordered(leaf_idx[:20], z[:20], bias, weights, z_min, z_max, True))
    out = vm.predict_linear(leaf_idx[:20], z, bias, weights, z_min.reshape(2, 8), np.zeros((0, 1)), False)
    assert_bitwise(out, ordered(leaf_idx[:20], z[:20], bias, weights, None, None, False))


@pytest.mark.parametrize(
    "n_rows, d, tables, clip, message",
    [
        # As many elements as a (4, d) table: read flat, they gave wrong sums.
        (10, 4, dict(weights=(8, 2)), False, "weights must have as many columns as Z (4), not 2"),
        (10, 4, dict(z_min=(2, 8)), True, "z_min must have as many columns as Z (4), not 8"),
        (10, 4, dict(z_max=(16, 1)), True, "z_max must have as many columns as Z (4), not 1"),
        (10, 0, dict(weights=(4, 5)), False, "weights must have as many columns as Z (0), not 5"),
        (10, 0, dict(z_min=(0, 5)), True, "z_min must have as many columns as Z (0), not 5"),
        # Before any row (none here); in parameter order; after the layouts.
        (0, 3, dict(weights=(3, 4)), False, "weights must have as many columns as Z (3), not 4"),
        (10, 4, dict(weights=(8, 2), z_min=(2, 8)), True, "weights must"),
        (10, 4, dict(z_min=(2, 8), z_max=(16, 1)), True, "z_min must"),
        (10, 4, dict(weights=(8, 2), z_max="strided"), False, "z_max must be C-contiguous"),
    ],
)
def test_table_width_must_be_d(n_rows, d, tables, clip, message):
    leaf_idx, z, bias, *rest = make(n_rows, d)
    args = dict(zip(("weights", "z_min", "z_max"), rest))
    for name, shape in tables.items():
        a = args[name]
        args[name] = np.repeat(a, 2, axis=0)[::2] if shape == "strided" else np.resize(a, shape)
    leaf_idx[:] = 99  # every row would fail its own tests
    with pytest.raises(panic_type(), match=f"^{re.escape(message)}"):
        vm.predict_linear(leaf_idx, z, bias, **args, clip=clip)


def test_first_failing_row_is_reported():
    # Row 5 has a bad guard; row 6 a leaf past the tables; row 5 comes first
    # even though both sit in the same group of rows.
    leaf_idx, z, bias, weights, z_min, z_max = make(12, 2)
    leaf_idx[leaf_idx == 1] = 0
    leaf_idx[5], leaf_idx[6] = 1, 99
    z_min[1, 0] = np.nan
    with pytest.raises(panic_type(), match="leaf 1, column 0"):
        vm.predict_linear(leaf_idx, z, bias, weights, z_min, z_max, True)
    with pytest.raises(panic_type(), match="index 99"):
        vm.predict_linear(leaf_idx, z, bias, weights, z_min, z_max, False)


@pytest.mark.parametrize("name", ["leaf_idx", "z", "bias", "weights", "z_min", "z_max"])
@pytest.mark.parametrize("clip", [False, True])
def test_layout_is_tested_in_parameter_order(name, clip):
    leaf_idx, z, bias, weights, z_min, z_max = make(6, 3)
    args = dict(leaf_idx=leaf_idx, z=z, bias=bias, weights=weights, z_min=z_min, z_max=z_max)
    names = list(args)
    for other in names[names.index(name):]:
        args[other] = np.repeat(args[other], 2, axis=0)[::2]
    message = {"z": "Z"}.get(name, name) + " must be C-contiguous"
    with pytest.raises(panic_type(), match=f"^{message}$"):
        vm.predict_linear(**args, clip=clip)


# --- threads ------------------------------------------------------------------

THREADED = """
import hashlib
import numpy as np, vardelmoss_native as vm
from vardelmoss_ref.predict_linear import predict_linear_ordered as ordered
rng = np.random.default_rng(5)
z = rng.standard_normal((24577, 8)) * 2
z[rng.random(z.shape) < 0.01] = np.nan
leaf_idx = rng.integers(0, 6, 24577)
bias, weights = rng.standard_normal(6), rng.standard_normal((6, 8))
z_min, z_max = -rng.random((6, 8)) * 2, rng.random((6, 8)) * 2
cases = [(8191, 8), (8192, 8), (8193, 8), (24577, 8), (21845, 3), (21846, 3), (65535, 1), (65536, 1)]
for n, d in cases:
    idx = np.resize(leaf_idx, n)
    zz = np.resize(z[:, :d], (n, d))
    for clip in (False, True):
        out = vm.predict_linear(idx, zz, bias, weights[:, :d].copy(), z_min[:, :d].copy(), z_max[:, :d].copy(), clip)
        ref = ordered(idx, zz, bias, weights[:, :d], z_min[:, :d], z_max[:, :d], clip)
        assert np.array_equal(out.view(np.uint64), ref.view(np.uint64)), (n, d, clip)
        print(n, d, clip, hashlib.sha256(out.tobytes()).hexdigest())
bad_min = z_min.copy(); bad_min[4, 6] = 9.0
try:
    vm.predict_linear(leaf_idx, z, bias, weights, bad_min, z_max, True)
except BaseException as e:
    print(type(e).__name__, e)
"""


def test_chunk_boundaries_equal_across_thread_counts():
    # 21845 x 3 = 65535 is the largest serial size, 21846 x 3 the smallest
    # parallel one.
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    assert "KernelPanic" in results[1] and "leaf 4, column 6" in results[1]
