"""fit_zvk against the plain NumPy reference in reference.py."""

import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

import graph_zvk

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import reference as ref  # noqa: E402

INITIAL_WARNING = ("Initial regression did not converge, "
                   "consider increasing max_iter or decreasing tol.")
OBJECTIVE_RE = re.compile(r"Objective did not converge, relative error: (\S+)")


def fit_recording(*args):
    """Call fit_zvk; return (precision, intercepts, RuntimeWarning messages)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        precision, intercepts = graph_zvk.fit_zvk(*args)
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    return precision, intercepts, messages


def assert_rel_close(actual, expected, rel, floor=1e-300):
    """|actual - expected| <= rel * max(max|expected|, floor) entry by entry (same shape).

    `floor` is the scale of quantities that are zero up to rounding, such as the intercepts
    of standardised data."""
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    scale = max(np.max(np.abs(expected), initial=0.0), floor)
    err = np.max(np.abs(actual - expected), initial=0.0)
    assert err <= rel * scale, f"max error {err:.3g} vs scale {scale:.3g}"


def assert_bitwise(actual, expected):
    """Same values, NaN in the same places and the same signs of zero."""
    assert actual.shape == expected.shape
    assert np.array_equal(actual, expected, equal_nan=True)
    assert np.array_equal(np.signbit(actual), np.signbit(expected))


def standardised(X):
    return (X - X.mean(0)) / X.std(0)


@pytest.fixture(scope="module")
def data():
    """200 x 6 standardised; columns 0-1-2 form a dependent chain."""
    rng = np.random.default_rng(1)
    X = rng.standard_normal((200, 6))
    X[:, 1] += 0.6 * X[:, 0]
    X[:, 2] += 0.5 * X[:, 1]
    return standardised(X)


# ---------------------------------------------------------------------------
# the reference itself
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("rho", [1.0, 0.0])
def test_reference_gradient_matches_finite_differences(rho):
    """loss_gradient is the gradient of sum_j L_j over the off-diagonal
    precision entries (central differences; diagonal entries stay 0)."""
    rng = np.random.default_rng(4)
    C = rng.standard_normal((30, 5))
    rv = rng.uniform(0.5, 2.0, 5)
    P = rng.standard_normal((5, 5))

    def total_loss(P):
        total = 0.0
        for j in range(5):
            r = C[:, j] + np.delete(C, j, axis=1) @ np.delete(P[:, j], j) * rv[j]
            if rho > 0:
                a = np.abs(r)
                total += np.sum(np.where(a <= rho, r * r / 2, rho * a - rho * rho / 2))
            else:
                total += np.sum(r * r / 2)
        return total

    h = 1e-6
    numeric = np.zeros((5, 5))
    for i in range(5):
        for j in range(5):
            if i != j:
                E = np.zeros((5, 5))
                E[i, j] = h
                numeric[i, j] = (total_loss(P + E) - total_loss(P - E)) / (2 * h)

    G = ref.loss_gradient(C, rv, P, rho)
    assert np.all(np.diag(G) == 0.0)
    assert_rel_close(G, numeric, 1e-7)


# ---------------------------------------------------------------------------
# agreement with the reference
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("rho", [1.0, 0.0], ids=["huber", "squared"])
@pytest.mark.parametrize("fit_intercept", [True, False])
@pytest.mark.parametrize("max_iter, tol", [(5000, 1e-10), (10, 0.0)],
                         ids=["converged", "fixed-iterations"])
def test_matches_reference(data, rho, fit_intercept, max_iter, tol):
    lambdas = [0.1] * 6
    exp_prec, exp_icpt, init_conv, pd_conv, exp_rel = ref.fit_zvk(
        data, lambdas, rho, fit_intercept, max_iter, tol)

    precision, intercepts, messages = fit_recording(
        data, lambdas, rho, fit_intercept, max_iter, tol)

    assert precision.shape == (6, 6) and intercepts.shape == (6,)
    assert_rel_close(precision, exp_prec, 1e-9)
    if fit_intercept:
        assert_rel_close(intercepts, exp_icpt, 1e-9, floor=1.0)
    else:
        assert_bitwise(intercepts, np.zeros(6))

    expected = [INITIAL_WARNING] if not init_conv else []
    if not pd_conv:
        expected.append(OBJECTIVE_RE)
    assert len(messages) == len(expected), messages
    for message, want in zip(messages, expected):
        if isinstance(want, str):
            assert message == want
        else:
            match = want.fullmatch(message)
            assert match, message
            assert float(match.group(1)) == pytest.approx(exp_rel, rel=1e-6)


@pytest.mark.parametrize("rho", [1.0, 0.0], ids=["huber", "squared"])
@pytest.mark.parametrize("fit_intercept", [True, False])
def test_no_iteration_returns_initial_estimate(data, rho, fit_intercept):
    """max_iter = 0: the initial precision as is (-0.0 off the diagonal,
    1/variance on it, unsymmetrised), the initial intercepts, both warnings."""
    est = ref.initial_regression(data, [0.1] * 6, rho, fit_intercept, 0, 1e-6)

    precision, intercepts, messages = fit_recording(
        data, [0.1] * 6, rho, fit_intercept, 0, 1e-6)

    assert_bitwise(precision, est.precision)
    assert_bitwise(intercepts, est.intercepts)
    assert messages == [INITIAL_WARNING, "Objective did not converge, relative error: 0"]


def test_recovers_chain_graph():
    """p = 10 variables, tridiagonal true precision (diagonal 1, neighbours
    0.4), n = 2000 Gaussian samples.  An edge is declared where
    |P_ij| / sqrt(P_ii P_jj) > 0.05.  Measured: the estimate is positive
    semidefinite, and precision and recall of the 9 true edges among the 45
    pairs (chance level 9/45 = 0.2) are both at least 0.8, with the sign of
    the true entry."""
    p, n = 10, 2000
    truth = np.eye(p) + 0.4 * (np.eye(p, k=1) + np.eye(p, k=-1))
    rng = np.random.default_rng(3)
    X = standardised(rng.multivariate_normal(np.zeros(p), np.linalg.inv(truth), size=n))

    precision, _, messages = fit_recording(X, [0.1] * p, 1.0, True, 1000, 1e-7)

    assert messages == []
    assert np.all(np.isfinite(precision))
    eigenvalues = np.linalg.eigvalsh((precision + precision.T) / 2)
    assert eigenvalues.min() >= -1e-8 * eigenvalues.max()

    upper = np.triu_indices(p, 1)
    scale = np.sqrt(np.outer(np.diag(precision), np.diag(precision)))
    found = (np.abs(precision) / scale > 0.05)[upper]
    true_edges = (truth != 0)[upper]
    hits = found & true_edges & (np.sign(precision[upper]) == np.sign(truth[upper]))
    edge_precision = hits.sum() / max(found.sum(), 1)
    recall = hits.sum() / true_edges.sum()
    chance = true_edges.mean()
    assert edge_precision >= 0.8 and recall >= 0.8, (
        f"edge precision {edge_precision:.2f}, recall {recall:.2f}, chance {chance:.2f}")


# ---------------------------------------------------------------------------
# step size and residual of the initial regression
# ---------------------------------------------------------------------------

def test_uncentred_data_with_intercept_stays_finite():
    """Data with a mean: the step of the column regressions accounts for the
    intercept column, so the iteration stays bounded (finite result)."""
    rng = np.random.default_rng(20240)
    X = 0.5 * rng.standard_normal((100, 5)) + 0.2
    args = (X, [0.01] * 5, 0.0, True, 200, 1e-10)

    precision, intercepts, _ = fit_recording(*args)
    exp_prec, exp_icpt, *_ = ref.fit_zvk(*args)

    assert np.all(np.isfinite(precision)) and np.all(np.isfinite(intercepts))
    assert_rel_close(precision, exp_prec, 1e-8)
    assert_rel_close(intercepts, exp_icpt, 1e-8)


@pytest.mark.parametrize("rho", [1.0, 0.0], ids=["huber", "squared"])
def test_initial_estimate_is_shift_invariant(data, rho):
    """Residual variances use the regression's own residual (intercept
    removed): shifting every column by +3 changes only the intercepts."""
    precision, intercepts, _ = fit_recording(data, [0.1] * 6, rho, True, 0, 1e-6)
    shifted, shifted_icpt, _ = fit_recording(data + 3.0, [0.1] * 6, rho, True, 0, 1e-6)

    np.testing.assert_allclose(shifted, precision, rtol=1e-12, atol=0)
    np.testing.assert_allclose(shifted_icpt, intercepts + 3.0, rtol=0, atol=1e-12)
