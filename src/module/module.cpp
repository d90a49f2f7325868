// The module graph_zvk: its definition, its two functions and its initialisation.
#include <atomic>
#include <cstdint>

#include "module/functions.hpp"
#include "module/guard.hpp"

namespace zvk::py {
namespace {

// METH_FASTCALL | METH_KEYWORDS passes a vector of arguments: the first nargs entries of args are
// positional, and kwnames, when not null, holds the names of the keyword values that follow them.
// The lambda captures by reference because it runs inside this call.
PyObject* fit_zvk_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return call_guard([&] { return extract_fit_zvk_arguments(args, nargs, kwnames); });
}

PyObject* fit_sparse_huber_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return call_guard([&] { return extract_fit_sparse_huber_arguments(args, nargs, kwnames); });
}

// The fastcall signature differs from PyCFunction, so the cast goes through a generic function
// pointer. The METH_FASTCALL flag in the table tells the interpreter the real signature.
template <class Entry>
PyCFunction as_method(Entry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

// The table has no sentinel entry because populate_module walks it with a range-for and it is
// never given to the module definition. Each "name(signature)\n--\n\n" docstring prefix is the
// form CPython reads as the function's text signature.
PyMethodDef methods[] = {
    {"fit_zvk", as_method(fit_zvk_entry), METH_FASTCALL | METH_KEYWORDS,
     "fit_zvk(data_matrix, lambdas, rho, fit_intercept, max_iter, tol)\n--\n\n"},
    {"fit_sparse_huber", as_method(fit_sparse_huber_entry), METH_FASTCALL | METH_KEYWORDS,
     "fit_sparse_huber(data_matrix, response_vector, lambda, rho, fit_intercept, alpha, "
     "max_iter, tol, theta_start)\n--\n\n"},
};

// Neither methods nor a per-module state size are given here; populate_module attaches the
// functions after the module object exists.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "graph_zvk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that claimed the module (-1 before the first initialisation) and the
// module of the first successful initialisation, kept for the life of the process.
std::atomic<std::int64_t> interpreter_id{-1};
// Holds one strong reference of its own, which is never released.
PyObject* cached_module = nullptr;

// Creates a function bound to the module, with its __module__ set to the module's name. It appends
// the function's __name__ to __all__, creating an empty list first if the attribute is absent, and
// then stores the function on the module under that name.
void add_function(PyObject* module, PyMethodDef* method) {
    const char* module_name = PyModule_GetName(module);
    if (module_name == nullptr) throw PythonError::fetch();
    PyRef name_text = PyRef::steal(PyUnicode_FromString(module_name));
    if (!name_text) api_call_failed();
    PyRef function = PyRef::steal(PyCMethod_New(method, module, name_text.get(), nullptr));
    if (!function) throw PythonError::fetch();

    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) throw PythonError::fetch();

    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyObject* pending = PyErr_Occurred();
        // Only an AttributeError means __all__ is missing. Any other error, or a null result with
        // nothing pending, propagates.
        if (pending == nullptr || !PyErr_GivenExceptionMatches(pending, PyExc_AttributeError)) {
            throw PythonError::fetch();
        }
        PyErr_Clear();
        all = PyRef::steal(PyList_New(0));
        if (!all) api_call_failed();
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError::fetch();
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        fail("could not append __name__ to __all__: " + describe_pending_error());
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw PythonError::fetch();
}

void populate_module(PyObject* module) {
    for (PyMethodDef& method : methods) add_function(module, &method);
}

// The first call stores the current interpreter's ID. A later call from the same interpreter finds
// expected == id and goes on. One from another interpreter fails: first import in interpreter 0
// stores 0, and a subinterpreter with ID 3 then sees expected 0 and gets ImportError.
PyRef initialize() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw PythonError::fetch();
    std::int64_t expected = -1;
    if (!interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        throw PythonError::describe(
            PyExc_ImportError,
            "graph_zvk does not support subinterpreters: it is already in use by another "
            "interpreter of this process");
    }
    // A repeated import in the same interpreter gets the same module object, as a new reference.
    if (cached_module != nullptr) return PyRef::borrow(cached_module);
    // Must succeed before the module is created; a null result is treated as a pending Python
    // error.
    if (create_fatal_type() == nullptr) throw PythonError::fetch();

    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
    if (!module) throw PythonError::fetch();
    populate_module(module.get());
    // The cache takes its own reference; the returned handle passes the other one to the
    // interpreter.
    cached_module = PyRef::borrow(module.get()).release();
    return module;
}

}  // namespace
}  // namespace zvk::py

// The import hook the interpreter finds by the module's name; all work happens in initialize, run
// through call_guard.
PyMODINIT_FUNC PyInit_graph_zvk(void) {
    return zvk::py::call_guard([] { return zvk::py::initialize(); });
}
