"""Best-split search over a node's histogram, the way the NumPy path of the
library finds it: numeric thresholds first, then categorical subsets.

Every candidate of :func:`find_best_split` sends the feature's missing bin
left. The trainer's search (:func:`find_best_splits`) tries each with the
missing bin on the left, then, where the node has missing rows, on the right;
a split over a node without missing rows sends them to the child of more rows.
A candidate is accepted when its gain is finite, both children hold at least
``min_samples_leaf`` rows (and, in the trainer's search, a hessian sum of at
least ``min_hessian``), and the gain strictly beats the best so far (which
starts at ``MIN_SPLIT_GAIN``), so among equal gains the first one scanned wins.

Running sums are ``np.cumsum`` over a leading +0.0: ``cumsum`` adds strictly
left to right, which is the order the native kernel uses. Index errors are not
reproduced here; inputs are assumed valid.
"""

from __future__ import annotations

import numpy as np

MIN_SPLIT_GAIN = 1e-12


def _running_sums(values: np.ndarray) -> np.ndarray:
    """Left-to-right float64 running sums, starting from +0.0."""
    return np.cumsum(np.concatenate(([0.0], values)))[1:]


def _to_count(x: float) -> int:
    """float64 -> int64 by truncation, saturating at the int64 range, NaN -> 0."""
    if np.isnan(x):
        return 0
    if x >= 2.0**63:
        return 2**63 - 1
    if x <= -(2.0**63):
        return -(2**63)
    return int(x)


def _evaluate(GL, HL, NL, totals, l2, m, min_h, bounds=None):
    """Gains of the candidates with left sums GL, HL, NL, and which of them
    pass the count and hessian tests and have a finite gain; with ``bounds``
    (lower, upper, sign), the monotonic constraints' gains and order test."""
    G, H, N, P = totals
    NR = N - NL
    GR = G - GL
    HR = H - HL
    ok = ~(m > NL) & ~(m > NR) & ~(min_h > HL) & ~(min_h > HR)
    if bounds is None:
        gain = (GL * GL) / (HL + l2) + (GR * GR) / (HR + l2) - P
    else:
        lo, hi, sign = bounds
        gain = _bounded_score(GL, HL, l2, lo, hi) + _bounded_score(GR, HR, l2, lo, hi) - P
        vL, vR = _bounded_value(GL, HL, l2, lo, hi), _bounded_value(GR, HR, l2, lo, hi)
        if sign > 0:
            ok &= ~(vL > vR)
        elif sign < 0:
            ok &= ~(vL < vR)
    return gain, NR, ok & np.isfinite(gain)


def _bounded_value(G, H, l2, lo, hi):
    """-G / (H + l2) clamped into [lo, hi]; NaN stays NaN."""
    v = -G / (H + l2)
    v = np.where(lo > v, lo, v)
    return np.where(hi < v, hi, v)


def _bounded_score(G, H, l2, lo, hi):
    """Twice a leaf's loss reduction at its bounded value v, -(2 G v + (H +
    l2) v^2); exactly G^2 / (H + l2) where v is not clamped."""
    c = H + l2
    raw = -G / c
    low, high = lo > raw, hi < raw
    v = np.where(low, lo, hi)
    return np.where(low | high, -((2.0 * G) * v + (c * v) * v), (G * G) / c)


def _first_winner(gain: np.ndarray, ok: np.ndarray, best: float) -> int | None:
    """The candidate that a left-to-right scan with a strict ``>`` against
    ``best`` would end up keeping: the first maximum among the valid ones."""
    if len(gain) == 0:
        return None
    scores = np.where(ok, gain, -np.inf)
    i = int(np.argmax(scores))  # argmax returns the first maximum
    if ok[i] and scores[i] > best:
        return i
    return None


def find_best_split(
    hist: np.ndarray,
    n_bins_per_feature: np.ndarray,
    min_samples_leaf: int,
    l2: float,
    categorical_mask: np.ndarray,
    cat_smooth: float,
    min_data_per_group: int,
    max_cat_threshold: int,
):
    """None, or (feature, bin, gain, n_left, n_right, left_categories):
    ``bin`` is the threshold (bins 0..bin and missing go left) and
    ``left_categories`` None for a numeric split; ``bin`` is -1 and
    ``left_categories`` the sorted list of left codes for a categorical one."""
    # Infinities and NaN in the sums are legitimate inputs: such candidates
    # are simply not finite and get rejected.
    with np.errstate(all="ignore"):
        found = _search(hist, n_bins_per_feature, min_samples_leaf, l2, -np.inf, categorical_mask, cat_smooth,
                        min_data_per_group, max_cat_threshold, learn_missing=False)
    return None if found is None else found[:6]


