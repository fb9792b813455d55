"""find_best_split: the gain rule, count bounds and tie-breaks on small
hand-made histograms, the categorical ordering, the index failures, and
bit-for-bit agreement with the NumPy reference on random histograms."""

from __future__ import annotations

import numpy as np
import pytest

import vardelmoss_native as vm
from conftest import same_split
from vardelmoss_ref.split import find_best_split as reference

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)


def make_hist(*features, n_bins=None):
    """Histogram tensor from per-feature lists of (g, h, n) bins; the caller
    places the missing bin. Short features are padded with empty bins."""
    n_bins = n_bins or max(len(f) for f in features)
    hist = np.zeros((len(features), n_bins, 3))
    for k, bins in enumerate(features):
        hist[k, : len(bins)] = bins
    return hist


def split(hist, nbpf, min_samples_leaf=1, l2=0.0, mask=None, cat_smooth=0.0, min_data_per_group=1, max_cat_threshold=32):
    nbpf = np.asarray(nbpf, dtype=np.int64)
    mask = np.zeros(hist.shape[0], dtype=bool) if mask is None else np.asarray(mask, dtype=bool)
    return vm.find_best_split(hist, nbpf, min_samples_leaf, l2, mask, cat_smooth, min_data_per_group, max_cat_threshold)


def gain_of(GL, HL, hist, l2):
    """The gain of a candidate given its left sums, with node totals from
    feature 0, in the documented order of operations."""
    G = H = 0.0
    for b in range(hist.shape[1]):
        G += hist[0, b, 0]
        H += hist[0, b, 1]
    P = (G * G) / (H + l2)
    return (GL * GL) / (HL + l2) + ((G - GL) * (G - GL)) / ((H - HL) + l2) - P


# ---------------------------------------------------------------------------
# Numeric stage


def test_gain_and_counts_of_the_winner():
    # Bins 0..2 regular, bin 3 missing; the missing bin always counts left.
    hist = make_hist([(-3.0, 1.0, 10), (1.0, 2.0, 10), (2.5, 1.5, 10), (0.5, 0.25, 4)])
    got = split(hist, [3], l2=0.1)
    feature, bin_, gain, n_left, n_right, cats = got
    assert (feature, bin_, n_left, n_right, cats) == (0, 0, 14, 20, None)
    assert gain == gain_of(0.5 + -3.0, 0.25 + 1.0, hist, 0.1)


@pytest.mark.parametrize(
    "min_samples_leaf, expected_bin",
    [(-5, 0), (0, 0), (1, 0), (5, 0), (6, 1), (10, 1), (11, None)],
)
def test_min_samples_leaf_bounds_both_sides(min_samples_leaf, expected_bin):
    # Bin 0 alone is the best cut, but it leaves only 5 rows on the left;
    # a count equal to the bound is allowed.
    hist = make_hist([(-10.0, 1.0, 5), (1.0, 1.0, 5), (1.0, 1.0, 5), (1.0, 1.0, 5), (0.0, 0.0, 0)])
    got = split(hist, [4], min_samples_leaf=min_samples_leaf, l2=1.0)
    if expected_bin is None:
        assert got is None
    else:
        assert got[1] == expected_bin


@pytest.mark.parametrize("g, found", [(1e-7, False), (1e-6, True)])
def test_gain_must_beat_1e_minus_12(g, found):
    # Gain 2·g²: 2e-14 is positive but below the bar, 2e-12 is above it.
    hist = make_hist([(g, 1.0, 1), (-g, 1.0, 1), (0.0, 0.0, 0)])
    assert (split(hist, [2]) is not None) == found


def test_infinite_and_nan_gains_are_skipped():
    # l2 = 0: threshold 0 has a zero left hessian (infinite term), threshold 1
    # a 0/0 left term; the scan goes on to threshold 2.
    hist = make_hist([(3.0, 0.0, 1), (-3.0, 0.0, 1), (2.0, 1.0, 1), (-1.0, 1.0, 1), (0.0, 0.0, 0)])
    got = split(hist, [4], l2=0.0)
    assert got[:2] == (0, 2)


