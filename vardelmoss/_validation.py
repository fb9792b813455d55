"""Input checks and conversion, done before any kernel runs.

Every matrix a user passes becomes a C-contiguous float64 matrix of
"identities": numeric columns keep their values (NaN is missing, infinities
are refused), categorical columns hold either their raw numeric value or,
for columns of labels (pandas ``category``, strings), the label's position
among the labels seen at fit. Unseen labels become -1, a category no tree
knows. pandas is used only when the input is a pandas object.
"""

from __future__ import annotations

import numbers
import warnings
from collections.abc import Sequence
from typing import Any

import numpy as np

from ._backend import F64, Bools


def _is_dataframe(x: Any) -> bool:
    return type(x).__module__.split(".")[0] == "pandas" and hasattr(x, "columns") and hasattr(x, "dtypes")


def _refuse_sparse(x: Any, name: str) -> None:
    if type(x).__module__.startswith("scipy.sparse") or hasattr(x, "tocsr"):
        raise TypeError(f"{name} is a sparse matrix, which is not supported; pass a dense array "
                        f"(for example {name}.toarray())")


def _to_float(a: Any, name: str) -> F64:
    """A NumPy array of real numbers as float64."""
    arr = np.asarray(a)
    if arr.dtype.kind == "c":
        raise ValueError(f"Complex data not supported: {name} has dtype {arr.dtype}")
    if arr.dtype.kind not in "biuf":
        try:
            arr = arr.astype(np.float64)
        except (TypeError, ValueError) as exc:
            # Keep NumPy's error type: a TypeError (a dict, a None) is what scikit-learn raises there too.
            raise type(exc)(f"{name} must hold real numbers; could not convert dtype {arr.dtype} to float: "
                            f"{exc}") from exc
    return arr.astype(np.float64, copy=False)


def check_shape(x: np.ndarray, name: str) -> None:
    if x.ndim != 2:
        raise ValueError(f"Expected a 2D array for {name}, got an array of shape {x.shape} instead. Reshape your "
                         "data with .reshape(-1, 1) for a single feature or .reshape(1, -1) for a single sample.")
    if x.shape[0] == 0:
        raise ValueError(f"Found array with 0 sample(s) (shape={x.shape}) while a minimum of 1 is required "
                         f"for {name}.")
    if x.shape[1] == 0:
        raise ValueError(f"Found array with 0 feature(s) (shape={x.shape}) while a minimum of 1 is required "
                         f"for {name}.")


def check_finite_or_nan(x: F64, name: str) -> None:
    if np.isinf(x).any():
        raise ValueError(f"Input {name} contains infinity; only NaN marks a missing value.")


