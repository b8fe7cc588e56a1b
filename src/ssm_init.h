// ssm_init: random initial models.
#ifndef KIVO_SSM_INIT_H
#define KIVO_SSM_INIT_H

#include "args.h"
#include "ssm.h"
#include "ssm_data.h"

// The initial observation variance of object i: the population variance of
// its row of values (p x N) over all N data columns, without cancellation and
// without overflow; NaN when a value is not finite.
double SSM_init_variance(const double* values, int p, int N, int i);

void SSM_init(SSM* ssm, const SSMInit* init, int p, int k, const double* values, int N);

#endif
