"""Fatal internal failures: the diagnostic on fd 2, the dedicated exception,
its messages, and what is left behind after a failure.

Everything that depends on what reaches fd 2 or on process-wide state (the
one-time backtrace note) runs in a fresh interpreter.
"""

import json
import os
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import graph_zvk
import reference as ref
from borrowing import can_borrow_writable

NOTE = "note: run with `GRAPH_ZVK_BACKTRACE=1` environment variable to display a backtrace"
LOCATION_LINE = r"thread '<unnamed>' panicked at [^\n]+:\d+:\d+:\n"
SVD_FAILED = "Failed to compute the singular value decomposition."
EIG_FAILED = "Failed to compute eigenvalue decomposition."
RESUME_HEADER = "Python stack trace below:"

needs_fit_zvk = pytest.mark.skipif(
    not hasattr(graph_zvk, "fit_zvk"), reason="fit_zvk is not built yet"
)

# ---------------------------------------------------------------- in-process

X = np.sqrt(np.arange(15.0)).reshape(5, 3)
Y = np.linspace(-1.0, 1.0, 5)
GOOD_THETA = np.zeros(3)
BAD_THETA = np.zeros(4)


def huber(rho=0.5, theta=GOOD_THETA):
    return graph_zvk.fit_sparse_huber(X, Y, 0.1, rho, True, 0.01, 10, 1e-6, theta)


def zvk(data, lambdas):
    return graph_zvk.fit_zvk(data, lambdas, 1.0, True, 20, 1e-6)


def failure_of(call, *args):
    """Run a call that must end in a fatal failure and return the exception."""
    try:
        call(*args)
    except Exception as exc:  # a fatal failure must not land here
        raise AssertionError(f"caught by 'except Exception': {exc!r}")
    except BaseException as exc:
        return exc
    raise AssertionError("the call did not fail")


@pytest.fixture(scope="module")
def fatal_type():
    return type(failure_of(huber, 0.5, BAD_THETA))


def test_dedicated_exception_type(fatal_type):
    caught_as_exception, err = False, None
    try:
        try:
            huber(theta=BAD_THETA)
        except Exception:
            caught_as_exception = True
    except BaseException as exc:
        err = exc
    assert not caught_as_exception and err is not None

    kind = type(err)
    assert kind is fatal_type  # every failure raises the same type object
    assert kind.__bases__ == (BaseException,)
    assert (kind.__module__, kind.__qualname__, kind.__name__) == (
        "graph_zvk",
        "FatalError",
        "FatalError",
    )
    assert kind.__doc__
    assert len(err.args) == 1 and type(err.args[0]) is str
    assert str(err) == err.args[0]
    assert "incompatible shapes" in err.args[0]
    assert not hasattr(graph_zvk, "FatalError")
    assert all(value is not kind for value in vars(graph_zvk).values())


# (data shape, lambdas, how the message is matched, text)
INDEX_2 = "index out of bounds: the len is 2 but the index is 2"
INDEX_0 = "index out of bounds: the len is 0 but the index is 0"
ZVK_CASES = [
    pytest.param((5, 3), [0.1, 0.1], "exact", INDEX_2, id="two-penalties-three-columns"),
    pytest.param((5, 3), [], "exact", INDEX_0, id="no-penalties"),
    pytest.param((5, 1), [0.1], "suffix", "unsupported operation", id="one-column"),
    pytest.param((5, 1), [], "suffix", "unsupported operation", id="one-column-before-penalties"),
    pytest.param((0, 3), [0.1] * 3, "exact", SVD_FAILED, id="no-rows"),
    pytest.param((4, 0), [], "exact", SVD_FAILED, id="no-columns"),
    pytest.param((0, 1), [], "exact", SVD_FAILED, id="svd-before-one-column"),
]


def zvk_data(shape):
    return np.random.default_rng(7).standard_normal(shape)


@needs_fit_zvk
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("shape, lambdas, match, text", ZVK_CASES)
def test_fit_zvk_failure_messages(capfd, fatal_type, shape, lambdas, match, text):
    capfd.readouterr()
    err = failure_of(zvk, zvk_data(shape), lambdas)
    assert type(err) is fatal_type
    (message,) = err.args
    if match == "exact":
        assert message == text
    else:
        assert message.endswith(text) and message != text
    # the diagnostic names the failing check in the solver sources
    lines = capfd.readouterr().err.splitlines()
    location = re.fullmatch(r"thread '<unnamed>' panicked at (.+):\d+:\d+:", lines[0])
    assert location and "solver" in location.group(1), lines
    assert lines[1] == message


def test_shape_failure_message(fatal_type):
    err = failure_of(huber, 0.5, BAD_THETA)
    assert type(err) is fatal_type
    assert "incompatible shapes" in err.args[0]