class ColumnPlan:
    """What fit learnt about the columns: names, which are categorical, and
    the labels of label-encoded columns. It converts any later matrix the
    same way."""

    def __init__(self, n_features: int, names: list[str] | None, categorical: Bools,
                 labels: dict[int, list[Any]]) -> None:
        self.n_features = n_features
        self.names = names
        self.categorical = categorical
        self.labels = labels

    @classmethod
    def learn(cls, x: Any, categorical_features: Any) -> ColumnPlan:
        _refuse_sparse(x, "X")
        if _is_dataframe(x):
            names = [str(c) for c in x.columns] if all(isinstance(c, str) for c in x.columns) else None
            dtypes = list(x.dtypes)
            n = len(dtypes)
            from_dtype = np.array([str(d) == "category" for d in dtypes], dtype=np.bool_)
            mask = resolve_categorical(categorical_features, n, names, from_dtype)
            labels: dict[int, list[Any]] = {}
            for f, d in enumerate(dtypes):
                if not mask[f] or d.kind in "biuf":
                    continue
                col = x.iloc[:, f]
                if str(d) == "category":
                    labels[f] = list(col.cat.categories)
                else:
                    uniq = list(col.dropna().unique())
                    try:
                        uniq.sort()
                    except TypeError:
                        uniq.sort(key=repr)
                    labels[f] = uniq
            return cls(n, names, mask, labels)
        arr = np.asarray(x) if not isinstance(x, np.ndarray) else x
        n = arr.shape[1] if arr.ndim == 2 else 0
        mask = resolve_categorical(categorical_features, n, None, np.zeros(n, dtype=np.bool_)) if n else \
            np.zeros(0, dtype=np.bool_)
        return cls(n, None, mask, {})

    def transform(self, x: Any, name: str = "X", *, fitting: bool = False, owner: str = "this estimator") -> F64:
        """The float64 identity matrix of ``x``; fails before any kernel runs
        on anything it cannot take. ``owner`` names the estimator in errors."""
        _refuse_sparse(x, name)
        if _is_dataframe(x):
            out = self._from_frame(x, name, fitting, owner)
        else:
            arr = np.asarray(x)
            if arr.ndim == 2 and self.labels and arr.dtype.kind not in "biufc":
                out = self._from_object_array(arr)
            else:
                out = _to_float(arr, name)
            check_shape(out, name)
            if self.names is not None and not fitting:
                warnings.warn(f"{name} does not have valid feature names, but this estimator was fitted with "
                              "feature names", UserWarning, stacklevel=4)
        check_shape(out, name)
        if out.shape[1] != self.n_features:
            raise ValueError(f"{name} has {out.shape[1]} features, but {owner} is expecting "
                             f"{self.n_features} features as input.")
        check_finite_or_nan(out, name)
        # The kernels read only aligned memory; a view at an odd byte
        # offset (inside a message buffer, say) is copied.
        return np.require(out, np.float64, ["C_CONTIGUOUS", "ALIGNED"])

    def _from_frame(self, x: Any, name: str, fitting: bool, owner: str) -> F64:
        cols = list(x.columns)
        if not fitting:
            names = [str(c) for c in cols] if all(isinstance(c, str) for c in cols) else None
            if self.names is None and names is not None:
                warnings.warn(f"{name} has feature names, but this estimator was fitted without feature names",
                              UserWarning, stacklevel=4)
            elif self.names is not None and names != self.names:
                raise ValueError(f"The feature names of {name} should match those that were passed during fit; "
                                 f"expected {self.names}, got {names}")
        if len(cols) != self.n_features:
            raise ValueError(f"{name} has {len(cols)} features, but {owner} is expecting "
                             f"{self.n_features} features as input.")
        out = np.empty((len(x), len(cols)), dtype=np.float64)
        for f in range(len(cols)):
            col = x.iloc[:, f]
            if f in self.labels:
                out[:, f] = _label_positions(col, self.labels[f])
                continue
            try:
                out[:, f] = _to_float(col.to_numpy(dtype=np.float64, na_value=np.nan)
                                      if col.dtype.kind not in "biuf" else col.to_numpy(), f"{name} column {f}")
            except (TypeError, ValueError) as exc:
                raise ValueError(f"{name} column {cols[f]!r} is not numeric (dtype {col.dtype}); mark it in "
                                 "categorical_features or convert it") from exc
        return out

    def _from_object_array(self, arr: np.ndarray) -> F64:
        out = np.empty(arr.shape, dtype=np.float64)
        for f in range(arr.shape[1]):
            if f in self.labels:
                out[:, f] = _label_positions(arr[:, f], self.labels[f])
            else:
                out[:, f] = _to_float(arr[:, f], f"X column {f}")
        return out


def _label_positions(values: Any, labels: list[Any]) -> F64:
    index = {label: i for i, label in enumerate(labels)}
    out = np.empty(len(values), dtype=np.float64)
    for i, v in enumerate(values.tolist() if hasattr(values, "tolist") else list(values)):
        if v is None or (isinstance(v, float) and v != v):
            out[i] = np.nan
        else:
            try:
                out[i] = index.get(v, -1.0)
            except TypeError:  # an unhashable value is no known label
                out[i] = -1.0
    return out


