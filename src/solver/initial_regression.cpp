// Initial regression: every column regressed on all the others with the sparse Huber regression.
//
// Column j of the data is regressed on the other p - 1 columns with penalty lambdas[j], all
// regressions starting from zero with the step alpha0 = 1 / s0^2, where s0 is the largest
// singular value of the design the regressions step on (the data, with a column of ones when
// an intercept is fitted, since the intercept steps with the same alpha). Column j of the
// first precision matrix is -theta / sigma2_j off the diagonal and 1 / sigma2_j on it, sigma2_j
// being the mean squared residual of regression j over its inliers (|r| < rho) when rho > 0.
// The p regressions are independent; with finite data they are stepped together, so that
// each iteration costs two matrix products instead of 2p matrix-vector products.
#include <algorithm>
#include <cmath>
#include <vector>

#include "solver/solver.hpp"

namespace zvk {

double largest_singular_value(const Matrix& data_matrix, bool with_intercept) {
    const std::size_t n = data_matrix.rows(), p = data_matrix.cols();
    Vector values;
    bool ok = false;
    if (n != 0 && p != 0) {
        Matrix design(n, with_intercept ? p + 1 : p);
        for (std::size_t i = 0; i < n; ++i) {
            const double* src = data_matrix.row(i);
            double* dst = design.row(i);
            for (std::size_t j = 0; j < p; ++j) dst[j] = src[j];
            if (with_intercept) dst[p] = 1.0;
        }
        ok = singular_values(design, values);
    }
    if (!ok) fail("Failed to compute the singular value decomposition.");
    return values[0];
}

Matrix drop_column(const Matrix& data_matrix, std::size_t j) {
    const std::size_t n = data_matrix.rows(), p = data_matrix.cols();
    if (p <= 1) fail("cannot assemble a matrix from an empty list of columns: unsupported operation");
    Matrix out(n, p - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const double* src = data_matrix.row(i);
        double* dst = out.row(i);
        for (std::size_t k = 0; k < j; ++k) dst[k] = src[k];
        for (std::size_t k = j + 1; k < p; ++k) dst[k - 1] = src[k];
    }
    return out;
}

void scatter_off_diagonal(Matrix& m, std::size_t j, const Vector& v) {
    const std::size_t p = m.rows();
    for (std::size_t i = 0; i < p; ++i) {
        if (i < j) {
            m(i, j) = v.at(i);
        } else if (i > j) {
            m(i, j) = v.at(i - 1);
        } else {
            m(j, j) = 0.0;
        }
    }
}

Vector collect_inlier_residuals(const Vector& r, double rho) {
    std::size_t count = 0;
    for (double v : r) count += rho > std::abs(v) ? 1 : 0;
    Vector out(count);
    std::size_t k = 0;
    for (double v : r) {
        if (rho > std::abs(v)) out[k++] = v;
    }
    return out;
}

double residual_variance(const Vector& r) {
    double sum = 0.0;
    for (double v : r) sum += v * v;
    return sum / static_cast<double>(r.size());
}

namespace {

// The fitted regressions of all columns: column j of `coefficients` holds the coefficients of
// regression j scattered around a zero diagonal, `residuals` column j its raw residual
// (y_j - intercept_j) - A_j theta_j.
struct ColumnRegressions {
    Matrix coefficients;
    Vector intercepts;
    Matrix residuals;
    bool converged = true;
};

// One sparse Huber regression per column, each on a fresh copy of the other columns.
ColumnRegressions regress_column_by_column(const Matrix& x, std::span<const double> lambdas,
                                           double rho, bool fit_intercept, double alpha,
                                           std::uint64_t max_iter, double tol) {
    const std::size_t n = x.rows(), p = x.cols();
    ColumnRegressions out{Matrix(p, p), Vector(p), Matrix(n, p)};
    const Vector zero_start(p - 1);
    for (std::size_t j = 0; j < p; ++j) {
        const Vector y = x.column(j);
        const Matrix a = drop_column(x, j);
        SparseHuberFit fit = sparse_huber_regression(a, y, lambdas[j], rho, fit_intercept, alpha,
                                                     max_iter, tol, zero_start);
        out.converged = out.converged && fit.converged;
        out.intercepts[j] = fit.intercept;
        const Vector product = multiply(a, fit.theta);
        for (std::size_t i = 0; i < n; ++i) out.residuals(i, j) = (y[i] - fit.intercept) - product[i];
        scatter_off_diagonal(out.coefficients, j, fit.theta);
    }
    return out;
}

// The same regressions stepped together: regression j works on column j of a p x p
// coefficient matrix whose diagonal stays zero, so that the data times that matrix gives every
// regression's product at once (with finite data, x_ij * 0 adds nothing). Each column keeps
// its own threshold, intercept and stop test; a column that has stopped leaves the working
// set, which is kept compact so that the products shrink with it.
ColumnRegressions regress_together(const Matrix& x, std::span<const double> lambdas, double rho,
                                   bool fit_intercept, double alpha, std::uint64_t max_iter,
                                   double tol) {
    const std::size_t n = x.rows(), p = x.cols();
    const double rows = static_cast<double>(n);
    ColumnRegressions out{Matrix(p, p), Vector(p), Matrix(n, p)};
    Vector& b = out.intercepts;
    if (fit_intercept) {
        for (std::size_t j = 0; j < p; ++j) {
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += x(i, j);
            b[j] = sum / rows;
        }
    }

    // Working set: the columns still iterating, and their coefficients (p x a), coefficients
    // at the start of the iteration, residuals (n x a) and gradients (p x a), row-major with
    // row length a.
    std::vector<std::size_t> active(p);
    for (std::size_t j = 0; j < p; ++j) active[j] = j;
    std::size_t a = p;
    std::vector<double> coef(p * p, 0.0), coef_prev(p * p, 0.0), res(n * p), grad(p * p);
    std::vector<double> sums(p), thresholds(p);
    for (std::size_t j = 0; j < p; ++j) thresholds[j] = (rows * alpha) * lambdas[j];

    auto compute_residuals = [&] {
        gemm(false, false, n, a, p, x.data(), p, coef.data(), a, res.data(), a);
        for (std::size_t i = 0; i < n; ++i) {
            const double* xi = x.row(i);
            double* ri = res.data() + i * a;
            for (std::size_t c = 0; c < a; ++c) {
                const std::size_t j = active[c];
                const double d = xi[j] - b[j];
                ri[c] = d - ri[c];
                if (rho > 0.0) ri[c] = huber_psi(ri[c], rho);
            }
        }
    };
    auto finish = [&](std::size_t c) {
        const std::size_t j = active[c];
        for (std::size_t k = 0; k < p; ++k) out.coefficients(k, j) = coef[k * a + c];
    };

    compute_residuals();
    const double length = std::sqrt(static_cast<double>(p - 1));
    std::vector<char> keep(p);
    std::uint64_t m = 0;
    while (a > 0 && m < max_iter) {
        gemm(true, false, p, a, n, x.data(), p, res.data(), a, grad.data(), a);
        for (std::size_t k = 0; k < p; ++k) {
            double* ck = coef.data() + k * a;
            const double* gk = grad.data() + k * a;
            for (std::size_t c = 0; c < a; ++c) {
                if (active[c] == k) continue;
                const double w = ck[c] + gk[c] * alpha;
                ck[c] = soft_threshold(w, thresholds[active[c]]);
            }
        }
        if (fit_intercept) {
            std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(a), 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double* ri = res.data() + i * a;
                for (std::size_t c = 0; c < a; ++c) sums[c] += ri[c];
            }
            for (std::size_t c = 0; c < a; ++c) b[active[c]] = b[active[c]] + sums[c] * alpha;
        }
        compute_residuals();

        std::size_t kept = 0;
        for (std::size_t c = 0; c < a; ++c) {
            const std::size_t j = active[c];
            double squares = 0.0;
            for (std::size_t k = 0; k < p; ++k) {
                if (k == j) continue;
                const double d = coef[k * a + c] - coef_prev[k * a + c];
                squares += d * d;
            }
            const double change = std::sqrt(squares) / length;
            keep[c] = !(tol > change);
            if (keep[c]) {
                for (std::size_t k = 0; k < p; ++k) coef_prev[k * a + c] = coef[k * a + c];
                ++kept;
            } else {
                finish(c);  // met its stop test within max_iter: converged
            }
        }
        ++m;
        if (kept == a) continue;

        // Drop the stopped columns from the working set, row by row in place.
        auto compact = [&](std::vector<double>& buffer, std::size_t row_count) {
            for (std::size_t r = 0; r < row_count; ++r) {
                std::size_t to = r * kept;
                for (std::size_t c = 0; c < a; ++c) {
                    if (keep[c]) buffer[to++] = buffer[r * a + c];
                }
            }
        };
        compact(coef, p);
        compact(coef_prev, p);
        compact(res, n);
        std::size_t to = 0;
        for (std::size_t c = 0; c < a; ++c) {
            if (keep[c]) active[to++] = active[c];
        }
        a = kept;
    }
    // Columns still iterating ran out of max_iter.
    if (a > 0) out.converged = false;
    for (std::size_t c = 0; c < a; ++c) finish(c);

