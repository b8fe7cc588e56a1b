// ssm_init: random initial models. SSM_init draws one initial model from the
// program's one random stream and the data.
#include "ssm_init.h"

#include <cmath>
#include <cstddef>

#include "data_scale.h"
#include "math/Matrix.h"

// Fills ssm for p objects and state dimension k: exp = mu, var = SD^2 I,
// H (p x k) ~ N(H_mean, k^2) and F (k x k) ~ U[F_min, F_max) from the stream
// in column-major order (H before F), R_i the population variance of object
// i over all N data columns of values (p x N), Q = 1.
void SSM_init(SSM* ssm, const SSMInit* init, int p, int k, const double* values, int N) {
    for (int i = 0; i < k; i++) ssm->exp[i] = init->mu;
    Matrix_set_diag_value(ssm->var, k, init->SD * init->SD);
    Rng_gaussian(*init->stream, p * k, ssm->H, init->H_mean, static_cast<double>(k));
    for (int i = 0; i < p; i++) ssm->R[i] = SSMData_object_variance(values, p, N, i);
    Rng_uniform(*init->stream, k * k, ssm->F, init->F_min, init->F_max);
    for (int i = 0; i < k; i++) ssm->Q[i] = 1.0;
}
