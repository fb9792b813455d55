"""Splits scored with linear leaves.

With linear leaves, a split is worth what fitting its two children by the
leaves' own ridge Newton step gains over fitting the parent so: a leaf of
sums (g, h, hz, gz, Gram) scores

    1/2 b' A^-1 b,   A = [[h + l2, hz'], [hz, Gram + diag(linear_l2)]],   b = [g; gz]

(1/2 g^2 / (h + l2) for a leaf too small to be linear, as ``fit_leaves``
keeps it constant), and a split gains its children's scores less its
parent's. The constant-leaf gain cannot see a slope that changes from one
side of a split to the other once the residuals' means are zero on both
sides: this one can.

The search itself is the trainer's ``find_linear_splits`` (its NumPy
reference in ``vardelmoss_ref.linear_split``). The sums come per feature from the linear histograms
(``linear_histograms_rows``) over coarse groups of each feature's bins:
about equal shares of the training rows for a numeric feature, one group per
category code for a categorical one (up to 255: the codes past them share
the last group), and the missing bin in a group of its own. Each feature
takes as many slots of the histograms as it has groups. Candidates are
the thresholds between groups, with the missing rows on either side; for a
categorical feature, each category alone against the rest and the prefixes
of the categories ordered by gradient over hessian, which pay part of the
constant search's price for every category past two (``LINEAR_PRICE_SHARE``).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._backend import F64, I64, U8, Bools, Split


#: The most groups of values a categorical feature has: as many as a
#: group's uint8 id can name, beside its missing group.
MOST_CATEGORY_GROUPS = 255


def value_groups(n_bins_per_feature: I64, categorical_mask: Bools, per_feature: int) -> I64:
    """How many groups of values each feature has (its missing bin has one
    more): ``per_feature`` at most for a numeric one, a category to a group
    for a categorical one. Neighbouring codes of a category have nothing in
    common, so a group of several would hide their effects from the search,
    where a numeric feature loses little to thresholds between coarse
    groups."""
    nb = np.asarray(n_bins_per_feature, dtype=np.int64)
    return np.minimum(nb, np.where(categorical_mask, MOST_CATEGORY_GROUPS, per_feature))


def group_starts(n_value: I64) -> I64:
    """Where each feature's groups start in the linear histograms, and
    where the last ends."""
    return np.concatenate([[0], np.cumsum(np.asarray(n_value, dtype=np.int64) + 1)]).astype(np.int64)


@dataclass(frozen=True)
class SplitGroups:
    """The coarse groups of a tree's features: ``groups[f, code]`` is a
    code's group, feature f has ``n_value[f]`` groups of values and its
    missing bin in group ``n_value[f]``. In the histograms feature f's
    groups are the slots from ``starts[f]``: a feature of few bins takes
    few."""

    groups: U8
    n_value: I64
    starts: I64
    n_bins: I64  # codes of values per feature (its missing bin's code)
    categorical: Bools

    @classmethod
    def of(cls, n_bins_per_feature: I64, categorical_mask: Bools, n_bins_max: int, per_feature: int) -> SplitGroups:
        nb = np.asarray(n_bins_per_feature, dtype=np.int64)
        n_value = value_groups(nb, categorical_mask, per_feature)
        codes = np.arange(n_bins_max, dtype=np.int64)[None, :]
        spread = codes * n_value[:, None] // np.maximum(nb, 1)[:, None]
        shared = np.minimum(codes, n_value[:, None] - 1)
        groups = np.where(categorical_mask[:, None], shared, spread)
        groups = np.where(codes >= nb[:, None], n_value[:, None], groups)
        return cls(np.ascontiguousarray(groups, dtype=np.uint8), n_value, group_starts(n_value), nb,
                   np.asarray(categorical_mask, dtype=np.bool_))

    def last_bin(self, f: int, k: int) -> int:
        """The last bin of numeric feature f's value group k."""
        nb, n = int(self.n_bins[f]), int(self.n_value[f])
        return -(-(k + 1) * nb // n) - 1

    def codes(self, f: int, group_ids: list[int]) -> list[int]:
        """The category codes of categorical feature f's groups."""
        last = int(self.n_value[f]) - 1
        out: list[int] = []
        for k in sorted(group_ids):
            out += range(k, int(self.n_bins[f])) if k == last else [k]
        return out


#: The share of the constant search's price of a category (``cat_penalty``
#: times the gradients' noise, for each category past two) that a split
#: scored with linear children pays. Measured with linear leaves at the
#: accuracy benchmark's common shape (held-out RMSE of ames over 30 splits,
#: flights and hotel over 3) and on the main job (RMSE, 3-class log-loss):
#: share 0: 0.1162, 15.79, 13.42, 1.059, 0.543; 0.25: 0.1163, 15.62, 13.25,
#: 1.032, 0.534; 0.5: 0.1171, 15.58, 13.29, 1.027, 0.527; 1: 0.1193, 15.66,
#: 13.36, 1.026, 0.526.
LINEAR_PRICE_SHARE = 0.5


@dataclass(frozen=True)
class LinearScoring:
    """What scoring splits with linear children needs besides the histograms."""

    groups: SplitGroups
    d: int
    l2: float
    linear_l2: F64  # per column of Z
    min_linear_rows: int  # the fewest rows of a linear leaf
    cat_smooth: float


def to_split(found: tuple | None, groups: SplitGroups) -> Split | None:
    """A split of ``find_linear_splits`` as the grower takes it."""
    if found is None:
        return None
    f, kind, k, gain, n_left, n_right, missing_left, left_groups = found
    if kind == 0:
        return Split(f, groups.last_bin(f, k), gain, n_left, n_right, None, missing_left)
    return Split(f, -1, gain, n_left, n_right, groups.codes(f, left_groups), missing_left)
