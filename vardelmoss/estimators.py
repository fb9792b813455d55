"""scikit-learn-style estimators: ``VardelmossRegressor`` and
``VardelmossClassifier``.

One base class prepares the data and hands it to the boosting loop
(``boosting.boost``); the two estimators differ in their loss and in how raw
scores become predictions. As in scikit-learn,
``__init__`` only stores the parameters, ``fit`` validates them and the data
before any kernel runs, and everything learnt ends in an underscore.
scikit-learn itself is optional: the estimators are its ``BaseEstimator``
and mixins when it is installed, and stand-ins otherwise (``_compat``).
"""

from __future__ import annotations

import dataclasses
import numbers
import warnings
from collections.abc import Iterator
from typing import Any

import numpy as np

from ._backend import BACKENDS, F64, I64, Backend
from ._compat import BaseEstimator, ClassifierMixin, RegressorMixin
from ._shard import Source, reweighted, split_validation, start_model, summaries, validation_positions
from ._validation import (ColumnPlan, check_int, check_real, check_sample_weight, resolve_categorical,
                          resolve_interactions, resolve_monotonic)
from .binning import sample_rows
from .boosting import BoostOptions, LocalRows, ValidationRows, boost
from .losses import BinaryLogistic, Gamma, Huber, Loss, MulticlassSoftmax, Poisson, Quantile, SquaredError, Tweedie
from .model import Model


def _seed_sequence(random_state: Any) -> np.random.SeedSequence:
    if random_state is None:
        return np.random.SeedSequence()
    if isinstance(random_state, np.random.Generator):
        return np.random.SeedSequence(int(random_state.integers(2**63)))
    if isinstance(random_state, np.random.RandomState):
        return np.random.SeedSequence(int(random_state.randint(2**31)))
    if isinstance(random_state, (int, np.integer)) and not isinstance(random_state, bool) and random_state >= 0:
        return np.random.SeedSequence(int(random_state))
    raise ValueError(f"random_state must be None, a non-negative int, a numpy Generator or RandomState; "
                     f"got {random_state!r}")


