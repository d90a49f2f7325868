// The column-by-column initial regression.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "solver/solver.hpp"
#include "support.hpp"

namespace {

using zvk::InitialEstimate;
using zvk::Matrix;
using zvk::Vector;
using namespace zvk::test_support;

// scale * N(0, 1) + shift, with some dependence between neighbouring columns.
Matrix random_data(std::size_t n, std::size_t p, std::uint64_t seed, double scale = 0.5,
                   double shift = 0.2) {
    // Seeding the 64-bit Mersenne Twister makes the matrix depend on n, p, the seed and the two
    // scalars alone, so repeated calls give identical data. Each column after the first adds half
    // of its left neighbour's deviation from shift. For example, with scale 0.5 and shift 0.2, a
    // draw of 1 next to a left entry of 0.6 gives 0.5 + 0.5 * 0.4 = 0.7, stored as 0.9.
    std::mt19937_64 gen(seed);
    Matrix m(n, p);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            double v = scale * gauss(gen);
            if (j > 0) v += 0.5 * (m(i, j - 1) - shift);
            m(i, j) = v + shift;
        }
    return m;
}

// Wraps the vector of penalties in a read-only span, so each test passes a plain vector or a
// braced list.
InitialEstimate run(const Matrix& data, const std::vector<double>& lambdas, double rho,
                    bool fit_intercept, std::uint64_t max_iter, double tol) {
    return zvk::initial_regression(data, std::span<const double>(lambdas), rho, fit_intercept,
                                   max_iter, tol);
}

// Compares every stored result field of two estimates element by element with same(), including
// the converged flag. Tests use it to show that two inputs lead to exactly the same computation.
void expect_identical(const InitialEstimate& a, const InitialEstimate& b) {
    ASSERT_EQ(a.precision.size(), b.precision.size());
    for (std::size_t q = 0; q < a.precision.size(); ++q)
        EXPECT_TRUE(same(a.precision.data()[q], b.precision.data()[q])) << q;
    for (std::size_t j = 0; j < a.intercepts.size(); ++j) {
        EXPECT_TRUE(same(a.intercepts[j], b.intercepts[j]));
        EXPECT_TRUE(same(a.residual_variances[j], b.residual_variances[j]));
    }
    EXPECT_TRUE(same(a.step_size, b.step_size));
    EXPECT_EQ(a.converged, b.converged);
}

// ---- failures, in their order ----------------------------------------------------------------

struct FailureCase {
    // Data rows and columns, and how many penalties to pass; each penalty is 0.1.
    std::size_t n, p, lambdas;
    std::string expected;    // exact message, or its required ending
    // True means the whole message must match; false means only its ending must.
    bool exact;
};

// Gives googletest a readable name for each parameter in failure output, instead of a byte dump.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.n << "x" << c.p << " with " << c.lambdas << " penalties";
}

class InitialFailures : public ::testing::TestWithParam<FailureCase> {};

// Runs the regression with rho 0, an intercept and 10 iterations, and checks only the message of
// the failure that failure_of captures.
TEST_P(InitialFailures, Message) {
    const auto& c = GetParam();
    Matrix data = random_data(c.n, c.p, 1);
    std::vector<double> lambdas(c.lambdas, 0.1);
    std::string msg = failure_of([&] { run(data, lambdas, 0.0, true, 10, 1e-6); });
    if (c.exact) {
        EXPECT_EQ(msg, c.expected);
    } else {
        // Guards the substr below: a message shorter than the expected ending would otherwise make
        // the start position underflow and throw.
        ASSERT_GE(msg.size(), c.expected.size()) << msg;
        // Takes the last characters of the message, so a case passes whatever prefix comes before,
        // say, "unsupported operation".
        EXPECT_EQ(msg.substr(msg.size() - c.expected.size()), c.expected) << msg;
    }
}

// Shared by the three empty-shape cases, whose message must match exactly.
const std::string svd_failure = "Failed to compute the singular value decomposition.";

