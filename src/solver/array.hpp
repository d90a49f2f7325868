// Owned dense arrays of doubles: a Vector and a row-major Matrix, with the elementwise rules.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "solver/failure.hpp"

namespace zvk {

// A buffer released from an array: whoever takes it calls free_buffer once.
struct RawBuffer {
    double* data;
    std::size_t length;    // in doubles
    std::size_t capacity;  // in doubles
};

// Frees a buffer that an array released (nothing to free for a capacity of 0).
inline void free_buffer(double* data, std::size_t /*length*/, std::size_t capacity) {
    if (capacity != 0) std::free(data);
}

namespace detail {

inline std::size_t checked_product(std::size_t a, std::size_t b) {
    if (a != 0 && b > SIZE_MAX / a) fail("capacity overflow");
    return a * b;
}

// Zero-filled storage for `count` doubles; std::bad_alloc when memory cannot be had.
inline double* allocate(std::size_t count) {
    if (count == 0) return nullptr;
    if (count > SIZE_MAX / sizeof(double)) fail("capacity overflow");
    void* p = std::calloc(count, sizeof(double));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<double*>(p);
}

inline double* allocate_copy(const double* src, std::size_t count) {
    if (count == 0) return nullptr;
    if (count > SIZE_MAX / sizeof(double)) fail("capacity overflow");
    void* p = std::malloc(count * sizeof(double));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, src, count * sizeof(double));
    return static_cast<double*>(p);
}

}  // namespace detail

class Vector {
public:
    Vector() = default;
    explicit Vector(std::size_t length) : data_(detail::allocate(length)), length_(length) {}
    Vector(const Vector& other)
        : data_(detail::allocate_copy(other.data_, other.length_)), length_(other.length_) {}
    Vector(Vector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}
    Vector& operator=(const Vector& other) {
        if (this != &other) {
            if (length_ == other.length_) {
                if (length_ != 0) std::memcpy(data_, other.data_, length_ * sizeof(double));
            } else {
                Vector copy(other);
                swap(copy);
            }
        }
        return *this;
    }
    Vector& operator=(Vector&& other) noexcept {
        Vector moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Vector() { std::free(data_); }

    void swap(Vector& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(length_, other.length_);
    }

    std::size_t size() const { return length_; }
    bool empty() const { return length_ == 0; }
    double* data() { return data_; }
    const double* data() const { return data_; }
    double& operator[](std::size_t i) { return data_[i]; }
    const double& operator[](std::size_t i) const { return data_[i]; }
    double* begin() { return data_; }
    double* end() { return data_ + length_; }
    const double* begin() const { return data_; }
    const double* end() const { return data_ + length_; }

    // Checked access: an index past the end is a fatal failure.
    double at(std::size_t i, std::source_location where = std::source_location::current()) const {
        if (i >= length_) fail_index(length_, i, where);
        return data_[i];
    }

    // Gives up the buffer; the vector is left empty.
    RawBuffer release() noexcept {
        RawBuffer raw{data_, length_, data_ == nullptr ? 0 : length_};
        data_ = nullptr;
        length_ = 0;
        return raw;
    }

private:
    double* data_ = nullptr;
    std::size_t length_ = 0;
};

// Dense matrix in row-major order: element (i, j) is data()[i * cols() + j].
class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols)
        : data_(detail::allocate(detail::checked_product(rows, cols))), rows_(rows), cols_(cols) {}
    Matrix(const Matrix& other)
        : data_(detail::allocate_copy(other.data_, other.size())),
          rows_(other.rows_),
          cols_(other.cols_) {}
    Matrix(Matrix&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          rows_(std::exchange(other.rows_, 0)),
          cols_(std::exchange(other.cols_, 0)) {}
    Matrix& operator=(const Matrix& other) {
        if (this != &other) {
            if (rows_ == other.rows_ && cols_ == other.cols_) {
                if (size() != 0) std::memcpy(data_, other.data_, size() * sizeof(double));
            } else {
                Matrix copy(other);
                swap(copy);
            }
        }
        return *this;
    }
    Matrix& operator=(Matrix&& other) noexcept {
        Matrix moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~Matrix() { std::free(data_); }

    static Matrix identity(std::size_t n) {
        Matrix m(n, n);
        for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
        return m;
    }

    void swap(Matrix& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(rows_, other.rows_);
        std::swap(cols_, other.cols_);
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return rows_ * cols_; }
    double* data() { return data_; }
    const double* data() const { return data_; }
    double* row(std::size_t i) { return data_ + i * cols_; }
    const double* row(std::size_t i) const { return data_ + i * cols_; }
    double& operator()(std::size_t i, std::size_t j) { return data_[i * cols_ + j]; }
    const double& operator()(std::size_t i, std::size_t j) const { return data_[i * cols_ + j]; }

    // A copy of column j.
    Vector column(std::size_t j) const {
        Vector v(rows_);
        for (std::size_t i = 0; i < rows_; ++i) v[i] = (*this)(i, j);
        return v;
    }

    RawBuffer release() noexcept {
        std::size_t n = size();
        RawBuffer raw{data_, n, data_ == nullptr ? 0 : n};
        data_ = nullptr;
        rows_ = cols_ = 0;
        return raw;
    }

private:
    double* data_ = nullptr;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

// Whether every entry is finite.
inline bool all_finite(const Matrix& m) {
    const double* d = m.data();
    for (std::size_t k = 0, size = m.size(); k < size; ++k) {
        if (!std::isfinite(d[k])) return false;
    }
    return true;
}

// Text of a shape for failure messages, e.g. "[5, 3]".
inline std::string shape_text(std::size_t n) {
    std::string text("[");
    text += std::to_string(n);
    text += ']';
    return text;
}
inline std::string shape_text(std::size_t rows, std::size_t cols) {
    std::string text("[");
    text += std::to_string(rows);
    text += ", ";
    text += std::to_string(cols);
    text += ']';
    return text;
}

// The broadcast length of two vector operands: equal lengths pair entry by entry, a length
// of 1 is repeated to the other's length; any other pair is a fatal shape failure.
inline std::size_t broadcast_length(std::size_t a, std::size_t b,
                                    std::source_location where = std::source_location::current()) {
    if (a == b) return a;
    if (a == 1) return b;
    if (b == 1) return a;
    fail("cannot broadcast shapes " + shape_text(a) + " and " + shape_text(b) +
             ": incompatible shapes",
         where);
}

}  // namespace zvk
