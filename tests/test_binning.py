"""bin_columns (the internal _vardelmoss_trainer module): codes against the
per-feature NumPy reference at the values where binning can go wrong, the
same codes at every thread count and chunking, and every refused argument."""

from __future__ import annotations

import numpy as np
import pytest

import _vardelmoss_trainer as trainer
from conftest import run_with_threads, same_bits
from vardelmoss_ref.binning import bin_columns as reference

CHUNK_ROWS = 4096  # rows per pool item (bin_columns.cpp)


def csr(parts, dtype):
    offsets = np.concatenate(([0], np.cumsum([len(p) for p in parts]))).astype(np.int64)
    values = np.concatenate([np.asarray(p, dtype) for p in parts]) if parts else np.empty(0, dtype)
    return offsets, values


def pack(features):
    """Arguments of bin_columns from a list of ("num", edges) and
    ("cat", categories, codes) features."""
    edges, cats, codes, n_bins = [], [], [], []
    for kind, values, *rest in features:
        values = np.asarray(values, np.float64)
        if kind == "num":
            edges.append(values), cats.append([]), codes.append([])
            n_bins.append(len(values) + 1)
        else:
            edges.append([]), cats.append(values), codes.append(rest[0])
            n_bins.append(int(np.max(rest[0], initial=-1)) + 1)
    edge_offsets, edge_values = csr(edges, np.float64)
    category_offsets, category_values = csr(cats, np.float64)
    return {
        "edge_offsets": edge_offsets, "edges": edge_values,
        "categorical_mask": np.array([f[0] == "cat" for f in features], dtype=bool),
        "categories": category_values, "category_offsets": category_offsets,
        "category_codes": csr(codes, np.int64)[1], "n_bins_per_feature": np.array(n_bins, np.int64),
    }


def hard_bins(rng):
    """Numeric features with 0, 1, 254 and 65,534 edges, categorical ones with
    negative, non-integer and zero categories (and codes shared by several)."""
    return [
        ("num", []),
        ("num", [0.0]),
        ("num", np.unique(rng.standard_normal(254))),
        ("cat", [-7.0, -2.5, 0.0, 0.25, 3.0, 1e300], [4, 0, 2, 1, 3, 3]),
        ("num", np.linspace(-3.0, 3.0, 65534)),
        ("cat", [-1.0], [0]),
        ("cat", np.arange(300.0) - 150.0, rng.permutation(300) % 255),
    ]


def hard_values(rng, features, n_rows):
    """Columns drawn from each feature's own edges or categories, just above
    and below them, and NaN, +-0.0, +-inf (numeric only) and random values."""
    cols = []
    for kind, values, *_ in features:
        values = np.asarray(values, np.float64)
        if kind == "cat":
            pool = np.concatenate([values, [np.nan, -0.0 if 0.0 in values else np.nan]])
        else:
            pool = np.concatenate([values, np.nextafter(values, np.inf), np.nextafter(values, -np.inf),
                                   [np.nan, 0.0, -0.0, np.inf, -np.inf], rng.standard_normal(50) * 4])
        cols.append(rng.choice(pool, n_rows))
    return np.ascontiguousarray(np.stack(cols, axis=1))


def check(x, args):
    before = {k: v.copy() for k, v in args.items()}
    x_before = x.copy()
    out = trainer.bin_columns(x, **args)
    assert out.flags.c_contiguous and out.dtype == np.uint16
    assert same_bits(out, reference(x, **args))
    assert same_bits(x, x_before) and all(same_bits(before[k], v) for k, v in args.items())
    return out


def test_codes_match_the_reference_at_edges_and_specials():
    rng = np.random.default_rng(0)
    features = hard_bins(rng)
    check(hard_values(rng, features, 3 * CHUNK_ROWS + 77), pack(features))
    # A value equal to an edge is not above it; -0.0 is the category 0.0.
    one = pack([("num", [1.0, 2.0]), ("cat", [0.0, 2.5], [7, 9])])
    x = np.array([[1.0, -0.0], [np.nextafter(1.0, 2), 2.5], [np.inf, np.nan], [-np.inf, 0.0], [np.nan, 0.0]])
    assert trainer.bin_columns(x, **one).tolist() == [[0, 1, 2, 0, 3], [7, 9, 10, 7, 7]]


