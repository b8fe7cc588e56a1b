// m_step: the M-step of the EM estimation. From the summed sufficient
// statistics it updates exp, H (directly, or in the step form where Sxx is
// nearly singular), F (optionally with its diagonal fixed) and R.
//
// Notation: p objects, k the current state dimension; xs_t, Vs_t the
// smoothed moments and P_t = Vs_t + xs_t xs_t'. lambda is the ridge that Sxx
// and S00 carry: every path that rebuilds Sxx from its parts adds it there
// too, through SSM_EM_add_ridge and add_ridge_hh below. Everything works in
// the records made once per estimation context; nothing is allocated here.
#include "m_step.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "math/Matrix.h"
#include "suff_stat.h"
#include "util.h"

// Below this reciprocal condition number of Sxx, H takes the step form: the
// direct form keeps fewer than about eight digits.
static const double SXX_RCOND_MIN = 1e-8;

// sum_i += lambda h_i' h_i for every object i (H p x k): lambda I's part of
// h_i' Sxx h_i.
static void add_ridge_hh(double* sum, const double* H, int p, int k, double ridge) {
    if (!(ridge > 0)) return;
    for (int j = 0; j < k; j++)
        for (int i = 0; i < p; i++) sum[i] += ridge * H[i + j * p] * H[i + j * p];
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

// The formed part of the Vs sum over the data columns (k x k), and its
// rounding error in *err unless err is null: all of it, unless some
// replicates carried square roots, whose part is Vs_root.
static const double* formed_Vs(const SSMSuffStat* stat, const double** err) {
    if (err) *err = stat->n_rooted ? stat->Vs_formed_err : stat->Vs_sum_err;
    return stat->n_rooted ? stat->Vs_formed : stat->Vs_sum;
}

// For every data column c in turn: e = y - H xs (p values, 0 at the missing
// values), xs the smoothed mean of its time point, then visit(c, xs).
template <typename Visit>
static void for_each_column_residual(const SSMData* data, const SSMSuffStat* stat,
                                     const double* H, int k, double* e, Visit visit) {
    int p = data->p;
    for_each_data_column(data, [&](int c) {
        const double* xs = stat->Xs_col + static_cast<long>(c) * k;
        dcopy_(&p, data->values + static_cast<long>(c) * p, &Matrix_INT_ONE, e, &Matrix_INT_ONE);
        // e = y - H xs
        dgemv_("N", &p, &k, &Matrix_DOUBLE_MINUS_ONE, H, &p, xs, &Matrix_INT_ONE,
               &Matrix_DOUBLE_ONE, e, &Matrix_INT_ONE);
        for (const int* m = data->missing[c]; *m != -1; m++) e[*m] = 0.0;
        visit(c, xs);
    });
}

// The step form's root, before the data columns' means are rotated in: Rf
// upper triangular with Rf' Rf = V + Vs_root' Vs_root, V the formed part of
// the Vs sum with the ridge (left in work->V). V's rows come from a pivoted
// Cholesky factor P'VP = U'U, which takes the semi-definite V of states the
// data fix exactly, as the rows U P'.
static void step_root(const SSMSuffStat* stat, int k, double ridge, MStepWork* work) {
    int kk = k * k;
    double* V = work->V;
    double* U = work->V_factor;
    double* Rf = work->Rf;
    double* v = work->row;
    const double* V_sum_err;
    const double* V_sum = formed_Vs(stat, &V_sum_err);
    for (int j = 0; j < kk; j++) V[j] = V_sum[j] + V_sum_err[j];
    SSM_EM_add_ridge(V, k, ridge);

    Matrix_copy(U, V, k, k);
    int* piv = work->V_piv;
    int rank, info;
    const double tol = 0.0;  // keep every positive pivot
    dpstrf_("U", &k, U, &k, piv, &rank, &tol, work->V_work, &info);
    Matrix_set_zero(Rf, k, k);
    for (int a = 0; a < rank; a++) {
        for (int j = 0; j < k; j++) v[piv[j] - 1] = j >= a ? U[a + j * k] : 0.0;
        Matrix_qr_add_row(Rf, k, v);
    }
    if (stat->n_rooted) {
        for (int a = 0; a < k; a++) {
            dcopy_(&k, stat->Vs_root + a, &k, v, &Matrix_INT_ONE);
            Matrix_qr_add_row(Rf, k, v);
        }
    }
}

// H = H_old + G Sxx^-1, with G = Syx - H_old Sxx the gradient of the
// expected log-likelihood at the E-step's H: the exact update, taken as a
// step from where it starts. Row i of G is
//   sum over the observed y_it of (y_it - h_i' xs_t) xs_t' - h_i' (V_obs,i + lambda I),
// V_obs,i being Vs summed over the observed values; its missing values,
// imputed from h_i itself, add nothing. Near convergence this step is tiny
// against H, and both its parts keep their digits: G from residuals instead
// of the difference Syx - H Sxx, which cancels for a closely fitted object,
// and the solve with a triangular factor of Sxx from Givens rotations of the
// data columns' smoothed means and of square roots of the summed Vs, never
// from Sxx itself, whose condition number is the factor's squared. Costs two
// products with H per data column, k^2 per object with missing values and
// per data column, and k^3 for the roots.
static void SSM_EM_step_H(SSM* ssm, const SSMSuffStat* stat, const SSMData* data, int k,
                          double ridge, MStepWork* work) {
    int p = data->p;
    double* H = ssm->H;
    double* B = work->step;  // -G
    step_root(stat, k, ridge, work);

    // B = H V (+ H Vs_root' Vs_root); a row with missing values takes
    // V_obs,i in place of V
    dgemm_("N", "N", &p, &k, &k, &Matrix_DOUBLE_ONE, H, &p, work->V, &k, &Matrix_DOUBLE_ZERO, B,
           &p);
    if (stat->n_rooted) {
        // HVr = H Vs_root'
        dgemm_("N", "T", &p, &k, &k, &Matrix_DOUBLE_ONE, H, &p, stat->Vs_root, &k,
               &Matrix_DOUBLE_ZERO, work->HVr, &p);
        // B += HVr Vs_root
        dgemm_("N", "N", &p, &k, &k, &Matrix_DOUBLE_ONE, work->HVr, &p, stat->Vs_root, &k,
               &Matrix_DOUBLE_ONE, B, &p);
    }
    for (int s = 0; s < stat->n_miss_objects; s++) {
        int i = stat->miss_object[s];
        SSMSuffStat_observed_Vs(stat, s, k, work->V_miss, work->V_obs);
        SSM_EM_add_ridge(work->V_obs, k, ridge);
        // row i of B = ((V_obs,i + lambda I) h_i)'
        dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, work->V_obs, &k, H + i, &p, &Matrix_DOUBLE_ZERO,
               B + i, &p);
    }

    // B -= (y - H xs) xs' and Rf takes xs, for every data column
    double* e = work->e;
    for_each_column_residual(data, stat, H, k, e, [&](int, const double* xs) {
        dger_(&p, &k, &Matrix_DOUBLE_MINUS_ONE, e, &Matrix_INT_ONE, xs, &Matrix_INT_ONE, B, &p);
        Matrix_copy(work->row, xs, k, 1);
        Matrix_qr_add_row(work->Rf, k, work->row);
    });

    // B = B Sxx^-1 = B Rf^-1 Rf'^-1, then H = H - B
    dtrsm_("R", "U", "N", "N", &p, &k, &Matrix_DOUBLE_ONE, work->Rf, &k, B, &p);
    dtrsm_("R", "U", "T", "N", &p, &k, &Matrix_DOUBLE_ONE, work->Rf, &k, B, &p);
    int pk = p * k;
    daxpy_(&pk, &Matrix_DOUBLE_MINUS_ONE, B, &Matrix_INT_ONE, H, &Matrix_INT_ONE);
}

