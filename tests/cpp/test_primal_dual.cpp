// The primal-dual iteration over the precision matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "solver/solver.hpp"
#include "support.hpp"

namespace {

using zvk::EigenDriver;
using zvk::FatalFailure;
using zvk::InitialEstimate;
using zvk::Matrix;
using zvk::PrimalDualResult;
using zvk::Vector;
using namespace zvk::test_support;

// Each entry is scale * (0.5 * gauss + 0.2), plus 0.6 times its left neighbour. So scale
// multiplies the noise, the offset and the chained part alike.
Matrix random_data(std::size_t n, std::size_t p, std::uint64_t seed, double scale) {
    std::mt19937_64 gen(seed);
    Matrix m(n, p);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            double v = scale * (0.5 * gauss(gen) + 0.2);
            if (j > 0) v += 0.6 * m(i, j - 1);
            m(i, j) = v;
        }
    return m;
}

// A problem as the full fit builds it: the data and the initial estimate.
struct Problem {
    // data holds the raw, uncentred data.
    Matrix data;
    // One penalty per column.
    std::vector<double> lambdas;
    // The Huber threshold, shared by the initial fit and the solve.
    double rho;
    // Intercepts, variances, starting precision and step from initial_regression.
    InitialEstimate start;
};

// Fits the initial estimate with an intercept, 300 iterations and tol 1e-8, with every penalty
// 0.05. Results then depend only on rho, the shape, the seed and the scale.
Problem make_problem(double rho, std::size_t n = 60, std::size_t p = 5, std::uint64_t seed = 1,
                     double scale = 1.0) {
    Problem pr{random_data(n, p, seed, scale), std::vector<double>(p, 0.05), rho, {}};
    pr.start = zvk::initial_regression(pr.data, pr.lambdas, rho, true, 300, 1e-8);
    return pr;
}

// Takes every input from the problem's start. A non-null lambdas pointer replaces the penalties,
// and the driver defaults to dsyevd.
PrimalDualResult solve(const Problem& pr, std::uint64_t max_iter, double tol,
                       EigenDriver driver = EigenDriver::dsyevd,
                       const std::vector<double>* lambdas = nullptr) {
    return zvk::primal_dual_solve(pr.data, pr.start.residual_variances,
                                  lambdas ? *lambdas : pr.lambdas, pr.rho, pr.start.intercepts,
                                  max_iter, tol, pr.start.step_size, pr.start.precision, driver);
}

// ---- an independent plain reference of the iteration ---------------------------------------

using Dense = std::vector<std::vector<double>>;

// Copies into nested vectors, so the reference never calls the solver's matrix routines.
Dense dense(const Matrix& m) {
    Dense d(m.rows(), std::vector<double>(m.cols()));
    for (std::size_t i = 0; i < m.rows(); ++i)
        for (std::size_t j = 0; j < m.cols(); ++j) d[i][j] = m(i, j);
    return d;
}

// Projection onto the positive semidefinite cone by cyclic Jacobi rotations; counts the
// eigenvalues it clips in `clipped`.
Dense project_psd(Dense a, std::size_t& clipped) {
    const std::size_t p = a.size();
    Dense v(p, std::vector<double>(p, 0.0));
    for (std::size_t i = 0; i < p; ++i) v[i][i] = 1.0;
    // Stops after 100 sweeps, or earlier once the off-diagonal squares fall below 1e-32 of all
    // squares.
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0, all = 0.0;
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                all += a[i][j] * a[i][j];
                if (i != j) off += a[i][j] * a[i][j];
            }
        if (off <= 1e-32 * all) break;
        for (std::size_t r = 0; r < p; ++r)
            for (std::size_t q = r + 1; q < p; ++q) {
                // Skips pairs already zero. This also avoids dividing by zero in theta.
                if (a[r][q] == 0.0) continue;
                const double theta = (a[q][q] - a[r][r]) / (2.0 * a[r][q]);
                // t is the smaller-magnitude root of t^2 + 2*theta*t - 1 = 0, so |t| <= 1. Then c
                // and s are the cosine and sine of the rotation.
                const double t = (theta >= 0 ? 1.0 : -1.0) /
                                 (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                // Rotates columns r and q, then rows r and q. Together the two loops form J^T A J,
                // which keeps a symmetric.
                for (std::size_t k = 0; k < p; ++k) {
                    const double akr = a[k][r], akq = a[k][q];
                    a[k][r] = c * akr - s * akq;
                    a[k][q] = s * akr + c * akq;
                }
                for (std::size_t k = 0; k < p; ++k) {
                    const double ark = a[r][k], aqk = a[q][k];
                    a[r][k] = c * ark - s * aqk;
                    a[q][k] = s * ark + c * aqk;
                }
                // Accumulates V = V J, so that at the end A = V diag(a) V^T.
                for (std::size_t k = 0; k < p; ++k) {
                    const double vkr = v[k][r], vkq = v[k][q];
                    v[k][r] = c * vkr - s * vkq;
                    v[k][q] = s * vkr + c * vkq;
                }
            }
    }
    // Counts negative eigenvalues. clipped is added to, not reset, so it totals over every call of
    // one solve.
    for (std::size_t k = 0; k < p; ++k) clipped += a[k][k] < 0.0;
    Dense out(p, std::vector<double>(p, 0.0));
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j)
            for (std::size_t k = 0; k < p; ++k)
                out[i][j] += v[i][k] * std::max(a[k][k], 0.0) * v[j][k];
    return out;
}