@needs_fit_zvk
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize(
    "bad_value, where",
    [(np.nan, (2, 1)), (np.inf, (0, 0)), (-np.inf, (4, 2)), (np.nan, (slice(None), 1))],
    ids=["nan-entry", "inf-entry", "neg-inf-entry", "nan-column"],
)
def test_fit_zvk_non_finite_data(fatal_type, bad_value, where):
    data = zvk_data((6, 3))
    data[where] = bad_value
    try:
        result = zvk(data, [0.1, 0.1, 0.1])
    except BaseException as exc:
        assert type(exc) is fatal_type
        assert exc.args in {(EIG_FAILED,), (SVD_FAILED,)}
    else:
        assert len(result) == 2


NON_FINITE_CHILD = r"""
import pickle, sys, warnings
import numpy as np
import graph_zvk as g

cases = pickle.load(open(sys.argv[1], "rb"))
outcomes = []
for fn, args in cases:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome = getattr(g, fn)(*args)
        except BaseException as exc:
            outcome = (type(exc).__name__, exc.args)
    outcomes.append((outcome, [str(w.message) for w in caught]))
pickle.dump(outcomes, open(sys.argv[1], "wb"))
"""


def non_finite_data():
    """(label, data): NaN and infinite entries, alone and as a whole column, and finite
    data whose zero column makes the iterate itself infinite and NaN."""
    base = np.random.default_rng(3).standard_normal((30, 5))
    sets = []
    for bad in (np.nan, np.inf, -np.inf):
        for where, index in (("entry", (15, 4)), ("column", (slice(None), 1))):
            data = base.copy()
            data[index] = bad
            sets.append((f"{bad}-{where}", data))
    zero_column = base.copy()
    zero_column[:, 2] = 0.0
    sets.append(("zero-column", zero_column))
    return sets