def find_best_splits(hists, n_bins_per_feature, min_samples_leaf, l2, min_hessian, categorical_mask, cat_smooth,
                     min_data_per_group, max_cat_threshold, category_cost, allowed=None):
    """The trainer's search of every node's ragged histograms of ``hists``
    (:func:`dense` lays them out for :func:`find_best_split`): each result
    :func:`find_best_split`'s with a seventh field, ``missing_left``;
    a categorical split that sorts q > 2 categories gains
    ``category_cost * (q - 2) * shrink`` less, where ``shrink = (H/2) /
    (H/2 + l2) * H / (H + l2)`` for the node's hessian sum ``H > 0`` (0
    otherwise); a feature not ``allowed`` is passed over."""
    category_cost = _checked_cost(category_cost)
    out = []
    search_bins, categorical_mask = _allow(n_bins_per_feature, categorical_mask, allowed)
    for hist in (dense(h, n_bins_per_feature) for h in hists):
        with np.errstate(all="ignore"):
            found = _search(hist, search_bins, min_samples_leaf, l2, float(min_hessian), categorical_mask,
                            cat_smooth, min_data_per_group, max_cat_threshold, learn_missing=True,
                            category_cost=category_cost)
        if found is not None and hist[found[0], int(n_bins_per_feature[found[0]]), 2] == 0.0:
            # No missing rows at this node: they go to the child of more rows.
            found = (*found[:6], not (found[4] > found[3]))
        out.append(found)
    return out


def find_constrained_splits(hists, lower, upper, monotonic, n_bins_per_feature, min_samples_leaf, l2, min_hessian,
                            categorical_mask, cat_smooth, min_data_per_group, max_cat_threshold, category_cost,
                            allowed=None):
    """:func:`find_best_splits` under monotonic constraints: node i's values
    (its own and its candidate children's) are -G / (H + l2) clamped into
    [lower[i], upper[i]] and scored there; a numeric feature of
    ``monotonic`` +1 (-1) needs the left value at most (at least) the right."""
    category_cost = _checked_cost(category_cost)
    out = []
    search_bins, categorical_mask = _allow(n_bins_per_feature, categorical_mask, allowed)
    for hist, lo, hi in zip((dense(h, n_bins_per_feature) for h in hists), lower, upper, strict=True):
        with np.errstate(all="ignore"):
            found = _search(hist, search_bins, min_samples_leaf, l2, float(min_hessian), categorical_mask,
                            cat_smooth, min_data_per_group, max_cat_threshold, learn_missing=True,
                            bounds=(np.float64(lo), np.float64(hi), monotonic), category_cost=category_cost)
        if found is not None and hist[found[0], int(n_bins_per_feature[found[0]]), 2] == 0.0:
            found = (*found[:6], not (found[4] > found[3]))
        out.append(found)
    return out


def _allow(n_bins_per_feature, categorical_mask, allowed):
    """The bins and categorical mask the search sees: a feature not allowed
    has one bin and is numeric, which every stage passes over."""
    if allowed is None:
        return n_bins_per_feature, categorical_mask
    keep = np.asarray(allowed, dtype=bool)
    return np.where(keep, n_bins_per_feature, 1), np.asarray(categorical_mask, dtype=bool) & keep


def slot_starts(n_bins_per_feature) -> np.ndarray:
    """Where each feature's slots start in ragged histograms, then their
    number: feature f has ``n_bins_per_feature[f] + 1`` slots."""
    return np.concatenate(([0], np.cumsum(np.asarray(n_bins_per_feature, dtype=np.int64) + 1)))


def dense(hist, n_bins_per_feature) -> np.ndarray:
    """Ragged histograms (slots, 3) as a tensor (n_features, n_bins_max, 3)
    whose slots past a feature's missing bin are zero."""
    starts = slot_starts(n_bins_per_feature)
    out = np.zeros((len(starts) - 1, int(np.max(np.diff(starts), initial=0)), 3))
    for f, (a, b) in enumerate(zip(starts[:-1], starts[1:])):
        out[f, :b - a] = hist[a:b]
    return out


def ragged(hist, n_bins_per_feature) -> np.ndarray:
    """A tensor (n_features, n_bins_max, 3) as ragged histograms: each
    feature's bins up to its missing bin, one feature after another."""
    nb = np.asarray(n_bins_per_feature, dtype=np.int64)
    return np.concatenate([hist[f, :nb[f] + 1] for f in range(len(nb))] or [np.zeros((0, 3))])


def _checked_cost(category_cost) -> float:
    cost = float(category_cost)
    if not (np.isfinite(cost) and cost >= 0.0):
        raise ValueError(f"category_cost must be finite and at least 0; got {cost!r}")
    return cost


