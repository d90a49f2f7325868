// The only place where BLAS and LAPACK are called.
#include "solver/linalg.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

namespace {

// CBLAS and LAPACK (Fortran, 32-bit integers, hidden string lengths) entry points.
enum : int { RowMajor = 101, NoTrans = 111, Trans = 112 };

extern "C" {
// These entry points take 32-bit int sizes, so every caller checks fits_int before converting a
// size_t.
void cblas_dgemv(int order, int trans, int m, int n, double alpha, const double* a, int lda,
                 const double* x, int incx, double beta, double* y, int incy);
void cblas_dgemm(int order, int trans_a, int trans_b, int m, int n, int k, double alpha,
                 const double* a, int lda, const double* b, int ldb, double beta, double* c,
                 int ldc);
// The trailing size_t parameters are Fortran's hidden string lengths, one per char* option;
// callers pass 1 for each single-letter option.
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, std::size_t, std::size_t);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
            double* w, double* work, const int* lwork, int* info, std::size_t, std::size_t);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
             double* w, double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t, std::size_t);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t, std::size_t, std::size_t);
double dlange_(const char* norm, const int* m, const int* n, const double* a, const int* lda,
               double* work, std::size_t);
}

// as_int below casts without checking, so it is only called after this test has passed.
bool fits_int(std::size_t v) { return v <= static_cast<std::size_t>(INT_MAX); }

int as_int(std::size_t v) { return static_cast<int>(v); }

// Workspace sizes come back from LAPACK as doubles.
std::size_t work_size(double reported) {
    // The negated test also catches NaN, zero and negative values, giving at least one element:
    // 0.0 gives 1, 120.0 gives 120 and 3.5e9 is clamped to INT_MAX.
    if (!(reported >= 1.0)) return 1;
    if (reported > static_cast<double>(INT_MAX)) return static_cast<std::size_t>(INT_MAX);
    return static_cast<std::size_t>(reported);
}

// Products over this many entries per dimension are left to the plain loops.
constexpr std::size_t small_product = 7;

}  // namespace

namespace zvk {

void gemv(const double* a, std::size_t rows, std::size_t cols, const double* x, double* y) {
    if (rows == 0) return;
    // With no columns each output is an empty sum, so y is zeroed instead of calling BLAS.
    if (cols == 0) {
        std::fill(y, y + rows, 0.0);
        return;
    }
    // beta is 0, so y is only written, never read; lda is cols because the rows are contiguous.
    if (fits_int(rows) && fits_int(cols)) {
        cblas_dgemv(RowMajor, NoTrans, as_int(rows), as_int(cols), 1.0, a, as_int(cols), x, 1,
                    0.0, y, 1);
        return;
    }
    // Fallback for sizes beyond int, one dot product per row.
    for (std::size_t i = 0; i < rows; ++i) {
        const double* r = a + i * cols;
        double sum = 0.0;
        for (std::size_t k = 0; k < cols; ++k) sum += r[k] * x[k];
        y[i] = sum;
    }
}

void gemv_transposed(const double* a, std::size_t rows, std::size_t cols, const double* x,
                     double* y) {
    // Here y has cols entries, so the empty cases swap compared with gemv.
    if (cols == 0) return;
    if (rows == 0) {
        std::fill(y, y + cols, 0.0);
        return;
    }
    if (fits_int(rows) && fits_int(cols)) {
        cblas_dgemv(RowMajor, Trans, as_int(rows), as_int(cols), 1.0, a, as_int(cols), x, 1, 0.0,
                    y, 1);
        return;
    }
    // The loop adds each row, scaled by x[i], into y, so y must start at zero.
    std::fill(y, y + cols, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        const double* r = a + i * cols;
        for (std::size_t k = 0; k < cols; ++k) y[k] += r[k] * x[i];
    }
}

void gemm(bool transpose_a, bool transpose_b, std::size_t m, std::size_t n, std::size_t k,
          const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
          std::size_t ldc) {
    if (m == 0 || n == 0) return;
    // With k == 0 each C entry is an empty sum; only the n used entries of each row are cleared,
    // and the padding up to ldc is left alone.
    if (k == 0) {
        for (std::size_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0);
        return;
    }
    // BLAS is used only when some dimension exceeds 7: 7x7x7 stays in the loops, while 8x1x1 goes
    // to cblas_dgemm.
    bool large = m > small_product || n > small_product || k > small_product;
    if (large && fits_int(m) && fits_int(n) && fits_int(k) && fits_int(lda) && fits_int(ldb) &&
        fits_int(ldc)) {
        cblas_dgemm(RowMajor, transpose_a ? Trans : NoTrans, transpose_b ? Trans : NoTrans,
                    as_int(m), as_int(n), as_int(k), 1.0, a, as_int(lda), b, as_int(ldb), 0.0, c,
                    as_int(ldc));
        return;
    }
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t q = 0; q < k; ++q) {
                // A transposed is stored k x m, so its element (i, q) sits at q*lda + i; B is
                // indexed the same way.
                double av = transpose_a ? a[q * lda + i] : a[i * lda + q];
                double bv = transpose_b ? b[j * ldb + q] : b[q * ldb + j];
                sum += av * bv;
            }
            c[i * ldc + j] = sum;
        }
    }
}

