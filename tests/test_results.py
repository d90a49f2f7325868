"""Results, input layouts, borrows and warnings of fit_sparse_huber and fit_zvk."""

import sys
import warnings

import numpy as np
import pytest

import graph_zvk
from borrowing import can_borrow_writable, hold_writable

HUBER_TEXT = "Objective did not converge, relative error: 0"
INITIAL_TEXT = "Initial regression did not converge, consider increasing max_iter or decreasing tol."


def huber_arguments(n=20, p=3, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, p))
    y = x @ np.linspace(1.0, -1.0, p) + 0.5 + 0.1 * rng.standard_normal(n)
    return {"data_matrix": x, "response_vector": y, "lambda": 0.05, "rho": 1.345,
            "fit_intercept": True, "alpha": 1.0 / np.linalg.norm(x, 2) ** 2,
            "max_iter": 5000, "tol": 1e-10, "theta_start": np.zeros(p)}


def zvk_arguments():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((40, 3)) @ np.array([[1.0, 0.5, 0.0], [0.0, 1.0, 0.3], [0.0, 0.0, 1.0]])
    return {"data_matrix": x, "lambdas": [0.05, 0.05, 0.05], "rho": 1.345,
            "fit_intercept": True, "max_iter": 10000, "tol": 1e-8}


FUNCTIONS = {"fit_sparse_huber": huber_arguments, "fit_zvk": zvk_arguments}
BOTH = pytest.mark.parametrize("name", sorted(FUNCTIONS))


def call(name, args):
    return getattr(graph_zvk, name)(**args)


