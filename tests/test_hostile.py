"""graph_zvk under hostile input.

Whatever a caller passes, a call ends either in a result of the documented
form or in a documented exception.  It never crashes the interpreter, writes
to an input, keeps a reference to an input, leaves a borrow behind or leaks.

Environment:
  GRAPH_ZVK_FUZZ_EXAMPLES=<n>  fuzz n examples per function instead of the
                               bounded default (a long run prints a summary).
  GRAPH_ZVK_SANITIZED=1        set by tests/sanitize.sh: skips the resident
                               memory checks, which mean nothing under ASan.
"""

import collections
import contextlib
import gc
import hashlib
import json
import math
import os
import subprocess
import sys
import threading
import time
import warnings
import weakref

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from numpy.lib.stride_tricks import as_strided

import graph_zvk
from borrowing import can_borrow_writable

FUZZ_EXAMPLES = int(os.environ.get("GRAPH_ZVK_FUZZ_EXAMPLES") or 0)
SANITIZED = os.environ.get("GRAPH_ZVK_SANITIZED") == "1"
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

HUBER = graph_zvk.fit_sparse_huber
ZVK = graph_zvk.fit_zvk
PARAMETERS = {
    HUBER: ("data_matrix", "response_vector", "lambda", "rho", "fit_intercept", "alpha",
            "max_iter", "tol", "theta_start"),
    ZVK: ("data_matrix", "lambdas", "rho", "fit_intercept", "max_iter", "tol"),
}

# Outcome of every fuzzed call, by kind ("result", "TypeError", "FatalError", ...).
OUTCOMES = collections.Counter()

_fatal_type = []


def fatal_type():
    """The module's exception of fatal failures, taken from a failing call."""
    if not _fatal_type:
        try:
            HUBER(np.zeros((2, 2)), np.zeros(2), 0.1, 1.0, True, 0.0, 1, 0.0, np.zeros(3))
        except BaseException as exc:
            _fatal_type.append(type(exc))
    return _fatal_type[0]


# ------------------------------------------------------------ hostile objects


class Hostile(ValueError):
    """Raised by the test's own objects, never by the module."""


class FloatSub(float):
    pass


class FloatLike:
    """Has only __float__, which misbehaves in the chosen way."""

    def __init__(self, kind):
        self.kind = kind

    def __repr__(self):
        return f"FloatLike({self.kind!r})"

    def __float__(self):
        if self.kind == "raises":
            raise Hostile("__float__")
        if self.kind == "str":
            return "0.5"
        if self.kind == "subclass":  # accepted with a DeprecationWarning
            return FloatSub(0.5)
        if self.kind == "nan":
            return math.nan
        return -0.0


class IndexLike:
    """Has only __index__, which misbehaves in the chosen way."""

    def __init__(self, kind):
        self.kind = kind

    def __repr__(self):
        return f"IndexLike({self.kind!r})"

    def __index__(self):
        if self.kind == "raises":
            raise Hostile("__index__")
        if self.kind == "huge":  # a float, but no u64
            return 2**64
        if self.kind == "enormous":  # neither a float nor a u64
            return 10**400
        if self.kind == "float":
            return 1.5
        return 3


class Reenter:
    """A number whose conversion calls the module again.

    escape=False swallows whatever the inner call does; escape=True lets its
    exception travel into the outer call.
    """

    def __init__(self, inner, escape):
        self.inner = inner
        self.escape = escape

    def __repr__(self):
        return f"Reenter({self.inner.__name__}, escape={self.escape})"

    def _call(self):
        if self.escape:
            self.inner()
        else:
            try:
                self.inner()
            except BaseException:
                pass

    def __float__(self):
        self._call()
        return 0.5

    def __index__(self):
        self._call()
        return 3


class Penalties:
    """A sequence of penalties whose length or iteration misbehaves."""

    def __init__(self, items, length, iteration):
        self.items = list(items)
        self.length = length
        self.iteration = iteration

    def __repr__(self):
        return f"Penalties({self.items!r}, {self.length!r}, {self.iteration!r})"

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        if self.length == "raises":
            raise Hostile("__len__")
        return {"true": len(self.items), "negative": -1, "huge": 2**70, "maxsize": sys.maxsize,
                "too-long": len(self.items) + 100, "str": "3"}[self.length]

    def __iter__(self):
        if self.iteration == "raises":
            raise Hostile("__iter__")
        if self.iteration == "not-iterator":
            return 5
        if self.iteration == "midway":
            return self._midway()
        return iter(self.items)

    def _midway(self):
        yield from self.items[: len(self.items) // 2]
        raise Hostile("__next__")


class Sub(np.ndarray):
    """An ndarray subclass whose Python-level sequence protocol raises."""

    def __len__(self):
        raise Hostile("Sub.__len__")

    def __iter__(self):
        raise Hostile("Sub.__iter__")


# ----------------------------------------------------------------- strategies

SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, math.nan, -math.nan, math.inf, -math.inf, 1e308,
           -1e308, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-160, 1e160]
