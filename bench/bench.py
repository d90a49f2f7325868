#!/usr/bin/env python
"""Timings of graph_zvk against the cost of its BLAS/LAPACK calls and against plain NumPy.

    python bench/bench.py            full run (a few minutes)
    python bench/bench.py --smoke    tiny sizes, few repeats (a few seconds; what CI runs)
    python bench/bench.py --only huber zvk whole memory

Every table prints medians over repeats; the figures of one row are measured in the same run,
their repeats interleaved, and each is given as a ratio to the module's figure. All BLAS and
LAPACK libraries run single-threaded (threadpoolctl, and the module's own OpenBLAS should be the
sequential build).

Floors are what the BLAS/LAPACK calls of one iteration cost on their own, timed from a Python
loop: "NumPy BLAS" is the BLAS bundled with NumPy/SciPy; "module BLAS" calls the very library the
module is linked against through ctypes (Linux, when threadpoolctl can locate it). At tiny sizes
the floors include the Python call overhead of each BLAS call (about 1 us) and are not tight.
"""

import argparse
import ctypes
import functools
import gc
import json
import os
import platform
import subprocess
import sys
import time
import warnings

# One BLAS thread everywhere, set before NumPy loads its BLAS (threadpoolctl limits it again below).
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

try:
    from threadpoolctl import threadpool_info, threadpool_limits
except ImportError:  # pragma: no cover - the numbers are then multi-threaded
    threadpool_info = None
    threadpool_limits = None

try:
    from scipy.linalg import blas as scipy_blas
except ImportError:
    scipy_blas = None

RHO = 1.345  # Huber threshold, in standard deviations of standardised data
SEED = 20240611


# ---- timing helpers ----------------------------------------------------------------------------


