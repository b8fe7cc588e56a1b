// kalman: square-root covariance Kalman filter and the Rauch-Tung-Striebel
// smoother, over the time points of one replicate.
//
// Notation: p objects, k the current state dimension, T = n_time. Time points
// run 1..T, index 0 is the initial state. Entry t of Xf, Vf, Xs, Vs belongs to
// time point t; entry t of Xp, Vp, FVf, Vp_chol, J to the step t -> t+1. h_i
// is row i of H (k values with stride p). No p x p matrix is ever formed: a
// time point costs O(p k + k^3).
//
// Covariances travel with square roots: Vf = Sf' Sf (Sf k x k, any shape) and
// Vp = Up' Up (Up upper triangular; Lp = Up' is its lower triangular twin).
// Vp^-1 is never formed. (L names the canonical form's vector elsewhere.)
//
// Time update: Vp = F Vf F' + diag(Q) and its Cholesky factor Up while Vp is
// well-conditioned; otherwise the Householder QR of the 2k x k stack
// [Sf F'; diag(sqrt Q)] gives Up, since the stack's Gram matrix is Vp.
//
// Measurement update of a time point whose observed objects are o, with the
// innovation e = y_o - H_o xp, S = H_o Vp H_o' + R_o and W = H_o' R_o^-1 H_o,
// in the whitened coordinates of Lp:
//   M = I + Lp' W Lp = U'U (eigenvalues at least 1),
//   w = M^-1 Lp' H_o' R_o^-1 e,   dx = Lp w,   xf = xp + dx,
//   Vf = (Lp U^-1)(Lp U^-1)',      so Sf = U'^-1 Up,
//   log det S = log det R_o + 2 log det U,
//   e' S^-1 e = r' R_o^-1 r + w'w   with r = e - H_o dx.
// A state that the data barely see (data of large scale against the random
// initial models: W tiny, Vp huge in some directions) leaves M close to I;
// one seen very sharply (rows of tiny R) makes M ill-conditioned, and then
// the QR of the stacked rows [R_o^-1/2 H_o Lp, R_o^-1/2 e; I, 0] gives U, U'^-1
// times the whitened residual, and e' S^-1 e without ever forming M.
//
// A model that is not finite, or an update that overflows or meets an
// R_i = 0, fails the filter: from that step on every entry it writes is NaN,
// and so is the log-likelihood.
#include "kalman.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "math/Matrix.h"
#include "ssm_data.h"

// log(2 pi)
static const double LOG_2PI = log(6.283185307179586);

// The smallest reciprocal condition number of a formed matrix whose Cholesky
// factor keeps about 1e-10 relative accuracy. It gates Vp in the time update
// and M, and the spread of W against Vp, in the measurement update; beyond
// it the QR routes take over.
static const double RCOND_MIN = 1e-6;

static const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// What the measurement update of a time point reads: the terms of the model
// that Kalman_filter computes once per call, and the step's prediction.
struct KalmanStep {
    const double* RinvH;    // p x k   R^-1 H
    const double* HtRinvH;  // k x k   H' R^-1 H over all p objects
    const double* log_R;    // p       log R_i
    const double* sqrt_R;   // p       sqrt R_i
    double sum_log_R;       //         log det R, over all p objects
    double weight_all;      //         trace of H' R^-1 H: the weight of all rows
    const double* xp;       // k       predicted mean
    const double* Up;       // k x k   upper triangular, Vp = Up' Up
};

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

// The sum of the squares of the n values of A.
static double sum_of_squares(const double* A, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) sum += A[i] * A[i];
    return sum;
}

// x = NaN (n values)
static void fill_nan(double* x, int n) {
    for (int i = 0; i < n; i++) x[i] = NOT_A_NUMBER;
}

