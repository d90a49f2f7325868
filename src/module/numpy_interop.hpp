// NumPy interop: array checks, read-only borrows, owned copies, results over owned buffers.
#pragma once

#include "module/guard.hpp"
#include "solver/array.hpp"

namespace zvk::py {

// The array itself when `object` is a NumPy array of `dimensions` dimensions with float64
// elements; otherwise throws the conversion TypeError. Fetches NumPy's C API on first use.
PyObject* extract_float64_array(PyObject* object, int dimensions);
inline PyObject* extract_float64_matrix(PyObject* object) { return extract_float64_array(object, 2); }
inline PyObject* extract_float64_vector(PyObject* object) { return extract_float64_array(object, 1); }

// A converted input array with one read-only borrow registered in the shared borrow table;
// the borrow is released exactly once, by whoever holds the value last.
class BorrowedArray {
public:
    explicit BorrowedArray(PyObject* array);  // takes the borrow
    BorrowedArray(BorrowedArray&& other) noexcept;
    BorrowedArray& operator=(BorrowedArray&&) = delete;
    BorrowedArray(const BorrowedArray&) = delete;
    BorrowedArray& operator=(const BorrowedArray&) = delete;
    ~BorrowedArray();
    PyObject* array() const { return array_; }

private:
    PyObject* array_;
};

inline BorrowedArray borrow_readonly(PyObject* array) { return BorrowedArray(array); }

// Copies of the array's elements in logical order, read at their byte offsets.
Matrix owned_matrix(const BorrowedArray& borrowed);
Vector owned_vector(const BorrowedArray& borrowed);

// New NumPy arrays over the buffers of owned results; no element is copied.
PyRef vector_to_numpy(Vector vector);
PyRef matrix_to_numpy(Matrix matrix);

}  // namespace zvk::py