def test_rows_all_missing_never_split():
    hist = make_hist([(0.0, 0.0, 0), (0.0, 0.0, 0), (0.0, 0.0, 0), (5.0, 2.0, 9)])
    assert split(hist, [3], min_samples_leaf=1, l2=1.0) is None


@pytest.mark.parametrize("nb", [0, 1])
def test_feature_without_threshold_reads_nothing(nb):
    good = [(-2.0, 1.0, 3), (2.0, 1.0, 3), (0.0, 0.0, 0)]
    poison = [(np.nan, np.nan, np.nan)] * 3
    hist = make_hist(good, poison)
    assert same_split(split(hist, [2, nb]), split(make_hist(good), [2]))


def test_ties_go_to_the_lower_feature_then_the_lower_bin():
    # Bins 1 and 2 are empty, so thresholds 0, 1 and 2 have equal gains.
    f = [(-2.0, 1.0, 3), (0.0, 0.0, 0), (0.0, 0.0, 0), (2.0, 1.0, 3), (0.0, 0.0, 0)]
    got = split(make_hist(f, f, f), [4, 4, 4], l2=1.0)
    assert got[:2] == (0, 0)
    # A strictly better later feature does win.
    better = [(-3.0, 1.0, 3), (0.0, 0.0, 0), (0.0, 0.0, 0), (3.0, 1.0, 3), (0.0, 0.0, 0)]
    assert split(make_hist(f, f, better), [4, 4, 4], l2=1.0)[:2] == (2, 0)


@pytest.mark.parametrize(
    "n_left_sum, n_total, n_left, n_right",
    [
        (7.9, 11.9, 7, 4),
        (-2.5, 1.5, -2, 4),  # truncation toward zero
        (1e19, 1e19, I64_MAX, 0),
        (2.0**63, 0.0, I64_MAX, I64_MIN),  # n_right = -2^63 exactly
        (-(2.0**63), 0.0, I64_MIN, I64_MAX),
        (np.nan, 4.0, 0, 0),  # NaN passes the count tests and converts to 0
    ],
)
def test_counts_are_truncated_and_saturated(n_left_sum, n_total, n_left, n_right):
    # Feature 0 only sets the node totals (N = n_total); feature 1 is split
    # at its only threshold with NL = n_left_sum.
    totals = [(-2.0, 1.0, n_total), (2.0, 1.0, 0.0), (0.0, 0.0, 0.0)]
    feature = [(-2.0, 1.0, n_left_sum), (2.0, 1.0, 0.0), (0.0, 0.0, 0.0)]
    got = split(make_hist(totals, feature), [0, 2], min_samples_leaf=I64_MIN, l2=1.0)
    assert got[:2] == (1, 0) and got[3:5] == (n_left, n_right)


def test_fields_beyond_the_third_are_ignored():
    rng = np.random.default_rng(3)
    hist = rng.normal(size=(4, 9, 3))
    hist[..., 1] = np.abs(hist[..., 1])
    hist[..., 2] = rng.integers(0, 5, size=(4, 9))
    wide = np.concatenate([hist, rng.normal(size=(4, 9, 2))], axis=2)
    nbpf = np.array([8, 5, 8, 3])
    assert split(hist, nbpf) is not None
    assert same_split(split(wide, nbpf), split(hist, nbpf))


@pytest.mark.parametrize(
    "view",
    [lambda a: a[::-1], lambda a: a[:, ::-1], lambda a: a[::2, ::3]],
    ids=["reversed-features", "reversed-bins", "stepped"],
)
def test_strided_views_read_like_copies(view):
    rng = np.random.default_rng(11)
    big = rng.normal(size=(10, 40, 4))
    big[..., 1] = np.abs(big[..., 1]) + 0.1
    big[..., 2] = rng.integers(0, 6, size=(10, 40))
    hist = view(big)[:, :, :3]
    n = hist.shape[0]
    nbpf_big = rng.integers(0, hist.shape[1], size=2 * n)
    mask_big = rng.random(2 * n) < 0.3
    nbpf, mask = nbpf_big[::-2], mask_big[::2]
    args = (1, 0.5, mask, 1.0, 1, 4)
    got = vm.find_best_split(hist, nbpf, *args)
    assert got is not None
    assert same_split(got, vm.find_best_split(hist.copy(), nbpf.copy(), 1, 0.5, mask.copy(), 1.0, 1, 4))