// The filter has failed at step t: every entry it writes from there on (the
// step's prediction, the time points t+1..T) becomes NaN, and so does the
// log-likelihood it returns.
static double filter_fail(SSMState* state, int k, int t, int n_time) {
    int kk = k * k;
    for (int s = t; s < n_time; s++) {
        fill_nan(state->Xp[s], k);
        fill_nan(state->Vp[s], kk);
        fill_nan(state->FVf[s], kk);
        fill_nan(state->Vp_chol[s], kk);
        fill_nan(state->Xf[s + 1], k);
        fill_nan(state->Vf[s + 1], kk);
        fill_nan(state->Sf[s + 1], kk);
    }
    return NOT_A_NUMBER;
}

// Sf with var = Sf' Sf, by Cholesky with pivoting, which also takes a
// singular var (a zero --SD): Sf = U P' from P' var P = U'U, the rows of U
// beyond var's rank set to zero.
static void initial_root(const double* var, int k, double* Sf, KalmanWork* work) {
    double* U = work->var_factor;
    int* piv = work->var_piv;
    int rank, info;
    const double tol = -1.0;  // LAPACK's default
    Matrix_copy(U, var, k, k);
    dpstrf_("U", &k, U, &k, piv, &rank, &tol, work->var_work, &info);
    for (int j = 0; j < k; j++) {
        double* column = Sf + static_cast<long>(piv[j] - 1) * k;
        for (int i = 0; i < k; i++) column[i] = i <= j && i < rank ? U[i + j * k] : 0.0;
    }
}

// V = S' S from a square root S (k x k).
static void gram(const double* S, int k, double* V) {
    // upper triangle of V = S' S
    dsyrk_("U", "T", &k, &k, &Matrix_DOUBLE_ONE, S, &k, &Matrix_DOUBLE_ZERO, V, &k);
    Matrix_symmetrize_upper(V, k);
}

// The model's terms of the measurement update, once per call:
// R^-1 H, H' R^-1 H and its trace, log R_i and their sum, sqrt R_i, in the
// work record's arrays that step points at.
static void model_terms(const SSM* ssm, int p, int k, KalmanStep* step, KalmanWork* work) {
    if (p > 0 && k > 0) {  // BLAS takes no empty matrix
        for (int j = 0; j < k; j++) {
            for (int i = 0; i < p; i++) {
                long ij = i + static_cast<long>(j) * p;
                work->RinvH[ij] = ssm->H[ij] / ssm->R[i];
            }
        }
        // HtRinvH = H' R^-1 H
        dgemm_("T", "N", &k, &k, &p, &Matrix_DOUBLE_ONE, ssm->H, &p, work->RinvH, &p,
               &Matrix_DOUBLE_ZERO, work->HtRinvH, &k);
    }
    double* log_R = work->log_R;
    step->sum_log_R = 0.0;
    for (int i = 0; i < p; i++) {
        log_R[i] = log(ssm->R[i]);
        work->sqrt_R[i] = sqrt(ssm->R[i]);
        step->sum_log_R += log_R[i];
    }
    step->weight_all = 0.0;
    for (int j = 0; j < k; j++) step->weight_all += work->HtRinvH[j + j * k];
    step->RinvH = work->RinvH;
    step->HtRinvH = work->HtRinvH;
    step->log_R = log_R;
    step->sqrt_R = work->sqrt_R;
}

