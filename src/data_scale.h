// data_scale: estimation on data rescaled by an exact power of two, and the
// range of data that double precision can estimate.
//
// Far from order one the random initial models (H of order k, Q = 1) do not
// follow the data, and EM loses digits in every step. The data are therefore
// multiplied by 2^-s, which is exact, so that their root mean square lies in
// [4, 8); the run on them is the run on the rescaled twin of the data, and
// only what is shown or written is converted back: H x 2^s, R x 2^2s, the
// projections H x and the observations x 2^s, the log-likelihood minus
// n s log 2 (n observed values). The states, F, Q, exp and var, and the
// canonical form's D and L, are the same in both units.
#ifndef KIVO_DATA_SCALE_H
#define KIVO_DATA_SCALE_H

#include "ssm.h"
#include "ssm_data.h"

// Scale exponents e (root mean square in [2^(e-1), 2^e)) for which the data
// are estimated as they are: a root mean square in [0.25, 64). Measured with
// the random initial models: below it EM ends on markedly lower
// log-likelihoods and needs more loops; above 2^8 the exact M-step begins to
// lower the log-likelihood.
const int SCALE_EXP_MIN = -1;
const int SCALE_EXP_MAX = 6;

// The scale exponent of the twin: a root mean square in [4, 8). Measured with
// the random initial models on data inside the band, the twin's median run
// ends on a log-likelihood at least as high as at [0.5, 1), markedly higher
// where EM has several optima, in at most as many loops; at [8, 32) the
// median falls behind again there.
const int SCALE_EXP_TWIN = 3;

// The e of the observed values: their root mean square lies in
// [2^(e-1), 2^e). Computed without squaring the values themselves, so it
// never overflows, and exactly scale-equivariant: the values times 2^m give
// e + m. Returns 0 when every value is 0 or one is not finite.
int SSMData_scale_exp(const SSMData* data);

// Multiplies the values in place by 2^(SCALE_EXP_TWIN - e) when e lies
// outside [SCALE_EXP_MIN, SCALE_EXP_MAX], and records s = e - SCALE_EXP_TWIN
// as scale_exp, and llh_shift; data inside that band, and data with a value
// that is not finite, are left alone.
void SSMData_rescale(SSMData* data);

// A log-likelihood of the rescaled run in the data's units.
double SSMData_shown_llh(const SSMData* data, double llh);

// Converts an estimated result (after its canonical form) to the data's
// units: H x 2^e, R x 2^2e, llh and bic. D and L stay as they are.
void SSMResult_to_data_units(SSMResult* result, const SSMData* data);

// The H whose projections H x are in the data's units: the model's own, or
// 2^e H in buf (p x k).
const double* SSM_projection_H(const SSM* ssm, int p, int k, const SSMData* data, double* buf);

// Ends the program when the initial variance r of data row i (from 0, on the
// values as estimated) leaves the object nothing to estimate: not finite
// values, a constant row, or a variance in the data's units that is not a
// normal double. Returns when r is usable.
void SSMData_check_row_range(const SSMData* data, int i, double r);

#endif
