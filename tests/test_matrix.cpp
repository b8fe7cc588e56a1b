// Tests of the small matrix helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "math/Matrix.h"

TEST(Matrix, InverseAndLogDeterminant) {
    double A[4] = {4.0, 2.0, 1.0, 3.0};  // [[4, 1], [2, 3]], det 10
    int ipiv[2];
    double work[64];
    EXPECT_NEAR(Matrix_inverse(A, 2, ipiv, work, 64), std::log(10.0), 1e-15);
    EXPECT_NEAR(A[0], 0.3, 1e-15);
    EXPECT_NEAR(A[1], -0.2, 1e-15);
    EXPECT_NEAR(A[2], -0.1, 1e-15);
    EXPECT_NEAR(A[3], 0.4, 1e-15);
}

// Rows folded into a triangular factor give the Gram matrix of the rows;
// zero entries, a zero row and a first row that starts with 0 are rotated
// in too.
TEST(Matrix, RowsFoldedIntoFactorKeepTheirGramMatrix) {
    const int k = 3;
    const double rows[][k] = {
        {0.0, 2.0, -1.0}, {1.0, 1.0, 1.0}, {3.0, 0.0, 0.5}, {0.0, 0.0, 0.0}, {-1.0, 0.5, 2.0}};
    double R[k * k] = {0.0};
    for (const auto& row : rows) {
        double v[k] = {row[0], row[1], row[2]};
        Matrix_qr_add_row(R, k, v);
    }
    for (int j = 0; j < k; j++)
        for (int i = j + 1; i < k; i++) EXPECT_EQ(R[i + j * k], 0.0);
    for (int a = 0; a < k; a++)
        for (int b = 0; b < k; b++) {
            double gram = 0.0, expected = 0.0;
            for (int l = 0; l < k; l++) gram += R[l + a * k] * R[l + b * k];
            for (const auto& row : rows) expected += row[a] * row[b];
            EXPECT_NEAR(gram, expected, 1e-13) << a << "," << b;
        }
}

// Two rows 1e-9 apart: the factor keeps their difference, 1e-9 / sqrt(2) on
// its last diagonal, where their formed Gram matrix, whose determinant is
// 1e-18 of its entries, rounds it away.
TEST(Matrix, FactorOfNearlyParallelRowsKeepsTheirDifference) {
    double R[4] = {0.0};
    double v1[2] = {1.0, 1.0}, v2[2] = {1.0, 1.0 + 1e-9};
    Matrix_qr_add_row(R, 2, v1);
    Matrix_qr_add_row(R, 2, v2);
    // the difference of the rows as represented in double
    double expected = ((1.0 + 1e-9) - 1.0) / std::sqrt(2.0);
    EXPECT_NEAR(std::fabs(R[3]), expected, 1e-6 * expected);
}
