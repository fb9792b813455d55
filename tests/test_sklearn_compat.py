"""scikit-learn compatibility of the estimators: its estimator checks, its
meta-estimators, and its conventions for bad input (a clear error at fit or
predict, raised before any kernel runs)."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")

from scipy import sparse  # noqa: E402  (scikit-learn requires SciPy)
from sklearn.base import clone  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import vardelmoss.estimators  # noqa: E402
from vardelmoss import VardelmossClassifier, VardelmossRegressor  # noqa: E402

ESTIMATORS = [VardelmossRegressor, VardelmossClassifier]

# scikit-learn's check data are too small for a default tree (min_samples_leaf=20)
# to split, so the checks also run a configuration whose trees do grow, the one
# scikit-learn uses for its own HistGradientBoosting estimators.
GROWING = dict(max_iter=5, min_samples_leaf=5)


def expected_failed_checks(estimator):
    # A default fit on the checks' data makes no split, so its weighted and
    # repeated rows agree trivially (and a strict xfail would flag it).
    if {k: getattr(estimator, k) for k in GROWING} != GROWING:
        return {}
    return {
        "check_sample_weight_equivalence_on_dense_data": (
            "weights are not equivalent to repeated rows, by design of histogram trees: min_samples_leaf "
            "counts rows, and every row, zero-weight or repeated, places the bin edges (as in "
            "scikit-learn's HistGradientBoosting)"),
    }


with warnings.catch_warnings():
    warnings.simplefilter("error")  # "does not inherit from BaseEstimator" among them
    checks = parametrize_with_checks([VardelmossRegressor(), VardelmossClassifier(), VardelmossRegressor(**GROWING),
                                      VardelmossClassifier(**GROWING)],
                                     expected_failed_checks=expected_failed_checks, xfail_strict=True)


@checks
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


# -- scikit-learn's meta-estimators ---------------------------------------------

def regression_data(n=120, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    return X, X[:, 0] + np.sin(2 * X[:, 1]) + 0.1 * rng.normal(size=n)


def classification_data(n=120, seed=0):
    X, y = regression_data(n, seed)
    return X, np.digitize(y, [-0.5, 0.5])  # three classes


def test_clone_copies_parameters_not_the_fit():
    X, y = classification_data()
    est = VardelmossClassifier(max_iter=7, categorical_features=[3], random_state=0).fit(X, y)
    copy = clone(est)
    assert copy.get_params() == est.get_params()
    with pytest.raises(NotFittedError):
        copy.predict(X)
    np.testing.assert_array_equal(copy.fit(X, y).predict_proba(X), est.predict_proba(X))


@pytest.mark.parametrize("Est, data, scoring", [(VardelmossRegressor, regression_data, "r2"),
                                                (VardelmossClassifier, classification_data, "accuracy")])
def test_pipeline_in_cross_val_score(Est, data, scoring):
    X, y = data()
    scores = cross_val_score(make_pipeline(StandardScaler(), Est(max_iter=20, min_samples_leaf=5)), X, y, cv=3,
                             scoring=scoring, error_score="raise")
    assert scores.shape == (3,) and scores.mean() > 0.5


def test_grid_search_sets_nested_parameters():
    X, y = classification_data()
    pipe = make_pipeline(StandardScaler(), VardelmossClassifier(max_iter=10, min_samples_leaf=5))
    grid = {"vardelmossclassifier__max_depth": [1, 3], "vardelmossclassifier__learning_rate": [0.05, 0.3]}
    search = GridSearchCV(pipe, grid, cv=3, error_score="raise").fit(X, y)
    assert len(search.cv_results_["params"]) == 4
    best = search.best_estimator_[-1]
    assert {"max_depth": best.max_depth, "learning_rate": best.learning_rate} == \
        {k.split("__")[1]: v for k, v in search.best_params_.items()}
    assert best.n_iter_ == 10 and search.predict(X).shape == y.shape


def test_set_params_refuses_an_unknown_name():
    with pytest.raises(ValueError, match="Invalid parameter 'n_estimators'"):
        VardelmossRegressor().set_params(n_estimators=5)


def test_the_estimators_are_scikit_learns_estimators():
    from sklearn.base import BaseEstimator, is_classifier, is_regressor

    assert isinstance(VardelmossRegressor(), BaseEstimator) and is_regressor(VardelmossRegressor())
    assert isinstance(VardelmossClassifier(), BaseEstimator) and is_classifier(VardelmossClassifier())
    assert repr(VardelmossRegressor(max_iter=7)) == "VardelmossRegressor(max_iter=7)"


STAND_INS = """
import sys
sys.modules["sklearn"] = None  # as if it were not installed
import numpy as np
from vardelmoss import VardelmossRegressor
est = VardelmossRegressor(max_iter=3, learning_rate=0.5)
assert repr(est) == "VardelmossRegressor(learning_rate=0.5, max_iter=3)", repr(est)
assert est.set_params(max_iter=4) is est and est.get_params()["max_iter"] == 4
try:
    est.set_params(n_estimators=5)
