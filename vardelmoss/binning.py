"""Feature binning: bins of about equal row counts per numeric feature (a
value too frequent for that gets a bin of its own), one code per category.

The bins are learnt once per fit. Numeric edges come from a random subsample
of the rows (quantiles of 200,000 rows place 255 edges as well as those of
every row, at a fraction of the sort), category codes from every row (a
category missing from the sample would have no code at all).

Codes and edges are tied so that routing raw values reproduces training
exactly: a numeric value's code is the number of edges strictly below it, so
``code <= b`` holds exactly when ``value <= edges[b]``, the test the flat
trees make at prediction time. Missing values (NaN) take code
``n_bins_per_feature[f]``, the feature's missing bin.

Categorical features arrive as float "identities" (the raw value, or a
pandas category's position in the categories seen at fit). Each category of
at least ``min_category_rows`` rows keeps a code of its own, however many
there are, up to ``category_limits``: past it the most frequent keep theirs.
The rest share the last code.
``max_bins`` limits numeric bins only. A category never seen
in training has no code: it is encoded as -1, which no split lists among its
left categories, so it goes right.
"""

from __future__ import annotations

from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

from ._backend import F64, I64, U16, Backend, Bools, thread_count

#: Rows whose quantiles place the numeric edges; more rows are subsampled.
BIN_SUBSAMPLE = 200_000
UNKNOWN_CATEGORY = -1.0
#: A numeric value of at least this many bins' share of the rows gets a
#: bin of its own (see ``_cuts``).
HEAVY_SHARES = 2
#: Up to this many rows, categories are encoded by dictionary lookups.
SMALL_ENCODE_ROWS = 16
#: A feature's categories are encoded through a table indexed by the value
#: when they are whole numbers spanning fewer than TABLE_SLACK * (their
#: number + 1) values.
TABLE_SLACK = 4


#: The most codes a categorical feature can have: the binned matrix is
#: uint16, and a feature's missing bin takes the code after its last one.
MAX_CATEGORY_CODES = 65_535
#: A node's histograms hold each feature's own bins, so a feature of many
#: categories widens its own only; the categorical features share this many
#: codes, which bounds a node's histograms (1.5 MB of them at 3 float64 per
#: code) and the time the split search spends sorting categories.
CATEGORY_SLOTS = 1 << 16


