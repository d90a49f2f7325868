"""Plain NumPy reference of the graph_zvk solvers.

Written independently of the extension module so the numeric tests can
compare against it.  It follows the module's algorithms step by step, in the
same order of operations, so that values which do not go through a BLAS or
LAPACK routine (starting intercepts, thresholds, NaN/zero patterns) can be
compared bit for bit.  Matrix products, the SVD and the eigen-decomposition
come from NumPy and may differ from the module in the last bits.

Conventions
- Every sum that the algorithm names runs from the first entry to the last,
  starting from +0.0 (`sequential_sum`); np.sum is not used for them because
  it adds pairwise.
- IEEE 754 arithmetic throughout: NaN and infinities flow through, divisions
  by zero are no errors (NumPy's floating-point warnings are silenced).
- An infinite coefficient or intercept at the start of an iteration is
  treated by the plain steps below (the module may turn it into NaN / +0.0);
  the tests only use finite starting points when iterations run.
"""

from collections import namedtuple

import numpy as np

__all__ = [
    "sequential_sum",
    "huber_psi",
    "soft_threshold",
    "huber_residual",
    "sparse_huber_regression",
    "InitialEstimate",
    "initial_regression",
    "loss_gradient",
    "primal_dual_solve",
    "fit_zvk",
]


# --------------------------------------------------------------------------
# element rules and helpers
# --------------------------------------------------------------------------

def sequential_sum(v):
    """Sum of v from the first entry to the last, starting from +0.0.

    np.cumsum adds strictly in order; adding +0.0 at the end gives the same
    result as starting the accumulator at +0.0 (it only turns a sum of
    nothing but -0.0 into +0.0).  An empty v gives +0.0.
    """
    v = np.asarray(v, dtype=np.float64)
    if v.size == 0:
        return np.float64(0.0)
    return np.cumsum(v)[-1] + np.float64(0.0)


def huber_psi(v, rho):
    """Derivative of the Huber function: v if |v| <= rho, else rho * sign(v).

    NaN stays NaN, +-0.0 keep their sign.
    """
    v = np.asarray(v, dtype=np.float64)
    rho = np.float64(rho)
    clipped = np.where(v > rho, rho, np.where(v < -rho, -rho, v))
    return np.where(np.abs(v) <= rho, v, clipped)


def soft_threshold(x, t):
    """x - t if x > t; x + t if -t > x; else +0.0 (never -0.0, NaN x -> +0.0)."""
    x = np.asarray(x, dtype=np.float64)
    t = np.asarray(t, dtype=np.float64)
    return np.where(x > t, x - t, np.where(-t > x, x + t, 0.0))


def _positive_part(v):
    """v if v > 0 else +0.0 (NaN and -0.0 give +0.0)."""
    return np.where(v > 0, v, 0.0)


def _scatter_off_diagonal(p, j, v):
    """Column j of a p x p matrix from v (length p - 1), +0.0 on the diagonal."""
    column = np.zeros(p)
    column[:j] = v[:j]
    column[j + 1:] = v[j:]
    return column


# --------------------------------------------------------------------------
# sparse Huber regression
# --------------------------------------------------------------------------

def huber_residual(X, y, theta, b, rho):
    """r_i = (y_i - b) - (X theta)_i, clipped by huber_psi when rho > 0.

    A response of length 1 is repeated over all rows (NumPy broadcasting).
    """
    r = (y - b) - X @ theta
    if rho > 0:
        r = huber_psi(r, rho)
    return r


