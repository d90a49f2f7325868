// Element rules and the sparse Huber regression.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "solver/solver.hpp"
#include "support.hpp"

namespace {

using zvk::Matrix;
using zvk::SparseHuberFit;
using zvk::Vector;
using namespace zvk::test_support;

// Copies the listed values into a Vector in order, so vec({a, b}) gives a two-element Vector.
Vector vec(std::initializer_list<double> values) {
    Vector v(values.size());
    std::size_t k = 0;
    for (double x : values) v[k++] = x;
    return v;
}

// A design matrix paired with its response, as built by make_problem.
struct Problem {
    Matrix x;
    Vector y;
};

// y = X beta + 1.5 + noise, a few gross outliers.
Problem make_problem(std::size_t n, std::size_t p, std::uint64_t seed) {
    // A fixed seed makes each generated problem the same on every run, so exact reference
    // comparisons are repeatable.
    std::mt19937_64 gen(seed);
    Problem pr{Matrix(n, p), Vector(n)};
    // Fills every stored entry with a normal draw through the raw buffer, whatever the matrix
    // layout.
    for (std::size_t q = 0; q < pr.x.size(); ++q) pr.x.data()[q] = gauss(gen);
    for (std::size_t i = 0; i < n; ++i) {
        double v = 1.5 + 0.3 * gauss(gen);
        // Even columns get coefficient k + 1 and odd columns get zero, so p = 6 gives true
        // coefficients (1, 0, 3, 0, 5, 0).
        for (std::size_t k = 0; k < p; ++k) v += pr.x(i, k) * (k % 2 == 0 ? 1.0 : 0.0) * (k + 1.0);
        // Rows 5, 18, 31, ... get a +25 shift, which the Huber clip limits and the squared loss
        // does not.
        if (i % 13 == 5) v += 25.0;
        pr.y[i] = v;
    }
    return pr;
}

// A safe step: 1 / squared Frobenius norm of [X 1] bounds 1 / (largest singular value)^2.
double safe_alpha(const Matrix& x) {
    // Starts from the row count because the column of ones for the intercept adds n to the squared
    // Frobenius norm. An all-zero 3-row matrix gives 1/3.
    double f = static_cast<double>(x.rows());
    for (std::size_t q = 0; q < x.size(); ++q) f += x.data()[q] * x.data()[q];
    return 1.0 / f;
}

// Plain reference of the proximal-gradient iteration, run for exactly `iterations` steps.
struct Reference {
    // Coefficients, intercept, and the root-mean-square coefficient change of the last step.
    std::vector<double> theta;
    double intercept;
    double change;
};

// Applies the same update rule the solver is expected to follow, so fits can be compared entry by
// entry.
Reference reference_fit(const Matrix& x, const Vector& y, double lambda, double rho,
                        bool fit_intercept, double alpha, std::size_t iterations,
                        std::vector<double> theta) {
    const std::size_t n = x.rows(), p = x.cols();
    // The intercept starts at the mean of y. Without an intercept it stays 0 for every step,
    // because its update is skipped too.
    double b = 0.0;
    if (fit_intercept) {
        for (std::size_t i = 0; i < n; ++i) b += y[i];
        b /= static_cast<double>(n);
    }
    // Clips to [-rho, rho] only when rho > 0. Zero, negative or NaN rho fails that test and leaves
    // the residual as is, which is the squared-loss gradient.
    auto psi = [&](double v) { return rho > 0.0 ? std::clamp(v, -rho, rho) : v; };
    auto residual = [&](const std::vector<double>& th, double bb) {
        std::vector<double> r(n);
        for (std::size_t i = 0; i < n; ++i) {
            double fit = 0.0;
            for (std::size_t k = 0; k < p; ++k) fit += x(i, k) * th[k];
            r[i] = psi(y[i] - bb - fit);
        }
        return r;
    };
    // Threshold of the proximal step for the penalty n lambda |theta|_1 with step alpha. For
    // example, n = 30, alpha = 0.01 and lambda = 0.05 give t = 0.015.
    const double t = static_cast<double>(n) * alpha * lambda;
    double change = 0.0;
    for (std::size_t it = 0; it < iterations; ++it) {
        // Residuals are taken once at the old coefficients and old intercept, so both updates in
        // one step use the same residuals.
        std::vector<double> r = residual(theta, b);
        std::vector<double> next(p);
        double d2 = 0.0;
        for (std::size_t k = 0; k < p; ++k) {
            double g = 0.0;
            for (std::size_t i = 0; i < n; ++i) g += x(i, k) * r[i];
            double w = theta[k] + g * alpha;
            // Soft threshold with the branch order w > t, then w < -t, else +0. With t = 0.015, w
            // = 0.02 gives 0.005 and w = 0.01 gives 0. A NaN t fails both tests and gives 0.
            next[k] = w > t ? w - t : (w < -t ? w + t : 0.0);
            d2 += (next[k] - theta[k]) * (next[k] - theta[k]);
        }
        if (fit_intercept) {
            double s = 0.0;
            for (double v : r) s += v;
            // The intercept takes a plain gradient step with no penalty.
            b += s * alpha;
        }
        theta = next;
        // With p = 0 this is 0/0, so the change is NaN. With zero iterations it stays 0.
        change = std::sqrt(d2 / static_cast<double>(p));
    }
    return Reference{theta, b, change};
}

void expect_matches(const SparseHuberFit& fit, const Reference& ref, double rel) {
    ASSERT_EQ(fit.theta.size(), ref.theta.size());
    // The tolerance scales with the largest magnitude among the intercept and the reference
    // coefficients.
    double scale = std::abs(ref.intercept);
    for (double v : ref.theta) scale = std::max(scale, std::abs(v));
    for (std::size_t k = 0; k < ref.theta.size(); ++k)
        EXPECT_NEAR(fit.theta[k], ref.theta[k], rel * scale) << "k=" << k;
    EXPECT_NEAR(fit.intercept, ref.intercept, rel * scale);
    // The 1e-300 keeps the allowed difference above zero even when every reference value is zero.
    EXPECT_NEAR(fit.relative_change, ref.change, rel * scale + 1e-300);
}

// ---- element rules -------------------------------------------------------------------------

struct ElementCase {
    // Input value, rule parameter (rho or threshold), and exact expected output.
    double a, b, expected;
};

// Lets gtest print a case readably when a parameterised test fails.
void PrintTo(const ElementCase& c, std::ostream* os) {
    *os << c.a << ", " << c.b << " -> " << c.expected;
}

// The rule gives exactly the expected value, sign of zero included.
void expect_rule(double (*rule)(double, double), const char* name, const ElementCase& c) {
    double got = rule(c.a, c.b);
    // The rule name in the message tells which parameterised suite failed.
    EXPECT_TRUE(same(got, c.expected)) << name << "(" << c.a << ", " << c.b << ") = " << got;
}

class HuberPsi : public ::testing::TestWithParam<ElementCase> {};

TEST_P(HuberPsi, Rule) { expect_rule(zvk::huber_psi, "psi", GetParam()); }

// Psi clips to [-rho, rho]: infinities clip to ±2, NaN stays NaN, negative zero keeps its sign,
// and an infinite rho passes every value through, -inf included.
INSTANTIATE_TEST_SUITE_P(
    Elements, HuberPsi,
    ::testing::Values(ElementCase{0.5, 1.0, 0.5}, ElementCase{1.0, 1.0, 1.0},
                      ElementCase{-1.0, 1.0, -1.0}, ElementCase{1.5, 1.0, 1.0},
                      ElementCase{-1.5, 1.0, -1.0}, ElementCase{0.0, 1.0, 0.0},
                      ElementCase{-0.0, 1.0, -0.0}, ElementCase{inf, 2.0, 2.0},
                      ElementCase{-inf, 2.0, -2.0}, ElementCase{nan_value, 1.0, nan_value},
                      ElementCase{1e300, inf, 1e300}, ElementCase{-inf, inf, -inf}));

class SoftThreshold : public ::testing::TestWithParam<ElementCase> {};

TEST_P(SoftThreshold, Rule) { expect_rule(zvk::soft_threshold, "soft", GetParam()); }

// The expected values follow the branch order a > t, then a < -t, else +0. So NaN in either
// argument gives +0, -0.0 gives +0, a zero threshold returns a unchanged, and a negative threshold
// shifts values (0 with -1 gives 1).
INSTANTIATE_TEST_SUITE_P(
    Elements, SoftThreshold,
    ::testing::Values(ElementCase{3.0, 1.0, 2.0}, ElementCase{-3.0, 1.0, -2.0},
                      ElementCase{1.0, 1.0, 0.0}, ElementCase{-1.0, 1.0, 0.0},
                      ElementCase{0.5, 1.0, 0.0}, ElementCase{-0.0, 1.0, 0.0},
                      ElementCase{-0.0, 0.0, 0.0}, ElementCase{nan_value, 1.0, 0.0},
                      ElementCase{5.0, nan_value, 0.0}, ElementCase{-5.0, nan_value, 0.0},
                      ElementCase{2.0, 0.0, 2.0}, ElementCase{inf, 0.0, inf},
                      ElementCase{-inf, 0.0, -inf}, ElementCase{inf, 1.0, inf},
                      // A negative threshold leaves no zero band.
                      ElementCase{0.0, -1.0, 1.0}, ElementCase{-0.5, -1.0, 0.5},
                      ElementCase{-1.0, -1.0, -2.0}, ElementCase{-2.0, -1.0, -3.0}));

class PositivePart : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(PositivePart, Rule) {
    auto [v, expected] = GetParam();
    EXPECT_TRUE(same(zvk::positive_part(v), expected)) << v;
}

// The result is never negative: negative zero, NaN and -inf all give +0.
INSTANTIATE_TEST_SUITE_P(Elements, PositivePart,
                         ::testing::Values(std::pair{2.0, 2.0}, std::pair{-1.0, 0.0},
                                           std::pair{-0.0, 0.0}, std::pair{0.0, 0.0},
                                           std::pair{nan_value, 0.0}, std::pair{inf, inf},
                                           std::pair{-inf, 0.0}));

TEST(Elements, HuberPsiMapHonoursStride) {
    const double data[] = {3.0, 9.0, -0.5, 9.0, -4.0, 9.0};
    // Reads 3 elements at stride 2, that is 3, -0.5 and -4. The 9.0 fillers would change the
    // second output to 1 if the stride were ignored.
    Vector out = zvk::huber_psi_map(data, 3, 2, 1.0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], -0.5);
    EXPECT_EQ(out[2], -1.0);
}

