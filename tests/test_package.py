"""The package around the kernels: its NumPy back end's leaf statistics add
exactly as the kernels do, the type stubs agree with the module, the package
type-checks against them, and the main job runs and finds both back ends
identical.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import same_bits
from vardelmoss._backend import ordered_leaf_stats
from vardelmoss_ref import leaf_stats as ref_stats

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_ordered_leaf_stats_match_the_row_loop_reference():
    # The NumPy back end's vectorised statistics must add exactly as the
    # reference does: empty leaves, a leaf listed twice, ties at -0.0/0.0.
    rng = np.random.default_rng(3)
    n, d = 300, 4
    z = rng.standard_normal((n, d))
    z[[3, 8], 1] = [0.0, -0.0]
    grad, hess = rng.standard_normal((n, 2)), rng.random((n, 2))
    order = rng.permutation(n).astype(np.int64)
    offsets = np.array([0, 40, 40, 200, 150, 300], dtype=np.int64)
    linear = np.array([0, 2, 1, 3, 2, 4], dtype=np.int64)
    leaf_class = np.array([0, 1, 1, 0, 1], dtype=np.int64)
    single = ordered_leaf_stats(z, grad[:, 0], hess[:, 0], order, offsets, linear)
    expect = ref_stats.leaf_linear_stats(z, grad[:, 0], hess[:, 0], order, offsets, linear)
    assert all(same_bits(a, b) for a, b in zip(single[:7], expect, strict=True))
    pooled = ordered_leaf_stats(z, grad, hess, order, offsets, linear, leaf_class)
    expect = ref_stats.leaf_linear_stats_mc(z, grad, hess, order, offsets, linear, leaf_class)
    assert all(same_bits(a, b) for a, b in zip(pooled[:7], expect, strict=True))


def test_main_job_runs_and_checks_identity():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, *sys.path])))
    out = subprocess.run(
        [sys.executable, os.path.join(ROOT, "examples", "main_job.py"), "--rows", "2000", "--rounds", "2", "1",
         "--no-peers"],
        capture_output=True, text=True, timeout=300, env=env,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("bitwise identical") == 2
    assert "fit, both tasks" in out.stdout


def test_importing_the_package_imports_no_optional_dependency():
    code = "import sys, vardelmoss; print(sorted({'sklearn', 'pandas', 'dask'} & set(sys.modules)))"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [ROOT, *sys.path])))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


@pytest.fixture(scope="module")
def mypy_env(tmp_path_factory):
    """Environment and config for mypy runs that share one cache. A stub-only
    package is found only when installed; copied under the module's own name
    it can be put on MYPYPATH."""
    pytest.importorskip("mypy")
    import vardelmoss_native

    tmp = tmp_path_factory.mktemp("mypy")
    for module in ("vardelmoss_native", "_vardelmoss_trainer"):
        shutil.copytree(os.path.join(ROOT, f"{module}-stubs"), tmp / "stubs" / module)
    # The optional libraries ship no annotations of their own.
    (tmp / "mypy.ini").write_text(f"[mypy]\ncache_dir = {tmp / 'cache'}\n"
                                  "[mypy-sklearn.*]\nignore_missing_imports = True\n"
                                  "[mypy-pandas.*]\nignore_missing_imports = True\n"
                                  "[mypy-dask.*]\nignore_missing_imports = True\n"
                                  "[mypy-distributed.*]\nignore_missing_imports = True\n"
                                  "[mypy-matplotlib.*]\nignore_missing_imports = True\n"
                                  "[mypy-onnx.*]\nignore_missing_imports = True\n")
    env = dict(os.environ, MYPYPATH=os.pathsep.join([str(tmp / "stubs"), ROOT]))
    # The runtime module that stubtest compares with: the one under test.
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(vardelmoss_native.__file__),
                                                      env.get("PYTHONPATH")]))
    return env, tmp


def run_mypy(mypy_env, *args: str, imports_modules: bool = True) -> None:
    env, tmp = mypy_env
    if not imports_modules:
        # A sanitizer build's preloaded runtime and malloc-only allocator
        # (scripts/sanitize.sh) serve the modules under test; a type check
        # that never imports them would only run several times slower.
        env = {k: v for k, v in env.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    out = subprocess.run([sys.executable, "-m", *args], env=env, cwd=tmp, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr


def test_stubs_match_the_module(mypy_env):
    run_mypy(mypy_env, "mypy.stubtest", "--mypy-config-file", str(mypy_env[1] / "mypy.ini"), "vardelmoss_native",
             "_vardelmoss_trainer")


def test_package_type_checks_against_the_stubs(mypy_env):
    run_mypy(mypy_env, "mypy", "--config-file", str(mypy_env[1] / "mypy.ini"), os.path.join(ROOT, "vardelmoss"),
             imports_modules=False)
