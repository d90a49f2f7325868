// Small helpers shared by the solver unit tests: special values, failure capture, exact comparison.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "solver/array.hpp"
#include "solver/failure.hpp"

namespace zvk::test_support {

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The message of the FatalFailure that `f` throws, or "<no failure>".
template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const FatalFailure& e) {
        return e.message;
    }
    return "<no failure>";
}

// Same value, sign of zero included; any NaN matches any NaN.
inline bool same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Same shape and every entry the same in the sense of `same`.
inline bool identical(const Matrix& a, const Matrix& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (std::size_t q = 0; q < a.size(); ++q)
        if (!same(a.data()[q], b.data()[q])) return false;
    return true;
}

inline double max_abs(const Matrix& m) {
    double v = 0.0;
    for (std::size_t q = 0; q < m.size(); ++q) v = std::max(v, std::abs(m.data()[q]));
    return v;
}

// One standard normal draw (Box-Muller).
inline double gauss(std::mt19937_64& gen) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double u1 = u(gen), u2 = u(gen);
    return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(6.283185307179586 * u2);
}

}  // namespace zvk::test_support
