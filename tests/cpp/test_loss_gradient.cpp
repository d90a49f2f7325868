// Gradient of the column-wise regression losses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "solver/loss_gradient.hpp"
#include "solver/solver.hpp"
#include "support.hpp"

namespace {

using zvk::Matrix;
using zvk::Vector;
using namespace zvk::test_support;

// The three inputs of a gradient call, held together so that tests can copy them and change one
// part.
struct Inputs {
    Matrix data;
    Vector variances;
    Matrix precision;
};

// Centred-looking data, positive variances and a dense precision with a random diagonal.
Inputs make_inputs(std::size_t n, std::size_t p, std::uint64_t seed) {
    // Seeded, so each call with the same n, p and seed gives identical inputs.
    std::mt19937_64 gen(seed);
    // Shapes: data n x p, one variance per column, precision p x p.
    Inputs in{Matrix(n, p), Vector(p), Matrix(p, p)};
    for (std::size_t q = 0; q < in.data.size(); ++q) in.data.data()[q] = gauss(gen);
    // Variances are at least 0.5, so no column is scaled to zero by accident.
    for (std::size_t j = 0; j < p; ++j) in.variances[j] = 0.5 + std::abs(gauss(gen));
    for (std::size_t q = 0; q < in.precision.size(); ++q)
        in.precision.data()[q] = 0.4 * gauss(gen);
    return in;
}

// The clipped derivative of the Huber loss: with rho 1, psi(2.5) = 1 and psi(-0.3) = -0.3. Zero,
// negative or NaN rho leaves v unchanged, which is the squared loss.
double psi(double v, double rho) { return rho > 0.0 ? std::clamp(v, -rho, rho) : v; }

// The Huber loss, linear beyond rho and continuous there. With rho 1, v = 3 gives 3 - 0.5 = 2.5,
// and v = 1 gives 0.5 by either branch.
double loss(double v, double rho) {
    if (rho > 0.0 && std::abs(v) > rho) return rho * std::abs(v) - rho * rho / 2.0;
    return v * v / 2.0;
}

// Residual of column j's regression at entry i, in long double.
long double residual(const Inputs& in, std::size_t i, std::size_t j) {
    // Sums in long double and skips k == j, so precision entry (j, j) never enters column j's
    // residual.
    long double fit = 0.0L;
    for (std::size_t k = 0; k < in.data.cols(); ++k)
        if (k != j) fit += static_cast<long double>(in.data(i, k)) * in.precision(k, j);
    return in.data(i, j) + fit * in.variances[j];
}

// Plain reference: G[k][j] = s_j * sum_i X_ik psi(r_ij), k != j.
Matrix reference_gradient(const Inputs& in, double rho) {
    // Entry (k, j) is the derivative of total_loss with respect to precision entry (k, j):
    // psi(r_ij) * X_ik * s_j, summed over i. The finite-difference check relies on this.
    const std::size_t n = in.data.rows(), p = in.data.cols();
    Matrix g(p, p);
    for (std::size_t j = 0; j < p; ++j) {
        // The clipped residuals of column j are computed once and reused for every k.
        std::vector<double> ps(n);
        for (std::size_t i = 0; i < n; ++i)
            ps[i] = psi(static_cast<double>(residual(in, i, j)), rho);
        for (std::size_t k = 0; k < p; ++k) {
            // The diagonal stays at the zero that Matrix(p, p) is expected to start with.
            if (k == j) continue;
            long double sum = 0.0L;
            for (std::size_t i = 0; i < n; ++i) sum += static_cast<long double>(in.data(i, k)) * ps[i];
            g(k, j) = static_cast<double>(sum * in.variances[j]);
        }
    }
    return g;
}

// sum_j sum_i l(r_ij)
long double total_loss(const Inputs& in, double rho) {
    // Sums every residual's loss over all columns, in long double, so that the central difference
    // of two close totals keeps enough digits.
    long double sum = 0.0L;
    for (std::size_t j = 0; j < in.data.cols(); ++j)
        for (std::size_t i = 0; i < in.data.rows(); ++i)
            sum += loss(static_cast<double>(residual(in, i, j)), rho);
    return sum;
}

// Shapes must match exactly. Values may differ by rel times the largest magnitude of expected.
void expect_close(const Matrix& got, const Matrix& expected, double rel) {
    ASSERT_EQ(got.rows(), expected.rows());
    ASSERT_EQ(got.cols(), expected.cols());
    const double tol = rel * max_abs(expected);
    for (std::size_t q = 0; q < got.size(); ++q)
        EXPECT_NEAR(got.data()[q], expected.data()[q], tol) << "entry " << q;
}

// Both forms of the gradient, as one signature.
using GradientFn = Matrix (*)(const Matrix&, const Vector&, const Matrix&, double);
// Lets each property test run once for each of the two forms.
const GradientFn forms[] = {&zvk::loss_gradient, &zvk::loss_gradient_by_column};

// rho chosen so that, on these inputs, part of the residuals are clipped.
constexpr double clipping_rho = 1.0;

// Data shape and Huber threshold for one value-check case.
struct Shape {
    std::size_t n, p;
    double rho;
};

void PrintTo(const Shape& c, std::ostream* os) { *os << c.n << "x" << c.p << " rho=" << c.rho; }

class GradientValues : public ::testing::TestWithParam<Shape> {};

TEST_P(GradientValues, FormsAgreeWithReference) {
    const auto& c = GetParam();
    // Seed 17n + p, e.g. 686 for 40x6, so every shape gets its own data.
    Inputs in = make_inputs(c.n, c.p, 17 * c.n + c.p);
    if (c.rho > 0.0) {
        // Make sure the Huber case really clips some residuals and keeps others.
        std::size_t clipped = 0, total = 0;
        // Counts residuals beyond rho over all entries. Both gtest checks below require a mix of
        // clipped and unclipped residuals.
        for (std::size_t j = 0; j < c.p; ++j)
            for (std::size_t i = 0; i < c.n; ++i, ++total)
                clipped += std::abs(static_cast<double>(residual(in, i, j))) > c.rho;
        ASSERT_GT(clipped, 0u);
        ASSERT_LT(clipped, total);
    }
    Matrix expected = reference_gradient(in, c.rho);
    Matrix vectorised = zvk::loss_gradient(in.data, in.variances, in.precision, c.rho);
    Matrix by_column = zvk::loss_gradient_by_column(in.data, in.variances, in.precision, c.rho);
    // Each form is compared with the long-double reference and with the other form.
    expect_close(vectorised, expected, 1e-12);
    expect_close(by_column, expected, 1e-12);
    expect_close(vectorised, by_column, 1e-12);

    // Central differences of the total loss in every off-diagonal entry.
    const double g_scale = max_abs(expected);
    // Every off-diagonal entry is nudged by ±h. The central difference (up - down)/(2h) must match
    // the gradient entry.
    for (std::size_t k = 0; k < c.p; ++k)
        for (std::size_t j = 0; j < c.p; ++j) {
            if (k == j) continue;
            const double h = 1e-6;
            const double w = in.precision(k, j);
            in.precision(k, j) = w + h;
            long double up = total_loss(in, c.rho);
            in.precision(k, j) = w - h;
            long double down = total_loss(in, c.rho);
            // Restores the entry before the next one is nudged, so each difference moves a single
            // entry.
            in.precision(k, j) = w;
            const double fd = static_cast<double>((up - down) / (2.0L * h));
            // Absolute tolerance 1e-6 times the largest gradient magnitude. The Huber loss has a
            // kink in its second derivative at ±rho.
            EXPECT_NEAR(vectorised(k, j), fd, 1e-6 * g_scale) << k << "," << j;
        }
}

// rho 0, -1 and NaN all take the unclipped path of psi. The clipping check is skipped for them,
// since rho > 0.0 is false.
INSTANTIATE_TEST_SUITE_P(Gradient, GradientValues,
                         ::testing::Values(Shape{40, 6, clipping_rho}, Shape{40, 6, 0.0},
                                           Shape{25, 12, clipping_rho}, Shape{25, 12, -1.0},
                                           Shape{5, 3, clipping_rho}, Shape{5, 3, nan_value},
                                           Shape{30, 2, clipping_rho}, Shape{30, 2, 0.0}));

// Diagonal entries must come out as positive zero, for both forms. Data holding a NaN is included.
TEST(Gradient, DiagonalIsPositiveZero) {
    for (double rho : {clipping_rho, 0.0}) {
        Inputs in = make_inputs(20, 5, 3);
        Inputs with_nan = in;
        with_nan.data(4, 2) = nan_value;  // takes the column-by-column route
        for (GradientFn f : forms)
            for (const Inputs* x : {&in, &with_nan}) {
                Matrix g = f(x->data, x->variances, x->precision, rho);
                // same() with 0.0 rejects a NaN, and the test name asks for positive zero.
                for (std::size_t j = 0; j < 5; ++j) EXPECT_TRUE(same(g(j, j), 0.0)) << j;
            }
    }
}

// The diagonal is set to NaN, ±infinity and 1e300. Any use of it would change the result, yet the
// output must stay identical to the base.
TEST(Gradient, PrecisionDiagonalNeverMatters) {
    Inputs in = make_inputs(20, 5, 4);
    for (double rho : {clipping_rho, 0.0})
        for (GradientFn f : forms) {
            Matrix base = f(in.data, in.variances, in.precision, rho);
            for (double d : {nan_value, inf, -inf, 1e300}) {
                Inputs changed = in;
                for (std::size_t j = 0; j < 5; ++j) changed.precision(j, j) = d;
                EXPECT_TRUE(identical(f(changed.data, changed.variances, changed.precision, rho),
                                      base))
                    << d;
            }
        }
}

// Column j of the gradient uses only precision column j and variance j.
TEST(Gradient, ColumnDependsOnlyOnItsOwnColumn) {
    const std::size_t p = 9;
    Inputs in = make_inputs(30, p, 5);
    const std::size_t j = 3;
    for (double rho : {clipping_rho, 0.0})
        for (GradientFn f : forms) {
            Matrix base = f(in.data, in.variances, in.precision, rho);
            Inputs changed = in;
            for (std::size_t i = 0; i < p; ++i)
                for (std::size_t k = 0; k < p; ++k)
                    if (k != j) changed.precision(i, k) += 0.5 + static_cast<double>(i);
            for (std::size_t k = 0; k < p; ++k)
                if (k != j) changed.variances[k] *= 3.0;
            Matrix g = f(changed.data, changed.variances, changed.precision, rho);
            // Column 3 must agree to 1e-13 relative to the largest base entry.
            for (std::size_t i = 0; i < p; ++i)
                EXPECT_NEAR(g(i, j), base(i, j), 1e-13 * max_abs(base)) << i;
            // ... and the other columns did change.
            EXPECT_NE(g(j == 0 ? 1 : 0, (j + 1) % p), base(j == 0 ? 1 : 0, (j + 1) % p));
        }
}

// Data holding infinity and NaN must give bit-identical results from both forms. Identical
// non-finite entries must then come out the same.
TEST(Gradient, NonFiniteDataEqualsColumnForm) {
    Inputs in = make_inputs(15, 4, 6);
    in.data(3, 1) = inf;
    in.data(7, 2) = nan_value;
    in.precision(0, 3) = 0.0;  // inf * 0 inside a product
    for (double rho : {clipping_rho, 0.0}) {
        Matrix a = zvk::loss_gradient(in.data, in.variances, in.precision, rho);
        Matrix b = zvk::loss_gradient_by_column(in.data, in.variances, in.precision, rho);
        EXPECT_TRUE(identical(a, b));
    }
    // An infinity alone: in the all-columns product it would meet the zero diagonal of the
    // weights (inf * 0 = NaN), which the column-by-column form never computes.
    Inputs only_inf = make_inputs(10, 3, 7);
    only_inf.data(2, 0) = inf;
    for (double rho : {clipping_rho, 0.0}) {
        Matrix a = zvk::loss_gradient(only_inf.data, only_inf.variances, only_inf.precision, rho);
        Matrix b =
            zvk::loss_gradient_by_column(only_inf.data, only_inf.variances, only_inf.precision, rho);
        EXPECT_TRUE(identical(a, b));
    }
}

// Every gradient entry of a column is multiplied by s_j, so a zero variance zeroes that column.
// EXPECT_EQ also accepts -0.0 there.
TEST(Gradient, ZeroVarianceGivesZeroColumn) {
    Inputs in = make_inputs(12, 4, 8);
    in.variances[2] = 0.0;
    for (double rho : {clipping_rho, 0.0})
        for (GradientFn f : forms) {
            Matrix g = f(in.data, in.variances, in.precision, rho);
            for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(g(i, 2), 0.0) << i;
            // Column 1 keeps a nonzero entry, so the zero stays confined to column 2.
            EXPECT_NE(g(0, 1), 0.0);
        }
}

TEST(Gradient, NanInColumnSpreadsOverThatColumn) {
    Inputs in = make_inputs(12, 4, 9);
    // A NaN variance multiplies all of column 1.
    in.variances[1] = nan_value;
    // Precision (3, 2) enters every residual of column 2 through X_i3, so all of column 2 becomes
    // NaN. std::clamp passes a NaN through.
    in.precision(3, 2) = nan_value;
    for (double rho : {clipping_rho, 0.0})
        for (GradientFn f : forms) {
            Matrix g = f(in.data, in.variances, in.precision, rho);
            // Diagonal entries are excluded from the NaN checks. Columns 0 and 3 must stay finite.
            for (std::size_t i = 0; i < 4; ++i) {
                if (i != 1) {
                    EXPECT_TRUE(std::isnan(g(i, 1))) << i;
                }
                if (i != 2) {
                    EXPECT_TRUE(std::isnan(g(i, 2))) << i;
                }
                EXPECT_TRUE(std::isfinite(g(i, 0)));
                EXPECT_TRUE(std::isfinite(g(i, 3)));
            }
        }
}

// A second call with other inputs, reusing the same output matrix and scratch, must equal a fresh
// computation. Nothing from the first call may leak into it.
TEST(Gradient, ScratchIsReusable) {
    Inputs a = make_inputs(20, 5, 10), b = make_inputs(20, 5, 11);
    zvk::GradientScratch scratch;
    Matrix g;
    zvk::loss_gradient_into(a.data, a.variances, a.precision, clipping_rho, g, scratch);
    zvk::loss_gradient_into(b.data, b.variances, b.precision, clipping_rho, g, scratch);
    EXPECT_TRUE(identical(g, zvk::loss_gradient(b.data, b.variances, b.precision, clipping_rho)));
}

// ---- failures --------------------------------------------------------------------------------

struct BadShape {
    // name labels the generated test. Then the data shape, the variance count and the precision
    // shape.
    const char* name;
    std::size_t n, p, variances, prec_rows, prec_cols;
    // The exact message, or its required ending when exact is false.
    std::string expected;
    bool exact;
};

class GradientFailures : public ::testing::TestWithParam<BadShape> {};

TEST_P(GradientFailures, BothForms) {
    const auto& c = GetParam();
    Matrix data(c.n, c.p);
    // Entries 0, 0.1, 0.2, and so on, so the data are not all zero.
    for (std::size_t q = 0; q < data.size(); ++q) data.data()[q] = 0.1 * static_cast<double>(q);
    Vector variances(c.variances);
    Matrix precision(c.prec_rows, c.prec_cols);
    for (GradientFn f : forms) {
        std::string msg = failure_of([&] { f(data, variances, precision, 1.0); });
        if (c.exact) {
            EXPECT_EQ(msg, c.expected);
        } else {
            // A suffix check that cannot throw: the size test runs first, and compare only reads
            // the tail.
            EXPECT_TRUE(msg.size() >= c.expected.size() &&
                        msg.compare(msg.size() - c.expected.size(), std::string::npos,
                                    c.expected) == 0)
                << msg;
        }
    }
}

// The last argument names each generated test after its name field.
INSTANTIATE_TEST_SUITE_P(
    Gradient, GradientFailures,
    ::testing::Values(
        BadShape{"one_column", 5, 1, 1, 1, 1, "unsupported operation", false},
        BadShape{"precision_without_rows", 5, 3, 3, 0, 3, "Index out of bounds", true},
        BadShape{"too_few_variances", 5, 3, 1, 3, 3,
                 "index out of bounds: the len is 1 but the index is 1", true},
        BadShape{"too_few_precision_columns", 5, 3, 3, 3, 2,
                 "index out of bounds: the len is 2 but the index is 2", true},
        BadShape{"precision_rows_not_p", 5, 3, 3, 4, 3, "incompatible shapes", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
