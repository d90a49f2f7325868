// Sparse Huber regression by proximal-gradient steps.
//
// Minimises  sum_i l(y_i - b - x_i . theta) + n * lambda * ||theta||_1  over theta and the
// unpenalised intercept b, where l is the Huber function with threshold rho (rho > 0) or
// v^2 / 2. Each iteration takes one gradient step of size alpha from the current point for
// theta and b together, then soft-thresholds theta with t = n * alpha * lambda. It stops when
// the root-mean-square change of theta falls strictly below tol, or after max_iter iterations.
// The objective itself is never evaluated.
#include <cmath>

#include "solver/solver.hpp"

namespace zvk {

Vector huber_psi_map(const double* v, std::size_t length, std::ptrdiff_t stride, double rho) {
    Vector out(length);
    for (std::size_t k = 0; k < length; ++k) {
        out[k] = huber_psi(v[static_cast<std::ptrdiff_t>(k) * stride], rho);
    }
    return out;
}

double sum_of_squares(const Vector& v) {
    double sum = 0.0;
    for (double x : v) sum += x * x;
    return sum;
}

namespace {

// r := (y - b) - product, broadcast; product holds X * theta. Clipped when rho > 0.
void residual_from_product(const Vector& y, double intercept, const Vector& product, double rho,
                           Vector& r) {
    std::size_t length = broadcast_length(y.size(), product.size());
    if (r.size() != length) r = Vector(length);
    bool repeat_y = y.size() == 1 && length != 1;
    bool repeat_p = product.size() == 1 && length != 1;
    for (std::size_t i = 0; i < length; ++i) {
        double d = y[repeat_y ? 0 : i] - intercept;
        r[i] = d - product[repeat_p ? 0 : i];
    }
    if (rho > 0.0) {
        for (double& v : r) v = huber_psi(v, rho);
    }
}

}  // namespace

Vector huber_residual(const Matrix& x, const Vector& y, const Vector& theta, double intercept,
                      double rho) {
    Vector product = multiply(x, theta);
    Vector r;
    residual_from_product(y, intercept, product, rho, r);
    return r;
}

SparseHuberFit sparse_huber_regression(const Matrix& data_matrix, const Vector& response_vector,
                                       double lambda, double rho, bool fit_intercept,
                                       double alpha, std::uint64_t max_iter, double tol,
                                       const Vector& theta_start) {
    const Matrix& x = data_matrix;
    const Vector& y = response_vector;
    Vector theta = theta_start;
    Vector theta_prev = theta_start;
    const double n = static_cast<double>(x.rows());

    double b = 0.0;
    if (fit_intercept) {
        double sum = 0.0;
        for (double v : y) sum += v;
        b = sum / n;
    }

    // The residual of the current point; each iteration's gradient and intercept step use the
    // residual of the point where it starts, and the residual is recomputed once at its end.
    Vector product;
    multiply_into(x, theta, product);
    Vector r;
    residual_from_product(y, b, product, rho, r);

    const double t = (n * alpha) * lambda;
    const double p = static_cast<double>(theta.size());
    std::uint64_t m = 0;
    double change = 0.0;
    Vector g;

    while (m < max_iter) {
        multiply_transposed_into(x, r, g);
        for (std::size_t k = 0; k < theta.size(); ++k) {
            double w = theta[k] + g[k] * alpha;
            theta[k] = soft_threshold(w, t);
        }
        if (fit_intercept) {
            double s = 0.0;
            for (double v : r) s += v;
            b = b + s * alpha;
        }
        multiply_into(x, theta, product);
        residual_from_product(y, b, product, rho, r);

        double squares = 0.0;
        for (std::size_t k = 0; k < theta.size(); ++k) {
            double d = theta[k] - theta_prev[k];
            squares += d * d;
        }
        change = std::sqrt(squares) / std::sqrt(p);
        if (tol > change) break;
        theta_prev = theta;
        ++m;
    }

    return SparseHuberFit{std::move(theta), b, change, m < max_iter};
}

}  // namespace zvk
