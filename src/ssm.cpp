// ssm: constructors and plain operations of the model records.
#include "ssm.h"

#include <algorithm>
#include <cmath>

#include "math/Matrix.h"
#include "ssm_data.h"
#include "util.h"

SSM* SSM_new(int p, int k) {
    SSM* ssm = kivo_alloc<SSM>(1);
    ssm->exp = kivo_alloc<double>(k);
    ssm->var = kivo_alloc<double>(static_cast<size_t>(k) * k);
    ssm->H = kivo_alloc<double>(static_cast<size_t>(p) * k);
    ssm->R = kivo_alloc<double>(p);
    ssm->F = kivo_alloc<double>(static_cast<size_t>(k) * k);
    ssm->Q = kivo_alloc<double>(k);
    return ssm;
}

// One block of entries * entry_size doubles and the entry pointers into it.
static double** sequence_new(int entries, size_t entry_size) {
    double** seq = kivo_alloc<double*>(entries);
    double* block = kivo_alloc<double>(static_cast<size_t>(entries) * entry_size);
    for (int t = 0; t < entries; t++) seq[t] = block + static_cast<size_t>(t) * entry_size;
    return seq;
}

SSMState* SSMState_new(int k, int n_time) {
    int steps = std::max(n_time, 0);
    size_t kk = static_cast<size_t>(k) * k;
    SSMState* state = kivo_alloc<SSMState>(1);
    state->Xp = sequence_new(steps, k);
    state->Vp = sequence_new(steps, kk);
    state->Xf = sequence_new(steps + 1, k);
    state->Vf = sequence_new(steps + 1, kk);
    state->Xs = sequence_new(steps + 1, k);
    state->Vs = sequence_new(steps + 1, kk);
    state->J = sequence_new(steps, kk);
    state->FVf = sequence_new(steps, kk);
    state->Vp_chol = sequence_new(steps, kk);
    state->V_lag = sequence_new(steps, kk);
    state->Sf = sequence_new(steps + 1, kk);
    state->Ss = sequence_new(steps + 1, kk);
    state->rooted = 0;
    return state;
}

// Largest workspace that DGETRI asks for at any order 1..k.
static int query_getri_lwork(int k) {
    int lwork = 1;
    double dummy = 0.0, answer = 0.0;
    int ipiv = 0, query = -1, info = 0;
    for (int n = 1; n <= k; n++) {
        dgetri_(&n, &dummy, &n, &ipiv, &answer, &query, &info);
        lwork = std::max(lwork, static_cast<int>(answer));
    }
    return lwork;
}

// Largest workspace that DGESVD (jobs "O" and "A", p rows) asks for at any
// column count 1..k.
static int query_gesvd_lwork(int p, int k) {
    int lwork = 1;
    double dummy = 0.0, answer = 0.0;
    int ldu = 1, query = -1, info = 0;
    for (int n = 1; n <= k; n++) {
        int lda = std::max(p, 1);
        dgesvd_("O", "A", &p, &n, &dummy, &lda, &dummy, &dummy, &ldu, &dummy, &n, &answer, &query,
                &info);
        lwork = std::max(lwork, static_cast<int>(answer));
    }
    return lwork;
}

// Largest workspace that DGEQRF asks for at any order 1..k, for the p + k by
// k + 1 matrix of the orthogonal measurement update and the 2k by k stack of
// the time update; at least 2k, as the initial factor's DPSTRF needs.
static int query_geqrf_lwork(int p, int k) {
    int lwork = 2 * k;
    double dummy = 0.0, answer = 0.0;
    int query = -1, info = 0;
    for (int n = 1; n <= k; n++) {
        int m = p + n, cols = n + 1, stack = 2 * n;
        dgeqrf_(&m, &cols, &dummy, &m, &dummy, &answer, &query, &info);
        lwork = std::max(lwork, static_cast<int>(answer));
        dgeqrf_(&stack, &n, &dummy, &stack, &dummy, &answer, &query, &info);
        lwork = std::max(lwork, static_cast<int>(answer));
    }
    return lwork;
}

