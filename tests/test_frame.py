"""What every function shares: the module object, signatures, argument
binding and conversion, array acceptance, the panic exception and result
arrays."""

from __future__ import annotations

import importlib
import inspect
import sys

import numpy as np
import pytest

import vardelmoss_native as vm
from conftest import panic_type

SIGNATURES = {
    "build_histograms": "(binned, rows, grad, hess, n_bins_max)",
    "partition_rows": "(binned, rows, feature, bin, left_categories, missing_bin)",
    "find_best_split": "(hist, n_bins_per_feature, min_samples_leaf, l2, categorical_mask, cat_smooth, min_data_per_group, max_cat_threshold)",
    "leaf_linear_stats": "(z, grad, hess, order, offsets, linear)",
    "leaf_linear_stats_mc": "(z, grad, hess, order, offsets, linear, leaf_class)",
    "predict_linear": "(leaf_idx, z, bias, weights, z_min, z_max, clip)",
    "apply_tree": "(x, feature, threshold, left, right, leaf_id, missing_left, cat_offsets, cat_values)",
}


def hist_args(**overrides):
    """A valid build_histograms call: 2 features x 4 rows, codes < 4."""
    args = {
        "binned": np.array([[0, 1, 2, 1], [3, 3, 0, 0]], dtype=np.uint16),
        "rows": np.arange(4, dtype=np.int64),
        "grad": np.arange(4, dtype=np.float64),
        "hess": np.ones(4),
        "n_bins_max": 4,
    }
    args.update(overrides)
    return args


# --- the module -------------------------------------------------------------


def test_all_lists_the_functions_in_table_order():
    assert vm.__all__ == list(SIGNATURES)
    public = {name for name in dir(vm) if not name.startswith("_")}
    assert public == set(SIGNATURES)  # no classes, constants or the panic type


@pytest.mark.parametrize("name", SIGNATURES)
def test_function_objects(name):
    fn = getattr(vm, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__text_signature__ == SIGNATURES[name]
    assert fn.__module__ == "vardelmoss_native"
    assert fn.__self__ is vm
    assert type(fn).__name__ == "builtin_function_or_method"
    if name in ("build_histograms", "find_best_split"):
        assert fn.__doc__ is None
    else:
        assert fn.__doc__ and len(fn.__doc__) > 40


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("vardelmoss_native")
    try:
        again = importlib.import_module("vardelmoss_native")
        assert again is first
    finally:
        sys.modules["vardelmoss_native"] = first


def test_second_interpreter_cannot_import():
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create(isolated=False)  # legacy config, so our own guard answers
    try:
        with pytest.raises(si.RunFailedError, match="does not support subinterpreters"):
            si.run_string(interp, "import vardelmoss_native")
    finally:
        si.destroy(interp)
    # The refusal left the main interpreter's module working.
    assert vm.build_histograms(**hist_args()).shape == (2, 4, 3)


# --- binding ----------------------------------------------------------------


def test_keywords_in_any_order_bind_like_positions():
    args = hist_args()
    positional = vm.build_histograms(*args.values())
    shuffled = dict(reversed(list(args.items())))
    np.testing.assert_array_equal(vm.build_histograms(**shuffled), positional)
    binned, rows, *rest = args.values()
    np.testing.assert_array_equal(vm.build_histograms(binned, rows, hess=args["hess"], grad=args["grad"], n_bins_max=4), positional)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: vm.build_histograms(*a.values(), 1), r"^build_histograms\(\) takes 5 positional arguments but 6 were given$"),
        (lambda a: vm.build_histograms(*a.values(), rows=1), r"^build_histograms\(\) got multiple values for argument 'rows'$"),
        (lambda a: vm.build_histograms(**a, bins=1), r"^build_histograms\(\) got an unexpected keyword argument 'bins'$"),
        (lambda a: vm.build_histograms(a["binned"]), r"^build_histograms\(\) missing 4 required positional arguments: 'rows', 'grad', 'hess', and 'n_bins_max'$"),
        (lambda a: vm.build_histograms(a["binned"], a["rows"], a["grad"]), r"^build_histograms\(\) missing 2 required positional arguments: 'hess' and 'n_bins_max'$"),
        (lambda a: vm.build_histograms(*list(a.values())[:4]), r"^build_histograms\(\) missing 1 required positional argument: 'n_bins_max'$"),
        (lambda a: vm.build_histograms(), r"^build_histograms\(\) missing 5 required"),
    ],
    ids=["too-many", "repeated", "unexpected", "missing-4", "missing-2", "missing-1", "none"],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call(hist_args())


