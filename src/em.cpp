// em: placeholder until the EM loop lands.
#include "em.h"

#include "util.h"

double SSM_EM_estimate(const SSM*, SSMState*, SSMSuffStat*, SSMSuffStat*, const SSMData*, int,
                       SSMWork*, double) {
    fatal("ERROR: not built yet\n");
}
void SSMSuffStat_calc(SSMSuffStat*, const SSMState*, const SSM*, int, int, int, const int*,
                      const double*, int* const*, double*, double*, double*, double*) {
    fatal("ERROR: not built yet\n");
}
SSMResult SSM_EM_algo(const SSMEMParam*, SSM*, SSMState*, SSMSuffStat*, SSMSuffStat*,
                      const SSMData*, int, SSMWork*) {
    fatal("ERROR: not built yet\n");
}
void SSM_EM_calc_ABinv(const double*, const double*, double*, int, int, double*, int*, double*) {
    fatal("ERROR: not built yet\n");
}
void SSM_EM_update_constraint_F(const double*, const double*, const double*, double*, int,
                                double*, int*, double*, int, double) {
    fatal("ERROR: not built yet\n");
}
