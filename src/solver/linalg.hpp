// Dense linear algebra over BLAS and LAPACK: products, eigen-decomposition, SVD, Frobenius norm.
#pragma once

#include <cstddef>
#include <source_location>
#include <vector>

#include "solver/array.hpp"

namespace zvk {

// ---- products -----------------------------------------------------------------------------

// y := A * x, A row-major rows x cols. An empty inner dimension gives zeros.
void gemv(const double* a, std::size_t rows, std::size_t cols, const double* x, double* y);
// y := A^T * x, A row-major rows x cols (a transposed view, A is not copied).
void gemv_transposed(const double* a, std::size_t rows, std::size_t cols, const double* x,
                     double* y);

// C := op(A) * op(B), all row-major; op(A) is m x k, op(B) is k x n, C is m x n.
// lda, ldb, ldc are the row lengths of the stored matrices.
void gemm(bool transpose_a, bool transpose_b, std::size_t m, std::size_t n, std::size_t k,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
          std::size_t ldc);

// Shape-checked forms on owned arrays; a mismatch is a fatal failure naming both shapes.
Vector multiply(const Matrix& a, const Vector& x,
                std::source_location where = std::source_location::current());
Vector multiply_transposed(const Matrix& a, const Vector& x,
                           std::source_location where = std::source_location::current());
// Into an existing vector of the right length (no allocation in loops).
void multiply_into(const Matrix& a, const Vector& x, Vector& y,
                   std::source_location where = std::source_location::current());
void multiply_transposed_into(const Matrix& a, const Vector& x, Vector& y,
                              std::source_location where = std::source_location::current());

// ---- LAPACK -------------------------------------------------------------------------------

// Singular values of a row-major rows x cols matrix, in descending order (DGESVD, no vectors).
// The matrix may be overwritten. A matrix with a NaN or infinite entry gives NaNs without a call
// to LAPACK. Returns false when LAPACK reports an error or the shape cannot be handed to it (no
// rows or no columns, or sizes beyond its integers).
bool singular_values(Matrix& a, Vector& values);

// The symmetric eigen-decomposition drivers that compute all eigenvalues and orthonormal
// eigenvectors from the lower triangle.
enum class EigenDriver { dsyev, dsyevd, dsyevr };

// Eigen-decomposition of symmetric p x p matrices with its workspace queried once and reused.
class SymmetricEigen {
public:
    explicit SymmetricEigen(std::size_t p, EigenDriver driver = EigenDriver::dsyevd);
    // Decomposes the symmetric matrix s (row-major, p x p, exactly symmetric). On success
    // `values` holds the p eigenvalues and row k of `vectors_t` holds the unit eigenvector of
    // values[k] (so `vectors_t` is V transposed). Returns false on any LAPACK error.
    bool compute(const Matrix& s, Vector& values, Matrix& vectors_t);
    EigenDriver driver() const { return driver_; }

private:
    bool query();
    std::size_t p_;
    EigenDriver driver_;
    bool ready_ = false;
    bool usable_ = false;
    Matrix scratch_;
    std::vector<double> work_;
    std::vector<int> iwork_;
    std::vector<int> support_;
};

// Frobenius norm by DLANGE of a contiguous matrix. Returns false when the storage cannot be
// handed to LAPACK (sizes beyond its integers).
bool frobenius_norm(const Matrix& a, double& norm);

}  // namespace zvk
