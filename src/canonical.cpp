// canonical: rotation of an estimated model into its canonical basis and the
// derived arrays D and L of the result files.
//
// With the singular value decomposition R^-1/2 H = U diag(S) V', the state is
// rotated by x -> V' x: H becomes H V, F becomes V' F V and exp becomes
// V' exp. var and Q are multiples of the identity during estimation, so the
// rotation leaves them as they are and the rotated model describes the
// observations exactly as before. In the new basis H' R^-1 H = diag(L) with
// L_j = S_j^2 decreasing, and D = diag(L)^-1 H' R^-1/2 (k x p), which equals
// diag(S)^-1 U'.
#include "canonical.h"

#include <cmath>

#include "math/Matrix.h"

void SSMResult_calc_D_L(SSMResult* result, SSMWork* work, double* D, double* L) {
    int p = result->p;
    int k = result->k;
    CanonicalWork* c = &work->canonical;
    SSM_constrain(result->ssm, p, k, L, c->sqrt_R, c->S, c->Vt, c->gesvd_work, c->gesvd_lwork);
    SSM_calc_module(p, k, result->ssm->H, L, c->sqrt_R, D);
    result->D = D;
    result->L = L;
}

// Rotates the model in place (H p x k, F k x k, exp k). Writes L (k) and the
// square roots s (p) of R; S (k), Vt (k x k) and gesvd_work (lwork values, at
// least k x k) are scratch. Needs p >= k.
void SSM_constrain(SSM* ssm, int p, int k, double* L, double* s, double* S, double* Vt,
                   double* gesvd_work, int lwork) {
    double* H = ssm->H;
    for (int i = 0; i < p; i++) s[i] = std::sqrt(ssm->R[i]);
    // H = R^-1/2 H
    for (int j = 0; j < k; j++)
        for (int i = 0; i < p; i++) H[i + j * p] /= s[i];

    // H = U (p x k, overwriting), S, Vt = V'; U is not referenced with job "O"
    int info = 0;
    dgesvd_("O", "A", &p, &k, H, &p, S, nullptr, &p, Vt, &k, gesvd_work, &lwork, &info);

    // H = R^1/2 U diag(S), which is the former H times V
    for (int j = 0; j < k; j++)
        for (int i = 0; i < p; i++) H[i + j * p] = H[i + j * p] * s[i] * S[j];

    double* T = gesvd_work;
    // T = V' F
    dgemm_("N", "N", &k, &k, &k, &Matrix_DOUBLE_ONE, Vt, &k, ssm->F, &k, &Matrix_DOUBLE_ZERO, T,
           &k);
    // F = T V = V' F V
    dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, T, &k, Vt, &k, &Matrix_DOUBLE_ZERO, ssm->F,
           &k);

    // t = V' exp
    dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, Vt, &k, ssm->exp, &Matrix_INT_ONE, &Matrix_DOUBLE_ZERO,
           T, &Matrix_INT_ONE);
    // exp = t
    dcopy_(&k, T, &Matrix_INT_ONE, ssm->exp, &Matrix_INT_ONE);

    for (int j = 0; j < k; j++) L[j] = S[j] * S[j];
}

// D (k x p, leading dimension k) = diag(L)^-1 H' diag(s)^-1 from the
// canonical H (p x k).
void SSM_calc_module(int p, int k, const double* H, const double* L, const double* s, double* D) {
    // D(j, :) = H(:, j)'
    for (int j = 0; j < k; j++) dcopy_(&p, H + j * p, &Matrix_INT_ONE, D + j, &k);
    for (int i = 0; i < p; i++)
        for (int j = 0; j < k; j++) D[j + i * k] /= L[j];
    for (int i = 0; i < p; i++) {
        double inv_s = 1.0 / s[i];
        for (int j = 0; j < k; j++) D[j + i * k] *= inv_s;
    }
}
