// data_scale: estimation on data rescaled by an exact power of two, and the
// conversions back to the data's units (see data_scale.h).
#include "data_scale.h"

#include <cmath>
#include <cstddef>

#include "util.h"

namespace {

// Observed values, counted over the data columns that a time point refers
// to: the terms of the log-likelihood.
long long observed_in_likelihood(const SSMData* data) {
    long long n = 0;
    for (int r = 0; r < data->n_rep; r++)
        for (int t = 0; t < data->n_time; t++) {
            int c = data->colidx[r][t];
            if (c < 0) continue;
            n += data->p;
            for (const int* m = data->missing[c]; *m >= 0; m++) n--;
        }
    return n;
}

long long observed_values(const SSMData* data) {
    long long n = static_cast<long long>(data->p) * data->n_samples;
    for (int c = 0; c < data->n_samples; c++)
        for (const int* m = data->missing[c]; *m >= 0; m++) n--;
    return n;
}

size_t value_count(const SSMData* data) {
    return static_cast<size_t>(data->p) * static_cast<size_t>(data->n_samples);
}

// H x 2^s and R x 2^2s of ssm (p objects, dimension k) into H and R.
void H_R_in_data_units(double* H, double* R, const SSM* ssm, int p, int k, const SSMData* data) {
    const int s = data->scale_exp;
    for (int j = 0; j < p * k; j++) H[j] = std::ldexp(ssm->H[j], s);
    for (int i = 0; i < p; i++) R[i] = std::ldexp(ssm->R[i], 2 * s);
}

}  // namespace

int SSMData_scale_exp(const SSMData* data) {
    // A missing value is a stored 0.0, which changes neither the largest
    // magnitude nor the sum of squares.
    const size_t n_values = value_count(data);
    double largest = 0.0;
    for (size_t j = 0; j < n_values; j++) largest = std::fmax(largest, std::fabs(data->values[j]));
    long long n = observed_values(data);
    if (n == 0 || largest == 0.0 || !std::isfinite(largest)) return 0;
    int E;
    std::frexp(largest, &E);
    // the values times 2^-E lie below 1 in magnitude: their squares cannot
    // overflow, and the root mean square is at least 2^-1/sqrt(n)
    double sum = 0.0;
    for (size_t j = 0; j < n_values; j++) {
        double z = std::ldexp(data->values[j], -E);
        sum += z * z;
    }
    int e_rms;
    std::frexp(std::sqrt(sum / static_cast<double>(n)), &e_rms);
    return E + e_rms;
}

void SSMData_rescale(SSMData* data) {
    data->scale_exp = 0;
    data->llh_shift = 0.0;
    const int e = SSMData_scale_exp(data);
    if (e >= SCALE_EXP_MIN && e <= SCALE_EXP_MAX) return;
    const int s = e - SCALE_EXP_TWIN;
    const size_t n_values = value_count(data);
    for (size_t j = 0; j < n_values; j++) data->values[j] = std::ldexp(data->values[j], -s);
    data->scale_exp = s;
    // each observed value's density gains the factor 2^s in the twin's units
    data->llh_shift = -static_cast<double>(observed_in_likelihood(data)) * s * std::log(2.0);
}

double SSMData_shown_llh(const SSMData* data, double llh) {
    return data->scale_exp ? llh + data->llh_shift : llh;
}

double SSMData_shown_value(const SSMData* data, double y) { return std::ldexp(y, data->scale_exp); }

double SSMData_shown_variance(const SSMData* data, double r) {
    return std::ldexp(r, 2 * data->scale_exp);
}

void SSM_to_data_units(SSM* shown, const SSM* ssm, int p, int k, const SSMData* data) {
    SSM_copy(shown, ssm, p, k);
    H_R_in_data_units(shown->H, shown->R, ssm, p, k, data);
}

SSMResult SSMResult_in_data_units(const SSMResult* result, const SSMData* data, SSM* shown) {
    SSMResult copy = *result;
    SSM_to_data_units(shown, result->ssm, result->p, result->k, data);
    copy.ssm = shown;
    // D = diag(L)^-1 H' R^-1/2 and L = diag(H' R^-1 H) keep their values:
    // the factors 2^s of H and 2^-s of R^-1/2 cancel.
    copy.llh = SSMData_shown_llh(data, result->llh);
    // bic = -2 llh + log(N) npar
    if (data->scale_exp) copy.bic = result->bic - 2.0 * data->llh_shift;
    return copy;
}
