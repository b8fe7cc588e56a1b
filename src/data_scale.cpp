// data_scale: estimation on data rescaled by an exact power of two, and the
// range of data that double precision can estimate (see data_scale.h).
#include "data_scale.h"

#include <cfloat>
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

}  // namespace

int SSMData_scale_exp(const SSMData* data) {
    // A missing value is a stored 0.0, which changes neither the largest
    // magnitude nor the sum of squares.
    const size_t n_values = value_count(data);
    double largest = 0.0;
    for (size_t j = 0; j < n_values; j++) largest = std::fmax(largest, std::fabs(data->values[j]));
    long long n = observed_values(data);
    if (n == 0 || largest == 0.0 || !std::isfinite(largest)) return 0;
    int e_max;
    std::frexp(largest, &e_max);
    // the values times 2^-e_max lie below 1 in magnitude: their squares
    // cannot overflow, and the root mean square is at least 2^-1/sqrt(n)
    double sum = 0.0;
    for (size_t j = 0; j < n_values; j++) {
        double z = std::ldexp(data->values[j], -e_max);
        sum += z * z;
    }
    int e_rms;
    std::frexp(std::sqrt(sum / static_cast<double>(n)), &e_rms);
    return e_max + e_rms;
}

void SSMData_rescale(SSMData* data) {
    data->scale_exp = 0;
    data->llh_shift = 0.0;
    int e = SSMData_scale_exp(data);
    if (e >= SCALE_EXP_MIN && e <= SCALE_EXP_MAX) return;
    const int s = e - SCALE_EXP_TWIN;
    const size_t n_values = value_count(data);
    for (size_t j = 0; j < n_values; j++) data->values[j] = std::ldexp(data->values[j], -s);
    data->scale_exp = s;
    // each observed value's density gains the factor 2^s in the scaled units
    data->llh_shift = -static_cast<double>(observed_in_likelihood(data)) * s * std::log(2.0);
}

double SSMData_shown_llh(const SSMData* data, double llh) {
    return data->scale_exp ? llh + data->llh_shift : llh;
}

void SSMResult_to_data_units(SSMResult* result, const SSMData* data) {
    const int e = data->scale_exp;
    if (!e) return;
    const int p = result->p, k = result->k;
    SSM* ssm = result->ssm;
    // D = diag(L)^-1 H' R^-1/2 and L = diag(H' R^-1 H) keep their values:
    // the factors 2^e of H and 2^-e of R^-1/2 cancel.
    for (int j = 0; j < p * k; j++) ssm->H[j] = std::ldexp(ssm->H[j], e);
    for (int i = 0; i < p; i++) ssm->R[i] = std::ldexp(ssm->R[i], 2 * e);
    // bic = -2 llh + log(N) npar
    result->llh = SSMData_shown_llh(data, result->llh);
    result->bic -= 2.0 * data->llh_shift;
}

const double* SSM_projection_H(const SSM* ssm, int p, int k, const SSMData* data, double* buf) {
    if (!data->scale_exp) return ssm->H;
    for (int j = 0; j < p * k; j++) buf[j] = std::ldexp(ssm->H[j], data->scale_exp);
    return buf;
}

void SSMData_check_row_range(const SSMData* data, int i, double r) {
    double r_data = std::ldexp(r, 2 * data->scale_exp);
    if (std::isnormal(r_data) && r_data > 0.0) return;
    const double* y = data->values + i;
    const size_t p = static_cast<size_t>(data->p);
    bool finite = true, constant = true;
    for (int c = 0; c < data->n_samples; c++) {
        finite = finite && std::isfinite(y[c * p]);
        constant = constant && y[c * p] == y[0];
    }
    if (!finite || (!constant && !std::isfinite(r_data)))
        fatal("ERROR: The values of data row %d are too large for double precision (their "
              "variance overflows): divide the data by a common factor.\n",
              i + 1);
    if (constant)
        fatal("ERROR: The object of data row %d has no variance over the data columns "
              "(initial R = %g): it cannot be estimated.\n",
              i + 1, r);
    fatal("ERROR: The values of data row %d spread too little for double precision (their "
          "variance is below %g): multiply the data by a common factor.\n",
          i + 1, DBL_MIN);
}
