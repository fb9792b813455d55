"""leaf_linear_stats and leaf_linear_stats_mc against the row-ordered
reference, bit for bit, plus their failures and the thread-count
independence of the parallel branch."""

from __future__ import annotations

import inspect

import numpy as np
import pytest

import vardelmoss_native as vm
from vardelmoss_ref import leaf_stats as ref

from conftest import panic_type, run_with_threads, same_bits

NAMES = ("grad_sum", "hess_sum", "hz_sum", "gram", "gz_sum", "z_min", "z_max")


def assert_same(got, want):
    assert len(got) == 7
    for name, a, b in zip(NAMES, got, want):
        assert a.dtype == np.float64, name
        assert same_bits(a, b), name


def tree(rng, n_rows, n_leaves, d, giant=0.0):
    """A random leaf layout over n_rows rows: rows ascending inside each
    leaf, `giant` of them in leaf 0. Returns z, grad, hess, order, offsets."""
    leaf = rng.integers(0, n_leaves, n_rows)
    if giant:
        leaf[rng.random(n_rows) < giant] = 0
    order = np.argsort(leaf, kind="stable").astype(np.int64)
    offsets = np.searchsorted(leaf[order], np.arange(n_leaves + 1)).astype(np.int64)
    z = rng.standard_normal((n_rows, d))
    grad = rng.standard_normal(n_rows)
    hess = rng.random(n_rows) + 0.1
    return z, grad, hess, order, offsets


def spread_magnitudes(z):
    # Mixed magnitudes make a reordered sum or a fused multiply-add show up
    # in the last bits at once; -0.0 entries check the sign of empty terms.
    z = z.copy()
    z.flat[::7] *= 1e8
    z.flat[3::11] = -0.0
    return z


# d values hit every vector width and tile shape the kernel picks between
# (full vectors, a partial last vector, one or several column vectors per
# row group) and rows spill over several blocks in the big leaf.
@pytest.mark.parametrize("d", [1, 2, 3, 4, 5, 8, 9, 12, 16, 17, 24, 31, 32, 33, 47])
def test_matches_ordered_reference(d):
    rng = np.random.default_rng(d)
    z, grad, hess, order, offsets = tree(rng, 700, 6, d, giant=0.6)
    z = spread_magnitudes(z)
    # An empty leaf by equal bounds, one by inverted bounds, a row listed
    # twice, and leaves listed twice and out of order in `linear`.
    order = np.concatenate([order, order[:3], order[:2]])
    offsets = np.concatenate([offsets, [700, 705, 690]]).astype(np.int64)
    linear = np.array([3, 0, 6, 7, 8, 0, 5], dtype=np.int64)
    got = vm.leaf_linear_stats(z, grad, hess, order, offsets, linear)
    assert_same(got, ref.leaf_linear_stats(z, grad, hess, order, offsets, linear))
    gram = got[3]
    assert np.array_equal(gram, gram.transpose(0, 2, 1))
    # Slots 2 and 4 are empty leaves (bounds equal, then inverted).
    for k in (2, 4):
        assert not gram[k].any() and not got[2][k].any()
        assert np.all(got[5][k] == np.inf) and np.all(got[6][k] == -np.inf)
    # Bitwise the BLAS form's answer up to rounding.
    blas = ref.leaf_linear_stats_blas(z, grad, hess, order, offsets, linear)
    for a, b in zip(got, blas):
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-6)


def test_nan_enters_sums_not_range():
    rng = np.random.default_rng(1)
    z, grad, hess, order, offsets = tree(rng, 50, 2, 4)
    # The leaf's last row: a NaN must not become the running min or max.
    row = order[offsets[2] - 1]
    z[row, 2] = np.nan
    linear = np.array([1, 0], dtype=np.int64)
    got = vm.leaf_linear_stats(z, grad, hess, order, offsets, linear)
    assert_same(got, ref.leaf_linear_stats(z, grad, hess, order, offsets, linear))
    _, _, hz, gram, gz, lo, hi = got
    assert np.isnan(hz[0, 2]) and np.isnan(gz[0, 2]) and not np.isnan(hz[0, [0, 1, 3]]).any()
    assert np.isnan(gram[0, 2]).all() and np.isnan(gram[0, :, 2]).all()
    assert not np.isnan(gram[0][np.ix_([0, 1, 3], [0, 1, 3])]).any()
    rows = order[offsets[1] : offsets[2]]
    assert lo[0, 2] == np.nanmin(z[rows, 2]) and hi[0, 2] == np.nanmax(z[rows, 2])
    assert not np.isnan(hz[1]).any()


