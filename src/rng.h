// rng: the one random stream of the program, a 31-bit multiplicative
// congruential generator (x_n = 1132489760 x_{n-1} mod (2^31 - 1)), with
// uniform numbers on [a, b) and normal numbers by the inverse distribution
// function (one uniform per normal).
#ifndef KIVO_RNG_H
#define KIVO_RNG_H

#include <cstdint>

// Generator code of the 31-bit multiplicative congruential generator.
const int RNG_MCG31M1 = 1048576;

struct RngStream {
    uint32_t x;  // current state, 1 .. 2^31 - 2
};

// Creates a stream of generator brng in *stream; the seed is reduced modulo
// 2^31 - 1 and a zero remainder replaced by 1. Returns 0 on success.
int Rng_new_stream(RngStream** stream, int brng, uint32_t seed);

// The next n uniform numbers of the stream on [a, b): a + (b - a) x_n / (2^31 - 1).
void Rng_uniform(RngStream* stream, int n, double* r, double a, double b);

// The next n normal numbers with mean a and standard deviation sigma, each
// the inverse standard normal distribution function of the next uniform.
void Rng_gaussian(RngStream* stream, int n, double* r, double a, double sigma);

// The inverse of the standard normal distribution function on (0, 1).
double Rng_inverse_normal(double u);

#endif