// Time update of step t from Xf[t] and Sf (Vf[t] = Sf' Sf): writes Xp[t],
// FVf[t], Vp[t] and its factor Vp_chol[t]. With every Q_j > 0 the
// eigenvalues of Vp are at least min_Q, so its condition number is at most
// |Vp|_1 / min_Q: below 1 / RCOND_MIN, Vp formed outright and its Cholesky
// factor keep every direction to about 1e-10; above it (a state the data
// barely see, whose Vp grows step by step), forming Vp would drown its small
// directions, and the QR of the stack gives Up instead. Returns false when
// Vp overflows.
static bool time_update(const SSM* ssm, SSMState* state, int k, int t, const double* Sf,
                        double min_Q, KalmanWork* work) {
    const double* F = ssm->F;
    double* Up = state->Vp_chol[t];
    double* Vp = state->Vp[t];
    int info;

    // Xp[t] = F Xf[t]
    dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, F, &k, state->Xf[t], &Matrix_INT_ONE,
           &Matrix_DOUBLE_ZERO, state->Xp[t], &Matrix_INT_ONE);
    // FVf[t] = F Vf[t]
    dgemm_("N", "N", &k, &k, &k, &Matrix_DOUBLE_ONE, F, &k, state->Vf[t], &k, &Matrix_DOUBLE_ZERO,
           state->FVf[t], &k);
    Matrix_set_diag(Vp, k, ssm->Q);
    // Vp[t] = diag(Q) + FVf[t] F'
    dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, state->FVf[t], &k, F, &k, &Matrix_DOUBLE_ONE,
           Vp, &k);
    double norm_Vp = Matrix_norm1(Vp, k);
    if (!std::isfinite(norm_Vp)) return false;
    if (norm_Vp * RCOND_MIN <= min_Q) {
        Matrix_copy(Up, Vp, k, k);
        dpotrf_("U", &k, Up, &k, &info);  // Vp = Up' Up
        if (info == 0) {
            Matrix_upper_triangle(Up, Up, k, k);
            return true;
        }
    }

    state->rooted = 1;
    double* Z = work->qr_Z;
    int rows = 2 * k;
    // top block of the stack: Sf F'
    dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, Sf, &k, F, &k, &Matrix_DOUBLE_ZERO, Z, &rows);
    for (int j = 0; j < k; j++) {
        double* bottom = Z + k + static_cast<long>(j) * rows;
        for (int i = 0; i < k; i++) bottom[i] = i == j ? sqrt(ssm->Q[j]) : 0.0;
    }
    // [Sf F'; diag(sqrt Q)] = QR: its R factor is Up
    dgeqrf_(&rows, &k, Z, &rows, work->qr_tau, work->qr_work, &work->qr_lwork, &info);
    Matrix_upper_triangle(Up, Z, rows, k);
    gram(Up, k, Vp);
    for (int j = 0; j < k; j++)
        if (!std::isfinite(Vp[j + j * k])) return false;
    return true;
}

// W = H_o' R_o^-1 H_o (k x k) over the objects not in miss (n_miss of
// them); returns log det R_o. Taking the missing rows out of the sums over
// all rows is cheap, but cancels when they carry most of the weight; then
// the observed rows are summed afresh. Either way the rows are gathered for
// one product.
static double observed_information(const double* H, int p, int k, const KalmanStep* step,
                                   const int* miss, int n_miss, double* W, KalmanWork* work) {
    double* GH = work->GH;
    double* GW = work->GW;
    gather_rows(H, step->RinvH, p, k, miss, n_miss, GH, GW);
    int n_values = n_miss * k;
    // trace of H_m' R_m^-1 H_m over the missing rows
    double weight_missing = ddot_(&n_values, GH, &Matrix_INT_ONE, GW, &Matrix_INT_ONE);
    if (2 * n_miss > p || 2.0 * weight_missing > step->weight_all) {
        int* rows = work->rows;
        int n_obs = 0;
        double log_det_R = 0.0;
        for_each_observed(p, miss, [&](int i) {
            rows[n_obs++] = i;
            log_det_R += step->log_R[i];
        });
        gather_rows(H, step->RinvH, p, k, rows, n_obs, GH, GW);
        // W = H_o' (R_o^-1 H_o)
        dgemm_("T", "N", &k, &k, &n_obs, &Matrix_DOUBLE_ONE, GH, &n_obs, GW, &n_obs,
               &Matrix_DOUBLE_ZERO, W, &k);
        return log_det_R;
    }
    Matrix_copy(W, step->HtRinvH, k, k);
    if (n_miss > 0)
        // W = W - H_m' (R_m^-1 H_m)
        dgemm_("T", "N", &k, &k, &n_miss, &Matrix_DOUBLE_MINUS_ONE, GH, &n_miss, GW, &n_miss,
               &Matrix_DOUBLE_ONE, W, &k);
    double log_R_missing = 0.0;
    for (const int* m = miss; *m != -1; m++) log_R_missing += step->log_R[*m];
    return step->sum_log_R - log_R_missing;
}