TAME = st.floats(-10, 10)
WILD = st.one_of(st.sampled_from(SPECIAL), st.floats())


@st.composite
def mostly(draw, usual, rare, rare_in_ten=2):
    return draw(rare) if draw(st.integers(0, 9)) < rare_in_ten else draw(usual)


@st.composite
def float_values(draw, shape):
    """A C-contiguous float64 array, mostly of tame values."""
    size = math.prod(shape)
    elements = draw(mostly(st.just(TAME), st.just(WILD), 3))
    return np.array(draw(st.lists(elements, min_size=size, max_size=size)),
                    dtype=np.float64).reshape(shape)


def _reversed(a):  # negative strides on every axis, same content
    flip = (slice(None, None, -1),) * a.ndim + (...,)
    return a[flip].copy()[flip]


def _stepped(a):
    big = np.full([2 * d for d in a.shape], np.nan)
    view = big[(slice(None, None, 2),) * a.ndim + (...,)]
    view[...] = a
    return view


def _readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def _broadcast(a):  # zero strides, read-only
    return np.broadcast_to(np.array(a.flat[0] if a.size else 1.0), a.shape)


def _unaligned(a):  # contiguous, data at an odd address
    raw = np.zeros(a.size * 8 + 1, np.uint8)
    out = raw[1:].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


def _masked(a):  # every other element masked; the module reads the data underneath
    return np.ma.masked_array(a, mask=np.arange(a.size).reshape(a.shape) % 2 == 1)


def _metadata(a):  # a descriptor equivalent to float64 but not the same object
    return a.view(np.dtype(np.float64, metadata={"unit": "m"}))


SIMPLE_LAYOUTS = {
    "c": lambda a: a,
    "fortran": lambda a: a.copy(order="F"),
    "reversed": _reversed,
    "stepped": _stepped,
    "readonly": _readonly,
    "broadcast": _broadcast,
    "unaligned": _unaligned,
    "subclass": lambda a: a.view(Sub),
    "masked": _masked,
    "metadata": _metadata,
}


@st.composite
def field_layout(draw, a):
    """The float64 field of a packed structured array: byte stride 8 + pad."""
    pad = draw(st.integers(1, 7))
    records = np.zeros(a.shape, np.dtype([("pad", "u1", (pad,)), ("x", "<f8")]))
    records["x"] = a
    return records["x"]


@st.composite
def bytes_layout(draw, a):
    """A read-only view of a bytes buffer with arbitrary byte strides (negative, zero,
    not a multiple of 8) and an arbitrary start offset."""
    strides = [draw(st.sampled_from([0, 1, -1])) * draw(st.integers(8, 17)) for _ in a.shape]
    low = sum(min(0, (d - 1) * s) for d, s in zip(a.shape, strides) if d)
    high = sum(max(0, (d - 1) * s) for d, s in zip(a.shape, strides) if d)
    start = -low + draw(st.integers(0, 7))
    buffer = bytearray(start + high + 8 + draw(st.integers(0, 7)))
    for index in np.ndindex(a.shape):
        at = start + sum(i * s for i, s in zip(index, strides))
        buffer[at:at + 8] = a[index].tobytes()
    first = np.frombuffer(bytes(buffer), np.uint8)[start:start + 8].view(np.float64)
    return as_strided(first, shape=a.shape, strides=strides, writeable=False)


OTHER_DTYPES = ["f4", "f2", "i8", "i4", "u1", "?", "c16", "g", "O", "U2", "S3", "M8[s]",
                "m8[ms]", ">f8", "V8", [("x", "f8")]]


@st.composite
def float64_arrays(draw, shape):
    """A float64 array of `shape` in any layout."""
    values = draw(float_values(shape))
    layout = draw(st.sampled_from([*SIMPLE_LAYOUTS, "field", "bytes"]))
    if layout == "field":
        return draw(field_layout(values))
    if layout == "bytes":
        return draw(bytes_layout(values))
    return SIMPLE_LAYOUTS[layout](values)


@st.composite
def odd_arrays(draw, shape):
    """An array of another number of dimensions, another length or another dtype."""
    kind = draw(st.sampled_from(["ndim", "length", "dtype"]))
    if kind == "ndim":
        shape = tuple(draw(st.lists(st.integers(0, 4), max_size=3)))
    elif shape:
        shape = (*shape[:-1], draw(st.integers(0, 7)))
    if kind == "dtype":
        out = np.zeros(shape, np.dtype(draw(st.sampled_from(OTHER_DTYPES))))
        return out.T if draw(st.booleans()) else out
    return draw(float64_arrays(shape))


NOT_ARRAYS = st.one_of(
    st.builds(lambda: [[1.0, 2.0], [3.0, 4.0]]),
    st.builds(lambda: (1.0, 2.0)),
    st.builds(lambda: (x for x in [1.0, 2.0])),
    st.none(),
    st.floats(),
    st.sampled_from([np.float64(1.5), np.int64(2), "abc", b"12345678"]),
    st.builds(lambda: memoryview(b"12345678")),
    st.builds(FloatLike, st.just("nan")),
)