// Whether Sxx (k x k) is too nearly singular for H = Syx Sxx^-1 to keep its
// digits: its Cholesky factorisation fails or its reciprocal condition
// number is below SXX_RCOND_MIN.
static bool nearly_singular(const double* Sxx, int k, MStepWork* work) {
    double* U = work->Sxx_factor;
    int info;
    Matrix_copy(U, Sxx, k, k);
    dpotrf_("U", &k, U, &k, &info);
    if (info != 0) return true;
    double norm = Matrix_norm1(Sxx, k);
    double rcond;
    dpocon_("U", &k, U, &k, &norm, &rcond, work->rcond_work, work->rcond_iwork, &info);
    return !(rcond >= SXX_RCOND_MIN);
}

// H = Syx Sxx^-1. Its error grows with Sxx's condition number, which reaches
// 1 / DBL_EPSILON where the states are nearly collinear (a state direction
// that nearly noise-free objects pin down); there H takes the step form,
// whose error scales with the step instead, small near convergence.
static void SSM_EM_update_H(SSM* ssm, const SSMSuffStat* stat, const SSMData* data, int k,
                            double ridge, MStepWork* work) {
    if (nearly_singular(stat->Sxx, k, work)) {
        SSM_EM_step_H(ssm, stat, data, k, ridge, work);
    } else {
        SSM_EM_calc_ABinv(stat->Syx, stat->Sxx, ssm->H, data->p, k, work->lu, work->ipiv,
                          work->ABinv_t);
    }
}

