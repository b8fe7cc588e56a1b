// suff_stat: the E-step. For the current model it runs the filter and the
// smoother over every replicate, forms the lag-one covariances and sums the
// sufficient statistics of the replicates, together with what the M-step's R
// and step-form H updates need beyond them: the smoothed mean of each data
// column, the compensated sums of Vs, and Vs at each data column with a
// missing value, located through the missing-value index built here when the
// sum record is made.
//
// Notation: p objects, k the current state dimension, T time points (1..T,
// index 0 the initial state). xs_t, Vs_t are the smoothed moments and
// P_t = Vs_t + xs_t xs_t' the second moment. lambda is the ridge: when the
// `ridge` setting is positive (zero, negative and NaN give none), Sxx and
// S00 carry lambda I; SSM_EM_add_ridge is the rule's one place.
#include "suff_stat.h"

#include "kalman.h"
#include "math/Matrix.h"
#include "util.h"

void SSM_EM_add_ridge(double* A, int k, double ridge) {
    if (!(ridge > 0)) return;
    for (int j = 0; j < k; j++) A[j + j * k] += ridge;
}

// Fills the slots and the column lists of the missing values (see ssm.h)
// from the data, and returns the number of data columns with a missing
// value among those of the time points.
static int SSMSuffStat_index_missing(SSMSuffStat* stat, const SSMData* data) {
    int p = data->p;
    int* count = kivo_alloc<int>(p);  // missing values of each object
    for (int i = 0; i < p; i++) count[i] = 0;
    int n_columns = 0;
    long n_values = 0;
    for_each_data_column(data, [&](int c) {
        if (data->missing[c][0] == -1) return;
        n_columns++;
        for (const int* m = data->missing[c]; *m != -1; m++, n_values++) count[*m]++;
    });

    stat->miss_slot = kivo_alloc<int>(p);
    int n_objects = 0;
    for (int i = 0; i < p; i++) stat->miss_slot[i] = count[i] > 0 ? n_objects++ : -1;
    stat->n_miss_objects = n_objects;
    stat->miss_object = kivo_alloc<int>(n_objects);
    stat->miss_first = kivo_alloc<int>(static_cast<size_t>(n_objects) + 1);
    stat->miss_first[0] = 0;
    for (int i = 0; i < p; i++) {
        int s = stat->miss_slot[i];
        if (s < 0) continue;
        stat->miss_object[s] = i;
        stat->miss_first[s + 1] = stat->miss_first[s] + count[i];
        count[i] = stat->miss_first[s];  // from here: where i's next column goes
    }

    stat->miss_column = kivo_alloc<int>(static_cast<size_t>(n_values));
    int block = 0;
    for_each_data_column(data, [&](int c) {
        if (data->missing[c][0] == -1) return;
        for (const int* m = data->missing[c]; *m != -1; m++) stat->miss_column[count[*m]++] = block;
        block++;
    });
    free(count);
    return n_columns;
}

SSMSuffStat* SSMSuffStat_new(int p, int k, const SSMData* data) {
    size_t kk = static_cast<size_t>(k) * k;
    size_t pk = static_cast<size_t>(p) * k;
    SSMSuffStat* stat = kivo_alloc<SSMSuffStat>(1);
    stat->x0 = kivo_alloc<double>(k);
    stat->Syx = kivo_alloc<double>(pk);
    stat->Sxx = kivo_alloc<double>(kk);
    stat->S10 = kivo_alloc<double>(kk);
    stat->S00 = kivo_alloc<double>(kk);
    stat->n_rooted = stat->n_columns = stat->n_miss_col = stat->n_miss_objects = 0;
    if (!data) {
        // a replicate record: the column and missing-value sums are kept in
        // the sum record only
        stat->Xs_col = stat->Vs_sum = stat->Vs_sum_err = nullptr;
        stat->Vs_formed = stat->Vs_formed_err = stat->Vs_root = nullptr;
        stat->miss_slot = stat->miss_object = stat->miss_first = stat->miss_column = nullptr;
        stat->Vs_miss_col = stat->hVh_obs = nullptr;
        return stat;
    }
    stat->Xs_col = kivo_alloc<double>(static_cast<size_t>(k) * data->n_samples);
    stat->Vs_sum = kivo_alloc<double>(kk);
    stat->Vs_sum_err = kivo_alloc<double>(kk);
    stat->Vs_formed = kivo_alloc<double>(kk);
    stat->Vs_formed_err = kivo_alloc<double>(kk);
    stat->Vs_root = kivo_alloc<double>(kk);
    int n_miss_columns = SSMSuffStat_index_missing(stat, data);
    stat->Vs_miss_col = kivo_alloc<double>(kk * n_miss_columns);
    stat->hVh_obs = kivo_alloc<double>(stat->n_miss_objects);
    return stat;
}