// The route's choice: forms M = I + Lp'WL and its Cholesky factor U (M = U'U,
// k x k), and returns whether that route keeps its accuracy; otherwise the
// QR route takes the update.
static bool cholesky_route_fits(const double* W, const double* Up, int k, double* U,
                                KalmanWork* work) {
    int info;
    Matrix_copy(U, W, k, k);
    // U = Up W
    dtrmm_("L", "U", "N", "N", &k, &k, &Matrix_DOUBLE_ONE, Up, &k, U, &k);
    // U = Up W Up' = Lp' W Lp
    dtrmm_("R", "U", "T", "N", &k, &k, &Matrix_DOUBLE_ONE, Up, &k, U, &k);
    for (int j = 0; j < k; j++) U[j + j * k] += 1.0;  // M = I + Lp' W Lp
    // M overflows where a huge Vp meets a well-observed state; the QR route
    // never forms it.
    double norm_M = Matrix_norm1(U, k);
    if (!std::isfinite(norm_M)) return false;
    dpotrf_("U", &k, U, &k, &info);  // M = U'U
    if (info != 0) return false;
    // The eigenvalues of M are at least 1, so its condition number is at most
    // its norm. M formed from W also carries W's rounding, up to DBL_EPSILON
    // |W| |Lp|^2, against its smallest eigenvalue: where the directions in
    // which the state is most uncertain are ones the data barely see (a state
    // that grows step by step out of sight), Lp'WL stays small while |Lp|^2 |W|
    // is huge, and the formed M has lost what the data say about them. Only
    // a large norm or spread calls for the estimate.
    int kk = k * k;
    double spread = Matrix_norm1(W, k) * sum_of_squares(Up, kk);
    if (norm_M > 1.0 / RCOND_MIN || spread > 1.0 / RCOND_MIN) {
        double rcond;
        dpocon_("U", &k, U, &k, &norm_M, &rcond, work->rcond_work, work->rcond_iwork, &info);
        // rcond |M|_1 = 1 / |M^-1|_1, within sqrt(k) of the smallest eigenvalue
        return rcond >= RCOND_MIN && spread * RCOND_MIN <= rcond * norm_M;
    }
    return true;
}

// The whitened update by Cholesky: w = M^-1 Lp' H_o' R_o^-1 e, e the
// innovation y_o - H_o xp, from U with M = U'U.
static void cholesky_update(const KalmanStep* step, int p, int k, const double* y,
                            const double* W, const double* U, double* w) {
    // w = H_o' R_o^-1 (y_o - H_o xp) = R^-1 H' y - W xp (missing values are 0.0)
    dgemv_("T", &p, &k, &Matrix_DOUBLE_ONE, step->RinvH, &p, y, &Matrix_INT_ONE,
           &Matrix_DOUBLE_ZERO, w, &Matrix_INT_ONE);
    dgemv_("N", &k, &k, &Matrix_DOUBLE_MINUS_ONE, W, &k, step->xp, &Matrix_INT_ONE,
           &Matrix_DOUBLE_ONE, w, &Matrix_INT_ONE);
    // w = Lp' w = Up w
    dtrmv_("U", "N", "N", &k, step->Up, &k, w, &Matrix_INT_ONE);
    // w = M^-1 w = U^-1 U'^-1 w
    dtrsv_("U", "T", "N", &k, U, &k, w, &Matrix_INT_ONE);
    dtrsv_("U", "N", "N", &k, U, &k, w, &Matrix_INT_ONE);
}

