// canonical: placeholder until the canonical form lands.
#include "canonical.h"

#include "util.h"

void SSMResult_calc_D_L(SSMResult*, SSMWork*) { fatal("ERROR: not built yet\n"); }
void SSM_constrain(SSM*, int, int, double*, double*, double*, double*, double*, int) {
    fatal("ERROR: not built yet\n");
}
void SSM_calc_module(int, int, const double*, const double*, const double*, double*) {
    fatal("ERROR: not built yet\n");
}
