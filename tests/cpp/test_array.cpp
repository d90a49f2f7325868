// Owned arrays, the broadcasting rule and the BLAS/LAPACK layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "solver/array.hpp"
#include "solver/linalg.hpp"
#include "support.hpp"

namespace {

using zvk::EigenDriver;
using zvk::Matrix;
using zvk::Vector;
using namespace zvk::test_support;

// Each entry is drawn uniformly from [-1, 1) in storage order through data(), so a given seed
// always yields the same matrix and every case below is reproducible.
Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    Matrix m(rows, cols);
    for (std::size_t q = 0; q < m.size(); ++q) m.data()[q] = dist(gen);
    return m;
}

// Adding A to its transpose makes s(i, j) and s(j, i) the same sum in either order, so the result
// is exactly symmetric, with entries in (-2, 2).
Matrix random_symmetric(std::size_t p, std::uint64_t seed) {
    Matrix a = random_matrix(p, p, seed);
    Matrix s(p, p);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) s(i, j) = a(i, j) + a(j, i);
    return s;
}

// ---- broadcasting and allocation ---------------------------------------------------------

struct BroadcastCase {
    // The two operand lengths and the common length that broadcast_length must return for them.
    std::size_t a, b, expected;
};

// GoogleTest uses this to name a parameter in failure output, for example "1 with 4 -> 4".
void PrintTo(const BroadcastCase& c, std::ostream* os) {
    *os << c.a << " with " << c.b << " -> " << c.expected;
}

class BroadcastOk : public ::testing::TestWithParam<BroadcastCase> {};

TEST_P(BroadcastOk, GivesCommonLength) {
    const auto& c = GetParam();
    EXPECT_EQ(zvk::broadcast_length(c.a, c.b), c.expected);
}

// Equal lengths keep their value, and a length of 1 stretches to the other length. That includes
// 0, so {0, 1} and {1, 0} both give 0 rather than 1.
INSTANTIATE_TEST_SUITE_P(Array, BroadcastOk,
                         ::testing::Values(BroadcastCase{3, 3, 3}, BroadcastCase{1, 4, 4},
                                           BroadcastCase{4, 1, 4}, BroadcastCase{1, 1, 1},
                                           BroadcastCase{0, 0, 0}, BroadcastCase{0, 1, 0},
                                           BroadcastCase{1, 0, 0}));

class BroadcastFails : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(BroadcastFails, NamesIncompatibleShapes) {
    // Each pair has two different lengths, neither of them 1, so neither side can stretch to the
    // other.
    auto [a, b] = GetParam();
    std::string msg = failure_of([&] { zvk::broadcast_length(a, b); });
    // The message must name the failure and show each length in brackets, as "[2]" and "[3]" for
    // the first pair.
    EXPECT_NE(msg.find("incompatible shapes"), std::string::npos) << msg;
    // Both shapes are named.
    for (std::size_t len : {a, b}) {
        std::ostringstream shape;
        shape << '[' << len << ']';
        EXPECT_NE(msg.find(shape.str()), std::string::npos) << msg;
    }
}

// {0, 2} and {3, 0} check that an empty operand is not treated like a length-1 operand.
INSTANTIATE_TEST_SUITE_P(Array, BroadcastFails,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{2, 3},
                                           std::pair<std::size_t, std::size_t>{0, 2},
                                           std::pair<std::size_t, std::size_t>{3, 0}));

TEST(Array, CapacityOverflowIsFatal) {
    // (SIZE_MAX / 2 + 1) * 2 wraps past SIZE_MAX, so the element count itself overflows.
    EXPECT_EQ(failure_of([] { Matrix m(SIZE_MAX / 2 + 1, 2); }), "capacity overflow");
    // The element count fits, its size in bytes does not.
    EXPECT_EQ(failure_of([] { Matrix m(SIZE_MAX / 16, 4); }), "capacity overflow");
    // SIZE_MAX / 4 elements fit in size_t, but at 8 bytes per double the byte count does not.
    EXPECT_EQ(failure_of([] { Vector v(SIZE_MAX / 4); }), "capacity overflow");
}