// ---- sparse_huber_regression ---------------------------------------------------------------

TEST(SparseHuber, NoIterationReturnsTheStart) {
    Matrix x(3, 2);
    // The comma operator sets three entries, and the rest stay zero.
    x(0, 0) = 1.0, x(1, 1) = 2.0, x(2, 0) = -1.0;
    Vector y = vec({1.0, 2.0, 4.5});
    Vector start = vec({inf, nan_value});
    // With max_iter 0 the start comes back untouched, inf and NaN included. The intercept is still
    // the mean of y (7.5 / 3 = 2.5) when fitted, and the change is 0, which is not reported as
    // converged.
    for (bool fit_intercept : {true, false}) {
        SparseHuberFit fit =
            zvk::sparse_huber_regression(x, y, 0.1, 1.0, fit_intercept, 0.5, 0, 1e-6, start);
        ASSERT_EQ(fit.theta.size(), 2u);
        EXPECT_TRUE(same(fit.theta[0], inf));
        EXPECT_TRUE(std::isnan(fit.theta[1]));
        EXPECT_TRUE(same(fit.intercept, fit_intercept ? ((0.0 + 1.0) + 2.0 + 4.5) / 3.0 : 0.0));
        EXPECT_TRUE(same(fit.relative_change, 0.0));
        EXPECT_FALSE(fit.converged);
    }
}