def category_limits(wanted: list[int], max_bins: int) -> list[int]:
    """The most codes each categorical feature gets, given how many it could
    use (``wanted``): the features share ``CATEGORY_SLOTS`` codes, the
    smaller wants served first so that what they leave goes to the larger,
    and each gets at least ``max_bins``; one feature alone may use every code
    the binned matrix holds."""
    limits = [0] * len(wanted)
    left = CATEGORY_SLOTS
    for k, f in enumerate(sorted(range(len(wanted)), key=lambda i: wanted[i])):
        share = min(wanted[f], left // (len(wanted) - k))
        left -= share
        limits[f] = min(MAX_CATEGORY_CODES, max(max_bins, share))
    return limits


def _between(a: F64, b: F64) -> F64:
    """Edges between distinct values a < b. a/2 + b/2 cannot overflow; where
    rounding pushes it out of [a, b) the lower value itself is the edge."""
    mid = a / 2 + b / 2
    return np.where((mid >= a) & (mid < b), mid, a)


def numeric_edges(sample: F64, max_bins: int) -> F64:
    """Upper edges of the regular bins but the last, from the non-missing
    values of one feature's sample."""
    # One sort serves both the distinct values and the quantiles.
    s = np.sort(sample)
    uniq = s[np.concatenate(([True], s[1:] != s[:-1]))] if len(s) else s
    if len(uniq) <= max_bins:
        return _between(uniq[:-1], uniq[1:])
    counts = np.diff(np.flatnonzero(np.concatenate(([True], s[1:] != s[:-1], [True]))))
    cuts = _cuts(counts, max_bins)
    return _between(uniq[cuts], uniq[cuts + 1])


def _cuts(counts: I64, max_bins: int) -> I64:
    """Where to cut a sorted run of distinct values with these ``counts``
    into at most ``max_bins`` bins: the positions ``i`` whose cut falls
    between values ``i`` and ``i + 1``, ascending.

    Plain quantiles waste bins on skewed data with ties: a value that holds
    a tenth of the rows swallows 25 quantiles, which collapse into one edge.
    So every value of at least two bins' share of the rows (the least that
    makes quantiles collapse) gets a bin of its own, and the other bins are
    filled greedily from the low end: a bin closes once it
    holds the share of the light rows after the last light bin over the
    bins still free, or just before a heavy value. A closed bin holds at
    least its share, so the share shrinks towards the high end, and a long
    sparse tail (delays of many hours, a few rows each) keeps bins of its
    own instead of one bin from its start to the maximum: on such a tail
    the rows it would lump together are the ones whose squared errors
    weigh most.

    A value of between one and two shares is light. On a few hundred rows a
    share is under two, so were it heavy, every value that happens to occur
    twice would be cut out alone and the bins around it would follow those
    chance ties instead of the rows: breast cancer's held-out log-loss was
    1% worse over 30 splits, and hotel's and diamonds' RMSE 0.4% and 0.2%.

    The greedy scan runs cut by cut, each found by a binary search of the
    running counts, so a feature costs at most ``max_bins`` steps however
    many distinct values it has.
    """
    n = len(counts)
    heavy = counts >= HEAVY_SHARES * counts.sum() / max_bins
    free = max_bins - int(heavy.sum())
    # Rows up to and including each value, as floats (exact below 2**53):
    # searching an integer array for a float would convert it every time.
    cum = np.cumsum(counts).astype(np.float64)
    light_cum = np.cumsum(np.where(heavy, 0, counts))
    light = int(light_cum[-1])
    share = light / max(free, 1)
    # The first value at or after each position that is heavy or comes just
    # before a heavy value: where a bin must close whatever its rows. Found
    # once for every position, so each cut costs one search of the counts.
    stops = np.where(heavy | np.append(heavy[1:], False), np.arange(n), n)
    next_stop = np.minimum.accumulate(stops[::-1])[::-1]
    cuts: list[int] = []
    start, base = 0, 0.0  # the open bin's first value and the rows before it
    while start < n - 1 and len(cuts) < max_bins - 1:
        # The first value at which the open bin holds its share, or is
        # itself heavy, or comes just before a heavy value. (A bin holds at
        # least its first value, whatever the share.)
        full = max(start, int(cum.searchsorted(base + share, side="left")))
        cut = min(full, int(next_stop[start]))
        if cut >= n - 1:
            break
        cuts.append(cut)
        if not heavy[cut]:
            free -= 1
            share = (light - int(light_cum[cut])) / max(free, 1)
        start, base = cut + 1, float(cum[cut])
    return np.array(cuts, dtype=np.int64)


def category_counts(values: F64) -> tuple[F64, I64]:
    """The distinct categories among the non-missing ``values``, ascending,
    with how often each occurs."""
    uniq, counts = np.unique(values[~np.isnan(values)], return_counts=True)
    return uniq, counts.astype(np.int64)


def merge_category_counts(parts: list[tuple[F64, I64]]) -> tuple[F64, I64]:
    """The counts of the union of row shards from each shard's counts."""
    if len(parts) == 1:
        return parts[0]
    uniq, inverse = np.unique(np.concatenate([u for u, _ in parts]), return_inverse=True)
    counts = np.zeros(len(uniq), dtype=np.int64)
    np.add.at(counts, inverse, np.concatenate([c for _, c in parts]))
    return uniq, counts


def category_codes(uniq: F64, counts: I64, limit: int, min_rows: int = 1) -> tuple[I64, int]:
    """The code of each of a feature's sorted distinct categories, and the
    number of codes (at most ``limit``): a code of its own for each category
    of at least ``min_rows`` rows, as far as the limit allows, and one code
    shared by the rest."""
    rare = counts < min_rows
    if len(uniq) <= limit and not rare.any():
        return np.arange(len(uniq), dtype=np.int64), len(uniq)
    # Most frequent first; among equal counts the smaller value first.
    by_count = np.lexsort((uniq, -counts))
    own = min(limit - 1, int((~rare).sum()))
    codes = np.full(len(uniq), own, dtype=np.int64)
    keep = np.sort(by_count[:own])
    codes[keep] = np.arange(own)
    return codes, own + 1


def sample_rows(n_rows: int, rng: np.random.Generator, subsample: int = BIN_SUBSAMPLE) -> I64 | None:
    """The ascending rows whose values place the numeric edges; None for all."""
    return np.sort(rng.choice(n_rows, subsample, replace=False)) if n_rows > subsample else None


class Binner:
    """Learns the bins of a (n_rows, n_features) float64 matrix and maps
    matrices to training codes (``bin``) or to routing values (``encode``)."""

    def __init__(self, max_bins: int, categorical_mask: Bools, min_category_rows: int = 1) -> None:
        self.max_bins = max_bins
        self.categorical_mask = np.asarray(categorical_mask, dtype=np.bool_)
        #: Categories of fewer training rows share one code: a split could
        #: not place any of them on its own (``min_data_per_group``), but
        #: together they can go either way.
        self.min_category_rows = min_category_rows

    def fit(self, x: F64, rng: np.random.Generator, subsample: int = BIN_SUBSAMPLE) -> Binner:
        return self.fit_summaries(x, None, sample_rows(len(x), rng, subsample))

    def fit_summaries(self, sample: F64, counts: dict[int, tuple[F64, I64]] | None,
                      rows: I64 | None = None) -> Binner:
        """The bins from the rows that place the numeric edges (``rows`` of
        ``sample``, all of them when None; categorical columns are not read)
        and every categorical feature's ``category_counts`` over all rows
        (counted here from ``sample`` when None)."""
        n_features = sample.shape[1]
        numeric = np.flatnonzero(~self.categorical_mask).tolist()
        categorical = np.flatnonzero(self.categorical_mask).tolist()

        def edges_of(f: int) -> F64:
            # One column at a time: gathering the sample's rows of every
            # column at once would copy the whole sample first.
            col = sample[:, f] if rows is None else sample[rows, f]
            return numeric_edges(col[~np.isnan(col)], self.max_bins)

        # NumPy's sorts and passes release the interpreter lock, so the
        # columns go to as many threads as the kernels use.
        jobs: list[tuple[Callable[[int], Any], int]] = [(edges_of, f) for f in numeric]
        if counts is None:
            jobs += [(lambda f: category_counts(sample[:, f]), f) for f in categorical]
        threads = min(thread_count(), len(jobs))
        if threads > 1:
            with ThreadPoolExecutor(threads) as pool:
                done = list(pool.map(lambda job: job[0](job[1]), jobs))
        else:
            done = [job(f) for job, f in jobs]
        numeric_edges_of = dict(zip(numeric, done[: len(numeric)]))
        if counts is None:
            counts = dict(zip(categorical, done[len(numeric) :]))
        self.edges: list[F64] = []
        self.categories: list[F64] = []
        self.category_code: list[I64] = []
        self.n_bins_per_feature = np.zeros(n_features, dtype=np.int64)
        # A feature could use a code per category of enough rows, and one
        # for the rest.
        wanted = {f: int((c[1] >= self.min_category_rows).sum()) + 1 for f, c in counts.items()}
        limit = dict(zip(wanted, category_limits(list(wanted.values()), self.max_bins)))
        for f in range(n_features):
            if self.categorical_mask[f]:
                cats, freq = counts[f]
                codes, nb = category_codes(cats, freq, limit[f], self.min_category_rows)
                self.categories.append(cats)
                self.category_code.append(codes)
                self.edges.append(np.empty(0))
            else:
                edges = numeric_edges_of[f]
                nb = len(edges) + 1
                self.edges.append(edges)
                self.categories.append(np.empty(0))
                self.category_code.append(np.empty(0, dtype=np.int64))
            self.n_bins_per_feature[f] = nb
        self.n_bins_max = int(self.n_bins_per_feature.max(initial=0)) + 1
        return self

    def _codes(self, col: F64, f: int) -> F64:
        """A categorical column's codes as floats: NaN stays NaN, an unseen
        category becomes UNKNOWN_CATEGORY."""
        cats = self.categories[f]
        found = self._tables().get(f)
        if found is not None:
            # Whole-number categories (the usual case): a table indexed by
            # the value less the first, its last entry for anything not a
            # category.
            first, table = found
            pos = col - first
            whole = (pos >= 0) & (pos < len(table) - 1) & (col == np.floor(col))  # NaN fails
            out = table[np.where(whole, pos, len(table) - 1).astype(np.intp)]
        else:
            out = np.full(len(col), UNKNOWN_CATEGORY)
            if len(cats):
                at = np.minimum(np.searchsorted(cats, col), len(cats) - 1)
                known = cats[at] == col
                out[known] = self.category_code[f][at[known]]
        out[np.isnan(col)] = np.nan
        return out

    def _tables(self) -> dict[int, tuple[float, F64]]:
        """Per categorical feature whose categories are whole numbers over a
        span not much wider than their number, the first category and the
        codes indexed by category less the first, then UNKNOWN_CATEGORY;
        built once."""
        tables = self.__dict__.get("_table")
        if tables is None:
            tables = {}
            for f in np.flatnonzero(self.categorical_mask):
                cats = self.categories[f]
                # Sized by the categories, not by their values: a few large
                # codes (from a model file, say) must not cost a table of
                # 2**16 entries per feature.
                if (len(cats) and cats[-1] - cats[0] < TABLE_SLACK * (len(cats) + 1)
                        and (cats == np.floor(cats)).all()):
                    table = np.full(int(cats[-1] - cats[0]) + 2, UNKNOWN_CATEGORY)
                    table[(cats - cats[0]).astype(np.intp)] = self.category_code[f]
                    tables[int(f)] = (float(cats[0]), table)
            self.__dict__["_table"] = tables
        return tables

    def bin(self, x: F64, be: Backend) -> U16:
        """Feature-major uint16 codes of rows whose categories were all seen
        at fit (the training rows)."""
        e, c = _ragged("edges", self.edges), _ragged("categories", self.categories)
        codes = _ragged("category_code", self.category_code)["category_code.values"].astype(np.int64)
        return be.bin_columns(np.ascontiguousarray(x, dtype=np.float64), e["edges.offsets"], e["edges.values"],
                              self.categorical_mask, c["categories.values"], c["categories.offsets"], codes,
                              self.n_bins_per_feature)

    def encode(self, x: F64) -> F64:
        """The matrix that flat trees route: numeric columns as they are,
        categorical ones as codes. Returns ``x`` itself when there is no
        categorical feature."""
        if not self.categorical_mask.any():
            return x
        out = np.array(x, dtype=np.float64, order="C")
        if len(x) <= SMALL_ENCODE_ROWS:
            # A few rows (one-row prediction): dictionary lookups cost less
            # than the array operations' set-up. A dict finds -0.0 as 0.0,
            # as the sorted search's equality test does.
            for col, lookup in self._lookups().items():
                for i in range(len(out)):
                    v = out[i, col]
                    if v == v:
                        out[i, col] = lookup.get(v, UNKNOWN_CATEGORY)
            return out
        for f in np.flatnonzero(self.categorical_mask):
            out[:, f] = self._codes(x[:, f], int(f))
        return out

    def _lookups(self) -> dict[int, dict[float, float]]:
        """Per categorical feature, its code of every category, built once."""
        lookups = self.__dict__.get("_lookup")
        if lookups is None:
            lookups = {int(f): dict(zip(self.categories[f].tolist(), self.category_code[f].astype(float).tolist()))
                       for f in np.flatnonzero(self.categorical_mask)}
            self.__dict__["_lookup"] = lookups
        return lookups

    def __getstate__(self) -> dict:
        # Lookups are caches of the categories, rebuilt on demand.
        return {k: v for k, v in self.__dict__.items() if k not in ("_lookup", "_table")}

    def state(self) -> dict[str, np.ndarray]:
        """The arrays that fully describe the bins, for model files."""
        return {"max_bins": np.array(self.max_bins), "categorical_mask": self.categorical_mask,
                "n_bins_per_feature": self.n_bins_per_feature,
                **_ragged("edges", self.edges), **_ragged("categories", self.categories),
                **_ragged("category_code", self.category_code)}

    @classmethod
    def from_state(cls, arrays: dict[str, np.ndarray]) -> Binner:
        self = cls(int(arrays["max_bins"]), arrays["categorical_mask"])
        self.n_bins_per_feature = arrays["n_bins_per_feature"]
        self.edges = _unragged("edges", arrays)
        self.categories = _unragged("categories", arrays)
        self.category_code = _unragged("category_code", arrays)
        self.n_bins_max = int(self.n_bins_per_feature.max(initial=0)) + 1
        return self


def _ragged(name: str, parts: list[np.ndarray]) -> dict[str, np.ndarray]:
    offsets = np.concatenate(([0], np.cumsum([len(p) for p in parts]))).astype(np.int64)
    dtype = parts[0].dtype if parts else np.float64
    return {f"{name}.offsets": offsets, f"{name}.values": np.concatenate(parts).astype(dtype) if parts else
            np.empty(0, dtype)}


def _unragged(name: str, arrays: dict[str, np.ndarray]) -> list[np.ndarray]:
    """The parts of a ragged table, as views (its offsets already checked)."""
    offsets, values = arrays[f"{name}.offsets"].tolist(), arrays[f"{name}.values"]
    return [values[a:b] for a, b in zip(offsets[:-1], offsets[1:])]