def resolve_categorical(selection: Any, n_features: int, names: list[str] | None, from_dtype: Bools) -> Bools:
    """``categorical_features`` as a boolean mask over the columns."""
    if selection is None:
        return np.zeros(n_features, dtype=np.bool_)
    if isinstance(selection, str):
        if selection == "from_dtype":
            return from_dtype.copy()
        selection = [selection]
    values = np.asarray(selection)
    if values.ndim != 1:
        raise ValueError("categorical_features must be None, 'from_dtype', a boolean mask, indices or names; "
                         f"got an array of shape {values.shape}")
    mask = np.zeros(n_features, dtype=np.bool_)
    if values.dtype.kind == "b":
        if len(values) != n_features:
            raise ValueError(f"categorical_features as a boolean mask must have {n_features} entries, one per "
                             f"feature; got {len(values)}")
        return values.copy()
    if values.dtype.kind in "iu":
        bad = [int(v) for v in values if not -n_features <= int(v) < n_features]
        if bad:
            raise ValueError(f"categorical_features holds indices outside 0 .. {n_features - 1}: {bad}")
        mask[values] = True
        return mask
    if values.dtype.kind in "UO" and all(isinstance(v, str) for v in values):
        if names is None:
            raise ValueError("categorical_features names columns, but X has no feature names; pass a pandas "
                             "DataFrame or give indices")
        unknown = [v for v in values if v not in names]
        if unknown:
            raise ValueError(f"categorical_features names columns that X does not have: {unknown}")
        mask[[names.index(v) for v in values]] = True
        return mask
    if len(values) == 0:
        return mask
    raise ValueError(f"categorical_features must be None, 'from_dtype', a boolean mask, indices or names; got "
                     f"{selection!r}")


#: Integer parameters reach the kernels as int64.
INT64_MAX = int(np.iinfo(np.int64).max)


def check_int(value: Any, name: str, low: int, high: int = INT64_MAX, allow_none: bool = False) -> None:
    if value is None and allow_none:
        return
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not low <= int(value) <= high:
        bound = f"an int in [{low}, {high}]" if high != INT64_MAX else f"an int >= {low} (below 2**63)"
        raise ValueError(f"{name} must be {bound}{' or None' if allow_none else ''}; got {value!r}")


def check_real(value: Any, name: str, low: float, high: float = np.inf, low_open: bool = False,
               high_open: bool = False) -> None:
    # An unbounded range still refuses infinity.
    ok = isinstance(value, numbers.Real) and not isinstance(value, bool) and \
        (high != np.inf or bool(np.isfinite(float(value))))
    if ok:
        v = float(value)
        ok = (v > low if low_open else v >= low) and (v < high if high_open else v <= high)
    if not ok:
        lo, hi = "(" if low_open else "[", ")" if high_open else "]"
        raise ValueError(f"{name} must be a real number in {lo}{low}, {high}{hi}; got {value!r}")


def check_sample_weight(sample_weight: Any, n_rows: int, shard: bool = False) -> F64 | None:
    """Checked weights; a ``shard`` of the rows may weigh nothing at all (the
    whole data may not, which its caller checks)."""
    if sample_weight is None:
        return None
    w = _to_float(sample_weight, "sample_weight")
    if w.ndim == 0:  # one number weighs every row alike
        w = np.full(n_rows, w)
    elif w.ndim != 1 or len(w) != n_rows:
        raise ValueError(f"sample_weight.shape == {w.shape}, expected ({n_rows},)")
    if not np.isfinite(w).all():
        raise ValueError("sample_weight contains NaN or infinity")
    if (w < 0).any():
        raise ValueError("sample_weight must be non-negative; negative values found")
    if not shard and not (w > 0).any():
        raise ValueError("sample_weight must have a positive sum; all weights are zero")
    return np.ascontiguousarray(w)