TEST(SparseHuber, WrongStartLengthFailsWithoutIterations) {
    Matrix x(4, 3);
    Vector y(4);
    // No start length other than the column count 3 is accepted, and the check happens even when
    // no iteration runs.
    for (std::size_t len : {2u, 4u, 0u}) {
        std::string msg = failure_of([&] {
            zvk::sparse_huber_regression(x, y, 0.1, 0.0, true, 0.1, 0, 1e-6, Vector(len));
        });
        EXPECT_NE(msg.find("incompatible shapes"), std::string::npos) << len << ": " << msg;
    }
}

struct ResponseCase {
    // n rows in the generated matrix and m response entries.
    std::size_t n, m;
    std::uint64_t max_iter;
    bool fails;
};

void PrintTo(const ResponseCase& c, std::ostream* os) {
    *os << "n=" << c.n << " m=" << c.m << " max_iter=" << c.max_iter
        << (c.fails ? " fails" : " succeeds");
}

class ResponseLength : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseLength, BroadcastRule) {
    const auto& c = GetParam();
    Problem pr = make_problem(c.n, 2, 7);
    Vector y(c.m);
    for (std::size_t i = 0; i < c.m; ++i) y[i] = 0.5 + static_cast<double>(i);
    std::string msg = failure_of([&] {
        zvk::sparse_huber_regression(pr.x, y, 0.01, 1.0, true, 0.01, c.max_iter, 0.0, Vector(2));
    });
    if (c.fails) {
        EXPECT_NE(msg.find("incompatible shapes"), std::string::npos) << msg;
    } else {
        // A call that succeeds leaves the marker text in place of a failure message.
        EXPECT_EQ(msg, "<no failure>");
    }
}