def plain_floats():
    return st.one_of(
        st.sampled_from(SPECIAL),
        st.floats(),
        st.integers(-(2**70), 2**70),
        st.just(10**400),  # too large for a double
        st.booleans(),
        st.sampled_from([np.float32(0.5), np.float64(-0.0), np.int64(-3), np.uint64(2**64 - 1),
                         np.float16(np.inf), np.longdouble(1.5), np.bool_(True)]),
        st.builds(lambda: np.array(0.25)),
        st.builds(lambda: np.array([0.25])),
        st.none(),
        st.text(max_size=3),
        st.builds(lambda: [0.5]),
        st.builds(lambda: (x for x in [0.5])),
    )


def hostile_numbers(inner_calls):
    return st.one_of(
        st.builds(FloatLike, st.sampled_from(["raises", "str", "subclass", "nan", "zero"])),
        st.builds(IndexLike, st.sampled_from(["raises", "huge", "enormous", "float", "three"])),
        st.builds(Reenter, st.sampled_from(inner_calls), st.booleans()),
    )


# Each parameter kind: (usual values, hostile values).


def array_kind(shape):
    return float64_arrays(shape), st.one_of(odd_arrays(shape), NOT_ARRAYS)


def float_kind(inner_calls):
    return TAME, st.one_of(plain_floats(), hostile_numbers(inner_calls))


def bool_kind():
    return st.booleans(), st.sampled_from([0, 1, None, np.True_, 1.0, "True"])


def iteration_kind(inner_calls):
    return st.integers(0, 20), st.one_of(
        st.sampled_from([-1, -(2**64), 2**64, 2**64 + 5, 2**100, np.int64(-1), np.uint64(4),
                         np.int8(2), True, False, 3.0, np.float64(3.0), "3", None]),
        st.builds(lambda: [3]),
        hostile_numbers(inner_calls),
    )


def penalty_kind(inner_calls, p):
    tame = st.lists(TAME, min_size=p, max_size=p + 1)
    items = st.lists(mostly(TAME, st.one_of(plain_floats(), hostile_numbers(inner_calls)), 2),
                     min_size=max(p - 1, 0), max_size=p + 1)
    hostile = st.one_of(
        items,
        items.map(tuple),
        tame.map(lambda xs: (x for x in xs)),
        tame.map(lambda xs: range(len(xs))),
        tame.map(lambda xs: bytes(range(1, len(xs) + 1))),
        tame.map(np.array),
        tame.map(lambda xs: np.array(xs).view(Sub)),
        st.builds(Penalties, items,
                  st.sampled_from(["true", "raises", "negative", "huge", "maxsize", "too-long",
                                   "str"]),
                  st.sampled_from(["plain", "raises", "not-iterator", "midway"])),
        st.sampled_from(["0.1", "", 5, 0.5, None, {0: 0.1}, {0.1}]),
    )
    return st.one_of(tame, tame.map(tuple)), hostile


@st.composite
def hostile_parameters(draw, names):
    """Which parameters get a hostile value: none in half of the calls."""
    if draw(st.booleans()):
        return set()
    return set(draw(st.lists(st.sampled_from(names), min_size=1, max_size=2)))


@st.composite
def argument(draw, kind, hostile):
    usual, rare = kind
    return draw(rare if hostile else usual)


# Inner calls of re-entrant objects: a valid call, a fatal failure, a TypeError.
INNER_X = np.sqrt(np.arange(12.0)).reshape(4, 3)
INNER_Y = np.linspace(-1.0, 1.0, 4)


def inner_success():
    return HUBER(INNER_X, INNER_Y, 0.1, 0.5, True, 0.01, 3, 1e-6, np.zeros(3))


def inner_fatal():
    return ZVK(INNER_X, [0.1], 1.0, True, 3, 1e-6)


def inner_type_error():
    return ZVK(INNER_X, [0.1] * 3, "rho", True, 3, 1e-6)


def inner_calls_on(arrays_of_outer):
    """Inner calls that use the outer call's own arrays (whatever they are)."""

    def inner_same_arrays():
        X = arrays_of_outer[0]
        p = X.shape[1] if isinstance(X, np.ndarray) and X.ndim == 2 else 1
        ZVK(X, [0.3] * p, 1.0, True, 2, 1e-6)
        return HUBER(*arrays_of_outer[:2], 0.1, 0.5, False, 0.0, 2, 0.0, arrays_of_outer[-1])

    return [inner_success, inner_fatal, inner_type_error, inner_same_arrays]