def quiet_call(name, args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return call(name, args)


def input_arrays(args):
    return [v for v in args.values() if isinstance(v, np.ndarray)]


@pytest.fixture(scope="module")
def fatal_error():
    """The type of the exception that ends a call on an internal failure."""
    args = huber_arguments()
    args["theta_start"] = np.zeros(4)
    with pytest.raises(BaseException) as info:
        call("fit_sparse_huber", args)
    return type(info.value)


def test_fatal_error_type(fatal_error):
    assert fatal_error.__bases__ == (BaseException,)
    assert not issubclass(fatal_error, Exception)
    assert (fatal_error.__module__, fatal_error.__qualname__) == ("graph_zvk", "FatalError")
    assert fatal_error not in vars(graph_zvk).values()


# ---------------------------------------------------------------- result structure

def check_array(array, shape):
    assert type(array) is np.ndarray
    assert array.dtype == np.float64 and array.shape == shape
    assert array.flags.writeable
    assert type(array.base).__name__ == "ArrayOwner"
    array[...] = 1.0  # the buffer is really ours to write


@pytest.mark.parametrize("p", [3, 1])
def test_fit_sparse_huber_result(p):
    args = huber_arguments(p=p)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = call("fit_sparse_huber", args)
    assert type(result) is tuple and len(result) == 2
    assert type(result[1]) is float
    # the tuple's reference and getrefcount's argument
    assert [sys.getrefcount(result[i]) for i in range(2)] == [2, 2]
    assert not np.shares_memory(result[0], args["theta_start"])
    check_array(result[0], (p,))


def test_fit_zvk_result():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = call("fit_zvk", zvk_arguments())
    assert type(result) is tuple and len(result) == 2
    assert [sys.getrefcount(result[i]) for i in range(2)] == [2, 2]
    assert result[0].base is not result[1].base
    check_array(result[0], (3, 3))
    check_array(result[1], (3,))


def test_fit_zvk_without_intercept_returns_zero_intercepts():
    args = zvk_arguments()
    args["fit_intercept"] = False
    intercepts = call("fit_zvk", args)[1]
    assert np.array_equal(intercepts, np.zeros(3))


# ---------------------------------------------------------------- input layouts

class SubArray(np.ndarray):
    pass


def fortran(a):
    return np.asfortranarray(a)


def reversed_strides(a):
    return np.flip(np.flip(a).copy())


def sliced(a):
    steps = (2, 3)[-a.ndim:]
    big = np.full(tuple(s * k for s, k in zip(a.shape, steps)), np.nan)
    view = big[tuple(slice(None, None, k) for k in steps)]
    view[...] = a
    return view


def read_only(a):
    c = a.copy()
    c.flags.writeable = False
    return c


def broadcast(a):
    # zero stride along the last axis: every entry of a row repeats its first
    return np.broadcast_to(a[..., :1], a.shape)


def structured_field(a):
    record = np.zeros(a.shape, dtype=[("value", "f8"), ("tag", "i4")])
    record["value"] = a
    field = record["value"]
    assert record.itemsize == 12 and field.strides[-1] == 12
    return field


def unaligned(a):
    buffer = bytearray(a.size * 8 + 1)
    u = np.frombuffer(buffer, dtype=np.float64, offset=1, count=a.size).reshape(a.shape)
    u[...] = a
    assert not u.flags.aligned
    return u


def subclass(a):
    return a.copy().view(SubArray)


def sliding_window(a):
    # rows that overlap in memory: strides (8, 8)
    flat = np.concatenate([a[:, 0], a[-1, 1:]])
    return np.lib.stride_tricks.sliding_window_view(flat, a.shape[1])


MATRIX_LAYOUTS = [fortran, sliding_window]
LAYOUTS = [reversed_strides, sliced, read_only, broadcast, structured_field, unaligned, subclass]
TARGETS = [("fit_sparse_huber", "data_matrix"), ("fit_sparse_huber", "response_vector"),
           ("fit_sparse_huber", "theta_start"), ("fit_zvk", "data_matrix")]
LAYOUT_CASES = [
    pytest.param(name, target, layout, id=f"{name}-{target}-{layout.__name__}")
    for name, target in TARGETS
    for layout in LAYOUTS + (MATRIX_LAYOUTS if target == "data_matrix" else [])
]


@pytest.mark.parametrize("name, target, layout", LAYOUT_CASES)
def test_layout_gives_result_of_contiguous_copy(name, target, layout):
    args = FUNCTIONS[name]()
    if name == "fit_sparse_huber":
        # a few steps from a non-zero start, so that every input shows in the result
        args.update(max_iter=3, theta_start=np.array([0.3, -0.2, 0.1]))
    odd = layout(args[target])
    contiguous = np.array(odd, order="C")
    expected = quiet_call(name, {**args, target: contiguous})
    result = quiet_call(name, {**args, target: odd})
    for got, want in zip(result, expected):
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    np.testing.assert_array_equal(odd, contiguous)


def test_same_array_as_response_and_start():
    args = huber_arguments(n=4, p=4)
    shared = args["response_vector"]
    before = shared.copy()
    expected = quiet_call("fit_sparse_huber", {**args, "theta_start": shared.copy()})
    result = quiet_call("fit_sparse_huber", {**args, "theta_start": shared})
    np.testing.assert_array_equal(result[0], expected[0])
    assert result[1] == expected[1]
    np.testing.assert_array_equal(shared, before)
    assert can_borrow_writable(shared)


@BOTH
def test_inputs_unchanged(name):
    args = FUNCTIONS[name]()
    copies = {k: v.copy() for k, v in args.items() if isinstance(v, (np.ndarray, list))}
    quiet_call(name, args)
    quiet_call(name, {**args, "max_iter": 0})
    for key, value in copies.items():
        np.testing.assert_array_equal(args[key], value)


# ---------------------------------------------------------------- borrows

FAILING_CALLS = [
    ("fit_sparse_huber", {}, None),
    ("fit_sparse_huber", {"tol": "x"}, TypeError),
    ("fit_sparse_huber", {"theta_start": [0.0, 0.0, 0.0]}, TypeError),
    ("fit_sparse_huber", {"max_iter": 0}, RuntimeWarning),
    ("fit_sparse_huber", {"theta_start": np.zeros(4)}, "fatal"),
    ("fit_sparse_huber", {"response_vector": np.zeros(7)}, "fatal"),
    ("fit_zvk", {}, None),
    ("fit_zvk", {"lambdas": "x"}, TypeError),
    ("fit_zvk", {"tol": None}, TypeError),
    ("fit_zvk", {"max_iter": 0}, RuntimeWarning),
    ("fit_zvk", {"lambdas": [0.1]}, "fatal"),
]


@pytest.mark.parametrize("name, changes, outcome", FAILING_CALLS)
def test_borrows_released_on_every_path(name, changes, outcome, fatal_error):
    args = FUNCTIONS[name]()
    arrays = input_arrays(args) + input_arrays(changes)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if outcome is None:
            call(name, {**args, **changes})
        else:
            expected = fatal_error if outcome == "fatal" else outcome
            with pytest.raises(BaseException) as info:
                call(name, {**args, **changes})
            assert type(info.value) is expected
    assert all(can_borrow_writable(a) for a in arrays)
    quiet_call(name, args)  # the same arrays work again
    assert all(can_borrow_writable(a) for a in arrays)


class Probe:
    """A rho that looks at the borrows while the call converts it."""

    def __init__(self, value, arrays, nested):
        self.value, self.arrays, self.nested, self.seen = value, arrays, nested, None

    def __float__(self):
        self.seen = [can_borrow_writable(a) for a in self.arrays]
        # read-only borrows add up: a nested call on the same arrays works
        self.nested()
        return self.value


@BOTH
def test_borrows_held_during_the_call(name):
    args = FUNCTIONS[name]()
    arrays = input_arrays(args)  # in parameter order
    probe = Probe(args["rho"], arrays, lambda: quiet_call(name, args))
    expected = quiet_call(name, args)
    result = quiet_call(name, {**args, "rho": probe})
    # rho is converted after data_matrix (and response_vector) and before theta_start
    borrowed = [a is not args.get("theta_start") for a in arrays]
    assert probe.seen == [not b for b in borrowed]
    for got, want in zip(result, expected):
        np.testing.assert_array_equal(got, want)
    assert all(can_borrow_writable(a) for a in arrays)


HELD = [("fit_sparse_huber", "data_matrix"), ("fit_sparse_huber", "response_vector"),
        ("fit_sparse_huber", "theta_start"), ("fit_zvk", "data_matrix")]


@pytest.mark.parametrize("view", [False, True], ids=["array", "overlapping view"])
@pytest.mark.parametrize("name, target", HELD)
def test_writable_borrow_elsewhere_is_fatal(name, target, view, fatal_error):
    args = FUNCTIONS[name]()
    held = args[target]
    if view:
        # hold a larger array and pass a view that overlaps part of it
        held = np.concatenate([held, held], axis=0)
        args[target] = held[1: 1 + len(args[target])]
    others = [a for a in input_arrays(args) if a is not args[target]]
    with hold_writable(held):
        with pytest.raises(BaseException) as info:
            quiet_call(name, args)
        assert type(info.value) is fatal_error
        assert all(can_borrow_writable(a) for a in others)
    assert all(can_borrow_writable(a) for a in input_arrays(args))
    quiet_call(name, args)


# ---------------------------------------------------------------- warnings

def test_fit_sparse_huber_warns_without_iterations():
    args = huber_arguments()
    args["theta_start"] = np.array([0.3, -0.2, 0.1])
    args["max_iter"] = 0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coefficients, _ = graph_zvk.fit_sparse_huber(**args)
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, HUBER_TEXT)]
    assert caught[0].filename == __file__  # attributed to the caller
    np.testing.assert_array_equal(coefficients, args["theta_start"])
    assert not np.shares_memory(coefficients, args["theta_start"])


