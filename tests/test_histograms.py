"""build_histograms against the NumPy reference, bit for bit, and its failures."""

from __future__ import annotations

import numpy as np
import pytest

import vardelmoss_native as vm
from conftest import assert_bitwise, panic_type, run_with_threads
from vardelmoss_ref.histograms import build_histograms as reference


def make_node(n_features=5, n_rows=300, n_bins=17, n_node=200, seed=0, missing_code=True):
    rng = np.random.default_rng(seed)
    binned = rng.integers(0, n_bins - (0 if missing_code else 1), size=(n_features, n_rows)).astype(np.uint16)
    rows = np.sort(rng.choice(n_rows, size=min(n_node, n_rows), replace=False)).astype(np.int64)
    grad = rng.standard_normal(n_rows)
    hess = rng.random(n_rows) + 0.1
    return binned, rows, grad, hess, n_bins


@pytest.mark.parametrize("n_features", [1, 2, 3, 4, 5, 9])
@pytest.mark.parametrize("seed", [0, 1])
def test_matches_reference(n_features, seed):
    node = make_node(n_features=n_features, seed=seed)
    assert_bitwise(vm.build_histograms(*node), reference(*node))


@pytest.mark.parametrize("n_bins", [2, 256, 9000, 70000])
def test_matches_reference_for_any_bin_count(n_bins):
    # Wide histograms are accumulated in place, narrow ones in a scratch
    # copied out at the end; nine features mix both in one call at 9000.
    node = make_node(n_features=9, n_rows=3000, n_bins=n_bins, n_node=2500)
    assert_bitwise(vm.build_histograms(*node), reference(*node))


@pytest.mark.parametrize(
    "n_features, n_node",
    [(12, 40_000), (12, 12_000), (9, 5_000)],
    ids=["sparse-parallel", "thin-parallel", "thin-serial"],
)
def test_sparse_nodes_match_reference(n_features, n_node):
    # Gradients gathered (in chunks on the pool when parallel); "thin" nodes,
    # with more than 32 matrix rows per node row, take fewer columns per pass.
    node = make_node(n_features=n_features, n_rows=400_000, n_bins=256, n_node=n_node)
    assert_bitwise(vm.build_histograms(*node), reference(*node))


def test_order_of_rows_decides_the_sums():
    # Values whose float64 sum depends on the order of addition.
    binned = np.zeros((1, 3), np.uint16)
    grad = np.array([1e16, 1.0, -1e16])
    hess = np.ones(3)
    forward = vm.build_histograms(binned, np.array([0, 1, 2]), grad, hess, 1)
    backward = vm.build_histograms(binned, np.array([2, 1, 0]), grad, hess, 1)
    assert forward[0, 0, 0] == (1e16 + 1.0) - 1e16
    assert backward[0, 0, 0] == (-1e16 + 1.0) + 1e16
    assert_bitwise(backward, reference(binned, np.array([2, 1, 0]), grad, hess, 1))


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a,
        lambda a: np.repeat(a, 2)[::2],
        lambda a: a[::-1].copy()[::-1],
        lambda a: np.stack([a, a], axis=1)[:, 1],
    ],
    ids=["contiguous", "step-2", "reversed", "column"],
)
def test_strided_views_equal_contiguous_copies(view):
    binned, rows, grad, hess, n_bins = make_node(n_features=6)
    expected = vm.build_histograms(binned, rows, grad, hess, n_bins)
    got = vm.build_histograms(binned, view(rows), view(grad), view(hess), n_bins)
    assert_bitwise(got, expected)


def test_duplicates_unordered_rows_and_nan():
    binned, _, grad, hess, n_bins = make_node(n_features=3, n_rows=50)
    grad[7] = np.nan
    rows = np.array([7, 3, 3, 49, 0, 7, 3], dtype=np.int64)
    out = vm.build_histograms(binned, rows, grad, hess, n_bins)
    assert_bitwise(out, reference(binned, rows, grad, hess, n_bins))
    for f in range(3):
        assert out[f, :, 2].sum() == len(rows)
        assert np.isnan(out[f, :, 0]).sum() == 1  # only the slot of row 7
        assert out[f, binned[f, 3], 2] >= 3.0


@pytest.mark.parametrize(
    "shape, rows, n_bins, expected_shape",
    [
        ((3, 5), [], 4, (3, 4, 3)),
        ((0, 5), [], 4, (0, 4, 3)),
        ((0, 5), [1, 2], 4, (0, 4, 3)),
    ],
)
def test_empty_results(shape, rows, n_bins, expected_shape):
    out = vm.build_histograms(np.zeros(shape, np.uint16), np.array(rows, np.int64), np.ones(5), np.ones(5), n_bins)
    assert out.shape == expected_shape
    assert not out.any()


def test_last_bin_and_wide_bins():
    binned = np.array([[3, 0, 3]], np.uint16)
    out = vm.build_histograms(binned, np.arange(3), np.ones(3), np.ones(3), 4)
    assert out[0, 3, 2] == 2.0
    wide = vm.build_histograms(np.array([[65535]], np.uint16), np.array([0]), np.ones(1), np.ones(1), 65536)
    assert wide[0, 65535, 2] == 1.0


