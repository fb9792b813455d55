"""build_histograms_many and build_histograms_rows (the same level of nodes
from row-major uint8 codes): every node's histograms bit for bit those of
build_histograms on its rows (and of the NumPy reference), at every thread
count, and their failures."""

from __future__ import annotations

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
import vardelmoss_native as vm
from conftest import assert_bitwise, panic_type, run_with_threads
from vardelmoss_ref.histograms import build_histograms_many as reference
from vardelmoss_ref.split import dense


def split_settings(n_features, n_bins):
    """The split search's arguments after the histograms, for the rows
    kernel: every feature numeric but the last, each with n_bins slots."""
    return (np.full(n_features, n_bins - 1, np.int64), 2, 1.0, 0.5, np.arange(n_features) == n_features - 1,
            10.0, 5, 8, 0.5)


def rows_kernel(codes, rows, starts, ends, grad, hess, n_bins):
    """The rows kernel's histograms (of uint8 codes, or the wide kernel's of
    uint16 ones) laid out as a dense tensor of n_bins bins per feature,
    having checked its splits against the trainer's split search on each."""
    settings = split_settings(codes.shape[1], n_bins)
    build = trainer.build_histograms_rows if codes.dtype == np.uint8 else trainer.build_histograms_rows_wide
    hists, splits = build(codes, rows, starts, ends, grad, hess, *settings)
    assert all(h.shape == (codes.shape[1] * n_bins, 3) for h in hists)
    assert splits == trainer.find_best_splits(hists, *settings, None)
    return [dense(h, settings[0]) for h in hists]


def _rows_layout(binned, rows, offsets, *rest):
    # The rows kernel takes each node's range: the offsets' consecutive pairs.
    return rows_kernel(np.ascontiguousarray(binned.T).astype(np.uint8), rows, offsets[:-1], offsets[1:], *rest)


def _wide_rows_layout(binned, rows, offsets, *rest):
    return rows_kernel(np.ascontiguousarray(binned.T), rows, offsets[:-1], offsets[1:], *rest)


# Each kernel from feature-major binned, and how it names the matrix in its failures.
ROWS_RENAMES = {"binned columns (n_rows)": "codes rows (n_rows)", "binned has no columns": "codes has no rows",
                "histogram bins (n_bins_max)": "histogram bins (n_bins_per_feature + 1)"}
KERNELS = {
    "many": (trainer.build_histograms_many, {}),
    "rows": (_rows_layout, ROWS_RENAMES),
    "wide-rows": (_wide_rows_layout, ROWS_RENAMES),
}


@pytest.fixture(params=sorted(KERNELS))
def kernel(request):
    return KERNELS[request.param][0]


def in_terms_of(kernel, message):
    if isinstance(message, tuple):  # (as the many kernel says it, as the rows kernel does)
        return message[0] if kernel is KERNELS["many"][0] else message[1]
    for name, (fn, renames) in KERNELS.items():
        if fn is kernel:
            for old, new in renames.items():
                message = message.replace(old, new)
    return message


def trainer_panic() -> type[BaseException]:
    try:
        trainer.build_histograms_many(np.zeros((2, 2), np.uint16).T, np.zeros(0, np.int64), np.zeros(1, np.int64),
                                      np.ones(2), np.ones(2), 1)
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return type(exc)
    raise AssertionError("a non-contiguous binned matrix was accepted")


def make_level(sizes, n_features=5, n_rows=1000, n_bins=17, seed=0):
    """A level of nodes of the given sizes: each a sorted random subset of the
    rows (as the grower makes them), concatenated, with their offsets."""
    rng = np.random.default_rng(seed)
    binned = rng.integers(0, n_bins, size=(n_features, n_rows)).astype(np.uint16)
    grad = rng.standard_normal(n_rows)
    hess = rng.random(n_rows) + 0.1
    nodes = [np.sort(rng.choice(n_rows, size, replace=False)) for size in sizes]
    rows = np.concatenate([np.zeros(0, np.int64), *nodes]).astype(np.int64)
    offsets = np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)]).astype(np.int64)
    return binned, rows, offsets, grad, hess, n_bins