@st.composite
def arranged(draw, fn, values):
    """Split the values into positional and keyword arguments; sometimes break the
    matching on purpose. Returns (args, kwargs, matching_error_expected)."""
    names = PARAMETERS[fn]
    how = draw(st.sampled_from(["positional", "keyword"] + ["mixed"] * 7 + ["mismatch"]))
    k = {"positional": len(values), "keyword": 0}.get(how) or draw(st.integers(0, len(values)))
    args = list(values[:k])
    kwargs = dict(draw(st.permutations(list(zip(names[k:], values[k:])))))
    if how == "mismatch":
        fault = draw(st.sampled_from(["extra", "missing", "unexpected", "twice"]))
        if fault == "extra":
            args = list(values) + [values[0]]
            kwargs = {}
        elif fault == "missing" and kwargs:
            kwargs.pop(draw(st.sampled_from(sorted(kwargs))))
        elif fault == "missing":
            args.pop()
        elif fault == "unexpected":
            kwargs["beta"] = 1.0
        elif args:
            kwargs[names[len(args) - 1]] = args[-1]
        else:
            args.append(values[1])
            kwargs[names[0]] = values[0]
    return args, kwargs, how == "mismatch"


@st.composite
def huber_calls(draw):
    names = PARAMETERS[HUBER]
    wild = draw(hostile_parameters(names))
    n, p = draw(st.integers(0, 6)), draw(st.integers(0, 6))
    X = draw(argument(array_kind((n, p)), "data_matrix" in wild))
    y = draw(argument(array_kind((n,)), "response_vector" in wild))
    theta = draw(argument(array_kind((p,)), "theta_start" in wild))
    sharing = draw(st.sampled_from(["none"] * 4 + ["y is theta", "y is a column"]))
    if sharing == "y is theta":
        theta = y
    elif sharing == "y is a column" and isinstance(X, np.ndarray) and X.ndim == 2 and X.shape[1]:
        y = X[:, 0]
    inner = inner_calls_on([X, y, theta])
    kinds = {"lambda": float_kind(inner), "rho": float_kind(inner), "fit_intercept": bool_kind(),
             "alpha": float_kind(inner), "max_iter": iteration_kind(inner),
             "tol": float_kind(inner)}
    scalars = {name: draw(argument(kind, name in wild)) for name, kind in kinds.items()}
    values = [X, y, *scalars.values(), theta]
    return (HUBER, *draw(arranged(HUBER, values)))


@st.composite
def zvk_calls(draw):
    names = PARAMETERS[ZVK]
    wild = draw(hostile_parameters(names))
    n, p = draw(st.integers(0, 6)), draw(st.integers(0, 6))
    X = draw(argument(array_kind((n, p)), "data_matrix" in wild))
    inner = inner_calls_on([X, np.zeros(n), np.zeros(p)])
    kinds = {"lambdas": penalty_kind(inner, p), "rho": float_kind(inner),
             "fit_intercept": bool_kind(), "max_iter": iteration_kind(inner),
             "tol": float_kind(inner)}
    values = [X, *(draw(argument(kind, name in wild)) for name, kind in kinds.items())]
    return (ZVK, *draw(arranged(ZVK, values)))


# How warnings are handled: a filter action, or a display that raises or calls the
# module again.
WARNING_ACTIONS = st.sampled_from(["ignore", "error", "always", "display raises",
                                   "display calls again"])


class Display:
    """A replacement of warnings.showwarning."""

    def __init__(self, action):
        self.action = action
        self.depth = 0

    def __call__(self, *args, **kwargs):
        if self.action == "display raises":
            raise Hostile("showwarning")
        if self.depth == 0:  # the inner call's own warnings are only shown
            self.depth += 1
            try:
                inner_success()
            finally:
                self.depth -= 1


@contextlib.contextmanager
def warnings_handled(action):
    with warnings.catch_warnings(record=True):
        if action.startswith("display"):
            warnings.simplefilter("always")
            warnings.showwarning = Display(action)
        else:
            warnings.simplefilter(action)
        yield

# ------------------------------------------------------------------- checking


def fingerprint(array):
    """Digest of the array's logical content and of every array on its base chain."""
    digest = hashlib.sha256()
    while isinstance(array, np.ndarray):
        digest.update(np.asarray(array).tobytes())
        array = array.base
    if isinstance(array, (bytes, bytearray)):
        digest.update(array)
    return digest.digest()


def input_arrays(inputs):
    """The distinct ndarrays among the inputs."""
    found = {}
    for value in inputs:
        if isinstance(value, np.ndarray):
            found[id(value)] = value
    return list(found.values())


def is_plain(value):
    """True for an input that a second call can receive again with the same effect."""
    number = (float, int, bool, np.floating, np.integer, np.bool_)
    if isinstance(value, np.ndarray):
        return True
    if type(value) in (list, tuple):
        return all(isinstance(item, number) for item in value)
    return isinstance(value, (range, bytes) + number)


def plain_copy(value):
    return np.array(value, order="C") if isinstance(value, np.ndarray) else value


def same_number(a, b):
    return a == b or (a != a and b != b)


