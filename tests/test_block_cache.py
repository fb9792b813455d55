"""The cache of freed result blocks that keeps per-level kernel results from
page-faulting: its C++ checks, built into a small program of their own, and
the property the modules rely on, that results built over reused blocks are
whole and independent."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [ROOT / "src/frame/block_cache.cpp", ROOT / "src/frame/block_cache_test.cpp"]
CXX = os.environ.get("CXX", "g++")


def test_cache_contract(tmp_path):
    if shutil.which(CXX) is None:
        pytest.skip(f"{CXX} not found")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    exe = tmp_path / "block_cache_test"
    cmd = [CXX, "-std=c++20", "-O1", "-pthread", "-Wall", "-Wextra", "-Werror", "-I", str(ROOT / "src"),
           *map(str, SOURCES), "-o", str(exe)]
    subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    out = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_results_over_reused_blocks_stay_independent():
    # Histograms of one size, built, dropped and built again: later results
    # reuse the dropped blocks and must not alias results still alive.
    import _vardelmoss_trainer as t

    rng = np.random.default_rng(0)
    binned = rng.integers(0, 200, size=(12, 3000), dtype=np.uint16)  # 57,600-byte histograms: cached
    grad = rng.normal(size=3000)
    hess = rng.random(3000)
    rows = np.arange(3000, dtype=np.int64)
    offsets = np.array([0, 1000, 3000], np.int64)
    want = t.build_histograms_many(binned, rows, offsets, grad, hess, 200)
    kept = [h.copy() for h in want]
    for _ in range(5):
        got = t.build_histograms_many(binned, rows, offsets, grad, hess, 200)
        for g, w in zip(got, kept, strict=True):
            np.testing.assert_array_equal(g, w)
        got[0][...] = np.nan  # scribble on a block about to be reused
        del got
    for h, k in zip(want, kept, strict=True):
        np.testing.assert_array_equal(h, k)