class BaseVardelmoss(BaseEstimator):
    """What both estimators share (not for direct use): parameters, the
    preparation of the data for the boosting loop, prediction."""

    _loss_choices: tuple[str, ...] = ()
    # Set by fit.
    n_iter_: int
    _plan: ColumnPlan
    _model: Model

    def __init__(self, *, loss: str, learning_rate: float = 0.1, max_iter: int = 100,
                 max_leaf_nodes: int | None = 31, max_depth: int | None = None, min_samples_leaf: int = 20,
                 l2_regularization: float = 0.0, min_child_weight: float = 1e-3, max_bins: int = 255,
                 categorical_features: Any = "from_dtype",
                 cat_smooth: float = 10.0, min_data_per_group: int = 5, max_cat_threshold: int = 1024,
                 cat_penalty: float = 0.75,
                 linear_features: Any = None, linear_l2: float = 3.0, linear_split_bins: int = 64,
                 subsample: float = 1.0,
                 colsample_bytree: float = 1.0, early_stopping: str | bool = "auto",
                 validation_fraction: float | None = 0.1, n_iter_no_change: int = 10, tol: float = 1e-7,
                 random_state: Any = None, verbose: int = 0, backend: str = "native",
                 warm_start: bool = False, interaction_cst: Any = None, monotonic_cst: Any = None) -> None:
        self.loss = loss
        self.learning_rate = learning_rate
        self.max_iter = max_iter
        self.max_leaf_nodes = max_leaf_nodes
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.l2_regularization = l2_regularization
        self.min_child_weight = min_child_weight
        self.max_bins = max_bins
        self.categorical_features = categorical_features
        self.cat_smooth = cat_smooth
        self.min_data_per_group = min_data_per_group
        self.max_cat_threshold = max_cat_threshold
        self.cat_penalty = cat_penalty
        self.linear_features = linear_features
        self.linear_l2 = linear_l2
        self.linear_split_bins = linear_split_bins
        self.subsample = subsample
        self.colsample_bytree = colsample_bytree
        self.early_stopping = early_stopping
        self.validation_fraction = validation_fraction
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.random_state = random_state
        self.verbose = verbose
        self.backend = backend
        self.warm_start = warm_start
        self.interaction_cst = interaction_cst
        self.monotonic_cst = monotonic_cst

    # -- scikit-learn's protocol ----------------------------------------------
    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "_model")

    def __sklearn_tags__(self) -> Any:
        from sklearn.utils import ClassifierTags, InputTags, RegressorTags, Tags, TargetTags

        classifier = isinstance(self, VardelmossClassifier)
        return Tags(estimator_type="classifier" if classifier else "regressor",
                    target_tags=TargetTags(required=True),
                    classifier_tags=ClassifierTags() if classifier else None,
                    regressor_tags=None if classifier else RegressorTags(),
                    input_tags=InputTags(allow_nan=True, categorical=True, string=False))

    # -- parameters ----------------------------------------------------------
    def _check_params(self) -> None:
        # Strings are tested by type first: `array in tuple` would raise an unrelated error.
        if not (isinstance(self.loss, str) and self.loss in self._loss_choices):
            raise ValueError(f"loss must be one of {self._loss_choices}; got {self.loss!r}")
        check_real(self.learning_rate, "learning_rate", 0.0, low_open=True)
        check_int(self.max_iter, "max_iter", 1)
        check_int(self.max_leaf_nodes, "max_leaf_nodes", 2, allow_none=True)
        check_int(self.max_depth, "max_depth", 1, allow_none=True)
        check_int(self.min_samples_leaf, "min_samples_leaf", 1)
        check_real(self.l2_regularization, "l2_regularization", 0.0)
        check_real(self.min_child_weight, "min_child_weight", 0.0)
        check_int(self.max_bins, "max_bins", 2, 255)
        check_real(self.cat_smooth, "cat_smooth", 0.0, low_open=True)
        check_int(self.min_data_per_group, "min_data_per_group", 1)
        check_int(self.max_cat_threshold, "max_cat_threshold", 1)
        check_real(self.cat_penalty, "cat_penalty", 0.0)
        check_real(self.linear_l2, "linear_l2", 0.0)
        check_int(self.linear_split_bins, "linear_split_bins", 0, 255)
        check_real(self.subsample, "subsample", 0.0, 1.0, low_open=True)
        check_real(self.colsample_bytree, "colsample_bytree", 0.0, 1.0, low_open=True)
        # A NumPy bool (from a grid, say) is a boolean; 1 or 0 is not, as in scikit-learn.
        if not (self.early_stopping == "auto" if isinstance(self.early_stopping, str)
                else isinstance(self.early_stopping, (bool, np.bool_))):
            raise ValueError(f"early_stopping must be 'auto', True or False; got {self.early_stopping!r}")
        if self.validation_fraction is not None:
            check_real(self.validation_fraction, "validation_fraction", 0.0, 1.0, low_open=True, high_open=True)
        check_int(self.n_iter_no_change, "n_iter_no_change", 1)
        check_real(self.tol, "tol", 0.0)
        if not isinstance(self.verbose, (bool, np.bool_)):
            check_int(self.verbose, "verbose", 0)
        if not isinstance(self.warm_start, (bool, np.bool_)):
            raise ValueError(f"warm_start must be True or False; got {self.warm_start!r}")
        if not (isinstance(self.backend, str) and self.backend in BACKENDS):
            raise ValueError(f"backend must be one of {BACKENDS}; got {self.backend!r}")
        if self.max_leaf_nodes is None and self.max_depth is None:
            raise ValueError("max_leaf_nodes and max_depth cannot both be None: trees would grow until every "
                             "leaf is smaller than 2 * min_samples_leaf")

    def _linear_columns(self, plan: ColumnPlan) -> I64:
        if self.linear_features is None:
            return np.empty(0, dtype=np.int64)
        try:
            mask = resolve_categorical(self.linear_features, plan.n_features, plan.names,
                                       np.zeros(plan.n_features, dtype=np.bool_))
        except ValueError as exc:
            raise ValueError(str(exc).replace("categorical_features", "linear_features")) from exc
        if (mask & plan.categorical).any():
            raise ValueError(f"linear_features must be numeric columns; {np.flatnonzero(mask & plan.categorical)} "
                             "are categorical")
        return np.flatnonzero(mask).astype(np.int64)

    def _monotonic(self, plan: ColumnPlan) -> tuple[int, ...] | None:
        return resolve_monotonic(self.monotonic_cst, plan.n_features, plan.names, plan.categorical,
                                 len(getattr(self, "classes_", ())) > 2)

    # -- the target, per estimator -------------------------------------------
    def _encode_y(self, y: Any, n_rows: int, validation: bool = False, name: str | None = None) -> F64:
        raise NotImplementedError

    def _make_loss(self) -> Loss:
        raise NotImplementedError

    # -- fit --------------------------------------------------------------------
    def fit(self, X: Any, y: Any, sample_weight: Any = None, *, X_val: Any = None, y_val: Any = None,
            sample_weight_val: Any = None) -> BaseVardelmoss:
        """Fit the model. ``X_val``/``y_val`` give an explicit validation set
        (its loss is tracked, and drives early stopping when that is on)."""
        self._check_params()
        warm = self._warm_start()
        if warm is None:
            for attr in [a for a in vars(self) if a.endswith("_") and not a.startswith("__")] + ["_model"]:
                self.__dict__.pop(attr, None)
        elif self.max_iter == self.n_iter_:
            return self
        if y is None:
            raise ValueError("requires y to be passed, but the target y is None")
        plan = ColumnPlan.learn(X, self.categorical_features) if warm is None else self._plan
        try:
            x = plan.transform(X, fitting=True, owner=type(self).__name__)
        except ValueError as exc:
            raise ValueError(f"warm_start=True: {exc}") if warm is not None else exc
        yy = self._encode_y(y, x.shape[0])
        if warm is not None and warm.classes is not None and not np.array_equal(warm.classes, vars(self)["classes_"]):
            self.__dict__["classes_"] = warm.classes
            raise ValueError("warm_start=True needs the classes of the first fit; y holds others")
        self._make_loss().check_target(yy, "y")
        w = check_sample_weight(sample_weight, x.shape[0])
        factors = self._class_factors(np.bincount(yy.astype(np.int64))) \
            if isinstance(self, VardelmossClassifier) else None
        if factors is not None:
            w = reweighted(Source(x, yy, w), factors).w
        linear_features = self._linear_columns(plan)
        seeds = _seed_sequence(self.random_state).spawn(3)
        rng_split, rng_bins, rng_trees = (np.random.default_rng(s) for s in seeds)
        if warm is not None:
            if not np.array_equal(linear_features, warm.model.linear_features):
                raise ValueError("warm_start=True needs the linear_features of the first fit")
            rng_trees = warm.rng or rng_trees

        if (X_val is None) != (y_val is None):
            raise ValueError("X_val and y_val must be given together")
        explicit_val = X_val is not None
        xv: F64 | None
        yv: F64 | None
        wv: F64 | None
        opts = BoostOptions.of(self, x.shape[0], explicit_val, resolve_interactions(self.interaction_cst,
                                                                                  plan.n_features),
                               self._monotonic(plan))
        if explicit_val:
            xv = plan.transform(X_val, "X_val", owner=type(self).__name__)
            yv = self._encode_y(y_val, xv.shape[0], validation=True)
            self._make_loss().check_target(yv, "y_val")
            wv = check_sample_weight(sample_weight_val, xv.shape[0])
            if factors is not None:
                wv = reweighted(Source(xv, yv, wv), factors).w
        elif opts.early_stopping and self.validation_fraction is not None:
            classifier = isinstance(self, VardelmossClassifier)
            counts = np.bincount(yy.astype(np.int64)) if classifier else np.array([len(yy)])
            picked = validation_positions(counts[None, :], self.validation_fraction, rng_split, classifier)[0]
            train, val = split_validation(Source(x, yy, w), picked, classifier)
            if not train.n_rows or not val.n_rows:
                raise ValueError(f"validation_fraction={self.validation_fraction} leaves no rows for training or "
                                 f"for validation out of {len(yy)}")
            x, yy, w, xv, yv, wv = train.x, train.y, train.w, val.x, val.y, val.w
            if w is not None and not (w > 0).any():
                raise ValueError("sample_weight of the training part is all zero after the validation split")
        else:
            xv = yv = wv = None

        self._plan = plan
        self.n_features_in_ = plan.n_features
        if plan.names is not None:
            self.feature_names_in_ = np.array(plan.names, dtype=object)
        loss = self._make_loss()
        if warm is None:
            # One machine is a single shard: the same summaries give the same model.
            summary = summaries(Source(x, yy, w), sample_rows(len(x), rng_bins), plan.categorical, linear_features,
                                loss)
            model = start_model([summary], self.max_bins, self.min_data_per_group, plan.categorical, linear_features, loss)
        else:
            model, opts = warm.model, dataclasses.replace(opts, max_iter=self.max_iter - self.n_iter_)
        be = Backend(self.backend)
        validation = None if xv is None or yv is None else ValidationRows(be, loss, model, xv, yv, wv)
        rows = LocalRows(be, loss, model, x, yy, w, validation, keep_routed=self.subsample < 1.0)
        first = len(model.trees)
        try:
            history = boost(opts, loss, model, rows, be, rng_trees)
        except BaseException:
            assert isinstance(model.trees, list)
            del model.trees[first:]  # a warm start that fails leaves the fitted model as it was
            raise
        self._model, self._rng_trees, self._fitted_loss = model, rng_trees, self._loss_key()
        self.n_iter_ = len(model.trees)
        self.train_score_ = np.concatenate((warm.history[0] if warm else [], history[0]))
        self.validation_score_ = np.concatenate((warm.history[1] if warm else [], history[1]))
        self.phase_times_ = dict(be.times)
        return self

    def _loss_key(self) -> tuple[Any, ...]:
        return (self.loss, *(getattr(self, name, None) for name in ("power", "quantile", "alpha")))

    def _warm_start(self) -> _Warm | None:
        """What a warm start continues from: None unless ``warm_start`` is
        on and the estimator is fitted; refuses what it cannot continue."""
        if not self.warm_start or not hasattr(self, "_model"):
            return None
        if self.max_iter < self.n_iter_:
            raise ValueError(f"warm_start=True needs max_iter >= n_iter_={self.n_iter_}; got max_iter={self.max_iter}")
        if getattr(self, "_fitted_loss", self._loss_key()) != self._loss_key():
            raise ValueError(f"warm_start=True needs the loss of the first fit, {self._fitted_loss!r}; got "
                             f"{self._loss_key()!r}")
        model = self._model
        if not isinstance(model.trees, list):  # a loaded model's flat tables
            model.trees = list(model.trees)
        return _Warm(model, getattr(self, "_rng_trees", None), (self.train_score_, self.validation_score_),
                     getattr(self, "classes_", None))

    # -- prediction -------------------------------------------------------------
    def _check_fitted(self) -> None:
        if not hasattr(self, "_model"):
            raise _not_fitted(self)

    def _raw(self, X: Any, n_rounds: int | None = None) -> F64:
        self._check_fitted()
        x = self._plan.transform(X, owner=type(self).__name__)
        return self._model.raw(Backend(self.backend), x, n_rounds)

    def _staged_raw(self, X: Any) -> Iterator[F64]:
        self._check_fitted()
        x = self._plan.transform(X, owner=type(self).__name__)
        yield from self._model.staged_raw(Backend(self.backend), x)

    def predict_contributions(self, X: Any) -> F64:
        """Each feature's contribution to every row's raw score (exact
        path-dependent TreeSHAP), then the expected value in the last column:
        shape (n_rows, n_features + 1), or (n_rows, n_classes,
        n_features + 1) for a multiclass model, each row summing to its raw
        score (``decision_function``, or ``predict(X, raw_score=True)``) to
        rounding. With linear leaves, what a leaf outputs beyond its value
        at its training rows' mean Z goes to the features its weights read
        (see ``vardelmoss.explain``); the expected value is the mean raw
        score of the training rows."""
        self._check_fitted()
        from .explain import contributions

        return contributions(self, X)

    def predict_interactions(self, X: Any) -> F64:
        """Exact path-dependent TreeSHAP interaction values of every row's
        raw score: shape (n_rows, n_features + 1, n_features + 1), or
        (n_rows, n_classes, ...) for a multiclass model. Entry [i, j] (i !=
        j) is half the interaction of features i and j, [i, i] feature i's
        main effect, [-1, -1] the expected value; row i adds up to feature
        i's contribution, the whole matrix to the raw score (to rounding).
        Constant leaves only: a model with linear leaves raises ValueError."""
        self._check_fitted()
        from .explain import interactions

        return interactions(self, X)

    def trees_to_dataframe(self) -> Any:
        """One row per node of every tree (pandas needed): its tree, round
        and output (the class of a multiclass model), node, parent and
        children (-1 for none), depth, the split's feature (name and
        column index), ``threshold`` (a row goes left when its value is at
        most it) or the ``categories`` that go left, where missing values go,
        the split's gain, the node's training rows (``count``), and a leaf's
        ``value`` and, for a linear leaf, its ``weights``, ``z_min`` and
        ``z_max`` by feature name. Leaf values are as the trees add them:
        scaled by the learning rate."""
        self._check_fitted()
        from .inspection import trees_to_dataframe

        return trees_to_dataframe(self)

    def dump_model(self) -> dict[str, Any]:
        """The model as JSON-able plain data: the features, the baseline
        (the first raw score of every output) and every tree as a list of
        nodes with the fields of ``trees_to_dataframe``; enough to predict
        raw scores without this library (the module ``vardelmoss.inspection``
        says how)."""
        self._check_fitted()
        from .inspection import dump_model

        return dump_model(self)

    @property
    def feature_importances_(self) -> F64:
        """Total gain of the splits on each feature, plus what linear leaves'
        models gain through it, normalised to sum to 1."""
        self._check_fitted()
        total = self._model.feature_importances(self.n_features_in_)
        return total / total.sum() if total.sum() > 0 else total

    def feature_importance(self, importance_type: str = "split") -> F64:
        """Per feature, the number of splits on it ("split", as LightGBM
        counts) or their total gain ("gain"), over every tree, unnormalised.
        With linear leaves, a leaf whose model reads a feature counts as a
        use of it, and what the model gains over a constant leaf (the fall
        of the leaf's Newton objective) is shared among the features it
        reads, in proportion to how much the fit loses without each."""
        self._check_fitted()
        if not (isinstance(importance_type, str) and importance_type in ("split", "gain")):
            raise ValueError(f"importance_type must be 'split' or 'gain'; got {importance_type!r}")
        return self._model.feature_importances(self.n_features_in_, importance_type)

    # -- model files ------------------------------------------------------------
    def save(self, path: Any) -> None:
        """Write the fitted model to ``path``: one versioned, checksummed file
        that holds no pickle; ``vardelmoss.load`` reads it back."""
        self._check_fitted()
        from . import _model_file

        _model_file.save(self, path)