def failure_kind(exc, fn, action):
    """The kind of a documented exception; anything else fails the test."""
    kind = type(exc)
    if kind is fatal_type():
        return "FatalError"
    if isinstance(exc, Hostile):
        return "Hostile"
    if isinstance(exc, Warning):
        assert action == "error", f"warning raised under action {action!r}: {exc!r}"
        return kind.__name__
    if kind is TypeError:
        text = str(exc)
        assert text.startswith((f"{fn.__name__}() ", "argument '")), text
        return "TypeError"
    if kind is OverflowError:
        return "OverflowError"
    raise AssertionError(f"undocumented exception {exc!r}")


def check_result(fn, args, kwargs, result):
    """The documented form of a result; returns weak references to its arrays."""
    assert type(result) is tuple and len(result) == 2
    probe = (object(), object())  # the tuple holds the only reference to each item
    assert [sys.getrefcount(result[i]) for i in (0, 1)] == [
        sys.getrefcount(probe[i]) for i in (0, 1)]
    data = args[0] if args else kwargs["data_matrix"]
    p = data.shape[1]
    if fn is HUBER:
        produced, shapes = [result[0]], [(p,)]
        assert type(result[1]) is float
    else:
        produced, shapes = list(result), [(p, p), (p,)]
    for array, shape in zip(produced, shapes):
        assert type(array) is np.ndarray and array.dtype == np.float64 and array.shape == shape
        assert array.flags.writeable and type(array.base).__name__ == "ArrayOwner"
    return [weakref.ref(array) for array in produced]


def replay_plain(fn, args, kwargs, result):
    """A call with C-contiguous copies of the arrays gives exactly the same result:
    every layout is read into the same owned copy."""
    if not all(is_plain(v) for v in [*args, *kwargs.values()]):
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        again = fn(*map(plain_copy, args), **{k: plain_copy(v) for k, v in kwargs.items()})
    assert np.array_equal(result[0], again[0], equal_nan=True)
    if fn is HUBER:
        assert same_number(result[1], again[1])
    else:
        assert np.array_equal(result[1], again[1], equal_nan=True)


def outcome_of(fn, args, kwargs, action, matching_error):
    """Run one call; check its result or exception. Returns the outcome's kind and weak
    references to the result arrays (dead once the result is dropped)."""
    with warnings_handled(action):
        try:
            result = fn(*args, **kwargs)
        except BaseException as exc:
            kind = failure_kind(exc, fn, action)
            if matching_error:
                assert kind == "TypeError" and str(exc).startswith(f"{fn.__name__}() "), exc
            return kind, []
    assert not matching_error, "a call with mismatched arguments returned"
    refs = check_result(fn, args, kwargs, result)
    replay_plain(fn, args, kwargs, result)
    return "result", refs


def input_objects(args, kwargs):
    """The arguments and the items of the argument sequences."""
    top = [*args, *kwargs.values()]
    items = [item for value in top if type(value) in (list, tuple) for item in value]
    items += [item for value in top if isinstance(value, Penalties) for item in value.items]
    return top + items


def checked_call(fn, args, kwargs, action, matching_error=False):
    inputs = input_objects(args, kwargs)
    arrays = input_arrays(inputs)
    assert all(can_borrow_writable(a) for a in arrays)
    digests = [fingerprint(a) for a in arrays]
    # No collection may run between the two counts: garbage cycles left by the drawing
    # of the example can hold inputs. Cycles that the call made are collected before a
    # second count.
    gc.disable()
    try:
        counts = [sys.getrefcount(value) for value in inputs]
        kind, refs = outcome_of(fn, args, kwargs, action, matching_error)
        if [sys.getrefcount(value) for value in inputs] != counts:
            gc.collect()
            assert [sys.getrefcount(value) for value in inputs] == counts
    finally:
        gc.enable()

    OUTCOMES[kind] += 1
    assert [r() for r in refs] == [None] * len(refs), "a result array outlives its tuple"
    assert [can_borrow_writable(a) for a in arrays] == [True] * len(arrays)
    assert [fingerprint(a) for a in arrays] == digests
    return kind


def fuzz_settings(examples):
    return settings(max_examples=FUZZ_EXAMPLES or examples, derandomize=True, deadline=None,
                    database=None, print_blob=False,
                    suppress_health_check=list(HealthCheck))


@pytest.fixture(scope="module", autouse=True)
def outcome_summary(request):
    yield
    if FUZZ_EXAMPLES:
        capture = request.config.pluginmanager.getplugin("capturemanager")
        with capture.global_and_fixture_disabled():
            total = sum(OUTCOMES.values())
            print(f"\nfuzzed calls: {total}; outcomes: {dict(OUTCOMES.most_common())}")


# ----------------------------------------------------------------------- fuzz


@fuzz_settings(300)
@given(call=huber_calls(), action=WARNING_ACTIONS)
def test_fuzz_fit_sparse_huber(call, action):
    checked_call(*call[:3], action, matching_error=call[3])


