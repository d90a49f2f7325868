"""The module object: its names, its functions and how it is (re-)imported."""

import ast
import inspect
import subprocess
import sys
import textwrap
import types

import pytest

import graph_zvk

SIGNATURES = {
    "fit_zvk": "(data_matrix, lambdas, rho, fit_intercept, max_iter, tol)",
    "fit_sparse_huber": "(data_matrix, response_vector, lambda, rho, fit_intercept,"
    " alpha, max_iter, tol, theta_start)",
}

# What the interpreter and its import system put on every extension module.
STANDARD_MODULE_NAMES = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
}


def run_python(code):
    """Run ``code`` in a fresh interpreter; fail with its output if it fails."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_module_namespace():
    assert graph_zvk.__doc__ == ""
    assert graph_zvk.__all__ == ["fit_zvk", "fit_sparse_huber"]
    assert all(type(name) is str for name in graph_zvk.__all__)
    own = set(vars(graph_zvk)) - STANDARD_MODULE_NAMES
    assert own == {"__all__", "fit_zvk", "fit_sparse_huber"}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_function_objects(name):
    func = getattr(graph_zvk, name)
    assert isinstance(func, types.BuiltinFunctionType)
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__text_signature__ == SIGNATURES[name]
    assert func.__doc__ is None
    assert func.__module__ == "graph_zvk"
    assert func.__self__ is graph_zvk


def test_signature_objects():
    params = inspect.signature(graph_zvk.fit_zvk).parameters
    assert list(params) == ["data_matrix", "lambdas", "rho", "fit_intercept", "max_iter", "tol"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())
    # "lambda" is a reserved word, so the text cannot be parsed as Python.
    with pytest.raises(ValueError):
        inspect.signature(graph_zvk.fit_sparse_huber)


def test_star_import_binds_exactly_the_two_functions():
    namespace = {}
    exec("from graph_zvk import *", namespace)
    namespace.pop("__builtins__")
    assert namespace == {
        "fit_zvk": graph_zvk.fit_zvk,
        "fit_sparse_huber": graph_zvk.fit_sparse_huber,
    }


def test_reimport_returns_the_same_module_as_it_is_now():
    run_python("""
        import importlib, sys
        import graph_zvk as first

        assert importlib.import_module("graph_zvk") is first
        zvk = first.fit_zvk
        del first.fit_sparse_huber
        first.__all__.append("extra")

        del sys.modules["graph_zvk"]
        import graph_zvk as second
        assert second is first
        assert not hasattr(second, "fit_sparse_huber")
        assert second.fit_zvk is zvk
        assert second.__all__ == ["fit_zvk", "fit_sparse_huber", "extra"]

        again = importlib.reload(second)
        assert again is first
        assert again.fit_zvk is zvk
        assert not hasattr(again, "fit_sparse_huber")
        assert again.__all__ == ["fit_zvk", "fit_sparse_huber", "extra"]
    """)


def test_import_leaves_numpy_unimported():
    out = run_python("""
        import sys
        import graph_zvk
        graph_zvk.fit_zvk, graph_zvk.fit_sparse_huber
        print(sorted(m for m in sys.modules if m == "numpy" or m.startswith("numpy.")))
    """)
    assert out.strip() == "[]"


SUBINTERPRETER_IMPORT = """
import os
outcome = []
for attempt in range(2):
    try:
        import graph_zvk
    except ImportError as exc:
        outcome.append("ImportError: " + str(exc))
    else:
        outcome.append("imported")
os.write(%d, repr(outcome).encode())
"""


def test_second_interpreter_gets_import_error():
    try:
        import _testcapi
        _testcapi.run_in_subinterp
    except (ImportError, AttributeError):
        pytest.skip("no way to start a legacy subinterpreter")

    # The subinterpreter reports through a pipe inherited from the parent
    # process; the main interpreter must keep working afterwards.
    out = run_python(f"""
        import importlib, os, warnings
        import _testcapi
        import numpy as np
        import graph_zvk

        read_end, write_end = os.pipe()
        code = {SUBINTERPRETER_IMPORT!r} % write_end
        assert _testcapi.run_in_subinterp(code) == 0
        os.close(write_end)
        print(os.read(read_end, 65536).decode())

        x = np.random.default_rng(0).standard_normal((30, 3))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            precision, intercepts = graph_zvk.fit_zvk(x, [0.1] * 3, 1.0, True, 5, 1e-6)
        assert precision.shape == (3, 3) and intercepts.shape == (3,)
        assert importlib.import_module("graph_zvk") is graph_zvk
    """)
    outcome = ast.literal_eval(out.strip())
    assert len(outcome) == 2
    for entry in outcome:
        assert entry.startswith("ImportError: ")
        assert "subinterpreter" in entry.lower()