INSTANTIATE_TEST_SUITE_P(
    Initial, InitialFailures,
    ::testing::Values(
        // The decomposition comes first, before any column or penalty.
        FailureCase{0, 3, 0, svd_failure, true}, FailureCase{4, 0, 0, svd_failure, true},
        FailureCase{0, 0, 0, svd_failure, true},
        // One column: no other column to regress on, whatever the penalties.
        FailureCase{5, 1, 0, "unsupported operation", false},
        FailureCase{5, 1, 1, "unsupported operation", false},
        // Too few penalties: the first column without one.
        FailureCase{6, 3, 0, "index out of bounds: the len is 0 but the index is 0", true},
        FailureCase{6, 3, 1, "index out of bounds: the len is 1 but the index is 1", true},
        FailureCase{6, 3, 2, "index out of bounds: the len is 2 but the index is 2", true}));

// With surplus entries of NaN, -infinity and 7 after the p needed ones, an identical result shows
// that the regression never reads a penalty beyond column p - 1.
TEST(Initial, SurplusPenaltiesAreIgnored) {
    Matrix data = random_data(30, 4, 2);
    // One penalty per column, with a zero penalty for column 2 included.
    std::vector<double> exact = {0.01, 0.05, 0.0, 0.02};
    std::vector<double> longer = exact;
    longer.insert(longer.end(), {nan_value, -inf, 7.0});
    expect_identical(run(data, exact, 1.0, true, 50, 1e-7), run(data, longer, 1.0, true, 50, 1e-7));
}

// ---- values without iterations ---------------------------------------------------------------

struct StartCase {
    // Whether column means are estimated as intercepts, or the intercepts stay 0.
    bool fit_intercept;
    // The Huber threshold. Values that are not positive, and NaN, mean no clipping.
    double rho;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << (c.fit_intercept ? "intercept" : "no intercept") << " rho=" << c.rho;
}

class NoIteration : public ::testing::TestWithParam<StartCase> {};

// With max_iter 0 the estimate is the starting point. This test rebuilds it independently: the
// mean or 0 as intercept, the variance of the kept residuals, 1/variance on the precision
// diagonal, -0.0 elsewhere, and a step taken from the largest variance.
TEST_P(NoIteration, ValuesFromTheData) {
    const auto& c = GetParam();
    const std::size_t n = 9, p = 4;
    Matrix data = random_data(n, p, 3, 1.0, 0.4);
    std::vector<double> lambdas(p, 0.1);
    // Zero iterations, so nothing beyond the start values is computed.
    InitialEstimate est = run(data, lambdas, c.rho, c.fit_intercept, 0, 1e-6);
    // Without a single iteration, no run counts as converged.
    EXPECT_FALSE(est.converged);
    double max_var = 0.0;
    for (std::size_t j = 0; j < p; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += data(i, j);
        const double mean = c.fit_intercept ? sum / static_cast<double>(n) : 0.0;
        double squares = 0.0, count = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double r = data(i, j) - mean;
            // Keeps a residual only when it lies strictly inside (-rho, rho). For NaN, rho > 0.0
            // is false, so every residual counts. With rho 1, a residual of 0.5 is kept and one of
            // exactly 1.0 is dropped.
            if (c.rho > 0.0 && !(c.rho > std::abs(r))) continue;
            squares += r * r;
            count += 1.0;
        }
        // If no residual is kept, count is 0 and the variance becomes 0/0 = NaN. A later test
        // relies on this.
        const double var = squares / count;
        EXPECT_TRUE(same(est.intercepts[j], mean)) << j;
        EXPECT_TRUE(same(est.residual_variances[j], var)) << j;
        // The diagonal starts as the reciprocal variance, e.g. a variance of 0.25 gives 4.
        EXPECT_TRUE(same(est.precision(j, j), 1.0 / var)) << j;
        for (std::size_t i = 0; i < p; ++i)
            if (i != j) {
                // Off-diagonal entries start as negative zero, and same() is expected to match
                // this exact value.
                EXPECT_TRUE(same(est.precision(i, j), -0.0)) << i << "," << j;
            }
        // std::max(max_var, NaN) returns max_var, because NaN compares false. So a NaN variance
        // never becomes the largest.
        max_var = std::max(max_var, var);
    }
    // The largest singular value of the data, with a column of ones appended when an intercept is
    // fitted.
    const double s0 = zvk::largest_singular_value(data, c.fit_intercept);
    // Step = (1/s0^2)/max_var^2. For example, s0 = 3 and max_var = 2 give (1/9)/4 = 1/36.
    EXPECT_TRUE(same(est.step_size, (1.0 / (s0 * s0)) / (max_var * max_var)));
}