def test_binding_fails_before_any_conversion():
    # 'binned' is not an array, yet the repeated keyword is what is reported.
    with pytest.raises(TypeError, match="multiple values"):
        vm.build_histograms("not an array", 1, 2, 3, 4, rows=5)


def test_keyword_built_at_run_time_matches():
    name = "".join(["n_bins", "_max"])  # not the interned string
    args = hist_args()
    del args["n_bins_max"]
    assert vm.build_histograms(**args, **{name: 4}).shape == (2, 4, 3)


# --- scalar conversion --------------------------------------------------------


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class MyTypeError(TypeError):
    pass


class RaisesSubclass:
    def __index__(self):
        raise MyTypeError("custom refusal")


@pytest.mark.parametrize("value, n_bins", [(True, 1), (np.int32(4), 4), (np.uint64(3), 3), (IndexOnly(2), 2), (4, 4)])
def test_unsigned_accepts_ints_and_index_protocol(value, n_bins):
    args = hist_args(binned=np.zeros((1, 2), np.uint16), rows=np.zeros(0, np.int64), grad=np.zeros(2), hess=np.zeros(2))
    assert vm.build_histograms(**{**args, "n_bins_max": value}).shape == (1, n_bins, 3)


@pytest.mark.parametrize("value", [2.0, "4", None, np.float64(4.0)])
def test_non_integer_is_an_argument_error(value):
    with pytest.raises(TypeError, match=r"^argument 'n_bins_max': ") as info:
        vm.build_histograms(**hist_args(n_bins_max=value))
    assert type(info.value.__cause__) is TypeError
    assert str(info.value) == f"argument 'n_bins_max': {info.value.__cause__}"


@pytest.mark.parametrize("value", [-1, 2**64, -(2**70)])
def test_unsigned_overflow_is_not_wrapped(value):
    with pytest.raises(OverflowError) as info:
        vm.build_histograms(**hist_args(n_bins_max=value))
    assert "n_bins_max" not in str(info.value)


def test_type_error_subclass_propagates_unchanged():
    with pytest.raises(MyTypeError, match="^custom refusal$"):
        vm.build_histograms(**hist_args(n_bins_max=RaisesSubclass()))


@pytest.mark.parametrize(
    "field, value, error, named",
    [
        ("feature", -1, OverflowError, False),
        ("feature", 1.5, TypeError, True),
        ("bin", 2**63, OverflowError, False),
        ("bin", "3", TypeError, True),
        ("missing_bin", 65536, OverflowError, False),
        ("missing_bin", -1, OverflowError, False),
        ("missing_bin", 2**31, OverflowError, False),
        ("missing_bin", None, TypeError, True),
        ("left_categories", [1, 2], TypeError, True),
    ],
)
def test_partition_scalar_conversions(field, value, error, named):
    args = dict(binned=np.zeros((1, 3), np.uint16), rows=np.arange(3), feature=0, bin=0, left_categories=None, missing_bin=5)
    args[field] = value
    with pytest.raises(error) as info:
        vm.partition_rows(**args)
    assert (f"argument '{field}'" in str(info.value)) == named


@pytest.mark.parametrize("bin_value", [-(2**63), 2**63 - 1, np.int64(7), IndexOnly(-5)])
def test_signed_range_is_accepted(bin_value):
    left, right = vm.partition_rows(np.zeros((1, 3), np.uint16), np.arange(3), 0, bin_value, None, 5)
    assert len(left) + len(right) == 3


@pytest.mark.parametrize("l2, cat_smooth", [(1, 0), (np.float32(0.5), True), (IndexOnly(2), 1.0)])
def test_float_conversion_accepts_numbers(l2, cat_smooth):
    hist = np.zeros((1, 3, 3))
    vm.find_best_split(hist, np.array([2]), 1, l2, np.array([False]), cat_smooth, 1, 4)


def test_float_conversion_refusal_names_the_argument():
    with pytest.raises(TypeError, match="^argument 'l2': "):
        vm.find_best_split(np.zeros((1, 3, 3)), np.array([2]), 1, "0.5", np.array([False]), 0.0, 1, 4)


@pytest.mark.parametrize("clip, accepted", [(True, True), (False, True), (np.bool_(True), True), (np.True_, True), (1, False), (0, False), (None, False), ("yes", False)])
def test_clip_is_strictly_boolean(clip, accepted):
    args = (np.zeros(1, np.int64), np.zeros((1, 1)), np.zeros(1), np.zeros((1, 1)), np.zeros((1, 1)), np.ones((1, 1)), clip)
    if accepted:
        assert vm.predict_linear(*args).shape == (1,)
    else:
        with pytest.raises(TypeError, match="^argument 'clip': .*cannot be converted to a bool"):
            vm.predict_linear(*args)


