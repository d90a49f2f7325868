// NumPy interop: array checks, read-only borrows, owned copies, results over owned buffers.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "module/guard.hpp"
#include "solver/array.hpp"

namespace zvk::py {

// The array itself when `object` is a NumPy array of `dimensions` dimensions with float64
// elements; otherwise throws the conversion TypeError. Fetches NumPy's C API on first use.
PyObject* extract_float64_array(PyObject* object, int dimensions);
inline PyObject* extract_float64_matrix(PyObject* object) { return extract_float64_array(object, 2); }
inline PyObject* extract_float64_vector(PyObject* object) { return extract_float64_array(object, 1); }

// A view of an array's memory as the borrow table records it: byte range, data pointer,
// shape and strides.
struct ViewKey {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uintptr_t data;
    std::vector<std::intptr_t> layout;
    auto operator<=>(const ViewKey&) const = default;
    bool overlaps(const ViewKey& other) const { return start < other.end && other.start < end; }
};

// A converted input array with one read-only borrow registered in the shared borrow table;
// the borrow is released exactly once, by whoever holds the value last. The view is recorded
// at the borrow, so that the borrow is released even if Python code reshapes the array during
// the call.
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
    PyObject* base_;
    ViewKey view_;
};

inline BorrowedArray borrow_readonly(PyObject* array) { return BorrowedArray(array); }

// Copies of the array's elements in logical order, read at their byte offsets. Made right after
// the borrow, before any Python code can run and change the array's shape or type.
Matrix owned_matrix(const BorrowedArray& borrowed);
Vector owned_vector(const BorrowedArray& borrowed);

// An input array of a call: its borrow, held to the end of the call, and its owned copy.
template <class Copy>
struct Input {
    BorrowedArray borrow;
    Copy values;
};

inline Input<Matrix> input_matrix(PyObject* array) {
    BorrowedArray borrow = borrow_readonly(array);
    Matrix values = owned_matrix(borrow);
    return {std::move(borrow), std::move(values)};
}

inline Input<Vector> input_vector(PyObject* array) {
    BorrowedArray borrow = borrow_readonly(array);
    Vector values = owned_vector(borrow);
    return {std::move(borrow), std::move(values)};
}

// New NumPy arrays over the buffers of owned results; no element is copied.
PyRef vector_to_numpy(Vector vector);
PyRef matrix_to_numpy(Matrix matrix);

}  // namespace zvk::py
