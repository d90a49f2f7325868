// The estimators: sparse Huber regression, initial regression, loss gradient, primal-dual iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "solver/array.hpp"
#include "solver/linalg.hpp"

namespace zvk {

// ---- sparse Huber regression ---------------------------------------------------------------

struct SparseHuberFit {
    Vector theta;
    double intercept;
    double relative_change;  // root-mean-square change of theta in the last iteration
    bool converged;
};

// Derivative of the Huber function: v inside [-rho, rho], else rho with the sign of v.
inline double huber_psi(double v, double rho) {
    if (v > rho) return rho;
    if (v < -rho) return -rho;
    return v;
}

// x - t above t, x + t below -t, +0.0 in between (and for NaN).
inline double soft_threshold(double x, double t) {
    if (x > t) return x - t;
    if (-t > x) return x + t;
    return 0.0;
}

// huber_psi applied to every entry of a strided sequence of `length` doubles.
Vector huber_psi_map(const double* v, std::size_t length, std::ptrdiff_t stride, double rho);
inline Vector huber_psi_map(const Vector& v, double rho) {
    return huber_psi_map(v.data(), v.size(), 1, rho);
}

// The residual (y - b) - X * theta, clipped by huber_psi when rho > 0.
Vector huber_residual(const Matrix& x, const Vector& y, const Vector& theta, double intercept,
                      double rho);

// Sum of squares, first entry first, from +0.0.
double sum_of_squares(const Vector& v);

SparseHuberFit sparse_huber_regression(const Matrix& data_matrix, const Vector& response_vector,
                                       double lambda, double rho, bool fit_intercept,
                                       double alpha, std::uint64_t max_iter, double tol,
                                       const Vector& theta_start);

// ---- initial regression --------------------------------------------------------------------

struct InitialEstimate {
    Matrix precision;  // p x p, column j from regression j
    Vector residual_variances;
    Vector intercepts;
    double step_size;
    bool converged;
};

// Largest singular value of the data matrix, with a column of ones appended when
// `with_intercept` (the design the intercept-fitting regressions step on).
double largest_singular_value(const Matrix& data_matrix, bool with_intercept);
Matrix drop_column(const Matrix& data_matrix, std::size_t j);
void scatter_off_diagonal(Matrix& m, std::size_t j, const Vector& v);
Vector collect_inlier_residuals(const Vector& r, double rho);
double residual_variance(const Vector& r);

InitialEstimate initial_regression(const Matrix& data_matrix, std::span<const double> lambdas,
                                   double rho, bool fit_intercept, std::uint64_t max_iter,
                                   double tol);

// ---- loss gradient -------------------------------------------------------------------------

Vector drop_entry(const Vector& v, std::size_t j);

// Gradient of the column-wise regression losses with respect to the off-diagonal entries of
// `precision`; zero diagonal.
Matrix loss_gradient(const Matrix& centered_data, const Vector& residual_variances,
                     const Matrix& precision, double rho);
// The same gradient computed one column at a time; exact also for data with non-finite entries.
Matrix loss_gradient_by_column(const Matrix& centered_data, const Vector& residual_variances,
                               const Matrix& precision, double rho);

// ---- primal-dual iteration -----------------------------------------------------------------

struct PrimalDualResult {
    Matrix precision;
    double relative_error;
    bool converged;
};

inline double positive_part(double v) { return v > 0.0 ? v : 0.0; }

PrimalDualResult primal_dual_solve(const Matrix& data_matrix, Vector residual_variances,
                                   std::span<const double> lambdas, double rho,
                                   const Vector& intercepts, std::uint64_t max_iter, double tol,
                                   double step_size, const Matrix& precision,
                                   EigenDriver driver = EigenDriver::dsyevd);

}  // namespace zvk