# --- array acceptance -------------------------------------------------------


class SubArray(np.ndarray):
    pass


@pytest.mark.parametrize(
    "field, value",
    [
        ("grad", np.ones(4, np.float32)),
        ("grad", [0.0, 1.0, 2.0, 3.0]),
        ("grad", np.ones((4, 1))),
        ("grad", np.float64(1.0)),
        ("grad", np.ones(4).astype(">f8")),
        ("rows", np.arange(4, dtype=np.int32)),
        ("rows", np.arange(4, dtype=np.uint64)),
        ("rows", None),
        ("binned", np.zeros((2, 4), np.int16)),
        ("binned", np.zeros(8, np.uint16)),
    ],
    ids=["float32", "list", "2-D", "scalar", "big-endian", "int32", "uint64", "None", "int16", "1-D"],
)
def test_wrong_array_is_an_argument_error(field, value):
    with pytest.raises(TypeError, match=rf"^argument '{field}': cannot convert") as info:
        vm.build_histograms(**hist_args(**{field: value}))
    assert type(info.value.__cause__) is TypeError


def test_misaligned_array_is_refused_not_misread():
    raw = np.zeros(8 * 4 + 1, np.uint8)
    misaligned = raw[1:].view(np.float64)
    assert not misaligned.flags.aligned
    with pytest.raises(TypeError, match="^argument 'grad': .*not aligned"):
        vm.build_histograms(**hist_args(grad=misaligned))


def test_subclass_readonly_and_shared_arrays_are_accepted():
    args = hist_args()
    expected = vm.build_histograms(**args)
    grad = args["grad"].view(SubArray)
    grad.flags.writeable = False
    shared = vm.build_histograms(**{**args, "grad": grad, "hess": grad})
    np.testing.assert_array_equal(shared[..., 0], expected[..., 0])
    np.testing.assert_array_equal(shared[..., 1], expected[..., 0])


def test_inputs_are_not_written_and_references_are_released():
    args = hist_args()
    copies = {k: np.copy(v) for k, v in args.items() if isinstance(v, np.ndarray)}
    arrays = {k: v for k, v in args.items() if isinstance(v, np.ndarray)}
    counts = {k: sys.getrefcount(v) for k, v in arrays.items()}
    for _ in range(100):
        vm.build_histograms(**args)
        with pytest.raises(BaseException):
            vm.build_histograms(**{**args, "rows": np.array([9])})
        with pytest.raises(TypeError):
            vm.build_histograms(**{**args, "n_bins_max": 1.5})
    for k, v in copies.items():
        np.testing.assert_array_equal(args[k], v)
    assert {k: sys.getrefcount(v) for k, v in arrays.items()} == counts


# --- the panic exception --------------------------------------------------------


def test_panic_derives_directly_from_base_exception():
    kind = panic_type()
    assert kind.__name__ == "KernelPanic"
    assert kind.__module__ == "vardelmoss_native"
    assert kind.__bases__ == (BaseException,)
    assert not issubclass(kind, Exception)


def test_panic_escapes_except_exception_with_exact_message():
    args = hist_args(binned=np.zeros((3, 3), np.uint16)[:, ::2])
    with pytest.raises(BaseException) as info:
        try:
            vm.build_histograms(**args)
        except Exception:  # must not catch it
            pytest.fail("the panic was caught as an Exception")
    assert type(info.value) is panic_type()
    assert info.value.args == ("feature-major binned must be C-contiguous",)


# --- results ----------------------------------------------------------------


def test_result_array_is_a_plain_writeable_owner_of_its_data():
    args = hist_args()
    out = vm.build_histograms(**args)
    assert type(out) is np.ndarray
    assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.writeable and out.flags.aligned
    assert not out.flags.owndata and out.base is not None  # data owned by the base object
    out[...] = 7.0
    again = vm.build_histograms(**args)
    assert not np.shares_memory(out, again)
    assert again[0, 0, 2] == 1.0


def test_result_outlives_its_arguments_and_its_views():
    args = hist_args()
    out = vm.build_histograms(**args)
    view = out[1, ::2]
    expected = view.copy()
    del args, out
    import gc

    gc.collect()
    np.testing.assert_array_equal(view, expected)


# --- arrays changed while later arguments convert -------------------------------