except ValueError as exc:
    assert "Invalid parameter 'n_estimators'" in str(exc)
else:
    raise AssertionError("an unknown parameter was accepted")
x = np.arange(200.0)[:, None]
print(est.fit(x, x[:, 0]).predict(x[:2]).shape, "sklearn" in sys.modules and sys.modules["sklearn"] is not None)
"""


def test_without_scikit_learn_the_stand_ins_keep_the_protocol():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", STAND_INS], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["(2,)", "False"]


# -- bad input fails clearly, before any kernel runs ----------------------------

@pytest.fixture
def no_kernels(monkeypatch):
    """Every kernel call goes through a Backend: with none to be had, a fit or
    predict that reached the kernels fails with an AssertionError instead of
    the error under test."""
    def refuse(*args, **kwargs):
        raise AssertionError("a kernel backend was requested before the input was refused")
    monkeypatch.setattr(vardelmoss.estimators, "Backend", refuse)


X, Y = classification_data(40)
Y_REAL = Y + 0.5
W = np.ones(len(X))

# (id, estimators, fit arguments that replace the valid ones, error, message)
BAD_FIT_INPUT = [
    ("no rows", ESTIMATORS, dict(X=X[:0], y=Y[:0], sample_weight=None), ValueError, "0 sample"),
    ("no columns", ESTIMATORS, dict(X=X[:, :0]), ValueError, "0 feature"),
    ("1-D X", ESTIMATORS, dict(X=X[:, 0]), ValueError, "Expected a 2D array"),
    ("3-D X", ESTIMATORS, dict(X=X[:, :, None]), ValueError, "Expected a 2D array"),
    ("X is None", ESTIMATORS, dict(X=None), ValueError, "Expected a 2D array"),
    ("complex X", ESTIMATORS, dict(X=X + 1j), ValueError, "Complex data not supported"),
    ("words in X", ESTIMATORS, dict(X=np.where(X > 1, "high", X.astype(str)).astype(object)), ValueError,
     "X must hold real numbers.*could not convert string"),
    ("objects in X", ESTIMATORS, dict(X=np.full(X.shape, {}, dtype=object)), TypeError,
     "X must hold real numbers"),
    ("ragged X", ESTIMATORS, dict(X=[[1.0, 2.0], [3.0]], y=[0, 1]), ValueError, "inhomogeneous"),
    ("sparse X", ESTIMATORS, dict(X=sparse.csr_matrix(X)), TypeError, "sparse matrix"),
    ("+inf in X", ESTIMATORS, dict(X=np.where(X > 1, np.inf, X)), ValueError, "X contains infinity"),
    ("-inf in X", ESTIMATORS, dict(X=np.where(X > 1, -np.inf, X)), ValueError, "X contains infinity"),
    ("y missing", ESTIMATORS, dict(y=None), ValueError, "requires y"),
    ("y too short", ESTIMATORS, dict(y=Y[:-1]), ValueError, "inconsistent numbers of samples"),
    ("2-D y", ESTIMATORS, dict(y=np.c_[Y, Y]), ValueError, "y must be 1-D"),
    ("complex y", ESTIMATORS, dict(y=Y + 1j), ValueError, "Complex data not supported"),
    ("NaN in y", ESTIMATORS, dict(y=np.where(Y == 1, np.nan, Y)), ValueError, "y contains NaN or infinity"),
    ("inf in y", ESTIMATORS, dict(y=np.where(Y == 1, np.inf, Y)), ValueError, "y contains NaN or infinity"),
    ("words as y", [VardelmossRegressor], dict(y=np.array(["a", "b"] * 20)), ValueError,
     "y must hold real numbers"),
    ("one class", [VardelmossClassifier], dict(y=np.zeros(len(X))), ValueError, "one class"),
    ("continuous y", [VardelmossClassifier], dict(y=Y_REAL), ValueError, "Unknown label type"),
    ("None label", [VardelmossClassifier], dict(y=np.array(["a", "b", None, "a"] * 10, dtype=object)),
     ValueError, "missing labels"),
    ("unsortable labels", [VardelmossClassifier], dict(y=np.array(["a", 1] * 20, dtype=object)), ValueError,
     "cannot be sorted"),
    ("weights too short", ESTIMATORS, dict(sample_weight=W[:-1]), ValueError, r"sample_weight.shape == \(39,\)"),
    ("2-D weights", ESTIMATORS, dict(sample_weight=W[:, None]), ValueError, r"sample_weight.shape == \(40, 1\)"),
    ("negative weight", ESTIMATORS, dict(sample_weight=np.where(Y == 1, -1.0, W)), ValueError, "non-negative"),
    ("all weights zero", ESTIMATORS, dict(sample_weight=0 * W), ValueError, "all weights are zero"),
    ("weight zero", ESTIMATORS, dict(sample_weight=0.0), ValueError, "all weights are zero"),
    ("NaN weight", ESTIMATORS, dict(sample_weight=np.where(Y == 1, np.nan, W)), ValueError,
     "sample_weight contains NaN"),
    ("words as weights", ESTIMATORS, dict(sample_weight=np.array(["a"] * len(X))), ValueError,
     "sample_weight must hold real numbers"),
    ("X_val without y_val", ESTIMATORS, dict(X_val=X), ValueError, "X_val and y_val must be given together"),
    ("X_val of other width", ESTIMATORS, dict(X_val=X[:, :2], y_val=Y), ValueError,
     "X_val has 2 features, but Vardelmoss(Regressor|Classifier) is expecting 4"),
    ("unseen y_val label", [VardelmossClassifier], dict(X_val=X, y_val=Y + 7), ValueError, "not seen in y"),
]


@pytest.mark.parametrize("Est, change, error, match", [
    pytest.param(est, change, error, match, id=f"{est.__name__[10:]}-{name}")
    for name, ests, change, error, match in BAD_FIT_INPUT for est in ests])
def test_bad_fit_input_is_refused_before_any_kernel(Est, change, error, match, no_kernels):
    args = dict(X=X, y=Y_REAL if Est is VardelmossRegressor else Y, sample_weight=W) | change
    with pytest.raises(error, match=match):
        Est().fit(**args)


@pytest.fixture(scope="module")
def fitted():
    return {Est: Est(max_iter=3, min_samples_leaf=5).fit(X, Y) for Est in ESTIMATORS}


@pytest.mark.parametrize("method", ["predict", "staged_predict"])
@pytest.mark.parametrize("Est", ESTIMATORS)
@pytest.mark.parametrize("bad, error, match", [
    (X[:, :3], ValueError, "X has 3 features, but Vardelmoss(Regressor|Classifier) is expecting 4 features"),
    (np.c_[X, X], ValueError, "X has 8 features, but Vardelmoss(Regressor|Classifier) is expecting 4 features"),
    (X[0], ValueError, "Expected a 2D array"),
    (X[:0], ValueError, "0 sample"),
    (X + 1j, ValueError, "Complex data not supported"),
    (np.where(X > 1, np.inf, X), ValueError, "X contains infinity"),
], ids=["too few columns", "too many columns", "1-D", "no rows", "complex", "infinite"])
def test_bad_predict_input_is_refused_before_any_kernel(fitted, Est, method, bad, error, match, no_kernels):
    with pytest.raises(error, match=match):
        list(getattr(fitted[Est], method)(bad))  # list() runs a staged generator


# (parameter, bad value); each must fail at fit with a ValueError naming it
BAD_PARAMS = [
    ("loss", "pinball"), ("loss", np.array(["a", "b"])),
    ("learning_rate", 0.0), ("learning_rate", -0.1), ("learning_rate", np.nan), ("learning_rate", np.inf),
    ("learning_rate", "0.1"),
    ("max_iter", 0), ("max_iter", 2.0), ("max_iter", True), ("max_iter", None),
    ("max_leaf_nodes", 1), ("max_depth", 0), ("min_samples_leaf", 0),
    ("l2_regularization", -1e-9), ("max_bins", 1), ("max_bins", 256),
    ("cat_smooth", 0.0), ("min_data_per_group", 0),
    # Beyond int64 a value could not reach the kernels.
    ("min_data_per_group", 2**63), ("max_cat_threshold", 2**63), ("max_cat_threshold", 0),
    ("cat_penalty", -0.5), ("cat_penalty", np.nan), ("cat_penalty", np.inf),
    ("linear_l2", -1.0), ("subsample", 0.0), ("subsample", 1.5), ("colsample_bytree", 0.0),
    ("colsample_bytree", np.nan),
    # 1 == True, but must not pass for it: it would silently turn early stopping off.
    ("early_stopping", "yes"), ("early_stopping", 1), ("early_stopping", np.array([True, False])),
    ("validation_fraction", 0.0), ("validation_fraction", 1.0), ("n_iter_no_change", 0), ("tol", -1.0),
    ("verbose", -1), ("backend", "gpu"), ("backend", ["native"]), ("warm_start", 1),
    ("random_state", -1), ("random_state", 1.5),
    ("categorical_features", [7]), ("categorical_features", [True, False]), ("categorical_features", [0.5]),
    ("categorical_features", ["age"]), ("linear_features", [-9]),
    ("interaction_cst", "triples"), ("interaction_cst", [[0, 99]]), ("interaction_cst", [[True]]),
    ("interaction_cst", 5),
]


@pytest.mark.parametrize("Est", ESTIMATORS)
@pytest.mark.parametrize("name, value", BAD_PARAMS, ids=[f"{n}={v!r}" for n, v in BAD_PARAMS])
def test_bad_parameter_is_refused_at_fit_by_name(Est, name, value, no_kernels):
    est = Est(**{name: value})  # stored as given: __init__ checks nothing
    assert est.get_params()[name] is value
    with pytest.raises(ValueError, match=name):
        est.fit(X, Y)


# Parameters of one estimator only, and targets outside a loss's domain.
OWN_BAD_PARAMS = [
    (VardelmossRegressor, "power", 0.5), (VardelmossRegressor, "power", 2.0), (VardelmossRegressor, "power", "1.5"),
    (VardelmossRegressor, "quantile", 0.0), (VardelmossRegressor, "quantile", 1.0), (VardelmossRegressor, "alpha", 0.0),
    (VardelmossClassifier, "class_weight", "auto"), (VardelmossClassifier, "class_weight", [1.0, 2.0]),
    (VardelmossClassifier, "class_weight", {7: 1.0}), (VardelmossClassifier, "class_weight", {0: -1.0}),
    (VardelmossClassifier, "class_weight", {1: np.nan}),
]


@pytest.mark.parametrize("Est, name, value", OWN_BAD_PARAMS, ids=[f"{n}={v!r}" for _, n, v in OWN_BAD_PARAMS])
def test_an_estimators_own_bad_parameter_is_refused_at_fit_by_name(Est, name, value, no_kernels):
    with pytest.raises(ValueError, match=name):
        Est(**{name: value}).fit(X, Y)


@pytest.mark.parametrize("loss, y, match", [
    ("poisson", -Y_REAL ** 2 - 1.0, "loss='poisson' needs non-negative values of y"),
    ("tweedie", Y_REAL - 1.0, "loss='tweedie' needs non-negative values of y"),
    ("gamma", np.abs(Y_REAL) * (np.arange(len(Y_REAL)) % 5), "loss='gamma' needs positive values of y"),
    ("poisson", np.zeros(len(Y_REAL)), "loss='poisson' needs a positive"),
])
def test_a_target_outside_the_losss_domain_is_refused(loss, y, match, no_kernels):
    with pytest.raises(ValueError, match=match):
        VardelmossRegressor(loss=loss).fit(X, y)


@pytest.mark.parametrize("params, match", [
    (dict(max_leaf_nodes=None, max_depth=None), "max_leaf_nodes and max_depth cannot both be None"),
    (dict(linear_features=[0, 1], categorical_features=[1]), "linear_features must be numeric columns"),
    (dict(linear_features=[0], loss="quantile"), "linear_features cannot be used with loss='quantile'"),
])
def test_conflicting_parameters_are_refused(params, match, no_kernels):
    with pytest.raises(ValueError, match=match):
        VardelmossRegressor(**params).fit(X, Y_REAL)


@pytest.mark.parametrize("flag, stops", [(True, True), (np.True_, True), (False, False), (np.False_, False)])
def test_early_stopping_accepts_numpy_booleans(flag, stops):
    # An impossible tolerance stops training as soon as early stopping is on.
    est = VardelmossRegressor(max_iter=5, early_stopping=flag, n_iter_no_change=1, tol=1e9).fit(X, Y_REAL)
    assert est.n_iter_ == (1 if stops else 5)


# -- awkward but valid input ------------------------------------------------------

def read_only(a):
    a = np.array(a)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("convert", [
    lambda a: a.astype(np.float32), lambda a: (10 * a).astype(np.int64), lambda a: a > 0,
    np.asfortranarray, lambda a: np.repeat(a, 2, axis=0)[::2], lambda a: a.astype(">f8"), read_only,
    lambda a: a.tolist(),
], ids=["float32", "int64", "bool", "Fortran order", "strided", "big-endian", "read-only", "lists"])
def test_any_layout_of_valid_data_gives_the_same_model(convert):
    # The kernels take C-contiguous native float64: everything else must be converted, never passed on.
    reference = VardelmossClassifier(max_iter=3, min_samples_leaf=5)
    reference.fit(np.asarray(convert(X), dtype=np.float64), Y, sample_weight=np.asarray(convert(W), np.float64))
    est = VardelmossClassifier(max_iter=3, min_samples_leaf=5).fit(convert(X), Y, sample_weight=convert(W))
    np.testing.assert_array_equal(est.predict_proba(convert(X)),
                                  reference.predict_proba(np.asarray(convert(X), dtype=np.float64)))
