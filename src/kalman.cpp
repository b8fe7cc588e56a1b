// kalman: placeholder until the filter lands.
#include "kalman.h"

#include "util.h"

double Kalman_filter(const SSM*, SSMState*, int, int, int, const double*, const int*, int* const*,
                     SSMWork*) {
    fatal("ERROR: not built yet\n");
}
void Kalman_filter_observed(const double*, const double*, const double*, const double*,
                            const double*, const double*, const double*, double*, double*, double*,
                            double*, double*, double*, const double*, const int*, int, int,
                            double*, double*, double*, int*) {
    fatal("ERROR: not built yet\n");
}
void Kalman_smoother(SSMState*, int, int, double*, double*, double*) {
    fatal("ERROR: not built yet\n");
}