# Converting a scalar runs Python code (__index__, __float__, __bool__), which
# can free the memory of an array accepted before it. Each case: a valid call
# of about 1000 rows, the scalar whose conversion strikes and the array hit.
N = 1000


def _calls():
    rng = np.random.default_rng(0)
    binned = rng.integers(0, 8, (2, N)).astype(np.uint16)
    hist = np.abs(rng.standard_normal((4, N // 4, 3)))
    leaf_idx = rng.integers(0, 4, N)
    return {
        "build_histograms": dict(binned=binned, rows=np.arange(N), grad=np.ones(N), hess=np.ones(N), n_bins_max=8),
        "partition_rows": dict(binned=binned, rows=np.arange(N), feature=1, bin=3, left_categories=np.array([1, 5]), missing_bin=7),
        "find_best_split": dict(hist=hist, n_bins_per_feature=np.full(4, N // 4 - 1), min_samples_leaf=1, l2=1.0,
                                categorical_mask=np.array([False, True, False, True]), cat_smooth=10.0,
                                min_data_per_group=1, max_cat_threshold=8),
        "predict_linear": dict(leaf_idx=leaf_idx, z=rng.standard_normal((N, 4)), bias=np.ones(4), weights=np.ones((4, 4)),
                               z_min=-np.ones((4, 4)), z_max=np.ones((4, 4)), clip=True),
    }


def _striking(value, strike):
    """An object that converts to `value` and calls strike() first."""
    if isinstance(value, bool):
        # A NumPy bool by name is what `clip` converts through its __bool__.
        return type("numpy.bool", (), {"__bool__": lambda self: strike() or value})()
    if isinstance(value, float):
        return type("Float", (), {"__float__": lambda self: strike() or value})()
    return type("Index", (), {"__index__": lambda self: strike() or value})()


def _setstate(a):
    a.__setstate__((1, (1,), a.dtype, False, bytes(a.dtype.itemsize)))


def _resize(a):
    a.resize(1, refcheck=False)


CHANGES = {
    "setstate": lambda args, name: _setstate(args[name]),
    "resize": lambda args, name: _resize(args[name]),
    # The argument is a view; the array owning its memory is resized.
    "owner resize": lambda args, name: _resize(args[name].base),
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize(
    "fn, scalar, array",
    [
        ("build_histograms", "n_bins_max", "grad"),
        ("partition_rows", "feature", "rows"),
        ("partition_rows", "bin", "binned"),
        ("partition_rows", "missing_bin", "left_categories"),
        ("find_best_split", "min_samples_leaf", "n_bins_per_feature"),
        ("find_best_split", "l2", "hist"),
        ("find_best_split", "cat_smooth", "categorical_mask"),
        ("find_best_split", "min_data_per_group", "hist"),
        ("find_best_split", "max_cat_threshold", "n_bins_per_feature"),
        ("predict_linear", "clip", "z"),
    ],
)
def test_array_changed_by_a_later_conversion_fails(fn, scalar, array, change):
    args = _calls()[fn]
    if change == "owner resize":
        args[array] = np.stack([args[array]] * 2)[1]
    struck = []
    args[scalar] = _striking(args[scalar], lambda: struck.append(CHANGES[change](args, array)))
    with pytest.raises(panic_type(), match=f"^{array} changed while the arguments were converted"):
        getattr(vm, fn)(**args)
    assert struck


@pytest.mark.parametrize("fn", ["build_histograms", "partition_rows", "find_best_split", "predict_linear"])
def test_arrays_merely_touched_by_a_later_conversion_are_read(fn):
    # A conversion that reads, views or locks the arrays (here views, as
    # arguments often are) changes nothing; their owners, held for the call,
    # are released after it.
    args = _calls()[fn]
    want = getattr(vm, fn)(**args)
    names = [k for k, v in args.items() if isinstance(v, np.ndarray)]
    owners = [np.stack([args[k]] * 2) for k in names]
    args.update({k: owner[1] for k, owner in zip(names, owners)})
    counts = [sys.getrefcount(o) for o in owners]

    def touch():
        for k, owner in zip(names, owners):
            args[k].sum()
            owner[::2].flags.writeable = False
            owner.flags.writeable = False

    scalar = list(args)[-1]
    args[scalar] = _striking(args[scalar], touch)
    got = getattr(vm, fn)(**args)
    for a, b in zip(want if isinstance(want, tuple) else [want], got if isinstance(got, tuple) else [got]):
        np.testing.assert_array_equal(a, b)
    assert [sys.getrefcount(o) for o in owners] == counts