void SSMSuffStat_set_zero(SSMSuffStat* stat, int p, int k) {
    Matrix_set_zero(stat->x0, k, 1);
    Matrix_set_zero(stat->Syx, p, k);
    Matrix_set_zero(stat->Sxx, k, k);
    Matrix_set_zero(stat->S10, k, k);
    Matrix_set_zero(stat->S00, k, k);
    if (!stat->Vs_sum) return;
    Matrix_set_zero(stat->Vs_sum, k, k);
    Matrix_set_zero(stat->Vs_sum_err, k, k);
    Matrix_set_zero(stat->Vs_formed, k, k);
    Matrix_set_zero(stat->Vs_formed_err, k, k);
    Matrix_set_zero(stat->Vs_root, k, k);
    stat->n_rooted = stat->n_columns = stat->n_miss_col = 0;
    Matrix_set_zero(stat->hVh_obs, stat->n_miss_objects, 1);
}

void SSMSuffStat_calc(SSMSuffStat* stat, const SSMState* state, const SSM* ssm, int p, int k,
                      int n_time, const int* colidx_r, const double* values, int* const* missing,
                      double* P, double* Ph) {
    int kk = k * k;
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

        // Syx += y xs_{t+1}'; a missing y_i is held as 0.0 and adds nothing
        dger_(&p, &k, &Matrix_DOUBLE_ONE, y, &Matrix_INT_ONE, xs1, &Matrix_INT_ONE, stat->Syx, &p);
        Matrix_copy(P, state->Vs[t + 1], k, k);
        // P = Vs_{t+1} + xs_{t+1} xs_{t+1}'
        dger_(&k, &k, &Matrix_DOUBLE_ONE, xs1, &Matrix_INT_ONE, xs1, &Matrix_INT_ONE, P, &k);

        // A missing y_i is imputed by its conditional moments given the data:
        // E[y_i x'] = (P h_i)'.
        for (const int* m = missing[c]; *m != -1; m++) {
            int i = *m;
            // Ph = P h_i
            dgemv_("N", &k, &k, &Matrix_DOUBLE_ONE, P, &k, ssm->H + i, &p, &Matrix_DOUBLE_ZERO, Ph,
                   &Matrix_INT_ONE);
            // row i of Syx += (P h_i)'
            daxpy_(&k, &Matrix_DOUBLE_ONE, Ph, &Matrix_INT_ONE, stat->Syx + i, &p);
        }

        // Sxx += P
        daxpy_(&kk, &Matrix_DOUBLE_ONE, P, &Matrix_INT_ONE, stat->Sxx, &Matrix_INT_ONE);
    }
}

// sum + err += x for n values, with err collecting the rounding error of each
// addition exactly (TwoSum), so that sum + err is the sum to twice the
// working precision.
static void add_compensated(double* sum, double* err, const double* x, int n) {
    for (int j = 0; j < n; j++) {
        double s = sum[j] + x[j];
        double b = s - sum[j];
        err[j] += (sum[j] - (s - b)) + (x[j] - b);
        sum[j] = s;
    }
}

// For the objects with a slot (a missing value at some time point) that a
// data column of a rooted replicate observes: hVh_obs += |Ss h_i|^2 =
// h_i' Vs h_i, Ss upper triangular, from HSs = H Ss' (p x k). Costs
// p k^2 / 2.
static void add_observed_roots(SSMSuffStat* stat, const SSM* ssm, int p, int k, const double* Ss,
                               const int* miss, double* HSs) {
    Matrix_copy(HSs, ssm->H, p, k);
    // HSs = H Ss'
    dtrmm_("R", "U", "T", "N", &p, &k, &Matrix_DOUBLE_ONE, Ss, &k, HSs, &p);
    for_each_observed(p, miss, [&](int i) {
        int s = stat->miss_slot[i];
        if (s < 0) return;
        double hh = 0.0;
        for (int j = 0; j < k; j++) hh += HSs[i + j * p] * HSs[i + j * p];
        stat->hVh_obs[s] += hh;
    });
}

