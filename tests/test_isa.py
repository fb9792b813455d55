"""VARDELMOSS_MAX_ISA, the cap on the instruction sets the kernels choose
between. The helper that reads it is built into a small program of its own
and run with each value; the module must give the same bits at every level.

CI also runs the whole suite once per level, so that every fallback meets the
NumPy references; see .ci/run."""

from __future__ import annotations

import os
import platform
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [ROOT / "src/pool/isa.cpp", ROOT / "src/pool/isa_test.cpp"]
CXX = os.environ.get("CXX", "g++")
LEVELS = ["generic", "sse2", "avx2", "avx512"]


def program_env(value: str | None) -> dict[str, str]:
    env = dict(os.environ)
    # The suite may run under a preloaded sanitizer runtime (scripts/sanitize.sh);
    # the compiler and the helper's program must not.
    env.pop("LD_PRELOAD", None)
    env.pop("VARDELMOSS_MAX_ISA", None)
    if value is not None:
        env["VARDELMOSS_MAX_ISA"] = value
    return env


@pytest.fixture(scope="module")
def isa_program(tmp_path_factory) -> Path:
    if shutil.which(CXX) is None:
        pytest.skip(f"{CXX} not found")
    exe = tmp_path_factory.mktemp("isa") / "isa_test"
    cmd = [CXX, "-std=c++20", "-O1", "-Wall", "-Wextra", "-Werror", *map(str, SOURCES), "-o", str(exe)]
    subprocess.run(cmd, check=True, capture_output=True, text=True, env=program_env(None))
    return exe


def level_of(exe: Path, value: str | None) -> str:
    out = subprocess.run([str(exe)], env=program_env(value), capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_requested_level_is_recognised():
    # An unrecognised value is ignored by design; a misspelt level in CI
    # would then quietly run the default paths a second time.
    value = os.environ.get("VARDELMOSS_MAX_ISA")
    if not value:
        pytest.skip("VARDELMOSS_MAX_ISA is not set")
    assert value.lower() in LEVELS, f"VARDELMOSS_MAX_ISA={value!r} names no level"


@pytest.mark.skipif(
    platform.machine() != "x86_64" or not Path("/proc/cpuinfo").exists(),
    reason="reads x86-64 feature flags from /proc/cpuinfo",
)
def test_unset_gives_the_best_level_of_the_cpu(isa_program):
    flags: set[str] = set()
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags = set(line.split(":", 1)[1].split())
            break
    best = "avx512" if {"avx2", "avx512f"} <= flags else "avx2" if "avx2" in flags else "sse2"
    assert level_of(isa_program, None) == best


@pytest.mark.parametrize(
    "value, cap",
    [
        ("generic", "generic"),
        ("SSE2", "sse2"),
        ("Avx2", "avx2"),
        ("avx512", "avx512"),
        # Anything else leaves the CPU's best.
        ("", None),
        ("avx-2", None),
        (" avx2", None),
        ("avx512f", None),
        ("neon", None),
    ],
)
def test_variable_caps_the_level(isa_program, value, cap):
    best = level_of(isa_program, None)
    expected = best if cap is None else min(cap, best, key=LEVELS.index)
    assert level_of(isa_program, value) == expected


# Every kernel with a per-level path, on inputs that reach each of them:
# pairs of features and an odd one out with many candidates (split scan),
# nodes dense enough for the padded histogram layout, d on both sides of
# each Gram tiling's threshold, and predictions with and without the clamp.
WORKLOAD = """
import hashlib
import numpy as np
import vardelmoss_native as vm

rng = np.random.default_rng(7)
out = []
n_rows, n_features, n_bins = 6000, 5, 300
binned = rng.integers(0, n_bins, size=(n_features, n_rows)).astype(np.uint16)
grad = rng.standard_normal(n_rows) + 0.5 * (binned[2] > 150)
hess = rng.uniform(0.5, 1.5, n_rows)
nbpf = np.array([n_bins - 1, 2, n_bins - 1, 200, n_bins - 1], np.int64)
no_cat = np.zeros(n_features, np.bool_)
for rows in (np.arange(n_rows), np.sort(rng.choice(n_rows, 700, replace=False))):
    hist = vm.build_histograms(binned, rows.astype(np.int64), grad, hess, n_bins)
    out.append(hist)
    for features in (n_features, n_features - 1):
        split = vm.find_best_split(hist[:features], nbpf[:features], 5, 1.0, no_cat[:features], 1.0, 1, 4)
        out.append(np.array(split[:5], np.float64))
for _ in range(300):  # winners anywhere, block edges included
    nb = int(rng.integers(2, 600))
    hist = np.stack([rng.standard_normal((4, nb + 1)), rng.uniform(0.1, 1.0, (4, nb + 1)),
                     rng.integers(1, 9, (4, nb + 1)).astype(np.float64)], axis=2)
    split = vm.find_best_split(hist, np.full(4, nb, np.int64), 2, 0.1, no_cat[:4], 1.0, 1, 4)
    out.append(np.array(split[:5] if split else [], np.float64))
leaf_of = rng.integers(0, 3, n_rows)
order = np.argsort(leaf_of, kind="stable").astype(np.int64)
offsets = np.searchsorted(leaf_of[order], np.arange(4)).astype(np.int64)
linear = np.array([0, 2], np.int64)
for d in (1, 2, 3, 5, 9, 17):
    z = rng.standard_normal((n_rows, d))
    out.extend(vm.leaf_linear_stats(z, grad, hess, order, offsets, linear))
    g2 = np.stack([grad, -grad], axis=1)
    out.extend(vm.leaf_linear_stats_mc(z, g2, g2 * g2 + 1.0, order, offsets, linear, np.array([0, 1, 1], np.int64)))
    w = rng.standard_normal((3, d))
    lo, hi = np.full((3, d), -1.0), np.full((3, d), 1.0)
    for clip in (False, True):
        out.append(vm.predict_linear(leaf_of.astype(np.int64), z, rng.standard_normal(3), w, lo, hi, clip))
digest = hashlib.sha256()
for a in out:
    digest.update(np.ascontiguousarray(a, np.float64).tobytes())
print(digest.hexdigest())
"""


def workload_digest(level: str | None) -> str:
    env = dict(os.environ)  # a preloaded sanitizer runtime stays: the module needs it
    env.pop("VARDELMOSS_MAX_ISA", None)
    if level is not None:
        env["VARDELMOSS_MAX_ISA"] = level
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.getcwd(), *sys.path]))
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(WORKLOAD)], env=env, capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.fixture(scope="module")
def default_digest() -> str:
    return workload_digest(None)


@pytest.mark.parametrize("level", LEVELS)
def test_kernels_give_the_same_bits_at_every_level(default_digest, level):
    assert workload_digest(level) == default_digest
