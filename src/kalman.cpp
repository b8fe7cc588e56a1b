// kalman: Kalman filter with an information-form measurement update, and the
// Rauch-Tung-Striebel smoother, over the time points of one replicate.
//
// Notation: p objects, k the current state dimension, T = n_time. Time points
// run 1..T, index 0 is the initial state. Entry t of Xf, Vf, Xs, Vs belongs to
// time point t; entry t of Xp, Vp, FVf, Vp_inv, J to the step t -> t+1. h_i is
// row i of H (k values with stride p). Missing objects of a time point are
// taken out of its update by rank-one downdates of H' R^-1 H, so no p x p
// matrix is ever formed and a time point costs O(p k + k^3).
#include "kalman.h"

#include <cmath>

#include "math/Matrix.h"

// log(2 pi)
static const double LOG_2PI = log(6.283185307179586);

void Kalman_filter_observed(const double* H, const double* R, const double* xp, const double* Vp,
                            const double* Vp_inv, const double* HtRinvH, const double* RinvH,
                            double* resid, double* HtRinv_e, double* dx, double* xf, double* Vf,
                            double* IKH, const double* y, const int* miss, int p, int k,
                            double* HtRinvH_obs, double* tmp_kk1, double* tmp_kk2, int* ipiv) {
    int kk = k * k;
    int info;

    dcopy_(&p, y, &Matrix_INT_ONE, resid, &Matrix_INT_ONE);  // resid = y
    // resid = resid - H xp
    dgemv_("N", &p, &k, &Matrix_DOUBLE_MINUS_ONE, H, &p, xp, &Matrix_INT_ONE, &Matrix_DOUBLE_ONE,
           resid, &Matrix_INT_ONE);

    Matrix_copy(HtRinvH_obs, HtRinvH, k, k);
    for (const int* m = miss; *m != -1; m++) {
        resid[*m] = 0.0;
        double alpha = -1.0 / R[*m];
        // HtRinvH_obs = HtRinvH_obs - h_m h_m' / R(m)
        dger_(&k, &k, &alpha, H + *m, &p, H + *m, &p, HtRinvH_obs, &k);
    }

    // HtRinv_e = RinvH' resid
    dgemv_("T", &p, &k, &Matrix_DOUBLE_ONE, RinvH, &p, resid, &Matrix_INT_ONE, &Matrix_DOUBLE_ZERO,
           HtRinv_e, &Matrix_INT_ONE);

    Matrix_copy(tmp_kk1, Vp_inv, k, k);
    // A = tmp_kk1 = Vp^-1 + H_o' R_o^-1 H_o
    daxpy_(&kk, &Matrix_DOUBLE_ONE, HtRinvH_obs, &Matrix_INT_ONE, tmp_kk1, &Matrix_INT_ONE);

    Matrix_copy(tmp_kk2, tmp_kk1, k, k);
    Matrix_copy(dx, HtRinv_e, k, 1);
    // dx = A^-1 HtRinv_e; tmp_kk2 = LU factors of A
    dgesv_(&k, &Matrix_INT_ONE, tmp_kk2, &k, ipiv, dx, &k, &info);

    Matrix_copy(xf, xp, k, 1);
    daxpy_(&k, &Matrix_DOUBLE_ONE, dx, &Matrix_INT_ONE, xf, &Matrix_INT_ONE);  // xf = xp + dx

    Matrix_copy(tmp_kk1, HtRinvH_obs, k, k);
    // tmp_kk1 = G = A^-1 H_o' R_o^-1 H_o (gain times H_o)
    dgetrs_("N", &k, &k, tmp_kk2, &k, ipiv, tmp_kk1, &k, &info);

    Matrix_set_identity(IKH, k);
    // IKH = I - G
    daxpy_(&kk, &Matrix_DOUBLE_MINUS_ONE, tmp_kk1, &Matrix_INT_ONE, IKH, &Matrix_INT_ONE);

    // Vf = IKH Vp
    dgemm_("N", "N", &k, &k, &k, &Matrix_DOUBLE_ONE, IKH, &k, Vp, &k, &Matrix_DOUBLE_ZERO, Vf, &k);
}

