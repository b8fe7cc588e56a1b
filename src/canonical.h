// canonical: rotation of an estimated model into its canonical basis, where
// H' R^-1 H = diag(L) with L decreasing, and the derived matrix D.
#ifndef KIVO_CANONICAL_H
#define KIVO_CANONICAL_H

#include "ssm.h"

// Rotates the result's model into the canonical basis and writes D (k x p)
// and L (k) into the caller's arrays, to which the result then refers; the
// work record is scratch only, so the filter may run before the result files
// are written.
void SSMResult_calc_D_L(SSMResult* result, SSMWork* work, double* D, double* L);
void SSM_constrain(SSM* ssm, int p, int k, double* L, double* s, double* S, double* Vt,
                   double* gesvd_work, int lwork);
void SSM_calc_module(int p, int k, const double* H, const double* L, const double* s, double* D);

#endif