# --- failures -----------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, rows, grad_len, hess_len, n_bins, message",
    [
        ((2, 4), [], 4, 4, 0, "n_bins_max"),
        ((2, 0), [], 4, 4, 3, "n_rows"),
        ((2, 4), [0, -1], 4, 4, 3, "index -1 is not below the length 4 of binned"),
        ((2, 4), [4], 8, 8, 3, "index 4 is not below the length 4 of binned"),
        ((2, 4), [1, 3], 3, 4, 3, "index 3 is not below the length 3 of grad"),
        ((2, 4), [1, 3], 4, 3, 3, "index 3 is not below the length 3 of hess"),
        ((2, 4), [0], 4, 4, 1, "index 2 is not below the length 1 of histogram bins"),
    ],
    ids=["no-bins", "no-columns", "negative", "past-n_rows", "short-grad", "short-hess", "code-too-large"],
)
def test_failures(shape, rows, grad_len, hess_len, n_bins, message):
    binned = np.full(shape, 2, np.uint16)
    with pytest.raises(panic_type(), match=message):
        vm.build_histograms(binned, np.array(rows, np.int64), np.ones(grad_len), np.ones(hess_len), n_bins)


def test_first_failure_follows_feature_then_row_order():
    # Feature 1 has a bad code at row 0, but feature 0 is scanned whole first
    # and meets the bad row index 9 before that.
    binned = np.array([[0, 0], [5, 0]], np.uint16)
    with pytest.raises(panic_type(), match="index 9 is not below the length 2 of binned"):
        vm.build_histograms(binned, np.array([0, 9]), np.ones(2), np.ones(2), 3)
    # Only the codes at the node's rows are read.
    out = vm.build_histograms(binned, np.array([1]), np.ones(2), np.ones(2), 3)
    assert out[:, 0, 2].tolist() == [1.0, 1.0]


@pytest.mark.parametrize("n_rows", [100, 10_000], ids=["dense", "thin"])
def test_first_bad_code_in_feature_order_across_groups(n_rows):
    # Feature 6's bad code comes at an earlier node row than feature 2's, but
    # feature 2 is scanned first, whichever group of columns each falls in.
    binned = np.zeros((9, n_rows), np.uint16)
    rows = np.arange(0, n_rows, n_rows // 50)
    binned[6, rows[3]] = 9
    binned[2, rows[40]] = 7
    with pytest.raises(panic_type(), match="index 7 is not below the length 4"):
        vm.build_histograms(binned, rows, np.ones(n_rows), np.ones(n_rows), 4)


def test_huge_bin_count_fails_cleanly():
    args = (np.zeros((4, 2), np.uint16), np.zeros(0, np.int64), np.ones(2), np.ones(2))
    with pytest.raises((MemoryError, panic_type())):
        vm.build_histograms(*args, 2**62)
    with pytest.raises(panic_type(), match="overflow"):
        vm.build_histograms(*args, 2**63)


# --- threads ----------------------------------------------------------------

THREADED = """
import hashlib
import numpy as np, vardelmoss_native as vm
rng = np.random.default_rng(3)
out = []
# The last two nodes are sparse (a tenth of the matrix), parallel and serial.
for n_features, n_node, n_rows in [(1, 131071, 131081), (1, 131072, 131082), (7, 18724, 18734),
                                   (7, 18725, 18735), (40, 4000, 4010), (12, 40000, 400000),
                                   (12, 10000, 100000)]:
    binned = rng.integers(0, 255, size=(n_features, n_rows)).astype(np.uint16)
    rows = np.sort(rng.choice(n_rows, n_node, replace=False))
    grad, hess = rng.standard_normal(n_rows), rng.random(n_rows)
    out.append(hashlib.sha256(vm.build_histograms(binned, rows, grad, hess, 256).tobytes()).hexdigest())
bad = np.zeros((40, 5000), np.uint16); bad[33, 4000] = 9
try:
    vm.build_histograms(bad, np.arange(5000), np.ones(5000), np.ones(5000), 4)
except BaseException as e:
    out.append(type(e).__name__ + ": " + str(e))
rows = np.arange(0, 400000, 10); rows[37000] = 400000  # past grad, in a late gather chunk
try:
    vm.build_histograms(np.zeros((12, 400001), np.uint16), rows, np.ones(400000), np.ones(400001), 4)
except BaseException as e:
    out.append(type(e).__name__ + ": " + str(e))
print("\\n".join(out))
"""


def test_bitwise_equal_across_thread_counts_and_the_threshold():
    # 131071 row-feature updates are serial, 131072 parallel; 7 x 18724 and
    # 7 x 18725 straddle the threshold with several features per group.
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    assert "KernelPanic: index out of range: index 9 is not below the length 4 of histogram bins" in results[2]
    assert "index 400000 is not below the length 400000 of grad" in results[2]