// A length-1 response is repeated over the rows. One row against three responses passes only until
// the first gradient step, and any other length mismatch fails before iterating.
INSTANTIATE_TEST_SUITE_P(SparseHuber, ResponseLength,
                         ::testing::Values(ResponseCase{4, 1, 5, false},   // repeated
                                           ResponseCase{1, 3, 0, false},   // no iteration
                                           ResponseCase{1, 3, 1, true},    // first gradient
                                           ResponseCase{4, 3, 0, true},    // first residual
                                           ResponseCase{4, 5, 0, true},
                                           ResponseCase{4, 0, 0, true}));

TEST(SparseHuber, SingleResponseIsRepeatedOverRows) {
    Problem pr = make_problem(6, 3, 9);
    Vector one = vec({2.5});
    Vector full(6);
    for (double& v : full) v = 2.5;
    // Without an intercept the two responses are the same problem.
    SparseHuberFit a = zvk::sparse_huber_regression(pr.x, one, 0.01, 0.0, false, 0.02, 20, 0.0,
                                                    Vector(3));
    SparseHuberFit b = zvk::sparse_huber_regression(pr.x, full, 0.01, 0.0, false, 0.02, 20, 0.0,
                                                    Vector(3));
    // Without an intercept the repeated scalar gives bitwise the same coefficients as the explicit
    // full response.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same(a.theta[k], b.theta[k]));
    // The starting intercept divides the response's sum by the number of rows.
    SparseHuberFit c = zvk::sparse_huber_regression(pr.x, one, 0.01, 0.0, true, 0.02, 0, 0.0,
                                                    Vector(3));
    // The sum 2.5 over six rows gives 0.41666..., not 2.5.
    EXPECT_TRUE(same(c.intercept, 2.5 / 6.0));
}

class NonPositiveTol : public ::testing::TestWithParam<double> {};