// For the object i of slot s, the terms of R_i N that its missing values
// bring beside the residuals (see SSM_EM_update_R):
//   h_i' V_obs,i h_i + n_miss,i R_i(old) + d_i' V_miss,i d_i,
// V_obs,i and V_miss,i being Vs summed over its observed and its missing
// values and d_i = h_i(old) - h_i, h_i(old) from H_old (p x k). Costs k^2
// per missing value and per object.
static double R_missing_terms(const SSM* ssm, const double* H_old, const SSMSuffStat* stat,
                              int s, int p, int k, bool all_rooted, MStepWork* work) {
    int i = stat->miss_object[s];
    const double* H = ssm->H;
    const double* h_old = H_old + i;  // increment p
    double* V_miss = work->V_miss;
    double* V_obs = work->V_obs;
    double* d = work->d;
    double* Vx = work->Vx;

    SSMSuffStat_observed_Vs(stat, s, k, V_miss, V_obs);
    for (int j = 0; j < k; j++) d[j] = h_old[j * p] - H[i + j * p];
    // h_i' V_obs h_i, of a positive semi-definite sum: below 0 only by rounding
    double observed;
    if (all_rooted) {
        // h_i' V_obs h_i = h' V_obs h - (2h - d)' V_obs d with h the E-step's
        // h_i: its leading term from the square roots, only the ones in d
        // (small near convergence) from the formed V_obs
        double* hh = work->hh;
        for (int j = 0; j < k; j++) hh[j] = 2.0 * h_old[j * p] - d[j];
        // Vx = V_obs d
        dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, V_obs, &k, d, &Matrix_INT_ONE, &Matrix_DOUBLE_ZERO,
               Vx, &Matrix_INT_ONE);
        observed = stat->hVh_obs[s] - ddot_(&k, hh, &Matrix_INT_ONE, Vx, &Matrix_INT_ONE);
    } else {
        // Vx = V_obs h_i
        dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, V_obs, &k, H + i, &p, &Matrix_DOUBLE_ZERO, Vx,
               &Matrix_INT_ONE);
        observed = ddot_(&k, H + i, &p, Vx, &Matrix_INT_ONE);
    }
    // Vx = V_miss d
    dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, V_miss, &k, d, &Matrix_INT_ONE, &Matrix_DOUBLE_ZERO,
           Vx, &Matrix_INT_ONE);
    int n_miss = stat->miss_first[s + 1] - stat->miss_first[s];
    return std::max(observed, 0.0) + n_miss * ssm->R[i] + ddot_(&k, d, &Matrix_INT_ONE, Vx,
                                                                &Matrix_INT_ONE);
}

