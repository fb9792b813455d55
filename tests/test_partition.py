"""partition_rows against the NumPy reference partition, plus its routing
rules, error cases and argument conversion."""

from __future__ import annotations

import numpy as np
import pytest

import vardelmoss_native as vm
from vardelmoss_ref.partition import partition_rows as reference

MISSING = 255


def assert_children(got, want):
    for g, w in zip(got, want, strict=True):
        assert g.dtype == np.int64 and g.ndim == 1
        assert g.flags.c_contiguous and g.flags.writeable
        np.testing.assert_array_equal(g, w)


# Small and large nodes: large ones take a table-driven numeric path.
@pytest.fixture(scope="module", params=[4000, 40000], ids=["small", "large"])
def data(request):
    rng = np.random.default_rng(7)
    n_rows = 50000
    binned = rng.integers(0, MISSING + 1, size=(3, n_rows), dtype=np.uint16)
    binned[2, ::7] = 1000  # codes above missing_bin: fine for numeric splits
    binned[2, ::11] = 65535
    # Unsorted, with duplicates: the order of `rows` must survive.
    rows = rng.integers(0, n_rows, size=request.param).astype(np.int64)
    return binned, rows


@pytest.mark.parametrize(
    "bin_, cats",
    [
        (-(2**40), None),
        (-1, None),
        (0, None),
        (127, None),
        (254, None),
        (65535, None),
        (2**40, None),
        (0, np.array([], dtype=np.int64)),
        (0, np.array([3, 3, -5, 400, 17, 200], dtype=np.int64)),
        (0, np.arange(0, 256, 2, dtype=np.int64)),
        (0, np.arange(-10, 300, dtype=np.int64)),
    ],
)
@pytest.mark.parametrize("feature", [0, 1])
def test_matches_reference(data, feature, bin_, cats):
    binned, rows = data
    got = vm.partition_rows(binned, rows, feature, bin_, cats, MISSING)
    assert_children(got, reference(binned, rows, feature, bin_, cats, MISSING))
    assert len(got[0]) + len(got[1]) == len(rows)


@pytest.mark.parametrize("bin_", [-(2**40), 69, 999, 65534, 2**40])
@pytest.mark.parametrize("missing_bin", [70, 1000, 65535])
def test_numeric_rule_over_the_whole_code_range(data, bin_, missing_bin):
    binned, rows = data
    got = vm.partition_rows(binned, rows, 2, bin_, None, missing_bin)
    assert_children(got, reference(binned, rows, 2, bin_, None, missing_bin))


@pytest.mark.parametrize(
    "view",
    [lambda a: a[::3], lambda a: a[::-1], lambda a: a[::-2]],
    ids=["step", "reversed", "reversed-step"],
)
@pytest.mark.parametrize("categorical", [False, True])
def test_strided_views_read_like_copies(data, view, categorical):
    binned, rows = data
    cats = view(np.arange(0, 200, dtype=np.int64)) if categorical else None
    v = view(rows)
    got = vm.partition_rows(binned, v, 1, 100, cats, MISSING)
    copied = vm.partition_rows(binned, v.copy(), 1, 100, None if cats is None else cats.copy(), MISSING)
    assert_children(got, copied)
    assert_children(got, reference(binned, v, 1, 100, cats, MISSING))


@pytest.mark.parametrize(
    "codes, bin_, cats, missing_bin, left",
    [
        # The missing test comes first: code 70 is missing when missing_bin is 70.
        ([70], 69, None, 70, [0]),
        ([70], 69, None, 255, []),
        # bin = -1: only missing rows go left.
        ([0, 5, 9], -1, None, 9, [2]),
        # Categorical: an empty list sends only missing rows left.
        ([0, 5, 9], 0, [], 9, [2]),
        # Listed values above missing_bin are ignored, not an error.
        ([3, 255, 4, 3], 0, [3, 3, -5, 400], 255, [0, 1, 3]),
        # `bin` plays no part in a categorical split.
        ([1, 2], 10**9, [2], 9, [1]),
    ],
)
def test_routing_rules(codes, bin_, cats, missing_bin, left):
    binned = np.array([codes], dtype=np.uint16)
    rows = np.arange(len(codes), dtype=np.int64)
    c = None if cats is None else np.array(cats, dtype=np.int64)
    got_left, got_right = vm.partition_rows(binned, rows, 0, bin_, c, missing_bin)
    assert got_left.tolist() == left
    assert got_right.tolist() == [r for r in rows.tolist() if r not in left]


