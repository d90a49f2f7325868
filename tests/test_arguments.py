"""Argument matching and conversion of fit_sparse_huber and fit_zvk."""

import sys
import warnings

import numpy as np
import pytest

import graph_zvk

HUBER_PARAMS = ["data_matrix", "response_vector", "lambda", "rho", "fit_intercept",
                "alpha", "max_iter", "tol", "theta_start"]
ZVK_PARAMS = ["data_matrix", "lambdas", "rho", "fit_intercept", "max_iter", "tol"]


def huber_arguments():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((20, 3))
    y = x @ np.array([1.0, -2.0, 0.0]) + 0.5 + 0.1 * rng.standard_normal(20)
    alpha = 1.0 / np.linalg.norm(x, 2) ** 2
    return {"data_matrix": x, "response_vector": y, "lambda": 0.05, "rho": 1.345,
            "fit_intercept": True, "alpha": alpha, "max_iter": 5000, "tol": 1e-10,
            "theta_start": np.zeros(3)}


def zvk_arguments():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((40, 3)) @ np.array([[1.0, 0.5, 0.0], [0.0, 1.0, 0.3], [0.0, 0.0, 1.0]])
    return {"data_matrix": x, "lambdas": [0.05, 0.05, 0.05], "rho": 1.345,
            "fit_intercept": True, "max_iter": 10000, "tol": 1e-8}


class Function:
    def __init__(self, name, params, arguments):
        self.name, self.params, self.arguments = name, params, arguments
        self.func = getattr(graph_zvk, name)

    def __repr__(self):
        return self.name

    def values(self, **changes):
        """Valid positional values, with some of them replaced by name."""
        args = self.arguments()
        assert set(changes) <= set(args)
        args.update(changes)
        return [args[name] for name in self.params]

    def call(self, **changes):
        return self.func(*self.values(**changes))


HUBER = Function("fit_sparse_huber", HUBER_PARAMS, huber_arguments)
ZVK = Function("fit_zvk", ZVK_PARAMS, zvk_arguments)
BOTH = pytest.mark.parametrize("fn", [HUBER, ZVK], ids=repr)


def assert_same_result(a, b):
    assert len(a) == len(b) == 2
    for left, right in zip(a, b):
        np.testing.assert_array_equal(left, right)


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return call(*args, **kwargs)