TEST(Array, ProductShapeMismatchIsFatal) {
    // A is 3 x 2, so multiply needs a vector of length 2 and gets 3, and multiply_transposed needs
    // length 3 and gets 2.
    Matrix a(3, 2);
    Vector x(3);
    std::string msg = failure_of([&] { zvk::multiply(a, x); });
    EXPECT_NE(msg.find("incompatible shapes"), std::string::npos) << msg;
    Vector y(2);
    msg = failure_of([&] { zvk::multiply_transposed(a, y); });
    EXPECT_NE(msg.find("incompatible shapes"), std::string::npos) << msg;
}

// ---- products ------------------------------------------------------------------------------

TEST(Linalg, EmptyInnerDimensionGivesZeros) {
    // With an inner dimension of 0, outputs prefilled with 7 and with NaN must both come back as
    // exact zeros. This shows the products overwrite their output instead of adding to it.
    Matrix a(3, 0);
    Vector x;
    Vector y(3);
    for (double& v : y) v = 7.0;
    zvk::multiply_into(a, x, y);
    for (double v : y) EXPECT_EQ(v, 0.0);

    Matrix b(0, 4);
    Vector yt(4);
    for (double& v : yt) v = nan_value;
    zvk::multiply_transposed_into(b, x, yt);
    for (double v : yt) EXPECT_EQ(v, 0.0);

    std::vector<double> c(6, nan_value);
    // With k = 0, A and B are never read, so null pointers are passed. All six entries of the 2 x
    // 3 C with ldc 3 must be zeroed.
    zvk::gemm(false, false, 2, 3, 0, nullptr, 1, nullptr, 3, c.data(), 3);
    for (double v : c) EXPECT_EQ(v, 0.0);
}

struct GemmCase {
    std::size_t m, n, k;
    bool ta, tb;
    // When pad is nonzero, every stored row is wider than its logical width.
    std::size_t pad;  // extra entries per stored row (leading dimension beyond the width)
};

void PrintTo(const GemmCase& c, std::ostream* os) {
    *os << c.m << "x" << c.n << "x" << c.k << (c.ta ? " A^T" : "") << (c.tb ? " B^T" : "")
        << " pad " << c.pad;
}

class GemmMatchesNaive : public ::testing::TestWithParam<GemmCase> {};

TEST_P(GemmMatchesNaive, BothPaths) {
    const auto& c = GetParam();
    // Stored shapes: A is m x k (or k x m when transposed), B is k x n (or n x k).
    std::size_t a_rows = c.ta ? c.k : c.m, a_cols = c.ta ? c.m : c.k;
    std::size_t b_rows = c.tb ? c.n : c.k, b_cols = c.tb ? c.k : c.n;
    // The leading dimensions are the stored widths including padding. The output is prefilled with
    // 123 so that any write into C's padding shows up.
    std::size_t lda = a_cols + c.pad, ldb = b_cols + c.pad, ldc = c.n + c.pad;
    Matrix a = random_matrix(a_rows, lda, 11 + c.m);
    Matrix b = random_matrix(b_rows, ldb, 23 + c.n);
    std::vector<double> out(c.m * ldc, 123.0);
    zvk::gemm(c.ta, c.tb, c.m, c.n, c.k, a.data(), lda, b.data(), ldb, out.data(), ldc);
    for (std::size_t i = 0; i < c.m; ++i) {
        for (std::size_t j = 0; j < c.n; ++j) {
            // The reference is summed in long double. The tolerance scales with the sum of
            // absolute products, so cancellation in the sum cannot fail the check. The 1e-300
            // floor covers a magnitude of zero.
            long double sum = 0.0L, mag = 0.0L;
            for (std::size_t q = 0; q < c.k; ++q) {
                double av = c.ta ? a(q, i) : a(i, q);
                double bv = c.tb ? b(j, q) : b(q, j);
                sum += static_cast<long double>(av) * bv;
                mag += std::abs(static_cast<long double>(av) * bv);
            }
            EXPECT_NEAR(out[i * ldc + j], static_cast<double>(sum),
                        1e-14 * static_cast<double>(mag) + 1e-300)
                << "i=" << i << " j=" << j;
        }
        // Padding of C is left alone.
        for (std::size_t j = c.n; j < ldc; ++j) EXPECT_EQ(out[i * ldc + j], 123.0);
    }
}