def _search(hist, n_bins_per_feature, min_samples_leaf, l2, min_h, categorical_mask, cat_smooth, min_data_per_group,
            max_cat_threshold, learn_missing, bounds=None, category_cost=0.0):
    n_features, n_bins = hist.shape[0], hist.shape[1]
    l2 = float(l2)
    m = float(min_samples_leaf)

    # Node totals, from feature 0.
    G = H = N = 0.0
    if n_bins > 0:
        G = _running_sums(hist[0, :, 0])[-1]
        H = _running_sums(hist[0, :, 1])[-1]
        N = _running_sums(hist[0, :, 2])[-1]
    if bounds is None:
        P = np.float64(G * G) / np.float64(H + l2)
    else:
        P = _bounded_score(np.float64(G), np.float64(H), l2, bounds[0], bounds[1])[()]
    totals = (G, H, N, P)
    # The order test of each feature, under monotonic constraints.
    sign_of = (lambda k: None) if bounds is None else (lambda k: (bounds[0], bounds[1], int(bounds[2][k])))

    best = MIN_SPLIT_GAIN
    result = None

    # Numeric features: thresholds 0 .. nb-2, so the last regular bin is
    # always on the right.
    for k in range(n_features):
        if categorical_mask[k]:
            continue
        nb = int(n_bins_per_feature[k])
        if nb < 2:
            continue
        missing = hist[k, nb]
        for missing_left in (True, False)[: 2 if learn_missing and missing[2] != 0 else 1]:
            Gm, Hm, Nm = missing if missing_left else (0.0, 0.0, 0.0)
            GL = Gm + _running_sums(hist[k, : nb - 1, 0])
            HL = Hm + _running_sums(hist[k, : nb - 1, 1])
            NL = Nm + _running_sums(hist[k, : nb - 1, 2])
            gain, NR, ok = _evaluate(GL, HL, NL, totals, l2, m, min_h, sign_of(k))
            i = _first_winner(gain, ok, best)
            if i is not None:
                best = gain[i]
                result = (k, i, float(gain[i]), _to_count(NL[i]), _to_count(NR[i]), None, missing_left)

    # Categorical features: categories with enough rows, ordered by
    # gradient / (hessian + cat_smooth); left sets are prefixes of that order
    # taken from the low end, then from the high end, never all of them.
    min_data = float(max(min_data_per_group, 1))
    max_cats = max(max_cat_threshold, 0)
    # The price shrinks under the L2 as a noise split's gain does.
    half = np.float64(0.5) * H
    shrink = (half / (half + l2)) * (H / (H + l2)) if H > 0.0 else np.float64(0.0)
    for k in range(n_features):
        if not categorical_mask[k]:
            continue
        nb = int(n_bins_per_feature[k])
        codes = np.flatnonzero(hist[k, :nb, 2] >= min_data)
        if len(codes) < 2:
            continue
        ratio = hist[k, codes, 0] / (hist[k, codes, 1] + cat_smooth)
        if np.isnan(ratio).any():
            raise FloatingPointError("finite sort ratios")
        order = codes[np.argsort(ratio, kind="stable")]
        n_try = min(max_cats, len(order) - 1)
        price = np.float64(category_cost) * (len(order) - 2) * shrink if len(order) > 2 else np.float64(0.0)
        missing = hist[k, nb]
        # Forward, then reverse, with the missing bin on the left; then both
        # again with it on the right.
        scans = [(seq, missing_left) for missing_left in (True, False)[: 2 if learn_missing and missing[2] != 0 else 1]
                 for seq in (order[:n_try], order[::-1][:n_try])]
        gains, nls, nrs, oks = [], [], [], []
        for seq, missing_left in scans:
            Gm, Hm, Nm = missing if missing_left else (0.0, 0.0, 0.0)
            GL = Gm + _running_sums(hist[k, seq, 0])
            HL = Hm + _running_sums(hist[k, seq, 1])
            NL = Nm + _running_sums(hist[k, seq, 2])
            gain, NR, ok = _evaluate(GL, HL, NL, totals, l2, m, min_h,
                                     None if bounds is None else (bounds[0], bounds[1], 0))
            gain = gain - price
            gains.append(gain)
            nls.append(NL)
            nrs.append(NR)
            oks.append(ok)
        gain, NL, NR, ok = (np.concatenate(x) for x in (gains, nls, nrs, oks))
        i = _first_winner(gain, ok, best)
        if i is not None:
            seq, missing_left = scans[i // n_try]
            left = sorted(int(c) for c in seq[: i % n_try + 1])
            best = gain[i]
            result = (k, -1, float(gain[i]), _to_count(NL[i]), _to_count(NR[i]), left, missing_left)

    return result
