// ssm_init: random initial models. SSM_init draws one initial model from the
// program's one random stream and the data.
#include "ssm_init.h"

#include <cmath>
#include <cstddef>

#include "math/Matrix.h"

// Two passes over the row y (N values, stride p) without overflow: the
// values times 2^-E, with 2^E above their largest magnitude, lie below 1, and
// their squared deviations from the mean are summed, with the sum of the
// deviations as the correction for the mean's rounding. A constant row has
// the variance 0 exactly.
static double variance_two_pass(const double* y, int p, int N) {
    double largest = 0.0, first = y[0];
    bool constant = true;
    for (int c = 0; c < N; c++) {
        double v = y[static_cast<size_t>(c) * p];
        largest = std::fmax(largest, std::fabs(v));
        constant = constant && v == first;
    }
    if (!std::isfinite(largest)) return NAN;
    if (constant) return 0.0;
    int E;
    std::frexp(largest, &E);
    double sum = 0.0;
    for (int c = 0; c < N; c++) sum += std::ldexp(y[static_cast<size_t>(c) * p], -E);
    double mean = sum / N;
    double d1 = 0.0, d2 = 0.0;
    for (int c = 0; c < N; c++) {
        double d = std::ldexp(y[static_cast<size_t>(c) * p], -E) - mean;
        d1 += d;
        d2 += d * d;
    }
    return std::ldexp((d2 - d1 * d1 / N) / N, 2 * E);
}

// A missing value enters as its stored 0.0. The one-pass value
// s2/N - (s1/N)^2 is kept where it is sound, so that the initial models of
// data near order one stay as they were: it loses about log2(mean^2 / var)
// bits to cancellation, at most 26 of 53 below the bound here, and the
// remaining relative error (about 1e-8) is far below what the first M-step
// changes in R. Beyond it (an offset that the mean shift did not remove),
// and where the squares overflow or underflow, two passes.
double SSM_init_variance(const double* values, int p, int N, int i) {
    const double* y = values + i;
    double inv_N = 1.0 / N;
    double s1 = 0.0, s2 = 0.0;
    for (int c = 0; c < N; c++) {
        double v = y[static_cast<size_t>(c) * p];
        s1 += v;
        s2 += v * v;
    }
    double mean = s1 * inv_N;
    double one_pass = s2 * inv_N - mean * mean;
    if (std::isnormal(s2) && std::isnormal(one_pass) && one_pass > 0.0 &&
        mean * mean <= 0x1p26 * one_pass)
        return one_pass;
    return variance_two_pass(y, p, N);
}

// Fills ssm for p objects and state dimension k: exp = mu, var = SD^2 I,
// H (p x k) ~ N(H_mean, k^2) and F (k x k) ~ U[F_min, F_max) from the stream
// in column-major order (H before F), R_i the population variance of object
// i over all N data columns of values (p x N), Q = 1.
void SSM_init(SSM* ssm, const SSMInit* init, int p, int k, const double* values, int N) {
    for (int i = 0; i < k; i++) ssm->exp[i] = init->mu;
    Matrix_set_diag_value(ssm->var, k, init->SD * init->SD);
    Rng_gaussian(*init->stream, p * k, ssm->H, init->H_mean, static_cast<double>(k));
    for (int i = 0; i < p; i++) ssm->R[i] = SSM_init_variance(values, p, N, i);
    Rng_uniform(*init->stream, k * k, ssm->F, init->F_min, init->F_max);
    for (int i = 0; i < k; i++) ssm->Q[i] = 1.0;
}