TEST_P(NonPositiveTol, RunsExactlyMaxIter) {
    // Stopping needs a change strictly below tol. No change is below 0, a negative value or -inf,
    // and NaN compares false, so the loop always runs all 7 steps.
    const double tol = GetParam();
    Problem pr = make_problem(30, 4, 3);
    const double alpha = safe_alpha(pr.x);
    for (double rho : {0.0, 1.0}) {
        SparseHuberFit fit =
            zvk::sparse_huber_regression(pr.x, pr.y, 0.05, rho, true, alpha, 7, tol, Vector(4));
        EXPECT_FALSE(fit.converged);
        // A positive change shows the last step still moved the coefficients.
        EXPECT_GT(fit.relative_change, 0.0);
        expect_matches(fit, reference_fit(pr.x, pr.y, 0.05, rho, true, alpha, 7,
                                          std::vector<double>(4, 0.0)),
                       1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(SparseHuber, NonPositiveTol,
                         ::testing::Values(0.0, -1.0, -inf, nan_value));

TEST(SparseHuber, StopInFirstIteration) {
    Problem pr = make_problem(20, 3, 5);
    const double alpha = safe_alpha(pr.x);
    std::vector<double> start = {0.3, -0.2, 0.1};
    // The same start is held in both the reference's vector type and the solver's Vector.
    Vector theta_start = vec({0.3, -0.2, 0.1});
    // max_iter 1: the test is met in the last allowed iteration and still counts.
    for (std::uint64_t max_iter : {1u, 50u}) {
        // With tol 1e300 the first step's finite change already meets the test, so max_iter 1 and
        // 50 both match a single reference step.
        SparseHuberFit fit = zvk::sparse_huber_regression(pr.x, pr.y, 0.02, 2.0, true, alpha,
                                                          max_iter, 1e300, theta_start);
        EXPECT_TRUE(fit.converged);
        expect_matches(fit, reference_fit(pr.x, pr.y, 0.02, 2.0, true, alpha, 1, start), 1e-12);
    }
}

TEST(SparseHuber, NoColumns) {
    Problem pr = make_problem(5, 0, 1);
    const double alpha = 0.1;
    SparseHuberFit fit =
        zvk::sparse_huber_regression(pr.x, pr.y, 0.1, 0.0, true, alpha, 6, 1e-3, Vector());
    EXPECT_TRUE(fit.theta.empty());
    EXPECT_TRUE(std::isnan(fit.relative_change));
    EXPECT_FALSE(fit.converged);
    // The intercept takes all six steps.
    Reference ref = reference_fit(pr.x, pr.y, 0.1, 0.0, true, alpha, 6, {});
    EXPECT_NEAR(fit.intercept, ref.intercept, 1e-13);
}

TEST(SparseHuber, NoRows) {
    Matrix x(0, 2);
    Vector y;
    Vector start = vec({1.0, -2.0});
    // With zero rows the mean intercept is 0/0 = NaN, the gradient is empty and the threshold n
    // alpha lambda is 0. The coefficients stay at the start, and a change of 0 is below 1e-6 at
    // once.
    SparseHuberFit with = zvk::sparse_huber_regression(x, y, 0.1, 1.0, true, 0.1, 10, 1e-6, start);
    EXPECT_TRUE(std::isnan(with.intercept));
    EXPECT_TRUE(same(with.theta[0], 1.0));
    EXPECT_TRUE(same(with.theta[1], -2.0));
    EXPECT_TRUE(same(with.relative_change, 0.0));
    EXPECT_TRUE(with.converged);
    SparseHuberFit without =
        zvk::sparse_huber_regression(x, y, 0.1, 1.0, false, 0.1, 10, 1e-6, start);
    EXPECT_TRUE(same(without.intercept, 0.0));
    EXPECT_TRUE(without.converged);
    // A change equal to tol does not stop the loop.
    SparseHuberFit at_tol = zvk::sparse_huber_regression(x, y, 0.1, 1.0, false, 0.1, 10, 0.0, start);
    EXPECT_FALSE(at_tol.converged);
    EXPECT_TRUE(same(at_tol.relative_change, 0.0));
}

TEST(SparseHuber, NanLambdaZeroesEveryCoefficient) {
    Problem pr = make_problem(15, 4, 2);
    Vector start = vec({1.0, -1.0, 0.5, 3.0});
    // A NaN lambda makes the threshold NaN, so every coefficient becomes +0. The intercept step
    // carries no penalty and stays finite.
    SparseHuberFit fit = zvk::sparse_huber_regression(pr.x, pr.y, nan_value, 0.0, true,
                                                      safe_alpha(pr.x), 3, 0.0, start);
    for (double v : fit.theta) EXPECT_TRUE(same(v, 0.0)) << v;
    EXPECT_TRUE(std::isfinite(fit.intercept));
}

TEST(SparseHuber, NanResponseZeroesCoefficients) {
    Problem pr = make_problem(10, 3, 4);
    // The NaN response makes the starting mean NaN, and so every residual and gradient. Soft
    // thresholding maps those to 0, and the second step changes nothing, so it converges.
    pr.y[4] = nan_value;
    SparseHuberFit fit = zvk::sparse_huber_regression(pr.x, pr.y, 0.01, 0.0, true,
                                                      safe_alpha(pr.x), 50, 1e-8, vec({1, 2, 3}));
    for (double v : fit.theta) EXPECT_TRUE(same(v, 0.0)) << v;
    EXPECT_TRUE(std::isnan(fit.intercept));
    EXPECT_TRUE(fit.converged);  // stops by the second iteration
}

class ZeroLambda : public ::testing::TestWithParam<double> {};

TEST_P(ZeroLambda, PlainGradientSteps) {
    const double rho = GetParam();
    Problem pr = make_problem(40, 5, 8);
    const double alpha = safe_alpha(pr.x);
    // A zero lambda makes the threshold 0, so each step is a plain gradient step with nothing
    // shrunk.
    SparseHuberFit fit =
        zvk::sparse_huber_regression(pr.x, pr.y, 0.0, rho, true, alpha, 25, 0.0, Vector(5));
    expect_matches(fit, reference_fit(pr.x, pr.y, 0.0, rho, true, alpha, 25,
                                      std::vector<double>(5, 0.0)),
                   1e-12);
    // With no shrinkage no coefficient lands exactly on zero.
    for (double v : fit.theta) EXPECT_NE(v, 0.0);
}

// Huber with outliers clipped, squared loss, negative and NaN rho (squared as well).
INSTANTIATE_TEST_SUITE_P(SparseHuber, ZeroLambda, ::testing::Values(1.0, 0.0, -1.0, nan_value));

struct OptimalityCase {
    double rho, lambda;
};

void PrintTo(const OptimalityCase& c, std::ostream* os) {
    *os << "rho=" << c.rho << " lambda=" << c.lambda;
}

class Optimality : public ::testing::TestWithParam<OptimalityCase> {};

// At convergence the coefficients satisfy the first-order conditions of
// sum_i l(y_i - b - x_i theta) + n lambda |theta|_1.
TEST_P(Optimality, ConvergedFitSatisfiesKkt) {
    // Runs to a tight tolerance and then checks the first-order conditions directly rather than
    // against the reference.
    const double rho = GetParam().rho, lambda = GetParam().lambda;
    const std::size_t n = 80, p = 6;
    Problem pr = make_problem(n, p, 21);
    SparseHuberFit fit = zvk::sparse_huber_regression(pr.x, pr.y, lambda, rho, true,
                                                      safe_alpha(pr.x), 200000, 1e-13, Vector(p));
    ASSERT_TRUE(fit.converged);
    std::vector<double> psi(n);
    double intercept_grad = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double r = pr.y[i] - fit.intercept;
        for (std::size_t k = 0; k < p; ++k) r -= pr.x(i, k) * fit.theta[k];
        // Uses the same psi convention as the solver: clip only for rho > 0.
        psi[i] = rho > 0.0 ? std::clamp(r, -rho, rho) : r;
        intercept_grad += psi[i];
    }
    // n lambda bounds each column gradient: 80 × 0.05 = 4 for the Huber case and 80 × 0.5 = 40 for
    // the squared case.
    const double bound = static_cast<double>(n) * lambda;
    // The unpenalised intercept must make the psi residuals sum to about zero.
    EXPECT_NEAR(intercept_grad, 0.0, 1e-6 * bound);
    std::size_t zeros = 0;
    for (std::size_t k = 0; k < p; ++k) {
        double g = 0.0;
        for (std::size_t i = 0; i < n; ++i) g += pr.x(i, k) * psi[i];
        // A zero coefficient needs |X_k' psi| <= n lambda. A nonzero one needs X_k' psi = n lambda
        // sign(theta_k).
        if (fit.theta[k] == 0.0) {
            ++zeros;
            EXPECT_LE(std::abs(g), bound * (1.0 + 1e-6)) << "k=" << k;
        } else {
            EXPECT_NEAR(g, std::copysign(bound, fit.theta[k]), 1e-6 * bound) << "k=" << k;
        }
    }
    // The data have null odd columns and nonzero even columns (1, 0, 3, 0, 5, 0), so the fit
    // should zero some columns but not all.
    EXPECT_GT(zeros, 0u);      // the penalty selects
    EXPECT_LT(zeros, p);       // but keeps the strong effects
}

// The squared loss feels the outliers and needs a larger penalty to drop the null effects.
INSTANTIATE_TEST_SUITE_P(SparseHuber, Optimality,
                         ::testing::Values(OptimalityCase{1.0, 0.05}, OptimalityCase{0.0, 0.5}));

}  // namespace
