// kalman: Kalman filter with an information-form measurement update, and the
// Rauch-Tung-Striebel smoother, over the time points of one replicate.
//
// Notation: p objects, k the current state dimension, T = n_time. Time points
// run 1..T, index 0 is the initial state. Entry t of Xf, Vf, Xs, Vs belongs to
// time point t; entry t of Xp, Vp, FVf, Vp_inv, J to the step t -> t+1. h_i is
// row i of H (k values with stride p). No p x p matrix is ever formed: a time
// point costs O(p k + k^3).
//
// Measurement update of a time point whose observed objects are o, with the
// innovation e = y_o - H_o xp, S = H_o Vp H_o' + R_o and
// A = Vp^-1 + H_o' R_o^-1 H_o:
//   dx = A^-1 H_o' R_o^-1 e,   xf = xp + dx,   Vf = A^-1,
//   log det S = log det R_o + log det Vp + log det A,
//   e' S^-1 e = r' R_o^-1 r + dx' Vp^-1 dx   with r = e - H_o dx.
// No step subtracts two nearly equal large quantities, so data on any scale
// keep their digits, also when R_i is tiny against h_i' Vp h_i (a high
// signal-to-noise ratio, which every random initial model has on data of
// small values). A is factored by Cholesky. When some rows weigh so much more
// than the rest that A cannot even be stored without losing the weakly
// observed directions (its condition number approaches 1/eps), the update is
// done by a Householder QR of the weighted rows instead, which never forms A.
#include "kalman.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/Matrix.h"

// log(2 pi)
static const double LOG_2PI = log(6.283185307179586);

// Below this reciprocal condition number of A the Cholesky route would lose
// more than about 1e-10 relative accuracy; the QR route takes over.
static const double RCOND_MIN = 1e-6;

static const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// Calls f(i) for every object i of 0..p-1 that is not in miss (ascending,
// ended by -1).
template <typename Fn>
static void for_each_observed(int p, const int* miss, Fn f) {
    for (int i = 0; i < p; i++) {
        if (i == *miss) {
            miss++;
            continue;
        }
        f(i);
    }
}

// Gathers the rows rows[0..n) of the p x k matrices A and B into the n x k
// matrices GA and GB.
static void gather_rows(const double* A, const double* B, int p, int k, const int* rows, int n,
                        double* GA, double* GB) {
    for (int j = 0; j < k; j++) {
        const double* a = A + static_cast<long>(j) * p;
        const double* b = B + static_cast<long>(j) * p;
        double* ga = GA + static_cast<long>(j) * n;
        double* gb = GB + static_cast<long>(j) * n;
        for (int r = 0; r < n; r++) {
            ga[r] = a[rows[r]];
            gb[r] = b[rows[r]];
        }
    }
}

// Largest column sum of |A| (k x k).
static double norm1(const double* A, int k) {
    double norm = 0.0;
    for (int j = 0; j < k; j++) {
        double sum = 0.0;
        for (int i = 0; i < k; i++) sum += fabs(A[i + j * k]);
        norm = std::max(norm, sum);
    }
    return norm;
}

// Vf = (T'T)^-1 from the upper triangular T (k x k, leading dimension ldt),
// and log det (T'T). Returns false when T is singular.
static bool inverse_from_triangle(const double* T, int ldt, int k, double* Vf, double* log_det) {
    double ld = 0.0;
    for (int j = 0; j < k; j++) {
        for (int i = 0; i <= j; i++) Vf[i + j * k] = T[i + j * ldt];
        ld += 2.0 * log(fabs(T[j + j * ldt]));
    }
    int info;
    dpotri_("U", &k, Vf, &k, &info);  // upper triangle of Vf = (T'T)^-1
    Matrix_symmetrize_upper(Vf, k);
    *log_det = ld;
    return info == 0;
}