def test_empty_histogram_and_docstring():
    assert split(np.zeros((0, 0, 3)), []) is None
    assert split(np.zeros((2, 0, 3)), [0, 0], mask=[False, True]) is None
    assert vm.find_best_split.__doc__ is None


# ---------------------------------------------------------------------------
# Categorical stage


def cat_feature(bins, missing=(0.0, 0.0, 0.0)):
    """A categorical feature's histogram: category codes 0..len(bins)-1, then
    the missing bin."""
    return list(bins) + [missing]


def cat_split(bins, **kw):
    f = cat_feature(bins, kw.pop("missing", (0.0, 0.0, 0.0)))
    return split(make_hist(f), [len(bins)], mask=[True], **kw)


def test_left_set_is_a_prefix_in_ascending_code_order():
    # Ratios g / h: code 5 -> -3, code 2 -> -2, code 9 -> 2, others empty.
    # The best forward prefix is {5, 2}, returned as [2, 5].
    bins = [(0.0, 0.0, 0.0)] * 10
    bins[5] = (-6.0, 2.0, 4.0)
    bins[2] = (-4.0, 2.0, 4.0)
    bins[9] = (10.0, 5.0, 8.0)
    got = cat_split(bins, l2=1.0)
    assert got[1] == -1 and got[5] == [2, 5] and got[3:5] == (8, 8)


@pytest.mark.parametrize("max_cat_threshold", [0, -1, -(2**63)])
def test_max_cat_threshold_zero_or_below_disables(max_cat_threshold):
    bins = [(-5.0, 1.0, 5.0), (5.0, 1.0, 5.0), (1.0, 1.0, 5.0)]
    assert cat_split(bins, l2=1.0, max_cat_threshold=max_cat_threshold) is None
    assert cat_split(bins, l2=1.0, max_cat_threshold=1) is not None


def test_max_cat_threshold_one_tries_singletons_from_both_ends():
    # Ratios: code 0 -> -1, 1 -> 0.5, 2 -> 3, 3 -> 4. The best single
    # category is code 3, the highest ratio: found by the reverse scan.
    bins = [(-1.0, 1.0, 5.0), (0.5, 1.0, 5.0), (3.0, 1.0, 5.0), (40.0, 10.0, 5.0)]
    assert cat_split(bins, l2=1.0, max_cat_threshold=1)[5] == [3]
    # Allowed larger sets, the low end {0, 1} is better.
    assert cat_split(bins, l2=1.0, max_cat_threshold=3)[5] == [0, 1]


def test_forward_wins_a_tie_with_reverse_and_shorter_prefix_wins():
    # Mirror-image categories give equal gains from both ends; the zero
    # category (ratio 0) changes counts but not sums, so the longer prefix
    # ties with the shorter one.
    bins = [(4.0, 1.0, 5.0), (0.0, 0.0, 5.0), (-4.0, 1.0, 5.0)]
    got = cat_split(bins, l2=1.0, cat_smooth=1.0)
    assert got[5] == [2] and got[3:5] == (5, 10)


@pytest.mark.parametrize("min_data_per_group", [-3, 0, 1])
def test_empty_category_never_qualifies(min_data_per_group):
    # The empty code 1 would have the ratio 0/0 and fail if it qualified.
    bins = [(-4.0, 1.0, 5.0), (0.0, 0.0, 0.0), (4.0, 1.0, 5.0)]
    got = cat_split(bins, l2=1.0, min_data_per_group=min_data_per_group)
    assert got[5] == [0]


def test_min_data_per_group_excludes_small_categories():
    # Code 0 (2 rows) is the best left set while it qualifies.
    bins = [(-9.0, 1.0, 2.0), (-1.0, 1.0, 5.0), (4.0, 1.0, 5.0)]
    assert cat_split(bins, l2=1.0, min_data_per_group=2)[5] == [0]
    assert cat_split(bins, l2=1.0, min_data_per_group=3)[5] == [2]