@dataclasses.dataclass(frozen=True)
class _Warm:
    """A fitted estimator's state that a warm start continues."""

    model: Any
    rng: np.random.Generator | None
    history: tuple[F64, F64]
    classes: np.ndarray | None


def _not_fitted(est: Any) -> Exception:
    msg = (f"This {type(est).__name__} instance is not fitted yet. Call 'fit' with appropriate arguments before "
           "using this estimator.")
    try:
        from sklearn.exceptions import NotFittedError
    except ImportError:
        return _NotFittedError(msg)
    return NotFittedError(msg)


class _NotFittedError(ValueError, AttributeError):
    pass


def _label_kind(labels: np.ndarray) -> str:
    """Whether class labels are numbers (booleans included) or strings, a
    mix of both, or have a missing one: labels of different kinds never
    compare equal, so a classifier cannot be scored on them."""
    if labels.dtype.kind in "biu":
        return "number"
    if labels.dtype.kind == "f":
        return "number" if np.isfinite(labels).all() else "missing"
    if labels.dtype.kind in "US":
        return "string"
    kinds = set()
    for v in labels.tolist():
        if v is None or (isinstance(v, float) and v != v):
            return "missing"
        kinds.add("string" if isinstance(v, (str, bytes)) else "number" if isinstance(v, (numbers.Real, np.bool_))
                  else "mixed")
    return kinds.pop() if len(kinds) == 1 else "mixed"


