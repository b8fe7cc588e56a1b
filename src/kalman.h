// kalman: square-root covariance Kalman filter and Rauch-Tung-Striebel
// smoother over the time points of one replicate.
#ifndef KIVO_KALMAN_H
#define KIVO_KALMAN_H

#include "ssm.h"
#include "ssm_data.h"

// Runs the filter over the time points of one replicate (its colidx row
// colidx_r) and returns its log-likelihood; NaN, with NaN in every entry from
// the failing step on, when the model is not finite or an update fails.
// Writes Xp, Vp, FVf, Vp_chol, Xf, Vf, Sf and rooted in state; of work it
// uses only its own scratch, work->filter.
double Kalman_filter(const SSM* ssm, SSMState* state, int p, int k, int n_time,
                     const double* values, const int* colidx_r, int* const* missing,
                     SSMWork* work);

// Runs the smoother backwards over the sequences that Kalman_filter has just
// written with the same model, k and n_time: Xs, Vs and J. After a filter
// that took a QR route (state->rooted) it carries square roots, as the
// covariances then span more orders of magnitude than formed matrices keep,
// and also writes Ss (Vs = Ss' Ss, upper triangular). Of work it uses only
// its own scratch, work->smoother.
void Kalman_smoother(const SSM* ssm, SSMState* state, int k, int n_time, SSMWork* work);

// The filter and then the smoother over replicate rep of data, into state;
// returns the replicate's log-likelihood.
double Kalman_filter_smoother(const SSM* ssm, SSMState* state, int k, const SSMData* data,
                              int rep, SSMWork* work);

#endif
