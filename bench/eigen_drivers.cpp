// Times the three symmetric eigen-decomposition drivers of zvk::SymmetricEigen on random
// symmetric matrices and checks that they give the same positive-semidefinite projection
// V diag(max(w, 0)) V^T, the only use the primal-dual iteration makes of the decomposition.
//
// Build:  cmake -S . -B build/bench -DGRAPH_ZVK_BUILD_MODULE=OFF -DGRAPH_ZVK_BUILD_BENCH=ON
//         cmake --build build/bench && build/bench/eigen_drivers [--smoke]
// The linked BLAS/LAPACK should be a sequential build (or be run with OPENBLAS_NUM_THREADS=1).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "solver/linalg.hpp"
#include "solver/solver.hpp"

namespace {

using zvk::EigenDriver;
using zvk::Matrix;
using zvk::Vector;

const char* driver_name(EigenDriver d) {
    switch (d) {
    case EigenDriver::dsyev: return "dsyev";
    case EigenDriver::dsyevd: return "dsyevd";
    case EigenDriver::dsyevr: return "dsyevr";
    }
    return "?";
}

// (A + A^T) / 2 of a matrix with standard normal entries, shifted by `shift` on the diagonal
// so that roughly the requested share of the eigenvalues is negative.
Matrix random_symmetric(std::size_t p, double shift, std::mt19937_64& rng) {
    std::normal_distribution<double> normal(0.0, 1.0);
    Matrix a(p, p);
    for (std::size_t q = 0; q < a.size(); ++q) a.data()[q] = normal(rng);
    Matrix s(p, p);
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) s(i, j) = (a(i, j) + a(j, i)) / 2.0;
        s(i, i) += shift;
    }
    return s;
}

// V diag(max(w, 0)) V^T from the eigenvalues and the rows of V^T.
Matrix projection(const Vector& values, const Matrix& vectors_t) {
    const std::size_t p = values.size();
    Matrix scaled_t(p, p), out(p, p);
    for (std::size_t k = 0; k < p; ++k) {
        const double d = zvk::positive_part(values[k]);
        for (std::size_t i = 0; i < p; ++i) scaled_t(k, i) = vectors_t(k, i) * d;
    }
    zvk::gemm(true, false, p, p, p, scaled_t.data(), p, vectors_t.data(), p, out.data(), p);
    return out;
}

double frobenius(const Matrix& a) {
    double s = 0.0;
    for (std::size_t q = 0; q < a.size(); ++q) s += a.data()[q] * a.data()[q];
    return std::sqrt(s);
}

double relative_difference(const Matrix& a, const Matrix& b) {
    Matrix d(a.rows(), a.cols());
    for (std::size_t q = 0; q < a.size(); ++q) d.data()[q] = a.data()[q] - b.data()[q];
    const double den = frobenius(b);
    return den > 0.0 ? frobenius(d) / den : frobenius(d);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const std::vector<std::size_t> sizes = smoke ? std::vector<std::size_t>{20, 50}
                                                 : std::vector<std::size_t>{50, 200, 500};
    const EigenDriver drivers[] = {EigenDriver::dsyev, EigenDriver::dsyevd, EigenDriver::dsyevr};
    constexpr double limit = 1e-10;
    std::mt19937_64 rng(20240611);
    bool all_agree = true;

    std::printf("SymmetricEigen::compute, median over repeats, random symmetric matrices\n");
    std::printf("(entries (a_ij + a_ji)/2, a_ij ~ N(0,1), diagonal shifted by sqrt(p)/2 so that\n"
                " about a quarter of the eigenvalues is negative)\n\n");
    std::printf("%5s %5s | %12s %12s %12s | %8s %8s | %10s | %11s %11s\n", "p", "reps",
                "dsyev ms", "dsyevd ms", "dsyevr ms", "evd/ev", "evr/ev", "gemm ms",
                "|dP|evd", "|dP|evr");

    for (std::size_t p : sizes) {
        const int reps = smoke ? 3 : (p <= 50 ? 201 : p <= 200 ? 41 : 11);
        // A fresh matrix per repeat (the same set for every driver), so that no driver sees
        // a matrix twice in a row; the decomposition object is made once, as in the solver.
        std::vector<Matrix> inputs;
        const int distinct = std::min(reps, 8);
        for (int r = 0; r < distinct; ++r) {
            inputs.push_back(random_symmetric(p, std::sqrt(static_cast<double>(p)) / 2.0, rng));
        }

        double times[3] = {0, 0, 0};
        std::vector<Matrix> projections[3];
        for (int d = 0; d < 3; ++d) {
            zvk::SymmetricEigen eigen(p, drivers[d]);
            Vector values(p);
            Matrix vectors_t(p, p);
            if (!eigen.compute(inputs[0], values, vectors_t)) {  // warm-up and workspace query
                std::printf("%s failed on p = %zu\n", driver_name(drivers[d]), p);
                return 1;
            }
            std::vector<double> samples;
            for (int r = 0; r < reps; ++r) {
                const Matrix& s = inputs[static_cast<std::size_t>(r % distinct)];
                auto start = std::chrono::steady_clock::now();
                const bool ok = eigen.compute(s, values, vectors_t);
                samples.push_back(seconds_since(start));
                if (!ok) {
                    std::printf("%s failed on p = %zu\n", driver_name(drivers[d]), p);
                    return 1;
                }
            }
            times[d] = median(samples);
            for (const Matrix& s : inputs) {
                eigen.compute(s, values, vectors_t);
                projections[d].push_back(projection(values, vectors_t));
            }
        }

        // The projection's two products, for scale: one p x p x p product.
        std::vector<double> gemm_samples;
        {
            Matrix a = inputs[0], b = inputs[0], c(p, p);
            for (int r = 0; r < reps; ++r) {
                auto start = std::chrono::steady_clock::now();
                zvk::gemm(true, false, p, p, p, a.data(), p, b.data(), p, c.data(), p);
                gemm_samples.push_back(seconds_since(start));
            }
        }

        double worst[3] = {0, 0, 0};
        for (int d = 1; d < 3; ++d) {
            for (std::size_t r = 0; r < inputs.size(); ++r) {
                worst[d] = std::max(worst[d], relative_difference(projections[d][r],
                                                                  projections[0][r]));
            }
            if (!(worst[d] <= limit)) all_agree = false;
        }

        std::printf("%5zu %5d | %12.4f %12.4f %12.4f | %8.2f %8.2f | %10.4f | %11.2e %11.2e\n", p,
                    reps, times[0] * 1e3, times[1] * 1e3, times[2] * 1e3, times[1] / times[0],
                    times[2] / times[0], median(gemm_samples) * 1e3, worst[1], worst[2]);
    }

    std::printf("\n|dP|: largest relative Frobenius difference of the projection against dsyev's "
                "over the test matrices (limit %.0e): %s\n",
                limit, all_agree ? "all within" : "EXCEEDED");
    return all_agree ? 0 : 1;
}
