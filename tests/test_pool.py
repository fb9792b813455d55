"""Builds the worker pool's own C++ test program and runs it, plainly and
under ThreadSanitizer, at several pool sizes; and checks that the kernels'
parallel branches raise the failure a serial run raises."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

from conftest import run_with_threads

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [ROOT / "src/pool/pool.cpp", ROOT / "src/pool/pool_test.cpp"]
CXX = os.environ.get("CXX", "g++")

needs_cxx = pytest.mark.skipif(shutil.which(CXX) is None, reason=f"{CXX} not found")


def clean_env() -> dict[str, str]:
    # The suite may itself run under a preloaded sanitizer runtime (see
    # scripts/sanitize.sh); the compiler and the test program must not.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def build(tmp_path_factory: pytest.TempPathFactory, name: str, *flags: str) -> Path:
    exe = tmp_path_factory.mktemp("pool") / name
    cmd = [CXX, "-std=c++20", "-O1", "-g", "-pthread", "-Wall", "-Wextra", "-Werror", *flags, *map(str, SOURCES), "-o", str(exe)]
    subprocess.run(cmd, check=True, capture_output=True, text=True, env=clean_env())
    return exe


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    return build(tmp_path_factory, "pool_test")


@pytest.fixture(scope="module")
def tsan(tmp_path_factory):
    try:
        return build(tmp_path_factory, "pool_test_tsan", "-fsanitize=thread")
    except subprocess.CalledProcessError as exc:  # toolchain without the runtime
        pytest.skip(f"ThreadSanitizer unavailable: {exc.stderr[:200]}")


def run(exe: Path, env_value: str, expected_workers: int) -> None:
    env = clean_env()
    env["VARDELMOSS_NUM_THREADS"] = env_value
    # The test forks after threads exist; TSan must let the child start its own.
    env["TSAN_OPTIONS"] = "die_after_fork=0 halt_on_error=1 " + env.get("TSAN_OPTIONS", "")
    out = subprocess.run([str(exe), str(expected_workers)], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "WARNING: ThreadSanitizer" not in out.stderr, out.stderr
    assert "checks passed" in out.stdout


@needs_cxx
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_pool_program(plain, threads):
    run(plain, str(threads), threads)


@needs_cxx
@pytest.mark.parametrize("value", ["", "0", "-2", "3x", " 2", "two"])
def test_invalid_size_falls_back_to_cpu_count(plain, value):
    run(plain, value, len(os.sched_getaffinity(0)))


@needs_cxx
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_pool_program_under_thread_sanitizer(tsan, threads):
    run(tsan, str(threads), threads)


# Kernel calls that fail at two places handled by different items of the
# parallel branch; the message must be the first failure of a serial run,
# whatever the number of threads and whichever thread gets there first.
# Each snippet defines `call()` (numpy as np, the module as vm).
TWO_FAILURES = {
    "predict_linear": (
        """
        leaf = np.zeros(600_000, np.int64)
        leaf[70_000], leaf[500_000] = 7, 9
        z = np.ones((600_000, 1))
        def call():
            vm.predict_linear(leaf, z, np.zeros(5), np.ones((5, 1)), -z[:5], z[:5], False)
        """,
        "index 7 is not below the length 5 of weights",
    ),
    "apply_tree": (
        # x0 <= 0.5 goes to leaf 0; otherwise nodes 2 and 3 send each other
        # the row forever, and the row is named in the message.
        """
        x = np.zeros((600_000, 1))
        x[70_000, 0] = x[500_000, 0] = 1.0
        i32 = np.int32
        tree = (np.zeros(4, i32), np.array([0.5, 9.0, 9.0, 9.0]), np.array([1, 0, 3, 2], i32),
                np.array([2, 0, 3, 2], i32), np.array([-1, 0, -1, -1], i32),
                np.zeros(4, bool), np.zeros(5, np.int64), np.zeros(0))
        def call():
            vm.apply_tree(x, *tree)
        """,
        "row 70000 reached no leaf",
    ),
    "build_histograms": (
        """
        binned = np.zeros((64, 4096), np.uint16)
        binned[10, 3000], binned[50, 5] = 70, 90
        rows = np.arange(4096)
        def call():
            vm.build_histograms(binned, rows, np.ones(4096), np.ones(4096), 64)
        """,
        "index 70 is not below the length 64 of histogram bins",
    ),
    "leaf_linear_stats": (
        # Rows past Z (but not past grad and hess) in leaves 2 and 5; leaf 5
        # is the biggest, so it is handed out first.
        """
        n = 100_000
        offsets = np.array([0, 10_000, 20_000, 30_000, 40_000, 50_000, n])
        order = np.arange(n)
        order[25_000], order[90_000] = n + 3, n + 7
        g = np.ones(n + 10)
        def call():
            vm.leaf_linear_stats(np.ones((n, 4)), g, g, order, offsets, np.arange(6))
        """,
        "index 100003 is not below the length 100000 of Z",
    ),
}

TWO_FAILURES_SCRIPT = """
import json
import numpy as np
import vardelmoss_native as vm
{setup}
messages = set()
for _ in range(12):
    try:
        call()
    except BaseException as e:
        messages.add(str(e))
    else:
        messages.add("no failure")
print(json.dumps(sorted(messages)))
"""


@pytest.mark.parametrize("kernel", TWO_FAILURES)
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_parallel_failure_is_the_serial_one(kernel, threads):
    setup, expected = TWO_FAILURES[kernel]
    code = TWO_FAILURES_SCRIPT.format(setup=textwrap.dedent(setup))
    messages = json.loads(run_with_threads(code, threads))
    assert len(messages) == 1 and expected in messages[0], messages
