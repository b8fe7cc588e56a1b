// Matrix: constants for the BLAS/LAPACK interface and small column-major helpers.
#include "math/Matrix.h"

#include <cmath>
#include <cstring>

// Defined as objects because the Fortran interface takes every scalar, these included, by address.
const double Matrix_DOUBLE_ONE = 1.0;
const double Matrix_DOUBLE_MINUS_ONE = -1.0;
const double Matrix_DOUBLE_ZERO = 0.0;
const int Matrix_INT_ONE = 1;
const int Matrix_INT_ZERO = 0;

void Matrix_set_zero(double* A, int m, int n) {
    // The count is formed in long so that m * n beyond the int range does not overflow.
    for (long i = 0, size = static_cast<long>(m) * n; i < size; i++) A[i] = 0.0;
}

void Matrix_copy(double* dst, const double* src, int m, int n) {
    long size = static_cast<long>(m) * n;
    if (size > 0) memcpy(dst, src, static_cast<size_t>(size) * sizeof(double));
}

void Matrix_set_diag(double* A, int k, const double* d) {
    Matrix_set_zero(A, k, k);
    for (int i = 0; i < k; i++) A[i + i * k] = d[i];
}

void Matrix_set_diag_value(double* A, int k, double value) {
    Matrix_set_zero(A, k, k);
    for (int i = 0; i < k; i++) A[i + i * k] = value;
}

double Matrix_inverse(double* A, int k, int* ipiv, double* work, int lwork) {
    int info;
    dgetrf_(&k, &k, A, &k, ipiv, &info);  // A = P L U
    double ld = 0.0;
    // Summed before DGETRI overwrites the factor: L has a unit diagonal and P changes only the
    // sign, so log |det A| is the sum of log |u_ii|; a zero pivot gives -inf.
    for (int i = 0; i < k; i++) ld += log(fabs(A[i + i * k]));
    dgetri_(&k, A, &k, ipiv, work, &lwork, &info);  // A = A^-1
    return ld;
}

double Matrix_norm1(const double* A, int k) {
    double norm = 0.0;
    for (int j = 0; j < k; j++) {
        double sum = 0.0;
        for (int i = 0; i < k; i++) sum += fabs(A[i + j * k]);
        if (sum > norm) norm = sum;
    }
    return norm;
}

void Matrix_symmetrize_upper(double* A, int k) {
    for (int j = 0; j < k; j++)
        for (int i = j + 1; i < k; i++) A[i + j * k] = A[j + i * k];
}

void Matrix_upper_triangle(double* U, const double* Z, int ldz, int k) {
    for (int j = 0; j < k; j++)
        for (int i = 0; i < k; i++) U[i + j * k] = i <= j ? Z[i + static_cast<long>(j) * ldz] : 0.0;
}

bool Matrix_all_finite(const double* A, long n) {
    for (long i = 0; i < n; i++)
        if (!std::isfinite(A[i])) return false;
    return true;
}

void Matrix_qr_add_row(double* R, int k, double* v) {
    for (int j = 0; j < k; j++) {
        double b = v[j];
        // A zero entry needs no rotation, which also avoids 0/0 when R_jj is 0 too.
        if (b == 0.0) continue;
        double* Rj = R + j;  // row j, stride k
        // hypot avoids overflow in the squares; for R_jj = 3 and b = 4, r = 5, c = 0.6 and s =
        // 0.8, and the rotated v_j is 0.
        double r = std::hypot(Rj[j * k], b);
        double c = Rj[j * k] / r, s = b / r;
        Rj[j * k] = r;
        for (int l = j + 1; l < k; l++) {
            double x = Rj[l * k], y = v[l];
            Rj[l * k] = c * x + s * y;
            // v keeps what the rotation leaves for the later columns; v_j itself is not written,
            // as it is never read again.
            v[l] = c * y - s * x;
        }
    }
}