def sparse_huber_regression(X, y, lam, rho, fit_intercept, alpha, max_iter, tol,
                            theta_start):
    """Proximal-gradient L1-penalised Huber (rho > 0) or squared regression.

    Returns (theta, intercept, relative_change, converged).
    """
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    lam, rho, alpha, tol = (np.float64(v) for v in (lam, rho, alpha, tol))
    with np.errstate(all="ignore"):
        theta = np.array(theta_start, dtype=np.float64)
        theta_prev = theta.copy()
        n = np.float64(X.shape[0])
        p = np.float64(theta.shape[0])

        # starting intercept: sum of the response over the number of rows
        b = np.float64(0.0)
        if fit_intercept:
            b = sequential_sum(y) / n

        r = huber_residual(X, y, theta, b, rho)
        t = (n * alpha) * lam            # one threshold for every coefficient
        m = 0                            # iterations whose stop test failed
        change = np.float64(0.0)

        while m < max_iter:
            # coefficient and intercept steps both use the residual r of the
            # point where the iteration starts
            g = (X.T @ r) * alpha
            theta = soft_threshold(theta + g, t)
            if fit_intercept:
                b = b + sequential_sum(r) * alpha
            r = huber_residual(X, y, theta, b, rho)

            # root-mean-square change: sqrt(S) / sqrt(p), not sqrt(S / p)
            d = theta - theta_prev
            change = np.sqrt(sequential_sum(d * d)) / np.sqrt(p)
            if tol > change:
                break
            theta_prev = theta.copy()
            m += 1

    return theta, float(b), float(change), m < max_iter


# --------------------------------------------------------------------------
# initial regression
# --------------------------------------------------------------------------

InitialEstimate = namedtuple(
    "InitialEstimate",
    "precision residual_variances intercepts step_size converged")


def initial_regression(X, lambdas, rho, fit_intercept, max_iter, tol):
    """Regress every column on all the others; build the first precision.

    - s0 is the largest singular value of X, or of [X, 1] (a column of ones
      appended) when an intercept is fitted, and NaN when X has a NaN or
      infinite entry; alpha0 = 1 / (s0 * s0) is the
      step of every column regression.
    - Column j of the precision holds -theta / sigma2 off the diagonal and
      1 / sigma2 on it, sigma2 being the mean square of the regression's
      residual r = (y_j - intercept_j) - A_j theta (only entries with
      |r| < rho when rho > 0).
    - step_size = alpha0 / (max_var * max_var), max_var the largest variance
      (NaN variances ignored).
    """
    X = np.asarray(X, dtype=np.float64)
    n_rows, p = X.shape
    if n_rows == 0 or p == 0:
        raise ValueError("Failed to compute the singular value decomposition.")
    svd_input = np.hstack([X, np.ones((n_rows, 1))]) if fit_intercept else X
    if np.all(np.isfinite(svd_input)):
        s0 = np.linalg.svd(svd_input, compute_uv=False)[0]
    else:
        s0 = np.float64(np.nan)  # non-finite data have no singular values
    if p == 1:
        raise ValueError("one column: nothing to regress on (unsupported operation)")

    with np.errstate(all="ignore"):
        alpha0 = 1.0 / (s0 * s0)
        precision = np.zeros((p, p))
        residual_variances = np.zeros(p)
        intercepts = np.zeros(p)
        zero_start = np.zeros(p - 1)
        all_converged = True
        max_var = np.float64(0.0)

        for j in range(p):
            y_j = X[:, j].copy()
            A_j = np.delete(X, j, axis=1)
            lam_j = lambdas[j]
            theta, b, _, converged = sparse_huber_regression(
                A_j, y_j, lam_j, rho, fit_intercept, alpha0, max_iter, tol, zero_start)
            all_converged = all_converged and converged
            intercepts[j] = b

            r = (y_j - b) - A_j @ theta
            if rho > 0:
                r = r[rho > np.abs(r)]            # inliers only, strict
            sigma2 = sequential_sum(r * r) / np.float64(r.shape[0])
            residual_variances[j] = sigma2

            precision[:, j] = _scatter_off_diagonal(p, j, (-theta) / sigma2)
            precision[j, j] = 1.0 / sigma2
            if sigma2 > max_var:
                max_var = sigma2

        step_size = alpha0 / (max_var * max_var)

    return InitialEstimate(precision, residual_variances, intercepts,
                           float(step_size), all_converged)