def _column_y(y: Any) -> np.ndarray:
    arr = np.asarray(y)
    if arr.dtype.kind == "c":
        raise ValueError(f"Complex data not supported: y has dtype {arr.dtype}")
    if arr.ndim == 2 and arr.shape[1] == 1:
        try:
            from sklearn.exceptions import DataConversionWarning as Warn
        except ImportError:
            Warn = UserWarning  # type: ignore[misc, assignment]
        warnings.warn("A column-vector y was passed when a 1d array was expected. Please change the shape of y "
                      "to (n_samples,), for example using ravel().", Warn, stacklevel=4)
        arr = arr.ravel()
    if arr.ndim != 1:
        raise ValueError(f"y must be 1-D, one value per row; got shape {arr.shape}")
    return arr


_PARAMETERS = """
    Parameters
    ----------
    loss : {loss_choices}, default={loss_default!r}
        {loss_text}
    learning_rate : float, default=0.1
        Shrinkage of every leaf's output (a linear leaf's weights included).
    max_iter : int, default=100
        The most boosting rounds; each adds {per_round}.
    max_leaf_nodes : int or None, default=31
        Grow every tree best-first by gain until it has this many leaves.
        None grows trees depth-wise, one level at a time, to ``max_depth``.
    max_depth : int or None, default=None
        The deepest a leaf may lie (the root has depth 0); None for no limit.
        ``max_leaf_nodes`` and ``max_depth`` cannot both be None.
    min_samples_leaf : int, default=20
        The fewest training rows of a leaf.
    l2_regularization : float, default={l2_default}
        Added to the hessian sum of every leaf and every side of a split.{l2_why}
    min_child_weight : float, default=1e-3
        The smallest hessian sum of either child of a split (for squared
        error without weights, a row count): it keeps leaves off rows whose
        loss is nearly flat, such as nearly certain classes.
    max_bins : int, default=255
        Bins per numeric feature (2 to 255), missing values aside, each
        with about equal numbers of rows (of a 200,000-row sample). A
        categorical feature has a bin per category (of at least
        ``min_data_per_group`` rows): the categorical features share
        65,536 bins (one feature alone may have 65,535), each has at least
        ``max_bins``, and past its share its least frequent categories
        share a bin.
    categorical_features : "from_dtype", None, array-like of bool, int or str, default="from_dtype"
        The categorical columns: a boolean mask, column indices, or column
        names (of a pandas DataFrame); "from_dtype" takes the columns of
        pandas ``category`` dtype. Their values are categories, split by
        sorted subsets; a category never seen in training goes right.
    cat_smooth : float, default=10.0
        Added to each category's hessian sum when categories are sorted for
        a split; it changes the order of rare categories, never a gain.
    min_data_per_group : int, default=5
        The fewest rows of a category, at a node, for a split to sort it
        (rarer ones go right), and over the training rows for a code of its
        own (rarer categories share one, which splits sort like any other).
    max_cat_threshold : int, default=1024
        The most categories in the left set of a categorical split (taken
        from either end of the sorted order). ``cat_penalty`` already
        prices a split by the categories it sorts, so a tight cap only
        stops real effects of identifiers: on movie ratings keyed by
        thousands of movies and users, 32 (LightGBM's default) gave a
        held-out RMSE 2.3% worse than 1024, and elsewhere the error moved
        within noise.
    cat_penalty : float, default=0.75
        What a categorical split's gain pays for each category it sorts
        past two, in units of the gain that noise alone brings (the
        round's sum of squared gradients over its sum of hessians). Sorting
        many categories by their mean gradient and cutting the order where
        it gains most finds gain even where the categories do not differ;
        this price keeps a column of many noise categories (an identifier)
        out of the trees while strong category effects still split. Under
        ``l2_regularization`` the price shrinks at a node as noise gains
        do there (to a third at a node whose hessians sum to twice the L2),
        so small-hessian nodes, those of a confident classifier, still
        split on categories. Splits scored with linear children pay half
        of it (a full price cost 2.7% of held-out RMSE on the accuracy
        benchmark's ames data with linear leaves, half of it 0.8%, while
        the main job and flights gained as much either way). 0 turns it
        off.
    linear_features : None, array-like of bool, int or str, default=None
        Numeric columns over which each leaf with at least
        ``2 * (len(linear_features) + 1)`` rows fits a ridge model (a
        Newton step of the loss) instead of a constant. At prediction a
        row's values are clamped into its leaf's training range and a
        missing value takes the column's training mean.
    linear_l2 : float, default=3.0
        The ridge penalty on the weights of linear leaves, in units of each
        column's training variance: the penalty on column j's weight is
        ``linear_l2 * var(X[:, j])``, so that the leaves' models do not
        depend on the columns' units (a column in grams and the same column
        in kilograms give the same predictions). As much as 3 rows spread
        over the column's whole range: on the accuracy benchmark's small
        data sets 1 overfits (held-out RMSE about 1% worse), while on the
        main job's 200,000 rows 3 costs under 0.2%.
    linear_split_bins : int, default=64
        With ``linear_features``, splits are scored by the fit of linear
        children (the leaves' own ridge step), which sees a slope that
        changes across a split where constant children see nothing. The
        candidates are the boundaries between this many groups of each
        numeric feature's bins (about equal shares of the rows) and, per
        categorical feature, each category alone and the prefixes of the
        categories ordered by gradient over hessian (up to 255 categories
        whatever this is, the rarer ones sharing the last group); ``0`` scores
        splits with constant children, as without linear leaves.
    subsample : float, default=1.0
        The fraction of training rows, drawn anew for each tree.
    colsample_bytree : float, default=1.0
        The fraction of columns, drawn anew for each tree.
    early_stopping : "auto" or bool, default="auto"
        Stop when the validation loss (the training loss without a
        validation set) has not improved by more than ``tol`` times itself
        for ``n_iter_no_change`` rounds. "auto" turns it on above 10,000 rows or
        when ``X_val`` is passed to ``fit``.
    validation_fraction : float or None, default=0.1
        The share of training rows held out for early stopping{stratified};
        None uses the training loss instead.
    n_iter_no_change : int, default=10
        See ``early_stopping``.
    tol : float, default=1e-7
        See ``early_stopping``: relative, so that the same ``tol`` serves a
        target in any unit.
    random_state : None, int, numpy Generator or RandomState, default=None
        Seeds the validation split, the binning sample and the row and
        column samples. Model files keep it when it is None or an int.
    verbose : int or bool, default=0
        1 (or True) prints a line per round: leaves, losses and time.
    backend : {{"native", "numpy"}}, default="native"
        "numpy" trains and predicts with the plain NumPy references of the
        kernels, and grows the same model bit for bit (slowly: it is there
        to check the kernels).
    interaction_cst : None, "pairwise", "no_interactions" or sequence of sequences of int, default=None
        Interaction constraints, as in scikit-learn: groups of column
        indices; a branch splits only on columns that share a group with
        every column split on above it. Columns no group names form one
        more group.
    monotonic_cst : None, array-like of int or dict of str to int, default=None
        Monotonic constraints, as in scikit-learn: per feature -1 (the
        prediction never rises with it), 0 (no constraint) or +1 (never
        falls), by position or, for a DataFrame, by column name. Every tree
        is held monotone: splits on a constrained feature keep their
        children's values in order and every leaf stays within bounds set by
        its ancestors. Linear leaves are held too: a constrained linear
        feature's slope has the constrained sign in every leaf, and each
        leaf's output over its guard box stays within its bounds (splits are
        then scored with constant children). Not for categorical features or
        multiclass classification.
    warm_start : bool, default=False
        Fitting again adds rounds to the fitted model, up to ``max_iter`` in
        all, on the bins, columns and loss of the first fit (a different
        number of features, loss, classes or linear features is refused).
        Without early stopping and from the same data, 50 rounds and then 50
        more are the 100 rounds of one fit.
"""