def resolve_interactions(cst: Any, n_features: int) -> tuple[frozenset[int], ...] | None:
    """The interaction groups of ``interaction_cst`` (scikit-learn's
    conventions): None, "pairwise", "no_interactions", or groups of column
    indices; the columns no group names form one more group."""
    if cst is None:
        return None
    if isinstance(cst, str):
        if cst == "pairwise":
            return tuple(frozenset((i, j)) for i in range(n_features) for j in range(i + 1, n_features)) or \
                (frozenset(range(n_features)),)
        if cst == "no_interactions":
            return tuple(frozenset((i,)) for i in range(n_features))
        raise ValueError(f"interaction_cst must be None, 'pairwise', 'no_interactions' or groups of column "
                         f"indices; got {cst!r:.100}")
    try:
        groups = [list(g) for g in cst]
    except TypeError as exc:
        raise ValueError(f"interaction_cst must be None, 'pairwise', 'no_interactions' or groups of column "
                         f"indices; got {cst!r:.100}") from exc
    out = []
    for g in groups:
        if not all(isinstance(i, (int, np.integer)) and not isinstance(i, bool) and 0 <= i < n_features for i in g):
            raise ValueError(f"interaction_cst: every group must hold column indices in [0, {n_features}); got "
                             f"{g!r:.100}")
        out.append(frozenset(int(i) for i in g))
    rest = frozenset(range(n_features)) - frozenset().union(*out)
    return tuple(out) + ((rest,) if rest else ())


def resolve_monotonic(cst: Any, n_features: int, names: Sequence[str] | None, categorical: Bools | None,
                      multiclass: bool) -> tuple[int, ...] | None:
    """The constraint of every column under ``monotonic_cst`` (scikit-learn's
    conventions): None, -1/0/+1 per column by position, or a dict from
    column name to -1/0/+1 (other columns 0). None where no column is
    constrained. ``categorical`` None: the columns' kinds are not known."""
    if cst is None:
        return None
    if isinstance(cst, dict):
        if names is None:
            raise ValueError("monotonic_cst is a dict of column names, but X has no column names; pass one "
                             "constraint per column instead")
        unknown = sorted(str(k) for k in cst if k not in names)
        if unknown:
            raise ValueError(f"monotonic_cst names columns that X does not have: {unknown!r:.200}")
        index = {name: i for i, name in enumerate(names)}
        values = [0] * len(names)
        for name, sign in cst.items():
            values[index[name]] = sign
    else:
        if isinstance(cst, str):
            raise ValueError(f"monotonic_cst must be None, a sequence of -1/0/1 or a dict; got {cst!r:.100}")
        try:
            one_dimensional = np.ndim(cst) == 1
        except (TypeError, ValueError):  # a ragged sequence
            one_dimensional = False
        if not one_dimensional:
            raise ValueError(f"monotonic_cst must be None, a sequence of -1/0/1 or a dict; got {cst!r:.100}")
        values = list(np.asarray(cst, dtype=object))
        if len(values) != n_features:
            raise ValueError(f"monotonic_cst has {len(values)} entries; X has {n_features} columns")
    bad = [v for v in values if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, np.integer))
           or v not in (-1, 0, 1)]
    if bad:
        raise ValueError(f"monotonic_cst must hold only -1, 0 and 1; got {bad[0]!r:.40}")
    signs = tuple(int(v) for v in values)
    if not any(signs):
        return None
    constrained = np.flatnonzero(np.array(signs) != 0)
    if categorical is not None and categorical[constrained].any():
        raise ValueError(f"monotonic_cst: categorical columns cannot be constrained; got a constraint on "
                         f"{constrained[categorical[constrained]].tolist()!r:.100}")
    if multiclass:
        raise ValueError("monotonic_cst is not supported for multiclass classification")
    return signs