def clock(fn, *args):
    """Wall time of one call, with the collector off."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        fn(*args)
        return time.perf_counter() - start
    finally:
        gc.enable()


def median(values):
    return float(np.median(np.asarray(values, dtype=float)))


def iterations_for(run, target, start=1, cap=10**7):
    """An iteration count m with run(m) taking about `target` seconds (run(m) runs m iterations)."""
    m = start
    while True:
        t = clock(run, m)
        if t >= target / 8 or m >= cap:
            break
        m *= 4
    per = max(t / m, 1e-9)  # an over-estimate while fixed costs dominate
    return int(min(cap, max(m, round(target / per))))


def counts_for(b):
    """The pair (a, b) of iteration counts that per_iteration differences, from a target b."""
    a = max(1, b // 5)
    return a, max(b, a + 2)


def per_iteration(runs, counts, repeats):
    """Per-iteration seconds of every entry of `runs` by differencing.

    runs[k](m) runs m iterations; counts[k] = (a, b). The calls of all runs are interleaved, repeat
    after repeat, and (T(b) - T(a)) / (b - a) is taken within each repeat; the result is the
    median over the repeats, per run.
    """
    samples = [[] for _ in runs]
    for _ in range(repeats):
        for k, run in enumerate(runs):
            a, b = counts[k]
            ta = clock(run, a)
            tb = clock(run, b)
            samples[k].append((tb - ta) / (b - a))
    return [median(s) for s in samples]


_started = time.perf_counter()


def progress(text):
    print(f"  [{time.perf_counter() - _started:6.1f} s] {text}", file=sys.stderr, flush=True)


def fmt(value, digits=3):
    if value is None:
        return "-"
    if isinstance(value, str):
        return value
    if isinstance(value, (int, np.integer)):
        return str(value)
    if value != value:
        return "nan"
    if value == 0:
        return "0"
    if abs(value) >= 1000 or abs(value) < 0.01:
        return f"{value:.{digits - 1}e}"
    return f"{value:.{digits}g}"


def print_table(title, headers, rows, notes=()):
    cells = [[fmt(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) if cells else len(h)
              for i, h in enumerate(headers)]
    print(f"\n== {title}")
    print("  ".join(h.rjust(w) for h, w in zip(headers, widths)))
    print("  ".join("-" * w for w in widths))
    for r in cells:
        print("  ".join(c.rjust(w) for c, w in zip(r, widths)))
    for note in notes:
        print(f"   {note}")
    sys.stdout.flush()


# ---- the module's own BLAS through ctypes ------------------------------------------------------

ROW_MAJOR, NO_TRANS, TRANS = 101, 111, 112


class ModuleBlas:
    """cblas_dgemv, cblas_dgemm and dsyevd_ of the library the module is linked against."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        c_int, c_double, ptr = ctypes.c_int, ctypes.c_double, ctypes.c_void_p
        self.path = path
        self._gemv = lib.cblas_dgemv
        self._gemv.restype = None
        self._gemv.argtypes = [c_int, c_int, c_int, c_int, c_double, ptr, c_int, ptr, c_int,
                               c_double, ptr, c_int]
        self._gemm = lib.cblas_dgemm
        self._gemm.restype = None
        self._gemm.argtypes = [c_int, c_int, c_int, c_int, c_int, c_int, c_double, ptr, c_int,
                               ptr, c_int, c_double, ptr, c_int]
        self._syevd = lib.dsyevd_
        self._syevd.restype = None
        self._syevd.argtypes = [ctypes.c_char_p, ctypes.c_char_p] + [ptr] * 9 + [
            ctypes.c_size_t, ctypes.c_size_t]

    def gemv(self, transposed, a, x, y):
        """A call of no arguments doing y := A x, or A^T x when transposed (A C-contiguous)."""
        rows, cols = a.shape
        return functools.partial(self._gemv, ROW_MAJOR, TRANS if transposed else NO_TRANS, rows,
                                 cols, 1.0, a.ctypes.data, cols, x.ctypes.data, 1, 0.0,
                                 y.ctypes.data, 1)

    def gemm(self, ta, tb, a, b, c):
        """A call of no arguments doing C := op(A) op(B), all C-contiguous."""
        m, n = c.shape
        k = a.shape[0] if ta else a.shape[1]
        return functools.partial(self._gemm, ROW_MAJOR, TRANS if ta else NO_TRANS,
                                 TRANS if tb else NO_TRANS, m, n, k, 1.0, a.ctypes.data,
                                 a.shape[1], b.ctypes.data, b.shape[1], 0.0, c.ctypes.data,
                                 c.shape[1])

    def eigen_solver(self, p):
        """A function s -> (w, V^T) by DSYEVD (jobz 'V', uplo 'L') with its workspace made once."""
        a = np.empty((p, p))
        w = np.empty(p)
        work = np.empty(1 + 6 * p + 2 * p * p)
        iwork = np.empty(3 + 5 * p, dtype=np.intc)
        n = ctypes.c_int(p)
        lwork = ctypes.c_int(work.size)
        liwork = ctypes.c_int(iwork.size)
        info = ctypes.c_int(0)
        at = ctypes.addressof
        args = (b"V", b"L", at(n), a.ctypes.data, at(n), w.ctypes.data, work.ctypes.data,
                at(lwork), iwork.ctypes.data, at(liwork), at(info), 1, 1)

        keep = (n, lwork, liwork, info, work, iwork)  # the addresses in `args` point into these

        def solve(s, keep=keep):
            np.copyto(a, s)
            self._syevd(*args)
            if info.value != 0:
                raise RuntimeError(f"dsyevd info {info.value}")
            return w, a

        return solve


def module_blas_entry():
    """threadpoolctl's entry of the BLAS the module is linked against (None when not found)."""
    if threadpool_info is None:
        return None
    for entry in threadpool_info():
        path = entry.get("filepath", "")
        if entry.get("user_api") == "blas" and "numpy" not in path and "scipy" not in path:
            return entry
    return None


def load_module_blas():
    entry = module_blas_entry()
    if entry is None or entry.get("internal_api") != "openblas":
        return None
    try:
        return ModuleBlas(entry["filepath"])
    except (OSError, AttributeError):
        return None


# ---- data --------------------------------------------------------------------------------------


def regression_data(n, p, rng):
    """Standard normal design, ten unit coefficients, t(3) noise."""
    x = rng.standard_normal((n, p))
    beta = np.zeros(p)
    beta[: min(10, p)] = 1.0
    y = x @ beta + rng.standard_t(3, n)
    return np.ascontiguousarray(x), y


def graph_data(n, p, rng):
    """Standardised rows of a multivariate t(5) whose precision is a chain (partial correlation
    0.4 between neighbours)."""
    k = np.eye(p)
    idx = np.arange(p - 1)
    k[idx, idx + 1] = k[idx + 1, idx] = -0.4
    chol = np.linalg.cholesky(np.linalg.inv(k))
    x = rng.standard_normal((n, p)) @ chol.T
    x /= np.sqrt(rng.chisquare(5, (n, 1)) / 5.0)
    x -= x.mean(axis=0)
    x /= x.std(axis=0)
    return np.ascontiguousarray(x)


