// Matching the arguments of a call and converting them, with the texts of their errors.
#include "module/arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace zvk::py {

namespace {

std::string call_name(const ArgumentDescription& description) {
    return std::string(description.function_name) + "()";
}

// Throws only a described TypeError; the exception object is built later, when the error is
// restored or its object is asked for.
[[noreturn]] void type_error(std::string text) {
    throw PythonError::describe(PyExc_TypeError, std::move(text));
}

}  // namespace

// Positional values fill the first slots, then each keyword goes to the parameter of exactly its
// name, and every parameter is required. `matched` needs one slot per parameter name, because
// slots are cleared and indexed up to that count.
void match_arguments(const ArgumentDescription& description, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> matched) {
    const std::size_t count = description.parameter_names.size();
    std::fill(matched.begin(), matched.end(), nullptr);

    const std::size_t positional = static_cast<std::size_t>(nargs);
    // For example, six parameters and seven positional values give "fit_zvk() takes 6 positional
    // arguments but 7 were given".
    if (positional > count) {
        type_error(call_name(description) + " takes " + std::to_string(count) +
                   " positional arguments but " + std::to_string(positional) + " were given");
    }
    for (std::size_t i = 0; i < positional; ++i) matched[i] = args[i];

    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t size = 0;
            // A keyword that is not a str, or whose UTF-8 form cannot be made, yields null. Its
            // pending error is cleared so that only the TypeError below is raised.
            const char* text = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &size)
                                                        : nullptr;
            if (text == nullptr) PyErr_Clear();
            // `count` marks "not found", so an unreadable or unknown keyword is reported as
            // unexpected, with its str() text.
            std::size_t slot = count;
            if (text != nullptr) {
                std::string_view name(text, static_cast<std::size_t>(size));
                for (std::size_t i = 0; i < count; ++i) {
                    if (name == description.parameter_names[i]) {
                        slot = i;
                        break;
                    }
                }
            }
            if (slot == count) {
                type_error(call_name(description) + " got an unexpected keyword argument '" +
                           display_text(keyword) + "'");
            }
            if (matched[slot] != nullptr) {
                type_error(call_name(description) + " got multiple values for argument '" +
                           description.parameter_names[slot] + "'");
            }
            // In the fast-call layout, the keyword values follow the nargs positional ones in
            // args, in kwnames order.
            matched[slot] = args[nargs + k];
        }
    }

    std::vector<const char*> missing;
    for (std::size_t i = 0; i < count; ++i) {
        if (matched[i] == nullptr) missing.push_back(description.parameter_names[i]);
    }
    if (missing.empty()) return;
    std::string list;
    // Joins one name as 'a', two as 'a' and 'b', and three or more as 'a', 'b', and 'c'.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            if (missing.size() == 2) {
                list += " and ";
            } else {
                list += i + 1 == missing.size() ? ", and " : ", ";
            }
        }
        list += "'";
        list += missing[i];
        list += "'";
    }
    // The text says "positional" even for parameters that could have come as keywords, for example
    // "fit_zvk() missing 2 required positional arguments: 'rho' and 'tol'".
    type_error(call_name(description) + " missing " + std::to_string(missing.size()) +
               " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
               list);
}

// Only an exception whose type is exactly TypeError, not a subclass, is renamed to "argument
// 'rho': <text>". Any other error, such as the OverflowError of extract_u64, passes unchanged.
PythonError name_argument_error(const char* name, PythonError error) {
    PyRef exception = error.object();
    if (Py_TYPE(exception.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        return error;
    }
    std::string text = std::string("argument '") + name + "': " + display_text(exception.get());
    PyRef renamed = PythonError::describe(PyExc_TypeError, std::move(text)).object();
    PyException_SetCause(renamed.get(), PyException_GetCause(exception.get()));
    return PythonError::from_object(std::move(renamed));
}

// The qualified type name gives, for example, "'str' object cannot be converted to 'bool'". When
// that name cannot be read, its error is cleared and a placeholder is used.
PythonError refusal(PyObject* object, const char* target) {
    std::string type_name;
    PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
    if (name && PyUnicode_Check(name.get())) {
        type_name = utf8_text(name.get());
    } else {
        PyErr_Clear();
        type_name = "<failed to extract type name>";
    }
    return PythonError::describe(PyExc_TypeError, "'" + type_name +
                                                      "' object cannot be converted to '" +
                                                      target + "'");
}

double extract_float(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    double value = PyFloat_AsDouble(object);
    // -1.0 is also a valid result, so only a pending error marks a failure.
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw PythonError::fetch();
    return value;
}

bool extract_exact_bool(PyObject* object) {
    // Only the bool type itself is accepted; integers such as 0 and 1 are refused.
    if (Py_IS_TYPE(object, &PyBool_Type)) return object == Py_True;
    throw refusal(object, "bool");
}

std::uint64_t extract_u64(PyObject* object) {
    // PyNumber_Index refuses floats. A negative value, or one above 2^64 - 1, makes the unsigned
    // conversion fail with OverflowError.
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) throw PythonError::fetch();
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The all-ones value is also the real result for 2^64 - 1, hence the check for a pending
    // error.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        throw PythonError::fetch();
    }
    return static_cast<std::uint64_t>(value);
}

std::vector<double> extract_float_list(PyObject* object) {
    if (PyUnicode_Check(object)) type_error("a str cannot be converted to a list of numbers");
    if (!PySequence_Check(object)) throw refusal(object, "Sequence");

    std::vector<double> values;
    // The reported length is only a hint: a failing or absurd one reserves nothing.
    constexpr Py_ssize_t largest_hint = 1 << 16;
    // For example, a reported length of a billion reserves only 65536 doubles; a negative length
    // is an error, which is cleared.
    Py_ssize_t hint = PySequence_Size(object);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        values.reserve(static_cast<std::size_t>(std::min(hint, largest_hint)));
    }

    // Items are taken by iteration, not by index, so the vector grows past the hint when needed;
    // the first item that is not a number throws its own error.
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) throw PythonError::fetch();
    while (true) {
        PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred() != nullptr) throw PythonError::fetch();
            break;
        }
        values.push_back(extract_float(item.get()));
    }
    return values;
}

void warn_runtime(const std::string& text) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw PythonError::fetch();
}

// Worked: 1234.5 gives "1.2345e+03", so digits 12345, exponent 3, e = 4, k = 5 and "1234.5".
// 0.00012 gives digits 12 and e = -3, so "0.00012". 1e20 gives digits 1 and e = 21, so a 1 and
// twenty zeros.
std::string shortest_decimal(double x) {
    if (std::isnan(x)) return "NaN";
    std::string text = std::signbit(x) ? "-" : "";
    double magnitude = std::fabs(x);
    if (std::isinf(magnitude)) return text + "inf";
    // Negative zero keeps its sign bit and prints as "-0".
    if (magnitude == 0.0) return text + "0";

    // Shortest round-trip digits in scientific form: d[.ddd]e<exp>.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::size_t e_pos = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = scientific.substr(e_pos + 1);
    // from_chars does not accept a leading plus, so the sign of an exponent such as "+03" is
    // dropped first.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // value = 0.d1d2...dk * 10^e
    const int e = exponent + 1;
    const int k = static_cast<int>(digits.size());
    if (e <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-e), '0');
        text += digits;
    } else if (e < k) {
        text += digits.substr(0, static_cast<std::size_t>(e));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(e));
    } else {
        text += digits;
        text.append(static_cast<std::size_t>(e - k), '0');
    }
    return text;
}

}  // namespace zvk::py