// e' S^-1 e on the Cholesky route: r' R_o^-1 r + w'w, r = y - H xf the
// posterior residual (0 at the missing objects, in r, p values).
static double cholesky_innovation_norm(const SSM* ssm, int p, int k, const double* y,
                                       const int* miss, const double* xf, const double* w,
                                       double* r) {
    dcopy_(&p, y, &Matrix_INT_ONE, r, &Matrix_INT_ONE);
    // r = y - H xf
    dgemv_("N", &p, &k, &Matrix_DOUBLE_MINUS_ONE, ssm->H, &p, xf, &Matrix_INT_ONE,
           &Matrix_DOUBLE_ONE, r, &Matrix_INT_ONE);
    for (const int* m = miss; *m != -1; m++) r[*m] = 0.0;
    double weighted = 0.0;
    for (int i = 0; i < p; i++) weighted += r[i] * r[i] / ssm->R[i];
    return weighted + ddot_(&k, w, &Matrix_INT_ONE, w, &Matrix_INT_ONE);
}

// The whitened update by QR: the rows [h_i' Lp / sqrt(R_i), e_i / sqrt(R_i)]
// of the observed objects and [I, 0], sorted by decreasing norm so that each
// row keeps its own relative accuracy, are reduced to [U z; 0 rho; 0 0]: then
// M = U'U, w = U^-1 z and e' S^-1 e = rho^2. Leaves U in qr_Z (leading
// dimension *ldu), writes w and returns e' S^-1 e.
static double qr_update(const SSM* ssm, int p, int k, const KalmanStep* step, const double* y,
                        const int* miss, double* w, int* ldu, KalmanWork* work) {
    const double* H = ssm->H;
    const double* R = ssm->R;
    const double* sqrt_R = step->sqrt_R;
    double* e = work->resid;
    double* norm = work->row_norm;
    int* rows = work->rows;  // row ids: objects 0..p-1, rows of I p..p+k-1
    int info;

    dcopy_(&p, y, &Matrix_INT_ONE, e, &Matrix_INT_ONE);
    // e = y - H xp, the innovation (its missing rows are not used)
    dgemv_("N", &p, &k, &Matrix_DOUBLE_MINUS_ONE, H, &p, step->xp, &Matrix_INT_ONE,
           &Matrix_DOUBLE_ONE, e, &Matrix_INT_ONE);

    // G = R^-1/2 H Lp (p x k; the missing rows are not used)
    double* G = work->G;
    for (int j = 0; j < k; j++)
        for (int i = 0; i < p; i++) {
            long ij = i + static_cast<long>(j) * p;
            G[ij] = H[ij] / sqrt_R[i];
        }
    dtrmm_("R", "U", "T", "N", &p, &k, &Matrix_DOUBLE_ONE, step->Up, &k, G, &p);

    int m = 0;
    for_each_observed(p, miss, [&](int i) {
        norm[i] = ddot_(&k, G + i, &p, G + i, &p) + e[i] * e[i] / R[i];
        rows[m++] = i;
    });
    for (int j = 0; j < k; j++) {
        norm[p + j] = 1.0;
        rows[m++] = p + j;
    }
    std::sort(rows, rows + m, [norm](int a, int b) { return norm[a] > norm[b]; });

    double* Z = work->qr_Z;  // m x (k + 1)
    for (int r = 0; r < m; r++) {
        int id = rows[r];
        if (id < p) {
            for (int j = 0; j < k; j++) Z[r + j * m] = G[id + static_cast<long>(j) * p];
            Z[r + k * m] = e[id] / sqrt_R[id];
        } else {
            for (int j = 0; j < k; j++) Z[r + j * m] = j == id - p ? 1.0 : 0.0;
            Z[r + k * m] = 0.0;
        }
    }
    int cols = k + 1;
    dgeqrf_(&m, &cols, Z, &m, work->qr_tau, work->qr_work, &work->qr_lwork, &info);

    for (int j = 0; j < k; j++) w[j] = Z[j + k * m];
    // w = U^-1 z
    dtrsv_("U", "N", "N", &k, Z, &m, w, &Matrix_INT_ONE);
    *ldu = m;
    double rho = Z[k + k * m];
    return rho * rho;
}