_ATTRIBUTES = """
    Attributes
    ----------{classes}
    n_iter_ : int
        The boosting rounds made (fewer than ``max_iter`` if early stopping
        stopped).
    train_score_ : ndarray of shape (n_iter_,)
        The training loss after every round.
    validation_score_ : ndarray of shape (n_iter_,) or (0,)
        The validation loss after every round; empty without a validation set.
    feature_importances_ : ndarray of shape (n_features_in_,)
        The total gain of the splits on every feature, normalised to sum 1;
        ``feature_importance("split")`` counts the splits instead.
    n_features_in_ : int
        The number of columns seen by ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        The column names seen by ``fit``, when ``X`` had string column names.
    phase_times_ : dict of str to float
        Seconds of the fit spent in each phase of the kernels (binning,
        trees, histograms, splits, ...; "trees" is whole trees grown in one
        call, which route rows and build and search histograms alike); not
        kept in model files.
"""


def _docstring(summary: str, loss: tuple[str, ...], loss_text: str, per_round: str, stratified: str,
               classes: str = "", extra: str = "", l2_default: str = "0.0", l2_why: str = "") -> str:
    params = _PARAMETERS.format(loss_choices="{" + ", ".join(repr(c) for c in loss) + "}", loss_default=loss[0],
                                loss_text=loss_text, per_round=per_round, stratified=stratified,
                                l2_default=l2_default, l2_why=l2_why)
    return summary + params + extra + _ATTRIBUTES.format(classes=classes)