// G[k][j] = s_j * sum_i X_ik psi(r_ij), r_ij = X_ij + s_j * sum_{k != j} X_ik W_kj.
Dense gradient(const Dense& x, const Vector& s, const Dense& w, double rho) {
    const std::size_t n = x.size(), p = w.size();
    Dense g(p, std::vector<double>(p, 0.0));
    for (std::size_t j = 0; j < p; ++j) {
        std::vector<double> psi(n);
        for (std::size_t i = 0; i < n; ++i) {
            double fit = 0.0;
            for (std::size_t k = 0; k < p; ++k)
                if (k != j) fit += x[i][k] * w[k][j];
            const double r = x[i][j] + fit * s[j];
            psi[i] = rho > 0.0 ? std::clamp(r, -rho, rho) : r;
        }
        for (std::size_t k = 0; k < p; ++k)
            if (k != j)
                for (std::size_t i = 0; i < n; ++i) g[k][j] += s[j] * x[i][k] * psi[i];
    }
    return g;
}

double frobenius(const Dense& a) {
    double s = 0.0;
    for (const auto& row : a)
        for (double v : row) s += v * v;
    return std::sqrt(s);
}

// What the plain reference hands back for comparison with the solver.
struct ReferenceResult {
    Dense precision;
    // The relative change of the last iteration, or 0 if none ran.
    double rel;
    std::size_t clipped;  // negative eigenvalues met by the projections
};

// Centres the data by the intercepts and runs the primal-dual steps. The primal step is a gradient
// step on theta, symmetrised and projected onto the PSD cone. The dual step uses the extrapolation
// 2*theta_new - theta and a gradient correction, then soft-thresholds. sigma is computed as 1/tau.
ReferenceResult reference_solve(const Problem& pr, std::size_t iterations) {
    const InitialEstimate& est = pr.start;
    const std::size_t n = pr.data.rows(), p = pr.data.cols();
    Dense x = dense(pr.data);
    for (auto& row : x)
        for (std::size_t j = 0; j < p; ++j) row[j] -= est.intercepts[j];
    const Vector& s = est.residual_variances;
    const double tau = est.step_size, sigma = 1.0 / tau;
    Dense theta = dense(est.precision), theta_new = theta;
    Dense u(p, std::vector<double>(p, 0.0));
    // The dual starts as the identity matrix.
    for (std::size_t i = 0; i < p; ++i) u[i][i] = 1.0;
    // The gradient at the start is computed before any iteration, so it is reused by the first
    // step.
    Dense g = gradient(x, s, theta, pr.rho);
    double rel = 0.0;
    std::size_t clipped = 0;
    for (std::size_t it = 0; it < iterations; ++it) {
        Dense t(p, std::vector<double>(p));
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) t[i][j] = theta[i][j] - tau * (u[i][j] + g[i][j]);
        Dense sym = t;
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) sym[i][j] = 0.5 * (t[i][j] + t[j][i]);
        theta_new = project_psd(sym, clipped);
        Dense g_new = gradient(x, s, theta_new, pr.rho);
        Dense diff(p, std::vector<double>(p));
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                // w combines the dual, the extrapolated primal and the change in gradient. With
                // g_new equal to g, the last term drops out.
                const double w = u[i][j] + sigma * (2.0 * theta_new[i][j] - theta[i][j]) +
                                 (g[i][j] - g_new[i][j]);
                const double y = w / sigma;
                // The threshold is lambda_j * n * tau * s_j. For example, 0.05 * 60 * 0.01 * 2 =
                // 0.06, so y = 0.1 gives z = 0.04 and y = 0.03 gives z = 0.
                const double th = pr.lambdas[j] * static_cast<double>(n) * tau * s[j];
                // Diagonal entries of z are fixed at 1/s_j, with no thresholding.
                const double z = i == j ? 1.0 / s[j]
                                        : (y > th ? y - th : (y < -th ? y + th : 0.0));
                u[i][j] = w - sigma * z;
                diff[i][j] = theta_new[i][j] - theta[i][j];
            }
        // The change is measured against the previous theta, before it is replaced below.
        rel = frobenius(diff) / frobenius(theta);
        theta = theta_new;
        g = g_new;
    }
    // With zero iterations, theta_new is still the copy of the start precision.
    return {theta_new, rel, clipped};
}