@pytest.mark.parametrize("n_features", [1, 5, 600])  # block sizes 512, 512 and 8 rows
@pytest.mark.parametrize("n_rows", [0, 1, 7, 9, CHUNK_ROWS, CHUNK_ROWS + 1, 2 * CHUNK_ROWS + 9])
def test_row_counts_around_lanes_blocks_and_chunks(n_rows, n_features):
    rng = np.random.default_rng(n_rows + n_features)
    features = [("num", np.sort(rng.choice(np.linspace(-2, 2, 101), 20, replace=False))) if f % 2 == 0
                else ("cat", [-1.0, 0.5, 2.0], [2, 0, 1]) for f in range(n_features)]
    check(hard_values(rng, features, n_rows), pack(features))


def test_no_features():
    out = trainer.bin_columns(np.zeros((5, 0)), **pack([]))
    assert out.shape == (0, 5) and out.dtype == np.uint16


THREADS_CODE = """
import hashlib, numpy as np, _vardelmoss_trainer as trainer
from test_binning import hard_bins, hard_values, pack
rng = np.random.default_rng(1)
features = hard_bins(rng)
args = pack(features)
x = hard_values(rng, features, 5 * 4096 + 123)
print(hashlib.sha256(trainer.bin_columns(x, **args).tobytes()).hexdigest())
# Unseen categories in three chunks; the first row (then feature) is named.
x[3 * 4096 + 5, 5] = 0.5
x[4096 + 100, 6] = 1.5
x[4096 + 100, 3] = 2.0
x[2 * 4096, 3] = np.inf
try:
    trainer.bin_columns(x, **args)
except BaseException as exc:
    print(type(exc).__name__, exc)
"""


def test_same_codes_and_failure_at_every_thread_count():
    outputs = {run_with_threads(THREADS_CODE, threads) for threads in (1, 2, 3)}
    assert len(outputs) == 1, outputs
    lines = outputs.pop().splitlines()
    assert lines[1] == ("KernelPanic unseen category: row 4196 of feature 3 holds 2.0, "
                        "which is none of its 6 categories")


def panic_type():
    try:
        trainer.bin_columns(np.zeros((2, 2)).T, **pack([("num", []), ("num", [])]))
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return type(exc)
    raise AssertionError("a non-contiguous X was accepted")


def test_panic_is_the_modules_own():
    kind = panic_type()
    assert kind.__name__ == "KernelPanic" and kind.__module__ == "_vardelmoss_trainer"
    assert not issubclass(kind, Exception)


def bad(**changes):
    return changes


# Two numeric features then two categorical ones, each change on top of it.
BASE = [("num", [0.0, 1.0]), ("num", []), ("cat", [-1.0, 2.0], [0, 1]), ("cat", [5.0], [3])]
I64 = np.int64