def test_single_row_leaf_range_is_the_row():
    z = np.arange(12.0).reshape(4, 3)
    order = np.array([2], dtype=np.int64)
    offsets = np.array([0, 1], dtype=np.int64)
    got = vm.leaf_linear_stats(z, np.ones(4), np.full(4, 2.0), order, offsets, np.zeros(1, np.int64))
    assert np.array_equal(got[5][0], z[2]) and np.array_equal(got[6][0], z[2])
    assert np.array_equal(got[3][0], np.outer(2.0 * z[2], z[2]))


@pytest.mark.parametrize(
    "d, offsets, linear, shapes",
    [
        (3, [0], [], [(0,), (0,), (0, 3), (0, 3, 3)]),  # no leaves at all
        (3, [0, 4, 8], [], [(2,), (2,), (0, 3), (0, 3, 3)]),  # n_lin = 0
        # d = 0: `linear` is not read, so ids and layout do not matter.
        (0, [0, 4, 8], np.array([5, -1, 9, 0], np.int64)[::2], [(2,), (2,), (2, 0), (2, 0, 0)]),
    ],
)
def test_degenerate_shapes(d, offsets, linear, shapes):
    rng = np.random.default_rng(2)
    z, grad, hess = rng.standard_normal((8, d)), rng.standard_normal(8), rng.random(8)
    order = np.arange(8, dtype=np.int64)
    offsets = np.asarray(offsets, dtype=np.int64)
    linear = np.asarray(linear, dtype=np.int64)
    got = vm.leaf_linear_stats(z, grad, hess, order, offsets, linear)
    assert [a.shape for a in got[:4]] == shapes
    assert got[4].shape == got[5].shape == got[6].shape == shapes[2]
    assert_same(got, ref.leaf_linear_stats(z, grad, hess, order, offsets, linear))


def test_strided_views_read_like_copies():
    rng = np.random.default_rng(3)
    z, grad, hess, order, offsets = tree(rng, 300, 5, 6)
    linear = np.array([4, 1, 2], dtype=np.int64)
    want = vm.leaf_linear_stats(z, grad, hess, order, offsets, linear)

    def strided(a):  # the same values seen through a reversed, stepped view
        big = np.zeros(2 * len(a), dtype=a.dtype)
        big[::2] = a[::-1]
        return big[::2][::-1]

    got = vm.leaf_linear_stats(z, strided(grad), strided(hess), strided(order), strided(offsets), linear)
    assert_same(got, want)


# --- failures -------------------------------------------------------------

def base_case():
    rng = np.random.default_rng(4)
    z, grad, hess, order, offsets = tree(rng, 40, 3, 4)
    return dict(z=z, grad=grad, hess=hess, order=order, offsets=offsets, linear=np.array([2, 0], np.int64))


def fails(fn, kwargs, *needles):
    with pytest.raises(panic_type()) as info:
        fn(**kwargs)
    assert not isinstance(info.value, Exception)
    text = str(info.value)
    for needle in needles:
        assert needle in text, text
    return text


def set_order(kw, pos, value):
    kw["order"] = kw["order"].copy()
    kw["order"][pos] = value