def zero_penalties(x, rho):
    """Per column, 1.01 times the smallest penalty that keeps that column's regression at zero:
    its first step leaves every coefficient at 0, so it stops after one iteration for any tol > 0.
    """
    n = x.shape[0]
    r = x - x.sum(axis=0) / n
    if rho > 0:
        np.clip(r, -rho, rho, out=r)
    m = np.abs(x.T @ r) / n
    np.fill_diagonal(m, 0.0)
    return list(1.01 * m.max(axis=0))


def edges(precision, threshold=1e-3):
    """Pairs i < j whose |partial correlation| exceeds the threshold."""
    k = (precision + precision.T) / 2.0
    d = np.sqrt(np.abs(np.diag(k)))
    pc = np.abs(k) / np.outer(d, d)
    return int(np.count_nonzero(np.triu(pc > threshold, 1)))


# ---- what a NumPy user would write -------------------------------------------------------------


def soft_threshold(x, t):
    return np.where(x > t, x - t, np.where(-t > x, x + t, 0.0))


def numpy_sparse_huber(x, y, lam, rho, fit_intercept, alpha, max_iter, tol, theta_start):
    n, p = x.shape
    theta = theta_start.copy()
    b = y.sum() / n if fit_intercept else 0.0
    r = (y - b) - x @ theta
    if rho > 0:
        np.clip(r, -rho, rho, out=r)
    t = n * alpha * lam
    for _ in range(max_iter):
        new = soft_threshold(theta + (x.T @ r) * alpha, t)
        if fit_intercept:
            b = b + r.sum() * alpha
        r = (y - b) - x @ new
        if rho > 0:
            np.clip(r, -rho, rho, out=r)
        change = np.sqrt(np.sum((new - theta) ** 2)) / np.sqrt(p)
        theta = new
        if tol > change:
            break
    return theta, b


def numpy_initial(x, lambdas, rho, fit_intercept, max_iter, tol):
    """All column regressions at once (coefficients as the columns of a p x p matrix with a zero
    diagonal); a column that met its stop test is frozen."""
    n, p = x.shape
    design = np.column_stack([x, np.ones(n)]) if fit_intercept else x
    s0 = np.linalg.svd(design, compute_uv=False)[0]
    alpha = 1.0 / (s0 * s0)
    t = (n * alpha) * np.asarray(lambdas[:p], dtype=float)
    coef = np.zeros((p, p))
    b = x.sum(axis=0) / n if fit_intercept else np.zeros(p)
    diag = np.arange(p)
    active = np.ones(p, dtype=bool)
    iterations = np.zeros(p, dtype=int)
    for _ in range(max_iter):
        r = (x - b) - x @ coef
        if rho > 0:
            np.clip(r, -rho, rho, out=r)
        new = soft_threshold(coef + (x.T @ r) * alpha, t)
        new[diag, diag] = 0.0
        new_b = b + r.sum(axis=0) * alpha if fit_intercept else b
        if not active.all():
            new[:, ~active] = coef[:, ~active]
            new_b = np.where(active, new_b, b)
        change = np.sqrt(((new - coef) ** 2).sum(axis=0)) / np.sqrt(p - 1)
        coef, b = new, new_b
        iterations[active] += 1
        active &= ~(tol > change)
        if not active.any():
            break
    r = (x - b) - x @ coef
    if rho > 0:
        r = np.where(rho > np.abs(r), r, np.nan)
        s = np.nanmean(r * r, axis=0)
    else:
        s = (r * r).mean(axis=0)
    precision = -coef / s
    precision[diag, diag] = 1.0 / s
    return precision, s, b, alpha / s.max() ** 2, iterations


def numpy_gradient(c, s, theta, rho):
    w = theta.copy()
    np.fill_diagonal(w, 0.0)
    r = c + (c @ w) * s
    if rho > 0:
        np.clip(r, -rho, rho, out=r)
        r *= s
        g = c.T @ r
    else:
        g = (c.T @ r) * s
    np.fill_diagonal(g, 0.0)
    return g