// The update by QR. The rows [h_i' / sqrt(R_i), e_i / sqrt(R_i)] of the
// observed objects and [u_j', 0] of Vp^-1 = U'U, sorted by decreasing norm so
// that each row keeps its own relative accuracy, are reduced to
// [T z; 0 rho; 0 0]: then A = T'T, dx = T^-1 z and e' S^-1 e = rho^2.
// Writes dx, Vf and log det A; returns e' S^-1 e, or NaN when a factor is
// singular.
static double observed_update_qr(const SSM* ssm, int p, int k, const KalmanStep* step,
                                 const double* y, const int* miss, double* dx, double* Vf,
                                 double* log_det_A, SSMWork* work) {
    const double* H = ssm->H;
    const double* R = ssm->R;
    double* e = work->resid;
    double* U = work->tmp_kk1;
    double* norm = work->qr_norm;  // squared row norms, by row id
    int* rows = work->qr_rows;     // row ids: objects 0..p-1, rows of U p..p+k-1
    int info;

    dcopy_(&p, y, &Matrix_INT_ONE, e, &Matrix_INT_ONE);
    // e = y - H xp, the innovation (its missing rows are not used)
    dgemv_("N", &p, &k, &Matrix_DOUBLE_MINUS_ONE, H, &p, step->xp, &Matrix_INT_ONE,
           &Matrix_DOUBLE_ONE, e, &Matrix_INT_ONE);
    Matrix_copy(U, step->Vp_inv, k, k);
    dpotrf_("U", &k, U, &k, &info);  // Vp^-1 = U'U
    if (info != 0) return NOT_A_NUMBER;

    int m = 0;
    bool finite = true;
    for_each_observed(p, miss, [&](int i) {
        norm[i] = (ddot_(&k, H + i, &p, H + i, &p) + e[i] * e[i]) / R[i];
        finite = finite && !std::isnan(norm[i]);
        rows[m++] = i;
    });
    for (int j = 0; j < k; j++) {
        int len = k - j;
        norm[p + j] = ddot_(&len, U + j + j * k, &k, U + j + j * k, &k);
        rows[m++] = p + j;
    }
    if (!finite) return NOT_A_NUMBER;
    std::sort(rows, rows + m, [norm](int a, int b) { return norm[a] > norm[b]; });

    double* Z = work->qr_Z;  // m x (k + 1)
    for (int r = 0; r < m; r++) {
        int id = rows[r];
        if (id < p) {
            double s = 1.0 / sqrt(R[id]);
            for (int j = 0; j < k; j++) Z[r + j * m] = H[id + static_cast<long>(j) * p] * s;
            Z[r + k * m] = e[id] * s;
        } else {
            int row = id - p;
            for (int j = 0; j < k; j++) Z[r + j * m] = j < row ? 0.0 : U[row + j * k];
            Z[r + k * m] = 0.0;
        }
    }
    int cols = k + 1;
    dgeqrf_(&m, &cols, Z, &m, work->qr_tau, work->qr_work, &work->qr_lwork, &info);

    for (int j = 0; j < k; j++) dx[j] = Z[j + k * m];
    // dx = T^-1 z
    dtrsv_("U", "N", "N", &k, Z, &m, dx, &Matrix_INT_ONE);
    if (!inverse_from_triangle(Z, m, k, Vf, log_det_A)) return NOT_A_NUMBER;
    double rho = Z[k + k * m];
    return rho * rho;
}

