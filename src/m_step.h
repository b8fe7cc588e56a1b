// m_step: the M-step: the model's update from the summed statistics.
#ifndef KIVO_M_STEP_H
#define KIVO_M_STEP_H

#include "args.h"
#include "ssm.h"
#include "ssm_data.h"

// Updates exp (with update_mu), H, F and R of ssm from the sum record stat.
void SSM_EM_maximize(const SSMEMParam* em, SSM* ssm, const SSMSuffStat* stat,
                     const SSMData* data, int k, SSMWork* work);

// X = A B^-1 (A m x n, B n x n), without forming the inverse.
void SSM_EM_calc_ABinv(const double* A, const double* B, double* X, int m, int n, double* lu,
                       int* ipiv, double* tmp_mn);

void SSM_EM_update_constraint_F(const double* S10, const double* S00, const double* constr_C,
                                double* F, int k, double* W2, int* ipiv, double* getri_work,
                                int getri_lwork, double g);

#endif
