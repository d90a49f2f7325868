// The call guard: the single place where C++ failures become Python outcomes.
#pragma once

#include <new>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "module/pyref.hpp"
#include "solver/failure.hpp"

namespace zvk::py {

// A Python error on its way back to the caller: an exception object that Python raised, or a
// description (type and text) that becomes an exception only when it is set.
class PythonError {
public:
    // Takes the pending Python error. A pending exception of the module's own fatal type is
    // not returned: it resumes as a fatal failure (throws FatalFailure).
    static PythonError fetch(std::source_location where = std::source_location::current());
    static PythonError describe(PyObject* type, std::string text);
    static PythonError from_object(PyRef exception);

    // The exception object, created from the description when needed.
    PyRef object();
    // Sets the error as Python's current exception.
    void restore();

private:
    PythonError() = default;
    PyRef exception_;
    PyObject* type_ = nullptr;
    std::string text_;
};

// A Python object that had to be created was not: prints the pending error, then fails.
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current());

// "<type>: <value>" and the traceback of the pending Python error, which it clears.
std::string describe_pending_error();

// str() of an object as UTF-8, lone surrogates written as U+FFFD.
std::string display_text(PyObject* object);

// A Python str as UTF-8 text, lone surrogates written as U+FFFD; empty on failure.
std::string utf8_text(PyObject* str);

// The module's fatal exception type, created by the first call and kept for the life of the
// process. The module's initialisation makes that call, so that no failure has to create the
// type deep in a recursion, where creating a class fails. Null with the Python error set when
// it cannot be created.
PyObject* create_fatal_type();

// Sets the module's fatal exception type with the message as its single argument.
void raise_fatal(std::string_view message);

// The failure of the guard's own work: a diagnostic, then the process ends.
[[noreturn]] void trap(std::source_location where = std::source_location::current()) noexcept;

// Turns the failure that is being handled into the current Python exception.
void set_current_failure();

// Runs a body that returns a new reference; every failure becomes a Python exception and
// NULL. No C++ exception leaves. The references a body holds are RAII handles, released on
// every path before the guard returns.
template <class Body>
PyObject* call_guard(Body&& body) noexcept {
    try {
        try {
            return body().release();
        } catch (...) {
            set_current_failure();
            return nullptr;
        }
    } catch (...) {
        trap();
    }
}

// The guard of a deallocation: a failure goes to Python's unraisable hook.
template <class Body>
void unraisable_guard(Body&& body) noexcept {
    try {
        try {
            body();
        } catch (...) {
            PyObject* pending = PyErr_GetRaisedException();
            set_current_failure();
            PyErr_WriteUnraisable(nullptr);
            PyErr_SetRaisedException(pending);
        }
    } catch (...) {
        trap();
    }
}

}  // namespace zvk::py