// The cases cover all four transpose combinations, with and without padding, and sizes from 2 up
// to 50.
INSTANTIATE_TEST_SUITE_P(
    Linalg, GemmMatchesNaive,
    ::testing::Values(GemmCase{3, 4, 5, false, false, 0}, GemmCase{7, 7, 7, true, false, 0},
                      GemmCase{5, 2, 6, false, true, 2}, GemmCase{6, 6, 3, true, true, 1},
                      GemmCase{8, 3, 2, false, false, 0}, GemmCase{20, 30, 10, true, false, 3},
                      GemmCase{9, 40, 25, false, true, 0}, GemmCase{30, 30, 50, true, true, 2}));

TEST(Linalg, GemvMatchesNaive) {
    Matrix a = random_matrix(9, 5, 3);
    Vector x(5), z(9);
    // x runs -0.6, -0.35, -0.1, 0.15, 0.4.
    for (std::size_t k = 0; k < 5; ++k) x[k] = 0.25 * static_cast<double>(k) - 0.6;
    for (std::size_t i = 0; i < 9; ++i) z[i] = std::sin(static_cast<double>(i));
    Vector y = zvk::multiply(a, x);
    Vector yt = zvk::multiply_transposed(a, z);
    for (std::size_t i = 0; i < 9; ++i) {
        double s = 0.0;
        for (std::size_t k = 0; k < 5; ++k) s += a(i, k) * x[k];
        EXPECT_NEAR(y[i], s, 1e-14);
    }
    for (std::size_t k = 0; k < 5; ++k) {
        double s = 0.0;
        for (std::size_t i = 0; i < 9; ++i) s += a(i, k) * z[i];
        EXPECT_NEAR(yt[k], s, 1e-14);
    }
}

// ---- symmetric eigen-decomposition ---------------------------------------------------------

struct Decomposition {
    Vector values;
    // Each row holds one eigenvector, in the order of values.
    Matrix vectors_t;
};

Decomposition decompose(const Matrix& s, EigenDriver driver) {
    zvk::SymmetricEigen eigen(s.rows(), driver);
    Decomposition d;
    // A failed decomposition is recorded here, but d is still returned, so the caller's checks run
    // on whatever it holds.
    EXPECT_TRUE(eigen.compute(s, d.values, d.vectors_t));
    return d;
}

// V diag(f(w)) V^T with V's columns the rows of vectors_t.
template <class F>
Matrix recompose(const Decomposition& d, F f) {
    // Sums are taken in long double so that the reference adds little rounding of its own.
    std::size_t p = d.values.size();
    Matrix out(p, p);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            long double sum = 0.0L;
            for (std::size_t q = 0; q < p; ++q)
                sum += static_cast<long double>(d.vectors_t(q, i)) * f(d.values[q]) *
                       d.vectors_t(q, j);
            out(i, j) = static_cast<double>(sum);
        }
    return out;
}