namespace {
[[noreturn]] void product_mismatch(const Matrix& a, std::size_t len, bool transposed,
                                   std::source_location where) {
    // The reported shape is that of op(A), so a transposed product names cols x rows.
    std::string shape = transposed ? shape_text(a.cols(), a.rows()) : shape_text(a.rows(), a.cols());
    fail("cannot multiply a matrix of shape " + shape + " by a vector of shape " +
             shape_text(len) + ": incompatible shapes",
         where);
}
}  // namespace

Vector multiply(const Matrix& a, const Vector& x, std::source_location where) {
    if (a.cols() != x.size()) product_mismatch(a, x.size(), false, where);
    Vector y(a.rows());
    gemv(a.data(), a.rows(), a.cols(), x.data(), y.data());
    return y;
}

Vector multiply_transposed(const Matrix& a, const Vector& x, std::source_location where) {
    if (a.rows() != x.size()) product_mismatch(a, x.size(), true, where);
    Vector y(a.cols());
    gemv_transposed(a.data(), a.rows(), a.cols(), x.data(), y.data());
    return y;
}

void multiply_into(const Matrix& a, const Vector& x, Vector& y, std::source_location where) {
    if (a.cols() != x.size()) product_mismatch(a, x.size(), false, where);
    // y is reallocated only when its length is wrong, so a vector reused across calls keeps its
    // storage.
    if (y.size() != a.rows()) y = Vector(a.rows());
    gemv(a.data(), a.rows(), a.cols(), x.data(), y.data());
}

void multiply_transposed_into(const Matrix& a, const Vector& x, Vector& y,
                              std::source_location where) {
    if (a.rows() != x.size()) product_mismatch(a, x.size(), true, where);
    if (y.size() != a.cols()) y = Vector(a.cols());
    gemv_transposed(a.data(), a.rows(), a.cols(), x.data(), y.data());
}

