// em: the EM estimation of one model. The E-step runs the filter and smoother
// over every replicate and sums the sufficient statistics; the loop applies
// its stopping rules; the M-step updates exp, H, F (optionally with its
// diagonal fixed) and R from the summed statistics.
//
// Notation: p objects, k the current state dimension, T time points (1..T,
// index 0 the initial state). xs_t, Vs_t are the smoothed moments and
// M_t = Vs_t + xs_t xs_t'. Everything works in the records made once per
// estimation context; nothing is allocated here.
#include "em.h"

#include <cfloat>
#include <cmath>

#include "kalman.h"
#include "math/Matrix.h"
#include "util.h"

void SSMSuffStat_calc(SSMSuffStat* stat, const SSMState* state, const SSM* ssm, int p, int k,
                      int n_time, const int* colidx_r, const double* values, int* const* missing,
                      double* tmp_p, double* tmp_pk, double* tmp_kk3, double* tmp_k) {
    int kk = k * k;
    int pk = p * k;
    SSMSuffStat_set_zero(stat, p, k);
    Matrix_copy(stat->x0, state->Xs[0], k, 1);

    for (int t = 0; t < n_time; t++) {
        const double* xs0 = state->Xs[t];
        const double* xs1 = state->Xs[t + 1];
        // S00 += xs_t xs_t'
        dger_(&k, &k, &Matrix_DOUBLE_ONE, xs0, &Matrix_INT_ONE, xs0, &Matrix_INT_ONE, stat->S00,
              &k);
        // S00 += Vs_t
        daxpy_(&kk, &Matrix_DOUBLE_ONE, state->Vs[t], &Matrix_INT_ONE, stat->S00, &Matrix_INT_ONE);
        // S10 += xs_{t+1} xs_t'
        dger_(&k, &k, &Matrix_DOUBLE_ONE, xs1, &Matrix_INT_ONE, xs0, &Matrix_INT_ONE, stat->S10,
              &k);
        // S10 += Cov(x_{t+1}, x_t)
        daxpy_(&kk, &Matrix_DOUBLE_ONE, state->V_lag[t], &Matrix_INT_ONE, stat->S10,
               &Matrix_INT_ONE);

        int c = colidx_r[t];
        if (c == -1) continue;
        const double* y = values + static_cast<long>(c) * p;

        for (int i = 0; i < p; i++) tmp_p[i] = y[i] * y[i];
        Matrix_set_zero(tmp_pk, p, k);
        // tmp_pk += y xs_{t+1}'
        dger_(&p, &k, &Matrix_DOUBLE_ONE, y, &Matrix_INT_ONE, xs1, &Matrix_INT_ONE, tmp_pk, &p);
        Matrix_copy(tmp_kk3, state->Vs[t + 1], k, k);
        // tmp_kk3 = M = Vs_{t+1} + xs_{t+1} xs_{t+1}'
        dger_(&k, &k, &Matrix_DOUBLE_ONE, xs1, &Matrix_INT_ONE, xs1, &Matrix_INT_ONE, tmp_kk3, &k);

        // A missing y_i is imputed by its conditional moments given the data.
        for (const int* m = missing[c]; *m != -1; m++) {
            int i = *m;
            const double* h_i = ssm->H + i;
            // tmp_k = M h_i
            dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, tmp_kk3, &k, h_i, &p, &Matrix_DOUBLE_ZERO,
                   tmp_k, &Matrix_INT_ONE);
            // E[y_i^2] = R_i + h_i' M h_i
            tmp_p[i] = ssm->R[i] + ddot_(&k, h_i, &p, tmp_k, &Matrix_INT_ONE);
            // row i of tmp_pk = (M h_i)'
            dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, tmp_kk3, &k, h_i, &p, &Matrix_DOUBLE_ZERO,
                   tmp_pk + i, &p);
        }

        // Syy += tmp_p
        daxpy_(&p, &Matrix_DOUBLE_ONE, tmp_p, &Matrix_INT_ONE, stat->Syy, &Matrix_INT_ONE);
        // Syx += tmp_pk
        daxpy_(&pk, &Matrix_DOUBLE_ONE, tmp_pk, &Matrix_INT_ONE, stat->Syx, &Matrix_INT_ONE);
        // Sxx += M
        daxpy_(&kk, &Matrix_DOUBLE_ONE, tmp_kk3, &Matrix_INT_ONE, stat->Sxx, &Matrix_INT_ONE);
    }
}