@pytest.mark.parametrize("high, left", [(3.0, [0]), (2.0, [3])])
def test_equal_ratios_keep_code_order(high, left):
    # Codes 0 and 2 tie at the low end, codes 1 and 3 at the high end. The
    # forward scan meets the lower code of its pair first, the reverse scan
    # the higher code of its pair; which end wins depends on `high`.
    bins = [(-3.0, 1.0, 5.0), (high, 1.0, 5.0), (-3.0, 1.0, 5.0), (high, 1.0, 5.0)]
    assert cat_split(bins, l2=1.0, max_cat_threshold=1)[5] == left


def test_nan_sort_ratio_fails(panic):
    bins = [(0.0, 0.0, 5.0), (4.0, 1.0, 5.0)]
    with pytest.raises(panic) as info:
        cat_split(bins, l2=1.0, cat_smooth=0.0)
    assert str(info.value) == "finite sort ratios"
    # A single qualifying category is skipped before any ordering.
    assert cat_split([(0.0, 0.0, 5.0), (4.0, 1.0, 0.0)], cat_smooth=0.0) is None


@pytest.mark.parametrize("g", [3.0, -3.0])
def test_infinite_ratios_sort_to_the_ends(g):
    # Code 0 has a zero hessian and cat_smooth is 0: ratio +inf (last, taken
    # by the reverse scan) or -inf (first, taken by the forward scan). Either
    # way it is the best single category and no failure occurs.
    bins = [(g, 0.0, 5.0), (-1.0, 1.0, 5.0), (1.0, 1.0, 5.0)]
    got = cat_split(bins, l2=1.0, cat_smooth=0.0, max_cat_threshold=1)
    assert got[5] == [0]


def test_numeric_wins_a_tie_with_categorical():
    # The same two bins as a categorical feature (index 0) and a numeric one
    # (index 1): the categorical split has to be strictly better.
    f = [(-3.0, 1.0, 5.0), (3.0, 1.0, 5.0), (0.0, 0.0, 0.0)]
    got = split(make_hist(f, f), [2, 2], l2=1.0, mask=[True, False])
    assert got[:2] == (1, 0) and got[5] is None


def test_later_categorical_replaces_numeric_only_when_strictly_better():
    num = [(-3.0, 1.0, 5.0), (3.0, 1.0, 5.0), (0.0, 0.0, 0.0)]
    cat = [(-3.0, 1.0, 5.0), (0.0, 0.0, 0.0), (3.0, 1.0, 5.0), (0.0, 0.0, 0.0)]
    got = split(make_hist(num, cat), [2, 3], l2=1.0, mask=[False, True])
    assert got[0] == 0
    better = [(-4.0, 1.0, 5.0), (4.0, 1.0, 5.0), (0.0, 0.0, 0.0)]
    hist = make_hist(num, num, better, n_bins=4)
    got = split(hist, [2, 2, 2], l2=1.0, mask=[False, True, True])
    assert got[0] == 2 and got[1] == -1 and got[5] == [0]


# ---------------------------------------------------------------------------
# Index failures, raised where the scan meets them


def fields(n_features, n_bins, n_fields=3):
    hist = np.zeros((n_features, n_bins, n_fields))
    hist[..., 1] = 1.0
    hist[..., 2] = 5.0
    return hist


@pytest.mark.parametrize(
    "hist, nbpf, mask",
    [
        pytest.param(np.zeros((0, 3, 3)), [], [], id="bins-but-no-features"),
        pytest.param(np.zeros((1, 3, 2)), [1], [False], id="two-fields"),
        pytest.param(fields(2, 4), [2, 2], [False], id="short-mask"),
        pytest.param(fields(2, 4), [2], [False, False], id="short-n-bins-numeric"),
        pytest.param(fields(2, 4), [2], [False, True], id="short-n-bins-categorical"),
        pytest.param(fields(1, 4), [4], [False], id="numeric-missing-bin-past-end"),
        pytest.param(fields(1, 4), [-1], [False], id="numeric-negative"),
        pytest.param(fields(1, 4), [5], [True], id="categorical-codes-past-end"),
        pytest.param(fields(1, 4), [-2], [True], id="categorical-negative"),
        pytest.param(fields(1, 4), [4], [True], id="categorical-missing-bin-past-end"),
        pytest.param(np.zeros((1, 0, 3)), [1], [True], id="no-bins-categorical"),
    ],
)
def test_shapes_that_do_not_fit_fail(panic, hist, nbpf, mask):
    with pytest.raises(panic, match="index out of range"):
        vm.find_best_split(hist, np.array(nbpf, dtype=np.int64), 1, 1.0, np.array(mask, dtype=bool), 1.0, 1, 4)