@pytest.mark.parametrize(
    "mutate, needles",
    [
        (lambda kw: kw.update(z=np.ascontiguousarray(kw["z"].T).T), ["Z must be C-contiguous"]),
        (lambda kw: kw.update(offsets=np.zeros(0, np.int64)), ["offsets"]),
        # A position past the end of `order`, and a negative one.
        (lambda kw: kw.update(offsets=np.array([0, 10, 20, 41], np.int64)), ["of order", "index 40", "length 40"]),
        (lambda kw: kw.update(offsets=np.array([-2, 10, 20, 40], np.int64)), ["of order", "index -2", "length 40"]),
        # Bad row ids in leaf 1, which is not linear: the leaf sums catch them.
        (lambda kw: set_order(kw, kw["offsets"][1], -1), ["of grad", "index -1", "length 40"]),
        (lambda kw: set_order(kw, kw["offsets"][1], 40), ["of grad", "index 40", "length 40"]),
        (lambda kw: kw.update(hess=kw["hess"][:-1]), ["of hess", "index 39", "length 39"]),
        (lambda kw: kw.update(linear=np.array([0, 3], np.int64)), ["of leaves", "index 3", "length 3"]),
        (lambda kw: kw.update(linear=np.array([-1], np.int64)), ["of leaves", "index -1", "length 3"]),
        (lambda kw: kw.update(linear=np.array([0, 2, 1, 0], np.int64)[::2]), ["linear indices must be C-contiguous"]),
        # grad and hess are longer than Z: the row that Z lacks fails only in
        # a linear leaf.
        (lambda kw: kw.update(z=kw["z"][:-1], linear=np.array([0, 1, 2], np.int64)), ["of Z", "index 39", "length 39"]),
    ],
)
def test_failures(mutate, needles):
    kw = base_case()
    mutate(kw)
    text = fails(vm.leaf_linear_stats, kw, *needles)
    if needles[0] in ("Z must be C-contiguous", "linear indices must be C-contiguous"):
        assert text == needles[0]


def test_failure_order_and_scope():
    kw = base_case()
    # Leaf-sum failures come before the test of `linear`.
    set_order(kw, 0, 99)
    kw["linear"] = np.array([0, 2, 1, 0], np.int64)[::2]
    fails(vm.leaf_linear_stats, kw, "grad", "99")
    # A row missing from Z in a leaf that is not linear is never looked at.
    kw = base_case()
    leaf1 = kw["order"][kw["offsets"][1] : kw["offsets"][2]]
    kw["z"] = kw["z"][: leaf1.max()]  # rows of leaf 1 reach past the end
    keep = np.isin(np.arange(40), leaf1)
    kw["order"] = np.concatenate([np.flatnonzero(~keep & (np.arange(40) < len(kw["z"]))), leaf1]).astype(np.int64)
    n0 = len(kw["order"]) - len(leaf1)
    kw["offsets"] = np.array([0, n0, len(kw["order"])], np.int64)
    kw["linear"] = np.array([0, 0], np.int64)
    vm.leaf_linear_stats(**kw)
    kw["linear"] = np.array([0, 1], np.int64)
    fails(vm.leaf_linear_stats, kw, "Z")


def test_failure_in_parallel_branch_is_the_panic():
    rng = np.random.default_rng(5)
    z, grad, hess, order, offsets = tree(rng, 20000, 8, 8)
    z = z[:-1]  # the last row is in some linear leaf
    with pytest.raises(panic_type()):
        vm.leaf_linear_stats(z, grad, hess, order, offsets, np.arange(8, dtype=np.int64))


# --- pooled multiclass ----------------------------------------------------

def pooled_case(rng, k_classes, d, rows=400, leaves=(5, 3, 4)):
    """Per-class trees over the same rows, pooled into global leaves."""
    z = rng.standard_normal((rows, d))
    grad = rng.standard_normal((rows, k_classes))
    hess = rng.random((rows, k_classes)) + 0.1
    per_class, orders, offsets, linear, leaf_class = [], [], [0], [], []
    base = 0
    for c in range(k_classes):
        n_leaves = leaves[c % len(leaves)]
        _, _, _, order, off = tree(rng, rows, n_leaves, 0, giant=0.5)
        lin = rng.permutation(n_leaves)[: n_leaves - 1].astype(np.int64)
        per_class.append((order, off, lin, base, len(linear)))
        offsets.extend(off[1:] + offsets[-1])
        orders.append(order)
        linear.extend(lin + base)
        leaf_class.extend([c] * n_leaves)
        base += n_leaves
    arrays = [np.asarray(a, dtype=np.int64) for a in (np.concatenate(orders), offsets, linear, leaf_class)]
    return (z, grad, hess, *arrays), per_class