double SSM_EM_estimate(const SSM* ssm, SSMState* state, SSMSuffStat* stat_rep,
                       SSMSuffStat* stat_sum, const SSMData* data, int k, SSMWork* work,
                       double ridge) {
    int p = data->p;
    int n_time = data->n_time;
    int kk = k * k;
    int pk = p * k;
    SSMSuffStat_set_zero(stat_sum, p, k);
    double total = 0.0;

    for (int r = 0; r < data->n_rep; r++) {
        total += Kalman_filter(ssm, state, p, k, n_time, data->values, data->colidx[r],
                               data->missing, work);
        Kalman_smoother(state, k, n_time, work->tmp_k, work->tmp_kk1, work->tmp_kk2);
        for (int t = 0; t < n_time; t++) {
            // V_lag[t] = Cov(x_{t+1}, x_t | data) = Vs[t+1] J[t]'
            dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, state->Vs[t + 1], &k, state->J[t], &k,
                   &Matrix_DOUBLE_ZERO, state->V_lag[t], &k);
        }
        SSMSuffStat_calc(stat_rep, state, ssm, p, k, n_time, data->colidx[r], data->values,
                         data->missing, work->tmp_p, work->tmp_pk, work->tmp_kk3, work->tmp_k);

        // stat_sum += stat_rep, array by array
        daxpy_(&k, &Matrix_DOUBLE_ONE, stat_rep->x0, &Matrix_INT_ONE, stat_sum->x0,
               &Matrix_INT_ONE);
        daxpy_(&p, &Matrix_DOUBLE_ONE, stat_rep->Syy, &Matrix_INT_ONE, stat_sum->Syy,
               &Matrix_INT_ONE);
        daxpy_(&pk, &Matrix_DOUBLE_ONE, stat_rep->Syx, &Matrix_INT_ONE, stat_sum->Syx,
               &Matrix_INT_ONE);
        daxpy_(&kk, &Matrix_DOUBLE_ONE, stat_rep->Sxx, &Matrix_INT_ONE, stat_sum->Sxx,
               &Matrix_INT_ONE);
        daxpy_(&kk, &Matrix_DOUBLE_ONE, stat_rep->S10, &Matrix_INT_ONE, stat_sum->S10,
               &Matrix_INT_ONE);
        daxpy_(&kk, &Matrix_DOUBLE_ONE, stat_rep->S00, &Matrix_INT_ONE, stat_sum->S00,
               &Matrix_INT_ONE);
    }

    if (ridge > 0) {
        for (int i = 0; i < k; i++) {
            stat_sum->Sxx[i + i * k] += ridge;
            stat_sum->S00[i + i * k] += ridge;
        }
    }
    return total;
}

void SSM_EM_calc_ABinv(const double* A, const double* B, double* X, int m, int n, double* lu,
                       int* ipiv, double* tmp_mn) {
    int info;
    Matrix_copy(lu, B, n, n);
    dgetrf_(&n, &n, lu, &n, ipiv, &info);  // lu = P L U of B
    for (int j = 0; j < n; j++) {
        // row j of tmp_mn (n x m) = column j of A
        dcopy_(&m, A + static_cast<long>(j) * m, &Matrix_INT_ONE, tmp_mn + j, &n);
    }
    // tmp_mn = B'^-1 A' = (A B^-1)'
    dgetrs_("T", &n, &m, lu, &n, ipiv, tmp_mn, &n, &info);
    for (int i = 0; i < m; i++) {
        // row i of X = column i of tmp_mn
        dcopy_(&n, tmp_mn + static_cast<long>(i) * n, &Matrix_INT_ONE, X + i, &m);
    }
}

void SSM_EM_update_constraint_F(const double* S10, const double* S00, const double* constr_C,
                                double* F, int k, double* W2, int* ipiv, double* getri_work,
                                int getri_lwork, double g) {
    int kk = k * k;
    Matrix_copy(W2, S00, k, k);
    Matrix_inverse(W2, k, ipiv, getri_work, getri_lwork);  // W2 = S00^-1
    // F = S10 S00^-1
    dgemm_("N", "N", &k, &k, &k, &Matrix_DOUBLE_ONE, S10, &k, W2, &k, &Matrix_DOUBLE_ZERO, F, &k);
    for (int i = 0; i < k; i++) W2[i] = g - F[i + i * k];
    // vec(F) = vec(F) + C' d: the diagonal of F moves to g
    dgemv_("N", &kk, &k, &Matrix_DOUBLE_ONE, constr_C, &kk, W2, &Matrix_INT_ONE, &Matrix_DOUBLE_ONE,
           F, &Matrix_INT_ONE);
}