class EigenDrivers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EigenDrivers, ReconstructAndAgree) {
    const std::size_t p = GetParam();
    Matrix s = random_symmetric(p, 100 + p);
    // The tolerances scale with the largest entry and, for reconstruction, with p.
    const double scale = max_abs(s);
    std::vector<Decomposition> all;
    for (EigenDriver driver : {EigenDriver::dsyev, EigenDriver::dsyevd, EigenDriver::dsyevr}) {
        Decomposition d = decompose(s, driver);
        Matrix back = recompose(d, [](double w) { return w; });
        for (std::size_t q = 0; q < s.size(); ++q)
            EXPECT_NEAR(back.data()[q], s.data()[q], 1e-12 * scale * static_cast<double>(p));
        // Rows of vectors_t must be orthonormal: each dot product is 1 for a row with itself and 0
        // for two different rows.
        for (std::size_t a = 0; a < p; ++a)
            for (std::size_t b = 0; b < p; ++b) {
                double dot = 0.0;
                for (std::size_t i = 0; i < p; ++i) dot += d.vectors_t(a, i) * d.vectors_t(b, i);
                EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12 * static_cast<double>(p));
            }
        all.push_back(std::move(d));
    }
    // Eigenvalues are compared after sorting, so the check does not depend on the order each
    // driver returns them in.
    auto sorted = [](const Vector& v) {
        std::vector<double> out(v.begin(), v.end());
        std::sort(out.begin(), out.end());
        return out;
    };
    // The positive-part projection does not depend on the signs or basis each driver picks for
    // eigenvectors. Its outputs can therefore be compared entry by entry across drivers, while the
    // eigenvectors themselves cannot.
    auto positive = [](double w) { return w > 0.0 ? w : 0.0; };
    std::vector<double> w0 = sorted(all[0].values);
    Matrix proj0 = recompose(all[0], positive);
    for (std::size_t k = 1; k < all.size(); ++k) {
        std::vector<double> wk = sorted(all[k].values);
        for (std::size_t q = 0; q < p; ++q) EXPECT_NEAR(wk[q], w0[q], 1e-10 * scale);
        Matrix projk = recompose(all[k], positive);
        for (std::size_t q = 0; q < proj0.size(); ++q)
            EXPECT_NEAR(projk.data()[q], proj0.data()[q], 1e-10 * scale);
    }
}

// p = 1 is the smallest non-empty case, and 40 exercises a larger decomposition.
INSTANTIATE_TEST_SUITE_P(Linalg, EigenDrivers, ::testing::Values(1, 2, 6, 40));

TEST(Linalg, EigenRepeatedEigenvaluesProjectAlike) {
    // diag(2, 2, -1, -1) rotated: the eigenvectors of a repeated eigenvalue are not unique,
    // the projection onto the positive part is.
    const std::size_t p = 4;
    Matrix q = Matrix::identity(p);
    const double c = std::cos(0.3), s = std::sin(0.3);
    // A rotation by 0.3 radians in the plane of axes 0 and 2 mixes an eigenvalue of 2 with one of
    // -1.
    q(0, 0) = c, q(0, 2) = -s, q(2, 0) = s, q(2, 2) = c;
    const double w[p] = {2.0, 2.0, -1.0, -1.0};
    Matrix m(p, p);
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < p; ++k) sum += q(i, k) * w[k] * q(j, k);
            m(i, j) = sum;
        }
    // The lower triangle is copied from the upper, so m is exactly symmetric despite rounding in
    // the products.
    for (std::size_t i = 0; i < p; ++i)
        for (std::size_t j = 0; j < i; ++j) m(i, j) = m(j, i);
    for (EigenDriver driver : {EigenDriver::dsyev, EigenDriver::dsyevd, EigenDriver::dsyevr}) {
        Decomposition d = decompose(m, driver);
        Matrix proj = recompose(d, [](double v) { return v > 0.0 ? v : 0.0; });
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < p; ++j) {
                double expected = 0.0;
                for (std::size_t k = 0; k < p; ++k)
                    expected += q(i, k) * std::max(w[k], 0.0) * q(j, k);
                EXPECT_NEAR(proj(i, j), expected, 1e-13);
            }
    }
}

TEST(Linalg, EigenRefusesWrongShape) {
    zvk::SymmetricEigen eigen(3);
    Vector values;
    Matrix vectors;
    // A 2 x 2 input to a decomposer built for size 3 is refused, and so is a decomposer of size 0.
    EXPECT_FALSE(eigen.compute(Matrix(2, 2), values, vectors));
    zvk::SymmetricEigen empty(0);
    EXPECT_FALSE(empty.compute(Matrix(0, 0), values, vectors));
}

// ---- singular values and norm --------------------------------------------------------------