// What the R update needs beyond the sufficient statistics, from replicate
// r's smoothed states, straight into the sum record: the smoothed mean of
// each of its data columns, Vs summed over its time points with a column
// (compensated), and Vs at each of its data columns with a missing value, in
// the next block. Costs k^2 per time point, and in a rooted replicate k^3 per
// time point and, where some object has a missing value, p k^2 / 2.
static void SSMSuffStat_add_columns(SSMSuffStat* stat, const SSMState* state, const SSM* ssm,
                                    int p, int k, int n_time, const int* colidx_r,
                                    int* const* missing, SuffStatWork* work) {
    int kk = k * k;
    for (int t = 0; t < n_time; t++) {
        int c = colidx_r[t];
        if (c == -1) continue;
        const double* Vs = state->Vs[t + 1];
        Matrix_copy(stat->Xs_col + static_cast<long>(c) * k, state->Xs[t + 1], k, 1);
        add_compensated(stat->Vs_sum, stat->Vs_sum_err, Vs, kk);
        if (state->rooted) {
            // Vs_root takes the rows of Ss[t+1]
            const double* Ss = state->Ss[t + 1];
            for (int a = 0; a < k; a++) {
                dcopy_(&k, Ss + a, &k, work->row, &Matrix_INT_ONE);
                Matrix_qr_add_row(stat->Vs_root, k, work->row);
            }
            stat->n_rooted++;
            if (stat->n_miss_objects > 0)
                add_observed_roots(stat, ssm, p, k, Ss, missing[c], work->HSs);
        } else {
            add_compensated(stat->Vs_formed, stat->Vs_formed_err, Vs, kk);
        }
        stat->n_columns++;
        if (*missing[c] != -1)
            Matrix_copy(stat->Vs_miss_col + static_cast<long>(stat->n_miss_col++) * kk, Vs, k, k);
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
        total += Kalman_filter_smoother(ssm, state, k, data, r, work);
        for (int t = 0; t < n_time; t++) {
            // V_lag[t] = Cov(x_{t+1}, x_t | data) = Vs[t+1] J[t]'
            dgemm_("N", "T", &k, &k, &k, &Matrix_DOUBLE_ONE, state->Vs[t + 1], &k, state->J[t], &k,
                   &Matrix_DOUBLE_ZERO, state->V_lag[t], &k);
        }
        SSMSuffStat_calc(stat_rep, state, ssm, p, k, n_time, data->colidx[r], data->values,
                         data->missing, work->sums.P, work->sums.Ph);
        SSMSuffStat_add_columns(stat_sum, state, ssm, p, k, n_time, data->colidx[r],
                                data->missing, &work->sums);

        // stat_sum += stat_rep, array by array
        daxpy_(&k, &Matrix_DOUBLE_ONE, stat_rep->x0, &Matrix_INT_ONE, stat_sum->x0,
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

    SSM_EM_add_ridge(stat_sum->Sxx, k, ridge);
    SSM_EM_add_ridge(stat_sum->S00, k, ridge);
    return total;
}

void SSMSuffStat_observed_Vs(const SSMSuffStat* stat, int s, int k, double* V_miss, double* V) {
    int kk = k * k;
    const int* block = stat->miss_column + stat->miss_first[s];
    const int* end = stat->miss_column + stat->miss_first[s + 1];
    Matrix_copy(V_miss, stat->Vs_miss_col + static_cast<long>(*block) * kk, k, k);
    Matrix_set_zero(V, k, k);  // V holds V_miss's rounding error first
    for (block++; block != end; block++)
        add_compensated(V_miss, V, stat->Vs_miss_col + static_cast<long>(*block) * kk, kk);
    for (int j = 0; j < kk; j++)
        V[j] = (stat->Vs_sum[j] - V_miss[j]) + (stat->Vs_sum_err[j] - V[j]);
}