// ---- tests -----------------------------------------------------------------------------------

TEST(PrimalDual, NoIterationReturnsTheInitialPrecision) {
    // max_iter 0 must return the start precision unchanged.
    Problem pr = make_problem(1.0);
    PrimalDualResult res = solve(pr, 0, 1e-6);
    EXPECT_TRUE(identical(res.precision, pr.start.precision));  // not symmetrised
    // With no iteration the relative error stays 0, and the run is not converged.
    EXPECT_TRUE(same(res.relative_error, 0.0));
    EXPECT_FALSE(res.converged);
}

// The first gradient is formed before the iteration loop, so too few variances fail even with
// max_iter 0.
TEST(PrimalDual, FirstGradientFailsEvenWithoutIterations) {
    Problem pr = make_problem(0.0);
    Vector short_variances(2);
    short_variances[0] = short_variances[1] = 1.0;
    std::string msg = failure_of([&] {
        zvk::primal_dual_solve(pr.data, short_variances, pr.lambdas, pr.rho, pr.start.intercepts,
                               0, 1e-6, pr.start.step_size, pr.start.precision);
    });
    // With two variances and five columns, column 2 is the first without one.
    EXPECT_EQ(msg, "index out of bounds: the len is 2 but the index is 2");
}

struct ReferenceCase {
    double rho;
    std::size_t iterations;
    double step_factor;  // the initial step times this; larger steps make the projection clip
};

void PrintTo(const ReferenceCase& c, std::ostream* os) {
    *os << "rho=" << c.rho << " iterations=" << c.iterations << " step*" << c.step_factor;
}

class PrimalDualReference : public ::testing::TestWithParam<ReferenceCase> {};

// A negative tol disables the early stop, so exactly c.iterations steps run on both sides.
TEST_P(PrimalDualReference, MatchesPlainIteration) {
    const auto& c = GetParam();
    Problem pr = make_problem(c.rho);
    // Scales the step, so the larger factors push the primal step out of the PSD cone.
    pr.start.step_size *= c.step_factor;
    PrimalDualResult res = solve(pr, c.iterations, -1.0);
    ReferenceResult ref = reference_solve(pr, c.iterations);
    if (c.step_factor > 1.0) {
        // Without clipped eigenvalues, the projection branch would go untested.
        ASSERT_GT(ref.clipped, 0u);  // the case exercises the projection
    }
    const double scale = max_abs(res.precision);
    for (std::size_t i = 0; i < res.precision.rows(); ++i)
        for (std::size_t j = 0; j < res.precision.cols(); ++j)
            EXPECT_NEAR(res.precision(i, j), ref.precision[i][j], 1e-9 * scale) << i << "," << j;
    // The relative change must match to 1e-9 of its own size.
    EXPECT_NEAR(res.relative_error, ref.rel, 1e-9 * ref.rel);
    // Stopping on the iteration limit with a negative tol never counts as converged.
    EXPECT_FALSE(res.converged);
}