SSMWork* SSMWork_new(int p, int k, int constrain_F) {
    size_t kk = static_cast<size_t>(k) * k;
    size_t pk = static_cast<size_t>(p) * k;
    SSMWork* work = kivo_alloc<SSMWork>(1);
    work->getri_lwork = query_getri_lwork(k);
    work->getri_work = kivo_alloc<double>(work->getri_lwork);
    work->ipiv = kivo_alloc<int>(k);
    work->RinvH = kivo_alloc<double>(pk);
    work->HtRinv_e = kivo_alloc<double>(k);
    work->HtRinvH = kivo_alloc<double>(kk);
    work->HtRinvH_obs = kivo_alloc<double>(kk);
    work->resid = kivo_alloc<double>(p);
    work->dx = kivo_alloc<double>(k);
    work->tmp_k = kivo_alloc<double>(k);
    work->tmp_kk1 = kivo_alloc<double>(kk);
    work->tmp_kk2 = kivo_alloc<double>(kk);
    work->tmp_p = kivo_alloc<double>(p);
    work->sqrt_R = kivo_alloc<double>(p);
    work->tmp_pk = kivo_alloc<double>(pk);
    work->smooth_Z = kivo_alloc<double>(3 * kk);
    work->tmp_kk3 = kivo_alloc<double>(kk);
    size_t rows = static_cast<size_t>(p) + k;
    work->qr_Z = kivo_alloc<double>(rows * (k + 1));
    work->qr_tau = kivo_alloc<double>(k + 1);
    work->qr_norm = kivo_alloc<double>(rows);
    work->qr_rows = kivo_alloc<int>(rows);
    work->qr_lwork = query_geqrf_lwork(p, k);
    work->qr_work = kivo_alloc<double>(work->qr_lwork);
    work->gesvd_lwork = query_gesvd_lwork(p, k);
    size_t gesvd_size = std::max({static_cast<size_t>(work->gesvd_lwork), static_cast<size_t>(p),
                                  static_cast<size_t>(k), kk});
    work->gesvd_work = kivo_alloc<double>(gesvd_size);
    if (constrain_F) {
        work->constr_C = kivo_alloc<double>(kk * k);
        work->constr_W2 = kivo_alloc<double>(kk * k);
    } else {
        work->constr_C = nullptr;
        work->constr_W2 = nullptr;
    }
    return work;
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

void SSM_copy(SSM* dst, const SSM* src, int p, int k) {
    Matrix_copy(dst->exp, src->exp, k, 1);
    Matrix_copy(dst->var, src->var, k, k);
    Matrix_copy(dst->H, src->H, p, k);
    Matrix_copy(dst->R, src->R, p, 1);
    Matrix_copy(dst->F, src->F, k, k);
    Matrix_copy(dst->Q, src->Q, k, 1);
}

// Read as a d x d^2 matrix (leading dimension d), the selector has
// C(i, i (d + 1)) = 1: C vec(F) is the diagonal of F.
void SSMWork_set_constraint_F(SSMWork* work, int d) {
    long size = static_cast<long>(d) * d * d;
    for (long i = 0; i < size; i++) work->constr_C[i] = 0.0;
    for (long i = 0; i < d; i++) work->constr_C[i * (static_cast<long>(d) * d + d + 1)] = 1.0;
}

static bool all_finite(const double* a, long n) {
    for (long i = 0; i < n; i++)
        if (!std::isfinite(a[i])) return false;
    return true;
}

bool SSM_is_finite(const SSM* ssm, int p, int k) {
    long kk = static_cast<long>(k) * k;
    return all_finite(ssm->exp, k) && all_finite(ssm->var, kk) &&
           all_finite(ssm->H, static_cast<long>(p) * k) && all_finite(ssm->R, p) &&
           all_finite(ssm->F, kk) && all_finite(ssm->Q, k);
}
