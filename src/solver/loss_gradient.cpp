// Gradient of the column-wise regression losses with respect to the precision matrix.
//
// Column j of the precision matrix, without its diagonal entry, holds w = -beta / s_j, where
// beta are the coefficients of column j of the centred data regressed on the other columns
// and s_j its residual variance. With r = y_j + s_j * X_{-j} w, the residual of that
// regression, column j of the gradient is the gradient with respect to w of
// L_j = sum_i l(r_i) (l the Huber function for rho > 0, else v^2 / 2): s_j * X_{-j}^T psi(r).
// All columns are computed at once: R = X + (X W) diag(s) with W the precision without its
// diagonal, then G = X^T (psi(R) diag(s)) for the Huber loss or (X^T R) diag(s) for the
// squared loss, with a zero diagonal. Dropping column j of X equals
// multiplying it by the zero diagonal of W only while the data are finite, so data with
// non-finite entries take the column-by-column route.
#include "solver/loss_gradient.hpp"

#include <cmath>

namespace zvk {

namespace {

// The failures of a gradient whose arguments do not fit, in the order a column-by-column
// evaluation meets them.
void check_gradient_arguments(const Matrix& centered_data, const Vector& residual_variances,
                              const Matrix& precision) {
    const std::size_t p = centered_data.cols();
    for (std::size_t j = 0; j < p; ++j) {
        if (j >= precision.cols()) fail_index(precision.cols(), j);
        if (j >= precision.rows()) fail("Index out of bounds");
        if (p == 1) {
            fail("cannot assemble a matrix from an empty list of columns: unsupported operation");
        }
        if (j >= residual_variances.size()) fail_index(residual_variances.size(), j);
        if (precision.rows() != p) {
            fail("cannot multiply a matrix of shape " +
                     shape_text(centered_data.rows(), p - 1) + " by a vector of shape " +
                     shape_text(precision.rows() - 1) + ": incompatible shapes");
        }
    }
}

}  // namespace

Vector drop_entry(const Vector& v, std::size_t j) {
    if (j >= v.size()) fail("Index out of bounds");
    Vector out(v.size() - 1);
    for (std::size_t k = 0; k < j; ++k) out[k] = v[k];
    for (std::size_t k = j + 1; k < v.size(); ++k) out[k - 1] = v[k];
    return out;
}

Matrix loss_gradient_by_column(const Matrix& centered_data, const Vector& residual_variances,
                               const Matrix& precision, double rho) {
    const std::size_t p = centered_data.cols(), n = centered_data.rows();
    Matrix gradient(p, p);
    for (std::size_t j = 0; j < p; ++j) {
        if (j >= precision.cols()) fail_index(precision.cols(), j);
        Vector w = drop_entry(precision.column(j), j);
        Vector y = centered_data.column(j);
        Matrix x = drop_column(centered_data, j);
        const double s = residual_variances.at(j);

        Vector r = multiply(x, w);
        for (std::size_t i = 0; i < n; ++i) r[i] = y[i] + r[i] * s;

        Vector g;
        if (rho > 0.0) {
            double* a = x.data();
            for (std::size_t k = 0, size = x.size(); k < size; ++k) a[k] = a[k] * s;
            Vector psi = huber_psi_map(r, rho);
            g = multiply_transposed(x, psi);
        } else {
            g = multiply_transposed(x, r);
            for (double& v : g) v = v * s;
        }
        scatter_off_diagonal(gradient, j, g);
    }
    return gradient;
}

void loss_gradient_into(const Matrix& centered_data, const Vector& residual_variances,
                        const Matrix& precision, double rho, Matrix& gradient,
                        GradientScratch& scratch) {
    check_gradient_arguments(centered_data, residual_variances, precision);
    if (!all_finite(centered_data)) {
        gradient = loss_gradient_by_column(centered_data, residual_variances, precision, rho);
        return;
    }
    const std::size_t p = centered_data.cols(), n = centered_data.rows();
    if (gradient.rows() != p || gradient.cols() != p) gradient = Matrix(p, p);
    if (p == 0) return;

    Matrix& w = scratch.coefficients;
    w = precision;
    for (std::size_t j = 0; j < p; ++j) w(j, j) = 0.0;

    Matrix& r = scratch.residuals;
    if (r.rows() != n || r.cols() != p) r = Matrix(n, p);
    gemm(false, false, n, p, p, centered_data.data(), p, w.data(), p, r.data(), p);
    const double* s = residual_variances.data();
    for (std::size_t i = 0; i < n; ++i) {
        const double* y = centered_data.row(i);
        double* ri = r.row(i);
        for (std::size_t j = 0; j < p; ++j) ri[j] = y[j] + ri[j] * s[j];
    }
    // The Huber branch scales before the product, the squared branch after it.
    const bool huber = rho > 0.0;
    if (huber) {
        for (std::size_t i = 0; i < n; ++i) {
            double* ri = r.row(i);
            for (std::size_t j = 0; j < p; ++j) ri[j] = s[j] * huber_psi(ri[j], rho);
        }
    }

    gemm(true, false, p, p, n, centered_data.data(), p, r.data(), p, gradient.data(), p);
    for (std::size_t k = 0; k < p; ++k) {
        double* gk = gradient.row(k);
        if (!huber) {
            for (std::size_t j = 0; j < p; ++j) gk[j] = gk[j] * s[j];
        }
        gk[k] = 0.0;
    }
}

Matrix loss_gradient(const Matrix& centered_data, const Vector& residual_variances,
                     const Matrix& precision, double rho) {
    Matrix gradient;
    GradientScratch scratch;
    loss_gradient_into(centered_data, residual_variances, precision, rho, gradient, scratch);
    return gradient;
}

}  // namespace zvk