// Covers the Huber and squared losses, 1 to 10 iterations and step factors up to 10.
INSTANTIATE_TEST_SUITE_P(PrimalDual, PrimalDualReference,
                         ::testing::Values(ReferenceCase{1.0, 1, 1.0}, ReferenceCase{0.0, 1, 1.0},
                                           ReferenceCase{0.3, 4, 1.0}, ReferenceCase{0.0, 4, 1.0},
                                           ReferenceCase{1.0, 4, 5.0}, ReferenceCase{0.3, 4, 10.0},
                                           ReferenceCase{0.0, 10, 10.0}));

// A tol of 0, -1, -infinity or NaN must never stop early. All four give the same iterate after
// exactly 5 steps.
TEST(PrimalDual, NonPositiveTolRunsExactlyMaxIter) {
    Problem pr = make_problem(1.0);
    PrimalDualResult base = solve(pr, 5, 0.0);
    EXPECT_FALSE(base.converged);
    // A positive, finite change shows that the iterate really moved.
    EXPECT_GT(base.relative_error, 0.0);
    EXPECT_TRUE(std::isfinite(base.relative_error));
    for (double tol : {-1.0, -inf, nan_value}) {
        PrimalDualResult res = solve(pr, 5, tol);
        EXPECT_FALSE(res.converged);
        EXPECT_TRUE(identical(res.precision, base.precision)) << tol;
        EXPECT_TRUE(same(res.relative_error, base.relative_error)) << tol;
    }
    // One more iteration moves the iterate: the count above was the limit.
    EXPECT_FALSE(identical(solve(pr, 6, 0.0).precision, base.precision));
}

// With tol infinity, any finite change is below it, so the first iteration stops and counts as
// converged. This holds even when that iteration is the last one allowed.
TEST(PrimalDual, StopInTheLastAllowedIterationConverges) {
    Problem pr = make_problem(0.0);
    PrimalDualResult res = solve(pr, 1, inf);
    EXPECT_TRUE(res.converged);
    EXPECT_GT(res.relative_error, 0.0);
    PrimalDualResult more = solve(pr, 20, inf);
    EXPECT_TRUE(more.converged);
    // Both stopped after one iteration and return its projected iterate.
    PrimalDualResult one = solve(pr, 1, -1.0);
    EXPECT_TRUE(identical(res.precision, one.precision));
    EXPECT_TRUE(identical(more.precision, one.precision));
    EXPECT_TRUE(same(res.relative_error, one.relative_error));
}

TEST(PrimalDual, StepOf49) {
    // sigma * tau is not rounded to 1 for tau = 49: why c is computed, not assumed.
    volatile double tau = 49.0;
    const double sigma = 1.0 / tau;
    // 1/49 times 49 comes out one unit of roundoff below 1 (1 - 2^-53), not 1.
    EXPECT_EQ(sigma * tau, 1.0 - 0x1p-53);
    // Data scaled so that a step of 49 is a moderate one.
    Problem pr = make_problem(0.1, 60, 5, 1, 0.1);
    pr.start.step_size = 49.0;
    PrimalDualResult res = solve(pr, 4, -1.0);
    ReferenceResult ref = reference_solve(pr, 4);
    const double scale = max_abs(res.precision);
    for (std::size_t i = 0; i < res.precision.rows(); ++i)
        for (std::size_t j = 0; j < res.precision.cols(); ++j) {
            EXPECT_TRUE(std::isfinite(res.precision(i, j)));
            EXPECT_NEAR(res.precision(i, j), ref.precision[i][j], 1e-9 * scale);
        }
    EXPECT_TRUE(std::isfinite(res.relative_error));
}

// A negative threshold th makes both shrinking branches of the reference produce y - th or y + th.
// Its zero branch is unreachable, so no off-diagonal entry should land on zero.
TEST(PrimalDual, NegativePenaltiesLeaveNoZeros) {
    Problem pr = make_problem(1.0);
    std::vector<double> negative(pr.lambdas.size(), -0.1);
    PrimalDualResult res = solve(pr, 20, -1.0, EigenDriver::dsyevd, &negative);
    for (std::size_t i = 0; i < res.precision.rows(); ++i)
        for (std::size_t j = 0; j < res.precision.cols(); ++j) {
            EXPECT_TRUE(std::isfinite(res.precision(i, j)));
            if (i != j) {
                EXPECT_NE(res.precision(i, j), 0.0) << i << "," << j;
            }
        }
}