@pytest.mark.parametrize("change, message", [
    (bad(x=np.zeros((3, 8))[:, ::2]), "X must be C-contiguous"),
    (bad(edges=np.zeros(4)[::2]), "edges must be C-contiguous"),
    (bad(edge_offsets=np.array([0, 2, 2, 2], I64)), r"edge_offsets has 4 entries, expected n_features \+ 1 = 5"),
    (bad(categorical_mask=np.zeros(5, bool)), "categorical_mask has 5 entries, expected n_features = 4"),
    (bad(category_offsets=np.array([0, 0, 0, 2, 3, 3], I64)), "category_offsets has 6 entries"),
    (bad(category_codes=np.array([0, 1], I64)), "category_codes has 2 entries, expected the length of categories = 3"),
    (bad(n_bins_per_feature=np.array([3, 1, 2], I64)), "n_bins_per_feature has 3 entries, expected n_features = 4"),
    (bad(edge_offsets=np.array([-1, 2, 2, 2, 2], I64)), r"edge_offsets\[0\] = -1 is negative"),
    (bad(edge_offsets=np.array([0, 2, 1, 2, 2], I64)), r"edge_offsets decreases: edge_offsets\[2\] = 1 is below"),
    (bad(edge_offsets=np.array([0, 2, 3, 3, 3], I64)), "range end 3 exceeds the length 2 of edges"),
    (bad(category_offsets=np.array([0, 0, 0, 2, 4], I64)), "range end 4 exceeds the length 3 of categories"),
    (bad(n_bins_per_feature=np.array([3, 1, 65536, 4], I64)), r"n_bins_per_feature\[2\] = 65536 is outside 0..65535"),
    (bad(n_bins_per_feature=np.array([3, -1, 2, 4], I64)), r"n_bins_per_feature\[1\] = -1 is outside"),
    (bad(category_codes=np.array([0, 65536, 3], I64)), r"category_codes\[1\] = 65536 \(feature 2\) is outside"),
    (bad(category_codes=np.array([0, 1, -3], I64)), r"category_codes\[2\] = -3 \(feature 3\) is outside"),
    (bad(edges=np.array([1.0, 1.0])), r"edges of feature 0 are not strictly increasing finite values: "
                                      r"edges\[1\] = 1.0 follows 1.0"),
    (bad(edges=np.array([0.0, np.inf])), r"edges\[1\] = inf follows 0.0"),
    (bad(edges=np.array([np.nan, 1.0])), r"edges\[0\] = nan$"),
    (bad(categories=np.array([2.0, -1.0, 5.0])), r"categories of feature 2 are not strictly increasing non-NaN"),
    (bad(categories=np.array([-0.0, 0.0, 5.0])), r"categories\[1\] = 0.0 follows -0.0"),
    (bad(categories=np.array([-1.0, 2.0, np.nan])), r"categories of feature 3 .* categories\[2\] = nan"),
    (bad(edge_offsets=np.array([0, 0, 65535, 65535, 65535], I64), edges=np.arange(65535.0)),
     "feature 1 has 65535 edges, more than 65534"),
])
def test_refused_arguments(change, message):
    args = pack(BASE)
    x = change.pop("x", np.zeros((3, 4)))
    args.update(change)
    with pytest.raises(panic_type(), match=message):
        trainer.bin_columns(x, **args)


def test_ranges_of_the_other_kind_are_not_read():
    # Edges of a categorical feature and categories of a numeric one are
    # ignored, however malformed.
    args = pack(BASE)
    args["edge_offsets"] = np.array([0, 2, 2, 4, 4], I64)
    args["edges"] = np.array([0.0, 1.0, np.nan, np.nan])
    x = np.array([[0.5, 7.0, 2.0, 5.0]])
    assert trainer.bin_columns(x, **args).ravel().tolist() == [1, 0, 1, 3]


def test_argument_types_are_refused_by_name():
    with pytest.raises(TypeError, match="argument 'edges'"):
        trainer.bin_columns(np.zeros((1, 1)), **{**pack([("num", [])]), "edges": np.zeros(0, np.float32)})


# -- where the numeric edges go ------------------------------------------------
def _delays(rng):
    """Minutes of delay: most rows on a few values near zero, a long tail."""
    near = rng.integers(-10, 15, 150_000)
    tail = np.round(rng.exponential(60.0, 50_000))
    return np.concatenate((near, tail)).astype(np.float64)