def test_fit_zvk_warns_for_each_stage_in_order():
    args = {**zvk_arguments(), "max_iter": 0}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        precision, intercepts = graph_zvk.fit_zvk(**args)
    assert [(w.category, str(w.message)) for w in caught] == [
        (RuntimeWarning, INITIAL_TEXT), (RuntimeWarning, HUBER_TEXT)]
    assert all(w.filename == __file__ for w in caught)
    assert precision.shape == (3, 3) and intercepts.shape == (3,)


@pytest.mark.parametrize("name, text", [("fit_sparse_huber", HUBER_TEXT),
                                        ("fit_zvk", INITIAL_TEXT)])
def test_warning_as_error_returns_nothing(name, text):
    args = {**FUNCTIONS[name](), "max_iter": 0}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning) as info:
            call(name, args)
    assert info.value.args == (text,)
    assert caught == []


def test_fit_zvk_second_warning_as_error_keeps_the_first():
    args = {**zvk_arguments(), "max_iter": 0}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("error", message="Objective did not converge")
        with pytest.raises(RuntimeWarning) as info:
            call("fit_zvk", args)
    assert info.value.args == (HUBER_TEXT,)
    assert [str(w.message) for w in caught] == [INITIAL_TEXT]


@BOTH
def test_ignored_warning_returns_the_result(name):
    args = {**FUNCTIONS[name](), "max_iter": 0}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("ignore")
        result = call(name, args)
    assert caught == []
    assert type(result) is tuple and len(result) == 2


class DisplayFailed(Exception):
    pass


@BOTH
def test_display_that_raises_ends_the_call(name):
    args = {**FUNCTIONS[name](), "max_iter": 0}
    error = DisplayFailed()

    def show(*_):
        raise error

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = show
        with pytest.raises(DisplayFailed) as info:
            call(name, args)
    assert info.value is error
    assert all(can_borrow_writable(a) for a in input_arrays(args))