def numpy_primal_dual(x, s, lambdas, rho, b, max_iter, tol, tau, precision, keep=None):
    n, p = x.shape
    c = x - b
    theta = precision.copy()
    theta_new = theta
    u = np.eye(p)
    sigma = 1.0 / tau
    cc = sigma * tau
    g = numpy_gradient(c, s, theta, rho)
    thresholds = (np.asarray(lambdas[:p], dtype=float) * n / sigma) * s
    k = 0
    while k < max_iter:
        t = (theta - u * tau) - g * tau
        sym = (t + t.T) / 2.0
        w, v = np.linalg.eigh(sym)
        theta_new = (v * np.maximum(w, 0.0)) @ v.T
        g_new = numpy_gradient(c, s, theta_new, rho)
        wd = (u + (theta_new * 2.0 - theta) * sigma) + (g - g_new) * cc
        z = soft_threshold(wd / sigma, thresholds)
        np.fill_diagonal(z, 1.0 / s)
        u = wd - z * sigma
        rel = np.linalg.norm(theta_new - theta) / np.linalg.norm(theta)
        if keep is not None:
            keep[:] = [sym]
        if tol > rel:
            break
        theta, g = theta_new, g_new
        k += 1
    return theta_new, k


def numpy_fit_zvk(x, lambdas, rho, fit_intercept, max_iter, tol):
    precision, s, b, tau, iterations = numpy_initial(x, lambdas, rho, fit_intercept, max_iter, tol)
    result, k = numpy_primal_dual(x, s, lambdas, rho, b, max_iter, tol, tau, precision)
    return result, b, int(iterations.max()), k


# ---- fit_sparse_huber --------------------------------------------------------------------------


def bench_sparse_huber(cfg, own):
    import graph_zvk

    rng = np.random.default_rng(SEED)
    rows = []
    lam = 0.1
    for n, p in cfg["huber_sizes"]:
        progress(f"fit_sparse_huber {n} x {p}")
        x, y = regression_data(n, p, rng)
        alpha = 1.0 / (float(np.sum(x * x)) + n)  # below 1 / s0^2 of [X, 1]
        theta0 = np.zeros(p)

        def module(m, x=x, y=y, alpha=alpha, theta0=theta0):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                return graph_zvk.fit_sparse_huber(x, y, lam, RHO, True, alpha, m, 0.0, theta0)

        def plain(m, x=x, y=y, alpha=alpha, theta0=theta0):
            return numpy_sparse_huber(x, y, lam, RHO, True, alpha, m, 0.0, theta0)

        # Floors: X^T r and X theta, once per iteration, on the same matrix.
        r = np.ones(n)
        g = np.empty(p)
        prod = np.empty(n)
        th = np.full(p, 0.1)
        xt = x.T  # Fortran-ordered view: no copy for the Fortran BLAS
        if scipy_blas is not None:
            dgemv = scipy_blas.dgemv

            def floor_lib(m):
                for _ in range(m):
                    dgemv(1.0, xt, r, y=g, overwrite_y=1, trans=0)
                    dgemv(1.0, xt, th, y=prod, overwrite_y=1, trans=1)
        else:

            def floor_lib(m):
                for _ in range(m):
                    np.matmul(xt, r, out=g)
                    np.matmul(x, th, out=prod)

        runs = [module, floor_lib, plain]
        if own is not None:

            gradient = own.gemv(True, x, r, g)
            product = own.gemv(False, x, th, prod)

            def floor_own(m):
                for _ in range(m):
                    gradient()
                    product()

            runs.append(floor_own)

        counts = []
        for run in runs:
            counts.append(counts_for(iterations_for(run, cfg["target"])))
        times = per_iteration(runs, counts, cfg["repeats"])
        t_mod, t_lib, t_np = times[:3]
        t_own = times[3] if own is not None else None

        theta_m, _ = module(50)
        theta_n, _ = plain(50)
        diff = float(np.max(np.abs(theta_m - theta_n)) / max(1e-300, np.max(np.abs(theta_n))))
        rows.append([f"{n} x {p}", t_mod * 1e6, t_lib * 1e6, t_own * 1e6 if t_own else None,
                     t_np * 1e6, t_mod / t_lib, t_mod / t_own if t_own else None, t_np / t_mod,
                     diff])

    floor_name = "scipy.linalg.blas.dgemv" if scipy_blas is not None else "numpy X.T @ r, X @ v"
    print_table(
        "fit_sparse_huber: time per iteration (tol = 0, lambda 0.1, rho 1.345, intercept)",
        ["n x p", "module us", "floor us", "floor(own) us", "NumPy us", "mod/floor",
         "mod/floor(own)", "NumPy/mod", "rel|dtheta|"],
        rows,
        [f"floor = X^T r and X theta alone: {floor_name} (NumPy/SciPy BLAS); floor(own) = "
         "cblas_dgemv of the module's BLAS via ctypes",
         "per iteration = (T(b) - T(a)) / (b - a) of whole calls, a = b / 5; NumPy = the same "
         "iteration in plain NumPy",
         "rel|dtheta| = max |module - NumPy| / max |NumPy| of theta after 50 iterations"])


