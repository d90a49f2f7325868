// Initial regression: every column regressed on all the others with the sparse Huber regression.
//
// Column j of the data is regressed on the other p - 1 columns with penalty lambdas[j], all
// regressions starting from zero with the step alpha0 = 1 / s0^2, where s0 is the largest
// singular value of the design the regressions step on (the data, with a column of ones when
// an intercept is fitted, since the intercept steps with the same alpha). Column j of the
// first precision matrix is -theta / sigma2_j off the diagonal and 1 / sigma2_j on it, sigma2_j
// being the mean squared residual of regression j over its inliers (|r| < rho) when rho > 0.
#include <cmath>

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

InitialEstimate initial_regression(const Matrix& data_matrix, std::span<const double> lambdas,
                                   double rho, bool fit_intercept, std::uint64_t max_iter,
                                   double tol) {
    const double s0 = largest_singular_value(data_matrix, fit_intercept);
    const std::size_t n = data_matrix.rows(), p = data_matrix.cols();

    InitialEstimate estimate{Matrix(p, p), Vector(p), Vector(p), 0.0, true};
    Vector zero_start(p - 1);
    const double alpha0 = 1.0 / (s0 * s0);
    double max_var = 0.0;

    for (std::size_t j = 0; j < p; ++j) {
        Vector y = data_matrix.column(j);
        Matrix a = drop_column(data_matrix, j);
        if (j >= lambdas.size()) fail_index(lambdas.size(), j);
        const double lambda = lambdas[j];

        SparseHuberFit fit = sparse_huber_regression(a, y, lambda, rho, fit_intercept, alpha0,
                                                     max_iter, tol, zero_start);
        estimate.converged = estimate.converged && fit.converged;
        estimate.intercepts[j] = fit.intercept;

        // The regression's own residual: the intercept is part of the fitted model.
        Vector r = multiply(a, fit.theta);
        for (std::size_t i = 0; i < n; ++i) r[i] = (y[i] - fit.intercept) - r[i];
        if (rho > 0.0) r = collect_inlier_residuals(r, rho);

        const double sigma2 = residual_variance(r);
        estimate.residual_variances[j] = sigma2;
        Vector& v = fit.theta;
        for (double& value : v) value = -value / sigma2;
        scatter_off_diagonal(estimate.precision, j, v);
        estimate.precision(j, j) = 1.0 / sigma2;

        if (sigma2 > max_var) max_var = sigma2;
    }

    estimate.step_size = alpha0 / (max_var * max_var);
    return estimate;
}

}  // namespace zvk
