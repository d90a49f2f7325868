// The argument extraction of the module's two functions; each returns the call's result.
#pragma once

#include "module/pyref.hpp"

namespace zvk::py {

PyRef extract_fit_sparse_huber_arguments(PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames);
PyRef extract_fit_zvk_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A new 2-tuple that takes over both references.
PyRef make_pair(PyRef first, PyRef second);

}  // namespace zvk::py
