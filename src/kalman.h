// kalman: Kalman filter (information-form measurement update) and
// Rauch-Tung-Striebel smoother over the time points of one replicate.
#ifndef KIVO_KALMAN_H
#define KIVO_KALMAN_H

#include "ssm.h"

// Returns the log-likelihood of the replicate whose colidx row is colidx_r.
double Kalman_filter(const SSM* ssm, SSMState* state, int p, int k, int n_time,
                     const double* values, const int* colidx_r, int* const* missing,
                     SSMWork* work);

void Kalman_filter_observed(const double* H, const double* R, const double* xp, const double* Vp,
                            const double* Vp_inv, const double* HtRinvH, const double* RinvH,
                            double* resid, double* HtRinv_e, double* dx, double* xf, double* Vf,
                            double* IKH, const double* y, const int* miss, int p, int k,
                            double* HtRinvH_obs, double* tmp_kk1, double* tmp_kk2, int* ipiv);

void Kalman_smoother(SSMState* state, int k, int n_time, double* tmp_k, double* tmp_kk1,
                     double* tmp_kk2);

#endif