# --------------------------------------------------------------------------
# loss gradient
# --------------------------------------------------------------------------

def loss_gradient(centered, rv, precision, rho):
    """Gradient of sum_j L_j with respect to the off-diagonal precision entries.

    For column j: w = column j of the precision without its diagonal entry,
    s = rv[j], X = centered without column j, r = y_j + (X w) s (the residual
    of the regression with coefficients -s w) and L_j = sum_i loss(r_i).
    Column j of the result is dL_j/dw, with +0.0 on the diagonal:
    Huber branch (rho > 0): (X s)^T psi(r); squared branch: (X^T r) s.
    """
    centered = np.asarray(centered, dtype=np.float64)
    precision = np.asarray(precision, dtype=np.float64)
    _, p = centered.shape
    G = np.zeros((p, p))
    with np.errstate(all="ignore"):
        for j in range(p):
            w = np.delete(precision[:, j], j)
            y = centered[:, j].copy()
            X = np.delete(centered, j, axis=1)
            s = np.float64(rv[j])
            r = y + (X @ w) * s
            if rho > 0:
                g = (X * s).T @ huber_psi(r, rho)
            else:
                g = (X.T @ r) * s
            G[:, j] = _scatter_off_diagonal(p, j, g)
    return G


# --------------------------------------------------------------------------
# primal-dual iteration
# --------------------------------------------------------------------------

def primal_dual_solve(X, rv, lambdas, rho, intercepts, max_iter, tol, step_size,
                      precision):
    """Primal-dual three-operator splitting over the precision matrix.

    Returns (precision, relative_error, converged).
    """
    X = np.asarray(X, dtype=np.float64)
    rv = np.asarray(rv, dtype=np.float64)
    with np.errstate(all="ignore"):
        centered = X - np.asarray(intercepts, dtype=np.float64)[np.newaxis, :]
        theta = np.array(precision, dtype=np.float64)
        theta_new = theta.copy()
        n = np.float64(X.shape[0])
        p = theta.shape[0]
        lam = np.array(lambdas, dtype=np.float64)
        U = np.eye(p)
        tau = np.float64(step_size)
        sigma = 1.0 / tau
        G = loss_gradient(centered, rv, theta, rho)
        c = sigma * tau                      # not replaced by 1.0
        rel = np.float64(0.0)
        k = 0

        while k < max_iter:
            # forward step
            T = (theta - U * tau) - G * tau
            # projection onto the positive semidefinite matrices
            S = (T + T.T) / 2.0
            w, V = np.linalg.eigh(S)
            D = np.diag(_positive_part(w))
            theta_new = (V @ D) @ V.T
            G_new = loss_gradient(centered, rv, theta_new, rho)
            # dual ascent point and penalty step
            W = (U + (theta_new * 2.0 - theta) * sigma) + (G - G_new) * c
            Y = W / sigma
            t = (lam * n) / sigma
            Z = np.zeros((p, p))
            for j in range(p):
                t_j = t[j] * rv[j]
                Z[:, j] = soft_threshold(Y[:, j], t_j)
                Z[j, j] = 1.0 / rv[j]
            U = W - Z * sigma
            # relative Frobenius change and stop test
            rel = np.linalg.norm(theta_new - theta, "fro") / np.linalg.norm(theta, "fro")
            if tol > rel:
                break
            theta = theta_new.copy()
            G = G_new.copy()
            k += 1

    return theta_new, float(rel), k < max_iter


def fit_zvk(X, lambdas, rho, fit_intercept, max_iter, tol):
    """Initial regression followed by the primal-dual iteration.

    Returns (precision, intercepts, init_converged, pd_converged, relative_error).
    """
    est = initial_regression(X, lambdas, rho, fit_intercept, max_iter, tol)
    precision, rel, converged = primal_dual_solve(
        X, est.residual_variances, lambdas, rho, est.intercepts, max_iter, tol,
        est.step_size, est.precision)
    return precision, est.intercepts, est.converged, converged, rel
