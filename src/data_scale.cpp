// data_scale: estimation on data rescaled by an exact power of two, and the
// conversions back to the data's units (see data_scale.h).
#include "data_scale.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

#include "ssm_io.h"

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

// Two passes over the row y (N values, stride p) without overflow: the
// values times 2^-E, with 2^E above their largest magnitude, lie below 1, and
// their squared deviations from the mean are summed, with the sum of the
// deviations as the correction for the mean's rounding. A constant row has
// the variance 0 exactly.
double variance_two_pass(const double* y, int p, int N) {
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

// floor(n / 2) and ceil(n / 2) for either sign of n.
int floor_half(int n) { return n >= 0 ? n / 2 : -((1 - n) / 2); }
int ceil_half(int n) { return -floor_half(-n); }

// The shifts s for which every object's variance r_i is a normal double in
// the twin's units: r_i 2^-2s in [2^-1022, 2^1024). With r_i in
// [2^(x-1), 2^x) that is x - 1024 <= 2s <= x + 1021, which holds s = 0 for
// every r_i that is a normal double itself. Objects without such a variance
// are left out (the modes refuse them); without any, every s.
struct ShiftRange {
    int lo;
    int hi;
};

ShiftRange shift_range(const SSMData* data) {
    ShiftRange range = {INT_MIN, INT_MAX};
    for (int i = 0; i < data->p; i++) {
        double r = SSMData_object_variance(data->values, data->p, data->n_samples, i);
        if (!(std::isnormal(r) && r > 0.0)) continue;
        int x;
        std::frexp(r, &x);
        range.lo = std::max(range.lo, ceil_half(x - 1024));
        range.hi = std::min(range.hi, floor_half(x + 1021));
    }
    return range;
}

// The twin's shift: e - SCALE_EXP_TWIN outside the band, 0 inside it; a
// shift outside the range of every object's variance goes to the middle of
// that range, where the largest and the smallest variance keep the same
// room from the ends of the doubles (the squares and products of the
// estimation need it).
int twin_shift(const SSMData* data) {
    int e = SSMData_scale_exp(data);
    int s = e >= SCALE_EXP_MIN && e <= SCALE_EXP_MAX ? 0 : e - SCALE_EXP_TWIN;
    ShiftRange range = shift_range(data);
    if (s >= range.lo && s <= range.hi) return s;
    return range.lo + (range.hi - range.lo) / 2;
}

// H x 2^s and R x 2^2s of ssm (p objects, dimension k) into H and R.
void H_R_in_data_units(double* H, double* R, const SSM* ssm, int p, int k, const SSMData* data) {
    const int s = data->scale_exp;
    for (int j = 0; j < p * k; j++) H[j] = std::ldexp(ssm->H[j], s);
    for (int i = 0; i < p; i++) R[i] = std::ldexp(ssm->R[i], 2 * s);
}

}  // namespace

// A missing value enters as its stored 0.0. The one-pass value
// sum2/N - (sum1/N)^2 is kept where it is sound, so that the initial models of
// data near order one stay as they were: it loses about log2(mean^2 / var)
// bits to cancellation, at most 26 of 53 below the bound here, and the
// remaining relative error (about 1e-8) is far below what the first M-step
// changes in R. Beyond it (an offset that the mean shift did not remove),
// and where the squares overflow or underflow, two passes.
double SSMData_object_variance(const double* values, int p, int N, int i) {
    const double* y = values + i;
    double inv_N = 1.0 / N;
    double sum1 = 0.0, sum2 = 0.0;
    for (int c = 0; c < N; c++) {
        double v = y[static_cast<size_t>(c) * p];
        sum1 += v;
        sum2 += v * v;
    }
    double mean = sum1 * inv_N;
    double one_pass = sum2 * inv_N - mean * mean;
    if (std::isnormal(sum2) && std::isnormal(one_pass) && one_pass > 0.0 &&
        mean * mean <= 0x1p26 * one_pass)
        return one_pass;
    return variance_two_pass(y, p, N);
}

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
    const int s = twin_shift(data);
    if (s == 0) return;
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

void SSM_write_in_data_units(const SSM* ssm, int p, int k, const SSMData* data, FILE* fp) {
    // H x 2^s and R x 2^2s, converted as they are written (exp, var, H, R, F, Q)
    const int s = data->scale_exp;
    const int section_exp[6] = {0, 0, s, 2 * s, 0, 0};
    SSM_write_scaled_fp(ssm, p, k, section_exp, fp);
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