// The NaN rho case must act as no clipping, as the residual filter above shows.
INSTANTIATE_TEST_SUITE_P(Initial, NoIteration,
                         ::testing::Values(StartCase{true, 0.0}, StartCase{false, 0.0},
                                           StartCase{true, 1.0}, StartCase{false, 1.2},
                                           StartCase{true, nan_value}));

TEST(Initial, StepUsesTheDesignWithOnes) {
    // Column 0 alternates +-a (orthogonal to the ones column), the others are zero; the
    // singular values of [X 1] are sqrt(n) * a and sqrt(n), those of X alone sqrt(n) * a.
    const std::size_t n = 8, p = 3;
    // With n = 8 and a = 0.5, column 0 has mean 0 and variance a^2 = 0.25. The zero columns have
    // variance 0, so max_var is 0.25.
    const double a = 0.5;
    Matrix data(n, p);
    // Even rows get +a and odd rows -a, so with n even the column sums to zero.
    for (std::size_t i = 0; i < n; ++i) data(i, 0) = i % 2 == 0 ? a : -a;
    std::vector<double> lambdas(p, 0.1);
    // With an intercept, the ones column gives s0^2 = n = 8, since n*a^2 = 2 is smaller. So the
    // step is (1/8)/0.0625 = 2.
    const double nd = static_cast<double>(n);
    // max_var = a^2 from column 0; step = alpha0 / a^4.
    InitialEstimate with = run(data, lambdas, 0.0, true, 0, 1e-6);
    // The tolerance is relative to the step, so only rounding may separate the two values.
    EXPECT_NEAR(with.step_size, (1.0 / nd) / (a * a * a * a), 1e-12 * with.step_size);
    // Without the ones column, s0^2 = n*a^2 = 2, so the step is 0.5/0.0625 = 8.
    InitialEstimate without = run(data, lambdas, 0.0, false, 0, 1e-6);
    EXPECT_NEAR(without.step_size, (1.0 / (nd * a * a)) / (a * a * a * a),
                1e-12 * without.step_size);
}

// On all-zero data only the ones column gives a nonzero singular value.
TEST(Initial, ZeroDataWithInterceptStepsFinitely) {
    const std::size_t n = 6, p = 3;
    Matrix zeros(n, p);
    // For six rows, the single nonzero singular value of the appended ones column is sqrt(6).
    EXPECT_NEAR(zvk::largest_singular_value(zeros, true), std::sqrt(static_cast<double>(n)),
                1e-14);
    // The zero matrix alone has largest singular value exactly 0. The intercept case above avoids
    // dividing by it.
    EXPECT_EQ(zvk::largest_singular_value(zeros, false), 0.0);
    // alpha0 = 1 / n is finite, so the intercepts stay at their start 0 instead of
    // becoming 0 * inf = NaN in the first step.
    InitialEstimate est = run(zeros, std::vector<double>(p, 0.1), 0.0, true, 5, 1e-6);
    for (std::size_t j = 0; j < p; ++j) {
        // The column means of zero data are 0.
        EXPECT_EQ(est.intercepts[j], 0.0);
        EXPECT_EQ(est.residual_variances[j], 0.0);
        // A zero variance gives 1/0 = +infinity on the diagonal.
        EXPECT_EQ(est.precision(j, j), inf);
    }
}

