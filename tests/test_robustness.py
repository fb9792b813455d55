"""The module lives inside other people's long-running processes: nothing may
leak, a forked child must be able to run parallel kernels, Python threads may
call in at once, and sizes whose products overflow must fail cleanly.

VARDELMOSS_SOAK=1 repeats the leak checks 100,000 times per case.
"""

from __future__ import annotations

import gc
import hashlib
import multiprocessing
import os
import sys
import threading
import warnings

import numpy as np
import pytest

import vardelmoss_native as vm
from conftest import panic_type

CALLS = 100_000 if os.environ.get("VARDELMOSS_SOAK") else 3_000
# Under AddressSanitizer freed memory sits in a quarantine, so resident
# memory says nothing about leaks there (scripts/sanitize.sh sets this).
SANITIZED = bool(os.environ.get("VARDELMOSS_SANITIZED"))
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def hist_inputs(n_features=4, n_rows=64, n_bins=64, seed=0):
    # Results of a few KiB: leaking one per call would show within the run.
    rng = np.random.default_rng(seed)
    binned = rng.integers(0, min(n_bins, 8), size=(n_features, n_rows)).astype(np.uint16)
    return [binned, np.arange(n_rows, dtype=np.int64), rng.standard_normal(n_rows), rng.random(n_rows), n_bins]


def big_hist_inputs():
    # Large enough for the parallel branch (features x rows >= 131072).
    return hist_inputs(n_features=16, n_rows=20_000, n_bins=64, seed=1)


# Each case: a function and a builder of its arguments, on a success path or
# on one of the failure families.
def _with(args, index, value):
    args = list(args)
    args[index] = value
    return args


def partition_inputs(categorical=False):
    binned, rows = hist_inputs(n_rows=4_000)[:2]
    return [binned, rows, 1, 3, np.array([1, 5], np.int64) if categorical else None, 7]


def split_inputs(categorical=False):
    rng = np.random.default_rng(2)
    hist = np.abs(rng.standard_normal((6, 32, 3)))
    hist[..., 2] = rng.integers(0, 20, size=(6, 32))
    mask = np.zeros(6, bool)
    mask[::2] = categorical
    return [hist, np.full(6, 31), 1, 1.0, mask, 10.0, 1, 8]


def leaf_inputs(n_rows=3_000, d=6, n_leaves=8, seed=3):
    rng = np.random.default_rng(seed)
    z = rng.standard_normal((n_rows, d))
    order = rng.permutation(n_rows).astype(np.int64)
    offsets = np.linspace(0, n_rows, n_leaves + 1).astype(np.int64)
    return z, rng.standard_normal(n_rows), rng.random(n_rows), order, offsets, np.arange(n_leaves, dtype=np.int64)


def leaf_mc_inputs(**kw):
    z, g, h, order, offsets, linear = leaf_inputs(**kw)
    k = 3
    grad = np.repeat(g[:, None], k, axis=1)
    hess = np.repeat(h[:, None], k, axis=1)
    return [z, grad, hess, order, offsets, linear, np.arange(len(linear), dtype=np.int64) % k]


def predict_inputs(n_rows=20_000, d=8, n_leaves=5, clip=True):
    rng = np.random.default_rng(4)
    z = rng.standard_normal((n_rows, d))
    lo = np.full((n_leaves, d), -1.0)
    return [rng.integers(0, n_leaves, n_rows), z, rng.standard_normal(n_leaves), rng.standard_normal((n_leaves, d)), lo, -lo, clip]


def tree_inputs(n_rows=20_000):
    # x0 <= 0.5 ? (x1 in {1, 2} ? leaf 0 : leaf 1) : leaf 2
    rng = np.random.default_rng(5)
    x = rng.integers(0, 4, size=(n_rows, 2)).astype(np.float64)
    x[::7, 0] = np.nan
    i32 = np.int32
    return [
        x,
        np.array([0, 1, 0, 0, 0], i32),
        np.array([0.5, 0.0, 0.0, 0.0, 0.0]),
        np.array([1, 3, 0, 0, 0], i32),
        np.array([2, 4, 0, 0, 0], i32),
        np.array([-1, -1, 2, 0, 1], i32),
        np.array([True, False, False, False, False]),
        np.array([0, 0, 2, 2, 2, 2], np.int64),
        np.array([1.0, 2.0]),
    ]