def test_categorical_missing_bin_not_read_below_two_qualifying():
    hist = fields(1, 4)
    hist[0, 1:, 2] = 0.0  # only code 0 qualifies
    assert split(hist, [4], mask=[True]) is None


# ---------------------------------------------------------------------------
# Agreement with the reference


SPECIAL = np.array([0.0, -0.0, 5e-324, 1e-300, 1e-160, 1e160, 1e300, 1.7e308, np.inf, np.nan, 1.0, 2.0**-30])


def random_case(rng, kind):
    n_features = int(rng.integers(1, 9))
    # Long features cross the kernel's internal blocks and runs of bins.
    n_bins = int(rng.integers(2, {"integers": 40, "wide": 700}.get(kind, 200)))
    if kind in ("integers", "wide"):
        # Small integers: many exact ties between features, bins and scans.
        hist = np.zeros((n_features, n_bins, 3))
        hist[..., 2] = rng.integers(0, 6, size=(n_features, n_bins))
        hist[..., 0] = rng.integers(-3, 4, size=(n_features, n_bins)) * hist[..., 2]
        hist[..., 1] = hist[..., 2] * rng.choice([0.0, 0.5, 1.0])
    elif kind == "near-ties":
        # Copies of one feature, each with one bin moved by an ulp or two:
        # gains that differ in the last bits, which a screen must not blur.
        base = rng.normal(size=(1, n_bins, 3)) * 100
        base[..., 1:] = np.abs(base[..., 1:]) + 1
        hist = np.repeat(base, n_features, axis=0)
        for k in range(1, n_features):
            b = rng.integers(0, n_bins)
            hist[k, b, 0] = np.nextafter(hist[k, b, 0], rng.choice([-np.inf, np.inf]))
    else:
        # Wild magnitudes and special values, signs included.
        span = 200 if rng.random() < 0.3 else 3
        hist = rng.normal(size=(n_features, n_bins, 3)) * 10.0 ** rng.integers(-span, span + 1, size=(n_features, n_bins, 3))
        special = rng.random(hist.shape) < rng.choice([0.01, 0.15])
        hist[special] = rng.choice(SPECIAL, size=special.sum()) * rng.choice([1, -1], size=special.sum())
        if rng.random() < 0.5:
            hist[..., 1:] = np.abs(hist[..., 1:])
    nbpf = rng.integers(0, n_bins, size=n_features).astype(np.int64)
    mask = rng.random(n_features) < 0.3
    l2 = float(rng.choice([0.0, 0.1, 1.0, -1.0, 1e-300, 1e300]))
    return (
        hist,
        nbpf,
        int(rng.integers(-1, 8)),
        l2,
        mask,
        float(rng.choice([0.0, 1.0, 10.0])),
        int(rng.integers(-1, 6)),
        int(rng.integers(-1, 12)),
    )


# kind: (seed, splits that must be found among the 400 cases)
KINDS = {"integers": (0, 100), "wide": (1, 100), "near-ties": (2, 100), "wild": (3, 20)}


@pytest.mark.parametrize("kind", KINDS)
def test_matches_reference(panic, kind):
    seed, min_found = KINDS[kind]
    rng = np.random.default_rng(seed)
    found = 0
    for _ in range(400):
        args = random_case(rng, kind)
        try:
            want = reference(*args)
        except FloatingPointError as exc:
            with pytest.raises(panic, match=str(exc)):
                vm.find_best_split(*args)
            continue
        got = vm.find_best_split(*args)
        assert same_split(got, want), (args, got, want)
        found += got is not None
    assert found >= min_found