// Covers every small and larger shape, with and without the ones column. One non-finite entry must
// yield NaN, with nothing written to standard output.
TEST(Initial, NonFiniteDataGiveNanSingularValueWithoutOutput) {
    // LAPACK's scaling step reports NaN input as an illegal argument on standard output.
    for (double bad : {nan_value, inf, -inf}) {
        for (auto [n, p] : {std::pair<std::size_t, std::size_t>{3, 2}, {10, 3}, {30, 12}}) {
            for (bool intercept : {false, true}) {
                Matrix data = random_data(n, p, 5);
                // Puts the bad value in the middle row of the last column.
                data(n / 2, p - 1) = bad;
                // Captures standard output around the call, so that any message printed there
                // fails the test.
                testing::internal::CaptureStdout();
                const double s0 = zvk::largest_singular_value(data, intercept);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                // NaN, +infinity and -infinity all lead to a NaN singular value, not to a failure.
                EXPECT_TRUE(std::isnan(s0)) << bad << " in " << n << " x " << p;
            }
        }
    }
    // An empty matrix still fails, and finite data are still decomposed.
    EXPECT_EQ(failure_of([] { zvk::largest_singular_value(Matrix(0, 3), false); }),
              "Failed to compute the singular value decomposition.");
    // Its singular values are the absolute diagonal entries, 2 and 5, so the largest is 5 despite
    // the negative sign.
    Matrix diagonal(3, 2);
    diagonal(0, 0) = 2.0;
    diagonal(1, 1) = -5.0;
    EXPECT_NEAR(zvk::largest_singular_value(diagonal, false), 5.0, 1e-14);
}

TEST(Initial, NanVarianceIsNotTheLargest) {
    // rho = 1 and no intercept: column 0 has no residual inside (-1, 1) at the start.
    Matrix data(4, 3);
    // Every entry of column 0 has magnitude at least 5, so none lies inside (-1, 1). Its variance
    // is 0/0 = NaN.
    const double col0[] = {5.0, -5.0, 7.0, 9.0};
    // Column 1's variance is (0.01 + 0.04 + 0.09 + 0)/4 = 0.035, smaller than column 2's.
    const double col1[] = {0.1, -0.2, 0.3, 0.0};
    const double col2[] = {0.5, 0.5, -0.5, 0.25};
    for (std::size_t i = 0; i < 4; ++i) data(i, 0) = col0[i], data(i, 1) = col1[i], data(i, 2) = col2[i];
    InitialEstimate est = run(data, {0.1, 0.1, 0.1}, 1.0, false, 0, 1e-6);
    EXPECT_TRUE(std::isnan(est.residual_variances[0]));
    // The NaN variance reaches the whole of precision column 0, not just its diagonal.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(est.precision(i, 0)));
    // (0.25*3 + 0.0625)/4 = 0.203125, the largest finite variance, so it sets the step.
    const double var2 = (0.25 + 0.25 + 0.25 + 0.0625) / 4.0;
    EXPECT_TRUE(same(est.residual_variances[2], var2));
    const double s0 = zvk::largest_singular_value(data, false);
    // The step must use var2. Taking the NaN variance of column 0 would make it NaN.
    EXPECT_TRUE(same(est.step_size, (1.0 / (s0 * s0)) / (var2 * var2)));
}

// Storage order alternates 2 and -3, and with rho 0.5 and no intercept no residual lies inside
// (-0.5, 0.5).
TEST(Initial, AllNanVariancesGiveInfiniteStep) {
    Matrix data(5, 3);
    for (std::size_t q = 0; q < data.size(); ++q) data.data()[q] = q % 2 == 0 ? 2.0 : -3.0;
    // Every variance is NaN, so none replaces the largest variance's starting value. The step
    // comes out as +infinity, as when the reference in NoIteration divides by a max_var of 0.
    InitialEstimate est = run(data, {0.1, 0.1, 0.1}, 0.5, false, 0, 1e-6);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan(est.residual_variances[j]));
    EXPECT_EQ(est.step_size, inf);
}

