"""Builds the worker pool's own C++ test program and runs it, plainly and
under ThreadSanitizer, at several pool sizes."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCES = [ROOT / "src/pool/pool.cpp", ROOT / "src/pool/pool_test.cpp"]
CXX = os.environ.get("CXX", "g++")

pytestmark = pytest.mark.skipif(shutil.which(CXX) is None, reason=f"{CXX} not found")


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


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_pool_program(plain, threads):
    run(plain, str(threads), threads)


@pytest.mark.parametrize("value", ["", "0", "-2", "3x", " 2", "two"])
def test_invalid_size_falls_back_to_cpu_count(plain, value):
    run(plain, value, len(os.sched_getaffinity(0)))


@pytest.mark.parametrize("threads", [2, 3])
def test_pool_program_under_thread_sanitizer(tsan, threads):
    run(tsan, str(threads), threads)