@pytest.mark.parametrize("max_bins", [4, 32, 255])
@pytest.mark.parametrize("make", [
    pytest.param(lambda rng: rng.normal(size=50_000), id="continuous"),
    pytest.param(_delays, id="ties-and-tail"),
    pytest.param(lambda rng: rng.choice([0.0, 1.0, 2.0, 3.0, 4.0, 5.0], 10_000, p=[.3, .01, .3, .01, .3, .08]) +
                 rng.integers(0, 40, 10_000) / 100 * (rng.random(10_000) < 0.05), id="heavy-between-light"),
])
def test_numeric_edges_use_the_bins_on_distinct_values(make, max_bins):
    from vardelmoss.binning import numeric_edges

    sample = make(np.random.default_rng(0))
    edges = numeric_edges(sample, max_bins)
    uniq, counts = np.unique(sample, return_counts=True)
    assert len(edges) <= max_bins - 1
    assert np.all(np.diff(edges) > 0) and edges[-1] < uniq[-1]
    # No bin is empty: an edge lies between two distinct values.
    codes = np.searchsorted(edges, uniq, side="left")
    assert np.array_equal(np.unique(codes), np.arange(len(edges) + 1))
    # A value of two bins' share of the rows has a bin to itself, when the
    # bins suffice for that.
    heavy = uniq[counts >= 2 * len(sample) / max_bins]
    if 2 * len(heavy) < max_bins:
        for v in heavy:
            assert np.sum(codes == np.searchsorted(edges, v)) == 1, v
    # Bins go where the rows are: nearly all of them are used.
    if len(uniq) > max_bins and 2 * len(heavy) < max_bins:
        assert len(edges) >= 0.9 * (max_bins - 1)


def test_chance_ties_on_few_rows_do_not_cut_the_bins():
    # 460 rows, 60 values of which occur twice. A bin's share starts at 1.8
    # rows (it falls below one only past bin 180), so if those values were
    # heavy, the bin before each would close at one row.
    from vardelmoss.binning import numeric_edges

    values = np.random.default_rng(3).normal(size=400)
    sample = np.concatenate((values, values[:60]))
    edges = numeric_edges(sample, 255)
    rows = np.bincount(np.searchsorted(edges, sample, side="left"), minlength=len(edges) + 1)
    assert rows[:150].min() >= 2


def _greedy_cuts(counts, max_bins):
    """The greedy bins, value by value: heavy values alone, light bins closed
    once they hold their share of the light rows left, or before a heavy value."""
    heavy = counts >= 2 * counts.sum() / max_bins
    free, light_left = max_bins - int(heavy.sum()), int(counts[~heavy].sum())
    share = light_left / max(free, 1)
    cuts, held = [], 0
    for i in range(len(counts) - 1):
        light_left -= 0 if heavy[i] else int(counts[i])
        held += int(counts[i])
        if heavy[i] or heavy[i + 1] or held >= share:
            cuts.append(i)
            if len(cuts) >= max_bins - 1:
                break
            held = 0
            if not heavy[i]:
                free -= 1
                share = light_left / max(free, 1)
    return cuts


@pytest.mark.parametrize("kind", ["few-ties", "geometric", "heavy-among-light"])
def test_cuts_are_the_value_by_value_greedy_bins(kind):
    from vardelmoss.binning import _cuts

    rng = np.random.default_rng(len(kind))
    for _ in range(60):
        n, max_bins = int(rng.integers(2, 3000)), int(rng.integers(2, 300))
        counts = {"few-ties": lambda: rng.integers(1, 5, n),
                  "geometric": lambda: np.maximum(1, rng.geometric(0.01, n)),
                  "heavy-among-light": lambda: np.where(rng.random(n) < 0.02, rng.integers(100, 5000, n),
                                                        rng.integers(1, 3, n))}[kind]().astype(np.int64)
        assert _cuts(counts, max_bins).tolist() == _greedy_cuts(counts, max_bins)


def test_a_sparse_tail_keeps_bins_of_its_own():
    # Equal-count bins would give the last 0.2% of these delays (400 rows over
    # hours) one bin; their targets differ the most.
    from vardelmoss.binning import numeric_edges

    sample = _delays(np.random.default_rng(1))
    edges = numeric_edges(sample, 255)
    tail = np.quantile(sample, 0.998)
    assert np.sum(edges > tail) >= 3