@pytest.mark.parametrize("k_classes, d", [(1, 5), (3, 4), (3, 16), (4, 33)])
def test_pooled_equals_per_class_calls(k_classes, d):
    rng = np.random.default_rng(10 * k_classes + d)
    args, per_class = pooled_case(rng, k_classes, d)
    z, grad, hess = args[:3]
    got = vm.leaf_linear_stats_mc(*args)
    assert_same(got, ref.leaf_linear_stats_mc(*args))
    for c, (order, off, lin, leaf0, slot0) in enumerate(per_class):
        one = vm.leaf_linear_stats(z, grad[:, c], hess[:, c], order, off, lin)
        n_leaves, n_lin = len(off) - 1, len(lin)
        assert_same(
            [got[0][leaf0 : leaf0 + n_leaves], got[1][leaf0 : leaf0 + n_leaves]]
            + [a[slot0 : slot0 + n_lin] for a in got[2:]],
            one,
        )


def test_pooled_single_class_is_the_plain_call():
    rng = np.random.default_rng(11)
    z, grad, hess, order, offsets = tree(rng, 300, 4, 7)
    linear = np.array([3, 1, 0], np.int64)
    got = vm.leaf_linear_stats_mc(z, grad[:, None], hess[:, None], order, offsets, linear, np.zeros(4, np.int64))
    assert_same(got, vm.leaf_linear_stats(z, grad, hess, order, offsets, linear))


def mc_base():
    rng = np.random.default_rng(12)
    args, _ = pooled_case(rng, 3, 4, rows=60)
    return dict(zip(("z", "grad", "hess", "order", "offsets", "linear", "leaf_class"), args))


def stepped(a):
    return np.repeat(a, 2)[::2]


@pytest.mark.parametrize(
    "mutate, needles",
    [
        # Layout tests, in order: Z, grad, hess.
        (lambda kw: kw.update(z=kw["z"].T.copy().T, grad=kw["grad"].T.copy().T), ["Z must be C-contiguous"]),
        (lambda kw: kw.update(grad=kw["grad"].T.copy().T, hess=kw["hess"].T.copy().T), ["grad must be C-contiguous"]),
        (lambda kw: kw.update(hess=kw["hess"][:, ::-1]), ["hess must be C-contiguous"]),
        (lambda kw: kw.update(linear=stepped(kw["linear"]), leaf_class=stepped(kw["leaf_class"])), ["linear indices C-contiguous"]),
        (lambda kw: kw.update(leaf_class=stepped(kw["leaf_class"])), ["leaf_class C-contiguous"]),
        # leaf_class must cover every leaf, even with no linear leaves.
        (lambda kw: kw.update(leaf_class=kw["leaf_class"][:-1], linear=kw["linear"][:0]), ["of leaf_class", "index 11", "length 11"]),
        # A class not below K would read another class's column (or another
        # row); hess must have grad's shape, not merely as many elements.
        (lambda kw: kw["leaf_class"].__setitem__(0, 180), ["leaf_class[0] = 180 is not below the column count 3 of grad"]),
        (lambda kw: kw["leaf_class"].__setitem__(7, 3), ["leaf_class[7] = 3 is not below the column count 3 of grad"]),
        (lambda kw: kw["leaf_class"].__setitem__(7, -1), ["leaf_class[7] = -1 is not below the column count 3 of grad"]),
        (lambda kw: kw.update(hess=kw["hess"][:-1]), ["hess must have the shape of grad, (60, 3), not (59, 3)"]),
        (lambda kw: kw.update(hess=kw["hess"].reshape(20, 9)), ["hess must have the shape of grad, (60, 3), not (20, 9)"]),
        # Shapes are compared after the layout tests and before any other.
        (lambda kw: kw.update(hess=kw["hess"].reshape(20, 9), offsets=kw["offsets"][:0]), ["hess must have the shape"]),
        (lambda kw: kw.update(hess=kw["hess"][:-1, ::-1]), ["hess must be C-contiguous"]),
        # Linear ids: first against leaf_class, then against the leaves.
        (lambda kw: kw.update(linear=np.array([0, 12], np.int64)), ["of leaf_class", "index 12", "length 12"]),
        (lambda kw: kw.update(linear=np.array([0, 12], np.int64), leaf_class=np.zeros(13, np.int64)), ["of leaves", "index 12", "length 12"]),
        (lambda kw: kw.update(z=kw["z"][:-1]), ["of Z", "index 59", "length 59"]),
    ],
)
def test_mc_failures(mutate, needles):
    kw = mc_base()
    mutate(kw)
    text = fails(vm.leaf_linear_stats_mc, kw, *needles)
    if needles[0].endswith("C-contiguous"):
        assert text == needles[0]