def per_node(binned, rows, offsets, grad, hess, n_bins):
    return [vm.build_histograms(binned, rows[offsets[i]:offsets[i + 1]], grad, hess, n_bins)
            for i in range(len(offsets) - 1)]


def assert_all_bitwise(got, expected):
    assert isinstance(got, list) and len(got) == len(expected)
    for a, b in zip(got, expected):
        assert_bitwise(a, b)


# 4 features: nodes of 32767 rows stay serial, 32768 rows go to the pool.
@pytest.mark.parametrize(
    "sizes, n_features, n_rows",
    [
        ([], 5, 1000),
        ([700], 5, 1000),
        ([0, 0, 3, 0], 5, 1000),
        ([0, *range(1, 150)], 5, 1000),
        ([32767, 0, 32768, 5, 40000, 1, 20000, 9000], 4, 100_000),
        ([3000] * 30 + [100_000], 12, 200_000),
        ([10, 20], 0, 50),
    ],
    ids=["no-nodes", "one-node", "empty-nodes", "many-tiny", "around-threshold", "sparse-many", "no-features"],
)
def test_matches_single_node_calls_and_reference(kernel, sizes, n_features, n_rows):
    level = make_level(sizes, n_features, n_rows)
    if n_features == 0 and kernel is not trainer.build_histograms_many:
        # Without features a node has no slots, and no split.
        binned, rows, offsets, grad, hess, n_bins = level
        hists, splits = trainer.build_histograms_rows(np.zeros((n_rows, 0), np.uint8), rows, offsets[:-1],
                                                      offsets[1:], grad, hess, *split_settings(0, n_bins))
        assert [h.shape for h in hists] == [(0, 3)] * len(sizes) and splits == [None] * len(sizes)
        return
    got = kernel(*level)
    assert all(h.shape == (n_features, level[-1], 3) for h in got)
    assert_all_bitwise(got, per_node(*level))
    assert_all_bitwise(got, reference(*level))


@pytest.mark.parametrize("n_bins", [255, 256])
def test_every_uint8_code_counts(kernel, n_bins):
    # At 256 bins no code can fail its test, and the row kernel skips it.
    level = make_level([900, 5000, 37], n_features=3, n_rows=6000, n_bins=n_bins, seed=3)
    assert level[0].max() == n_bins - 1
    assert_all_bitwise(kernel(*level), per_node(*level))


@pytest.mark.parametrize("n_bins", [257, 1000, 65536])
def test_every_wide_code_counts(n_bins):
    # Past 256 bins only the wide kernel holds the codes; at 65,536 no
    # uint16 code can fail its test.
    level = make_level([900, 5000, 37], n_features=3, n_rows=6000, n_bins=n_bins, seed=3)
    level[0][1, :50] = n_bins - 1
    assert_all_bitwise(_wide_rows_layout(*level), per_node(*level))
    assert_all_bitwise(_wide_rows_layout(*level), reference(*level))


@pytest.mark.parametrize("n_bins", [17, 256])
def test_no_hess_is_a_hess_of_ones(n_bins):
    # Small nodes add in place, large ones through (grad, count) slots.
    binned, rows, offsets, grad, _, _ = make_level([0, 30, 5000, 40_000], n_features=9, n_rows=60_000,
                                                   n_bins=n_bins, seed=4)
    codes = np.ascontiguousarray(binned.T).astype(np.uint8)
    starts, ends = offsets[:-1], offsets[1:]
    got = rows_kernel(codes, rows, starts, ends, grad, None, n_bins)
    assert_all_bitwise(got, rows_kernel(codes, rows, starts, ends, grad, np.ones(60_000), n_bins))
    # Short grad: the failure is the row test of grad, as with hess given.
    with pytest.raises(trainer_panic(), match=r"^node 2: .* of grad$"):
        rows_kernel(codes, rows, starts, ends, grad[:59_000], None, n_bins)