@pytest.mark.parametrize("n_shards", [1, 3, 7])
def test_shards_summaries_give_the_bins_of_one_pass(n_shards):
    # Data-parallel training learns the bins from each shard's category
    # counts and a sample of rows; that must be the single pass's bins.
    from vardelmoss.binning import Binner, category_counts, merge_category_counts, sample_rows

    rng = np.random.default_rng(4)
    n = 3000
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 300, n), rng.choice([2.5, -1.0, 7.0], n)])
    x[rng.random(n) < 0.1, 1] = np.nan
    mask = np.array([False, True, True])
    one = Binner(255, mask).fit(x, np.random.default_rng(9), subsample=1000)
    shards = np.array_split(np.arange(n), n_shards)
    counts = {f: merge_category_counts([category_counts(x[rows, f]) for rows in shards]) for f in (1, 2)}
    merged = Binner(255, mask).fit_summaries(x, counts, sample_rows(n, np.random.default_rng(9), 1000))
    assert same_bits(one.n_bins_per_feature, merged.n_bins_per_feature)
    for table in ("edges", "categories", "category_code"):
        for a, b in zip(getattr(one, table), getattr(merged, table), strict=True):
            assert same_bits(a, b), table


@pytest.mark.parametrize("counts, limit, min_rows, expected", [
    # Every category of enough rows has a code of its own, in value order.
    ([3, 1, 2], 255, 1, [0, 1, 2]),
    # Rarer ones share the code after the others'.
    ([3, 1, 2, 1], 255, 2, [0, 2, 1, 2]),
    # Past the limit the most frequent keep theirs (ties: the smaller value).
    ([1, 5, 5, 2, 5], 3, 1, [2, 0, 1, 2, 2]),
    # All rare: one shared code.
    ([1, 1], 255, 5, [0, 0]),
])
def test_category_codes(counts, limit, min_rows, expected):
    from vardelmoss import binning

    uniq = np.arange(len(counts), dtype=np.float64)
    codes, n = binning.category_codes(uniq, np.array(counts, np.int64), limit, min_rows)
    assert codes.tolist() == expected and n == max(expected) + 1


@pytest.mark.parametrize("wanted, max_bins, limits", [
    ([70_000], 255, [65_535]),  # the uint16 codes hold no more
    ([10, 40_000, 40_000], 255, [255, 32_763, 32_763]),  # the small want leaves the rest to the large
    ([300, 80_000], 255, [300, 65_236]),
    ([5] * 1_000, 64, [64] * 1_000),  # never fewer codes than max_bins allows
])
def test_category_limits(wanted, max_bins, limits):
    from vardelmoss.binning import category_limits

    assert category_limits(wanted, max_bins) == limits


@pytest.mark.parametrize("n_shards", [1, 3, 7])
def test_shards_summaries_give_the_linear_features_variances(n_shards):
    # Each linear feature's ridge penalty scales with its training variance,
    # merged from the shards' own squared deviations: dates in days sit far
    # from zero, where sums of squares would cancel to noise; a column
    # without spread or without values scales by 1.
    from vardelmoss._shard import Source, ridge_scale, summaries
    from vardelmoss.losses import SquaredError

    rng = np.random.default_rng(6)
    n = 900
    x = np.column_stack([2e7 + rng.normal(size=n), rng.normal(size=n), np.full(n, 3.0), np.full(n, np.nan)])
    x[rng.random(n) < 0.2, 1] = np.nan
    x[:150, 1] = np.nan  # the first shard has no value of column 1
    linear = np.arange(4, dtype=np.int64)
    parts = [summaries(Source(x[rows], np.zeros(len(rows)), None), None, np.zeros(4, np.bool_), linear,
                       SquaredError()) for rows in np.array_split(np.arange(n), n_shards)]
    got = ridge_scale([(p[2], p[3], p[6]) for p in parts])
    want = np.array([np.var(x[:, 0] - 2e7), np.nanvar(x[:, 1]), 1.0, 1.0])
    np.testing.assert_allclose(got, want, rtol=1e-12 if n_shards == 1 else 1e-9)
    if n_shards == 1:
        assert same_bits(got[:2], np.array([np.sum((x[:, 0] - x[:, 0].mean()) ** 2) / n,
                                            np.nansum((x[:, 1] - np.nanmean(x[:, 1])) ** 2) / np.sum(x[:, 1] == x[:, 1])]))