# ---- fit_zvk -----------------------------------------------------------------------------------


def floor_zvk_runs(x, sym, own):
    """One iteration's library calls: eigh of S, two p x p products, the gradient's X W and
    X^T R; with NumPy's LAPACK/BLAS and with the module's."""
    n, p = x.shape
    a = np.ascontiguousarray(sym)
    b1 = np.empty((p, p))
    b2 = np.empty((p, p))
    w = np.array(a)
    r = np.empty((n, p))
    gm = np.empty((p, p))

    def floor_lib(m):
        for _ in range(m):
            _, v = np.linalg.eigh(a)
            np.matmul(v, a, out=b1)
            np.matmul(b1, v.T, out=b2)
            np.matmul(x, w, out=r)
            np.matmul(x.T, r, out=gm)

    parts_lib = {
        "eigh": lambda m: [np.linalg.eigh(a) for _ in range(m)],
        "pxp": lambda m: [(np.matmul(a, w, out=b1), np.matmul(b1, a.T, out=b2))
                          for _ in range(m)],
        "nxp": lambda m: [(np.matmul(x, w, out=r), np.matmul(x.T, r, out=gm)) for _ in range(m)],
    }
    if own is None:
        return floor_lib, None, parts_lib, None
    solve = own.eigen_solver(p)
    _, vt = solve(a)  # solve() returns its own buffers: the products below read them
    scale = own.gemm(True, False, vt, a, b1)
    project = own.gemm(False, False, b1, vt, b2)
    residual = own.gemm(False, False, x, w, r)
    gradient = own.gemm(True, False, x, r, gm)

    def floor_own(m):
        for _ in range(m):
            solve(a)
            scale()
            project()
            residual()
            gradient()

    parts_own = {
        "eigh": lambda m: [solve(a) for _ in range(m)],
        "pxp": lambda m: [(scale(), project()) for _ in range(m)],
        "nxp": lambda m: [(residual(), gradient()) for _ in range(m)],
    }
    return floor_lib, floor_own, parts_lib, parts_own


def run_zvk(x, lambdas, max_iter, tol):
    """fit_zvk; returns (result, the stages that warned: 'I' initial, 'O' primal-dual)."""
    import graph_zvk

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = graph_zvk.fit_zvk(x, lambdas, RHO, True, max_iter, tol)
    stages = "".join("I" if "Initial" in str(w.message) else "O" for w in caught
                     if issubclass(w.category, RuntimeWarning))
    return result, stages