def test_row_codes_are_read_as_a_row_major_matrix():
    # A node whose rows stride across the matrix, with more features than one
    # pass of the row kernel adds (2 MB of padded slots: 256 at 256 bins).
    binned, rows, offsets, grad, hess, n_bins = make_level([20000, 3], n_features=300, n_rows=40_000, n_bins=256)
    got = _rows_layout(binned, rows, offsets, grad, hess, n_bins)
    assert_all_bitwise(got, trainer.build_histograms_many(binned, rows, offsets, grad, hess, n_bins))


def test_offsets_need_not_cover_rows_and_views_are_read_as_given(kernel):
    # Rows outside every node, nodes that overlap nothing, unsorted rows with
    # duplicates, a reversed view of rows and strided grad and hess.
    binned, _, _, grad, hess, n_bins = make_level([], n_rows=60)
    rows = np.array([5, 9, 9, 0, 59, 3, 3, 3, 41, 7, 2], np.int64)[::-1].copy()[::-1]
    offsets = np.array([2, 2, 6, 7, 10], np.int64)
    grad_view, hess_view = np.repeat(grad, 2)[::2], np.stack([hess, hess], axis=1)[:, 0]
    got = kernel(binned, rows, offsets, grad_view, hess_view, n_bins)
    assert_all_bitwise(got, per_node(binned, rows, offsets, grad, hess, n_bins))
    assert got[0].sum() == 0 and got[1][:, :, 2].sum() == 4 * binned.shape[0]


# --- failures -----------------------------------------------------------------


@pytest.mark.parametrize(
    "offsets, n_bins, n_rows, message",
    [
        ([], 3, 4, (r"node_offsets is empty: it must hold n_nodes \+ 1 node boundaries", None)),
        ([-1, 2], 3, 4, (r"node_offsets\[0\] = -1 is negative", r"node 0: rows\[-1:2\] is not a range inside the 4 rows")),
        ([0, 3, 2, 4], 3, 4, (r"node_offsets must be non-decreasing: node_offsets\[2\] = 2 is below node_offsets\[1\] = 3",
                              r"node 1: rows\[3:2\] is not a range inside the 4 rows")),
        ([0, 2, 5], 3, 4, (r"node_offsets\[2\] = 5 exceeds the length 4 of rows",
                           r"node 1: rows\[2:5\] is not a range inside the 4 rows")),
        ([0, 4], 0, 4, ("n_bins_max must be at least 1", r"n_bins_per_feature\[0\] = -1 is not in \[0, 65535\]")),
        ([0, 0], 3, 0, r"binned has no columns \(n_rows is 0\)"),
        ([0, 4], 2**62, 4, (r"size overflow: 9223372036854775808 \* 3 does not fit in 64 bits",
                            r"n_bins_per_feature\[0\] = 4611686018427387903 is not in \[0, 65535\]")),
    ],
    ids=["no-offsets", "negative-start", "decreasing", "past-rows", "no-bins", "no-columns", "overflow"],
)
def test_argument_failures(kernel, offsets, n_bins, n_rows, message):
    binned = np.zeros((2, n_rows), np.uint16)
    rows = np.arange(4, dtype=np.int64) % max(n_rows, 1)
    message = in_terms_of(kernel, message)
    if message is None:  # no offsets are no node ranges: nothing to build
        assert kernel(binned, rows, np.array(offsets, np.int64), np.ones(4), np.ones(4), n_bins) == []
        return
    with pytest.raises(trainer_panic(), match=f"^{message}$"):
        kernel(binned, rows, np.array(offsets, np.int64), np.ones(4), np.ones(4), n_bins)


