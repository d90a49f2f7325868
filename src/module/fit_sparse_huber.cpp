// fit_sparse_huber: argument extraction, the call of the regression and its Python result.
#include <array>

#include "module/arguments.hpp"
#include "module/functions.hpp"
#include "module/numpy_interop.hpp"
#include "solver/solver.hpp"

namespace zvk::py {

namespace {

// This order is both the positional order and the index of each value in the matched array;
// match_arguments requires all nine.
constexpr std::array<const char*, 9> parameter_names = {
    "data_matrix", "response_vector", "lambda",   "rho",         "fit_intercept",
    "alpha",       "max_iter",        "tol",      "theta_start"};
constexpr ArgumentDescription description{"fit_sparse_huber", parameter_names};

// Runs the regression once and returns the pair (coefficients made by vector_to_numpy, intercept
// as a Python float).
PyRef fit_sparse_huber(Input<Matrix> data_matrix, Input<Vector> response_vector, double lambda,
                       double rho, bool fit_intercept, double alpha, std::uint64_t max_iter,
                       double tol, Input<Vector> theta_start) {
    const Matrix& x = data_matrix.values;
    const Vector& y = response_vector.values;
    const Vector& theta0 = theta_start.values;

    SparseHuberFit fit =
        sparse_huber_regression(x, y, lambda, rho, fit_intercept, alpha, max_iter, tol, theta0);
    // The warning comes before any result object is made. If a filter turns it into an error,
    // warn_runtime throws and no result is returned.
    if (!fit.converged) {
        warn_runtime("Objective did not converge, relative error: " +
                     shortest_decimal(fit.relative_change));
    }

    PyRef coefficients = vector_to_numpy(std::move(fit.theta));
    PyRef intercept = PyRef::steal(PyFloat_FromDouble(fit.intercept));
    // api_call_failed does not return, so a null intercept never reaches make_pair.
    if (!intercept) api_call_failed();
    return make_pair(std::move(coefficients), std::move(intercept));
}

}  // namespace

// PyTuple_SET_ITEM steals a reference, so each handle gives up its ownership to the tuple. If the
// tuple cannot be made, both handles still own their objects.
PyRef make_pair(PyRef first, PyRef second) {
    PyRef tuple = PyRef::steal(PyTuple_New(2));
    if (!tuple) api_call_failed();
    PyTuple_SET_ITEM(tuple.get(), 0, first.release());
    PyTuple_SET_ITEM(tuple.get(), 1, second.release());
    return tuple;
}

PyRef extract_fit_sparse_huber_arguments(PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
    // Zero-initialised, and sized from the names so that it has exactly the slot count
    // match_arguments expects.
    std::array<PyObject*, parameter_names.size()> a{};
    match_arguments(description, args, nargs, kwnames, a);

    // Converted in parameter order, so the first conversion that throws ends the call; a TypeError
    // names its parameter through convert_argument.
    Input<Matrix> data_matrix = input_matrix(
        convert_argument("data_matrix", [&] { return extract_float64_matrix(a[0]); }));
    Input<Vector> response_vector = input_vector(
        convert_argument("response_vector", [&] { return extract_float64_vector(a[1]); }));
    const double lambda = convert_argument("lambda", [&] { return extract_float(a[2]); });
    const double rho = convert_argument("rho", [&] { return extract_float(a[3]); });
    const bool fit_intercept =
        convert_argument("fit_intercept", [&] { return extract_exact_bool(a[4]); });
    const double alpha = convert_argument("alpha", [&] { return extract_float(a[5]); });
    const std::uint64_t max_iter = convert_argument("max_iter", [&] { return extract_u64(a[6]); });
    const double tol = convert_argument("tol", [&] { return extract_float(a[7]); });
    Input<Vector> theta_start = input_vector(
        convert_argument("theta_start", [&] { return extract_float64_vector(a[8]); }));

    return fit_sparse_huber(std::move(data_matrix), std::move(response_vector), lambda, rho,
                            fit_intercept, alpha, max_iter, tol, std::move(theta_start));
}

}  // namespace zvk::py