CASES = {
    "histograms ok": (vm.build_histograms, hist_inputs),
    "histograms parallel ok": (vm.build_histograms, big_hist_inputs),
    "histograms bad row": (vm.build_histograms, lambda: _with(hist_inputs(), 1, np.array([0, 99]))),
    "histograms bad code (parallel)": (vm.build_histograms, lambda: _with(big_hist_inputs(), 4, 3)),
    "histograms layout": (vm.build_histograms, lambda: _with(hist_inputs(), 0, hist_inputs()[0][:, ::2])),
    "histograms wrong dtype": (vm.build_histograms, lambda: _with(hist_inputs(), 2, np.ones(64, np.float32))),
    "histograms overflow": (vm.build_histograms, lambda: _with(hist_inputs(), 4, -1)),
    "histograms binding": (vm.build_histograms, lambda: hist_inputs()[:3]),
    "partition numeric": (vm.partition_rows, partition_inputs),
    "partition categorical": (vm.partition_rows, lambda: partition_inputs(True)),
    "partition bad feature": (vm.partition_rows, lambda: _with(partition_inputs(), 2, 9)),
    "partition missing_bin overflow": (vm.partition_rows, lambda: _with(partition_inputs(), 5, 70_000)),
    "split numeric": (vm.find_best_split, split_inputs),
    "split categorical": (vm.find_best_split, lambda: split_inputs(True)),
    "split short mask": (vm.find_best_split, lambda: _with(split_inputs(), 4, np.zeros(2, bool))),
    "split nan ratio": (vm.find_best_split, lambda: _with(split_inputs(True), 0, np.zeros((6, 32, 3)) + [0.0, 0.0, 5.0])),
    "leaf stats": (vm.leaf_linear_stats, leaf_inputs),
    "leaf stats parallel": (vm.leaf_linear_stats, lambda: leaf_inputs(n_rows=30_000)),
    "leaf stats bad row": (vm.leaf_linear_stats, lambda: _with(leaf_inputs(), 3, np.array([0, 1, 10**6]))),
    "leaf stats layout": (vm.leaf_linear_stats, lambda: _with(leaf_inputs(), 5, np.arange(8)[::-1])),
    "leaf stats mc": (vm.leaf_linear_stats_mc, leaf_mc_inputs),
    "leaf stats mc parallel": (vm.leaf_linear_stats_mc, lambda: leaf_mc_inputs(n_rows=30_000)),
    "leaf stats mc short classes": (vm.leaf_linear_stats_mc, lambda: _with(leaf_mc_inputs(), 6, np.zeros(2, np.int64))),
    "predict clip": (vm.predict_linear, predict_inputs),
    "predict parallel": (vm.predict_linear, lambda: predict_inputs(n_rows=200_000)),
    "predict bad guard": (vm.predict_linear, lambda: _with(predict_inputs(), 4, np.full((5, 8), 2.0))),
    "predict bool": (vm.predict_linear, lambda: _with(predict_inputs(), 6, 1)),
    "apply tree": (vm.apply_tree, lambda: tree_inputs(1_000)),
    "apply tree parallel": (vm.apply_tree, tree_inputs),
    "apply tree bad child": (vm.apply_tree, lambda: _with(tree_inputs(1_000), 3, np.array([1, 9, 0, 0, 0], np.int32))),
    "apply tree layout": (vm.apply_tree, lambda: _with(tree_inputs(1_000), 0, tree_inputs(1_000)[0][:, ::-1])),
}


def call_quietly(fn, args):
    try:
        return fn(*args)
    except (TypeError, OverflowError, MemoryError):
        return None
    except BaseException as exc:  # noqa: BLE001
        if type(exc) is not panic_type():
            raise
        return None