def bench_zvk_iteration(cfg, own):
    import graph_zvk

    rng = np.random.default_rng(SEED + 1)
    rows, parts_rows = [], []
    tiny = 1e-300
    for p, n in cfg["zvk_sizes"]:
        progress(f"fit_zvk iteration p = {p}, n = {n}")
        x = graph_data(n, p, rng)
        lambdas = zero_penalties(x, RHO)

        # The NumPy iteration in the same setting; its last S is the floor's eigen input.
        precision, s, b, tau, _ = numpy_initial(x, lambdas, RHO, True, 5, tiny)
        keep = []
        numpy_primal_dual(x, s, lambdas, RHO, b, 10, tiny, tau, precision, keep)
        sym = keep[0]

        seen = set()

        def module(m, x=x, lambdas=lambdas, seen=seen):
            seen.add(run_zvk(x, lambdas, m, tiny)[1])

        def plain(m, x=x, s=s, b=b, tau=tau, precision=precision, lambdas=lambdas):
            return numpy_primal_dual(x, s, lambdas, RHO, b, m, tiny, tau, precision)

        floor_lib, floor_own, parts_lib, parts_own = floor_zvk_runs(x, sym, own)

        f_count = iterations_for(floor_lib, cfg["target"] / 2)
        est = clock(floor_lib, f_count) / f_count
        # Whole calls carry the fixed cost of the initial stage (seconds at p = 500, n = 5000),
        # so the differenced part gets a larger budget than the other timings.
        budget = cfg["zvk_target"] * min(4.0, max(1.0, n * p / 250000))
        d = int(max(3, min(2000, round(budget / est))))
        d_np = int(max(3, min(2000, round(budget / (2 * est)))))
        repeats = cfg["repeats"] if p <= 200 else max(2, (cfg["repeats"] + 1) // 2)
        runs = [module, floor_lib, plain]
        counts = [(1, 1 + d), counts_for(f_count), (1, 1 + d_np)]
        if floor_own is not None:
            runs.append(floor_own)
            counts.append(counts_for(f_count))

        times = per_iteration(runs, counts, repeats)
        # The method needs: no initial-stage warning (every column regression stopped in its
        # first iteration) and a primal-dual warning (the loop ran all max_iter iterations).
        ok = seen == {"O"}
        t_mod, t_lib, t_np = times[:3]
        t_own = times[3] if floor_own is not None else None
        rows.append([p, n, t_mod * 1e3, t_lib * 1e3, t_own * 1e3 if t_own else None,
                     t_np * 1e3, t_mod / t_lib, t_mod / t_own if t_own else None, t_np / t_mod,
                     f"{d}" + ("" if ok else " FAILED")])

        # Where a floor iteration goes.
        parts = []
        for table in (parts_lib, parts_own):
            if table is None:
                parts += [None] * 3
                continue
            runs_p = list(table.values())
            cnt = [counts_for(f_count)] * 3
            parts += [t * 1e3 for t in per_iteration(runs_p, cnt, repeats)]
        parts_rows.append([p, n] + parts)

    print_table(
        "fit_zvk: time per primal-dual iteration",
        ["p", "n", "module ms", "floor ms", "floor(own) ms", "NumPy ms", "mod/floor",
         "mod/floor(own)", "NumPy/mod", "b - a"],
        rows,
        ["method: lambda_j = 1.01 x the smallest penalty that keeps regression j at zero, so every "
         "column regression stops",
         "  in its first iteration (change 0 < tol); tol = 1e-300, which the primal-dual loop "
         "never meets. Calls with",
         "  max_iter a = 1 and b then run identical initial stages, and (T(b) - T(a)) / (b - a) is "
         "one primal-dual",
         "  iteration; the warnings of both calls are checked (FAILED marks a row where they did "
         "not match).",
         "floor = eigh(S) + two p x p products + X W and X^T R (n x p x p), S taken from the NumPy "
         "iteration on the same data;",
         "  floor: NumPy's LAPACK/BLAS; floor(own): DSYEVD and cblas_dgemm of the module's library "
         "via ctypes.",
         "NumPy = the same primal-dual iteration vectorised in NumPy (eigh; the loss gradient as "
         "two matrix products)."])
    print_table(
        "fit_zvk floor, per iteration, by part (ms)",
        ["p", "n", "eigh", "2 pxp", "2 nxpxp", "eigh(own)", "2 pxp(own)", "2 nxpxp(own)"],
        parts_rows,
        ["eigh: numpy.linalg.eigh (DSYEVD) / DSYEVD via ctypes with a reused workspace"])


def glasso_edges(cov, alpha):
    """Edges of graphical_lasso on a covariance (None when it raises)."""
    from sklearn.covariance import graphical_lasso

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _, prec = graphical_lasso(cov, alpha=alpha, mode="cd", tol=1e-4, max_iter=100)
    except Exception:  # noqa: BLE001 - a failed fit only steers the search
        return None
    return edges(prec)


def bench_zvk_whole(cfg):
    import graph_zvk
    from sklearn.covariance import GraphicalLasso

    rng = np.random.default_rng(SEED + 2)
    lam_value, tol, max_iter = 0.1, 1e-4, 1000
    rows = []
    for p, n in cfg["whole_sizes"]:
        progress(f"fit_zvk whole call p = {p}, n = {n}")
        x = graph_data(n, p, rng)
        lambdas = [lam_value] * p
        repeats = cfg["repeats"] if p <= 200 else 1
        t_mod, t_np, t_gl = [], [], []

        # The first module call also gives the number of edges that GraphicalLasso should find.
        start = time.perf_counter()
        res_m = run_zvk(x, lambdas, max_iter, tol)
        t_mod.append(time.perf_counter() - start)
        target = edges(res_m[0][0])

        # Penalty of GraphicalLasso for about as many edges: bisection on log(alpha), starting
        # from the sample-correlation quantile, with a few untimed fits.
        corr = np.corrcoef(x, rowvar=False)
        off = np.sort(np.abs(corr[np.triu_indices(p, 1)]))[::-1]
        alpha = float(off[min(max(target, 1), off.size) - 1])
        lo, hi = None, None
        best_edges, gl_alpha = None, alpha
        for _ in range(cfg["glasso_search"]):
            e = glasso_edges(corr, alpha)
            if e is not None and (best_edges is None or abs(e - target) < abs(best_edges - target)):
                best_edges, gl_alpha = e, alpha
            if e == target:
                break
            if e is None or e > target:
                lo = alpha
            else:
                hi = alpha
            alpha = (np.sqrt(lo * hi) if lo and hi else alpha * 1.5 if hi is None else alpha / 1.5)

        for r in range(repeats):
            if r > 0:
                start = time.perf_counter()
                res_m = run_zvk(x, lambdas, max_iter, tol)
                t_mod.append(time.perf_counter() - start)
            start = time.perf_counter()
            k_np, _, it_init, it_pd = numpy_fit_zvk(x, lambdas, RHO, True, max_iter, tol)
            t_np.append(time.perf_counter() - start)
            status = "ok"
            start = time.perf_counter()
            try:
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    model = GraphicalLasso(alpha=gl_alpha, mode="cd", tol=1e-4,
                                           max_iter=100).fit(x)
                e_gl = edges(model.precision_)
                if any("converge" in str(w.message).lower() for w in caught):
                    status = "no conv."
            except Exception as exc:  # noqa: BLE001 - reported, not handled
                e_gl, status = None, f"raised {type(exc).__name__}"
            t_gl.append(time.perf_counter() - start)
        k_m = res_m[0][0]
        diff = float(np.max(np.abs(k_m - k_np)) / np.max(np.abs(k_np)))
        tm, tn, tg = median(t_mod), median(t_np), median(t_gl)
        rows.append([p, n, tm, tn, tn / tm, f"{it_init}/{it_pd}", res_m[1] or "-", edges(k_m),
                     diff, gl_alpha, tg, tg / tm, "-" if e_gl is None else e_gl, status])

    print_table(
        f"fit_zvk whole call (lambda {lam_value}, rho {RHO}, intercept, tol {tol:g}, "
        f"max_iter {max_iter}) vs NumPy and GraphicalLasso",
        ["p", "n", "module s", "NumPy s", "NumPy/mod", "iters", "warned", "edges",
         "rel|dK|", "GL alpha", "GL s", "GL/mod", "GL edges", "GL status"],
        rows,
        ["data: standardised multivariate t(5), chain precision; NumPy = the same algorithm "
         "vectorised (all column",
         "  regressions at once as matrix products, frozen once converged; eigh; the gradient as "
         "two products);",
         "  iters = largest column-regression count / primal-dual count of the NumPy run; warned "
         "= module warnings",
         "  (I initial, O primal-dual); edges = pairs with |partial correlation| > 1e-3; rel|dK| "
         "= module vs NumPy.",
         "GL = sklearn.covariance.GraphicalLasso(mode='cd', tol=1e-4, max_iter=100).fit on the "
         "same data, alpha found by",
         f"  bisection (<= {cfg['glasso_search']} untimed fits) for about as many edges; GL s = "
         "fit time; status: ok / no conv. (ConvergenceWarning) / raised.",
         "  repeats: median over the run's repeats for p <= 200, one call for p = 500."])


# ---- peak memory -------------------------------------------------------------------------------


def read_status(key):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def memory_child(which, p, n):
    """Runs in a fresh interpreter: peak resident-set growth of one call, printed as JSON."""
    import resource

    rng = np.random.default_rng(SEED + 3)
    x = graph_data(n, p, rng)
    lambdas = [0.1] * p
    import graph_zvk

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        graph_zvk.fit_zvk(graph_data(20, 3, rng), [0.1] * 3, RHO, True, 2, 0.0)  # loads all
        gc.collect()
        # Hand the freed temporaries of the data generation back to the system: resident free
        # heap would otherwise be reused by the call without growing the resident set.
        try:
            ctypes.CDLL("libc.so.6").malloc_trim(0)
        except (OSError, AttributeError):
            pass
        method = "VmHWM reset"
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = read_status("VmHWM")
        except OSError:
            before = None
        if before is None:
            method = "ru_maxrss"
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        if which == "module":
            result = graph_zvk.fit_zvk(x, lambdas, RHO, True, 3, 0.0)
        else:
            result = numpy_fit_zvk(x, lambdas, RHO, True, 3, 0.0)
        after = read_status("VmHWM") if method != "ru_maxrss" else None
        if after is None:
            after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    del result
    print(json.dumps({"growth": after - before, "method": method}))


def bench_memory(cfg):
    rows = []
    method = "?"
    for p, n in cfg["memory_sizes"]:
        progress(f"fit_zvk memory p = {p}, n = {n}")
        figures = {}
        for which in ("module", "numpy"):
            out = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--memory-child", which, str(p),
                 str(n)], capture_output=True, text=True, check=True)
            info = json.loads(out.stdout.strip().splitlines()[-1])
            figures[which] = info["growth"]
            method = info["method"]
        mb = 1024.0 * 1024.0
        data = 8.0 * n * p
        reference = 8.0 * (n * p + 12 * p * p + 2 * n * p)
        rows.append([p, n, figures["module"] / mb, data / mb, reference / mb,
                     figures["module"] / data, figures["module"] / reference,
                     figures["numpy"] / mb])
    print_table(
        "fit_zvk peak memory beyond its inputs (fresh process, max_iter 3, tol 0)",
        ["p", "n", "module MB", "data MB", "reference MB", "mod/data", "mod/ref", "NumPy MB"],
        rows,
        [f"growth of the peak resident set across one call ({method}); data = one n x p copy; "
         "reference = one copy of the data",
         "  + 12 p x p + 2 n x p (the working set of the iteration); NumPy = numpy_fit_zvk "
         "measured the same way."])