// Surplus penalties of NaN, infinity and -3 past column p - 1 must leave the result identical.
// This shows they are never read.
TEST(PrimalDual, SurplusPenaltiesAreIgnored) {
    Problem pr = make_problem(0.0);
    std::vector<double> longer = pr.lambdas;
    longer.insert(longer.end(), {nan_value, inf, -3.0});
    PrimalDualResult a = solve(pr, 8, 1e-12);
    PrimalDualResult b = solve(pr, 8, 1e-12, EigenDriver::dsyevd, &longer);
    EXPECT_TRUE(identical(a.precision, b.precision));
    EXPECT_TRUE(same(a.relative_error, b.relative_error));
}

// A tenfold step makes the projection clip. The result must then be symmetric and have no
// eigenvalue below -1e-10 of the largest.
TEST(PrimalDual, ResultIsSymmetricPositiveSemidefinite) {
    for (double rho : {1.0, 0.0}) {
        Problem pr = make_problem(rho, 80, 7, 3);
        pr.start.step_size *= 10.0;  // a long step, so that the projection has work to do
        PrimalDualResult res = solve(pr, 30, -1.0);
        const std::size_t p = res.precision.rows();
        const double scale = max_abs(res.precision);
        Matrix sym(p, p);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                EXPECT_NEAR(res.precision(i, j), res.precision(j, i), 1e-12 * scale);
                sym(i, j) = 0.5 * (res.precision(i, j) + res.precision(j, i));
            }
        // Copies the upper triangle down, so the matrix decomposed is exactly symmetric.
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < i; ++j) sym(i, j) = sym(j, i);
        zvk::SymmetricEigen eigen(p, EigenDriver::dsyev);
        Vector values;
        Matrix vectors;
        // compute() must succeed on the symmetrised result.
        ASSERT_TRUE(eigen.compute(sym, values, vectors));
        const double top = *std::max_element(values.begin(), values.end());
        EXPECT_GT(top, 0.0);
        for (double w : values) EXPECT_GE(w, -1e-10 * top);
    }
}

// The three LAPACK eigen drivers must give the same iterates after 10 clipping steps, to 1e-10
// relative accuracy.
TEST(PrimalDual, EigenDriversAgree) {
    Problem pr = make_problem(1.0, 80, 7, 4);
    pr.start.step_size *= 5.0;  // the projections clip eigenvalues
    PrimalDualResult base = solve(pr, 10, -1.0, EigenDriver::dsyevd);
    const double scale = max_abs(base.precision);
    for (EigenDriver driver : {EigenDriver::dsyev, EigenDriver::dsyevr}) {
        PrimalDualResult res = solve(pr, 10, -1.0, driver);
        for (std::size_t q = 0; q < res.precision.size(); ++q)
            EXPECT_NEAR(res.precision.data()[q], base.precision.data()[q], 1e-10 * scale);
        EXPECT_NEAR(res.relative_error, base.relative_error, 1e-10 * base.relative_error);
    }
}

// A NaN or infinity in the data or the start precision must either yield a p x p result that is
// not converged, or fail with exactly the eigen-decomposition message. Both outcomes are accepted
// for every driver.
TEST(PrimalDual, NonFiniteValuesNeverCrash) {
    Problem pr = make_problem(1.0);
    const std::size_t p = pr.data.cols();
    for (double bad : {nan_value, inf}) {
        for (int where = 0; where < 2; ++where) {
            Problem broken = pr;
            if (where == 0) {
                // Row 3, column 1 of the data: the value enters theta only through the gradient.
                broken.data(3, 1) = bad;  // reaches S through the gradient
            } else {
                // Entry (2, 0) of the start precision enters the first primal step directly.
                broken.start.precision(2, 0) = bad;  // reaches S directly
            }
            for (EigenDriver driver :
                 {EigenDriver::dsyev, EigenDriver::dsyevd, EigenDriver::dsyevr}) {
                try {
                    PrimalDualResult res = solve(broken, 5, 1e-6, driver);
                    EXPECT_EQ(res.precision.rows(), p);
                    EXPECT_FALSE(res.converged);  // a NaN change never meets the test
                } catch (const FatalFailure& e) {
                    EXPECT_EQ(e.message, "Failed to compute eigenvalue decomposition.");
                }
            }
        }
    }
}

}  // namespace
