// An owned reference to a Python object, released when the handle goes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zvk::py {

class PyRef {
public:
    PyRef() = default;
    // Takes over a reference the caller already owns, such as a new reference from the C API; a
    // null gives an empty handle.
    static PyRef steal(PyObject* object) { return PyRef(object); }
    // Adds a reference so the handle owns one; Py_XINCREF accepts null.
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // Moves into a temporary and swaps, so the old object is dropped when the temporary dies. A
    // self-move keeps the object.
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef moved(std::move(other));
        std::swap(object_, moved.object_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    // Hands the reference to the caller, who must drop it.
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace zvk::py