// The finish both routes share, from U (M = U'U, leading dimension ldu) and
// w: log det M, dx = Lp w, xf = xp + dx, Sf = U'^-1 Up and Vf = Sf' Sf =
// Lp M^-1 Lp'. Returns false, with NaN in xf, Vf and Sf, when any of them is
// not finite.
static bool filtered_moments(const KalmanStep* step, int k, const double* U, int ldu,
                             const double* w, double* xf, double* Vf, double* Sf,
                             double* log_det_M, KalmanWork* work) {
    int kk = k * k;
    double* dx = work->dx;
    *log_det_M = 0.0;
    for (int j = 0; j < k; j++) *log_det_M += 2.0 * log(fabs(U[j + j * ldu]));

    Matrix_copy(dx, w, k, 1);
    // dx = Lp w = Up' w
    dtrmv_("U", "T", "N", &k, step->Up, &k, dx, &Matrix_INT_ONE);
    Matrix_copy(xf, step->xp, k, 1);
    daxpy_(&k, &Matrix_DOUBLE_ONE, dx, &Matrix_INT_ONE, xf, &Matrix_INT_ONE);  // xf = xp + dx
    // Sf = U'^-1 Up, so that Vf = Sf' Sf = Lp M^-1 Lp'
    Matrix_copy(Sf, step->Up, k, k);
    dtrsm_("L", "U", "T", "N", &k, &k, &Matrix_DOUBLE_ONE, U, &ldu, Sf, &k);
    gram(Sf, k, Vf);  // Vf = Sf' Sf
    if (std::isfinite(*log_det_M) && Matrix_all_finite(Vf, kk) && Matrix_all_finite(xf, k))
        return true;
    fill_nan(xf, k);
    fill_nan(Vf, kk);
    fill_nan(Sf, kk);
    return false;
}

// Measurement update of one time point with data y (p values; the objects of
// miss, ended by -1, are missing, n_miss of them, fewer than p). Writes the
// filtered mean xf, covariance Vf and its square root Sf (Vf = Sf' Sf, k x k)
// and the time point's log-likelihood term, and sets *rooted to 1 when the
// update took the QR route. Returns false, with NaN in xf, Vf and Sf, when
// the update fails (it overflows, or meets an R_i = 0).
static bool Kalman_filter_observed(const SSM* ssm, int p, int k, const KalmanStep* step,
                                   const double* y, const int* miss, int n_miss, double* xf,
                                   double* Vf, double* Sf, double* term, int* rooted,
                                   KalmanWork* work) {
    double* W = work->W;
    double* w = work->w;
    double log_det_R = observed_information(ssm->H, p, k, step, miss, n_miss, W, work);

    double* U = work->U;
    int ldu = k;
    double q = 0.0;
    bool cholesky = cholesky_route_fits(W, step->Up, k, U, work);
    if (cholesky) {
        cholesky_update(step, p, k, y, W, U, w);
    } else {
        q = qr_update(ssm, p, k, step, y, miss, w, &ldu, work);
        U = work->qr_Z;
        *rooted = 1;
    }
    double log_det_M;
    if (!filtered_moments(step, k, U, ldu, w, xf, Vf, Sf, &log_det_M, work)) return false;
    if (cholesky) q = cholesky_innovation_norm(ssm, p, k, y, miss, xf, w, work->resid);

    int n_obs = p - n_miss;
    *term = -0.5 * (q + log_det_R + log_det_M + n_obs * LOG_2PI);
    return true;
}

