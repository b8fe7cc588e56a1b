// ssm: the model records of the estimation core and their constructors.
//
// Notation: p objects (rows of the data), k the state dimension, n_time the
// number of time points. Sizes travel beside the records; no record stores
// its own. A record made for a capacity dimension K serves every current
// k <= K: a k x k matrix lies in its first k*k values with leading dimension k.
#ifndef KIVO_SSM_H
#define KIVO_SSM_H

// One model.
struct SSM {
    double* exp;  // k       mean of the initial state x_0
    double* var;  // k x k   covariance of the initial state
    double* H;    // p x k   observation matrix
    double* R;    // p       diagonal of the observation-noise covariance
    double* F;    // k x k   state transition matrix
    double* Q;    // k       diagonal of the system-noise covariance
};

// The filter and smoother sequences of one replicate. Every field is an array
// of entry pointers into one contiguous block. Entries with n_time + 1 slots
// are indexed by time point 0..n_time; the others by the step t -> t+1.
struct SSMState {
    double** Xp;      // n_time      predicted mean of time point t+1
    double** Vp;      // n_time      predicted covariance of time point t+1
    double** Xf;      // n_time + 1  filtered mean of time point t
    double** Vf;      // n_time + 1  filtered covariance of time point t
    double** Xs;      // n_time + 1  smoothed mean of time point t
    double** Vs;      // n_time + 1  smoothed covariance of time point t
    double** J;       // n_time      smoother gain of the step back t+1 -> t
    double** FVf;     // n_time      F Vf[t]
    double** Vp_chol; // n_time      upper triangular Up with Vp[t] = Up' Up
    double** V_lag;   // n_time      Cov(x_{t+1}, x_t | all data)
    double** Sf;      // n_time + 1  a square root of Vf[t]: Vf[t] = Sf' Sf
    double** Ss;      // n_time + 1  upper triangular Ss with Vs[t] = Ss' Ss, when rooted
    // Set by the filter when an update took the QR route: the covariances
    // span more orders of magnitude than a formed matrix keeps, and the
    // smoother carries their square roots (Ss) as well.
    int rooted;
};

// The Kalman filter's scratch (kalman.cpp), rewritten by every call: what
// the smoother and the E-step need from the filter is in SSMState. The
// notation (Lp, M, U, W, w, e) is kalman.cpp's.
struct KalmanWork {
    // terms of the model, once per call
    double* RinvH;    // p x k   R^-1 H
    double* HtRinvH;  // k x k   H' R^-1 H over all rows
    double* log_R;    // p       log R_i
    double* sqrt_R;   // p       sqrt R_i
    // the initial state's square root
    double* var_factor;  // k x k   pivoted Cholesky factor of var
    int* var_piv;        // k       its pivots
    double* var_work;    // 2k      DPSTRF workspace
    // the measurement update of a time point
    double* W;      // k x k   H_o' R_o^-1 H_o over the observed rows
    double* U;      // k x k   upper triangular, M = U'U, on the Cholesky route
    double* w;      // k       M^-1 Lp' H_o' R_o^-1 e
    double* dx;     // k       Lp w, the change of the mean
    double* resid;  // p       e = y - H xp (QR route), or y - H xf (Cholesky route)
    double* rcond_work;  // 3k  DPOCON workspace, for M's condition
    int* rcond_iwork;    // k
    // Rows gathered for one product, and the QR stacks (p x k arrays in the
    // shared block, see SSMWork). Within a time point each pair is done with
    // before the next is formed: GH and G share storage, GW lies in qr_Z.
    double* GH;       // p x k   rows of H (observed or missing objects)
    double* GW;       // p x k   the same rows of R^-1 H
    double* G;        // p x k   R^-1/2 H Lp, the QR route's rows
    double* qr_Z;     // (p + k) x (k + 1)  the measurement update's stack; the
                      //         time update's 2k x k stack [Sf F'; diag(sqrt Q)]
    double* qr_tau;   // k + 1
    double* row_norm; // p + k   squared norms of the stack's rows, by row id
    int* rows;        // p + k   row ids: the stack's order; the observed objects
    double* qr_work;  // DGEQRF workspace
    int qr_lwork;
};