def test_row_ranges_may_come_in_any_order_and_must_pair_up():
    # The grower names the smaller child of each split: ranges of one array,
    # neither adjacent nor in order; overlapping ranges are read as given.
    binned, rows, offsets, grad, hess, n_bins = make_level([40, 7, 300, 0, 25], n_rows=500)
    codes = np.ascontiguousarray(binned.T).astype(np.uint8)
    starts, ends = np.array([300, 0, 10, 347], np.int64), np.array([347, 40, 340, 347], np.int64)
    got = rows_kernel(codes, rows, starts, ends, grad, hess, n_bins)
    assert_all_bitwise(got, [vm.build_histograms(binned, rows[s:e], grad, hess, n_bins) for s, e in zip(starts, ends)])
    with pytest.raises(trainer_panic(), match=r"^ends has length 3, not the 4 of starts$"):
        rows_kernel(codes, rows, starts, ends[:3], grad, hess, n_bins)


@pytest.mark.parametrize("name, codes, message", [
    ("build_histograms_rows", np.zeros((4, 2), np.uint16), "argument 'codes'"),
    ("build_histograms_rows_wide", np.zeros((4, 2), np.uint8), "argument 'codes'"),
    ("build_histograms_rows", np.zeros((2, 4), np.uint8).T, "row-major codes must be C-contiguous"),
    ("build_histograms_rows_wide", np.zeros((2, 4), np.uint16).T, "row-major codes must be C-contiguous"),
], ids=["wide-dtype", "narrow-dtype", "transposed-view", "wide-transposed-view"])
def test_row_codes_must_be_a_row_major_matrix_of_the_kernels_width(name, codes, message):
    with pytest.raises((TypeError, trainer_panic()), match=message):
        getattr(trainer, name)(codes, np.arange(4, dtype=np.int64), np.array([0], np.int64), np.array([4], np.int64),
                               np.ones(4), np.ones(4), *split_settings(2, 3))


@pytest.mark.parametrize(
    "bad_rows, bad_codes, grad_len, node",
    [
        ({1: 9}, [], 8, 1),
        ({2: -1}, [(0, 3)], 8, 1),
        ({1: 8}, [(2, 0)], 8, 0),
        ({}, [], 7, 2),
    ],
    ids=["row-past-binned", "bad-code-before-negative-row", "bad-code-of-last-feature-first", "short-grad"],
)
def test_node_failure_is_its_single_call_failure(kernel, bad_rows, bad_codes, grad_len, node):
    # Nodes 0, 1, 2 hold rows [0, 1], [2, 3, 4], [5, 6, 7]; the lowest failing
    # node is reported with the failure build_histograms raises for it.
    binned = np.zeros((3, 8), np.uint16)
    rows = np.arange(8, dtype=np.int64)
    offsets = np.array([0, 2, 5, 8], np.int64)
    for i, row in bad_rows.items():
        rows[offsets[i]] = row
    for feature, row in bad_codes:
        binned[feature, row] = 4
    args = (np.ones(grad_len), np.ones(8), 4)
    with pytest.raises(panic_type()) as single:
        vm.build_histograms(binned, rows[offsets[node]:offsets[node + 1]], *args)
    with pytest.raises(trainer_panic()) as many:
        kernel(binned, rows, offsets, *args)
    assert str(many.value) == in_terms_of(kernel, f"node {node}: {single.value}")


