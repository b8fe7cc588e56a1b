// ssm_init: random initial models.
#ifndef KIVO_SSM_INIT_H
#define KIVO_SSM_INIT_H

#include "args.h"
#include "ssm.h"
#include "ssm_data.h"

// ssm must already hold arrays sized for p and k, and values p x N doubles.
void SSM_init(SSM* ssm, const SSMInit* init, int p, int k, const double* values, int N);

#endif