def type_error(call, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        call(*args, **kwargs)
    assert type(info.value) is TypeError
    return str(info.value)


# ---------------------------------------------------------------- matching

@BOTH
def test_too_many_positional(fn):
    args = fn.values()
    expected = f"{fn.name}() takes {len(args)} positional arguments but {len(args) + 1} were given"
    assert type_error(fn.func, *args, args[-1]) == expected
    # counted before any keyword is looked at
    assert type_error(fn.func, *args, args[-1], beta=1, tol=2.0) == expected
    expected = expected.replace(f"but {len(args) + 1}", f"but {len(args) + 3}")
    assert type_error(fn.func, *args, 1, 2, 3) == expected


@BOTH
def test_keyword_errors(fn):
    args = fn.values()
    name = fn.name
    unexpected = f"{name}() got an unexpected keyword argument 'beta'"
    assert type_error(fn.func, *args, beta=1) == unexpected
    # keywords are examined before missing arguments
    assert type_error(fn.func, *args[:2], beta=1) == unexpected
    assert type_error(fn.func, beta=1) == unexpected
    # the first failing keyword ends the matching
    assert type_error(fn.func, *args, beta=1, tol=2.0) == unexpected
    assert type_error(fn.func, *args, tol=2.0, beta=1) == (
        f"{name}() got multiple values for argument 'tol'")
    assert type_error(fn.func, *args[1:], data_matrix=args[0], rho=1.0) == (
        f"{name}() got multiple values for argument 'data_matrix'")
    # a keyword with no UTF-8 form is written with replacement characters
    assert type_error(fn.func, *args, **{"\ud800x": 1}) == (
        f"{name}() got an unexpected keyword argument '\ufffd\ufffd\ufffdx'")
    # names are compared exactly
    assert type_error(fn.func, *args[:-1], TOL=1.0) == (
        f"{name}() got an unexpected keyword argument 'TOL'")


MISSING = [
    (HUBER, 8, {}, "missing 1 required positional argument: 'theta_start'"),
    (HUBER, 7, {}, "missing 2 required positional arguments: 'tol' and 'theta_start'"),
    (HUBER, 6, {}, "missing 3 required positional arguments: 'max_iter', 'tol', and 'theta_start'"),
    (HUBER, 7, {"theta_start"}, "missing 1 required positional argument: 'tol'"),
    (HUBER, 1, {"rho", "max_iter"}, "missing 6 required positional arguments: 'response_vector',"
     " 'lambda', 'fit_intercept', 'alpha', 'tol', and 'theta_start'"),
    (ZVK, 5, {}, "missing 1 required positional argument: 'tol'"),
    (ZVK, 0, {"lambdas", "rho", "max_iter", "tol"},
     "missing 2 required positional arguments: 'data_matrix' and 'fit_intercept'"),
    (ZVK, 0, {}, "missing 6 required positional arguments: 'data_matrix', 'lambdas', 'rho',"
     " 'fit_intercept', 'max_iter', and 'tol'"),
]


@pytest.mark.parametrize("fn, npos, keywords, text", MISSING)
def test_missing_arguments(fn, npos, keywords, text):
    args = dict(zip(fn.params, fn.values()))
    positional = [args[name] for name in fn.params[:npos]]
    named = {name: args[name] for name in keywords}
    assert type_error(fn.func, *positional, **named) == f"{fn.name}() {text}"


@BOTH
def test_matching_errors_come_before_conversions(fn):
    # every value is wrong, but the call does not even match
    bad = [None] * len(fn.params)
    assert "takes" in type_error(fn.func, *bad, None)
    assert "missing 1 required" in type_error(fn.func, *bad[:-1])
    assert "unexpected keyword" in type_error(fn.func, *bad, beta=None)
    assert "multiple values" in type_error(fn.func, *bad, data_matrix=None)


@BOTH
def test_keyword_and_mixed_calls_equal_positional(fn):
    args = dict(zip(fn.params, fn.values()))
    expected = quiet(fn.func, *args.values())
    reversed_keywords = dict(reversed(list(args.items())))
    assert_same_result(quiet(fn.func, **reversed_keywords), expected)
    head = list(args.values())[:3]
    tail = dict(reversed(list(args.items())[3:]))
    assert_same_result(quiet(fn.func, *head, **tail), expected)


def test_lambda_by_keyword_mapping():
    args = huber_arguments()
    expected = quiet(HUBER.func, *HUBER.values())
    assert_same_result(quiet(HUBER.func, **args), expected)
    changed = quiet(HUBER.func, **{**args, "lambda": 0.5})
    assert not np.array_equal(changed[0], expected[0])


# ---------------------------------------------------------------- conversion

def names_of(fn):
    return [(fn, i) for i in range(len(fn.params))]


@pytest.mark.parametrize("fn, first_bad", names_of(HUBER) + names_of(ZVK),
                         ids=lambda v: v if isinstance(v, Function) else None)
def test_only_the_first_bad_argument_is_reported(fn, first_bad):
    # "bad" fails every converter; all arguments from first_bad on are bad
    args = fn.values()
    args[first_bad:] = ["bad"] * (len(args) - first_bad)
    text = type_error(fn.func, *args)
    assert text.startswith(f"argument '{fn.params[first_bad]}': ")


ARRAY_CASES = [
    (HUBER, "data_matrix", [[1.0, 2.0]], "'list' object cannot be converted to 'numpy.ndarray'"),
    (HUBER, "data_matrix", None, "'NoneType' object cannot be converted to 'numpy.ndarray'"),
    (HUBER, "data_matrix", np.zeros(3), "dimensionality mismatch:\n from=1, to=2"),
    (HUBER, "data_matrix", np.zeros((2, 2, 2)), "dimensionality mismatch:\n from=3, to=2"),
    (HUBER, "data_matrix", np.zeros((20, 3), np.float32), "type mismatch:\n from=float32, to=float64"),
    (HUBER, "data_matrix", np.zeros((20, 3), np.int64), "type mismatch:\n from=int64, to=float64"),
    (HUBER, "data_matrix", np.zeros((20, 3), ">f8"), "type mismatch:\n from=>f8, to=float64"),
    (HUBER, "response_vector", np.zeros((20, 1)), "dimensionality mismatch:\n from=2, to=1"),
    (HUBER, "response_vector", np.float64(1.0),
     "'float64' object cannot be converted to 'numpy.ndarray'"),
    (HUBER, "response_vector", np.array(1.0), "dimensionality mismatch:\n from=0, to=1"),
    (HUBER, "theta_start", [0.0, 0.0, 0.0], "'list' object cannot be converted to 'numpy.ndarray'"),
    (HUBER, "theta_start", np.zeros(3, complex), "type mismatch:\n from=complex128, to=float64"),
    (ZVK, "data_matrix", np.zeros(3), "dimensionality mismatch:\n from=1, to=2"),
    (ZVK, "data_matrix", np.zeros((40, 3), np.float32), "type mismatch:\n from=float32, to=float64"),
    (ZVK, "data_matrix", [[1.0, 2.0]], "'list' object cannot be converted to 'numpy.ndarray'"),
]


@pytest.mark.parametrize("fn, name, value, text", ARRAY_CASES)
def test_array_converter_texts(fn, name, value, text):
    assert type_error(fn.call, **{name: value}) == f"argument '{name}': {text}"


@BOTH
@pytest.mark.parametrize("value", [1, 0, np.True_, None, 1.0])
def test_fit_intercept_must_be_exactly_bool(fn, value):
    qualname = type(value).__qualname__
    assert type_error(fn.call, fit_intercept=value) == (
        f"argument 'fit_intercept': '{qualname}' object cannot be converted to 'bool'")


@BOTH
def test_fit_intercept_true_and_false_accepted(fn):
    with_intercept = quiet(fn.call, fit_intercept=True)
    without = quiet(fn.call, fit_intercept=False)
    assert not np.array_equal(with_intercept[0], without[0])


@BOTH
def test_max_iter_conversion(fn):
    text = type_error(fn.call, max_iter=3.0)
    assert text == "argument 'max_iter': 'float' object cannot be interpreted as an integer"
    assert type_error(fn.call, max_iter="5").startswith("argument 'max_iter': ")
    for value in (-1, 2**64, -(2**70)):
        with pytest.raises(OverflowError) as info:
            fn.call(max_iter=value)
        assert type(info.value) is OverflowError
        assert not str(info.value).startswith("argument")
    expected = quiet(fn.call, max_iter=5)
    assert_same_result(quiet(fn.call, max_iter=np.int64(5)), expected)
    assert_same_result(quiet(fn.call, max_iter=True), quiet(fn.call, max_iter=1))
    # the largest value is a budget that is never used up
    assert_same_result(quiet(fn.call, max_iter=2**64 - 1), quiet(fn.call, max_iter=10**6))


@BOTH
@pytest.mark.parametrize("value, equivalent", [
    (np.float32(0.5), 0.5), (1, 1.0), (True, 1.0), (np.int8(2), 2.0),
    (type("Real", (float,), {})(0.75), 0.75),
])
def test_rho_accepts_numbers(fn, value, equivalent):
    assert_same_result(quiet(fn.call, rho=value), quiet(fn.call, rho=equivalent))


class Convertible:
    """An object whose __float__ and __index__ raise the given exception."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


class MyTypeError(TypeError):
    pass


SCALARS = [(HUBER, "lambda"), (HUBER, "rho"), (HUBER, "alpha"), (HUBER, "max_iter"),
           (HUBER, "tol"), (ZVK, "rho"), (ZVK, "max_iter"), (ZVK, "tol")]


@pytest.mark.parametrize("fn, name", SCALARS)
def test_scalar_errors(fn, name):
    text = type_error(fn.call, **{name: "0.5"})
    assert text.startswith(f"argument '{name}': ")
    assert type_error(fn.call, **{name: None}).startswith(f"argument '{name}': ")

    # any type other than TypeError itself passes as the very object
    for error in (ValueError("no value"), MyTypeError("own"), ZeroDivisionError()):
        with pytest.raises(type(error)) as info:
            fn.call(**{name: Convertible(error)})
        assert info.value is error

    # a plain TypeError is rewritten, keeping its cause
    cause = KeyError("root")
    inner = TypeError("inner text")
    inner.__cause__ = cause
    with pytest.raises(TypeError) as info:
        fn.call(**{name: Convertible(inner)})
    assert str(info.value) == f"argument '{name}': inner text"
    assert info.value.__cause__ is cause

    with pytest.raises(TypeError) as info:
        fn.call(**{name: Convertible(TypeError("no cause"))})
    assert info.value.__cause__ is None


def test_float_overflow_passes_unchanged():
    with pytest.raises(OverflowError) as info:
        HUBER.call(rho=10**400)
    assert not str(info.value).startswith("argument")


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@BOTH
def test_unprintable_error_text(fn, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    inner = TypeError(Unprintable())
    assert type_error(fn.call, rho=Convertible(inner)) == (
        "argument 'rho': <unprintable TypeError object>")
    assert len(reported) == 1
    assert type(reported[0].exc_value) is RuntimeError
    assert reported[0].object is inner


# ---------------------------------------------------------------- fit_zvk lambdas

class IndexedOnly:
    """A sequence that only the iteration protocol should touch."""

    def __init__(self, items, length):
        self.items, self.length = list(items), length

    def __getitem__(self, index):
        raise AssertionError("indexed instead of iterated")

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


LAMBDAS = [0.0, 1.0, 2.0]

ACCEPTED_LAMBDAS = {
    "tuple": tuple(LAMBDAS),
    "range": range(3),
    "array": np.array(LAMBDAS),
    "int_array": np.arange(3),
    "float32_array": np.arange(3, dtype=np.float32),
    "ints": [0, 1, 2],
    "numpy_scalars": [np.float32(0), np.int64(1), np.float64(2)],
    "bytes": bytes([0, 1, 2]),
    "bytearray": bytearray([0, 1, 2]),
    "surplus": LAMBDAS + [99.0],
    "len_raises": IndexedOnly(LAMBDAS, RuntimeError("len")),
    "len_huge": IndexedOnly(LAMBDAS, sys.maxsize),
    "len_short": IndexedOnly(LAMBDAS, 0),
}


@pytest.mark.parametrize("lambdas", ACCEPTED_LAMBDAS.values(), ids=ACCEPTED_LAMBDAS.keys())
def test_lambdas_accepted(lambdas):
    # on this scale every one of the three penalties shows in the result
    x = 10.0 * zvk_arguments()["data_matrix"]
    expected = quiet(ZVK.call, data_matrix=x, lambdas=list(LAMBDAS))
    assert_same_result(quiet(ZVK.call, data_matrix=x, lambdas=lambdas), expected)


class CountingStr(str):
    iterated = 0

    def __iter__(self):
        CountingStr.iterated += 1
        return super().__iter__()


@pytest.mark.parametrize("value", ["0.1", "", CountingStr("123")])
def test_lambdas_str_refused(value):
    assert type_error(ZVK.call, lambdas=value) == (
        "argument 'lambdas': a str cannot be converted to a list of numbers")
    assert CountingStr.iterated == 0


def generator():
    yield 0.1


@pytest.mark.parametrize("value", [5, 0.5, None, {0: 0.1, 1: 0.1, 2: 0.1}, {0.1}, generator(),
                                   iter([0.1] * 3)])
def test_lambdas_not_a_sequence(value):
    qualname = type(value).__qualname__
    assert type_error(ZVK.call, lambdas=value) == (
        f"argument 'lambdas': '{qualname}' object cannot be converted to 'Sequence'")


def test_lambdas_item_errors():
    assert type_error(ZVK.call, lambdas=[0.1, "0.1", 0.1]) == (
        "argument 'lambdas': must be real number, not str")
    assert type_error(ZVK.call, lambdas=[[0.1]] * 3) == (
        "argument 'lambdas': must be real number, not list")
    error = ValueError("item")
    with pytest.raises(ValueError) as info:
        ZVK.call(lambdas=[0.1, Convertible(error), 0.1])
    assert info.value is error


class FailingIteration(IndexedOnly):
    def __init__(self, error, where):
        super().__init__(LAMBDAS, 3)
        self.error, self.where = error, where

    def __iter__(self):
        if self.where == "iter":
            raise self.error
        return self._items()

    def _items(self):
        yield 0.1
        raise self.error


@pytest.mark.parametrize("where", ["iter", "next"])
def test_lambdas_iteration_errors(where):
    error = ValueError("iteration")
    with pytest.raises(ValueError) as info:
        ZVK.call(lambdas=FailingIteration(error, where))
    assert info.value is error
    text = type_error(ZVK.call, lambdas=FailingIteration(TypeError("broken"), where))
    assert text == "argument 'lambdas': broken"