@needs_fit_zvk
def test_non_finite_data_leave_standard_output_alone(tmp_path):
    """LAPACK must not write into the caller's standard output (its scaling step reports
    NaN input as an illegal argument there), and the outcome is what the algorithm gives
    for a NaN largest singular value."""
    cases, expected = [], []
    for label, data in non_finite_data():
        p = data.shape[1]
        for rho, fit_intercept in ((1.0, True), (0.0, False)):
            lambdas = [0.1] * p
            for max_iter in (0, 5):
                cases.append(("fit_zvk", (data, lambdas, rho, fit_intercept, max_iter, 1e-6)))
                expected.append((label, max_iter, ref.initial_regression(
                    data, lambdas, rho, fit_intercept, max_iter, 1e-6)))
            theta_start = np.zeros(p - 1)
            cases.append(("fit_sparse_huber", (data[:, 1:], data[:, 0], 0.1, rho,
                                               fit_intercept, 0.01, 5, 1e-6, theta_start)))
            expected.append((label, None, ref.sparse_huber_regression(
                data[:, 1:], data[:, 0], 0.1, rho, fit_intercept, 0.01, 5, 1e-6, theta_start)))
    path = tmp_path / "cases.pickle"
    path.write_bytes(pickle.dumps(cases))
    proc = subprocess.run([sys.executable, "-c", NON_FINITE_CHILD, str(path)],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout == ""
    for text in ("On entry to", "illegal value", "DLASCL"):
        assert text not in proc.stderr

    initial = ("Initial regression did not converge, "
               "consider increasing max_iter or decreasing tol.")
    objective = "Objective did not converge, relative error: "
    outcomes = pickle.loads(path.read_bytes())
    for (label, max_iter, want), (outcome, messages) in zip(expected, outcomes):
        if max_iter is None:  # fit_sparse_huber: no LAPACK on its road
            theta, intercept = outcome
            np.testing.assert_allclose(theta, want[0], rtol=1e-10, atol=1e-300)
            np.testing.assert_allclose(intercept, want[1], rtol=1e-10, atol=1e-300)
            assert len(messages) == (0 if want[3] else 1), (label, messages)
        elif max_iter == 0:  # the initial estimate, from the regressions at their start
            precision, intercepts = outcome
            np.testing.assert_array_equal(precision, want.precision)
            np.testing.assert_array_equal(intercepts, want.intercepts)
            assert messages == [initial, objective + "0"], label
        elif label == "zero-column":  # LAPACK's verdict on a non-finite iterate
            assert outcome == ("FatalError", (EIG_FAILED,)) or len(outcome) == 2, label
        else:  # a NaN step size makes the whole iterate NaN
            assert outcome == ("FatalError", (EIG_FAILED,)), (label, outcome)
            assert messages == ([] if want.converged else [initial]), label


class NestedFailure:
    """A float whose conversion runs a failing call of the module."""

    def __init__(self, catch):
        self.catch = catch
        self.seen = None

    def __float__(self):
        try:
            huber(theta=BAD_THETA)
        except BaseException as exc:
            self.seen = exc
            if self.catch:
                return 0.5
            raise
        raise AssertionError("the nested call did not fail")


def fail_nested():
    huber(rho=NestedFailure(catch=False))


FAILING_CALLS = [
    pytest.param(lambda: huber(theta=BAD_THETA), [X, Y, BAD_THETA], id="fit_sparse_huber"),
    pytest.param(lambda: zvk(X, [0.1, 0.1]), [X], id="fit_zvk", marks=needs_fit_zvk),
    pytest.param(fail_nested, [X, Y, BAD_THETA], id="nested"),
]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("call, arrays", FAILING_CALLS)
def test_arrays_usable_after_failure(fatal_type, call, arrays):
    assert type(failure_of(call)) is fatal_type
    assert all(can_borrow_writable(a) for a in arrays)
    coefficients, _ = huber()
    assert coefficients.shape == (3,)
    if hasattr(graph_zvk, "fit_zvk"):
        precision, _ = zvk(X, [0.1, 0.1, 0.1])
        assert precision.shape == (3, 3)


# ------------------------------------------------------------- subprocesses

PRELUDE = r'''
import json, os, sys, warnings
warnings.simplefilter("ignore")
import numpy as np
import graph_zvk as g

X = np.sqrt(np.arange(15.0)).reshape(5, 3)
Y = np.linspace(-1.0, 1.0, 5)
GOOD_THETA = np.zeros(3)
BAD_THETA = np.zeros(4)

def huber(rho=0.5, theta=GOOD_THETA):
    return g.fit_sparse_huber(X, Y, 0.1, rho, True, 0.01, 10, 1e-6, theta)

def outcome(call, *args):
    try:
        return call(*args)
    except BaseException as exc:
        return exc

def fail():
    exc = outcome(huber, 0.5, BAD_THETA)
    assert isinstance(exc, BaseException), exc
    return exc

def mark(label):
    sys.stderr.flush()
    os.write(2, b"@@" + label.encode() + b"@@\n")

def report(**values):
    sys.stdout.write(json.dumps(values))
'''


@pytest.fixture
def child(tmp_path):
    """Run code after PRELUDE in a fresh interpreter.

    Returns the values passed to report() and fd 2 split at the mark() calls
    (the text before the first mark under the key "").
    """
    env = {k: v for k, v in os.environ.items() if k not in ("GRAPH_ZVK_BACKTRACE", "PYTHONWARNINGS")}

    def run(code, prelude=PRELUDE):
        proc = subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=env,
            cwd=tmp_path,
            timeout=600,
        )
        assert proc.returncode == 0, proc.stderr
        parts = re.split(r"@@(\w+)@@\n", proc.stderr)
        sections = {"": parts[0], **dict(zip(parts[1::2], parts[2::2]))}
        return json.loads(proc.stdout), sections

    return run


def diagnostic(message, note):
    return LOCATION_LINE + re.escape(message) + r"\n" + (re.escape(NOTE) + r"\n" if note else "")


def test_note_only_with_first_diagnostic(child):
    values, err = child("""
        mark("first"); first = fail()
        mark("second"); second = fail()
        mark("end")
        report(first=first.args[0], second=second.args[0])
    """)
    assert re.fullmatch(diagnostic(values["first"], note=True), err["first"])
    assert re.fullmatch(diagnostic(values["second"], note=False), err["second"])
    assert err[""] == err["end"] == ""


def test_diagnostic_bypasses_sys_stderr(child):
    values, err = child("""
        import io
        sys.stderr = io.StringIO()
        mark("fail"); exc = fail()
        mark("end")
        captured = sys.stderr.getvalue()
        sys.stderr = sys.__stderr__
        report(message=exc.args[0], captured=captured)
    """)
    assert values["captured"] == ""
    assert re.fullmatch(diagnostic(values["message"], note=True), err["fail"])


def test_conversion_errors_write_no_diagnostic(child):
    values, err = child("""
        raised = ValueError("no float here")
        class Refuses:
            def __float__(self):
                raise raised
        mark("calls")
        type_error = outcome(huber, "0.5")
        value_error = outcome(huber, Refuses())
        mark("end")
        report(
            type_error=[type(type_error).__name__, str(type_error)],
            same_value_error=value_error is raised,
        )
    """)
    kind, text = values["type_error"]
    assert kind == "TypeError" and text.startswith("argument 'rho': ")
    assert values["same_value_error"]
    assert err["calls"] == ""


