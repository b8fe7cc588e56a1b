// em: the E-step (sufficient statistics over all replicates) and the EM loop
// with its M-step.
#ifndef KIVO_EM_H
#define KIVO_EM_H

#include "args.h"
#include "ssm.h"
#include "ssm_data.h"

double SSM_EM_estimate(const SSM* ssm, SSMState* state, SSMSuffStat* stat_rep,
                       SSMSuffStat* stat_sum, const SSMData* data, int k, SSMWork* work,
                       double ridge);

void SSMSuffStat_calc(SSMSuffStat* stat, const SSMState* state, const SSM* ssm, int p, int k,
                      int n_time, const int* colidx_r, const double* values, int* const* missing,
                      double* tmp_kk3, double* tmp_k);

SSMResult SSM_EM_algo(const SSMEMParam* em, SSM* ssm, SSMState* state, SSMSuffStat* stat_rep,
                      SSMSuffStat* stat_sum, const SSMData* data, int k, SSMWork* work);

// X = A B^-1 (A m x n, B n x n), without forming the inverse.
void SSM_EM_calc_ABinv(const double* A, const double* B, double* X, int m, int n, double* lu,
                       int* ipiv, double* tmp_mn);

void SSM_EM_update_constraint_F(const double* S10, const double* S00, const double* constr_C,
                                double* F, int k, double* W2, int* ipiv, double* getri_work,
                                int getri_lwork, double g);

#endif