double Kalman_filter(const SSM* ssm, SSMState* state, int p, int k, int n_time,
                     const double* values, const int* colidx_r, int* const* missing,
                     SSMWork* work) {
    Matrix_copy(state->Xf[0], ssm->exp, k, 1);
    Matrix_copy(state->Vf[0], ssm->var, k, k);
    state->rooted = 0;

    bool usable = SSM_is_finite(ssm, p, k);
    if (n_time <= 0) return usable ? 0.0 : NOT_A_NUMBER;
    if (!usable) return filter_fail(state, k, 0, n_time);

    KalmanWork* kw = &work->filter;
    KalmanStep step;
    model_terms(ssm, p, k, &step, kw);
    double min_Q = ssm->Q[0];
    for (int j = 1; j < k; j++) min_Q = std::min(min_Q, ssm->Q[j]);
    initial_root(ssm->var, k, state->Sf[0], kw);
    double llh = 0.0;
    for (int t = 0; t < n_time; t++) {
        if (!time_update(ssm, state, k, t, state->Sf[t], min_Q, kw))
            return filter_fail(state, k, t, n_time);
        double* Sf = state->Sf[t + 1];

        int c = colidx_r[t];
        int n_miss = 0;
        if (c != -1)
            for (const int* m = missing[c]; *m != -1; m++) n_miss++;
        if (c == -1 || n_miss >= p) {
            // no observed object: the prediction stands, no likelihood term
            Matrix_copy(state->Xf[t + 1], state->Xp[t], k, 1);
            Matrix_copy(state->Vf[t + 1], state->Vp[t], k, k);
            Matrix_copy(Sf, state->Vp_chol[t], k, k);
            continue;
        }
        step.xp = state->Xp[t];
        step.Up = state->Vp_chol[t];
        double term;
        if (!Kalman_filter_observed(ssm, p, k, &step, values + static_cast<long>(c) * p,
                                    missing[c], n_miss, state->Xf[t + 1], state->Vf[t + 1], Sf,
                                    &term, &state->rooted, kw))
            return filter_fail(state, k, t + 1, n_time);
        // an R_i < 0 gives a NaN term but finite states, which the M-step
        // can mend
        llh += term;
    }
    return llh;
}

// J[t] = FVf[t]' Vp[t]^-1 = Vf[t] F' Up^-1 Up'^-1, by two triangular solves,
// and Xs[t] = Xf[t] + J[t] (Xs[t+1] - Xp[t]).
static void smoother_gain_and_mean(SSMState* state, int k, int t, double* dxs) {
    double* J = state->J[t];
    const double* Up = state->Vp_chol[t];
    const double* FVf = state->FVf[t];
    for (int j = 0; j < k; j++)
        for (int i = 0; i < k; i++) J[i + j * k] = FVf[j + i * k];
    dtrsm_("R", "U", "N", "N", &k, &k, &Matrix_DOUBLE_ONE, Up, &k, J, &k);
    dtrsm_("R", "U", "T", "N", &k, &k, &Matrix_DOUBLE_ONE, Up, &k, J, &k);

    Matrix_copy(dxs, state->Xs[t + 1], k, 1);
    // dxs = Xs[t+1] - Xp[t]
    daxpy_(&k, &Matrix_DOUBLE_MINUS_ONE, state->Xp[t], &Matrix_INT_ONE, dxs, &Matrix_INT_ONE);
    Matrix_copy(state->Xs[t], state->Xf[t], k, 1);
    // Xs[t] = Xf[t] + J[t] dxs
    dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, J, &k, dxs, &Matrix_INT_ONE, &Matrix_DOUBLE_ONE,
           state->Xs[t], &Matrix_INT_ONE);
}

// The plain smoother: Vs[t] = Vf[t] + J[t] (Vs[t+1] - Vp[t]) J[t]', formed.
static void smoother_plain(SSMState* state, int k, int n_time, SmootherWork* work) {
    int kk = k * k;
    Matrix_copy(state->Xs[n_time], state->Xf[n_time], k, 1);
    Matrix_copy(state->Vs[n_time], state->Vf[n_time], k, k);
    for (int t = n_time - 1; t >= 0; t--) {
        smoother_gain_and_mean(state, k, t, work->dxs);
        const double* J = state->J[t];

        double* dV = work->dV;
        Matrix_copy(dV, state->Vs[t + 1], k, k);
        // dV = Vs[t+1] - Vp[t]
        daxpy_(&kk, &Matrix_DOUBLE_MINUS_ONE, state->Vp[t], &Matrix_INT_ONE, dV, &Matrix_INT_ONE);
        // JdV = J[t] dV
        dgemm_("N", "N", &k, &k, &k, &Matrix_DOUBLE_ONE, J, &k, dV, &k, &Matrix_DOUBLE_ZERO,
               work->JdV, &k);
        // dV = JdV J[t]'
        dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, work->JdV, &k, J, &k,
               &Matrix_DOUBLE_ZERO, dV, &k);
        Matrix_copy(state->Vs[t], state->Vf[t], k, k);
        // Vs[t] = Vf[t] + J[t] (Vs[t+1] - Vp[t]) J[t]'
        daxpy_(&kk, &Matrix_DOUBLE_ONE, dV, &Matrix_INT_ONE, state->Vs[t], &Matrix_INT_ONE);
    }
}