def test_order_and_duplicates_follow_rows():
    binned = np.zeros((1, 10), dtype=np.uint16)
    binned[0, [9, 5]] = 1
    binned[0, 2] = 7
    left, right = vm.partition_rows(binned, np.array([9, 2, 5, 9, 2]), 0, 1, None, 255)
    assert left.tolist() == [9, 5, 9]
    assert right.tolist() == [2, 2]


def test_empty_rows():
    binned = np.zeros((2, 4), dtype=np.uint16)
    for cats in (None, np.array([1])):
        left, right = vm.partition_rows(binned, np.zeros(0, np.int64), 1, 0, cats, 3)
        assert left.shape == right.shape == (0,)
        assert left.dtype == right.dtype == np.int64


def test_zero_columns_accept_any_feature_only_without_rows(panic):
    binned = np.zeros((2, 0), dtype=np.uint16)
    left, right = vm.partition_rows(binned, np.zeros(0, np.int64), 2**64 - 1, 0, None, 0)
    assert left.size == right.size == 0
    with pytest.raises(panic, match="index out of range"):
        vm.partition_rows(binned, np.array([0]), 0, 0, None, 0)


@pytest.mark.parametrize("categorical", [False, True])
@pytest.mark.parametrize("row", [-1, 6, 2**62])
def test_row_outside_binned_fails(panic, categorical, row):
    binned = np.zeros((2, 6), dtype=np.uint16)
    cats = np.array([0]) if categorical else None
    with pytest.raises(panic, match="index out of range"):
        vm.partition_rows(binned, np.array([0, row, 1]), 1, 0, cats, 9)


@pytest.mark.parametrize("feature", [2, 3, 2**63])
def test_feature_outside_binned_fails(panic, feature):
    binned = np.zeros((2, 6), dtype=np.uint16)
    # Even without rows: the feature's codes are taken first.
    with pytest.raises(panic, match="range out of bounds"):
        vm.partition_rows(binned, np.zeros(0, np.int64), feature, 0, None, 9)


def test_categorical_code_above_missing_bin_fails_only_there(panic):
    binned = np.array([[1, 12, 2]], dtype=np.uint16)
    rows = np.arange(3)
    left, right = vm.partition_rows(binned, rows, 0, 5, None, 10)
    assert left.tolist() == [0, 2] and right.tolist() == [1]
    with pytest.raises(panic, match="index out of range"):
        vm.partition_rows(binned, rows, 0, 5, np.array([1]), 10)


def test_binned_must_be_c_contiguous(panic):
    binned = np.zeros((4, 3), dtype=np.uint16).T
    with pytest.raises(panic) as info:
        vm.partition_rows(binned, np.zeros(0, np.int64), 0, 0, None, 1)
    assert str(info.value) == "feature-major binned must be C-contiguous"


@pytest.mark.parametrize("missing_bin", [-1, 65536, 2**31, -(2**40)])
def test_missing_bin_out_of_range_overflows(missing_bin):
    binned = np.zeros((1, 2), dtype=np.uint16)
    with pytest.raises(OverflowError) as info:
        vm.partition_rows(binned, np.arange(2), 0, 0, None, missing_bin)
    assert "missing_bin" not in str(info.value)


def test_missing_bin_65535_and_none():
    binned = np.array([[65535, 3]], dtype=np.uint16)
    left, _ = vm.partition_rows(binned, np.arange(2), 0, -1, np.array([70000]), np.uint16(65535))
    assert left.tolist() == [0]
    with pytest.raises(TypeError, match="argument 'missing_bin'"):
        vm.partition_rows(binned, np.arange(2), 0, 0, None, None)


def test_inputs_untouched_and_outputs_own_their_memory(data):
    binned, rows = data
    before = binned.copy(), rows.copy()
    left, right = vm.partition_rows(binned, rows, 0, 100, None, MISSING)
    left[:] = -1
    np.testing.assert_array_equal(binned, before[0])
    np.testing.assert_array_equal(rows, before[1])
    assert not np.shares_memory(left, right)


def test_docstring_describes_the_routine():
    doc = vm.partition_rows.__doc__
    assert doc and "missing_bin" in doc and "order" in doc and "single-threaded" in doc
