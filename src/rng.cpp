// rng: the one random stream of the program. A 31-bit multiplicative
// congruential generator x_n = 1132489760 x_{n-1} mod (2^31 - 1) gives the
// uniforms u_n = x_n / (2^31 - 1) in (0, 1); normal numbers are the inverse
// standard normal distribution function (Wichura's AS 241, PPND16) of one
// uniform each.
#include "rng.h"

#include <cmath>

#include "util.h"

static const uint64_t RNG_MODULUS = 2147483647u;  // 2^31 - 1
static const uint64_t RNG_MULTIPLIER = 1132489760u;

int Rng_new_stream(RngStream** stream, int brng, uint32_t seed) {
    if (brng != RNG_MCG31M1) return -1;
    *stream = kivo_alloc<RngStream>(1);
    uint32_t x = static_cast<uint32_t>(seed % RNG_MODULUS);
    (*stream)->x = x == 0 ? 1 : x;
    return 0;
}

// Advances the stream by one step and returns the new uniform in (0, 1).
static double Rng_next(RngStream* stream) {
    stream->x = static_cast<uint32_t>((RNG_MULTIPLIER * stream->x) % RNG_MODULUS);
    return static_cast<double>(stream->x) / static_cast<double>(RNG_MODULUS);
}

void Rng_uniform(RngStream* stream, int n, double* r, double a, double b) {
    for (int i = 0; i < n; i++) r[i] = a + (b - a) * Rng_next(stream);
}

void Rng_gaussian(RngStream* stream, int n, double* r, double a, double sigma) {
    for (int i = 0; i < n; i++) r[i] = a + sigma * Rng_inverse_normal(Rng_next(stream));
}

// Horner evaluation of c[0] + c[1] x + ... + c[7] x^7.
static long double poly7(const long double* c, long double x) {
    long double s = c[7];
    for (int i = 6; i >= 0; i--) s = s * x + c[i];
    return s;
}

// Wichura (1988), AS 241 PPND16: rational approximations in three regions,
// |u - 0.5| <= 0.425, then r = sqrt(-log(min(u, 1 - u))) up to 5 and beyond;
// the approximations themselves are good to about 1e-16 relative.
double Rng_inverse_normal(double u) {
    static const long double a[8] = {3.3871328727963666080e0L,  1.3314166789178437745e+2L,
                                     1.9715909503065514427e+3L, 1.3731693765509461125e+4L,
                                     4.5921953931549871457e+4L, 6.7265770927008700853e+4L,
                                     3.3430575583588128105e+4L, 2.5090809287301226727e+3L};
    static const long double b[8] = {1.00000000000000000000e0L, 4.2313330701600911252e+1L,
                                     6.8718700749205790830e+2L, 5.3941960214247511077e+3L,
                                     2.1213794301586595867e+4L, 3.9307895800092710610e+4L,
                                     2.8729085735721942674e+4L, 5.2264952788528545610e+3L};
    static const long double c[8] = {1.42343711074968357734e0L,  4.63033784615654529590e0L,
                                     5.76949722146069140550e0L,  3.64784832476320460504e0L,
                                     1.27045825245236838258e0L,  2.41780725177450611770e-1L,
                                     2.27238449892691845833e-2L, 7.74545014278341407640e-4L};
    static const long double d[8] = {1.00000000000000000000e0L,  2.05319162663775882187e0L,
                                     1.67638483018380384940e0L,  6.89767334985100004550e-1L,
                                     1.48103976427480074590e-1L, 1.51986665636164571966e-2L,
                                     5.47593808499534494600e-4L, 1.05075007164441684324e-9L};
    static const long double e[8] = {6.65790464350110377720e0L,  5.46378491116411436990e0L,
                                     1.78482653991729133580e0L,  2.96560571828504891230e-1L,
                                     2.65321895265761230930e-2L, 1.24266094738807843860e-3L,
                                     2.71155556874348757815e-5L, 2.01033439929228813265e-7L};
    static const long double f[8] = {1.00000000000000000000e0L,  5.99832206555887937690e-1L,
                                     1.36929880922735805310e-1L, 1.48753612908506148525e-2L,
                                     7.86869131145613259100e-4L, 1.84631831751005468180e-5L,
                                     1.42151175831644588870e-7L, 2.04426310338993978564e-15L};
    // q and 1 - u are exact in double; the rest runs in long double so that
    // rounding adds well under one unit to the approximation's own error
    double q = u - 0.5;
    long double x;
    if (std::fabs(q) <= 0.425) {
        long double r = 0.180625L - static_cast<long double>(q) * q;
        x = q * poly7(a, r) / poly7(b, r);
        return static_cast<double>(x);
    }
    long double r = sqrtl(-logl(q < 0.0 ? u : 1.0 - u));
    if (r <= 5.0L) {
        r -= 1.6L;
        x = poly7(c, r) / poly7(d, r);
    } else {
        r -= 5.0L;
        x = poly7(e, r) / poly7(f, r);
    }
    return static_cast<double>(q < 0.0 ? -x : x);
}
