// rng: placeholder until the random-number layer lands.
#include "rng.h"

#include "util.h"

int Rng_new_stream(RngStream** stream, int, uint32_t seed) {
    *stream = kivo_alloc<RngStream>(1);
    (*stream)->x = seed;
    return 0;
}
void Rng_uniform(RngStream*, int, double*, double, double) { fatal("ERROR: not built yet\n"); }
void Rng_gaussian(RngStream*, int, double*, double, double) { fatal("ERROR: not built yet\n"); }
double Rng_inverse_normal(double) { fatal("ERROR: not built yet\n"); }