TEST(Linalg, SingularValuesDescending) {
    Matrix d(3, 3);
    // The singular values of a diagonal matrix are the absolute values of its diagonal in
    // descending order, so -3 becomes the first value, 3.
    d(0, 0) = 1.0, d(1, 1) = -3.0, d(2, 2) = 2.0;
    Vector values;
    ASSERT_TRUE(zvk::singular_values(d, values));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_NEAR(values[0], 3.0, 1e-15);
    EXPECT_NEAR(values[1], 2.0, 1e-15);
    EXPECT_NEAR(values[2], 1.0, 1e-15);

    // A wide and a tall random matrix: min(rows, cols) values, descending, and
    // sum of squares = squared Frobenius norm; the largest is sqrt of the top eigenvalue of A^T A.
    for (auto [rows, cols] : {std::pair<std::size_t, std::size_t>{12, 5}, {4, 9}}) {
        // The seeds are 12 * 31 + 5 = 377 and 4 * 31 + 9 = 133.
        Matrix a = random_matrix(rows, cols, rows * 31 + cols);
        Matrix copy = a;
        // The copy is passed in, so the checks below still have the untouched a.
        ASSERT_TRUE(zvk::singular_values(copy, values));
        ASSERT_EQ(values.size(), std::min(rows, cols));
        double squares = 0.0, fro = 0.0;
        for (std::size_t k = 0; k < values.size(); ++k) {
            if (k > 0) {
                EXPECT_GE(values[k - 1], values[k]);
            }
            EXPECT_GE(values[k], 0.0);
            squares += values[k] * values[k];
        }
        for (std::size_t q = 0; q < a.size(); ++q) fro += a.data()[q] * a.data()[q];
        EXPECT_NEAR(squares, fro, 1e-12 * fro);
        // A^T A is cols x cols, and its lower triangle is then mirrored from the upper, making it
        // exactly symmetric for the eigen-decomposition.
        Matrix ata(cols, cols);
        for (std::size_t i = 0; i < cols; ++i)
            for (std::size_t j = 0; j < cols; ++j) {
                double sum = 0.0;
                for (std::size_t r = 0; r < rows; ++r) sum += a(r, i) * a(r, j);
                ata(i, j) = sum;
            }
        for (std::size_t i = 0; i < cols; ++i)
            for (std::size_t j = 0; j < i; ++j) ata(i, j) = ata(j, i);
        Decomposition d = decompose(ata, EigenDriver::dsyev);
        double top = *std::max_element(d.values.begin(), d.values.end());
        // The largest singular value equals the square root of the largest eigenvalue of A^T A.
        EXPECT_NEAR(values[0], std::sqrt(top), 1e-12 * values[0]);
    }
}

TEST(Linalg, SingularValuesOfEmptyMatrixFail) {
    Vector values;
    Matrix no_rows(0, 3), no_cols(3, 0), nothing;
    // Any empty dimension makes singular_values report failure. In contrast, frobenius_norm
    // accepts an empty matrix.
    EXPECT_FALSE(zvk::singular_values(no_rows, values));
    EXPECT_FALSE(zvk::singular_values(no_cols, values));
    EXPECT_FALSE(zvk::singular_values(nothing, values));
}

TEST(Linalg, FrobeniusNorm) {
    Matrix a = random_matrix(7, 3, 5);
    // norm starts at -1, so a call that never writes it cannot pass for a correct result.
    double norm = -1.0, ref = 0.0;
    for (std::size_t q = 0; q < a.size(); ++q) ref += a.data()[q] * a.data()[q];
    ASSERT_TRUE(zvk::frobenius_norm(a, norm));
    EXPECT_NEAR(norm, std::sqrt(ref), 1e-15 * std::sqrt(ref) * 4);

    // Scaled so that squaring would overflow: the norm does not.
    Matrix big(2, 2);
    // Squaring 3e200 would exceed the largest double, about 1.8e308. The expected norm follows the
    // 3-4-5 triangle: 5e200. The tolerance of 1e186 is a relative error of 2e-14.
    big(0, 0) = 3e200, big(1, 1) = 4e200;
    ASSERT_TRUE(zvk::frobenius_norm(big, norm));
    EXPECT_NEAR(norm, 5e200, 1e186);

    // A 0 x 4 matrix succeeds with norm 0.
    Matrix empty(0, 4);
    ASSERT_TRUE(zvk::frobenius_norm(empty, norm));
    EXPECT_EQ(norm, 0.0);
}

}  // namespace
