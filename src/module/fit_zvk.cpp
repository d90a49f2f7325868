// fit_zvk: argument extraction, the two solver stages with their warnings, the Python result.
#include <array>

#include "module/arguments.hpp"
#include "module/functions.hpp"
#include "module/numpy_interop.hpp"
#include "solver/solver.hpp"

namespace zvk::py {

namespace {

// The order is the positional order and gives the indices into the matched array; all six are
// required.
constexpr std::array<const char*, 6> parameter_names = {
    "data_matrix", "lambdas", "rho", "fit_intercept", "max_iter", "tol"};
constexpr ArgumentDescription description{"fit_zvk", parameter_names};

// The initial regression supplies the residual variances, intercepts, step size and starting
// precision for primal_dual_solve. Each stage warns on its own, and a warning that a filter turns
// into an error stops the call.
PyRef fit_zvk(Input<Matrix> data_matrix, std::vector<double> lambdas, double rho,
              bool fit_intercept, std::uint64_t max_iter, double tol) {
    const Matrix& x = data_matrix.values;

    InitialEstimate estimate = initial_regression(x, lambdas, rho, fit_intercept, max_iter, tol);
    if (!estimate.converged) {
        warn_runtime(
            "Initial regression did not converge, consider increasing max_iter or decreasing "
            "tol.");
    }

    // The intercepts are passed, not moved, because they are still returned at the end; only the
    // residual variances are handed over.
    PrimalDualResult outcome = primal_dual_solve(
        x, std::move(estimate.residual_variances), lambdas, rho, estimate.intercepts, max_iter,
        tol, estimate.step_size, estimate.precision);
    if (!outcome.converged) {
        warn_runtime("Objective did not converge, relative error: " +
                     shortest_decimal(outcome.relative_error));
    }

    // The precision matrix of the second stage is returned together with the intercepts of the
    // first.
    PyRef precision = matrix_to_numpy(std::move(outcome.precision));
    PyRef intercepts = vector_to_numpy(std::move(estimate.intercepts));
    return make_pair(std::move(precision), std::move(intercepts));
}

}  // namespace

PyRef extract_fit_zvk_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, parameter_names.size()> a{};
    match_arguments(description, args, nargs, kwnames, a);

    Input<Matrix> data_matrix = input_matrix(
        convert_argument("data_matrix", [&] { return extract_float64_matrix(a[0]); }));
    // Any sequence other than str is accepted, and its items are read one by one as floats.
    std::vector<double> lambdas =
        convert_argument("lambdas", [&] { return extract_float_list(a[1]); });
    const double rho = convert_argument("rho", [&] { return extract_float(a[2]); });
    const bool fit_intercept =
        convert_argument("fit_intercept", [&] { return extract_exact_bool(a[3]); });
    const std::uint64_t max_iter = convert_argument("max_iter", [&] { return extract_u64(a[4]); });
    const double tol = convert_argument("tol", [&] { return extract_float(a[5]); });

    return fit_zvk(std::move(data_matrix), std::move(lambdas), rho, fit_intercept, max_iter, tol);
}

}  // namespace zvk::py
