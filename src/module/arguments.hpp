// Argument matching, the scalar and sequence converters, warnings and number formatting.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "module/guard.hpp"

namespace zvk::py {

struct ArgumentDescription {
    const char* function_name;
    std::span<const char* const> parameter_names;
};

// Matches the arguments of a fast call to the parameters; `matched` receives one borrowed
// reference per parameter. Throws the TypeError of a call that does not fit.
void match_arguments(const ArgumentDescription& description, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> matched);

// The error to report for a failed conversion of the parameter `name`.
PythonError name_argument_error(const char* name, PythonError error);

// Runs a converter; a failure is reported under the parameter's name.
template <class Converter>
auto convert_argument(const char* name, Converter&& converter) -> decltype(converter()) {
    try {
        return converter();
    } catch (PythonError& error) {
        throw name_argument_error(name, std::move(error));
    }
}

// The TypeError "'<type>' object cannot be converted to '<target>'".
PythonError refusal(PyObject* object, const char* target);

double extract_float(PyObject* object);
bool extract_exact_bool(PyObject* object);
std::uint64_t extract_u64(PyObject* object);
std::vector<double> extract_float_list(PyObject* object);

// Issues a RuntimeWarning; throws the error when a filter turned it into one.
void warn_runtime(const std::string& text);

// The shortest decimal text that reads back to x, in positional notation.
std::string shortest_decimal(double x);

}  // namespace zvk::py