double Kalman_filter_observed(const SSM* ssm, int p, int k, const KalmanStep* step,
                              const double* y, const int* miss, int n_miss, double* xf,
                              double* Vf, SSMWork* work) {
    const double* H = ssm->H;
    const double* R = ssm->R;
    double* b = work->HtRinv_e;
    double* dx = work->dx;
    double* M = work->HtRinvH_obs;
    int kk = k * k;
    int info;

    // M = H_o' R_o^-1 H_o and log det R_o. Taking the missing rows out of the
    // sums over all rows is cheap, but cancels when they carry most of the
    // weight; then the observed rows are summed afresh. Either way the rows
    // are gathered for one product.
    const double* log_R = work->tmp_p;
    double* GH = work->tmp_pk;  // rows of H
    double* GW = work->qr_Z;    // the same rows of R^-1 H
    gather_rows(H, work->RinvH, p, k, miss, n_miss, GH, GW);
    int n_values = n_miss * k;
    // trace of H_m' R_m^-1 H_m over the missing rows
    double weight_missing = ddot_(&n_values, GH, &Matrix_INT_ONE, GW, &Matrix_INT_ONE);
    double log_det_R = 0.0;
    if (2 * n_miss > p || 2.0 * weight_missing > step->trace_M) {
        int* rows = work->qr_rows;
        int n_obs = 0;
        for_each_observed(p, miss, [&](int i) {
            rows[n_obs++] = i;
            log_det_R += log_R[i];
        });
        gather_rows(H, work->RinvH, p, k, rows, n_obs, GH, GW);
        // M = H_o' (R_o^-1 H_o)
        dgemm_("T", "N", &k, &k, &n_obs, &Matrix_DOUBLE_ONE, GH, &n_obs, GW, &n_obs,
               &Matrix_DOUBLE_ZERO, M, &k);
    } else {
        Matrix_copy(M, work->HtRinvH, k, k);
        if (n_miss > 0)
            // M = M - H_m' (R_m^-1 H_m)
            dgemm_("T", "N", &k, &k, &n_miss, &Matrix_DOUBLE_MINUS_ONE, GH, &n_miss, GW, &n_miss,
                   &Matrix_DOUBLE_ONE, M, &k);
        double log_R_missing = 0.0;
        for (const int* m = miss; *m != -1; m++) log_R_missing += log_R[*m];
        log_det_R = step->sum_log_R - log_R_missing;
    }

    double* T = work->tmp_kk2;
    Matrix_copy(T, step->Vp_inv, k, k);
    // A = Vp^-1 + M
    daxpy_(&kk, &Matrix_DOUBLE_ONE, M, &Matrix_INT_ONE, T, &Matrix_INT_ONE);
    double norm_A = norm1(T, k);
    if (!std::isfinite(norm_A)) {
        // a model with an infinite or NaN value: nothing to save
        for (int j = 0; j < k; j++) xf[j] = NOT_A_NUMBER;
        for (int j = 0; j < kk; j++) Vf[j] = NOT_A_NUMBER;
        return NOT_A_NUMBER;
    }
    dpotrf_("U", &k, T, &k, &info);  // A = T'T
    double log_det_A, q;
    // Vf = A^-1, kept when A's reciprocal condition number shows it accurate
    if (info != 0 || !inverse_from_triangle(T, k, k, Vf, &log_det_A) ||
        !(1.0 / (norm_A * norm1(Vf, k)) >= RCOND_MIN)) {
        q = observed_update_qr(ssm, p, k, step, y, miss, dx, Vf, &log_det_A, work);
        Matrix_copy(xf, step->xp, k, 1);
        daxpy_(&k, &Matrix_DOUBLE_ONE, dx, &Matrix_INT_ONE, xf, &Matrix_INT_ONE);  // xf = xp + dx
    } else {
        // b = H_o' R_o^-1 (y_o - H_o xp) = R^-1 H' y - M xp (missing values are 0.0)
        dgemv_("T", &p, &k, &Matrix_DOUBLE_ONE, work->RinvH, &p, y, &Matrix_INT_ONE,
               &Matrix_DOUBLE_ZERO, b, &Matrix_INT_ONE);
        dgemv_("N", &k, &k, &Matrix_DOUBLE_MINUS_ONE, M, &k, step->xp, &Matrix_INT_ONE,
               &Matrix_DOUBLE_ONE, b, &Matrix_INT_ONE);
        // dx = Vf b
        dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, Vf, &k, b, &Matrix_INT_ONE, &Matrix_DOUBLE_ZERO,
               dx, &Matrix_INT_ONE);
        Matrix_copy(xf, step->xp, k, 1);
        daxpy_(&k, &Matrix_DOUBLE_ONE, dx, &Matrix_INT_ONE, xf, &Matrix_INT_ONE);  // xf = xp + dx

        // r = y - H xf, the posterior residual, 0 at the missing objects
        double* r = work->resid;
        dcopy_(&p, y, &Matrix_INT_ONE, r, &Matrix_INT_ONE);
        dgemv_("N", &p, &k, &Matrix_DOUBLE_MINUS_ONE, H, &p, xf, &Matrix_INT_ONE,
               &Matrix_DOUBLE_ONE, r, &Matrix_INT_ONE);
        for (const int* m = miss; *m != -1; m++) r[*m] = 0.0;
        // q = r' R_o^-1 r + dx' Vp^-1 dx
        q = 0.0;
        for (int i = 0; i < p; i++) q += r[i] * r[i] / R[i];
        dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, step->Vp_inv, &k, dx, &Matrix_INT_ONE,
               &Matrix_DOUBLE_ZERO, work->tmp_k, &Matrix_INT_ONE);
        q += ddot_(&k, dx, &Matrix_INT_ONE, work->tmp_k, &Matrix_INT_ONE);
    }

    int n_obs = p - n_miss;
    return -0.5 * (q + log_det_R + step->log_det_Vp + log_det_A + n_obs * LOG_2PI);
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

    KalmanStep step;
    double* log_R = work->tmp_p;
    step.sum_log_R = 0.0;
    for (int i = 0; i < p; i++) {
        log_R[i] = log(ssm->R[i]);
        step.sum_log_R += log_R[i];
    }
    step.trace_M = 0.0;
    for (int j = 0; j < k; j++) step.trace_M += work->HtRinvH[j + j * k];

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
        step.log_det_Vp = Matrix_inverse(state->Vp_inv[t], k, work->ipiv, work->getri_work,
                                         work->getri_lwork);

        int c = colidx_r[t];
        int n_miss = 0;
        if (c != -1)
            for (const int* m = missing[c]; *m != -1; m++) n_miss++;
        if (c == -1 || n_miss >= p) {
            // no observed object: the prediction stands, no likelihood term
            Matrix_copy(state->Xf[t + 1], state->Xp[t], k, 1);
            Matrix_copy(state->Vf[t + 1], state->Vp[t], k, k);
            continue;
        }
        step.xp = state->Xp[t];
        step.Vp_inv = state->Vp_inv[t];
        llh += Kalman_filter_observed(ssm, p, k, &step, values + static_cast<long>(c) * p,
                                      missing[c], n_miss, state->Xf[t + 1], state->Vf[t + 1],
                                      work);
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