# ---- main --------------------------------------------------------------------------------------


def header(own):
    import graph_zvk

    print("graph_zvk benchmark")
    print(f"python {platform.python_version()}, numpy {np.__version__}, machine "
          f"{platform.machine()}, {os.cpu_count()} CPUs, {platform.processor() or platform.system()}")
    print(f"module: {graph_zvk.__file__}")
    if threadpool_info is not None:
        for entry in threadpool_info():
            path = entry.get("filepath", "")
            who = ("numpy" if "numpy" in path else "scipy" if "scipy" in path else "module")
            print(f"  BLAS of {who}: {entry.get('internal_api')} {entry.get('version')} "
                  f"({entry.get('architecture')}, {entry.get('threading_layer')}, "
                  f"threads now {entry.get('num_threads')}) {path}")
    else:
        print("  threadpoolctl is missing: BLAS threads are not limited")
    print(f"  module BLAS called via ctypes for floor(own): {'yes' if own else 'no'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, few repeats")
    parser.add_argument("--only", nargs="+", choices=["huber", "zvk", "whole", "memory"])
    parser.add_argument("--memory-child", nargs=3, metavar=("WHICH", "P", "N"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()

    if threadpool_limits is not None:
        threadpool_limits(1)
    if args.memory_child:
        which, p, n = args.memory_child
        memory_child(which, int(p), int(n))
        return

    import graph_zvk  # noqa: F401 - loads the module's BLAS before threadpoolctl looks

    if args.smoke:
        cfg = dict(target=0.01, zvk_target=0.01, repeats=3, huber_sizes=[(50, 5), (200, 20)],
                   zvk_sizes=[(10, 20)], whole_sizes=[(10, 40)], memory_sizes=[(20, 200)],
                   glasso_search=2)
    else:
        cfg = dict(target=0.25, zvk_target=1.0, repeats=5, huber_sizes=[(200, 20), (2000, 500), (10000, 1000)],
                   zvk_sizes=[(p, k * p) for p in (50, 200, 500) for k in (2, 10)],
                   whole_sizes=[(p, k * p) for p in (50, 200, 500) for k in (2, 10)],
                   memory_sizes=[(200, 2000), (500, 5000)], glasso_search=5)

    own = load_module_blas()
    header(own)
    sections = args.only or ["huber", "zvk", "whole", "memory"]
    start = time.perf_counter()
    if "huber" in sections:
        bench_sparse_huber(cfg, own)
    if "zvk" in sections:
        bench_zvk_iteration(cfg, own)
    if "whole" in sections:
        bench_zvk_whole(cfg)
    if "memory" in sections:
        bench_memory(cfg)
    print(f"\ntotal {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