// The smoother's scratch (kalman.cpp), rewritten by every call.
struct SmootherWork {
    double* dxs;  // k        Xs[t+1] - Xp[t]
    double* dV;   // k x k    Vs[t+1] - Vp[t], then J[t] (Vs[t+1] - Vp[t]) J[t]' (plain)
    double* JdV;  // k x k    J[t] (Vs[t+1] - Vp[t]) (plain)
    double* A;    // k x k    I - J[t] F (rooted)
    double* Z;    // 3k x k   the stack whose QR gives Ss (rooted)
    double* qr_tau;   // k
    double* qr_work;  // DGEQRF workspace
    int qr_lwork;
};

// The E-step sums' scratch (suff_stat.cpp), rewritten for every replicate.
struct SuffStatWork {
    double* P;    // k x k   the second moment Vs + xs xs' of a time point
    double* Ph;   // k       P h_i, of an object with a missing value there
    double* row;  // k       a row of Ss, rotated into Vs_root
    double* HSs;  // p x k   H Ss', in the shared block
};

// The M-step's scratch (m_step.cpp), rewritten by every M-step. H_estep
// keeps a value from the start of the M-step to its R update; nothing else
// outlives the function that writes it.
struct MStepWork {
    // SSM_EM_calc_ABinv, for H and the unconstrained F
    int* ipiv;       // k       pivots of the LU of B, and of DGETRF for the constrained F
    double* lu;      // k x k   LU factors of B
    double* ABinv_t; // p x k   (A B^-1)', the transposed solve; in step's storage
    // whether Sxx is too nearly singular for H = Syx Sxx^-1
    double* Sxx_factor;  // k x k  Cholesky factor of Sxx
    double* rcond_work;  // 3k     DPOCON workspace
    int* rcond_iwork;    // k
    // the step form of H
    double* V;          // k x k   formed part of the Vs sum, with the ridge
    double* V_factor;   // k x k   pivoted Cholesky factor of V
    int* V_piv;         // k       its pivots
    double* V_work;     // 2k      DPSTRF workspace
    double* Rf;         // k x k   upper triangular, Rf' Rf = Sxx
    double* row;        // k       a row rotated into Rf
    // an object's Vs sums (step form and R update)
    double* V_miss;  // k x k   over its missing values
    double* V_obs;   // k x k   over its observed values (with the ridge, in the step form)
    // the R update
    double* d;       // k       h_i(old) - h_i
    double* hh;      // k       h_i(old) + h_i
    double* Vx;      // k       an object's Vs sum times d or h_i, for one dot product
    double* R_sum;   // p       R_i N, accumulated
    double* e;       // p       the residual y - H xs of a data column
    // p x k arrays in the shared block; step, HV and ABinv_t share storage,
    // each used by a different update
    double* H_estep; // p x k   the E-step's H, in the rows of the objects with missing values
    double* step;    // p x k   the step form's -G, then -G Sxx^-1
    double* HV;      // p x k   H times the formed Vs sum (R update)
    double* HVr;     // p x k   H Vs_root'
};

// The canonical form's scratch (canonical.cpp).
struct CanonicalWork {
    double* sqrt_R;      // p       square roots of R
    double* S;           // k       singular values of R^-1/2 H
    double* Vt;          // k x k   their right singular vectors, V'
    double* gesvd_work;  // max(gesvd_lwork, p, k, k*k): DGESVD's workspace, then V' F
    int gesvd_lwork;
};