@pytest.mark.parametrize(
    "argument, message",
    [('"boom"', "boom"), ("Unprintable()", "Unwrapped panic from Python code")],
    ids=["message", "unprintable"],
)
def test_dedicated_exception_raised_by_python_code(child, argument, message):
    values, err = child(f"""
        class Unprintable:
            def __str__(self):
                raise RuntimeError("no text")
        fatal = type(fail())
        class Raises:
            def __float__(self):
                self.raised = fatal({argument})
                raise self.raised
        rho = Raises()
        mark("resume")
        exc = outcome(huber, rho)
        mark("end")
        report(
            same_type=type(exc) is fatal,
            args=[a if type(a) is str else repr(a) for a in exc.args],
            fresh=exc is not rho.raised,
        )
    """)
    assert values["same_type"] and values["fresh"]
    assert values["args"] == [message]
    lines = err["resume"].splitlines()
    assert lines[0] and lines[1] == RESUME_HEADER
    assert lines[2] == "Traceback (most recent call last):"
    assert lines[-1].startswith("graph_zvk.FatalError")
    assert "panicked at" not in err["resume"] and NOTE not in err["resume"]


def test_resumed_failure_keeps_first_note(child):
    """The type exists from the import on; a resumed failure before any real one
    neither prints a diagnostic nor uses up the note."""
    values, err = child("""
        outcome(huber, "not a number")
        types = [t for t in BaseException.__subclasses__() if t.__module__ == "graph_zvk"]
        if types:
            fatal, = types
            class Raises:
                def __float__(self):
                    raise fatal("from python")
            mark("resume"); resumed = outcome(huber, Raises())
            mark("real"); real = fail()
            mark("end")
            report(found=True, resumed=[type(resumed) is fatal, *resumed.args],
                   real=[type(real) is fatal, *real.args])
        else:
            report(found=False)
    """)
    assert values["found"], "no dedicated type after the import"
    assert values["resumed"] == [True, "from python"]
    assert RESUME_HEADER in err["resume"]
    assert "panicked at" not in err["resume"] and NOTE not in err["resume"]
    is_fatal, message = values["real"]
    assert is_fatal
    assert re.fullmatch(diagnostic(message, note=True), err["real"])


@pytest.mark.parametrize("catch", [True, False], ids=["caught-inside", "propagated"])
def test_reentrant_failure(child, catch):
    values, err = child(f"""
        fatal = type(fail())
        class Nested:
            seen = None
            def __float__(self):
                try:
                    huber(theta=BAD_THETA)
                except BaseException as exc:
                    Nested.seen = exc
                    if {catch}:
                        return 0.5
                    raise
        mark("call")
        result = outcome(huber, Nested())
        mark("end")
        failed = isinstance(result, BaseException)
        report(
            seen=[type(Nested.seen) is fatal, *Nested.seen.args],
            failed=failed,
            result=[type(result) is fatal, result is not Nested.seen, *result.args] if failed else None,
        )
    """)
    seen_is_fatal, inner_message = values["seen"]
    assert seen_is_fatal and "incompatible shapes" in inner_message
    assert err["call"].count("panicked at") == 1  # the inner failure only
    assert re.match(diagnostic(inner_message, note=False), err["call"])
    if catch:
        assert not values["failed"]
        assert re.fullmatch(diagnostic(inner_message, note=False), err["call"])
    else:
        assert values["failed"]
        assert values["result"] == [True, True, inner_message]
        assert RESUME_HEADER in err["call"]


def test_failure_without_stderr_handle(child, fatal_type):
    expected = failure_of(huber, 0.5, BAD_THETA).args
    values, _ = child("""
        os.close(2)
        exc = fail()
        report(type=type(exc).__qualname__, args=list(exc.args))
    """)
    assert values == {"type": "FatalError", "args": list(expected)}


def test_numpy_unavailable(child):
    values, err = child(
        """
        import sys
        sys.modules["numpy"] = None
        import graph_zvk as g
        try:
            g.fit_sparse_huber([[1.0]], [1.0], 0.1, 0.5, True, 0.01, 10, 1e-6, [0.0])
        except Exception as exc:
            report(caught_as_exception=repr(exc))
        except BaseException as exc:
            report(type=type(exc).__qualname__, args=list(exc.args))
        """,
        prelude="import json, sys\n"
        "def report(**values):\n"
        "    sys.stdout.write(json.dumps(values))\n",
    )
    assert values["type"] == "FatalError"
    (message,) = values["args"]
    assert message.startswith("Failed to access NumPy array API capsule: ")
    assert re.fullmatch(diagnostic(message, note=True), err[""])
