"""Shared helpers for the tests.

The module's panic exception is deliberately not a module attribute; the
tests obtain its type by provoking a layout failure once.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from functools import cache

import numpy as np
import pytest

import vardelmoss_native as vm


@cache
def panic_type() -> type[BaseException]:
    not_contiguous = np.zeros((2, 2), dtype=np.uint16).T
    try:
        vm.build_histograms(not_contiguous, np.zeros(0, np.int64), np.zeros(0), np.zeros(0), 1)
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return type(exc)
    raise AssertionError("a non-contiguous binned matrix was accepted")


@pytest.fixture
def panic() -> type[BaseException]:
    return panic_type()


# Equality of values would let -0.0 pass for 0.0 and any NaN for another, so
# results are compared by their bits.


def same_bits(a, b) -> bool:
    """Equal shape, dtype and bytes."""
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def assert_bitwise(a, b) -> None:
    """float64 arrays equal bit for bit; a failure shows the elements that differ."""
    assert a.dtype == b.dtype == np.float64 and a.shape == b.shape, (a.dtype, b.dtype, a.shape, b.shape)
    np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


def same_split(a, b) -> bool:
    """find_best_split results equal, the gain compared bit for bit."""
    if a is None or b is None:
        return a is b
    return a[:2] == b[:2] and float(a[2]).hex() == float(b[2]).hex() and a[3:] == b[3:]


def run_with_threads(code: str, threads: int, timeout: float = 120) -> str:
    """Run ``code`` in a fresh interpreter whose pool has ``threads`` workers
    and return its standard output."""
    env = dict(os.environ, VARDELMOSS_NUM_THREADS=str(threads))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.getcwd(), *sys.path]))
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if out.returncode != 0:
        raise AssertionError(f"subprocess failed ({out.returncode}):\n{out.stderr}")
    return out.stdout
