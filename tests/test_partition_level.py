"""partition_level (the internal _vardelmoss_trainer module): every node's
children bit for bit those of partition_rows on its rows (and of the NumPy
reference, which also sends missing rows right where a node says so), laid
out node after node, at every thread count, and its failures."""

from __future__ import annotations

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
import vardelmoss_native as vm
from conftest import panic_type as native_panic
from conftest import run_with_threads
from vardelmoss_ref.partition import partition_level as reference
from vardelmoss_ref.partition import partition_rows as reference_rows

MISSING = 255


def panic_type() -> type[BaseException]:
    try:
        call(np.zeros((2, 2), np.uint16).T, np.zeros(0, np.int64), [])
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return type(exc)
    raise AssertionError("a non-contiguous binned matrix was accepted")


def call(binned, rows, nodes, kernel=trainer.partition_level, **changes):
    """nodes: (start, end, feature, bin, left categories or None, missing
    bin[, missing left (default True)])."""
    cats = [np.empty(0, np.int64) if n[4] is None else np.asarray(n[4], np.int64) for n in nodes]
    args = {
        "starts": np.array([n[0] for n in nodes], np.int64), "ends": np.array([n[1] for n in nodes], np.int64),
        "features": np.array([n[2] for n in nodes], np.int64), "bins": np.array([n[3] for n in nodes], np.int64),
        "missing_bins": np.array([n[5] for n in nodes], np.int64),
        "missing_left": np.array([n[6] if len(n) > 6 else True for n in nodes], np.bool_),
        "categorical": np.array([n[4] is not None for n in nodes], np.bool_),
        "left_categories": np.concatenate([np.empty(0, np.int64), *cats]),
        "category_offsets": np.concatenate([[0], np.cumsum([len(c) for c in cats])]).astype(np.int64),
    }
    args.update(changes)
    return kernel(binned, rows, *args.values())


def per_node(binned, rows, nodes):
    """partition_rows on each node (the reference's where missing rows go
    right): the expected layout and left counts."""
    parts, n_left = [np.empty(0, np.int64)], []
    for start, end, feature, bin_, cats, missing, *side in nodes:
        missing_left = side[0] if side else True
        one = vm.partition_rows if missing_left else lambda *a: reference_rows(*a, missing_left=False)
        left, right = one(binned, rows[start:end], feature, bin_, None if cats is None else np.asarray(cats, np.int64),
                          missing)
        parts += [left, right]
        n_left.append(len(left))
    return np.concatenate(parts), np.array(n_left, np.int64)