@fuzz_settings(300)
@given(call=zvk_calls(), action=WARNING_ACTIONS)
def test_fuzz_fit_zvk(call, action):
    checked_call(*call[:3], action, matching_error=call[3])


def test_fuzz_reached_every_outcome():
    """The bounded fuzz ran deep enough: results, argument errors and fatal failures."""
    if not OUTCOMES:
        pytest.skip("the fuzz tests did not run in this session")
    for kind in ("result", "TypeError", "OverflowError", "FatalError", "Hostile",
                 "RuntimeWarning"):
        assert OUTCOMES[kind] > 0, (kind, OUTCOMES)


# ---------------------------------------------------------- targeted hostility

X = np.sqrt(np.arange(30.0)).reshape(6, 5) + np.eye(6, 5)
Y = np.linspace(-1.0, 1.0, 6)
THETA = np.zeros(5)
for _array in (X, Y, THETA):
    _array.flags.writeable = False


def huber_on_shared(rho):
    return HUBER(X, Y, 0.05, rho, True, 0.01, 50, 1e-8, THETA)


def zvk_on_shared(rho):
    return ZVK(X, [0.2] * 5, rho, True, 50, 1e-8)


def same_result(a, b):
    return all(np.array_equal(u, v, equal_nan=True) for u, v in zip(a, b))


class Yielding:
    """A number whose conversion lets other threads run."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return self.value


def test_threads_get_the_serial_results():
    calls = [(fn, rho) for fn in (huber_on_shared, zvk_on_shared) for rho in (0.0, 0.7, 2.0)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        serial = [fn(rho) for fn, rho in calls]
        barrier = threading.Barrier(8)
        mismatches, errors = [], []

        def worker(shift):
            try:
                barrier.wait()
                for round_ in range(15):
                    for i in range(len(calls)):
                        j = (i + shift + round_) % len(calls)
                        fn, rho = calls[j]
                        if not same_result(fn(Yielding(rho)), serial[j]):
                            mismatches.append(j)
            except BaseException as exc:
                errors.append(exc)

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        try:
            threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            sys.setswitchinterval(interval)
    assert errors == [] and mismatches == []
    assert all(can_borrow_writable(a) for a in (X, Y, THETA))


@pytest.mark.parametrize("outer", [huber_on_shared, zvk_on_shared])
def test_call_from_inside_a_conversion_of_another_call(outer):
    seen = {}

    class Inner:
        def __float__(self):
            # the outer call holds X (and Y) but has not reached THETA yet
            seen["borrowable"] = [can_borrow_writable(a) for a in (X, Y, THETA)]
            seen["huber"] = huber_on_shared(0.7)
            seen["zvk"] = zvk_on_shared(0.7)
            return 0.7

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = outer(Inner())
        assert same_result(result, outer(0.7))
        assert same_result(seen["huber"], huber_on_shared(0.7))
        assert same_result(seen["zvk"], zvk_on_shared(0.7))
    held_y = outer is huber_on_shared
    assert seen["borrowable"] == [False, not held_y, True]
    assert all(can_borrow_writable(a) for a in (X, Y, THETA))


# Code run in a fresh interpreter: a crash must not take pytest down with it.
MUTATION_CHILD = """
import json, sys, warnings
import numpy as np
import graph_zvk
from borrowing import can_borrow_writable

warnings.simplefilter("ignore")
X = np.sqrt(np.arange(12.0)).reshape(4, 3) + np.eye(4, 3)
Y = np.linspace(-1.0, 1.0, 4)
THETA = np.zeros(3)

class Mutate:
    def __float__(self):
        exec(sys.argv[2])
        return 0.5

fn = sys.argv[1]
try:
    if fn == "fit_sparse_huber":
        graph_zvk.fit_sparse_huber(X, Y, 0.1, Mutate(), True, 0.01, 5, 1e-6, THETA)
    else:
        graph_zvk.fit_zvk(X, [0.1] * 12, Mutate(), True, 5, 1e-6)
    outcome = "result"
except BaseException as exc:
    outcome = type(exc).__name__
