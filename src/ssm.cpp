// ssm: constructors and plain operations of the model records.
#include "ssm.h"

#include <algorithm>

#include "math/Matrix.h"
#include "util.h"

// Allocates each array of one model at the capacity p, k given here, widening the products to
// size_t so that p*k or k*k cannot overflow int; the record serves any smaller current k.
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
    // The entries share one block, so entry t is entry_size values after entry t - 1. For example,
    // 3 entries of size 4 put seq[1] at block + 4 and seq[2] at block + 8. With zero entries the
    // loop never runs.
    double** seq = kivo_alloc<double*>(entries);
    double* block = kivo_alloc<double>(static_cast<size_t>(entries) * entry_size);
    for (int t = 0; t < entries; t++) seq[t] = block + static_cast<size_t>(t) * entry_size;
    return seq;
}

SSMState* SSMState_new(int k, int n_time) {
    // A negative n_time is clamped to zero. The step sequences then have no entries, and the
    // time-point sequences keep one entry, for time point 0.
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
    // The filter sets rooted only when an update takes the QR route, so it starts at zero.
    state->rooted = 0;
    return state;
}

// Largest workspace that DGETRI asks for at any order 1..k.
static int query_getri_lwork(int k) {
    // Starts at 1 so the result is a valid workspace size even when k is 0 and no query runs.
    int lwork = 1;
    double dummy = 0.0, answer = 0.0;
    int ipiv = 0, query = -1, info = 0;
    for (int n = 1; n <= k; n++) {
        // An lwork of -1 makes LAPACK only report its preferred workspace size in answer and read
        // no matrix. The largest answer over every order 1..k lets one buffer serve any current k
        // up to the capacity.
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
        // LAPACK requires a leading dimension of at least max(1, rows), so p = 0 still passes 1.
        int lda = std::max(p, 1);
        // For each n, the query asks for U in place of A ("O") and all of V' ("A"), with leading
        // dimension n. U is never stored separately, so ldu = 1 is enough.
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
    // For p = 3 and k = 2, the loop queries 4 x 2 and 2 x 1 at n = 1, then 5 x 3 and 4 x 2 at n =
    // 2. It keeps the largest answer, or 2k if that is larger.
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

// The filter's record; its p x k arrays lie in shared (see SSMWork).
static void KalmanWork_init(KalmanWork* w, int p, int k, double* shared) {
    size_t kk = static_cast<size_t>(k) * k;
    size_t pk = static_cast<size_t>(p) * k;
    size_t rows = static_cast<size_t>(p) + k;
    w->RinvH = shared;
    w->HtRinvH = kivo_alloc<double>(kk);
    w->log_R = kivo_alloc<double>(p);
    w->sqrt_R = kivo_alloc<double>(p);
    w->var_factor = kivo_alloc<double>(kk);
    w->var_piv = kivo_alloc<int>(k);
    w->var_work = kivo_alloc<double>(2 * static_cast<size_t>(k));
    w->W = kivo_alloc<double>(kk);
    w->U = kivo_alloc<double>(kk);
    w->w = kivo_alloc<double>(k);
    w->dx = kivo_alloc<double>(k);
    w->resid = kivo_alloc<double>(p);
    w->rcond_work = kivo_alloc<double>(3 * static_cast<size_t>(k));
    w->rcond_iwork = kivo_alloc<int>(k);
    // The shared block holds RinvH in [0, pk) and GH/G in [pk, 2pk). From 2pk come GW and qr_Z,
    // whose (p + k)(k + 1) values cover GW's pk.
    w->GH = w->G = shared + pk;
    w->GW = w->qr_Z = shared + 2 * pk;
    w->qr_tau = kivo_alloc<double>(k + 1);
    w->row_norm = kivo_alloc<double>(rows);
    w->rows = kivo_alloc<int>(rows);
    w->qr_lwork = query_geqrf_lwork(p, k);
    w->qr_work = kivo_alloc<double>(w->qr_lwork);
}

static void SmootherWork_init(SmootherWork* w, int p, int k) {
    size_t kk = static_cast<size_t>(k) * k;
    w->dxs = kivo_alloc<double>(k);
    w->dV = kivo_alloc<double>(kk);
    w->JdV = kivo_alloc<double>(kk);
    w->A = kivo_alloc<double>(kk);
    w->Z = kivo_alloc<double>(3 * kk);
    w->qr_tau = kivo_alloc<double>(k);
    // Uses the same workspace size as the filter.
    w->qr_lwork = query_geqrf_lwork(p, k);
    w->qr_work = kivo_alloc<double>(w->qr_lwork);
}

// The M-step's record; its p x k arrays lie in shared (see SSMWork).
static void MStepWork_init(MStepWork* w, int p, int k, double* shared) {
    size_t kk = static_cast<size_t>(k) * k;
    size_t pk = static_cast<size_t>(p) * k;
    w->ipiv = kivo_alloc<int>(k);
    w->lu = kivo_alloc<double>(kk);
    w->Sxx_factor = kivo_alloc<double>(kk);
    w->rcond_work = kivo_alloc<double>(3 * static_cast<size_t>(k));
    w->rcond_iwork = kivo_alloc<int>(k);
    w->V = kivo_alloc<double>(kk);
    w->V_factor = kivo_alloc<double>(kk);
    w->V_piv = kivo_alloc<int>(k);
    w->V_work = kivo_alloc<double>(2 * static_cast<size_t>(k));
    w->Rf = kivo_alloc<double>(kk);
    w->row = kivo_alloc<double>(k);
    w->V_miss = kivo_alloc<double>(kk);
    w->V_obs = kivo_alloc<double>(kk);
    w->d = kivo_alloc<double>(k);
    w->hh = kivo_alloc<double>(k);
    w->Vx = kivo_alloc<double>(k);
    w->R_sum = kivo_alloc<double>(p);
    w->e = kivo_alloc<double>(p);
    // These lie over the filter's RinvH, G and qr_Z, and over sums.HSs. Any of them is overwritten
    // when another step runs.
    w->H_estep = shared;
    w->step = w->HV = w->ABinv_t = shared + pk;
    w->HVr = shared + 2 * pk;
}

SSMWork* SSMWork_new(int p, int k, int constrain_F) {
    size_t kk = static_cast<size_t>(k) * k;
    size_t pk = static_cast<size_t>(p) * k;
    size_t rows = static_cast<size_t>(p) + k;
    SSMWork* work = kivo_alloc<SSMWork>(1);
    // This is the size that KalmanWork_init lays out: 2pk values, then the (p + k) x (k + 1)
    // stack.
    work->shared = kivo_alloc<double>(2 * pk + rows * (k + 1));
    KalmanWork_init(&work->filter, p, k, work->shared);
    SmootherWork_init(&work->smoother, p, k);
    work->sums.P = kivo_alloc<double>(kk);
    work->sums.Ph = kivo_alloc<double>(k);
    work->sums.row = kivo_alloc<double>(k);
    work->sums.HSs = work->shared;
    MStepWork_init(&work->m_step, p, k, work->shared);
    work->getri_lwork = query_getri_lwork(k);
    work->getri_work = kivo_alloc<double>(work->getri_lwork);
    // Without constrain_F the constraint arrays stay null. SSMWork_set_constraint_F writes
    // constr_C, so it may only be called on a work made with constrain_F set.
    if (constrain_F) {
        work->constr_C = kivo_alloc<double>(kk * k);
        work->constr_W2 = kivo_alloc<double>(kk * k);
    } else {
        work->constr_C = nullptr;
        work->constr_W2 = nullptr;
    }
    CanonicalWork* canonical = &work->canonical;
    canonical->sqrt_R = kivo_alloc<double>(p);
    canonical->S = kivo_alloc<double>(k);
    canonical->Vt = kivo_alloc<double>(kk);
    canonical->gesvd_lwork = query_gesvd_lwork(p, k);
    // The buffer is sized for DGESVD and also at least p, k and k*k values, because it later holds
    // V' F.
    size_t gesvd_size = std::max({static_cast<size_t>(canonical->gesvd_lwork),
                                  static_cast<size_t>(p), static_cast<size_t>(k), kk});
    canonical->gesvd_work = kivo_alloc<double>(gesvd_size);
    work->Hx = kivo_alloc<double>(p);
    return work;
}

// Copies only the current p, k portion of each array, so both records need capacities of at least
// p and k.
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
    // constr_C must hold d^3 values; with capacity k it has k^3, so d <= k.
    long size = static_cast<long>(d) * d * d;
    for (long i = 0; i < size; i++) work->constr_C[i] = 0.0;
    // Column-major vec(F) holds F(i, i) at position i + i d = i(d + 1). The one in row i of that
    // column lies at offset i + i(d + 1) d = i(d^2 + d + 1). For d = 2 that puts ones at offsets 0
    // and 7.
    for (long i = 0; i < d; i++) work->constr_C[i * (static_cast<long>(d) * d + d + 1)] = 1.0;
}

bool SSM_is_finite(const SSM* ssm, int p, int k) {
    // The counts are long so that p*k and k*k cannot overflow int.
    long kk = static_cast<long>(k) * k;
    return Matrix_all_finite(ssm->exp, k) && Matrix_all_finite(ssm->var, kk) &&
           Matrix_all_finite(ssm->H, static_cast<long>(p) * k) && Matrix_all_finite(ssm->R, p) &&
           Matrix_all_finite(ssm->F, kk) && Matrix_all_finite(ssm->Q, k);
}