class VardelmossRegressor(RegressorMixin, BaseVardelmoss):
    _loss_choices = ("squared_error", "absolute_error", "quantile", "huber", "poisson", "gamma", "tweedie")
    __doc__ = _docstring(
        """Histogram gradient-boosted trees for regression.

    Parameters follow scikit-learn's ``HistGradientBoostingRegressor`` where
    they share a meaning. ``linear_features`` turns the leaves into ridge
    models over those columns.
""", _loss_choices, """The loss. "squared_error" predicts the mean, "absolute_error" the
        median and "quantile" the ``quantile``: their trees split on the
        gradients of the pinball loss, and each leaf then takes the quantile
        of its rows' residuals (they take no ``linear_features``). "huber"
        is squared error up to residuals of ``alpha`` and absolute error
        beyond. "poisson" (counts,
        ``y >= 0``), "gamma" (positive amounts, ``y > 0``) and "tweedie"
        (``y >= 0``, with ``power``) fit the log of the mean: the trees add
        up log-means and ``predict`` returns their exponential.""", "one tree", "", extra="""    power : float, default=1.5
        The Tweedie variance power, in [1, 2): 1 is the Poisson loss, and
        towards 2 the gamma's. Read only with ``loss="tweedie"``.
    quantile : float, default=0.5
        The quantile that ``loss="quantile"`` predicts, in (0, 1).
    alpha : float, default=0.9
        The residual beyond which ``loss="huber"`` turns from squared to
        absolute error, in the target's units (LightGBM's ``alpha``).
""")

    def __init__(self, *, loss: str = "squared_error", learning_rate: float = 0.1, max_iter: int = 100,
                 max_leaf_nodes: int | None = 31, max_depth: int | None = None, min_samples_leaf: int = 20,
                 l2_regularization: float = 0.0, min_child_weight: float = 1e-3, max_bins: int = 255,
                 categorical_features: Any = "from_dtype",
                 cat_smooth: float = 10.0, min_data_per_group: int = 5, max_cat_threshold: int = 1024,
                 cat_penalty: float = 0.75,
                 linear_features: Any = None, linear_l2: float = 3.0, linear_split_bins: int = 64,
                 subsample: float = 1.0,
                 colsample_bytree: float = 1.0, early_stopping: str | bool = "auto",
                 validation_fraction: float | None = 0.1, n_iter_no_change: int = 10, tol: float = 1e-7,
                 random_state: Any = None, verbose: int = 0, backend: str = "native", warm_start: bool = False,
                 interaction_cst: Any = None, monotonic_cst: Any = None, power: float = 1.5, quantile: float = 0.5, alpha: float = 0.9) -> None:
        self.power = power
        self.quantile = quantile
        self.alpha = alpha
        super().__init__(loss=loss, learning_rate=learning_rate, max_iter=max_iter, max_leaf_nodes=max_leaf_nodes,
                         max_depth=max_depth, min_samples_leaf=min_samples_leaf,
                         l2_regularization=l2_regularization, min_child_weight=min_child_weight, max_bins=max_bins,
                         categorical_features=categorical_features, cat_smooth=cat_smooth,
                         min_data_per_group=min_data_per_group, max_cat_threshold=max_cat_threshold,
                         cat_penalty=cat_penalty,
                         linear_features=linear_features, linear_l2=linear_l2,
                         linear_split_bins=linear_split_bins, subsample=subsample,
                         colsample_bytree=colsample_bytree, early_stopping=early_stopping,
                         validation_fraction=validation_fraction, n_iter_no_change=n_iter_no_change, tol=tol,
                         random_state=random_state, verbose=verbose, backend=backend,
                         warm_start=warm_start, interaction_cst=interaction_cst, monotonic_cst=monotonic_cst)

    def _check_params(self) -> None:
        super()._check_params()
        check_real(self.power, "power", 1.0, 2.0, high_open=True)
        check_real(self.quantile, "quantile", 0.0, 1.0, low_open=True, high_open=True)
        check_real(self.alpha, "alpha", 0.0, low_open=True)
        if self.loss in ("absolute_error", "quantile") and self.linear_features is not None:
            raise ValueError(f"linear_features cannot be used with loss={self.loss!r}: its hessian is zero, so a "
                             "leaf has no Newton step to fit a linear model by")

    def _make_loss(self) -> Loss:
        if self.loss == "tweedie":
            return Tweedie(float(self.power))
        if self.loss == "huber":
            return Huber(float(self.alpha))
        if self.loss in ("absolute_error", "quantile"):
            return Quantile(0.5 if self.loss == "absolute_error" else float(self.quantile), self.loss)
        return {"poisson": Poisson, "gamma": Gamma}.get(self.loss, SquaredError)()

    def _encode_y(self, y: Any, n_rows: int, validation: bool = False, name: str | None = None) -> F64:
        name = name or ("y_val" if validation else "y")
        arr = _column_y(y)
        if arr.dtype.kind not in "biuf":
            try:
                arr = arr.astype(np.float64)
            except (TypeError, ValueError) as exc:
                raise ValueError(f"{name} must hold real numbers; got dtype {arr.dtype}") from exc
        arr = arr.astype(np.float64)
        if len(arr) != n_rows:
            raise ValueError(f"Found input variables with inconsistent numbers of samples: {name} has {len(arr)} "
                             f"values but X has {n_rows} rows")
        if not np.isfinite(arr).all():
            raise ValueError(f"Input {name} contains NaN or infinity.")
        return np.ascontiguousarray(arr)

    def predict(self, X: Any, *, raw_score: bool = False) -> F64:
        """The predictions; with ``raw_score=True`` (LightGBM's name) the
        trees' sum on the loss's link scale instead: the log of the
        predicted mean for ``"poisson"``, ``"gamma"`` and ``"tweedie"``, the
        prediction itself for the other losses."""
        raw = self._raw(X)[0]
        return raw.copy() if raw_score else self._make_loss().response(raw).copy()

    def _raw_score(self, X: Any) -> F64:
        return self.predict(X, raw_score=True)

    def staged_predict(self, X: Any) -> Iterator[F64]:
        loss = self._make_loss()
        for raw in self._staged_raw(X):
            yield loss.response(raw[0]).copy()

    def score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        """R² of the predictions, weighted by ``sample_weight``."""
        return self._score(self.predict(X), y, sample_weight)

    def _score(self, pred: F64, y: Any, sample_weight: Any) -> float:
        yy = self._encode_y(y, len(pred))
        w = check_sample_weight(sample_weight, len(pred))
        if w is None:
            w = np.ones(len(yy))
        ss_res = np.sum(w * (yy - pred) ** 2)
        ss_tot = np.sum(w * (yy - np.average(yy, weights=w)) ** 2)
        return float(1.0 - ss_res / ss_tot) if ss_tot > 0 else (1.0 if ss_res == 0 else 0.0)