print(json.dumps([outcome, [can_borrow_writable(a) for a in (X, Y, THETA)]]))
"""


X_MUTATIONS = ["X.shape = (3, 4)", "X.shape = (12,)", "X.shape = (1, 2, 6)",
               "X.dtype = np.float32", "X.dtype = np.int64", "X.resize((40, 3), refcheck=False)"]
Y_MUTATIONS = ["Y.shape = (2, 2)", "Y.shape = (1, 4)"]


@pytest.mark.parametrize("fn, mutation", [
    *((fn, m) for fn in ("fit_sparse_huber", "fit_zvk") for m in X_MUTATIONS),
    *(("fit_sparse_huber", m) for m in Y_MUTATIONS),
])
def test_input_reshaped_during_the_call(fn, mutation):
    """User code that runs inside a call (here rho's __float__) changes the shape or
    dtype of an input the call has already converted. The call must neither crash nor
    read outside the array, and no borrow may stay behind."""
    proc = subprocess.run([sys.executable, "-c", MUTATION_CHILD, fn, mutation],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(
                              filter(None, [TESTS_DIR, os.environ.get("PYTHONPATH")]))})
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcome, borrowable = json.loads(proc.stdout)
    assert outcome in ("result", "TypeError", "FatalError"), proc.stderr[-2000:]
    assert borrowable == [True, True, True], (outcome, proc.stderr[-2000:])


# ------------------------------------------------------------------ recursion

RECURSION_CHILD = r"""
import json, sys, warnings
import numpy as np
import graph_zvk as g
from borrowing import can_borrow_writable

warnings.simplefilter("ignore")
X = np.random.default_rng(0).standard_normal((30, 3))
A, Y, THETA = X[:, 1:].copy(), X[:, 0].copy(), np.zeros(2)

# Each method calls the module itself, with no Python frame in between, so that the
# limit is met where the module fetches the error of a conversion.
class Lambda:
    def __float__(self):
        g.fit_sparse_huber(A, Y, self, 1.0, True, 0.01, 5, 1e-6, THETA)
        return 0.1

class Rho:
    def __float__(self):
        g.fit_zvk(X, [0.1] * 3, self, True, 5, 1e-3)
        return 1.0

class MaxIter:
    def __index__(self):
        g.fit_zvk(X, [0.1] * 3, 1.0, True, self, 1e-3)
        return 5

class Lambdas:
    def __len__(self):
        return 3
    def __getitem__(self, i):
        return 0.1
    def __iter__(self):
        g.fit_zvk(X, self, 1.0, True, 5, 1e-3)
        return iter([0.1] * 3)

class FailsNearTheLimit:
    # Swallows the recursion where it ends, so that the call there goes on and fails
    # on its two penalties for three columns, deep in the stack.
    def __float__(self):
        try:
            g.fit_zvk(X, [0.1] * 2, self, True, 5, 1e-3)
        except RecursionError:
            pass
        return 1.0

def zvk(lambdas=[0.1] * 3, rho=1.0, max_iter=5):
    return g.fit_zvk(X, lambdas, rho, True, max_iter, 1e-3)

def huber(lam=0.1):
    return g.fit_sparse_huber(A, Y, lam, 1.0, True, 0.01, 5, 1e-6, THETA)

ROUTES = {
    "lambda": lambda: huber(Lambda()),
    "rho": lambda: zvk(rho=Rho()),
    "max_iter": lambda: zvk(max_iter=MaxIter()),
    "lambdas": lambda: zvk(lambdas=Lambdas()),
    "fatal near the limit": lambda: zvk(lambdas=[0.1] * 2, rho=FailsNearTheLimit()),
}

before = zvk(), huber()
if sys.argv[2] != "default":
    sys.setrecursionlimit(int(sys.argv[2]))
try:
    ROUTES[sys.argv[1]]()
    outcome = ["result"]
except BaseException as exc:
    outcome = [type(exc).__name__, *map(str, exc.args)]
after = zvk(), huber()
same = all(np.array_equal(np.asarray(u), np.asarray(v)) for b, a in zip(before, after)
           for u, v in zip(b, a))
print(json.dumps([outcome, same, [can_borrow_writable(a) for a in (X, A, Y, THETA)]]))
"""


@pytest.mark.parametrize("limit", ["default", "150"])
@pytest.mark.parametrize("route", ["lambda", "rho", "max_iter", "lambdas",
                                   "fatal near the limit"])
def test_recursion_limit_raises(route, limit):
    """User code that calls the module recursively until the interpreter's recursion limit
    (with the default setting, the limit on C calls comes first; with a low one, the limit
    on Python frames), in a fresh process where no failure has happened yet: the call
    raises, the interpreter lives on, nothing stays borrowed and the module gives the same
    results afterwards."""
    proc = subprocess.run([sys.executable, "-c", RECURSION_CHILD, route, limit],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(
                              filter(None, [TESTS_DIR, os.environ.get("PYTHONPATH")]))})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "uncaught panic" not in proc.stderr
    outcome, same, borrowable = json.loads(proc.stdout)
    depth_exceeded = len(outcome) == 2 and outcome[0] == "RecursionError" and \
        outcome[1].startswith("maximum recursion depth exceeded")
    if route == "fatal near the limit":
        # the dedicated exception, or the RecursionError that kept it from being made
        assert depth_exceeded or outcome == [
            "FatalError", "index out of bounds: the len is 2 but the index is 2"], outcome
    else:
        assert depth_exceeded, outcome
        assert "panicked at" not in proc.stderr
    assert same
    assert borrowable == [True, True, True, True]


# ---------------------------------------------------------------------- leaks

LEAK_CHILD = r"""
import gc, json, os, sys, warnings
import numpy as np
import graph_zvk

PAGE = os.sysconf("SC_PAGE_SIZE")

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

rng = np.random.default_rng(7)
# Sizes chosen so that a leak of any copy, list or result per call is visible.
XH = rng.normal(size=(40, 300)); XH.flags.writeable = False
YH = rng.normal(size=40)
TH = np.zeros(300)
TH_BAD = np.zeros(299)
XZ = rng.normal(size=(60, 24)) @ np.eye(24)
LONG_BAD = [0.1] * 20000 + ["x"]

try:
    graph_zvk.fit_sparse_huber(XH, YH, 0.1, 1.0, True, 0.0, 1, 0.0, TH_BAD)
except BaseException as exc:
    FATAL = exc

class Raises:
    def __float__(self):
        raise ValueError("mine")

class RaisesFatal:
    def __float__(self):
        raise type(FATAL)(*FATAL.args)

def huber(max_iter=20, rho=1.0, theta=TH, tol=1e-6):
    return graph_zvk.fit_sparse_huber(XH, YH, 0.5, rho, True, 0.01, max_iter, tol, theta)

def zvk(lambdas=[0.3] * 24, max_iter=20, rho=1.0, tol=1e-4):
    return graph_zvk.fit_zvk(XZ, lambdas, rho, True, max_iter, tol)

PATHS = {
    "huber result": lambda: huber(),
    "zvk result": lambda: zvk(),
    "huber warning shown": lambda: huber(max_iter=1, tol=-1.0),
    "zvk warnings shown": lambda: zvk(max_iter=1, tol=-1.0),
    "huber warning raised": lambda: huber(max_iter=1, tol=-1.0),
    "zvk first warning raised": lambda: zvk(max_iter=1, tol=-1.0),
    "zvk second warning raised": lambda: zvk(max_iter=2, tol=1e-6),
    "huber TypeError": lambda: huber(rho="x"),
    "huber OverflowError": lambda: huber(max_iter=-1),
    "zvk bad penalty list": lambda: zvk(lambdas=LONG_BAD),
    "huber own exception": lambda: huber(rho=Raises()),
    "huber matching error": lambda: graph_zvk.fit_sparse_huber(XH, YH),
    "huber fatal": lambda: huber(theta=TH_BAD),
    "zvk fatal": lambda: zvk(lambdas=[0.3] * 23),
    "huber resumed fatal": lambda: huber(rho=RaisesFatal()),
}
RAISING = {"huber warning raised", "zvk first warning raised", "zvk second warning raised"}

def run(name, times):
    kind = None
    for _ in range(times):
        try:
            PATHS[name]()
            kind = "result"
        except BaseException as exc:
            kind = type(exc).__name__
    return kind

report = {}
inputs = [XH, YH, TH, TH_BAD, XZ, LONG_BAD]
for name in PATHS:
    with warnings.catch_warnings():
        warnings.simplefilter("error" if name in RAISING else "always")
        warnings.showwarning = lambda *a, **k: None
        with warnings.catch_warnings(record=True) as shown:
            kind = run(name, 1)
        run(name, 300)
        gc.collect()
        counts = [sys.getrefcount(a) for a in inputs]
        before = rss()
        run(name, int(sys.argv[1]))
        gc.collect()
        report[name] = {"kind": kind, "shown": [str(w.message)[:9] for w in shown],
                        "growth": rss() - before,
                        "counts": counts == [sys.getrefcount(a) for a in inputs]}
print(json.dumps(report))
"""


@pytest.mark.skipif(SANITIZED, reason="resident memory means nothing under AddressSanitizer")
def test_repeated_calls_do_not_leak():
    proc = subprocess.run([sys.executable, "-c", LEAK_CHILD, "3000"], capture_output=True,
                          text=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    report = json.loads(proc.stdout)
    grew = {name: r["growth"] for name, r in report.items() if r["growth"] > 2 * 2**20}
    assert grew == {}
    assert [name for name, r in report.items() if not r["counts"]] == []
    assert {name: (r["kind"], r["shown"]) for name, r in report.items()} == LEAK_PATHS


# What the first call of each path of LEAK_CHILD does: its outcome, and the start of
# each warning that it shows.
OBJECTIVE, INITIAL = "Objective", "Initial r"
LEAK_PATHS = {
    "huber result": ("result", []),
    "zvk result": ("result", []),
    "huber warning shown": ("result", [OBJECTIVE]),
    "zvk warnings shown": ("result", [INITIAL, OBJECTIVE]),
    "huber warning raised": ("RuntimeWarning", []),
    "zvk first warning raised": ("RuntimeWarning", []),
    "zvk second warning raised": ("RuntimeWarning", []),
    "huber TypeError": ("TypeError", []),
    "huber OverflowError": ("OverflowError", []),
    "zvk bad penalty list": ("TypeError", []),
    "huber own exception": ("ValueError", []),
    "huber matching error": ("TypeError", []),
    "huber fatal": ("FatalError", []),
    "zvk fatal": ("FatalError", []),
    "huber resumed fatal": ("FatalError", []),
}