@pytest.mark.parametrize("hess", [None, "given"])
@pytest.mark.parametrize("n_rows", [40, 5000], ids=["small-node", "scratch-node"])
def test_a_byte_code_past_its_features_bins_is_refused(n_rows, hess):
    # Byte codes of features with fewer than 256 bins need their test, made
    # per row on small nodes and from the slots past the bins on large ones.
    codes = np.zeros((n_rows, 3), np.uint8)
    codes[n_rows // 2, 1] = 12
    settings = (np.array([255, 9, 3], np.int64), *split_settings(3, 4)[1:])
    hess = None if hess is None else np.ones(n_rows)
    message = (r"^node 0: index out of range: index 12 is not below the length 10 of "
               r"histogram bins \(n_bins_per_feature \+ 1\)$")
    with pytest.raises(trainer_panic(), match=message):
        trainer.build_histograms_rows(codes, np.arange(n_rows), np.array([0]), np.array([n_rows]), np.ones(n_rows),
                                      hess, *settings)
    codes[n_rows // 2, 1] = 9  # the feature's missing bin
    hists, _ = trainer.build_histograms_rows(codes, np.arange(n_rows), np.array([0]), np.array([n_rows]),
                                             np.ones(n_rows), hess, *settings)
    assert hists[0][256 + 9].tolist() == [1.0, 1.0, 1.0]


# --- threads ----------------------------------------------------------------

THREADED = """
import hashlib
import sys
import numpy as np, _vardelmoss_trainer as trainer
sys.path.insert(0, ".")
from vardelmoss_ref.split import dense
rng = np.random.default_rng(5)
n_features, n_rows = 8, 200_000
binned = rng.integers(0, 255, size=(n_features, n_rows)).astype(np.uint16)
grad, hess = rng.standard_normal(n_rows), rng.random(n_rows)
# 16384 rows x 8 features is the first node size the pool splits by features;
# the small nodes together are enough work for the pool too.
sizes = [20000, 0, 5, 16383, 16384, 1] + [3000] * 20 + [700] * 30 + [60_000]
nodes = [np.sort(rng.choice(n_rows, s, replace=False)) for s in sizes]
rows = np.concatenate(nodes).astype(np.int64)
offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
codes = np.ascontiguousarray(binned.T).astype(np.uint8)
settings = (np.full(n_features, 254, np.int64), 2, 1.0, 0.5, np.zeros(n_features, bool), 10.0, 5, 8, 0.0)
splits = [trainer.build_histograms_rows(codes, rows, offsets[:-1], offsets[1:], grad, h, *settings)[1]
          for h in (hess, None)]
# The many kernel's tensor has a 256th bin, empty: every code is below 255.
out = [repr(splits), hashlib.sha256(b"".join(np.ascontiguousarray(h[:, :255]).tobytes() for h in trainer.build_histograms_many(binned, rows, offsets, grad, hess, 256))).hexdigest(),
       hashlib.sha256(b"".join(dense(h, settings[0]).tobytes() for h in trainer.build_histograms_rows(codes, rows, offsets[:-1], offsets[1:], grad, hess, *settings)[0])).hexdigest(),
       hashlib.sha256(b"".join(h.tobytes() for h in trainer.build_histograms_rows(codes, rows, offsets[:-1], offsets[1:], grad, None, *settings)[0])).hexdigest()]
# Failing nodes (bad row at a node's last position): the lowest must be named,
# whether it is large (pool by features) or small, and whatever is scheduled first.
for bad in [(4, 50), (30, 56), (2, 3, 56), (56, 25), (7, 6)]:
    broken = rows.copy()
    for node in bad:
        broken[offsets[node + 1] - 1] = n_rows + node
    for kernel, nodes_of in ((trainer.build_histograms_many, lambda: (binned, broken, offsets)),
                             (trainer.build_histograms_rows, lambda: (codes, broken, offsets[:-1], offsets[1:]))):
        try:
            kernel(*nodes_of(), grad, hess, *(settings if kernel is trainer.build_histograms_rows else (256,)))
            out.append("no failure")
        except BaseException as e:
            out.append(type(e).__name__ + ": " + str(e))
print("\\n".join(out))
"""


def test_bitwise_equal_and_same_failure_across_thread_counts():
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    lines = results[2].splitlines()
    assert lines[0].count(", None, ") > 50  # numeric splits found, the same at every thread count
    assert lines[1] == lines[2]  # both layouts give the same bits
    for i, line in enumerate(lines[4:]):
        node, matrix = [4, 30, 2, 25, 6][i // 2], ["binned columns", "codes rows"][i % 2]
        assert line == (f"KernelPanic: node {node}: index out of range: index {200_000 + node} "
                        f"is not below the length 200000 of {matrix} (n_rows)"), line