double Kalman_filter(const SSM* ssm, SSMState* state, int p, int k, int n_time,
                     const double* values, const int* colidx_r, int* const* missing,
                     SSMWork* work) {
    if (p > 0 && k > 0) {
        for (int j = 0; j < k; j++) {
            for (int i = 0; i < p; i++) {
                long ij = i + static_cast<long>(j) * p;
                work->RinvH[ij] = ssm->H[ij] / ssm->R[i];
            }
        }
    }
    // HtRinvH = H' R^-1 H
    dgemm_("T", "N", &k, &k, &p, &Matrix_DOUBLE_ONE, ssm->H, &p, work->RinvH, &p,
           &Matrix_DOUBLE_ZERO, work->HtRinvH, &k);

    Matrix_copy(state->Xf[0], ssm->exp, k, 1);
    Matrix_copy(state->Vf[0], ssm->var, k, k);

    double llh = 0.0;
    if (n_time <= 0) return llh;

    // log det R over all objects, the same at every time point
    double sum_log_R = 0.0;
    for (int i = 0; i < p; i++) sum_log_R += log(ssm->R[i]);

    for (int t = 0; t < n_time; t++) {
        // FVf[t] = F Vf[t]
        dgemm_("N", "N", &k, &k, &k, &Matrix_DOUBLE_ONE, ssm->F, &k, state->Vf[t], &k,
               &Matrix_DOUBLE_ZERO, state->FVf[t], &k);
        // Xp[t] = F Xf[t]
        dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, ssm->F, &k, state->Xf[t], &Matrix_INT_ONE,
               &Matrix_DOUBLE_ZERO, state->Xp[t], &Matrix_INT_ONE);
        Matrix_set_diag(state->Vp[t], k, ssm->Q);
        // Vp[t] = diag(Q) + FVf[t] F'
        dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, state->FVf[t], &k, ssm->F, &k,
               &Matrix_DOUBLE_ONE, state->Vp[t], &k);
        Matrix_copy(state->Vp_inv[t], state->Vp[t], k, k);
        Matrix_inverse(state->Vp_inv[t], k, work->ipiv, work->getri_work, work->getri_lwork);

        int c = colidx_r[t];
        if (c == -1) {
            Matrix_copy(state->Xf[t + 1], state->Xp[t], k, 1);
            Matrix_copy(state->Vf[t + 1], state->Vp[t], k, k);
            continue;
        }

        const int* miss = missing[c];
        Kalman_filter_observed(ssm->H, ssm->R, state->Xp[t], state->Vp[t], state->Vp_inv[t],
                               work->HtRinvH, work->RinvH, work->resid, work->HtRinv_e, work->dx,
                               state->Xf[t + 1], state->Vf[t + 1], work->IKH,
                               values + static_cast<long>(c) * p, miss, p, k, work->HtRinvH_obs,
                               work->tmp_kk1, work->tmp_kk2, work->ipiv);

        // q = e' S^-1 e = resid' R^-1 resid - HtRinv_e . dx
        double q = 0.0;
        for (int i = 0; i < p; i++) q += work->resid[i] * work->resid[i] / ssm->R[i];
        q -= ddot_(&k, work->HtRinv_e, &Matrix_INT_ONE, work->dx, &Matrix_INT_ONE);

        double ldR = sum_log_R;
        double log_R_missing = 0.0;
        int n_miss = 0;
        for (const int* m = miss; *m != -1; m++, n_miss++) log_R_missing += log(ssm->R[*m]);
        ldR -= log_R_missing;
        int n_obs = p - n_miss;

        // log det S = ldR - log |det IKH|, since IKH = (I + Vp M)^-1
        double ld = Matrix_log_abs_det(work->IKH, k, work->tmp_kk2, work->ipiv);
        llh += -0.5 * (q + ldR + n_obs * LOG_2PI - ld);
    }
    return llh;
}

void Kalman_smoother(SSMState* state, int k, int n_time, double* tmp_k, double* tmp_kk1,
                     double* tmp_kk2) {
    int kk = k * k;
    Matrix_copy(state->Xs[n_time], state->Xf[n_time], k, 1);
    Matrix_copy(state->Vs[n_time], state->Vf[n_time], k, k);
    for (int t = n_time - 1; t >= 0; t--) {
        double* J = state->J[t];
        // J[t] = FVf[t]' Vp_inv[t] = Vf[t] F' Vp[t]^-1
        dgemm_("T", "N", &k, &k, &k, &Matrix_DOUBLE_ONE, state->FVf[t], &k, state->Vp_inv[t], &k,
               &Matrix_DOUBLE_ZERO, J, &k);

        Matrix_copy(tmp_k, state->Xs[t + 1], k, 1);
        // tmp_k = Xs[t+1] - Xp[t]
        daxpy_(&k, &Matrix_DOUBLE_MINUS_ONE, state->Xp[t], &Matrix_INT_ONE, tmp_k, &Matrix_INT_ONE);
        Matrix_copy(state->Xs[t], state->Xf[t], k, 1);
        // Xs[t] = Xf[t] + J[t] tmp_k
        dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, J, &k, tmp_k, &Matrix_INT_ONE, &Matrix_DOUBLE_ONE,
               state->Xs[t], &Matrix_INT_ONE);

        Matrix_copy(tmp_kk1, state->Vs[t + 1], k, k);
        // tmp_kk1 = Vs[t+1] - Vp[t]
        daxpy_(&kk, &Matrix_DOUBLE_MINUS_ONE, state->Vp[t], &Matrix_INT_ONE, tmp_kk1,
               &Matrix_INT_ONE);
        // tmp_kk2 = J[t] tmp_kk1
        dgemm_("N", "N", &k, &k, &k, &Matrix_DOUBLE_ONE, J, &k, tmp_kk1, &k, &Matrix_DOUBLE_ZERO,
               tmp_kk2, &k);
        // tmp_kk1 = tmp_kk2 J[t]'
        dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, tmp_kk2, &k, J, &k, &Matrix_DOUBLE_ZERO,
               tmp_kk1, &k);
        Matrix_copy(state->Vs[t], state->Vf[t], k, k);
        // Vs[t] = Vf[t] + J[t] (Vs[t+1] - Vp[t]) J[t]'
        daxpy_(&kk, &Matrix_DOUBLE_ONE, tmp_kk1, &Matrix_INT_ONE, state->Vs[t], &Matrix_INT_ONE);
    }
}