bool singular_values(Matrix& a, Vector& values) {
    // Row-major rows x cols is column-major cols x rows: the transpose, same singular values.
    std::size_t m = a.cols(), n = a.rows();
    if (m == 0 || n == 0 || !fits_int(m) || !fits_int(n)) return false;
    // There are min(m, n) singular values; for example a 5 x 3 matrix gives 3.
    values = Vector(std::min(m, n));
    // Non-finite entries have no meaningful singular values. LAPACK's answer for them is the
    // implementation's, and on the way its scaling step may report an "illegal value" on the
    // process's standard output, which belongs to the caller: it is not asked.
    if (!all_finite(a)) {
        std::fill(values.data(), values.data() + values.size(),
                  std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    // lwork = -1 makes the first dgesvd_ call a workspace query; with jobu and jobvt "N" the U and
    // VT arguments are never referenced, so a dummy with leading dimension 1 is enough.
    int im = as_int(m), in = as_int(n), lda = as_int(m), one = 1, info = 0, lwork = -1;
    double query = 0.0, dummy = 0.0;
    dgesvd_("N", "N", &im, &in, a.data(), &lda, values.data(), &dummy, &one, &dummy, &one, &query,
            &lwork, &info, 1, 1);
    if (info != 0) return false;
    // The size comes back in query as a double and is clamped by work_size.
    std::vector<double> work(work_size(query));
    lwork = as_int(work.size());
    dgesvd_("N", "N", &im, &in, a.data(), &lda, values.data(), &dummy, &one, &dummy, &one,
            work.data(), &lwork, &info, 1, 1);
    return info == 0;
}

// No workspace is queried here; that waits for the first compute.
SymmetricEigen::SymmetricEigen(std::size_t p, EigenDriver driver) : p_(p), driver_(driver) {}

bool SymmetricEigen::query() {
    // ready_ is set before any check, so a failed query is never retried: usable_ stays false and
    // every later compute returns false.
    ready_ = true;
    usable_ = false;
    if (!fits_int(p_) || p_ == 0) return false;
    // lda is at least 1 because LAPACK rejects a leading dimension of 0.
    int n = as_int(p_), lda = std::max(1, n), lwork = -1, liwork = -1, info = 0, iquery = 0;
    double query = 0.0, dummy = 0.0;
    switch (driver_) {
    case EigenDriver::dsyev:
        dsyev_("V", "L", &n, &dummy, &lda, &dummy, &query, &lwork, &info, 1, 1);
        break;
    case EigenDriver::dsyevd:
        // The dsyevd_ query also returns the integer workspace size, in iquery.
        dsyevd_("V", "L", &n, &dummy, &lda, &dummy, &query, &lwork, &iquery, &liwork, &info, 1, 1);
        break;
    case EigenDriver::dsyevr: {
        double zero = 0.0;
        int il = 1, iu = n, found = 0, isupp = 0;
        // With range "A" all eigenvalues are wanted and vl, vu, il and iu are ignored, but they
        // are still passed; abstol 0 leaves the tolerance to LAPACK.
        dsyevr_("V", "A", "L", &n, &dummy, &lda, &zero, &zero, &il, &iu, &zero, &found, &dummy,
                &dummy, &lda, &isupp, &query, &lwork, &iquery, &liwork, &info, 1, 1, 1);
        break;
    }
    }
    if (info != 0) return false;
    work_.assign(work_size(query), 0.0);
    // dsyev has no integer workspace; the other drivers get at least one int.
    if (driver_ != EigenDriver::dsyev) iwork_.assign(static_cast<std::size_t>(std::max(1, iquery)), 0);
    if (driver_ == EigenDriver::dsyevr) {
        // dsyevr needs 2*p support entries and writes its eigenvectors to a separate array while
        // destroying its input, hence the scratch copy of size p x p.
        support_.assign(2 * p_, 0);
        scratch_ = Matrix(p_, p_);
    }
    usable_ = true;
    return true;
}

bool SymmetricEigen::compute(const Matrix& s, Vector& values, Matrix& vectors_t) {
    // A wrong shape is rejected before any workspace is queried.
    if (s.rows() != p_ || s.cols() != p_) return false;
    if (!ready_) query();
    if (!usable_) return false;
    if (values.size() != p_) values = Vector(p_);
    if (vectors_t.rows() != p_ || vectors_t.cols() != p_) vectors_t = Matrix(p_, p_);
    int n = as_int(p_), lda = n, info = 0;
    int lwork = as_int(work_.size());
    // A row-major symmetric matrix is its own column-major storage; the column-major
    // eigenvector matrix V read row-major is V transposed.
    switch (driver_) {
    case EigenDriver::dsyev:
        // dsyev and dsyevd overwrite their input with the eigenvectors, so s is copied into
        // vectors_t and solved in place.
        vectors_t = s;
        dsyev_("V", "L", &n, vectors_t.data(), &lda, values.data(), work_.data(), &lwork, &info,
               1, 1);
        break;
    case EigenDriver::dsyevd: {
        vectors_t = s;
        int liwork = as_int(iwork_.size());
        dsyevd_("V", "L", &n, vectors_t.data(), &lda, values.data(), work_.data(), &lwork,
                iwork_.data(), &liwork, &info, 1, 1);
        break;
    }
    case EigenDriver::dsyevr: {
        // dsyevr destroys a but writes the vectors to z, so the input copy goes to scratch_ and
        // vectors_t receives z directly.
        scratch_ = s;
        double zero = 0.0;
        int il = 1, iu = n, found = 0, liwork = as_int(iwork_.size());
        dsyevr_("V", "A", "L", &n, scratch_.data(), &lda, &zero, &zero, &il, &iu, &zero, &found,
                values.data(), vectors_t.data(), &lda, support_.data(), work_.data(), &lwork,
                iwork_.data(), &liwork, &info, 1, 1, 1);
        // found counts the eigenvalues returned; fewer than n is treated as failure even though
        // LAPACK reported success.
        if (info == 0 && found != n) info = 1;
        break;
    }
    }
    return info == 0;
}

bool frobenius_norm(const Matrix& a, double& norm) {
    // Dimensions are swapped as in singular_values; the Frobenius norm of the transpose is the
    // same.
    std::size_t m = a.cols(), n = a.rows();
    if (!fits_int(m) || !fits_int(n)) return false;
    int im = as_int(m), in = as_int(n), lda = std::max(1, im);
    // An empty matrix has norm 0 and is answered without calling LAPACK.
    if (m == 0 || n == 0) {
        norm = 0.0;
        return true;
    }
    // DLANGE references its work array only for the "I" norm, so a null pointer is enough for "F".
    norm = dlange_("F", &im, &in, a.data(), &lda, nullptr, 1);
    return true;
}

}  // namespace zvk