// The M-step on the summed statistics.
static void SSM_EM_maximize(const SSMEMParam* em, SSM* ssm, const SSMSuffStat* stat,
                            const SSMData* data, int k, SSMWork* work) {
    int p = data->p;

    if (em->update_mu) {
        double inv_rep = 1.0 / data->n_rep;
        dcopy_(&k, stat->x0, &Matrix_INT_ONE, ssm->exp, &Matrix_INT_ONE);  // exp = sum of xs_0
        dscal_(&k, &inv_rep, ssm->exp, &Matrix_INT_ONE);                   // exp = exp / n_rep
    }

    SSM_EM_calc_ABinv(stat->Syx, stat->Sxx, ssm->H, p, k, work->tmp_kk2, work->ipiv, work->tmp_pk);

    if (work->constr_C) {
        SSM_EM_update_constraint_F(stat->S10, stat->S00, work->constr_C, ssm->F, k, work->constr_W2,
                                   work->ipiv, work->getri_work, work->getri_lwork,
                                   em->constrain_Fg);
    } else {
        // k <= p, so the p x k buffer holds the k x k transposed scratch
        SSM_EM_calc_ABinv(stat->S10, stat->S00, ssm->F, k, k, work->tmp_kk2, work->ipiv,
                          work->tmp_pk);
    }

    double inv_N = 1.0 / data->n_samples;
    for (int i = 0; i < p; i++) {
        const double* h_i = ssm->H + i;
        double a = ddot_(&k, h_i, &p, stat->Syx + i, &p);  // a = h_i . Syx(i, :)
        // tmp_k = Sxx h_i
        dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, stat->Sxx, &k, h_i, &p, &Matrix_DOUBLE_ZERO,
               work->tmp_k, &Matrix_INT_ONE);
        double b = ddot_(&k, h_i, &p, work->tmp_k, &Matrix_INT_ONE);  // b = h_i' Sxx h_i
        ssm->R[i] = SSM_EM_calc_R(stat->Syy[i], a, b, inv_N);
    }

    if (em->RrI) {
        double mean = 0.0;
        for (int i = 0; i < p; i++) mean += ssm->R[i];
        mean /= p;
        dcopy_(&p, &mean, &Matrix_INT_ZERO, ssm->R, &Matrix_INT_ONE);  // R = mean * 1
    }
}

double SSM_EM_calc_R(double Syy, double a, double b, double inv_N) {
    double R = (((Syy - a) - a) + b) * inv_N;
    // The difference carries a rounding error of about eps times its terms.
    // An object that the states fit to that level (a high signal-to-noise
    // ratio, as on data of small scale) could come out 0 or negative, which
    // no later step survives; it gets the smallest value the terms can tell
    // apart from 0 instead. A NaN stays NaN.
    double floor = DBL_EPSILON * (fabs(Syy) + 2.0 * fabs(a) + fabs(b)) * inv_N;
    return R < floor ? floor : R;
}

SSMResult SSM_EM_algo(const SSMEMParam* em, SSM* ssm, SSMState* state, SSMSuffStat* stat_rep,
                      SSMSuffStat* stat_sum, const SSMData* data, int k, SSMWork* work) {
    double previous = -DBL_MAX;
    int monotone = 1;
    int iteration = 0;
    int converged;
    double total;

    for (;;) {
        total = SSM_EM_estimate(ssm, state, stat_rep, stat_sum, data, k, work, em->ridge);

        // A model holding an infinite or NaN value never gives a finite total
        // again (var and Q are not estimated, and the M-step of non-finite
        // statistics is not finite): end the run now rather than after a
        // tenth of the loop limit.
        if (!std::isfinite(total) && !SSM_is_finite(ssm, data->p, k)) {
            converged = 0;
            break;
        }

        if (std::isnan(total) && iteration > em->em_loop / 10) {
            converged = 0;
            break;
        }
        double change = total - previous;
        if (em->abs_converge) change = fabs(change);
        if (change < 0) monotone = 0;
        if (!std::isnan(total) && em->converge > change) {
            converged = 1;
            break;
        }
        if (iteration == em->em_loop - 1) {
            converged = 0;
            break;
        }

        SSM_EM_maximize(em, ssm, stat_sum, data, k, work);

        previous = total;
        iteration++;
        if (em->verbose >= 2) {
            fprintf(KIVO_ERR, "(%d) llh = %f\n", iteration, total);
            fflush(KIVO_ERR);
        }
    }

    if (em->verbose >= 1) {
        fprintf(KIVO_ERR, "SSM_EM_algo(): Estimation finished. llh=%f\n", total);
        fflush(KIVO_ERR);
    }

    int p = data->p;
    double npar = (k + 1) * p + (k * k + k) * 0.5;
    if (em->update_mu) npar += k;

    SSMResult result;
    result.p = p;
    result.k = k;
    result.llh = total;
    result.bic = total * (-2.0) + log(static_cast<double>(data->n_samples)) * npar;
    result.monotone = monotone;
    result.converged = converged;
    result.loops = iteration + 1;
    result.ssm = ssm;
    result.D = nullptr;
    result.L = nullptr;
    return result;
}