// R_i N = sum over the observed y_it of (y_it - h_i' xs_t)^2 + h_i' Vs_t h_i
//       + sum over the missing y_it of R_i(old) + d_i' P_t d_i,
// with the new h_i and d_i = h_i(old) - h_i: the expected squared residual
// under the E-step's imputation of the missing values, the same value as
// (sum E[y_i^2] - 2 h_i' sum E[y_i x] + h_i' Sxx h_i) / N. Every term is
// non-negative and computed directly, so R_i keeps its digits when it is far
// below y_i^2 (a closely fitted object), where that difference cancels. The
// residuals cost one product with H per data column, the imputed terms k^2
// per object with missing values and per missing value. Sxx's lambda I adds
// lambda h_i' h_i. H_old (p x k) holds the E-step's H in the rows of the
// objects with missing values, the model that imputed them.
static void SSM_EM_update_R(SSM* ssm, const double* H_old, const SSMSuffStat* stat,
                            const SSMData* data, int k, double ridge, MStepWork* work) {
    int p = data->p;
    const double* H = ssm->H;
    double* sum = work->R_sum;
    double* HV = work->HV;
    double* HVr = work->HVr;
    double* e = work->e;

    // sum_i = h_i' V h_i, for the objects without a missing value, of the
    // formed part of the Vs sum, then |Vs_root h_i|^2 of its rooted part
    const double* V_sum = formed_Vs(stat, nullptr);
    // HV = H V
    dgemm_("N", "N", &p, &k, &k, &Matrix_DOUBLE_ONE, H, &p, V_sum, &k, &Matrix_DOUBLE_ZERO, HV,
           &p);
    for (int i = 0; i < p; i++) sum[i] = 0.0;
    for (int j = 0; j < k; j++)
        for (int i = 0; i < p; i++) sum[i] += H[i + j * p] * HV[i + j * p];
    if (stat->n_rooted) {
        // HVr = H Vs_root'
        dgemm_("N", "T", &p, &k, &k, &Matrix_DOUBLE_ONE, H, &p, stat->Vs_root, &k,
               &Matrix_DOUBLE_ZERO, HVr, &p);
        for (int j = 0; j < k; j++)
            for (int i = 0; i < p; i++) sum[i] += HVr[i + j * p] * HVr[i + j * p];
    }

    const bool all_rooted = stat->n_rooted > 0 && stat->n_rooted == stat->n_columns;
    for (int s = 0; s < stat->n_miss_objects; s++)
        sum[stat->miss_object[s]] = R_missing_terms(ssm, H_old, stat, s, p, k, all_rooted, work);
    add_ridge_hh(sum, H, p, k, ridge);

    for_each_column_residual(data, stat, H, k, e, [&](int c, const double* xs) {
        for (const int* m = data->missing[c]; *m != -1; m++) {
            int i = *m;
            // (d_i' xs)^2, the mean's part of d_i' P d_i
            double dx = 0.0;
            for (int j = 0; j < k; j++) dx += (H_old[i + j * p] - H[i + j * p]) * xs[j];
            sum[i] += dx * dx;
        }
        for (int i = 0; i < p; i++) sum[i] += e[i] * e[i];
    });

    // No cancellation is left to guard against; the floor only keeps R_i a
    // positive normal number (log R_i and 1/R_i finite) for an object that
    // the states fit exactly, such as one whose values are all 0. NaN stays.
    double inv_N = 1.0 / data->n_samples;
    for (int i = 0; i < p; i++) {
        double R = sum[i] * inv_N;
        ssm->R[i] = R < DBL_MIN ? DBL_MIN : R;
    }
}

// The M-step on the summed statistics.
void SSM_EM_maximize(const SSMEMParam* em, SSM* ssm, const SSMSuffStat* stat,
                     const SSMData* data, int k, SSMWork* work) {
    int p = data->p;

    if (em->update_mu) {
        double inv_rep = 1.0 / data->n_rep;
        dcopy_(&k, stat->x0, &Matrix_INT_ONE, ssm->exp, &Matrix_INT_ONE);  // exp = sum of xs_0
        dscal_(&k, &inv_rep, ssm->exp, &Matrix_INT_ONE);                   // exp = exp / n_rep
    }

    // The R update needs the E-step's H of the objects with missing values,
    // the model that imputed them
    MStepWork* mw = &work->m_step;
    if (stat->n_miss_objects > 0) Matrix_copy(mw->H_estep, ssm->H, p, k);
    SSM_EM_update_H(ssm, stat, data, k, em->ridge, mw);

    if (work->constr_C) {
        SSM_EM_update_constraint_F(stat->S10, stat->S00, work->constr_C, ssm->F, k, work->constr_W2,
                                   mw->ipiv, work->getri_work, work->getri_lwork,
                                   em->constrain_Fg);
    } else {
        // k <= p, so the p x k array holds the k x k transposed solve
        SSM_EM_calc_ABinv(stat->S10, stat->S00, ssm->F, k, k, mw->lu, mw->ipiv, mw->ABinv_t);
    }

    SSM_EM_update_R(ssm, mw->H_estep, stat, data, k, em->ridge, mw);

    if (em->RrI) {
        double mean = 0.0;
        for (int i = 0; i < p; i++) mean += ssm->R[i];
        mean /= p;
        dcopy_(&p, &mean, &Matrix_INT_ZERO, ssm->R, &Matrix_INT_ONE);  // R = mean * 1
    }
}