// Scratch of one estimation context: each step's own record, and the arrays
// of the steps that follow the estimation. The steps run one after another
// and none keeps a value in its scratch from one call to the next, so their
// p x k arrays lie in one block, shared, of the size the filter needs:
// 2 p k + (p + k)(k + 1) values.
struct SSMWork {
    KalmanWork filter;
    SmootherWork smoother;
    SuffStatWork sums;
    MStepWork m_step;
    double* shared;
    // the M-step's constrained F update
    double* getri_work;  // DGETRI workspace
    int getri_lwork;
    double* constr_C;   // k x k x k, F-constraint selector, or null
    double* constr_W2;  // k x k x k, or null
    CanonicalWork canonical;
    double* Hx;  // p   one projection H x, of the state files and the model-file check
};

// EM sufficient statistics of one replicate or of their sum.
//
// The M-step forms R from residuals and sums of non-negative terms rather
// than from sum(y^2) - 2 h' sum(y x) + h' sum(x x') h, which cancels for an
// object the states fit closely. For that the E-step keeps in the sum record
// (a replicate record, made without the data, has none of them) the smoothed
// mean of every data column, the smoothed covariances summed over all data
// columns, and Vs at each data column with a missing value, from which the
// M-step sums Vs over each object's missing values. A sum record serves the
// data it was made for: where their missing values lie is fixed then.
struct SSMSuffStat {
    double* x0;   // k
    double* Syx;  // p x k
    double* Sxx;  // k x k
    double* S10;  // k x k
    double* S00;  // k x k
    double* Xs_col;   // k x n_samples  smoothed mean at the time point of data column c
    double* Vs_sum;   // k x k          sum of Vs over the time points with a data column
    // Rounding error of Vs_sum (a compensated sum): the sum over an object's
    // observed values is the difference of Vs_sum and the compensated sum
    // over its missing values, exact even where Vs at its missing values
    // exceeds Vs at its observed ones by many orders of magnitude (a closely
    // fitted object, data of small scale).
    double* Vs_sum_err;  // k x k
    // The same sum of Vs split by how the replicate's smoother carried it:
    // over the data columns of replicates without square roots, compensated,
    // and over those of rooted replicates as a triangular square root (from
    // Givens rotations of their Ss), which keeps directions that a sum of
    // formed matrices rounds away.
    double* Vs_formed;      // k x k
    double* Vs_formed_err;  // k x k
    double* Vs_root;        // k x k   upper triangular
    int n_rooted;           //         data columns summed into Vs_root
    int n_columns;          //         data columns summed in all
    // Where the data have missing values, from the data when the record is
    // made. An object with a missing value at some time point has a slot s
    // (miss_slot: -1 for the others; miss_object: the object of slot s, in
    // ascending order). The data columns at its missing values, in the order
    // in which the E-step meets them (replicate, then time point), are
    // miss_column[miss_first[s] .. miss_first[s + 1]), each given as the
    // block of Vs_miss_col that holds Vs there.
    int n_miss_objects;
    int* miss_slot;      // p
    int* miss_object;    // n_miss_objects
    int* miss_first;     // n_miss_objects + 1
    int* miss_column;    // one entry per missing value at a time point
    // Written by the E-step:
    double* Vs_miss_col;  // k x k blocks, one per data column with a missing value
    int n_miss_col;       //         blocks written
    // Over the observed values of the objects with a slot in rooted
    // replicates: |Ss h_i|^2 = h_i' Vs h_i, h_i of the E-step's model. When
    // every replicate is rooted it gives h_i' V_obs,i h_i near h_i without the
    // formed sums.
    double* hVh_obs;  // n_miss_objects
};

// One estimation result, passed by value.
struct SSMResult {
    int p;
    int k;
    double llh;
    double bic;
    int monotone;
    int converged;
    int loops;
    SSM* ssm;
    double* D;  // k x p, leading dimension k: storage of the caller's, not scratch
    double* L;  // k
};

SSM* SSM_new(int p, int k);
SSMState* SSMState_new(int k, int n_time);
SSMWork* SSMWork_new(int p, int k, int constrain_F);

void SSM_copy(SSM* dst, const SSM* src, int p, int k);
void SSMWork_set_constraint_F(SSMWork* work, int d);
// Whether every value of the model (p objects, dimension k) is finite.
bool SSM_is_finite(const SSM* ssm, int p, int k);

#endif
