"""fit_sparse_huber against the plain NumPy reference in reference.py."""

import math
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

import graph_zvk

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import reference as ref  # noqa: E402

NAN = float("nan")
INF = float("inf")
WARNING_RE = re.compile(r"Objective did not converge, relative error: (\S+)")


def fit_recording(*args):
    """Call fit_sparse_huber; return (theta, intercept, warning messages)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        theta, intercept = graph_zvk.fit_sparse_huber(*args)
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    return theta, intercept, messages


def assert_rel_close(actual, expected, rel):
    """|actual - expected| <= rel * max|expected| entry by entry (same shape)."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    scale = max(np.max(np.abs(expected), initial=0.0), 1e-300)
    err = np.max(np.abs(actual - expected), initial=0.0)
    assert err <= rel * scale, f"max error {err:.3g} vs scale {scale:.3g}"


def assert_bitwise(actual, expected):
    """Same values, NaN in the same places and the same signs of zero."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    assert np.array_equal(actual, expected, equal_nan=True), (actual, expected)
    assert np.array_equal(np.signbit(actual), np.signbit(expected)), (actual, expected)


def is_positive_zero(x):
    return x == 0.0 and math.copysign(1.0, x) == 1.0


def step_size(X, fit_intercept):
    """1 / s0^2, s0 the largest singular value of X (with a ones column)."""
    if fit_intercept:
        X = np.hstack([X, np.ones((X.shape[0], 1))])
    return 1.0 / np.linalg.svd(X, compute_uv=False)[0] ** 2


@pytest.fixture(scope="module")
def problem():
    """80 x 5 standardised design, sparse truth, offset 0.7, three outliers."""
    rng = np.random.default_rng(11)
    X = rng.standard_normal((80, 5))
    X = (X - X.mean(0)) / X.std(0)
    y = X @ np.array([1.5, -1.0, 0.0, 0.4, 0.0]) + 0.7 + 0.3 * rng.standard_normal(80)
    y[[3, 40, 71]] += [8.0, -6.0, 5.0]
    return X, y


# ---------------------------------------------------------------------------
# the reference itself
# ---------------------------------------------------------------------------

def test_reference_without_penalty_is_least_squares(problem):
    X, y = problem
    theta, b, _, converged = ref.sparse_huber_regression(
        X, y, 0.0, 0.0, True, step_size(X, True), 100000, 1e-14, np.zeros(5))
    expected = np.linalg.lstsq(np.hstack([X, np.ones((80, 1))]), y, rcond=None)[0]
    assert converged
    assert_rel_close(np.append(theta, b), expected, 1e-12)


# ---------------------------------------------------------------------------
# agreement with the reference
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("rho, fit_intercept, lam", [
    (1.0, True, 0.0),
    (1.0, True, 0.05),
    (1.0, False, 0.05),
    (0.5, True, 0.2),
    (0.0, True, 0.0),
    (0.0, False, 0.0),
    (0.0, True, 0.05),
    (NAN, False, 0.05),     # NaN rho: squared loss
    (-1.0, True, 0.05),     # negative rho: squared loss
])
@pytest.mark.parametrize("max_iter, tol", [(100000, 1e-12), (4, 0.0)],
                         ids=["converged", "fixed-iterations"])
def test_matches_reference(problem, rho, fit_intercept, lam, max_iter, tol):
    X, y = problem
    alpha = step_size(X, fit_intercept)
    theta0 = np.zeros(5)
    exp_theta, exp_b, exp_change, exp_converged = ref.sparse_huber_regression(
        X, y, lam, rho, fit_intercept, alpha, max_iter, tol, theta0)

    theta, b, messages = fit_recording(
        X, y, lam, rho, fit_intercept, alpha, max_iter, tol, theta0)

    assert isinstance(b, float)
    assert_rel_close(theta, exp_theta, 1e-10)
    if fit_intercept:
        assert abs(b - exp_b) <= 1e-10 * max(abs(exp_b), 1.0)
    else:
        assert is_positive_zero(b)
    if exp_converged:
        assert messages == []
    else:
        assert len(messages) == 1
        match = WARNING_RE.fullmatch(messages[0])
        assert match, messages[0]
        assert re.fullmatch(r"\d+(\.\d+)?", match.group(1))   # positional, no exponent
        assert float(match.group(1)) == pytest.approx(exp_change, rel=1e-8)


def test_response_of_length_one_is_broadcast(problem):
    """Every residual uses y[0] for all rows; the start intercept is y[0] / n."""
    X, _ = problem
    y = np.array([2.5])
    alpha = step_size(X, True)
    args = (X, y, 0.05, 1.0, True, alpha)

    theta, b, messages = fit_recording(*args, 0, 1e-12, np.zeros(5))
    assert_bitwise(theta, np.zeros(5))
    assert_bitwise(b, 2.5 / 80)

    exp_theta, exp_b, _, exp_converged = ref.sparse_huber_regression(
        *args, 100000, 1e-12, np.zeros(5))
    theta, b, messages = fit_recording(*args, 100000, 1e-12, np.zeros(5))
    assert exp_converged and messages == []
    assert_rel_close(theta, exp_theta, 1e-10)
    assert abs(b - exp_b) <= 1e-10 * max(abs(exp_b), 1.0)


# ---------------------------------------------------------------------------
# values pinned exactly
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("fit_intercept", [True, False])
def test_no_iteration_returns_the_start(fit_intercept):
    """max_iter = 0: theta_start unchanged (inf, NaN, -0.0 kept), intercept
    S_y / n with S_y summed in order from +0.0 (here differs from np.sum)."""
    rng = np.random.default_rng(5)
    X = rng.standard_normal((16, 5))
    y = np.array([1e16] + [1.0] * 15)
    assert ref.sequential_sum(y) != np.sum(y)
    theta0 = np.array([INF, -INF, NAN, -0.0, 1.5])

    theta, b, messages = fit_recording(X, y, 0.1, 1.0, fit_intercept, 0.01, 0, 1e-6, theta0)

    assert_bitwise(theta, theta0)
    if fit_intercept:
        assert b == ref.sequential_sum(y) / 16
    else:
        assert is_positive_zero(b)
    assert messages == ["Objective did not converge, relative error: 0"]


@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("rho", [1.0, 0.0])
@pytest.mark.parametrize("fault", ["nan-lambda", "nan-response"])
def test_nan_zeroes_every_coefficient(problem, fault, rho, fit_intercept):
    """A NaN threshold or a NaN gradient leaves every coefficient +0.0; a NaN
    response makes the intercept NaN.  The loop stops by the 2nd iteration."""
    X, y = problem
    lam = 0.05
    if fault == "nan-lambda":
        lam = NAN
    else:
        y = y.copy()
        y[7] = NAN
    theta0 = np.array([0.5, -0.25, 0.0, 1.0, -2.0])
    args = (X, y, lam, rho, fit_intercept, step_size(X, fit_intercept), 50, 1e-8, theta0)

    theta, b, messages = fit_recording(*args)
    _, exp_b, _, exp_converged = ref.sparse_huber_regression(*args)

    assert_bitwise(theta, np.zeros(5))
    assert exp_converged and messages == []
    if not fit_intercept:
        assert is_positive_zero(b)
    elif fault == "nan-response":
        assert math.isnan(b)
    else:
        assert abs(b - exp_b) <= 1e-10 * max(abs(exp_b), 1.0)


@pytest.mark.parametrize("fit_intercept", [True, False])
def test_no_columns(fit_intercept):
    """p = 0: the change is 0/0 = NaN, every iteration runs, the warning
    says NaN; with an intercept it still takes its steps."""
    y = np.array([1.0, 2.0, 4.5, -3.0, 0.25])
    X = np.zeros((5, 0))
    args = (X, y, 0.1, 1.0, fit_intercept, 0.1, 7, 1e-6, np.zeros(0))

    theta, b, messages = fit_recording(*args)
    _, exp_b, exp_change, exp_converged = ref.sparse_huber_regression(*args)

    assert theta.shape == (0,)
    assert math.isnan(exp_change) and not exp_converged
    assert messages == ["Objective did not converge, relative error: NaN"]
    if fit_intercept:
        assert b == exp_b and b != y.mean()     # steps taken
    else:
        assert is_positive_zero(b)


@pytest.mark.parametrize("fit_intercept", [True, False])
def test_no_rows(fit_intercept):
    """n = 0: gradient and threshold are 0, so one iteration only turns -0.0
    into +0.0 and stops; the intercept is 0/0 = NaN with fit_intercept."""
    theta0 = np.array([1.0, -0.0, -2.0])
    theta, b, messages = fit_recording(
        np.zeros((0, 3)), np.zeros(0), 0.1, 1.0, fit_intercept, 0.1, 10, 1e-6, theta0)

    assert_bitwise(theta, [1.0, 0.0, -2.0])
    assert messages == []
    if fit_intercept:
        assert math.isnan(b)
    else:
        assert is_positive_zero(b)