    // Raw residuals of the final fits, for the variances.
    Matrix& r = out.residuals;
    gemm(false, false, n, p, p, x.data(), p, out.coefficients.data(), p, r.data(), p);
    for (std::size_t i = 0; i < n; ++i) {
        const double* xi = x.row(i);
        double* ri = r.row(i);
        for (std::size_t j = 0; j < p; ++j) ri[j] = (xi[j] - b[j]) - ri[j];
    }
    return out;
}

}  // namespace

InitialEstimate initial_regression(const Matrix& data_matrix, std::span<const double> lambdas,
                                   double rho, bool fit_intercept, std::uint64_t max_iter,
                                   double tol) {
    const double s0 = largest_singular_value(data_matrix, fit_intercept);
    const std::size_t p = data_matrix.cols();
    const double alpha0 = 1.0 / (s0 * s0);

    // The failures a column-by-column run meets: one column leaves nothing to regress on,
    // and every column needs its penalty.
    if (p == 1) drop_column(data_matrix, 0);
    if (lambdas.size() < p) fail_index(lambdas.size(), lambdas.size());

    // Dropping a column equals zeroing its coefficient only while the data are finite.
    ColumnRegressions fits =
        all_finite(data_matrix)
            ? regress_together(data_matrix, lambdas, rho, fit_intercept, alpha0, max_iter, tol)
            : regress_column_by_column(data_matrix, lambdas, rho, fit_intercept, alpha0,
                                       max_iter, tol);

    InitialEstimate estimate{Matrix(p, p), Vector(p), std::move(fits.intercepts), 0.0,
                             fits.converged};
    double max_var = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        Vector r = fits.residuals.column(j);
        if (rho > 0.0) r = collect_inlier_residuals(r, rho);
        const double sigma2 = residual_variance(r);
        estimate.residual_variances[j] = sigma2;
        for (std::size_t k = 0; k < p; ++k) {
            estimate.precision(k, j) = k == j ? 1.0 / sigma2 : -fits.coefficients(k, j) / sigma2;
        }
        if (sigma2 > max_var) max_var = sigma2;
    }

    estimate.step_size = alpha0 / (max_var * max_var);
    return estimate;
}

}  // namespace zvk
