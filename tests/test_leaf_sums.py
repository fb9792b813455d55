"""leaf_sums, leaf_outputs and leaf_z_sums (the internal _vardelmoss_trainer
module): the sums of a tree's leaves bit for bit those that bincount adds in
row order (and the NumPy reference's), every row's leaf value added to its
score, at every thread count, and their failures."""

from __future__ import annotations

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
from conftest import assert_bitwise, run_with_threads
from vardelmoss_ref.leaf_stats import leaf_outputs as reference_outputs
from vardelmoss_ref.leaf_stats import leaf_sums as reference_sums
from vardelmoss_ref.leaf_stats import leaf_z_sums as reference_z_sums


def panic_type() -> type[BaseException]:
    try:
        trainer.leaf_sums(np.zeros(0, np.int64), np.zeros(0, np.int64), np.ones(1), None)
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return type(exc)
    raise AssertionError("empty offsets were accepted")


def make_tree(n_rows, n_leaves, seed=0, cover=True):
    """Leaves as a grower makes them: each an ascending set of rows, all
    disjoint; with `cover`, every row in some leaf. Gradients span many
    magnitudes, so that any change in the order of the adds shows."""
    rng = np.random.default_rng(seed)
    leaf_of = rng.integers(0, n_leaves, n_rows)
    if not cover:
        leaf_of[rng.random(n_rows) < 0.3] = n_leaves
    leaves = [np.flatnonzero(leaf_of == l) for l in range(n_leaves)]
    rows = np.concatenate([np.zeros(0, np.int64), *leaves]).astype(np.int64)
    offsets = np.concatenate([[0], np.cumsum([len(r) for r in leaves])]).astype(np.int64)
    grad = rng.standard_normal(n_rows) * 10.0 ** rng.integers(-8, 8, n_rows)
    hess = rng.random(n_rows) * 10.0 ** rng.integers(-8, 8, n_rows)
    return leaf_of, rows, offsets, grad, hess


@pytest.mark.parametrize("n_rows, n_leaves, cover", [
    (1000, 7, True),
    (50_000, 256, True),  # enough rows for the pool
    (50_000, 300, False),  # rows outside every leaf (row sampling)
    (10, 20, True),  # empty leaves
])
@pytest.mark.parametrize("unit", [False, True], ids=["hess", "unit"])
def test_sums_are_row_order_bincounts(n_rows, n_leaves, cover, unit):
    leaf_of, rows, offsets, grad, hess = make_tree(n_rows, n_leaves, cover=cover)
    g, h = trainer.leaf_sums(rows, offsets, grad, None if unit else hess)
    assert_bitwise(g, np.bincount(leaf_of, weights=grad, minlength=n_leaves + 1)[:n_leaves])
    expected_h = np.bincount(leaf_of, minlength=n_leaves + 1)[:n_leaves].astype(np.float64) if unit else \
        np.bincount(leaf_of, weights=hess, minlength=n_leaves + 1)[:n_leaves]
    assert_bitwise(h, expected_h)
    for got, want in zip((g, h), reference_sums(rows, offsets, grad, None if unit else hess)):
        assert_bitwise(got, want)


@pytest.mark.parametrize("n_rows, n_leaves, d, cover", [
    (50_000, 256, 8, False),  # rows of no leaf (row sampling)
    (10, 20, 3, True),  # empty leaves
    (0, 4, 2, True),
    (100, 5, 0, True),
])
def test_z_sums_are_row_order_bincounts(n_rows, n_leaves, d, cover):
    leaf_of, _, _, grad, _ = make_tree(n_rows, n_leaves, cover=cover)
    leaf_of = np.where(leaf_of == n_leaves, -1, leaf_of).astype(np.int64)
    z = np.random.default_rng(2).standard_normal((n_rows, d)) * grad[:, None]
    got = trainer.leaf_z_sums(leaf_of, n_leaves, z)
    assert got.shape == (n_leaves, d)
    slot = np.where(leaf_of < 0, n_leaves, leaf_of)
    want = np.zeros((n_leaves, d))
    for j in range(d):
        want[:, j] = np.bincount(slot, weights=z[:, j], minlength=n_leaves + 1)[:n_leaves]
    assert_bitwise(got, want)
    assert_bitwise(got, reference_z_sums(leaf_of, n_leaves, z))