class VardelmossClassifier(ClassifierMixin, BaseVardelmoss):
    _loss_choices = ("log_loss",)
    __doc__ = _docstring(
        """Histogram gradient-boosted trees for classification.

    Parameters follow scikit-learn's ``HistGradientBoostingClassifier`` where
    they share a meaning. ``linear_features`` turns the leaves into ridge
    models over those columns.
""", _loss_choices,
        "The loss: binary log-loss for two classes, softmax (multinomial log-loss) for more.",
        "one tree for two classes, one per class for more", ", stratified by class", """
    classes_ : ndarray of shape (n_classes,)
        The class labels seen by ``fit``, sorted.""", extra="""    class_weight : None, "balanced" or dict, default=None
        Weights of the classes, which multiply the sample weights of their
        rows (validation rows included): a dict of class label to weight
        (classes it leaves out weigh 1), or "balanced", which weighs each
        class by ``n_rows / (n_classes * its rows)`` of the training data.
""", l2_default="0.1", l2_why="""
        A little of it keeps leaves of nearly certain rows, whose hessians
        are tiny, from taking extreme values: held-out log-loss on small
        data sets is well below the unregularised fit's.""")
    classes_: np.ndarray

    def __init__(self, *, loss: str = "log_loss", learning_rate: float = 0.1, max_iter: int = 100,
                 max_leaf_nodes: int | None = 31, max_depth: int | None = None, min_samples_leaf: int = 20,
                 l2_regularization: float = 0.1, min_child_weight: float = 1e-3, max_bins: int = 255,
                 categorical_features: Any = "from_dtype",
                 cat_smooth: float = 10.0, min_data_per_group: int = 5, max_cat_threshold: int = 1024,
                 cat_penalty: float = 0.75,
                 linear_features: Any = None, linear_l2: float = 3.0, linear_split_bins: int = 64,
                 subsample: float = 1.0,
                 colsample_bytree: float = 1.0, early_stopping: str | bool = "auto",
                 validation_fraction: float | None = 0.1, n_iter_no_change: int = 10, tol: float = 1e-7,
                 random_state: Any = None, verbose: int = 0, backend: str = "native", warm_start: bool = False,
                 interaction_cst: Any = None, monotonic_cst: Any = None, class_weight: Any = None) -> None:
        self.class_weight = class_weight
        super().__init__(loss=loss, learning_rate=learning_rate, max_iter=max_iter, max_leaf_nodes=max_leaf_nodes,
                         max_depth=max_depth, min_samples_leaf=min_samples_leaf,
                         l2_regularization=l2_regularization, min_child_weight=min_child_weight, max_bins=max_bins,
                         categorical_features=categorical_features, cat_smooth=cat_smooth,
                         min_data_per_group=min_data_per_group, max_cat_threshold=max_cat_threshold,
                         cat_penalty=cat_penalty,
                         linear_features=linear_features, linear_l2=linear_l2,
                         linear_split_bins=linear_split_bins, subsample=subsample,
                         colsample_bytree=colsample_bytree, early_stopping=early_stopping,
                         validation_fraction=validation_fraction, n_iter_no_change=n_iter_no_change, tol=tol,
                         random_state=random_state, verbose=verbose, backend=backend,
                         warm_start=warm_start, interaction_cst=interaction_cst, monotonic_cst=monotonic_cst)

    def _make_loss(self) -> Loss:
        return BinaryLogistic() if len(self.classes_) == 2 else MulticlassSoftmax(len(self.classes_))

    def _check_params(self) -> None:
        super()._check_params()
        cw = self.class_weight
        if not (cw is None or isinstance(cw, dict) or (isinstance(cw, str) and cw == "balanced")):
            raise ValueError(f"class_weight must be None, 'balanced' or a dict of class to weight; got {cw!r:.100}")

    def _class_factors(self, counts: I64) -> F64 | None:
        """Every class's weight factor, from ``class_weight`` and the
        training rows per class (``counts``); None without class weights."""
        cw = self.class_weight
        if cw is None:
            return None
        if isinstance(cw, str):  # "balanced", as scikit-learn computes it: from row counts
            return counts.sum() / (len(counts) * counts.astype(np.float64))
        factors = np.ones(len(self.classes_))
        index = {c: i for i, c in enumerate(self.classes_.tolist())}
        for label, weight in cw.items():
            key = label.item() if isinstance(label, np.generic) else label
            if key not in index:
                raise ValueError(f"class_weight names the class {label!r}, which is not in y "
                                 f"(classes: {self.classes_.tolist()!r:.200})")
            check_real(weight, f"class_weight[{label!r}]", 0.0)
            factors[index[key]] = weight
        return factors

    def _encode_y(self, y: Any, n_rows: int, validation: bool = False, name: str | None = None) -> F64:
        name = name or ("y_val" if validation else "y")
        arr = _column_y(y)
        if len(arr) != n_rows:
            raise ValueError(f"Found input variables with inconsistent numbers of samples: {name} has {len(arr)} "
                             f"values but X has {n_rows} rows")
        if arr.dtype.kind == "f" and not np.isfinite(arr).all():
            raise ValueError(f"Input {name} contains NaN or infinity.")
        if arr.dtype.kind == "f" and not validation and (arr != np.round(arr)).any():
            raise ValueError(f"Unknown label type: {name} holds continuous values; a classifier needs class labels")
        if arr.dtype.kind == "O" and any(v is None or (isinstance(v, float) and v != v) for v in arr):
            raise ValueError(f"Input {name} contains missing labels (None or NaN).")
        if validation:
            index = np.searchsorted(self.classes_, arr)
            index = np.minimum(index, len(self.classes_) - 1)
            if not (self.classes_[index] == arr).all():
                raise ValueError(f"{name} holds labels not seen in y: {sorted(set(arr.tolist()) - set(self.classes_.tolist()))}")
            return index.astype(np.float64)
        try:
            classes, index = np.unique(arr, return_inverse=True)
        except TypeError as exc:
            raise ValueError(f"{name} holds labels that cannot be sorted: {exc}") from exc
        if len(classes) < 2:
            raise ValueError(f"y must hold at least two classes; it holds one class: {classes.tolist()}")
        self.classes_ = classes
        return index.astype(np.float64).ravel()

    def decision_function(self, X: Any) -> F64:
        """Raw scores: log-odds of the second class (binary, shape (n,)) or
        one logit per class (shape (n, n_classes))."""
        raw = self._raw(X)
        return raw[0].copy() if raw.shape[0] == 1 else np.ascontiguousarray(raw.T)

    def _proba(self, raw: F64) -> F64:
        loss = self._make_loss()
        return np.ascontiguousarray(loss.probabilities(raw).T)  # type: ignore[attr-defined]

    def predict_proba(self, X: Any) -> F64:
        return self._proba(self._raw(X))

    def predict(self, X: Any) -> np.ndarray:
        proba = self.predict_proba(X)  # first, so that an unfitted model says so
        return self.classes_[np.argmax(proba, axis=1)]

    def staged_predict_proba(self, X: Any) -> Iterator[F64]:
        for raw in self._staged_raw(X):
            yield self._proba(raw)

    def staged_predict(self, X: Any) -> Iterator[np.ndarray]:
        for proba in self.staged_predict_proba(X):
            yield self.classes_[np.argmax(proba, axis=1)]

    def score(self, X: Any, y: Any, sample_weight: Any = None) -> float:
        """Mean accuracy, weighted by ``sample_weight``. A label of ``y``
        that is none of ``classes_`` counts as a wrong prediction."""
        return self._score(self.predict(X), y, sample_weight)

    def _score(self, pred: np.ndarray, y: Any, sample_weight: Any) -> float:
        labels = _column_y(y)
        if len(labels) != len(pred):
            raise ValueError(f"Found input variables with inconsistent numbers of samples: y has {len(labels)} "
                             f"values but X has {len(pred)} rows")
        have, want = _label_kind(labels), _label_kind(self.classes_)
        if have == "missing":
            raise ValueError("Input y contains missing labels (None or NaN).")
        if have != want and len(labels):
            raise ValueError(f"y holds {have} labels, but the classes of this classifier are {want}s: "
                             f"{self.classes_.tolist()!r:.200}")
        w = check_sample_weight(sample_weight, len(pred))
        return float(np.average(pred == labels, weights=w))