@pytest.mark.parametrize("case", list(CASES))
def test_no_reference_or_memory_leak(case):
    fn, make_args = CASES[case]
    args = make_args()
    calls = CALLS if "parallel" not in case else max(CALLS // 20, 100)
    for _ in range(50):  # warm-up: lazy state, allocator pools
        call_quietly(fn, args)
    gc.collect()
    # Arrays only: small ints and None are shared by the whole interpreter.
    arrays = [a for a in args if isinstance(a, np.ndarray)]
    refs = [sys.getrefcount(a) for a in arrays]
    before = rss_bytes()
    for _ in range(calls):
        call_quietly(fn, args)
    gc.collect()
    grown = rss_bytes() - before
    assert [sys.getrefcount(a) for a in arrays] == refs
    # A leak of even one small result per call would exceed this by far.
    assert SANITIZED or grown < 4 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB over {calls} calls"


@pytest.mark.skipif(SANITIZED, reason="resident memory is not meaningful under ASan")
def test_result_buffer_is_freed_with_its_last_view():
    binned = np.zeros((64, 1), np.uint16)
    args = [binned, np.zeros(0, np.int64), np.zeros(1), np.zeros(1), 2**17]  # 64 x 131072 x 3 doubles = 192 MiB
    gc.collect()
    base = rss_bytes()
    out = vm.build_histograms(*args)
    out[...] = 1.0  # touch every page
    view = out[63, -1]
    del out
    gc.collect()
    assert rss_bytes() - base > 150 * 2**20  # the view keeps the buffer alive
    assert view.tolist() == [1.0, 1.0, 1.0]
    del view
    gc.collect()
    assert rss_bytes() - base < 20 * 2**20


# --- fork and threads -------------------------------------------------------


def _digest(args, fn=vm.build_histograms) -> str:
    out = fn(*args)
    parts = out if isinstance(out, tuple) else (out,)
    return hashlib.sha256(b"".join(np.ascontiguousarray(p).tobytes() for p in parts)).hexdigest()


# Every kernel with a parallel branch, on inputs large enough to take it.
PARALLEL = [
    (vm.build_histograms, big_hist_inputs),
    (vm.leaf_linear_stats, lambda: leaf_inputs(n_rows=30_000)),
    (vm.leaf_linear_stats_mc, lambda: leaf_mc_inputs(n_rows=30_000)),
    (vm.predict_linear, lambda: predict_inputs(n_rows=200_000)),
    (vm.apply_tree, tree_inputs),
]


def _all_parallel_digests() -> list[str]:
    return [_digest(make(), fn) for fn, make in PARALLEL]


def _child(queue):
    queue.put(_all_parallel_digests())


def test_forked_child_runs_parallel_kernels():
    parent = _all_parallel_digests()  # the parent's pool now exists
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        process = ctx.Process(target=_child, args=(queue,))
        process.start()
    process.join(timeout=60)
    if process.is_alive():
        process.kill()
        pytest.fail("the forked child hung")
    assert process.exitcode == 0
    assert queue.get(timeout=5) == parent
    # CPython warns when a process with other threads forks; our workers are
    # such threads, and the child copes with them being gone.
    if sys.version_info >= (3, 12):
        assert any(issubclass(w.category, DeprecationWarning) and "fork" in str(w.message) for w in caught)


def test_python_threads_calling_at_once_get_correct_results():
    inputs = [hist_inputs(n_features=16, n_rows=20_000, n_bins=32, seed=s) for s in range(4)]
    expected = [_digest(a) for a in inputs]
    results: dict[int, list[str]] = {i: [] for i in range(len(inputs))}
    errors = []

    def worker(i):
        try:
            for _ in range(10):
                results[i].append(_digest(inputs[i]))
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    for i, digests in results.items():
        assert digests == [expected[i]] * 10


def test_failure_in_one_parallel_item_then_the_pool_keeps_working():
    args = big_hist_inputs()
    good = _digest(args)
    bad = list(args)
    bad[0] = args[0].copy()
    bad[0][11, 7] = 60  # one feature's code is past n_bins_max below
    bad[4] = 50
    for _ in range(5):
        with pytest.raises(panic_type(), match="index 60 is not below the length 50"):
            vm.build_histograms(*bad)
        assert _digest(args) == good


# --- sizes whose products overflow -----------------------------------------------


@pytest.mark.parametrize("n_bins_max", [2**62, 2**63, 2**64 - 1])
def test_histogram_size_overflow(n_bins_max):
    # 3 features x n_bins_max x 3 slots does not fit 64 bits (or a buffer).
    binned = np.broadcast_to(np.zeros(1, np.uint16), (3, 5))
    binned = np.ascontiguousarray(binned)
    with pytest.raises((MemoryError, panic_type())):
        vm.build_histograms(binned, np.zeros(0, np.int64), np.zeros(5), np.zeros(5), n_bins_max)


@pytest.mark.parametrize(
    "call",
    [
        # leaf 2**61 times 8 columns wraps to 0: unchecked, it would read
        # the first leaf's weights.
        lambda: vm.predict_linear(np.array([2**61]), np.ones((1, 8)), np.ones(1), np.ones((1, 8)), np.ones((1, 8)), np.ones((1, 8)), False),
        # (row + 1) x 32 columns wraps to 0 for row 2**59 - 1 (grad and hess
        # are zero-stride views long enough to hold that row).
        lambda: vm.leaf_linear_stats(
            np.ones((1, 32)), np.broadcast_to(0.0, (2**59,)), np.broadcast_to(0.0, (2**59,)),
            np.array([2**59 - 1]), np.array([0, 1]), np.array([0])),
        # feature 2**63 times 2 codes per feature wraps to 0.
        lambda: vm.partition_rows(np.zeros((1, 2), np.uint16), np.array([0]), 2**63, 0, None, 5),
        # A Gram block of 2**32 x 2**32 entries.
        lambda: vm.leaf_linear_stats(np.empty((0, 2**32)), np.zeros(1), np.zeros(1), np.zeros(0, np.int64), np.array([0, 0]), np.array([0])),
        lambda: vm.leaf_linear_stats_mc(np.empty((0, 2**32)), np.zeros((1, 1)), np.zeros((1, 1)), np.zeros(0, np.int64), np.array([0, 0]), np.array([0]), np.array([0])),
        # 2**62 leaves' worth of linear slots, each (d, d).
        lambda: vm.leaf_linear_stats(np.empty((0, 4)), np.zeros(1), np.zeros(1), np.zeros(0, np.int64), np.array([0, 0]), np.broadcast_to(np.int64(0), (2**59,))),
    ],
    ids=["predict leaf*d", "leaf stats (row+1)*d", "partition feature*n_rows", "gram d*d", "gram d*d mc", "slots*d*d"],
)
def test_products_that_overflow_fail_instead_of_wrapping(call):
    with pytest.raises((MemoryError, panic_type())):
        call()