@pytest.mark.parametrize(
    "bad_class_leaf, bad_row_leaf, needle",
    [(1, 2, "leaf_class[1] = 3"), (5, 2, "is not below the length 180 of grad")],
)
def test_mc_leaf_class_is_tested_when_its_leaf_is_reached(bad_class_leaf, bad_row_leaf, needle):
    # Leaves are summed in order, each testing its class before its rows.
    kw = mc_base()
    kw["leaf_class"][bad_class_leaf] = 3
    set_order(kw, kw["offsets"][bad_row_leaf], 999)
    fails(vm.leaf_linear_stats_mc, kw, needle)


def test_mc_flat_position_overflow_fails():
    kw = mc_base()
    kw["order"] = kw["order"].copy()
    kw["order"][0] = 2**62  # row * 3 wraps past 2**64
    fails(vm.leaf_linear_stats_mc, kw, "grad")


@pytest.mark.parametrize("d_zero", [True, False])
def test_mc_strided_indices_accepted_without_linear_work(d_zero):
    kw = mc_base()
    if d_zero:
        kw["z"] = np.zeros((60, 0))
        kw["linear"] = stepped(kw["linear"])
    else:
        kw["linear"] = kw["linear"][:0]
    kw["leaf_class"] = stepped(kw["leaf_class"])
    got = vm.leaf_linear_stats_mc(**kw)
    assert_same(got, ref.leaf_linear_stats_mc(**kw))


# --- schedule ---------------------------------------------------------------

THREAD_SCRIPT = """
import numpy as np, vardelmoss_native as vm
from tests.test_leaf_stats import threshold_cases
out = {}
for name, fn, args in threshold_cases():
    for i, a in enumerate(getattr(vm, fn)(*args)):
        out[f"{name}-{i}"] = a
np.savez(PATH, **out)
"""


def threshold_cases():
    """Inputs at both sides of the serial/parallel threshold
    (len(order) * d = 65535 and 65536) and one well above it."""
    cases = []
    for name, n_rows, d, leaves in [("serial", 65535, 1, 3), ("parallel", 4096, 16, 5), ("wide", 20000, 32, 9)]:
        rng = np.random.default_rng(n_rows)
        z, grad, hess, order, offsets = tree(rng, n_rows, leaves, d, giant=0.5)
        linear = np.arange(leaves - 1, -1, -1, dtype=np.int64)
        cases.append((name, "leaf_linear_stats", (z, grad, hess, order, offsets, linear)))
    rng = np.random.default_rng(7)
    args, _ = pooled_case(rng, 3, 15, rows=1457)  # 3 * 1457 * 15 = 65565 pooled
    cases.append(("pooled", "leaf_linear_stats_mc", args))
    return cases


def test_threshold_and_thread_counts_are_bitwise_equal(tmp_path):
    results = []
    for threads in (1, 2, 3):
        path = tmp_path / f"t{threads}.npz"
        run_with_threads(THREAD_SCRIPT.replace("PATH", repr(str(path))), threads)
        results.append(np.load(path))
    for key in results[0].files:
        for other in results[1:]:
            assert np.array_equal(results[0][key].view(np.int64), other[key].view(np.int64)), key
    # And equal to the ordered reference where that is quick enough.
    for name, fn, args in threshold_cases():
        want = getattr(ref, fn)(*args)
        assert_same([results[0][f"{name}-{i}"] for i in range(7)], want)


@pytest.mark.parametrize(
    "fn, params",
    [
        (vm.leaf_linear_stats, ["z", "grad", "hess", "order", "offsets", "linear"]),
        (vm.leaf_linear_stats_mc, ["z", "grad", "hess", "order", "offsets", "linear", "leaf_class"]),
    ],
)
def test_signature_and_keywords(fn, params):
    assert list(inspect.signature(fn).parameters) == params
    assert fn.__doc__ and "bitwise identical" in fn.__doc__
    kw = base_case() if len(params) == 6 else mc_base()
    shuffled = dict(reversed(list(kw.items())))
    assert_same(fn(**shuffled), fn(*kw.values()))
