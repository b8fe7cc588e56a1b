// suff_stat: the E-step: the sufficient statistics of every replicate under
// the current model, summed, with the missing-value index of the sum record.
#ifndef KIVO_SUFF_STAT_H
#define KIVO_SUFF_STAT_H

#include "ssm.h"
#include "ssm_data.h"

// data: the data set of a sum record; null for a replicate record.
SSMSuffStat* SSMSuffStat_new(int p, int k, const SSMData* data);
void SSMSuffStat_set_zero(SSMSuffStat* stat, int p, int k);

// Runs the filter and the smoother over every replicate of data and sums
// their statistics into stat_sum (stat_rep: one replicate's); returns the
// log-likelihood summed over the replicates.
double SSM_EM_estimate(const SSM* ssm, SSMState* state, SSMSuffStat* stat_rep,
                       SSMSuffStat* stat_sum, const SSMData* data, int k, SSMWork* work,
                       double ridge);

// The statistics of one replicate (its colidx row colidx_r) from its
// smoothed states, into stat; P (k x k) and Ph (k) are scratch.
void SSMSuffStat_calc(SSMSuffStat* stat, const SSMState* state, const SSM* ssm, int p, int k,
                      int n_time, const int* colidx_r, const double* values, int* const* missing,
                      double* P, double* Ph);

// A += lambda I (A k x k), lambda the ridge: none unless it is positive.
void SSM_EM_add_ridge(double* A, int k, double ridge);

// For the object of slot s (k x k each): V_miss = Vs summed over its missing
// values, compensated in the order the E-step met them, and V = Vs summed
// over its observed values, the difference of the compensated sums over all
// data columns and over its missing values, which keeps its digits where Vs
// at the missing values is orders of magnitude larger. Costs k^2 per missing
// value.
void SSMSuffStat_observed_Vs(const SSMSuffStat* stat, int s, int k, double* V_miss, double* V);

#endif