// The smoother carrying square roots: Ss[t] upper triangular with
// Vs[t] = Ss' Ss, from the QR of the stack [Sf (I - J F)'; diag(sqrt Q) J';
// Ss[t+1] J'], a sum of positive semi-definite terms equal to
// Vf + J (Vs[t+1] - Vp) J'. It keeps the directions of Vs far below its norm
// (a state that nearly noise-free objects pin down) that the difference of
// formed matrices rounds away, at about twice the plain smoother's cost.
static void smoother_root(const SSM* ssm, SSMState* state, int k, int n_time,
                          SmootherWork* work) {
    int rows = 3 * k;
    int info;
    double* A = work->A;
    double* Z = work->Z;  // 3k x k
    Matrix_copy(state->Xs[n_time], state->Xf[n_time], k, 1);
    Matrix_copy(state->Vs[n_time], state->Vf[n_time], k, k);
    // Ss[n_time]: the triangular factor of the QR of Sf[n_time]
    Matrix_copy(Z, state->Sf[n_time], k, k);
    dgeqrf_(&k, &k, Z, &k, work->qr_tau, work->qr_work, &work->qr_lwork, &info);
    Matrix_upper_triangle(state->Ss[n_time], Z, k, k);
    for (int t = n_time - 1; t >= 0; t--) {
        smoother_gain_and_mean(state, k, t, work->dxs);
        const double* J = state->J[t];

        // A = I - J F
        dgemm_("N", "N", &k, &k, &k, &Matrix_DOUBLE_MINUS_ONE, J, &k, ssm->F, &k,
               &Matrix_DOUBLE_ZERO, A, &k);
        for (int j = 0; j < k; j++) A[j + j * k] += 1.0;
        // top block: Sf[t] A'
        dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, state->Sf[t], &k, A, &k,
               &Matrix_DOUBLE_ZERO, Z, &rows);
        // middle block: diag(sqrt Q) J'
        for (int j = 0; j < k; j++)
            for (int i = 0; i < k; i++) Z[k + i + j * rows] = sqrt(ssm->Q[i]) * J[j + i * k];
        // bottom block: Ss[t+1] J'
        dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, state->Ss[t + 1], &k, J, &k,
               &Matrix_DOUBLE_ZERO, Z + 2 * k, &rows);
        dgeqrf_(&rows, &k, Z, &rows, work->qr_tau, work->qr_work, &work->qr_lwork, &info);
        Matrix_upper_triangle(state->Ss[t], Z, rows, k);
        gram(state->Ss[t], k, state->Vs[t]);  // Vs[t] = Ss' Ss
    }
}

void Kalman_smoother(const SSM* ssm, SSMState* state, int k, int n_time, SSMWork* work) {
    if (state->rooted)
        smoother_root(ssm, state, k, n_time, &work->smoother);
    else
        smoother_plain(state, k, n_time, &work->smoother);
}

double Kalman_filter_smoother(const SSM* ssm, SSMState* state, int k, const SSMData* data,
                              int rep, SSMWork* work) {
    double llh = Kalman_filter(ssm, state, data->p, k, data->n_time, data->values,
                               data->colidx[rep], data->missing, work);
    Kalman_smoother(ssm, state, k, data->n_time, work);
    return llh;
}
