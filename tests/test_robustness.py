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


CASES = {
    "histograms ok": (vm.build_histograms, hist_inputs),
    "histograms parallel ok": (vm.build_histograms, big_hist_inputs),
    "histograms bad row": (vm.build_histograms, lambda: _with(hist_inputs(), 1, np.array([0, 99]))),
    "histograms bad code (parallel)": (vm.build_histograms, lambda: _with(big_hist_inputs(), 4, 3)),
    "histograms layout": (vm.build_histograms, lambda: _with(hist_inputs(), 0, hist_inputs()[0][:, ::2])),
    "histograms wrong dtype": (vm.build_histograms, lambda: _with(hist_inputs(), 2, np.ones(64, np.float32))),
    "histograms overflow": (vm.build_histograms, lambda: _with(hist_inputs(), 4, -1)),
    "histograms binding": (vm.build_histograms, lambda: hist_inputs()[:3]),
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
    refs = [sys.getrefcount(a) for a in args]
    before = rss_bytes()
    for _ in range(calls):
        call_quietly(fn, args)
    gc.collect()
    grown = rss_bytes() - before
    assert [sys.getrefcount(a) for a in args] == refs
    # A leak of even one small result per call would exceed this by far.
    assert grown < 4 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB over {calls} calls"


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


def _digest(args) -> str:
    return hashlib.sha256(vm.build_histograms(*args).tobytes()).hexdigest()


def _child(queue):
    queue.put(_digest(big_hist_inputs()))


def test_forked_child_runs_parallel_kernels():
    parent = _digest(big_hist_inputs())  # the parent's pool now exists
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
