// Matrix: column-major conventions, the BLAS/LAPACK Fortran interface and the
// constants passed to it by address.
//
// A matrix is a bare array of double, element (i, j) of an m x n matrix at
// i + j * m; the leading dimension is always the row count as used at that
// moment. Records sized for a larger capacity hold a smaller matrix compactly
// in their first values, never as a sub-block.
#ifndef KIVO_MATRIX_H
#define KIVO_MATRIX_H

#include <cstddef>

// Fortran passes the length of each character argument as a hidden trailing
// argument; the defaults supply it (every option letter is one character), so
// that a callee compiled to rely on it never reads garbage.
extern "C" {
// BLAS level 1-3 (every argument by address, 32-bit integers)
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, size_t transa_len = 1,
            size_t transb_len = 1);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, size_t trans_len = 1);
void dger_(const int* m, const int* n, const double* alpha, const double* x, const int* incx,
           const double* y, const int* incy, double* a, const int* lda);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);

// LAPACK
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, size_t trans_len = 1);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info,
             size_t uplo_len = 1);
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
            const int* lda, double* x, const int* incx, size_t uplo_len = 1, size_t trans_len = 1,
            size_t diag_len = 1);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, size_t side_len = 1, size_t uplo_len = 1, size_t transa_len = 1,
            size_t diag_len = 1);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, size_t side_len = 1, size_t uplo_len = 1, size_t transa_len = 1,
            size_t diag_len = 1);
void dtrmv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
            const int* lda, double* x, const int* incx, size_t uplo_len = 1, size_t trans_len = 1,
            size_t diag_len = 1);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            size_t uplo_len = 1, size_t trans_len = 1);
void dpocon_(const char* uplo, const int* n, const double* a, const int* lda, const double* anorm,
             double* rcond, double* work, int* iwork, int* info, size_t uplo_len = 1);
void dpstrf_(const char* uplo, const int* n, double* a, const int* lda, int* piv, int* rank,
             const double* tol, double* work, int* info, size_t uplo_len = 1);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
             const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
             double* work, const int* lwork, int* info, size_t jobu_len = 1,
             size_t jobvt_len = 1);
}

extern const double Matrix_DOUBLE_ONE;
extern const double Matrix_DOUBLE_MINUS_ONE;
extern const double Matrix_DOUBLE_ZERO;
extern const int Matrix_INT_ONE;
extern const int Matrix_INT_ZERO;

// A = 0 (m x n)
void Matrix_set_zero(double* A, int m, int n);
// dst = src (m x n)
void Matrix_copy(double* dst, const double* src, int m, int n);
// A = diag(d) (k x k)
void Matrix_set_diag(double* A, int k, const double* d);
// A = value * I (k x k)
void Matrix_set_diag_value(double* A, int k, double value);
// A = A^-1 (k x k) by DGETRF and DGETRI; work holds lwork doubles. Returns
// log |det A| of the matrix passed in, from the diagonal of its LU factor.
double Matrix_inverse(double* A, int k, int* ipiv, double* work, int lwork);
// Largest column sum of |A| (k x k), the 1-norm.
double Matrix_norm1(const double* A, int k);
// Copies the upper triangle of A (k x k) into its lower triangle.
void Matrix_symmetrize_upper(double* A, int k);
// U = the upper triangle of the leading k x k block of Z (leading dimension
// ldz, such as the R factor that DGEQRF or DPOTRF leaves), zeros below it.
// U may be Z itself when ldz is k.
void Matrix_upper_triangle(double* U, const double* Z, int ldz, int k);
// Whether every one of the n values of A is finite.
bool Matrix_all_finite(const double* A, long n);
// Folds the row v (k values, overwritten) into the upper triangular R
// (k x k) by Givens rotations, so that R'R grows by v v' without being
// formed: the factor keeps the small directions that R'R would round away.
void Matrix_qr_add_row(double* R, int k, double* v);

#endif
