// data_scale: estimation on data rescaled by an exact power of two, and the
// conversions of everything shown or written back to the data's units.
//
// Notation, here and wherever the rescaling is used: e is the scale exponent
// of the data, whose root mean square lies in [2^(e-1), 2^e); s is the shift
// of the twin, which holds the data times 2^-s (s = 0: the data as read).
//
// Far from order one the random initial models (H of order k, Q = 1) do not
// follow the data, and EM loses digits in every step. The data are therefore
// multiplied by 2^-s, which is exact, so that their root mean square lies in
// [4, 8); the run on them is the run on the rescaled twin of the data, and
// only what is shown or written is converted back, on a copy: H x 2^s,
// R x 2^2s, the projections H x and the observations x 2^s, the
// log-likelihood minus n s log 2 (n observed values). The states, F, Q, exp
// and var, and the canonical form's D and L, are the same in both units.
#ifndef KIVO_DATA_SCALE_H
#define KIVO_DATA_SCALE_H

#include <cstdio>

#include "ssm.h"
#include "ssm_data.h"

// Scale exponents e for which the data are estimated as they are: a root
// mean square in [0.25, 64). Measured with the random initial models: below
// it EM ends on markedly lower log-likelihoods and needs more loops; above
// 2^8 the exact M-step begins to lower the log-likelihood.
const int SCALE_EXP_MIN = -1;
const int SCALE_EXP_MAX = 6;

// The scale exponent of the twin: a root mean square in [4, 8). Measured with
// the random initial models on data inside the band, the twin's median run
// ends on a log-likelihood at least as high as at [0.5, 1), markedly higher
// where EM has several optima, in at most as many loops; at [8, 32) the
// median falls behind again there.
const int SCALE_EXP_TWIN = 3;

// The population variance of object i over all N data columns of values
// (p x N), a missing value entering as its stored 0.0: without cancellation
// and without overflow of the squares; NaN when a value is not finite. It is
// the object's initial observation variance R_i.
double SSMData_object_variance(const double* values, int p, int N, int i);

// The scale exponent e of the observed values. Computed without squaring the
// values themselves, so it never overflows, and exactly scale-equivariant:
// the values times 2^m give e + m. Returns 0 when every value is 0 or one is
// not finite.
int SSMData_scale_exp(const SSMData* data);

// Makes the data their twin: multiplies the values in place by 2^-s and
// records s as scale_exp, and llh_shift. s is e - SCALE_EXP_TWIN for e
// outside [SCALE_EXP_MIN, SCALE_EXP_MAX], else 0, and is then moved where
// needed into the range in which every object's variance is a normal double
// in the twin's units (see data_scale.cpp). Objects whose variance is no
// positive normal double in the data's units take no part: the estimation
// modes refuse them.
void SSMData_rescale(SSMData* data);

// A log-likelihood of the twin's run in the data's units.
double SSMData_shown_llh(const SSMData* data, double llh);
// A value of the twin (an observation) in the data's units.
double SSMData_shown_value(const SSMData* data, double y);
// A variance of the twin (an R_i) in the data's units.
double SSMData_shown_variance(const SSMData* data, double r);

// Fills shown with the model ssm (p objects, dimension k) in the data's
// units: H x 2^s, R x 2^2s, the rest as it is.
void SSM_to_data_units(SSM* shown, const SSM* ssm, int p, int k, const SSMData* data);
// Writes the model block of ssm in the data's units to fp.
void SSM_write_in_data_units(const SSM* ssm, int p, int k, const SSMData* data, FILE* fp);
// The result in the data's units, its model in shown (made for p and at
// least k): llh and bic converted, D and L shared with result, which is left
// as it is.
SSMResult SSMResult_in_data_units(const SSMResult* result, const SSMData* data, SSM* shown);

#endif
