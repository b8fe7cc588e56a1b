// kalman: square-root covariance Kalman filter and Rauch-Tung-Striebel
// smoother over the time points of one replicate.
#ifndef KIVO_KALMAN_H
#define KIVO_KALMAN_H

#include "ssm.h"

// Returns the log-likelihood of the replicate whose colidx row is colidx_r.
double Kalman_filter(const SSM* ssm, SSMState* state, int p, int k, int n_time,
                     const double* values, const int* colidx_r, int* const* missing,
                     SSMWork* work);

// What the measurement update of one time point needs beyond the model: the
// per-call sums of Kalman_filter and the time point's prediction.
struct KalmanStep {
    const double* xp;      // k       predicted mean
    const double* Vp_chol; // k x k   upper triangular Up with Vp = Up' Up
    double sum_log_R;      //         sum of log R_i over all p objects
    double trace_M;        //         trace of H' R^-1 H over all p objects
};

// Measurement update of one time point with data y (p values; the objects of
// miss, ended by -1, are missing, n_miss of them, fewer than p). Writes the
// filtered mean xf, covariance Vf and its square root Sf (Vf = Sf' Sf, k x k)
// and the time point's log-likelihood term, and sets *rooted to 1 when the
// update took the QR route. Returns false, with NaN in xf, Vf and Sf, when
// the update fails (it overflows, or meets an R_i = 0).
bool Kalman_filter_observed(const SSM* ssm, int p, int k, const KalmanStep* step,
                            const double* y, const int* miss, int n_miss, double* xf, double* Vf,
                            double* Sf, double* term, int* rooted, SSMWork* work);

void Kalman_smoother(SSMState* state, int k, int n_time, double* tmp_k, double* tmp_kk1,
                     double* tmp_kk2);

// The smoother carrying square roots: Xs, J and Vs as Kalman_smoother, and
// Ss upper triangular with Vs = Ss' Ss, from the QR of the stack
// [Sf (I - J F)'; diag(sqrt Q) J'; Ss[t+1] J'], a sum of positive
// semi-definite terms equal to Vf + J (Vs[t+1] - Vp) J'. It keeps the
// directions of Vs far below its norm (a state that nearly noise-free
// objects pin down) that the difference of formed matrices rounds away.
// Needs the filter's Sf; costs about twice the plain smoother.
void Kalman_smoother_root(const SSM* ssm, SSMState* state, int k, int n_time, SSMWork* work);

#endif