def make_level(n_nodes, n_rows=20_000, n_features=4, seed=0):
    """A level as the grower makes it: ascending rows cut into node ranges,
    numeric and categorical splits, codes up to the missing bin."""
    rng = np.random.default_rng(seed)
    binned = rng.integers(0, MISSING + 1, size=(n_features, n_rows)).astype(np.uint16)
    rows = np.sort(rng.choice(n_rows, n_rows // 2, replace=False)).astype(np.int64)
    cuts = np.sort(rng.integers(0, len(rows) + 1, n_nodes - 1)) if n_nodes else np.empty(0, np.int64)
    bounds = np.concatenate([[0], cuts, [len(rows)]]) if n_nodes else np.array([0])
    nodes = []
    for i in range(n_nodes):
        cats = list(rng.choice(MISSING, 40, replace=False)) if i % 3 == 2 else None
        nodes.append((int(bounds[i]), int(bounds[i + 1]), int(rng.integers(n_features)),
                      int(rng.integers(-1, MISSING + 1)), cats, MISSING, i % 4 < 2))
    return binned, rows, nodes


@pytest.mark.parametrize("n_nodes", [0, 1, 2, 7, 150])
def test_matches_partition_rows_and_reference(n_nodes):
    binned, rows, nodes = make_level(n_nodes)
    out, n_left = call(binned, rows, nodes)
    want_out, want_left = per_node(binned, rows, nodes)
    np.testing.assert_array_equal(out, want_out)
    np.testing.assert_array_equal(n_left, want_left)
    ref_out, ref_left = call(binned, rows, nodes, kernel=reference)
    np.testing.assert_array_equal(out, ref_out)
    np.testing.assert_array_equal(n_left, ref_left)


def test_ranges_may_overlap_skip_rows_and_views_are_read_as_given():
    binned, _, _ = make_level(0, n_rows=100)
    rows = np.array([5, 9, 9, 0, 99, 3, 3, 3, 41, 7, 2, 60], np.int64)[::-1].copy()[::-1]
    nodes = [(2, 9, 0, 100, None, MISSING), (0, 0, 1, 5, None, MISSING, False),
             (4, 12, 3, 0, [3, 17, 300, -2], MISSING, False), (1, 5, 2, -1, None, 40000)]
    want = per_node(binned, rows, nodes)
    for view in (rows, np.repeat(rows, 2)[::2]):
        got = call(binned, view, nodes)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("changes, message", [
    ({"ends": np.array([4, 4], np.int64)}, r"ends has length 2, not the 1 of starts"),
    ({"features": np.array([0, 0], np.int64)}, r"features has length 2, not the 1 of starts"),
    ({"bins": np.zeros(0, np.int64)}, r"bins has length 0, not the 1 of starts"),
    ({"missing_bins": np.zeros(3, np.int64)}, r"missing_bins has length 3, not the 1 of starts"),
    ({"missing_left": np.zeros(0, np.bool_)}, r"missing_left has length 0, not the 1 of starts"),
    ({"categorical": np.zeros(2, np.bool_)}, r"categorical has length 2, not the 1 of starts"),
    ({"category_offsets": np.zeros(1, np.int64)}, r"category_offsets has length 1, not n_nodes \+ 1 = 2"),
    ({"starts": np.array([3], np.int64)}, r"node 0: rows\[3:2\] is not a range inside the 4 rows"),
    ({"ends": np.array([5], np.int64)}, r"node 0: rows\[0:5\] is not a range inside the 4 rows"),
    ({"starts": np.array([-1], np.int64)}, r"node 0: rows\[-1:2\] is not a range inside the 4 rows"),
    ({"features": np.array([2], np.int64)}, r"node 0: feature 2 is not below the 2 features of binned"),
    ({"features": np.array([-1], np.int64)}, r"node 0: feature -1 is not below the 2 features of binned"),
    ({"missing_bins": np.array([65536], np.int64)}, r"node 0: missing bin 65536 is outside 0..65535"),
    ({"category_offsets": np.array([0, 2], np.int64)},
     r"node 0: left_categories\[0:2\] is not a range inside the 1 left categories"),
    ({"category_offsets": np.array([1, 0], np.int64)},
     r"node 0: left_categories\[1:0\] is not a range inside the 1 left categories"),
], ids=lambda v: v if isinstance(v, str) else next(iter(v)))
def test_argument_failures(changes, message):
    binned = np.zeros((2, 6), np.uint16)
    rows = np.arange(4, dtype=np.int64)
    nodes = [(0, 2, 1, 3, [1], MISSING)]
    with pytest.raises(panic_type(), match=f"^{message}$"):
        call(binned, rows, nodes, **changes)


@pytest.mark.parametrize("rows, code, cats, message", [
    ([0, 1, 9], 0, None, "index out of range: index 9 is not below the length 6 of binned[feature]"),
    ([0, -3, 1], 0, None, "index out of range: index -3 is not below the length 6 of binned[feature]"),
    ([0, 1, 2], 30, [1], "index out of range: index 30 is not below the length 21 of category table"),
], ids=["row-past-binned", "negative-row", "category-above-missing"])
def test_node_failure_is_its_single_call_failure(rows, code, cats, message):
    # Node 1 fails; node 2 would fail too, but the lowest failing node is named.
    binned = np.zeros((1, 6), np.uint16)
    binned[0, 2] = code
    rows = np.array([0, 1, *rows, 9], np.int64)
    nodes = [(0, 2, 0, 5, None, 20), (2, 5, 0, 5, cats, 20), (5, 6, 0, 5, None, 20)]
    with pytest.raises(native_panic()) as single:
        vm.partition_rows(binned, rows[2:5], 0, 5, None if cats is None else np.array(cats, np.int64), 20)
    assert str(single.value) == message
    with pytest.raises(panic_type(), match="^node 1: ") as level:
        call(binned, rows, nodes)
    assert str(level.value) == f"node 1: {message}"


def test_binned_without_rows_routes_empty_nodes_only():
    empty = np.zeros((2, 0), np.uint16)
    out, n_left = call(empty, np.zeros(0, np.int64), [(0, 0, 1, 3, None, MISSING)])
    assert out.shape == (0,) and n_left.tolist() == [0]
    with pytest.raises(panic_type(), match="^node 0: index out of range"):
        call(empty, np.zeros(1, np.int64), [(0, 1, 1, 3, None, MISSING)])


def test_inputs_untouched():
    binned, rows, nodes = make_level(9)
    before = binned.copy(), rows.copy()
    call(binned, rows, nodes)
    assert np.array_equal(binned, before[0]) and np.array_equal(rows, before[1])


THREADED = """
import hashlib, sys
import numpy as np
sys.path.insert(0, "tests")
from test_partition_level import call, make_level
binned, rows, nodes = make_level(300, n_rows=400_000, n_features=6, seed=3)
out, n_left = call(binned, rows, nodes)
print(hashlib.sha256(out.tobytes() + n_left.tobytes()).hexdigest())
# Bad rows in nodes 7 and 200: node 7 is named whatever thread meets which first.
broken = rows.copy()
broken[nodes[200][0]] = 10**9
broken[nodes[7][1] - 1] = 10**9 + 7
try:
    call(binned, broken, nodes)
except BaseException as e:
    print(type(e).__name__, e)
"""


def test_same_result_and_failure_at_every_thread_count():
    results = {threads: run_with_threads(THREADED, threads) for threads in (1, 2, 3)}
    assert results[1] == results[2] == results[3]
    assert results[1].splitlines()[1].startswith("KernelPanic node 7: index out of range: index 1000000007")