// ---- fitted values -----------------------------------------------------------------------------

TEST(Initial, ShiftedDataGiveTheSamePrecisionWithIntercept) {
    // Adding a constant to every entry must move only the intercepts when they are fitted.
    const std::size_t n = 60, p = 4;
    Matrix data = random_data(n, p, 4, 0.7, 0.0);
    Matrix shifted = data;
    // Adds 1 to every entry, so each column mean rises by exactly 1 up to rounding.
    for (std::size_t q = 0; q < shifted.size(); ++q) shifted.data()[q] += 1.0;
    std::vector<double> lambdas = {0.02, 0.05, 0.01, 0.03};

    // At the start: only rounding separates the two.
    InitialEstimate a0 = run(data, lambdas, 0.0, true, 0, 1e-6);
    InitialEstimate b0 = run(shifted, lambdas, 0.0, true, 0, 1e-6);
    for (std::size_t j = 0; j < p; ++j) {
        // The intercepts differ by the shift, and the variances and diagonal agree to relative
        // 1e-13.
        EXPECT_NEAR(b0.intercepts[j], a0.intercepts[j] + 1.0, 1e-14);
        EXPECT_NEAR(b0.residual_variances[j], a0.residual_variances[j],
                    1e-13 * a0.residual_variances[j]);
        EXPECT_NEAR(b0.precision(j, j), a0.precision(j, j), 1e-13 * a0.precision(j, j));
    }

    // Converged fits reach the same optimum (the step sizes differ, the problem does not).
    for (double rho : {0.0, 1.0}) {
        // Up to 500000 iterations with tol 1e-14. Both runs must converge before their results are
        // compared.
        InitialEstimate a = run(data, lambdas, rho, true, 500000, 1e-14);
        InitialEstimate b = run(shifted, lambdas, rho, true, 500000, 1e-14);
        ASSERT_TRUE(a.converged);
        ASSERT_TRUE(b.converged);
        // The largest magnitude in the unshifted precision sets an absolute tolerance shared by
        // all entries, so near-zero entries are not held to a relative bound.
        double scale = 0.0;
        for (std::size_t q = 0; q < a.precision.size(); ++q)
            scale = std::max(scale, std::abs(a.precision.data()[q]));
        for (std::size_t q = 0; q < a.precision.size(); ++q)
            EXPECT_NEAR(b.precision.data()[q], a.precision.data()[q], 1e-7 * scale) << q;
        for (std::size_t j = 0; j < p; ++j)
            EXPECT_NEAR(b.residual_variances[j], a.residual_variances[j],
                        1e-7 * a.residual_variances[j]);
    }
}

// A moderate 100x5 problem, fitted with 200 iterations, must give finite values, positive
// variances, a positive diagonal and a positive finite step.
TEST(Initial, ExampleGivesFiniteValues) {
    Matrix data = random_data(100, 5, 2024, 0.5, 0.2);
    InitialEstimate est = run(data, std::vector<double>(5, 0.01), 0.0, true, 200, 1e-6);
    for (std::size_t q = 0; q < est.precision.size(); ++q)
        EXPECT_TRUE(std::isfinite(est.precision.data()[q]));
    for (std::size_t j = 0; j < 5; ++j) {
        EXPECT_TRUE(std::isfinite(est.intercepts[j]));
        EXPECT_GT(est.residual_variances[j], 0.0);
        EXPECT_TRUE(std::isfinite(est.residual_variances[j]));
        EXPECT_GT(est.precision(j, j), 0.0);
    }
    EXPECT_GT(est.step_size, 0.0);
    EXPECT_TRUE(std::isfinite(est.step_size));
}

}  // namespace
