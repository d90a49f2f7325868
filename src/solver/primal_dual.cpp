// Primal-dual iteration over the precision matrix.
//
// A three-operator splitting from the initial estimate: a forward step on the column-wise
// regression loss (its gradient G), the projection of the symmetric part onto the positive
// semidefinite cone (eigenvalues clipped at zero), and a dual step with the gradient-difference
// correction whose proximal part soft-thresholds every off-diagonal entry of column j with
// t_j = lambda_j * n / sigma * s_j and pins the diagonal at 1 / s_j. It stops when the relative
// Frobenius change of the projected iterate falls strictly below tol, or after max_iter
// iterations. All p x p working matrices are allocated once per call.
#include "solver/loss_gradient.hpp"

namespace zvk {

namespace {

[[noreturn]] void shape_mismatch(std::size_t rows, std::size_t cols, std::size_t p,
                                 std::source_location where = std::source_location::current()) {
    fail("cannot combine arrays of shapes " + shape_text(rows, cols) + " and " +
             shape_text(p, p) + ": incompatible shapes",
         where);
}

}  // namespace

PrimalDualResult primal_dual_solve(const Matrix& data_matrix, Vector residual_variances,
                                   std::span<const double> lambdas, double rho,
                                   const Vector& intercepts, std::uint64_t max_iter, double tol,
                                   double step_size, const Matrix& precision,
                                   EigenDriver driver) {
    const std::size_t n_rows = data_matrix.rows(), p = data_matrix.cols();
    const Vector& rv = residual_variances;

    // Setup, in the order the iteration defines it.
    const std::size_t b = broadcast_length(intercepts.size(), p);
    if (b != p) shape_mismatch(n_rows, b, p);
    Matrix centered(n_rows, p);
    for (std::size_t i = 0; i < n_rows; ++i) {
        const double* src = data_matrix.row(i);
        double* dst = centered.row(i);
        for (std::size_t j = 0; j < p; ++j) {
            dst[j] = src[j] - intercepts[intercepts.size() == 1 ? 0 : j];
        }
    }
    Matrix theta = precision;
    Matrix theta_new = precision;
    const double n = static_cast<double>(n_rows);
    const double tau = step_size;
    Matrix u = Matrix::identity(p);
    const double sigma = 1.0 / tau;
    GradientScratch scratch;
    Matrix g;
    loss_gradient_into(centered, rv, theta, rho, g, scratch);
    const double c = sigma * tau;
    double rel = 0.0;
    std::uint64_t k = 0;

    if (max_iter == 0) return PrimalDualResult{std::move(theta_new), rel, false};

    if (precision.rows() != p || precision.cols() != p) {
        shape_mismatch(precision.rows(), precision.cols(), p);
    }
    if (p >= 2 && lambdas.size() < p) fail_index(lambdas.size(), lambdas.size());
    // Thresholds of the columns: ((lambda_j * n) / sigma) * s_j.
    Vector thresholds(p);
    for (std::size_t j = 0; j < p && j < lambdas.size(); ++j) {
        thresholds[j] = ((lambdas[j] * n) / sigma) * rv[j];
    }

    SymmetricEigen eigen(p, driver);
    Matrix s(p, p), vectors_t(p, p), scaled_t(p, p), g_new(p, p);
    Vector values(p);

    while (k < max_iter) {
        // Forward point T, then its symmetric part S (in the same buffer).
        for (std::size_t q = 0, size = s.size(); q < size; ++q) {
            s.data()[q] = (theta.data()[q] - u.data()[q] * tau) - g.data()[q] * tau;
        }
        for (std::size_t i = 0; i < p; ++i) {
            for (std::size_t j = i; j < p; ++j) {
                double a = s(i, j), bt = s(j, i);
                s(i, j) = (a + bt) / 2.0;
                s(j, i) = (bt + a) / 2.0;
            }
        }

        // Projection: Theta_new = (V D) V^T with D the positive parts of the eigenvalues.
        if (!eigen.compute(s, values, vectors_t)) fail("Failed to compute eigenvalue decomposition.");
        for (std::size_t q = 0; q < p; ++q) {
            const double d = positive_part(values[q]);
            const double* v = vectors_t.row(q);
            double* out = scaled_t.row(q);
            for (std::size_t i = 0; i < p; ++i) out[i] = v[i] * d;
        }
        gemm(true, false, p, p, p, scaled_t.data(), p, vectors_t.data(), p, theta_new.data(), p);

        loss_gradient_into(centered, rv, theta_new, rho, g_new, scratch);

        // Dual ascent point W, its scaled copy Y = W / sigma thresholded into Z, and
        // U = W - Z * sigma, entry by entry.
        for (std::size_t i = 0; i < p; ++i) {
            for (std::size_t j = 0; j < p; ++j) {
                const double w = (u(i, j) + (theta_new(i, j) * 2.0 - theta(i, j)) * sigma) +
                                 (g(i, j) - g_new(i, j)) * c;
                const double y = w / sigma;
                const double z = i == j ? 1.0 / rv[j] : soft_threshold(y, thresholds[j]);
                u(i, j) = w - z * sigma;
            }
        }

        // Relative Frobenius change of the projected iterate.
        for (std::size_t q = 0, size = s.size(); q < size; ++q) {
            s.data()[q] = theta_new.data()[q] - theta.data()[q];
        }
        double num = 0.0, den = 0.0;
        if (!frobenius_norm(s, num)) fail("Failed to compute the Frobenius norm");
        if (!frobenius_norm(theta, den)) fail("Failed to compute the Frobenius norm");
        rel = num / den;

        if (tol > rel) break;
        theta.swap(theta_new);
        g.swap(g_new);
        ++k;
    }

    // After a failed stop test theta holds the last projected iterate (swapped in).
    Matrix& last = k < max_iter ? theta_new : theta;
    return PrimalDualResult{std::move(last), rel, k < max_iter};
}

}  // namespace zvk