def test_outputs_add_each_leaf_value_to_its_rows():
    leaf_of, rows, offsets, _, _ = make_tree(2000, 9, cover=False)
    values = np.linspace(-1.0, 1.0, 9)
    base = np.random.default_rng(1).standard_normal(2000)
    base[:5] = -0.0
    out = trainer.leaf_outputs(rows, offsets, values, base)
    assert_bitwise(out, np.where(leaf_of < 9, base + np.append(values, 0.0)[leaf_of], base))
    assert_bitwise(out, reference_outputs(rows, offsets, values, base))
    # A row listed twice gets both values added, in order; views are read as given.
    rows2 = np.array([4, 1, 1, 3, 4, 0], np.int64)[::-1].copy()[::-1]
    offsets2, values2 = np.array([0, 2, 2, 6], np.int64), np.array([1.0, 2.0, 3.0])[::-1].copy()[::-1]
    base2 = np.arange(12.0)[::2]
    out2 = trainer.leaf_outputs(rows2, offsets2, values2, base2)
    assert_bitwise(out2, np.array([3.0, 6.0, 4.0, 9.0, 12.0, 10.0]))
    assert_bitwise(out2, reference_outputs(rows2, offsets2, values2, base2))


@pytest.mark.parametrize("call, message", [
    (lambda: trainer.leaf_sums(np.arange(4), np.zeros(0, np.int64), np.ones(4), None),
     r"offsets is empty: it must hold n_leaves \+ 1 leaf boundaries"),
    (lambda: trainer.leaf_sums(np.arange(4), np.array([-1, 2]), np.ones(4), None), r"offsets\[0\] = -1 is negative"),
    (lambda: trainer.leaf_sums(np.arange(4), np.array([0, 3, 2]), np.ones(4), None),
     r"offsets must be non-decreasing: offsets\[2\] = 2 is below offsets\[1\] = 3"),
    (lambda: trainer.leaf_sums(np.arange(4), np.array([0, 5]), np.ones(4), None),
     r"offsets\[1\] = 5 exceeds the length 4 of rows"),
    (lambda: trainer.leaf_sums(np.array([0, 1, 9, 2, -1]), np.array([0, 2, 3, 5]), np.ones(4), None),
     r"leaf 1: .*index 9 .* of grad"),
    (lambda: trainer.leaf_sums(np.array([0, 1, 3]), np.array([0, 1, 3]), np.ones(4), np.ones(3)),
     r"leaf 1: .*index 3 .* of hess"),
    (lambda: trainer.leaf_outputs(np.arange(4), np.array([0, 2, 4]), np.ones(3), np.zeros(4)),
     r"values has length 3, not the 2 leaves of offsets"),
    (lambda: trainer.leaf_outputs(np.array([0, 7, 1, 8]), np.array([0, 2, 4]), np.ones(2), np.zeros(4)),
     r".*index 7 .* of base"),
    (lambda: trainer.leaf_z_sums(np.array([0, 1, 2]), 3, np.ones((3, 2))[:, ::2]), r"z must be C-contiguous"),
    (lambda: trainer.leaf_z_sums(np.array([0, 1]), 3, np.ones((3, 2))),
     r"leaf_of has length 2, not one entry per row of z \(3\)"),
    (lambda: trainer.leaf_z_sums(np.array([0, 1, 2]), -1, np.ones((3, 2))), r"n_leaves must be at least 0, got -1"),
    (lambda: trainer.leaf_z_sums(np.array([0, -2, 3]), 3, np.ones((3, 2))), r"leaf_of\[1\] = -2 is not in \[-1, 3\)"),
    (lambda: trainer.leaf_z_sums(np.array([0, 1, 3]), 3, np.ones((3, 2))), r"leaf_of\[2\] = 3 is not in \[-1, 3\)"),
], ids=["no-offsets", "negative", "decreasing", "past-rows", "row-past-grad", "row-past-hess", "values-length",
        "row-past-base", "z-strided", "leaf-of-length", "n-leaves", "leaf-below", "leaf-past"])
def test_failures(call, message):
    with pytest.raises(panic_type(), match=f"^{message}$"):
        call()


THREADED = """
import hashlib
import numpy as np, _vardelmoss_trainer as trainer
rng = np.random.default_rng(3)
n_rows, n_leaves = 200_000, 256
leaf_of = rng.integers(0, n_leaves, n_rows)
rows = np.argsort(leaf_of, kind="stable").astype(np.int64)
offsets = np.concatenate([[0], np.cumsum(np.bincount(leaf_of, minlength=n_leaves))]).astype(np.int64)
grad, hess = rng.standard_normal(n_rows), rng.random(n_rows)
out = [hashlib.sha256(b"".join(a.tobytes() for a in trainer.leaf_sums(rows, offsets, grad, h))).hexdigest()
       for h in (hess, None)]
broken = rows.copy()
broken[offsets[200] - 1] = n_rows + 1
broken[offsets[40]] = n_rows + 2
try:
    trainer.leaf_sums(broken, offsets, grad, None)
except BaseException as e:
    out.append(str(e))
print("\\n".join(out))
"""


def test_bitwise_equal_and_same_failure_across_thread_counts():
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    assert results[2].splitlines()[-1].startswith("leaf 40: ")
